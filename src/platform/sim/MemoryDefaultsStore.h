#pragma once

#include "platform/DefaultsStore.h"

namespace orvo::sim {

// In-memory user defaults; values keep the type they were stored with.
class MemoryDefaultsStore : public DefaultsStore {
public:
    std::optional<DefaultsValue> object(std::string_view key) const override;
    void set(std::string_view key, DefaultsValue value) override;
    void remove(std::string_view key) override;

    // Every write, in order, so tests can tell "written again" from "left alone".
    int writeCount() const { return writes_; }
    const DefaultsDictionary& contents() const { return values_; }

private:
    DefaultsDictionary values_;
    int writes_ = 0;
};

}  // namespace orvo::sim
