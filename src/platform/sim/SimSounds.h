#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Sounds.h"

namespace orvo::sim {

// Keeps the names of the sounds played, in order.
class SimSounds : public Sounds {
public:
    void play(std::string_view name) override { played.emplace_back(name); }

    std::vector<std::string> played;
};

}  // namespace orvo::sim
