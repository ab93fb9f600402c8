#pragma once

#include <filesystem>

#include "platform/LogFolder.h"

namespace orvo::desktop {

// The log folder $XDG_STATE_HOME/orvo (~/.local/state/orvo), created with its missing parents
// when a file is first appended to.
class XdgLogFolder : public LogFolder {
public:
    XdgLogFolder();
    explicit XdgLogFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::filesystem::path path(std::string_view fileName) const override;
    bool append(std::string_view fileName, std::string_view text) override;

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

}  // namespace orvo::desktop
