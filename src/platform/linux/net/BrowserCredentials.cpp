/*
 * Ties a browser's identifier to a random credential by storing the credential's hash and
 * comparing later claims with it. issue() makes the credential and returns it once, admits()
 * checks against the hash, and forget() drops it. Each loads the whole dictionary through
 * stored(), and a change is written back whole through store().
 */
#include "platform/linux/net/BrowserCredentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <utility>

namespace orvo::desktop {

namespace {

Bytes sha256(ByteView data) {
    // Starts at the largest size EVP_Digest may write, then shrinks to the reported length, 32 for
    // SHA-256. An empty result means hashing failed.
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
    digest.resize(length);
    return digest;
}

}  // namespace

BrowserCredentials::BrowserCredentials(DefaultsStore* settings) : settings_(settings) {}

std::optional<Bytes> BrowserCredentials::fromMessage(ByteView message) {
    if (message.size() != 1 + credentialSize || message[0] != messageType) return std::nullopt;
    return Bytes(message.begin() + 1, message.end());
}

Bytes BrowserCredentials::message(ByteView credential) {
    Bytes out(1 + credential.size());
    out[0] = messageType;
    std::copy(credential.begin(), credential.end(), out.begin() + 1);
    return out;
}

bool BrowserCredentials::admits(std::string_view id, ByteView presented) const {
    const DefaultsDictionary hashes = stored();
    const auto it = hashes.find(id);
    // Without a stored hash, `presented` is not looked at; the check begins once issue() has run
    // for the identifier.
    if (it == hashes.end()) return true;
    const auto* hash = it->second.get<DefaultsBytes>();
    if (presented.size() != credentialSize || hash == nullptr) return false;
    const Bytes digest = sha256(presented);
    // Sizes are compared first because CRYPTO_memcmp reads digest.size() bytes from both sides.
    // Its running time does not depend on where they differ.
    return !digest.empty() && digest.size() == hash->size() &&
           CRYPTO_memcmp(digest.data(), hash->data(), digest.size()) == 0;
}

std::optional<Bytes> BrowserCredentials::issue(std::string_view id) {
    DefaultsDictionary hashes = stored();
    // An existing hash is never replaced here; forget() must remove it first.
    if (hashes.find(id) != hashes.end()) return std::nullopt;
    Bytes credential(credentialSize);
    if (RAND_bytes(credential.data(), static_cast<int>(credential.size())) != 1) return std::nullopt;
    Bytes digest = sha256(credential);
    if (digest.empty()) return std::nullopt;
    hashes.insert_or_assign(std::string(id), DefaultsValue(std::move(digest)));
    store(std::move(hashes));
    return credential;
}

void BrowserCredentials::forget(std::string_view id) {
    DefaultsDictionary hashes = stored();
    const auto it = hashes.find(id);
    if (it == hashes.end()) return;
    hashes.erase(it);
    store(std::move(hashes));
}

DefaultsDictionary BrowserCredentials::stored() const {
    if (settings_ == nullptr) return memory_;
    const auto value = settings_->object(credentialsKey);
    const auto* hashes = value ? value->get<DefaultsDictionary>() : nullptr;
    return hashes ? *hashes : DefaultsDictionary{};
}

void BrowserCredentials::store(DefaultsDictionary hashes) {
    if (settings_ == nullptr) {
        memory_ = std::move(hashes);
    } else if (hashes.empty()) {
        // Removing the key reads back through stored() as an empty dictionary.
        settings_->remove(credentialsKey);
    } else {
        settings_->set(credentialsKey, DefaultsValue(std::move(hashes)));
    }
}

}  // namespace orvo::desktop
