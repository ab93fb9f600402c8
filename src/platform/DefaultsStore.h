#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvo {

struct DefaultsValue;

// Seconds since 1970-01-01 UTC; kept apart from plain doubles because the store keeps types apart.
struct DefaultsDate {
    double secondsSince1970 = 0;
    bool operator==(const DefaultsDate&) const = default;
};

// An element of an array or dictionary that holds no value the store has a type for (a JSON null,
// say). Kept rather than left out, so that a reader expecting, for example, only texts sees that
// the container holds something else.
struct DefaultsNull {
    bool operator==(const DefaultsNull&) const = default;
};

using DefaultsBytes = std::vector<std::uint8_t>;
using DefaultsArray = std::vector<DefaultsValue>;
using DefaultsDictionary = std::map<std::string, DefaultsValue, std::less<>>;

// One typed value of the user-defaults store. Integers and doubles are distinct types, as are
// texts and bytes, so readers can tell "a number" from "a text holding a number".
struct DefaultsValue {
    using Storage = std::variant<bool, std::int64_t, double, std::string, DefaultsBytes, DefaultsDate,
                                 DefaultsArray, DefaultsDictionary, DefaultsNull>;
    Storage storage;

    DefaultsValue() : storage(false) {}
    DefaultsValue(bool v) : storage(v) {}
    DefaultsValue(int v) : storage(std::int64_t{v}) {}
    DefaultsValue(std::int64_t v) : storage(v) {}
    DefaultsValue(double v) : storage(v) {}
    DefaultsValue(const char* v) : storage(std::string(v)) {}
    DefaultsValue(std::string v) : storage(std::move(v)) {}
    DefaultsValue(DefaultsBytes v) : storage(std::move(v)) {}
    DefaultsValue(DefaultsDate v) : storage(v) {}
    DefaultsValue(DefaultsArray v) : storage(std::move(v)) {}
    DefaultsValue(DefaultsDictionary v) : storage(std::move(v)) {}
    DefaultsValue(DefaultsNull v) : storage(v) {}

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(storage);
    }
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&storage);
    }

    bool operator==(const DefaultsValue& other) const { return storage == other.storage; }
};

// The user-defaults store: typed values under text keys, persisted by the platform.
class DefaultsStore {
public:
    virtual ~DefaultsStore() = default;

    // The value under key, of whatever type it was stored with; none when nothing is stored.
    virtual std::optional<DefaultsValue> object(std::string_view key) const = 0;
    virtual void set(std::string_view key, DefaultsValue value) = 0;
    virtual void remove(std::string_view key) = 0;
};

}  // namespace orvo
