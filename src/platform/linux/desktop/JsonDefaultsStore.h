#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/DefaultsStore.h"

namespace orvo::desktop {

// The user defaults as one JSON object in a file, key → value. Integers are JSON integers and
// doubles always carry a fraction or an exponent, so each keeps its type across a restart; bytes
// are {"$data": "<base64>"}, dates {"$date": <seconds since 1970>}. Two spellings the plain format
// cannot hold are kept too: a double that is not finite, {"$double": "nan" | "inf" | "-inf"}, and
// a dictionary whose only key is one of these markers, {"$dict": {...}}.
//
// Every change rewrites the whole file atomically: a temporary file in the same folder is written
// and flushed to the disk, then renamed over the old one, and the folder is flushed too. A crash
// or a power cut therefore leaves either the old or the new file, never a mix. A file that cannot
// be parsed is moved aside to "<name>.corrupt-<local time>" (never deleted) and the store starts
// empty. A write that fails leaves the value in memory and the previous file on disk.
class JsonDefaultsStore : public DefaultsStore {
public:
    // Reads the file at path; the folder is created at the first write.
    explicit JsonDefaultsStore(std::filesystem::path path);

    // $XDG_CONFIG_HOME/orvo/defaults.json.
    static std::filesystem::path defaultPath();

    std::optional<DefaultsValue> object(std::string_view key) const override;
    void set(std::string_view key, DefaultsValue value) override;
    void remove(std::string_view key) override;

    const std::filesystem::path& path() const { return path_; }
    const DefaultsDictionary& contents() const { return values_; }
    // Where an unreadable file was moved at construction; none when there was none.
    const std::optional<std::filesystem::path>& movedAside() const { return movedAside_; }
    // Whether the last write reached the disk (true before any write).
    bool lastWriteSucceeded() const { return lastWriteSucceeded_; }

    // The file's text for a dictionary, and back; none when the text is not a JSON object.
    // Values JSON holds but the store has no type for (null), and arrays or objects nested more
    // than 63 levels below the file's object, are left out.
    static std::string encode(const DefaultsDictionary& values);
    static std::optional<DefaultsDictionary> decode(std::string_view text);

private:
    void load();
    void write();

    std::filesystem::path path_;
    DefaultsDictionary values_;
    std::optional<std::filesystem::path> movedAside_;
    bool lastWriteSucceeded_ = true;
};

}  // namespace orvo::desktop
