#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/LoginItem.h"

namespace orvo::sim {

// A login item a test controls: off at first; every change succeeds until `failure` is set, which
// then leaves the state as it is and is answered as the reason.
class SimLoginItem : public LoginItem {
public:
    bool enabled() const override { return enabled_; }
    std::optional<std::string> setEnabled(bool enabled) override {
        requests_.push_back(enabled);
        if (failure) return failure;
        enabled_ = enabled;
        return std::nullopt;
    }

    std::optional<std::string> renew() override {
        ++renewals_;
        return std::nullopt;
    }

    // Changes the state behind the application's back, as the user can in the system settings.
    void setEnabledBySystem(bool enabled) { enabled_ = enabled; }
    // Every value passed to setEnabled, in order.
    const std::vector<bool>& requests() const { return requests_; }
    // How often renew was called.
    int renewals() const { return renewals_; }

    std::optional<std::string> failure;

private:
    bool enabled_ = false;
    std::vector<bool> requests_;
    int renewals_ = 0;
};

}  // namespace orvo::sim
