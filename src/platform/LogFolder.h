#pragma once

#include <filesystem>
#include <string_view>

namespace orvo {

// The user's log folder, holding the event log and the buds motion log. Files are opened,
// written and closed for every append, so other programs can read them at any time.
class LogFolder {
public:
    virtual ~LogFolder() = default;

    // Where fileName lives in the folder (it need not exist yet), e.g. to reveal it to the user.
    virtual std::filesystem::path path(std::string_view fileName) const = 0;
    // Appends text to the end of fileName, creating the folder and the file when missing.
    // False when nothing could be written; callers that ignore it lose the text, nothing else.
    virtual bool append(std::string_view fileName, std::string_view text) = 0;
};

}  // namespace orvo
