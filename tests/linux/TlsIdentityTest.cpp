/*
 * Runs TlsIdentity::loadOrCreate against real files in a temporary folder and checks when a stored
 * certificate and key are reused, reissued or replaced. The fixture owns the folder and a clock
 * value that the tests pass in, so expiry is reached by shifting a time instead of waiting. Tests
 * compare the fingerprint or key of successive loads, so the order of loads within a test matters:
 * what one load leaves on disk is the input of the next. Certificates are parsed with Qt,
 * independently of the strings the identity reports.
 */
#include "platform/linux/net/TlsIdentity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TlsIdentityTest : public testing::Test {
protected:
    // The default place, under a data folder of the test's own.
    fs::path data = fs::temp_directory_path() / ("orvo-tls-" + std::to_string(::getpid()));
    // Built from data, so data has to stay declared before it: members are initialised in
    // declaration order.
    fs::path folder = data / "orvo" / "browser-controller";
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

    TlsIdentityTest() { ::setenv("XDG_DATA_HOME", data.c_str(), 1); }
    ~TlsIdentityTest() override {
        ::unsetenv("XDG_DATA_HOME");
        // The folder name depends only on the process id, so tests run in one process share it.
        // Without the removal the next test would find this one's identity instead of starting
        // with none.
        fs::remove_all(data);
    }

    // ADD_FAILURE records the problem text but does not return; std::get then throws on the string
    // alternative, which ends the test. Cases that expect an error must call loadOrCreate
    // directly.
    TlsIdentity load(std::chrono::system_clock::time_point at, TlsIdentity::Options options = {}) {
        auto result = TlsIdentity::loadOrCreate(folder, at, options);
        if (const auto* problem = std::get_if<std::string>(&result)) ADD_FAILURE() << *problem;
        return std::get<TlsIdentity>(result);
    }

    static mode_t modeOf(const fs::path& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        // The mask drops the file type bits. If stat fails, the zeroed struct gives 0, which
        // matches none of the expected modes.
        return info.st_mode & 0777;
    }
};

TEST_F(TlsIdentityTest, MadeOnceWithAPrivateKeyAndReusedWithTheSameFingerprint) {
    const TlsIdentity first = load(now);
    EXPECT_EQ(modeOf(folder / "key.pem"), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
    // Loosened by hand or an older version: tightened at the next load.
    fs::permissions(folder.parent_path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    // Loosened rights on the parent folder are repaired without replacing the identity, unlike
    // loosened rights on the key itself.
    EXPECT_EQ(load(now).fingerprint, first.fingerprint);
    EXPECT_EQ(modeOf(folder.parent_path()), 0700u);

    const QSslCertificate certificate(QByteArray::fromStdString(first.certificatePem));
    ASSERT_FALSE(certificate.isNull());
    EXPECT_EQ(certificate.issuerDisplayName(), certificate.subjectDisplayName());
    // The expected form is upper-case hex pairs joined by colons: 32 digest bytes give 95
    // characters.
    EXPECT_EQ(first.fingerprint,
              certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper().toStdString());
    // Under the 398 days browsers accept.
    EXPECT_LE(certificate.effectiveDate().daysTo(certificate.expiryDate()), 398);

    const TlsIdentity again = load(now + 24h);
    EXPECT_EQ(again.fingerprint, first.fingerprint);
    EXPECT_EQ(again.keyPem, first.keyPem);
}

TEST_F(TlsIdentityTest, AFolderGivenElsewhereLeavesTheFolderAroundItAlone) {
    // A folder that is not the application's (a test's, in /tmp) sits in one that is not ours.
    const fs::path around = data / "shared";
    fs::create_directories(around);
    // Sets the mode outright, so the 0755 expected below does not depend on the umask.
    fs::permissions(around, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(std::holds_alternative<TlsIdentity>(TlsIdentity::loadOrCreate(around / "identity", now, {})));
    EXPECT_EQ(modeOf(around / "identity"), 0700u);
    EXPECT_EQ(modeOf(around), 0755u);
}

TEST_F(TlsIdentityTest, ReplacedWhenCloseToExpiryDamagedOrItsKeyReadableByOthers) {
    // With 40 days of validity and renewal within the last 30, a certificate is kept for about its
    // first 10 days: at day 9 there are 31 left, at day 11 only 29.
    const TlsIdentity::Options shortLived{.validity = 40 * 24h, .renewWithin = 30 * 24h};
    std::string fingerprint = load(now, shortLived).fingerprint;

    struct Step {
        const char* what;
        std::function<void()> change;
        std::chrono::hours later;
        bool replaced;
    };
    // The steps build on each other: each one changes the files left by the step before.
    const std::vector<Step> steps = {
        {"still 31 days to go", [] {}, 9 * 24h, false},
        {"within 30 days of expiry", [] {}, 11 * 24h, true},
        {"key readable by the group",
         [&] { fs::permissions(folder / "key.pem", fs::perms::group_read, fs::perm_options::add); }, 0h,
         true},
        {"certificate damaged",
         [&] { std::ofstream(folder / "certificate.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n"; }, 0h,
         true},
        {"key missing", [&] { fs::remove(folder / "key.pem"); }, 0h, true},
    };
    for (const Step& step : steps) {
        step.change();
        const std::string next = load(now + step.later, shortLived).fingerprint;
        EXPECT_EQ(next != fingerprint, step.replaced) << step.what;
        EXPECT_EQ(modeOf(folder / "key.pem"), 0600u) << step.what;
        fingerprint = next;
        // Moves only on replacement, so now stays the issue time of the current certificate. The
        // 9-day step keeps it, so the 11 days of the next step count from the first issue, and the
        // 0h steps then load a fresh certificate that expiry cannot explain replacing.
        now += step.replaced ? step.later : 0h;
    }
}

// The addresses a phone opens the page at, besides loopback; as they change the certificate is made
// again around the same key, so the public key's SHA-256 stays while the fingerprint changes.
TEST_F(TlsIdentityTest, NamesTheOfferedAddressesAndKeepsItsKeyWhenThoseChange) {
    // Collects DNS names and IP addresses together; the set ignores their order and hides repeats.
    auto named = [](const TlsIdentity& identity) {
        std::set<std::string> names;
        const QSslCertificate certificate(QByteArray::fromStdString(identity.certificatePem));
        for (const QString& name : certificate.subjectAlternativeNames().values())
            names.insert(name.toStdString());
        return names;
    };
    auto publicKey = [](const TlsIdentity& identity) {
        return QSslCertificate(QByteArray::fromStdString(identity.certificatePem)).publicKey().toDer();
    };
    const TlsIdentity bare = load(now);
    EXPECT_EQ(named(bare), (std::set<std::string>{"localhost", "127.0.0.1"}));

    // Loaded at the same time as bare, so only the addresses can cause the new certificate.
    const TlsIdentity lan = load(now, {.addresses = {"192.168.0.7", "10.0.0.2"}});
    EXPECT_EQ(named(lan), (std::set<std::string>{"localhost", "127.0.0.1", "192.168.0.7", "10.0.0.2"}));
    EXPECT_NE(lan.fingerprint, bare.fingerprint);
    EXPECT_EQ(lan.keyPem, bare.keyPem);
    EXPECT_EQ(publicKey(lan), publicKey(bare));

    struct Case {
        const char* what;
        std::vector<std::string> addresses;
        bool sameCertificate;
    };
    const std::vector<Case> cases = {
        {"the same in another order, once more, with loopback",
         {"10.0.0.2", "127.0.0.1", "192.168.0.7", "10.0.0.2"},
         true},
        {"a text that is no address is left out", {"10.0.0.2", "192.168.0.7", "phone.local"}, true},
        {"one address gone", {"192.168.0.7"}, false},
        {"an IPv6 address", {"192.168.0.7", "fd00::7"}, false},
    };
    std::string fingerprint = lan.fingerprint;
    for (const Case& each : cases) {
        const TlsIdentity identity = load(now, {.addresses = each.addresses});
        EXPECT_EQ(identity.fingerprint == fingerprint, each.sameCertificate) << each.what;
        EXPECT_EQ(identity.keyPem, bare.keyPem) << each.what;
        fingerprint = identity.fingerprint;
    }
    EXPECT_EQ(named(load(now, {.addresses = {"192.168.0.7", "fd00::7"}})),
              (std::set<std::string>{"localhost", "127.0.0.1", "192.168.0.7", "fd00::7"}));
}

TEST_F(TlsIdentityTest, AFolderThatCannotBeMadeIsReported) {
    fs::create_directories(folder.parent_path());
    // A regular file already holds the folder's name, so creating the directory fails even for
    // root, which a permission-based obstacle would not ensure.
    std::ofstream(folder) << "a file where the folder goes";
    EXPECT_TRUE(std::holds_alternative<std::string>(TlsIdentity::loadOrCreate(folder, now, {})));
}

}  // namespace
}  // namespace orvo::desktop
