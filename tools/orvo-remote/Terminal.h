#pragma once

#include <termios.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvo::remote {

// The terminal in raw mode (no echo, no line editing, signals still on) for as long as this
// lives; the previous settings come back on destruction.
class RawTerminal {
public:
    explicit RawTerminal(int fd);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    bool active() const { return active_; }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

enum class Arrow { up, down, right, left };

// Splits terminal input into keys: plain characters and the arrow keys' escape sequences.
class KeyReader {
public:
    struct Key {
        std::optional<Arrow> arrow;
        char character = 0;
    };

    void feed(const char* bytes, std::size_t count) { pending_.append(bytes, count); }
    // The next whole key; none while a sequence is incomplete or nothing is left.
    std::optional<Key> next();

private:
    std::string pending_;
};

// Text that came from the network (a DNS-SD instance name, anything the receiver says), made safe
// to print: control characters (C0, DEL, C1) and bytes that are not UTF-8 become '?', so nobody on
// the LAN can send escape sequences to this terminal.
std::string printable(std::string_view text);

}  // namespace orvo::remote
