#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvo {

// System-wide key combinations that reach this application whichever program is in front. Key
// codes are the virtual key codes used everywhere in the application (the backend maps them);
// modifiers are the classic modifier mask below.
class HotKeys {
public:
    static constexpr std::uint32_t commandKey = 0x0100;
    static constexpr std::uint32_t shiftKey = 0x0200;
    static constexpr std::uint32_t optionKey = 0x0800;
    static constexpr std::uint32_t controlKey = 0x1000;

    virtual ~HotKeys() = default;

    // Registers a combination under an id, for the life of the process. False when the system
    // refused it (another program owns the combination, say).
    virtual bool registerHotKey(std::uint32_t id, std::uint16_t keyCode, std::uint32_t modifiers) = 0;
    // Called on the run loop's thread with the id of each registered combination pressed. One
    // handler at a time: setting another replaces it, an empty one stops the calls.
    virtual void setOnPressed(std::function<void(std::uint32_t id)> handler) = 0;
    // What the combination registered under id does, in the user's language, for desktops that
    // show the user what an application asks for; set before registering. Ignored elsewhere.
    virtual void setDescription(std::uint32_t id, const std::string& text) {
        (void)id;
        (void)text;
    }
};

}  // namespace orvo
