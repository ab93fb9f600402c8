/*
 * Keeps log files under a uniquely named temporary root, created by the constructor and deleted by
 * the destructor. append creates the log folder below it on demand; reading does not. After
 * construction, file errors show as false or empty results.
 */
#include "platform/sim/TempLogFolder.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace orvo::sim {

TempLogFolder::TempLogFolder() {
    // mkdtemp replaces the six X characters in this buffer with the name it chose, so the string
    // must be writable.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvo-sim-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
    root_ = pattern;
    folder_ = root_ / "Logs";
}

TempLogFolder::~TempLogFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path TempLogFolder::path(std::string_view fileName) const {
    return folder_ / fileName;
}

bool TempLogFolder::append(std::string_view fileName, std::string_view text) {
    std::error_code ignored;
    // The error can be ignored because fopen then fails as well and decides the result.
    std::filesystem::create_directories(folder_, ignored);
    std::FILE* file = std::fopen(path(fileName).c_str(), "ab");
    if (!file) return false;
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Closing comes first so that it happens even after a short write; it also reports buffered
    // data that could not be flushed.
    return std::fclose(file) == 0 && written;
}

bool TempLogFolder::exists(std::string_view fileName) const {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path(fileName), ignored);
}

std::string TempLogFolder::contents(std::string_view fileName) const {
    std::ifstream in(path(fileName), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> TempLogFolder::lines(std::string_view fileName) const {
    std::vector<std::string> result;
    std::istringstream in(contents(fileName));
    // A final line feed adds no empty line: "a\nb\n" gives two lines.
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

void TempLogFolder::makeUnwritable() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    std::ofstream(folder_) << "not a folder";
}

}  // namespace orvo::sim
