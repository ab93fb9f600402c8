#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

namespace orvo::desktop {

// The browser page's own certificate: self-signed, made with OpenSSL the first time it is needed
// and kept in one folder (certificate.pem, key.pem; the folder and its parent 0700 and the key 0600, so only
// the user reads it). Browsers warn about a certificate nobody vouches for; keeping one across runs means a
// phone that accepted it once is not asked again, and its fingerprint stays the same for the user to compare.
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
    };

    // The identity in `folder` when it is whole, ours and not close to expiry at `now`; else a new
    // one written there. A key that others could read is replaced, not used. Why it failed, in
    // words for the log, when neither works.
    static std::variant<TlsIdentity, std::string> loadOrCreate(const std::filesystem::path& folder,
                                                               std::chrono::system_clock::time_point now,
                                                               const Options& options);
    static std::variant<TlsIdentity, std::string> loadOrCreate(const std::filesystem::path& folder);

    // Where the receiver keeps it: $XDG_DATA_HOME/orvo/browser-controller (~/.local/share/...).
    static std::filesystem::path defaultFolder();
};

}  // namespace orvo::desktop
