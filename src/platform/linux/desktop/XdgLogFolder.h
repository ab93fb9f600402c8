#pragma once

#include <filesystem>

#include "platform/LogFolder.h"
#include "platform/SystemLog.h"

namespace orvo::desktop {

// The log folder $XDG_STATE_HOME/orvo (~/.local/state/orvo), created with its missing parents
// when a file is first appended to. When appending starts to fail (a folder that cannot be
// written, a full disk), `notices` hears it once, with the reason, until an append succeeds again.
class XdgLogFolder : public LogFolder {
public:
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
