/*
 * Runs loadOrCreateIdentifier and defaultIdentityFile against the real file system and
 * environment. Each fixture test works inside its own temporary folder, which the constructor
 * makes and the destructor removes, and looks at the result through small helpers for content,
 * mode and folder listing. The cases go from a first creation, over good and bad contents and a
 * link in the file's place, to failures that must leave nothing behind. The last test changes
 * environment variables of the whole process, so it saves them first and puts them back at the
 * end.
 */
#include "IdentityFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"

namespace orvo::remote {
namespace {

namespace fs = std::filesystem;

class IdentityFileTest : public testing::Test {
protected:
    IdentityFileTest() {
        // mkdtemp writes the folder's real name over the six X's, so it needs a writable string
        // and not a literal.
        std::string pattern = (fs::temp_directory_path() / "orvo-remote-identity.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        folder = pattern;
    }
    ~IdentityFileTest() override { fs::remove_all(folder); }

    // A file that is missing or cannot be opened reads as "", the same as an empty one.
    static std::string contents(const fs::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next call reads it.
    static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
    // Uses lstat, so a link reports itself and not its target; with stat, a link to a regular file
    // would pass the S_ISREG checks. A missing path gives 0, which is not a regular file either.
    static mode_t mode(const fs::path& path) {
        struct stat info {};
        lstat(path.c_str(), &info);
        return info.st_mode;
    }
    // The order of a directory listing is unspecified, so callers compare a single name or only
    // the count.
    static std::vector<std::string> names(const fs::path& in) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(in))
            found.push_back(entry.path().filename().string());
        return found;
    }

    fs::path folder;
    std::string error;
};

TEST_F(IdentityFileTest, MakesAPrivateFileInPrivateFoldersAndKeepsItsIdentifier) {
    const fs::path file = folder / "config" / "orvo-remote" / "identity";
    const auto id = loadOrCreateIdentifier(file, error);
    ASSERT_TRUE(id) << error;
    EXPECT_NE(*id, 0u);
    EXPECT_EQ(contents(file), ControllerIdentity::text(*id) + "\n");
    EXPECT_TRUE(S_ISREG(mode(file)));
    EXPECT_EQ(mode(file) & 0777, 0600u);
    // Only the bits for group and others must be clear; the owner's bits are left open.
    for (const fs::path& made : {folder / "config", folder / "config" / "orvo-remote"}) {
        EXPECT_EQ(mode(made) & 0077, 0u) << made;
    }
    EXPECT_EQ(names(file.parent_path()), std::vector<std::string>{"identity"}) << "no temporary file left";

    EXPECT_EQ(loadOrCreateIdentifier(file, error), id);
}

TEST_F(IdentityFileTest, ReadsSixteenHexadecimalDigitsAndReplacesAnythingElse) {
    const fs::path file = folder / "identity";
    // Either case of digit is read, white space before the digits is skipped and later words are
    // ignored.
    const std::pair<std::string, std::uint64_t> kept[] = {
        {"00000000000000ab\n", 0xab},
        {"0123456789ABCDEF", 0x0123456789abcdef},
        {"  fedcba9876543210 trailing words", 0xfedcba9876543210},
    };
    for (const auto& [text, id] : kept) {
        write(file, text);
        EXPECT_EQ(loadOrCreateIdentifier(file, error), id) << text;
        EXPECT_EQ(contents(file), text) << "a good file is not rewritten";
    }
    // In turn: empty, the reserved 0, too short, 17 digits, and a last character that is not
    // hexadecimal.
    for (const std::string text : {"", "0000000000000000", "123", "0123456789abcdef0", "0123456789abcdeg"}) {
        write(file, text);
        // Opened up on purpose: writing into the old file would keep 0644, so finding 0600
        // afterwards shows that a new file took its place.
        chmod(file.c_str(), 0644);
        const auto id = loadOrCreateIdentifier(file, error);
        ASSERT_TRUE(id) << error;
        EXPECT_NE(*id, 0u);
        EXPECT_EQ(contents(file), ControllerIdentity::text(*id) + "\n") << text;
        EXPECT_EQ(mode(file) & 0777, 0600u) << "a new file, not the old one rewritten";
    }
}

TEST_F(IdentityFileTest, ReplacesALinkInsteadOfWritingThroughIt) {
    const fs::path elsewhere = folder / "elsewhere";
    // The link's target holds no identifier, which forces a new one to be written.
    write(elsewhere, "someone else's file");
    const fs::path file = folder / "identity";
    fs::create_symlink(elsewhere, file);
    ASSERT_TRUE(loadOrCreateIdentifier(file, error)) << error;
    EXPECT_TRUE(S_ISREG(mode(file)));
    EXPECT_EQ(contents(elsewhere), "someone else's file");
}

TEST_F(IdentityFileTest, SaysWhyItCannotWriteAndLeavesNoTemporaryFile) {
    write(folder / "plain", "");
    // A folder cannot be replaced by a file, so this case fails only at the target itself, while
    // the first one fails when making its parent folder.
    fs::create_directory(folder / "taken");
    const std::pair<fs::path, std::string> cases[] = {
        {folder / "plain" / "sub" / "identity",
         "cannot make " + (folder / "plain" / "sub").string() + ": Not a directory"},
        {folder / "taken", "cannot write " + (folder / "taken").string() + ": Is a directory"},
    };
    for (const auto& [file, message] : cases) {
        // Cleared so that the message of the previous case cannot pass for this one.
        error.clear();
        EXPECT_EQ(loadOrCreateIdentifier(file, error), std::nullopt) << file;
        EXPECT_EQ(error, message);
    }
    EXPECT_EQ(names(folder).size(), 2u) << "only plain and taken";
}

TEST(DefaultIdentityFileTest, FollowsTheConfigurationFolder) {
    struct Case {
        const char* config;
        const char* home;
        fs::path expected;
    };
    const Case cases[] = {
        {"/cfg", "/home/u", "/cfg/orvo-remote/identity"},
        {"relative", "/home/u", "/home/u/.config/orvo-remote/identity"},
        {nullptr, "/home/u", "/home/u/.config/orvo-remote/identity"},
        {nullptr, nullptr, "./orvo-remote/identity"},
    };
    // Copies the value, because the pointer from getenv may not survive a later setenv or
    // unsetenv.
    const auto saved = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto restore = [](const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    };
    const auto config = saved("XDG_CONFIG_HOME"), home = saved("HOME");
    for (const Case& c : cases) {
        restore("XDG_CONFIG_HOME", c.config ? std::optional<std::string>(c.config) : std::nullopt);
        restore("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
        EXPECT_EQ(defaultIdentityFile(), c.expected) << (c.config ? c.config : "(unset)");
    }
    restore("XDG_CONFIG_HOME", config);
    restore("HOME", home);
}

}  // namespace
}  // namespace orvo::remote
