/*
 * Keeps a self-signed TLS server certificate and its private key as PEM files in one folder, and
 * hands both out with the certificate's SHA-256 fingerprint. loadOrCreate() first tries the stored
 * pair, which must pass the checks in loadKey() and loadCertificate(). Otherwise make() signs a
 * new certificate, around the stored key if that was usable and around a fresh P-256 key if not,
 * and writeFile() puts the results on disk, key first. Helpers report failure as an empty result,
 * which loadOrCreate() turns into either a renewal or an error text.
 */
#include "platform/linux/net/TlsIdentity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/linux/desktop/XdgPaths.h"

namespace orvo::desktop {

namespace {

namespace fs = std::filesystem;

// The free function is a template argument, so it takes no space in the unique_ptr, and each
// OpenSSL type is tied to its own release call. unique_ptr does not call it for null.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

constexpr const char* certificateFile = "certificate.pem";
constexpr const char* keyFile = "key.pem";

// Gives none when the file cannot be opened. An empty file gives an empty string, which the PEM
// readers then reject.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// OpenSSL reads straight from the string's memory without copying, so the text must outlive the
// returned Bio. Callers hold it in a local declared before the Bio.
Bio memoryBio(const std::string& text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The pointer refers to memory the BIO still owns, with no terminating zero, so the text is
    // copied out by its length.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Bytes 0A FF become "0A:FF"; a full SHA-256 digest gives 32 pairs and 31 colons, 95 characters.
// Empty if the digest fails.
std::string fingerprintOf(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        if (i > 0) text += ':';
        text += pair;
    }
    return text;
}

// The key's mode must leave out the group and everyone else.
bool privateToUser(const fs::path& path) {
    struct stat info {};
    // lstat() looks at the link itself, so a symbolic link fails the regular-file test. Mode 0600
    // passes, as 0600 & 077 is 0; 0640 leaves 040 and is refused. A missing file fails as well,
    // which leads to a new key.
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) == 0 &&
           info.st_uid == ::geteuid();
}

// An address text as OpenSSL and the certificate spell it, or none for a text that is no address.
std::optional<std::string> canonicalAddress(const std::string& text) {
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN];
    // Parsing and printing again gives one spelling per address: "2001:DB8:0:0:0:0:0:1" becomes
    // "2001:db8::1". loadCertificate() compares addresses as text, so two spellings of one address
    // would force a new certificate on each start.
    for (int family : {AF_INET, AF_INET6}) {
        if (::inet_pton(family, text.c_str(), bytes) == 1 && ::inet_ntop(family, bytes, out, sizeof out))
            return std::string(out);
    }
    return std::nullopt;
}

// The IP addresses a certificate should name: loopback and the offered ones, each once.
std::set<std::string> wantedAddresses(const std::vector<std::string>& offered) {
    std::set<std::string> addresses{"127.0.0.1"};
    for (const std::string& text : offered) {
        // Texts that are not addresses are skipped without an error.
        if (auto address = canonicalAddress(text)) addresses.insert(*address);
    }
    return addresses;
}

std::set<std::string> addressesNamedBy(X509* certificate) {
    std::set<std::string> addresses;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    // No alternative names gives an empty set, which cannot equal the wanted one because that
    // holds at least 127.0.0.1.
    if (names == nullptr) return addresses;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        // DNS entries such as localhost are passed over, as the set being compared holds addresses
        // alone.
        if (name->type != GEN_IPADD) continue;
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        const int length = ASN1_STRING_length(ip);
        char out[INET6_ADDRSTRLEN];
        // The certificate stores raw bytes, so the length tells the family: 4 for IPv4, 16 for
        // IPv6.
        if ((length == 4 || length == 16) &&
            ::inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), out, sizeof out)) {
            addresses.insert(out);
        }
    }
    GENERAL_NAMES_free(names);
    return addresses;
}

// The kept key when it is the user's alone and one we make (P-256); its text in `pem`.
Key loadKey(const fs::path& folder, std::string& pem) {
    if (!privateToUser(folder / keyFile)) return nullptr;
    const auto text = readFile(folder / keyFile);
    if (!text) return nullptr;
    Bio bio = memoryBio(*text);
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // An unreadable key or one of another type, RSA for instance, counts as no key. pem is filled
    // in only after this check, so it stays untouched on failure.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
    pem = *text;
    return key;
}

std::optional<TlsIdentity> loadCertificate(const fs::path& folder, EVP_PKEY* key, const std::string& keyPem,
                                           std::time_t renewBy, const std::set<std::string>& addresses) {
    const auto certificatePem = readFile(folder / certificateFile);
    if (!certificatePem) return std::nullopt;
    Bio certificateBio = memoryBio(*certificatePem);
    Certificate certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    // The certificate must carry this key's public half. A certificate left from an earlier key
    // fails here and is replaced.
    if (!certificate || X509_check_private_key(certificate.get(), key) != 1) return std::nullopt;
    // Expiring before renewBy (or unreadable dates): a new one now, not a broken page later.
    if (X509_cmp_time(X509_get0_notAfter(certificate.get()), &renewBy) <= 0) return std::nullopt;
    if (addressesNamedBy(certificate.get()) != addresses) return std::nullopt;
    return TlsIdentity{*certificatePem, keyPem, fingerprintOf(certificate.get())};
}

bool addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is given as both issuer and subject because it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) return false;
    // X509_add_ext() stores a copy, so the extension built here is freed whether or not that
    // worked.
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

std::optional<std::string> keyText(EVP_PKEY* key) {
    Bio out(BIO_new(BIO_s_mem()));
    // No cipher is given, so the PEM text is unencrypted and the file's mode is what guards it.
    if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::nullopt;
    return bioText(out.get());
}

// Fills in the certificate and signs it last, because the signature covers every other field.
// Validity counts from now while the start lies an hour earlier, so 24 hours of validity makes a
// span of 25. Any failing step yields none.
std::optional<TlsIdentity> make(EVP_PKEY* key, const std::string& keyPem, std::time_t now,
                                std::chrono::hours validity, const std::set<std::string>& addresses) {
    Certificate certificate(X509_new());
    if (!certificate) return std::nullopt;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return std::nullopt;
    serial[0] &= 0x7F;  // a positive serial number
    // Read as a big-endian number, so the bit cleared above is the top one: a first byte of C3
    // becomes 43.
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet =
        number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    // This points into the certificate, so entries added to it change the subject in place, and it
    // must not be freed here. Setting the same name as issuer makes the certificate self-issued.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const auto* commonName = reinterpret_cast<const unsigned char*>("Orvo browser controller");
    std::string alternativeNames = "DNS:localhost";
    for (const std::string& address : addresses) alternativeNames += ",IP:" + address;
    // Valid from an hour back, so a phone whose clock runs a little behind accepts it.
    const bool ok =
        serialSet && X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
        X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, -3600, &now) != nullptr &&
        X509_time_adj_ex(X509_getm_notAfter(certificate.get()), 0,
                         static_cast<long>(std::chrono::seconds(validity).count()), &now) != nullptr &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, commonName, -1, -1, 0) == 1 &&
        X509_set_issuer_name(certificate.get(), name) == 1 && X509_set_pubkey(certificate.get(), key) == 1 &&
        addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature") &&
        addExtension(certificate.get(), NID_ext_key_usage, "serverAuth") &&
        addExtension(certificate.get(), NID_subject_alt_name, alternativeNames.c_str()) &&
        X509_sign(certificate.get(), key, EVP_sha256()) > 0;
    if (!ok) return std::nullopt;
    Bio certificateOut(BIO_new(BIO_s_mem()));
    if (!certificateOut || PEM_write_bio_X509(certificateOut.get(), certificate.get()) != 1)
        return std::nullopt;
    return TlsIdentity{bioText(certificateOut.get()), keyPem, fingerprintOf(certificate.get())};
}

// Written beside the target and renamed over it, so a reader never sees half a file. The key's
// file is made 0600 before a byte goes in.
bool writeFile(const fs::path& path, const std::string& text, mode_t mode) {
    const fs::path temporary = path.string() + ".new";
    ::unlink(temporary.c_str());
    // O_EXCL insists on creating the file, which is why a leftover from an interrupted run is
    // unlinked first.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // open() filters the mode through the umask, so 0644 under umask 077 would come out as 0600;
    // this sets it exactly.
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t written = 0;
    // write() may take fewer bytes than asked, so the loop goes on from where the last call
    // stopped.
    while (ok && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0)
            ok = false;
        else
            written += static_cast<std::size_t>(n);
    }
    // close() stands first in the condition so that the descriptor is released even after a failed
    // write.
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

}  // namespace

std::variant<TlsIdentity, std::string> TlsIdentity::loadOrCreate(const fs::path& folder,
                                                                 std::chrono::system_clock::time_point now,
                                                                 const Options& options) {
    const std::time_t nowSeconds = std::chrono::system_clock::to_time_t(now);
    // A renewWithin of 48 hours puts renewBy 172800 seconds ahead; a certificate ending by then is
    // replaced now.
    const std::time_t renewBy = nowSeconds + std::chrono::seconds(options.renewWithin).count();
    std::error_code error;
    // The folder and the application's data folder holding it are the user's alone, also when an
    // older version left them open.
    fs::create_directories(folder, error);
    if (error) return "cannot make " + folder.string() + ": " + error.message();
    fs::permissions(folder, fs::perms::owner_all, error);
    // Only the application's own data folder (the default place): a folder given elsewhere may
    // sit in one that is not ours to close (/tmp, say).
    if (folder == defaultFolder()) fs::permissions(folder.parent_path(), fs::perms::owner_all, error);
    const std::set<std::string> addresses = wantedAddresses(options.addresses);
    std::string keyPem;
    Key key = loadKey(folder, keyPem);
    if (key) {
        // A usable pair is returned as it is, without writing to either file.
        if (auto existing = loadCertificate(folder, key.get(), keyPem, renewBy, addresses)) return *existing;
    }

    // A key that is whole and ours stays: only the certificate around it is new.
    const bool newKey = !key;
    if (newKey) {
        key.reset(EVP_EC_gen("P-256"));
        // Key generation can give null, so the text is asked for only when there is a key; one
        // check then covers both failures.
        auto text = key ? keyText(key.get()) : std::nullopt;
        if (!text) return std::string("OpenSSL could not make a key");
        keyPem = *text;
    }
    auto made = make(key.get(), keyPem, nowSeconds, options.validity, addresses);
    if (!made) return std::string("OpenSSL could not make a certificate");
    // The key goes first, and if that fails the certificate is not written. If the run stops
    // between the two, the next one finds a usable key beside a certificate that does not match
    // it, and renews just the certificate.
    if ((newKey && !writeFile(folder / keyFile, made->keyPem, 0600)) ||
        !writeFile(folder / certificateFile, made->certificatePem, 0644)) {
        return "cannot write the certificate in " + folder.string();
    }
    return *made;
}

std::variant<TlsIdentity, std::string> TlsIdentity::loadOrCreate(const fs::path& folder) {
    return loadOrCreate(folder, std::chrono::system_clock::now(), Options{});
}

fs::path TlsIdentity::defaultFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    const fs::path base =
        data != nullptr && data[0] == '/' ? fs::path(data) : homeFolder() / ".local" / "share";
    return base / "orvo" / "browser-controller";
}

}  // namespace orvo::desktop
