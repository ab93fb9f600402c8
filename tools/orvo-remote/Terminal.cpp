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
                case 'A': return Key{Arrow::up, 0};
                case 'B': return Key{Arrow::down, 0};
                case 'C': return Key{Arrow::right, 0};
                case 'D': return Key{Arrow::left, 0};
                default: return Key{std::nullopt, 0};  // another special key: ignored
            }
        }
    }
    const char c = pending_[0];
    pending_.erase(0, 1);
    return Key{std::nullopt, c};
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out += byte < 0x20 || byte == 0x7f ? '?' : static_cast<char>(byte);
            ++i;
            continue;
        }
        // A UTF-8 sequence: its length and the range its second byte must fall in (which rules out
        // overlong forms, surrogates and code points beyond U+10FFFF).
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;
        if (byte >= 0xc2 && byte <= 0xdf) {
            length = 2;
        } else if (byte >= 0xe0 && byte <= 0xef) {
            length = 3;
            if (byte == 0xe0) low = 0xa0;
            if (byte == 0xed) high = 0x9f;
        } else if (byte >= 0xf0 && byte <= 0xf4) {
            length = 4;
            if (byte == 0xf0) low = 0x90;
            if (byte == 0xf4) high = 0x8f;
        }
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xbf;
        }
        if (!valid) {
            out += '?';
            ++i;
            continue;
        }
        // U+0080..U+009F are the C1 controls (CSI among them).
        const bool c1 = byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (c1) {
            out += '?';
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace orvo::remote
