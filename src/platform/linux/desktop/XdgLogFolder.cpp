/*
 * Appends text to named files in one folder under the user's state directory, keeping folder and
 * files private to their owner. Each append prepares the folder, moves a file that would grow too
 * large aside, then opens, writes and closes it, so no descriptor stays open between calls.
 * Failures come back as false, and the first of a run is also reported to the notices log.
 */
#include "platform/linux/desktop/XdgLogFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/linux/desktop/XdgPaths.h"

namespace orvo::desktop {

XdgLogFolder::XdgLogFolder(SystemLog* notices) : folder_(stateHome() / "orvo"), notices_(notices) {}

std::filesystem::path XdgLogFolder::path(std::string_view fileName) const {
    return folder_ / fileName;
}

bool XdgLogFolder::append(std::string_view fileName, std::string_view text) {
    std::error_code error;
    // True only when the folder was newly made; one that already existed takes the else branch.
    if (std::filesystem::create_directories(folder_, error)) {
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, error);
    } else if (struct stat folder{}; ::stat(folder_.c_str(), &folder) == 0 && (folder.st_mode & 077) != 0) {
        ::chmod(folder_.c_str(), 0700);  // made by an older version, or by hand
    }
    const std::filesystem::path file = path(fileName);
    // With a limit of 100, 90 bytes plus 20 rotates, while 90 plus 10 stays. An empty file is
    // never rotated, even for an oversized text.
    if (struct stat current{}; ::stat(file.c_str(), &current) == 0 &&
                               static_cast<std::uintmax_t>(current.st_size) + text.size() > maxFileBytes &&
                               current.st_size > 0) {
        std::filesystem::path older = file;
        // The rename replaces an earlier ".1", so one older generation is kept.
        older += ".1";
        ::rename(file.c_str(), older.c_str());
    }
    const bool written = appendTo(file, text);
    if (!written && !failing_ && notices_ != nullptr) {
        notices_->write("Orvo: 기록을 남기지 못했습니다 (" + file.string() +
                        "): " + std::generic_category().message(errno));
    }
    // A success rearms the notice for the next failure.
    failing_ = !written;
    return written;
}

// errno tells why when it fails.
bool XdgLogFolder::appendTo(const std::filesystem::path& file, std::string_view text) const {
    // O_APPEND: each write lands at the end even while another program appends too.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The mode given to open counts only when it creates the file.
    if (struct stat opened{}; ::fstat(fd, &opened) == 0 && (opened.st_mode & 077) != 0) ::fchmod(fd, 0600);
    const char* p = text.data();
    std::size_t left = text.size();
    // write may take only part of the text.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, which the caller reports.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

}  // namespace orvo::desktop
