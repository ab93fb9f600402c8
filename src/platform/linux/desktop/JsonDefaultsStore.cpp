/*
 * Keeps settings in memory and mirrors them to one JSON file. The constructor loads the file and
 * then starts a writer thread; set and remove change values_ under mutex_, mark it pending_ and
 * wake that thread, which encodes a snapshot under the lock and writes it without the lock. flush
 * writes on the calling thread instead, and writing_ keeps the two from writing at once. encode
 * and decode must mirror each other, with marker objects carrying what plain JSON cannot.
 */
#include "platform/linux/desktop/JsonDefaultsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QByteArray>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "platform/linux/desktop/XdgPaths.h"

namespace orvo::desktop {

namespace {

using nlohmann::json;

// The markers are part of the file format: if one were renamed, values in existing files would
// read back as plain dictionaries.
constexpr const char* dataMarker = "$data";
constexpr const char* dateMarker = "$date";
constexpr const char* doubleMarker = "$double";
constexpr const char* dictMarker = "$dict";

bool isMarker(std::string_view key) {
    return key == dataMarker || key == dateMarker || key == doubleMarker || key == dictMarker;
}

// JSON has no infinities or NaN, so negative infinity is stored as {"$double": "-inf"}. Finite
// values stay numbers; the library prints 5.0 with its ".0", so it reads back as a double and not
// an integer.
json encodeDouble(double d) {
    if (std::isfinite(d)) return d;
    return json::object({{doubleMarker, std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf")}});
}

// Accepts integers too, so {"$date": 12} reads as a date. Other shapes and texts give none, which
// decodeValue passes on.
std::optional<double> decodeDouble(const json& j) {
    if (j.is_number()) return j.get<double>();
    if (j.is_object() && j.size() == 1 && j.contains(doubleMarker) && j[doubleMarker].is_string()) {
        const auto& text = j[doubleMarker].get_ref<const std::string&>();
        if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
        if (text == "inf") return std::numeric_limits<double>::infinity();
        if (text == "-inf") return -std::numeric_limits<double>::infinity();
    }
    return std::nullopt;
}

json encodeValue(const DefaultsValue& value);

json encodeDictionary(const DefaultsDictionary& dictionary) {
    json object = json::object();
    for (const auto& [key, value] : dictionary) object[key] = encodeValue(value);
    // A lone marker key would read back as a typed value: wrap the dictionary.
    if (dictionary.size() == 1 && isMarker(dictionary.begin()->first)) {
        // The dictionary {"$data": "x"} is stored as {"$dict": {"$data": "x"}}. Two or more keys
        // need no wrapping, since decodeValue looks for markers only in objects of size one.
        return json::object({{dictMarker, std::move(object)}});
    }
    return object;
}

json encodeValue(const DefaultsValue& value) {
    struct Visitor {
        json operator()(bool b) const { return b; }
        json operator()(std::int64_t i) const { return i; }
        json operator()(double d) const { return encodeDouble(d); }
        json operator()(const std::string& s) const { return s; }
        json operator()(const DefaultsBytes& bytes) const {
            QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
            return json::object({{dataMarker, raw.toBase64().toStdString()}});
        }
        json operator()(const DefaultsDate& date) const {
            return json::object({{dateMarker, encodeDouble(date.secondsSince1970)}});
        }
        json operator()(const DefaultsArray& array) const {
            json out = json::array();
            for (const auto& element : array) out.push_back(encodeValue(element));
            return out;
        }
        json operator()(const DefaultsDictionary& dictionary) const { return encodeDictionary(dictionary); }
        json operator()(DefaultsNull) const { return nullptr; }
    };
    return std::visit(Visitor{}, value.storage);
}

std::optional<DefaultsValue> decodeValue(const json& j);

// Inside a container, a value the store cannot hold stays as a null element: leaving it out
// would make [1, null, 2] a valid pair or {"a": "x", "b": null} a dictionary of texts.
DefaultsValue decodeElement(const json& j) {
    return decodeValue(j).value_or(DefaultsValue(DefaultsNull{}));
}

DefaultsDictionary decodeObject(const json& object) {
    DefaultsDictionary dictionary;
    for (const auto& [key, element] : object.items()) dictionary.emplace(key, decodeElement(element));
    return dictionary;
}

std::optional<DefaultsValue> decodeValue(const json& j) {
    switch (j.type()) {
        case json::value_t::boolean: return DefaultsValue(j.get<bool>());
        case json::value_t::number_integer: return DefaultsValue(j.get<std::int64_t>());
        // The parser types non-negative integers as unsigned, so a plain 5 comes through here.
        // Above 9223372036854775807, the signed maximum, the value becomes a double and may lose
        // its last digits.
        case json::value_t::number_unsigned: {
            auto u = j.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return DefaultsValue(static_cast<std::int64_t>(u));
            }
            return DefaultsValue(static_cast<double>(u));
        }
        case json::value_t::number_float: return DefaultsValue(j.get<double>());
        case json::value_t::string: return DefaultsValue(j.get<std::string>());
        case json::value_t::array: {
            DefaultsArray array;
            array.reserve(j.size());
            for (const auto& element : j) array.push_back(decodeElement(element));
            return DefaultsValue(std::move(array));
        }
        case json::value_t::object: {
            // A sole key that is no marker falls through to a plain dictionary. A marker with
            // unusable contents, such as {"$data": 5}, is refused instead of being read as a
            // dictionary.
            if (j.size() == 1) {
                auto only = j.begin();
                const std::string& key = only.key();
                const json& inner = only.value();
                if (key == dataMarker) {
                    if (!inner.is_string()) return std::nullopt;
                    // Strict decoding: a stray character refuses the value, where Qt's default
                    // would skip it and return altered bytes.
                    auto decoded =
                        QByteArray::fromBase64Encoding(QByteArray::fromStdString(inner.get<std::string>()),
                                                       QByteArray::AbortOnBase64DecodingErrors);
                    if (!decoded) return std::nullopt;
                    const QByteArray& raw = *decoded;
                    return DefaultsValue(DefaultsBytes(raw.begin(), raw.end()));
                }
                if (key == dateMarker) {
                    auto seconds = decodeDouble(inner);
                    if (!seconds) return std::nullopt;
                    return DefaultsValue(DefaultsDate{*seconds});
                }
                if (key == doubleMarker) {
                    auto d = decodeDouble(j);
                    if (!d) return std::nullopt;
                    return DefaultsValue(*d);
                }
                if (key == dictMarker) {
                    if (!inner.is_object()) return std::nullopt;
                    return DefaultsValue(decodeObject(inner));
                }
            }
            return DefaultsValue(decodeObject(j));
        }
        default:  // null, binary, discarded: nothing the store can hold
            return std::nullopt;
    }
}

// Creates the missing folders of path, private to the user as the XDG rules ask.
bool makeFolders(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return true;
    // Parents first: for a missing a/b/c this makes a, then a/b, then a/b/c. The root is its own
    // parent, which ends the recursion there.
    if (folder.has_parent_path() && folder.parent_path() != folder && !makeFolders(folder.parent_path())) {
        return false;
    }
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop sends the rest. After EINTR the same
        // bytes go again; other errors leave errno for writeFile's message.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::string localTimestamp() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    char text[32] = "unknown";
    if (localtime_r(&t, &local)) std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

}  // namespace

// Stores alive in this process, flushed when it calls exit() without unwinding (Qt does so when
// the X server goes away at the end of a session).
class LiveStores {
public:
    static LiveStores& shared() {
        static auto* live = new LiveStores;  // never destroyed: the exit handler may still use it
        return *live;
    }
    void add(JsonDefaultsStore* store) {
        std::lock_guard lock(mutex_);
        stores_.insert(store);
    }
    void erase(JsonDefaultsStore* store) {
        std::lock_guard lock(mutex_);
        stores_.erase(store);
    }

private:
    LiveStores() {
        std::atexit([] { shared().flushAll(); });
    }
    void flushAll() {
        // Held through all the flushes, so a store being destroyed on another thread waits in
        // erase until its flush here is over.
        std::lock_guard lock(mutex_);
        for (JsonDefaultsStore* store : stores_) store->flush();
    }

    std::mutex mutex_;
    std::set<JsonDefaultsStore*> stores_;
};

// The order matters: load fills values_ without the lock, so the writer thread must not run yet,
// and the exit handler may see the store only once it is complete.
JsonDefaultsStore::JsonDefaultsStore(std::filesystem::path path) : path_(std::move(path)) {
    load();
    writer_ = std::thread([this] { writerLoop(); });
    LiveStores::shared().add(this);
}

JsonDefaultsStore::~JsonDefaultsStore() {
    // Out of the list first, so the exit handler cannot reach a store that is going away. The
    // flush must precede stopping_, because the writer loop returns on that flag without writing
    // pending changes.
    LiveStores::shared().erase(this);
    flush();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

std::filesystem::path JsonDefaultsStore::defaultPath() {
    return configHome() / "orvo" / "defaults.json";
}

// Reads without the lock, as the writer thread never changes values_. This holds only while
// object, set and remove are called from one thread.
std::optional<DefaultsValue> JsonDefaultsStore::object(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void JsonDefaultsStore::set(std::string_view key, DefaultsValue value) {
    {
        std::lock_guard lock(mutex_);
        values_.insert_or_assign(std::string(key), std::move(value));
        pending_ = true;
    }
    wake_.notify_all();
}

void JsonDefaultsStore::remove(std::string_view key) {
    auto it = values_.find(key);
    if (it == values_.end()) return;
    {
        std::lock_guard lock(mutex_);
        values_.erase(it);
        pending_ = true;
    }
    wake_.notify_all();
}

// Waits for a write already under way, since that one may hold an older snapshot, then writes what
// is pending. A previous failure is tried again even when nothing has changed since.
bool JsonDefaultsStore::flush() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return !writing_; });
    if (pending_ || !lastWriteSucceeded_) writePending(lock);
    return lastWriteSucceeded_;
}

bool JsonDefaultsStore::lastWriteSucceeded() const {
    std::lock_guard lock(mutex_);
    return lastWriteSucceeded_;
}

void JsonDefaultsStore::writerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Also waits for a write that flush is doing on another thread, so an older snapshot
        // cannot be renamed over a newer one.
        wake_.wait(lock, [this] { return stopping_ || (pending_ && !writing_); });
        if (stopping_) return;
        writePending(lock);
    }
}

void JsonDefaultsStore::writePending(std::unique_lock<std::mutex>& lock) {
    // Cleared under the lock, together with taking the snapshot: a set that comes during the
    // unlocked write marks the store pending again and gets a write of its own.
    pending_ = false;
    writing_ = true;
    const std::string text = encode(values_);
    lock.unlock();
    const std::optional<std::string> problem = writeFile(text);
    lock.lock();
    writing_ = false;
    // A failed write is not retried on its own, which would spin on a full disk: the next change
    // or flush tries again.
    const bool succeeded = !problem;
    // Only a change of outcome is reported: a second failure in a row stays quiet, the success
    // after it does not. The callback runs with mutex_ held, on the writer thread or the one in
    // flush, so it must not call set, flush or lastWriteSucceeded.
    if (succeeded != std::exchange(lastWriteSucceeded_, succeeded) && onWriteProblem) {
        onWriteProblem(problem.value_or(""));
    }
    wake_.notify_all();
}

std::string JsonDefaultsStore::encode(const DefaultsDictionary& values) {
    json object = json::object();
    for (const auto& [key, value] : values) object[key] = encodeValue(value);
    // Texts that are not UTF-8 get replacement characters instead of failing the whole write.
    return object.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<DefaultsDictionary> JsonDefaultsStore::decode(std::string_view text) {
    json parsed = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    // None makes load move the whole file aside, so it is kept for text that is not JSON or has no
    // object at the top. One bad value costs only its own key.
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    // At the top a key whose value the store cannot hold counts as not set.
    DefaultsDictionary values;
    for (const auto& [key, element] : parsed.items()) {
        if (auto value = decodeValue(element)) values.emplace(key, std::move(*value));
    }
    return values;
}

void JsonDefaultsStore::load() {
    std::error_code error;
    std::filesystem::path folder = path_.parent_path();
    // Temporary files of a writer that was killed mid-write; the file itself is intact.
    std::string tempPrefix = path_.filename().string() + ".tmp-";
    for (const auto& entry : std::filesystem::directory_iterator(folder.empty() ? "." : folder, error)) {
        if (entry.path().filename().string().starts_with(tempPrefix))
            std::filesystem::remove(entry.path(), error);
    }

    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        // A file that exists but cannot be opened goes on: the stream's failed state skips the
        // decoding below, and the file is moved aside.
        if (!std::filesystem::exists(path_, error)) return;  // first run
    }
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (in) {
        if (auto values = decode(text)) {
            values_ = std::move(*values);
            return;
        }
    }
    // Unreadable: keep it for the user, out of the way of the next write.
    std::string base = path_.string() + ".corrupt-" + localTimestamp();
    std::filesystem::path aside = base;
    // Keeps files set aside within the same second apart: the second gets "-2", the third "-3".
    for (int n = 2; std::filesystem::exists(aside, error); ++n) aside = base + "-" + std::to_string(n);
    if (::rename(path_.c_str(), aside.c_str()) == 0) movedAside_ = aside;
}

std::optional<std::string> JsonDefaultsStore::writeFile(const std::string& text) const {
    // In the system's words; strerror() is not safe on this thread.
    auto failed = [](const std::filesystem::path& what) {
        return what.string() + ": " + std::generic_category().message(errno);
    };
    // Through a symbolic link (a dotfiles folder), replace the file it points at, not the link.
    std::error_code error;
    std::filesystem::path target = path_;
    if (std::filesystem::is_symlink(path_, error)) {
        auto resolved = std::filesystem::canonical(path_, error);
        // canonical fails on a dangling link; the target then stays path_, and the rename replaces
        // the link itself.
        if (!error) target = resolved;
    }
    std::filesystem::path folder = target.parent_path();
    if (!folder.empty() && !makeFolders(folder)) return failed(folder);

    // In the target's own folder, because rename replaces a file in one step only within one file
    // system. mkostemp fills in the X's in place and creates the file for the user alone.
    std::string temp = target.string() + ".tmp-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return failed(target);
    std::optional<std::string> problem;
    // Synced before the rename, or a crash could leave the final name on an empty or partial file.
    // The message is built at once, as close may change errno.
    if (!writeAll(fd, text) || ::fsync(fd) != 0) problem = failed(target);
    if (::close(fd) != 0 && !problem) problem = failed(target);
    if (!problem && ::rename(temp.c_str(), target.c_str()) != 0) problem = failed(target);
    if (problem) {
        ::unlink(temp.c_str());
        return problem;
    }
    // The rename is durable only once the folder's entry is on the disk.
    syncFolder(folder.empty() ? "." : folder);
    return std::nullopt;
}

}  // namespace orvo::desktop
