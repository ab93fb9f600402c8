#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/HotKeys.h"

namespace orvo::sim {

// Records the registered combinations and lets a test press them.
class SimHotKeys : public HotKeys {
public:
    struct Registration {
        std::uint32_t id = 0;
        std::uint16_t keyCode = 0;
        std::uint32_t modifiers = 0;
        bool accepted = true;
        bool operator==(const Registration&) const = default;
    };

    bool registerHotKey(std::uint32_t id, std::uint16_t keyCode, std::uint32_t modifiers) override {
        registrations_.push_back({id, keyCode, modifiers, !refuses});
        return !refuses;
    }
    void setOnPressed(std::function<void(std::uint32_t id)> handler) override {
        handler_ = std::move(handler);
    }

    // The user presses a combination: the handler hears the id it was accepted under, at once.
    // False when no accepted registration has it or nobody listens.
    bool press(std::uint16_t keyCode, std::uint32_t modifiers) {
        auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
            return r.accepted && r.keyCode == keyCode && r.modifiers == modifiers;
        });
        if (it == registrations_.end() || !handler_) return false;
        handler_(it->id);
        return true;
    }

    // Whether every registration is refused from now on (as when another program owns them).
    bool refuses = false;

    const std::vector<Registration>& registrations() const { return registrations_; }
    bool hasHandler() const { return static_cast<bool>(handler_); }

private:
    std::vector<Registration> registrations_;
    std::function<void(std::uint32_t)> handler_;
};

}  // namespace orvo::sim
