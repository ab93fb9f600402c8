#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/LogFolder.h"

namespace orvo::sim {

// A real log folder inside a fresh temporary directory, removed with everything in it at
// destruction. The folder itself does not exist until the first append creates it.
class TempLogFolder : public LogFolder {
public:
    TempLogFolder();
    ~TempLogFolder() override;
    TempLogFolder(const TempLogFolder&) = delete;
    TempLogFolder& operator=(const TempLogFolder&) = delete;

    std::filesystem::path path(std::string_view fileName) const override;
    bool append(std::string_view fileName, std::string_view text) override;

    const std::filesystem::path& folder() const { return folder_; }
    bool exists(std::string_view fileName) const;
    // The file's whole content; empty when it does not exist.
    std::string contents(std::string_view fileName) const;
    // The file's lines without their line feeds.
    std::vector<std::string> lines(std::string_view fileName) const;
    // Puts a plain file where the folder should be, so that nothing can be created or written in
    // it any more (permissions would not stop a test running as root).
    void makeUnwritable();

private:
    std::filesystem::path root_;
    std::filesystem::path folder_;
};

}  // namespace orvo::sim
