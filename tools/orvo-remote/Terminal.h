#pragma once

#include <termios.h>

#include <optional>
#include <string>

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

}  // namespace orvo::remote
