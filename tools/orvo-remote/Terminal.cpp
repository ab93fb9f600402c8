#include "Terminal.h"

#include <unistd.h>

namespace orvo::remote {

RawTerminal::RawTerminal(int fd) : fd_(fd) {
    if (!isatty(fd_) || tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
}

RawTerminal::~RawTerminal() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
}

std::optional<KeyReader::Key> KeyReader::next() {
    if (pending_.empty()) return std::nullopt;
    if (pending_[0] == '\x1b') {
        // Perhaps the start of a sequence whose rest comes with the next read; the escape key
        // itself means nothing here.
        if (pending_.size() == 1) return std::nullopt;
        if (pending_[1] == '[' || pending_[1] == 'O') {
            if (pending_.size() < 3) return std::nullopt;
            // Skip parameters (digits and ';') up to the final byte.
            std::size_t end = 2;
            while (end < pending_.size() &&
                   ((pending_[end] >= '0' && pending_[end] <= '9') || pending_[end] == ';'))
                ++end;
            if (end >= pending_.size()) return std::nullopt;
            const char final = pending_[end];
            pending_.erase(0, end + 1);
            switch (final) {
                case 'A':
                    return Key{Arrow::up, 0};
                case 'B':
                    return Key{Arrow::down, 0};
                case 'C':
                    return Key{Arrow::right, 0};
                case 'D':
                    return Key{Arrow::left, 0};
                default:
                    return Key{std::nullopt, 0};  // another special key: ignored
            }
        }
    }
    const char c = pending_[0];
    pending_.erase(0, 1);
    return Key{std::nullopt, c};
}

}  // namespace orvo::remote
