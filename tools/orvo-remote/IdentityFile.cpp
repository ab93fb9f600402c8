/*
 * Keeps the controller's 64-bit identifier in a small text file, so that it stays the same from
 * run to run. A readable, nonzero identifier is returned as it is; otherwise a random one is made,
 * written to a temporary file and renamed into place.
 */
#include "IdentityFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "OrvoCore/ControllerIdentity.h"

namespace orvo::remote {

namespace {

// Makes the missing folders of `folder` (which hold a credential) private to this user.
bool makePrivateFolders(const std::filesystem::path& folder) {
    // Grows one part at a time: /a/b tries /, /a and /a/b. Folders that exist keep their mode, and
    // on failure errno is left for the caller's message.
    std::filesystem::path made;
    for (const auto& part : folder) {
        made /= part;
        if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

std::filesystem::path defaultIdentityFile() {
    std::filesystem::path base;
    // A relative or empty value is ignored and HOME is used instead.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
        base = std::filesystem::path(home) / ".config";
    } else {
        base = ".";
    }
    return base / "orvo-remote" / "identity";
}

std::optional<std::uint64_t> loadOrCreateIdentifier(const std::filesystem::path& file, std::string& error) {
    {
        std::ifstream in(file);
        std::string text;
        // Exactly 16 hex digits fit 64 bits, so stoull can neither throw nor overflow. Zero is
        // refused here and never generated below.
        if (in >> text && text.size() == 16 &&
            text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
            const std::uint64_t id = std::stoull(text, nullptr, 16);
            if (id != 0) return id;
        }
    }
    std::random_device random;
    std::uint64_t id = 0;
    while (id == 0) id = (std::uint64_t(random()) << 32) | random();

    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    if (!makePrivateFolders(folder)) {
        error = "cannot make " + folder.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // In the same folder as the target, because rename cannot cross file systems and replaces the
    // file in one step.
    std::string temporary = (folder / (file.filename().string() + ".XXXXXX")).string();
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        error = "cannot write in " + folder.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const std::string text = ControllerIdentity::text(id) + "\n";
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    // Saved at once, as close and unlink may overwrite errno.
    int problem = errno;
    if (close(fd) != 0 && written) {
        written = false;
        problem = errno;
    }
    if (!written || rename(temporary.c_str(), file.c_str()) != 0) {
        if (written) problem = errno;
        unlink(temporary.c_str());
        error = "cannot write " + file.string() + ": " + std::strerror(problem);
        return std::nullopt;
    }
    // The rename itself is kept on disk with the folder.
    if (const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return id;
}

}  // namespace orvo::remote
