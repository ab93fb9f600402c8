#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace orvo::desktop {

// The browser page's own certificate: self-signed, made with OpenSSL the first time it is needed
// and kept in one folder (certificate.pem, key.pem; the folder and its parent 0700 and the key 0600, so only
// the user reads it). Browsers warn about a certificate nobody vouches for; keeping one across runs means a
// phone that accepted it once is not asked again, and its fingerprint stays the same for the user to compare.
//
// It names localhost, 127.0.0.1 and the addresses the page is offered on. When those change, the
// certificate is made again with the same key: the certificate's fingerprint changes (a phone
// warns once more, and the settings window shows the new one), the public key's SHA-256 does not.
struct TlsIdentity {
    std::string certificatePem;
    std::string keyPem;
    // SHA-256 of the certificate (DER) as colon-separated upper-case hex pairs.
    std::string fingerprint;

    struct Options {
        // Browsers refuse certificates valid for longer than 398 days.
        std::chrono::hours validity{397 * 24};
        // A certificate expiring within this is replaced before use.
        std::chrono::hours renewWithin{30 * 24};
        // IPv4 or IPv6 address texts it names besides localhost and 127.0.0.1; texts that are
        // no address are left out.
        std::vector<std::string> addresses{};
    };

    // The identity in `folder` when it is whole, ours, names exactly the addresses and is not close
    // to expiry at `now`; else a new certificate written there, for the key kept there when that
    // key is whole and ours. A key that others could read is replaced, not used. Why it failed,
    // in words for the log, when neither works.
    static std::variant<TlsIdentity, std::string> loadOrCreate(const std::filesystem::path& folder,
                                                               std::chrono::system_clock::time_point now,
                                                               const Options& options);
    static std::variant<TlsIdentity, std::string> loadOrCreate(const std::filesystem::path& folder);

    // Where the receiver keeps it: $XDG_DATA_HOME/orvo/browser-controller (~/.local/share/...).
    static std::filesystem::path defaultFolder();
};

}  // namespace orvo::desktop
