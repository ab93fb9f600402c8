#pragma once

#include <string_view>

namespace orvo {

// Short feedback sounds, named as the system's alert sounds are ("Tink", "Glass", "Basso"). A
// platform without a sound of that name plays nothing.
class Sounds {
public:
    virtual ~Sounds() = default;

    // Starts playing and returns at once.
    virtual void play(std::string_view name) = 0;
};

}  // namespace orvo
