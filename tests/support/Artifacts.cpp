#include "support/Artifacts.h"

namespace orvo::test {

std::filesystem::path artifactsFolder() {
    // Fixed by the build, not found from the program's path, so every test writes to the same place.
    const std::filesystem::path folder = ORVO_TEST_ARTIFACTS;
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace orvo::test
