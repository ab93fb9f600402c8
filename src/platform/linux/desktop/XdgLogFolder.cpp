#include "platform/linux/desktop/XdgLogFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/linux/desktop/XdgPaths.h"

namespace orvo::desktop {

XdgLogFolder::XdgLogFolder() : folder_(stateHome() / "orvo") {}

std::filesystem::path XdgLogFolder::path(std::string_view fileName) const {
    return folder_ / fileName;
}

bool XdgLogFolder::append(std::string_view fileName, std::string_view text) {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    // O_APPEND: each write lands at the end even while another program appends too.
    int fd = ::open(path(fileName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const char* p = text.data();
    std::size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace orvo::desktop
