#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Workspace.h"

namespace orvo::sim {

// Keeps every address opened and file revealed instead of handing them to the desktop.
class RecordingWorkspace : public Workspace {
public:
    bool openURL(std::string_view url) override {
        openedURLs_.emplace_back(url);
        return succeeds;
    }
    bool revealFile(const std::filesystem::path& file) override {
        revealedFiles_.push_back(file);
        return succeeds;
    }

    const std::vector<std::string>& openedURLs() const { return openedURLs_; }
    const std::vector<std::filesystem::path>& revealedFiles() const { return revealedFiles_; }

    // What both operations answer (they record the call either way).
    bool succeeds = true;

private:
    std::vector<std::string> openedURLs_;
    std::vector<std::filesystem::path> revealedFiles_;
};

}  // namespace orvo::sim
