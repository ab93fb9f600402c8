/*
 * Serves defaults from a map held in memory and counts each set or remove call, even one that
 * stores an equal value or removes an absent key.
 */
#include "platform/sim/MemoryDefaultsStore.h"

namespace orvo::sim {

std::optional<DefaultsValue> MemoryDefaultsStore::object(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemoryDefaultsStore::set(std::string_view key, DefaultsValue value) {
    ++writes_;
    values_.insert_or_assign(std::string(key), std::move(value));
}

void MemoryDefaultsStore::remove(std::string_view key) {
    ++writes_;
    auto it = values_.find(key);
    if (it != values_.end()) values_.erase(it);
}

}  // namespace orvo::sim
