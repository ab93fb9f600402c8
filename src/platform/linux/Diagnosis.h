#pragma once

#include <string>

namespace orvo::desktop {

// What `orvo --diagnose` prints: the session found, and per service the backend that serves it
// and what is missing (no portal, no layer-shell, no XTest...), asked of the desktop as it is now.
// Needs the QApplication; may wait briefly on the compositor and the session bus, which a
// running receiver never does.
std::string diagnosis();

}  // namespace orvo::desktop
