#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/DefaultsStore.h"

namespace orvo::desktop {

// The user defaults as one JSON object in a file, key → value. Integers are JSON integers and
// doubles always carry a fraction or an exponent, so each keeps its type across a restart; bytes
// are {"$data": "<base64>"}, dates {"$date": <seconds since 1970>}. Two spellings the plain format
// cannot hold are kept too: a double that is not finite, {"$double": "nan" | "inf" | "-inf"}, and
// a dictionary whose only key is one of these markers, {"$dict": {...}}.
//
// The file is always rewritten whole and atomically: a temporary file in the same folder is
// written and flushed to the disk, then renamed over the old one, and the folder is flushed too. A
// crash or a power cut therefore leaves either the old or the new file, never a mix. A file that
// cannot be parsed is moved aside to "<name>.corrupt-<local time>" (never deleted) and the store
// starts empty.
//
// A change takes effect in memory at once and reaches the disk on a writer thread of the store's
// own, so the thread that sets values never waits for the disk (a flush costs tens of
// milliseconds on some disks, and a dragged slider sets a value per frame). Changes made while a
// write is under way go out together in the next one. flush() and the destructor write what is
// pending before they return; every live store is also flushed when the process calls exit(). A
// write that fails leaves the values in memory and the previous file on disk; the next change,
// flush() or the destructor tries again.
class JsonDefaultsStore : public DefaultsStore {
public:
    // Reads the file at path; the folder is created at the first write.
    explicit JsonDefaultsStore(std::filesystem::path path);
    // Writes what is pending, then stops the writer.
    ~JsonDefaultsStore() override;
    JsonDefaultsStore(const JsonDefaultsStore&) = delete;
    JsonDefaultsStore& operator=(const JsonDefaultsStore&) = delete;

    // $XDG_CONFIG_HOME/orvo/defaults.json.
    static std::filesystem::path defaultPath();

    std::optional<DefaultsValue> object(std::string_view key) const override;
    void set(std::string_view key, DefaultsValue value) override;
    void remove(std::string_view key) override;

    // Writes every change made so far to the disk before it returns (nothing when all are
    // there); returns whether the file now holds them. Any thread.
    bool flush();

    // Called on the writer's thread, or on the thread of flush(), when a write fails after the
    // previous one succeeded (with what went wrong) and when one succeeds again after failures
    // (with an empty text). Set it before the first change; it must be safe to call from any
    // thread and must not call the store.
    std::function<void(const std::string& problem)> onWriteProblem;

    const std::filesystem::path& path() const { return path_; }
    // The values; only for the thread that sets them.
    const DefaultsDictionary& contents() const { return values_; }
    // Where an unreadable file was moved at construction; none when there was none.
    const std::optional<std::filesystem::path>& movedAside() const { return movedAside_; }
    // Whether the last write that finished reached the disk (true before any write).
    bool lastWriteSucceeded() const;

    // The file's text for a dictionary, and back; none when the text is not a JSON object.
    // Values the store has no type for (null, a marker that does not decode) are left out at the
    // top and become DefaultsNull inside arrays and dictionaries (written back as null).
    static std::string encode(const DefaultsDictionary& values);
    static std::optional<DefaultsDictionary> decode(std::string_view text);

private:
    void load();
    void writerLoop();
    // Writes the values as they are now, with the lock held on entry and exit; it is let go
    // around the disk's work.
    void writePending(std::unique_lock<std::mutex>& lock);
    // The file's text on the disk, atomically; the error's text when that failed.
    std::optional<std::string> writeFile(const std::string& text) const;

    std::filesystem::path path_;
    std::optional<std::filesystem::path> movedAside_;
    // Changed only by the thread that sets values, with the lock held; that thread reads without it.
    DefaultsDictionary values_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;  // values_ holds changes the file does not
    bool writing_ = false;  // a write is under way, on the writer or in flush()
    bool stopping_ = false;
    bool lastWriteSucceeded_ = true;
    std::thread writer_;
};

}  // namespace orvo::desktop
