#pragma once

#include <optional>
#include <string_view>

#include "platform/Sounds.h"

struct ca_context;

namespace orvo::desktop {

// The application's named sounds from the desktop's sound theme (freedesktop sound naming),
// played through libcanberra. A name without a counterpart, a build without libcanberra, or a
// machine without a sound device plays nothing; once the sound system could not be opened it is
// not tried again.
class CanberraSounds : public Sounds {
public:
    CanberraSounds();
    ~CanberraSounds() override;
    CanberraSounds(const CanberraSounds&) = delete;
    CanberraSounds& operator=(const CanberraSounds&) = delete;

    void play(std::string_view name) override;

    // The sound theme's event id for an application sound name: "Tink" (a short ping, calibration
    // starts) → "message", "Glass" (done) → "complete", "Basso" (failed) → "dialog-error".
    static std::optional<std::string_view> themeSoundID(std::string_view name);

private:
    ca_context* context_ = nullptr;
    bool unavailable_ = false;
};

}  // namespace orvo::desktop
