#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace orvo {

// Modal questions to the user.
class Alerts {
public:
    virtual ~Alerts() = default;

    // Shows an alert with a message, an informative text and buttons (first = default), waits
    // until the user chooses one and answers its index. The system's notifications (a screen
    // change, say) may still be delivered meanwhile, so callers must expect to be re-entered.
    virtual std::size_t runModal(std::string_view message, std::string_view informative,
                                 std::span<const std::string> buttons) = 0;
};

}  // namespace orvo
