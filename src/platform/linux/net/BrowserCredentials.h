#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvoCore/Bytes.h"
#include "platform/DefaultsStore.h"

namespace orvo::desktop {

// Which page may speak for a browser's identifier. The identifier is only the page's name for
// itself: whoever learns it (from the phone, the settings file, or a phone's UDP datagrams, for an
// identifier shared with one) could send it. So when the link approves a page under an identifier
// that has no credential yet, the server gives that page a random one over its WebSocket; from then
// on a hello with that identifier goes to the link only from a page that presented it first, and
// any other is answered `denied`, as the link answers a flow claiming an identifier live elsewhere.
//
// An identifier approved before credentials existed has none, so the first page approved under it
// afterwards is given one: that page is almost always the browser the user approved, and the
// identifier was all it took before. Forgetting a controller drops its credential, so a page that
// lost its own is paired again like a new one.
//
// Only the credential's SHA-256 is kept, in the settings under credentialsKey (identifier text ->
// bytes), never the credential itself. Main thread only.
class BrowserCredentials {
public:
    // 256 bits from OpenSSL's generator.
    static constexpr std::size_t credentialSize = 32;
    // [A4, credential × 32], both ways: the server gives it, the page presents it. A type the
    // Wi-Fi link does not use; the server never passes it on to the link.
    static constexpr std::uint8_t messageType = 0xA4;
    static constexpr std::string_view credentialsKey = "connection.browserCredentials";

    // Without settings the hashes are kept in memory for the object's life.
    explicit BrowserCredentials(DefaultsStore* settings);

    // The credential a message carries, when it is such a message.
    static std::optional<Bytes> fromMessage(ByteView message);
    static Bytes message(ByteView credential);

    // Whether a hello with the identifier (16 lower-case hex digits) may go to the link from a page
    // that presented `presented` (empty when it presented none).
    bool admits(std::string_view id, ByteView presented) const;
    // For a page the link approved under the identifier: a new credential when the identifier has
    // none, its hash stored; nothing otherwise (the page presented the one it has).
    std::optional<Bytes> issue(std::string_view id);
    void forget(std::string_view id);

private:
    DefaultsDictionary stored() const;
    void store(DefaultsDictionary hashes);

    DefaultsStore* settings_;
    DefaultsDictionary memory_;
};

}  // namespace orvo::desktop
