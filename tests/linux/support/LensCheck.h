#pragma once

#include <QImage>
#include <string>

namespace orvo::test {

// Whether a screenshot shows, inside a lens round (640, 360), the probe application's checkerboard
// of `cell`-pixel squares (black where column + row is even; the other way round when `turned`)
// magnified twice about that point. Points near the squares' edges are left out, since the pointer
// drifts a pixel or two. A lens that magnified itself, or a wrong part of the screen, fails: enough
// of the points compared must differ from the board unmagnified. `why` tells what was seen.
bool lensShowsBoard(const QImage& shot, int cell, bool turned, std::string& why);

}  // namespace orvo::test
