/*
 * Decides from desktop entry files whether the program starts at login, and writes, hides or
 * removes the user's entry to change that. The public calls begin at entryPath(); starts() judges
 * a file through readEntry(), and file content is written through writeAtomically().
 * execArgument() spells a program path for the Exec line, and execArguments() takes such a line
 * apart so that renew() can tell which program it starts. No file state is cached between calls. A
 * change that fails returns the reason as text, and nullopt means there is nothing to report.
 */
#include "platform/linux/desktop/XdgLoginItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArrayView>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/linux/desktop/XdgPaths.h"

namespace orvo::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* entryName = "orvo.desktop";

// '\r' counts as blank because getline leaves it at the end of a line in a CRLF file. All-blank
// text gives an empty string, which the line loops skip.
std::string trim(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

// The [Desktop Entry] group of a file as key → value (values as written); none when unreadable.
std::optional<std::vector<std::pair<std::string, std::string>>> readEntry(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> keys;
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        const std::string text = trim(line);
        if (text.empty() || text.front() == '#') continue;
        if (text.front() == '[') {
            // Any other header switches this off again, so keys of a further group never mix with
            // the entry's own.
            inEntry = text == "[Desktop Entry]";
            continue;
        }
        // The first '=' splits, so the value may hold more of them: "Exec=env A=1 orvo" gives the
        // key "Exec" and the value "env A=1 orvo".
        const auto equals = text.find('=');
        if (!inEntry || equals == std::string::npos) continue;
        keys.emplace_back(trim(std::string_view(text).substr(0, equals)),
                          trim(std::string_view(text).substr(equals + 1)));
    }
    return keys;
}

// Whether an entry starts the program at login: a readable file neither hidden nor switched off.
bool starts(const fs::path& file) {
    auto keys = readEntry(file);
    if (!keys) return false;
    // A file with neither key is on. When a key is repeated, one line that switches the entry off
    // is enough.
    for (const auto& [key, value] : *keys) {
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

// The first system-wide entry of this name ($XDG_CONFIG_DIRS, else /etc/xdg); empty when none.
fs::path systemEntry() {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string list = dirs && *dirs ? dirs : "/etc/xdg";
    std::stringstream stream(list);
    std::string dir;
    while (std::getline(stream, dir, ':')) {
        // Skips relative folders and the empty pieces that doubled colons leave.
        if (dir.empty() || dir.front() != '/') continue;
        fs::path file = fs::path(dir) / "autostart" / entryName;
        // With an error code, a folder that cannot be examined does not throw; the search goes on
        // with the next one.
        std::error_code error;
        if (fs::is_regular_file(file, error)) return file;
    }
    return {};
}

std::string reason(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// Writes the file whole or not at all: a temporary file beside it, flushed, then renamed over it.
std::optional<std::string> writeAtomically(const fs::path& file, const std::string& content) {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error) return "the folder " + file.parent_path().string() + " cannot be created: " + error.message();
    // The temporary file must be in the target's folder: rename() replaces a file in one step only
    // within a file system. mkstemp fills in the six X's.
    std::string temp = (file.parent_path() / (file.filename().string() + ".XXXXXX")).string();
    // mkstemp creates the file with mode 0600, so the mode is widened before any content is
    // written.
    int fd = mkstemp(temp.data());
    if (fd < 0) return reason(file.parent_path().string() + " cannot be written", errno);
    // The reason of the first call that failed, taken at once: later calls may change errno.
    int saved = fchmod(fd, 0644) == 0 ? 0 : errno;
    // write() may take only part of the data, so `done` advances by what was accepted. A failed
    // fchmod skips the loop.
    for (std::size_t done = 0; !saved && done < content.size();) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno; EIO stands in so that the loop ends with a
            // reason.
            saved = n < 0 ? errno : EIO;
        } else {
            done += std::size_t(n);
        }
    }
    // Flushed before the rename, so that after a crash the final name does not stand for content
    // that never reached the disk.
    if (!saved && fsync(fd) != 0) saved = errno;
    // Closed after a failure too, so the descriptor is not leaked; an earlier error keeps
    // precedence.
    if (close(fd) != 0 && !saved) saved = errno;
    if (!saved && std::rename(temp.c_str(), file.c_str()) != 0) saved = errno;
    if (!saved) return std::nullopt;
    // Reached only when the rename failed or was skipped, so the temporary file still has its own
    // name.
    unlink(temp.c_str());
    return reason(file.string() + " cannot be written", saved);
}

fs::path runningProgram() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    // The program was replaced on disk while running (an update): the new one is at the same place.
    const std::string text = self.string();
    const std::string deleted = " (deleted)";
    // Linux appends this suffix to the link's text once the file is unlinked: "/usr/bin/orvo
    // (deleted)" becomes "/usr/bin/orvo", provided a file exists there. Otherwise the text is
    // returned as read.
    if (text.size() > deleted.size() && text.ends_with(deleted)) {
        fs::path stripped = text.substr(0, text.size() - deleted.size());
        if (fs::exists(stripped, error)) return stripped;
    }
    return self;
}

}  // namespace

XdgLoginItem::XdgLoginItem(fs::path executable) : executable_(std::move(executable)) {}

fs::path XdgLoginItem::entryPath() {
    return configHome() / "autostart" / entryName;
}

bool XdgLoginItem::enabled() const {
    // The user's entry overrides a system-wide one of the same name.
    std::error_code error;
    const fs::path user = entryPath();
    // Existence alone decides which file counts. A user's entry that is switched off ends the
    // search here, which is what makes the Hidden=true entry of setEnabled(false) work.
    if (fs::exists(user, error)) return starts(user);
    const fs::path system = systemEntry();
    return !system.empty() && starts(system);
}

std::optional<std::string> XdgLoginItem::setEnabled(bool enabled) {
    const fs::path user = entryPath();
    if (enabled) {
        const fs::path program = executable_.empty() ? runningProgram() : executable_;
        if (program.empty()) return std::string("the running program's location is unknown");
        auto exec = execArgument(program.string());
        if (!exec) return "the program's location is not UTF-8 text: " + program.string();
        return writeAtomically(user,
                               "[Desktop Entry]\n"
                               "Type=Application\n"
                               "Name=Orvo\n"
                               "Comment=Presentation pointer receiver\n"
                               "Exec=" +
                                   *exec + " " + std::string(autostartOption) +
                                   "\n"
                                   "Icon=orvo\n"
                                   "Terminal=false\n"
                                   "X-GNOME-Autostart-enabled=true\n");
    }
    // Removing the user's file would uncover the system-wide entry, so a hiding one is written in
    // its place.
    if (!systemEntry().empty()) {
        return writeAtomically(user, "[Desktop Entry]\nType=Application\nName=Orvo\nHidden=true\n");
    }
    std::error_code error;
    // A file that is already gone is not an error, so turning off twice succeeds.
    fs::remove(user, error);
    if (error) return user.string() + " cannot be removed: " + error.message();
    return std::nullopt;
}

std::optional<std::string> XdgLoginItem::renew() {
    const fs::path user = entryPath();
    // Also false for a missing file, so renewing never creates an entry.
    if (!starts(user)) return std::nullopt;
    std::ifstream in(user, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Rewriting after a read that broke off would drop the rest of the user's file.
    if (in.bad()) return std::nullopt;

    // The Exec key of the [Desktop Entry] group; the format allows a key once in a group.
    bool inEntry = false;
    for (std::string& line : lines) {
        const std::string text = trim(line);
        if (text.empty() || text.front() == '#') continue;
        if (text.front() == '[') {
            inEntry = text == "[Desktop Entry]";
            continue;
        }
        const auto equals = text.find('=');
        if (!inEntry || equals == std::string::npos ||
            trim(std::string_view(text).substr(0, equals)) != "Exec")
            continue;
        const auto arguments = execArguments(trim(std::string_view(text).substr(equals + 1)));
        // Unclosed quotes or an empty command leave the program unknown, so the file stays as it
        // is.
        if (!arguments || arguments->empty()) return std::nullopt;
        // A wrapper of the user's own may not know the option.
        const fs::path program = arguments->front();
        const fs::path self = executable_.empty() ? runningProgram() : executable_;
        // The name alone is enough, so an entry for orvo in another folder is renewed too. "env
        // orvo" has "env" as its program and is left alone.
        if (program.filename() != "orvo" && program != self) return std::nullopt;
        for (const std::string& argument : *arguments) {
            // Makes repeated calls harmless: the option is added once.
            if (argument == autostartOption) return std::nullopt;
        }
        // `line` refers into `lines`, so the loop below writes the changed text in its place:
        // "Exec=orvo" becomes "Exec=orvo --autostarted".
        line = text + " " + std::string(autostartOption);
        std::string content;
        for (const std::string& kept : lines) content += kept + "\n";
        return writeAtomically(user, content);
    }
    return std::nullopt;
}

std::optional<std::string> XdgLoginItem::execArgument(std::string_view argument) {
    if (!QByteArrayView(argument.data(), qsizetype(argument.size())).isValidUtf8()) return std::nullopt;
    // Inside double quotes a backslash escapes '"', '`', '$' and '\'; then the value as a whole
    // escapes backslashes and control characters again, as every string value does.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A single '%' would begin a field code in an Exec value.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    // Second layer, over the finished quoting: a$b is "a\$b" after the first and "a\\$b" after
    // this one. One backslash in the path ends up as four.
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

// Undoes the two layers of execArgument() in reverse order: string escapes over the whole value
// first, then quotes and blanks. Swapping the passes would misread doubled backslashes.
std::optional<std::vector<std::string>> XdgLoginItem::execArguments(std::string_view value) {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        switch (char next = value[++i]) {
            case 's': text += ' '; break;
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            case 'r': text += '\r'; break;
            case '\\': text += '\\'; break;
            // An unknown escape keeps its backslash, so a hand-written \$ still reaches the
            // quoting pass.
            default: text += '\\', text += next;
        }
    }
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false, quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                // A closing quote does not end the argument; a blank does. "a b"c is the one
                // argument a bc.
                quoted = false;
            } else if (c == '\\' && i + 1 < text.size() && std::strchr("\"`$\\", text[i + 1])) {
                current += text[++i];
            } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
                current += text[++i];
            } else {
                current += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inArgument) arguments.push_back(std::move(current));
            current.clear();
            inArgument = false;
        } else if (c == '"') {
            // Marked as begun at the quote itself, so that "" yields an empty argument.
            quoted = inArgument = true;
        } else if (c == '%' && i + 1 < text.size()) {
            // A field code stands for files or URLs the desktop passes; "%%" is a plain '%'.
            if (text[++i] == '%') {
                // Only "%%" begins an argument; a "%U" between blanks leaves none behind.
                current += '%';
                inArgument = true;
            }
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (quoted) return std::nullopt;
    // The last argument has no blank after it to push it.
    if (inArgument) arguments.push_back(std::move(current));
    return arguments;
}

}  // namespace orvo::desktop
