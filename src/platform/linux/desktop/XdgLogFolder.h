#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/LogFolder.h"
#include "platform/SystemLog.h"

namespace orvo::desktop {

// The log folder $XDG_STATE_HOME/orvo (~/.local/state/orvo), created with its missing parents
// when a file is first appended to. When appending starts to fail (a folder that cannot be
// written, a full disk), `notices` hears it once, with the reason, until an append succeeds again.
//
// The log names controllers and says when they came and went, so the folder is the user's alone
// (0700) and so is every file in it (0600; older files are tightened at their next append). A
// file that would grow past maxFileBytes is first renamed to the same name with ".1" (replacing
// the older one there), so each file takes at most twice that on disk.
class XdgLogFolder : public LogFolder {
public:
    static constexpr std::uintmax_t maxFileBytes = 1024 * 1024;

    explicit XdgLogFolder(SystemLog* notices = nullptr);
    explicit XdgLogFolder(std::filesystem::path folder, SystemLog* notices = nullptr)
        : folder_(std::move(folder)), notices_(notices) {}

    std::filesystem::path path(std::string_view fileName) const override;
    bool append(std::string_view fileName, std::string_view text) override;

    const std::filesystem::path& folder() const { return folder_; }

private:
    bool appendTo(const std::filesystem::path& file, std::string_view text) const;

    std::filesystem::path folder_;
    SystemLog* notices_;
    bool failing_ = false;
};

}  // namespace orvo::desktop
