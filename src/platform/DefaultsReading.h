#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DefaultsStore.h"

// Typed readings of the defaults store, with the conversions user defaults have. Stored values of
// a foreign type never fail a reading: each reader says what it gives for them.
namespace orvo {

// Numbers (integer, double, bool as 1 or 0) as a double; anything else, absence included, is 0.
inline double doubleValue(const DefaultsStore& store, std::string_view key) {
    auto value = store.object(key);
    if (!value) return 0;
    if (auto* d = value->get<double>()) return *d;
    if (auto* i = value->get<std::int64_t>()) return static_cast<double>(*i);
    if (auto* b = value->get<bool>()) return *b ? 1 : 0;
    return 0;
}

// A bool, or a number that is not zero; false for anything else, absence included.
inline bool boolValue(const DefaultsStore& store, std::string_view key) {
    auto value = store.object(key);
    if (!value) return false;
    if (auto* b = value->get<bool>()) return *b;
    if (auto* i = value->get<std::int64_t>()) return *i != 0;
    if (auto* d = value->get<double>()) return *d != 0;
    return false;
}

// A stored bool only: numbers and everything else give none.
inline std::optional<bool> exactBoolValue(const DefaultsStore& store, std::string_view key) {
    auto value = store.object(key);
    if (!value) return std::nullopt;
    if (auto* b = value->get<bool>()) return *b;
    return std::nullopt;
}

// An integer, or a double with an exact integral value within the integer range; a bool, a text or
// any other type gives none.
inline std::optional<std::int64_t> integerValue(const DefaultsStore& store, std::string_view key) {
    auto value = store.object(key);
    if (!value) return std::nullopt;
    if (auto* i = value->get<std::int64_t>()) return *i;
    if (auto* d = value->get<double>()) {
        // 2^63 is exact as a double; the range check keeps the conversion defined.
        constexpr double limit = 9223372036854775808.0;
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -limit && *d < limit) {
            return static_cast<std::int64_t>(*d);
        }
    }
    return std::nullopt;
}

// A stored text; any other type gives none.
inline std::optional<std::string> textValue(const DefaultsStore& store, std::string_view key) {
    auto value = store.object(key);
    if (!value) return std::nullopt;
    if (auto* s = value->get<std::string>()) return *s;
    return std::nullopt;
}

// An array whose elements are all texts; any other value, or an array holding anything but texts,
// gives none.
inline std::optional<std::vector<std::string>> textArrayValue(const DefaultsStore& store,
                                                              std::string_view key) {
    auto value = store.object(key);
    if (!value) return std::nullopt;
    auto* array = value->get<DefaultsArray>();
    if (!array) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(array->size());
    for (const auto& element : *array) {
        auto* s = element.get<std::string>();
        if (!s) return std::nullopt;
        texts.push_back(*s);
    }
    return texts;
}

}  // namespace orvo
