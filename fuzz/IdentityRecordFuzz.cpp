// The identity record a controller writes over Bluetooth: whatever the bytes, a decoded identity
// has a non-zero id and a valid, bounded name, its code is at most four characters and it survives
// a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoCore/UnicodeText.h"

using namespace orvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    const std::optional<ControllerIdentity> identity = ControllerIdentity::decode(bytes);
    // The code is also taken from stored id texts, which need not be hexadecimal.
    const std::string code =
        ControllerIdentity::code(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!unicode::isValidUTF8(code)) std::abort();
    if (!identity) return 0;
    if (identity->id == 0 || identity->name.size() > ControllerIdentity::maxNameBytes ||
        !unicode::isValidUTF8(identity->name))
        std::abort();
    if (identity->idText().size() != 16 || identity->code().size() != 4) std::abort();
    if (ControllerIdentity::decode(identity->data()) != identity) std::abort();
    return 0;
}
