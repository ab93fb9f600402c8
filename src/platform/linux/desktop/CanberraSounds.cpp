#include "platform/linux/desktop/CanberraSounds.h"

#include <array>
#include <string>
#include <utility>

#ifdef ORVO_HAVE_CANBERRA
#include <canberra.h>
#endif

namespace orvo::desktop {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> themeSounds{{
    {"Tink", "message"},
    {"Glass", "complete"},
    {"Basso", "dialog-error"},
}};

}  // namespace

CanberraSounds::CanberraSounds() = default;

CanberraSounds::~CanberraSounds() {
#ifdef ORVO_HAVE_CANBERRA
    if (context_) ca_context_destroy(context_);
#endif
}

std::optional<std::string_view> CanberraSounds::themeSoundID(std::string_view name) {
    for (const auto& [given, id] : themeSounds) {
        if (given == name) return id;
    }
    return std::nullopt;
}

void CanberraSounds::play(std::string_view name) {
    auto id = themeSoundID(name);
    if (!id || unavailable_) return;
#ifdef ORVO_HAVE_CANBERRA
    // Opened on the first sound, so a run that plays none never touches the sound system.
    if (!context_) {
        if (ca_context_create(&context_) != CA_SUCCESS) {
            context_ = nullptr;
            unavailable_ = true;
            return;
        }
        ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, "Orvo", CA_PROP_APPLICATION_ID,
                                "app.orvo.receiver", nullptr);
        if (ca_context_open(context_) != CA_SUCCESS) {
            ca_context_destroy(context_);
            context_ = nullptr;
            unavailable_ = true;
            return;
        }
    }
    const std::string event(*id);
    // Returns at once; the sound plays on libcanberra's own thread. A missing sound is no error
    // worth telling anyone about.
    ca_context_play(context_, 0, CA_PROP_EVENT_ID, event.c_str(), nullptr);
#else
    unavailable_ = true;
#endif
}

}  // namespace orvo::desktop
