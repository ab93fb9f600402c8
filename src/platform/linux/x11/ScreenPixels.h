#pragma once

#include "platform/Geometry.h"

namespace orvo::desktop {

// Global points (Qt's device-independent coordinates, which the screens' records use) to X root
// window pixels and back. On X11 each screen keeps its top-left corner in both and scales by its
// own device pixel ratio, so the screen holding the position (else the nearest) decides. Without
// a GUI application (no screens known) both are the identity.
Point pointToPixels(Point point);
Point pixelsToPoint(Point pixels);

// Pixels per point of the screen holding `point` (else the nearest, else the primary one); 1
// without screens.
double scaleAt(Point point);

}  // namespace orvo::desktop
