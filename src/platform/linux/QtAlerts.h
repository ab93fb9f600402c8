#pragma once

#include "platform/Alerts.h"

namespace orvo::desktop {

// Alerts as application-modal message boxes titled "Orvo", kept above other windows and activated
// so a question from a program without windows is seen. Texts are shown as plain text (a screen's
// name is never read as markup). The first button is the default (Return); the second, or the only
// one, answers Escape and the window's close button. The buttons are laid out by the desktop's
// convention for accept and reject buttons; further ones follow as plain actions in their order.
class QtAlerts : public Alerts {
public:
    std::size_t runModal(std::string_view message, std::string_view informative,
                         std::span<const std::string> buttons) override;
};

}  // namespace orvo::desktop
