/*
 * Compares a grid of screenshot pixels with a calculated checkerboard, and passes only when nearly
 * all fit the twofold magnification and enough of them would look different on the plain board.
 */
#include "linux/support/LensCheck.h"

#include <cmath>

namespace orvo::test {

bool lensShowsBoard(const QImage& shot, int cell, bool turned, std::string& why) {
    if (shot.isNull()) {
        why = "no screenshot";
        return false;
    }
    int matched = 0, compared = 0, telling = 0;
    auto black = [&](double x, double y) {
        return ((static_cast<int>(x) / cell + static_cast<int>(y) / cell) % 2 == 0) != turned;
    };
    for (int dy = -100; dy <= 100; dy += 10) {
        for (int dx = -100; dx <= 100; dx += 10) {
            if (dx * dx + dy * dy > 110 * 110) continue;
            // The lens doubles distances from the centre, so the pixel at dx = 100 (x = 740) shows
            // the board's x = 690.
            const double sx = 640 + dx / 2.0, sy = 360 + dy / 2.0;
            const double ex = std::fmod(sx, cell), ey = std::fmod(sy, cell);
            if (ex < 4 || ex > cell - 4 || ey < 4 || ey > cell - 4) continue;
            const QRgb pixel = shot.pixel(640 + dx, 360 + dy);
            const bool shownBlack = qGray(pixel)<64, shownWhite = qGray(pixel)> 192;
            ++compared;
            if ((black(sx, sy) && shownBlack) || (!black(sx, sy) && shownWhite)) ++matched;
            if (black(sx, sy) != black(640 + dx, 360 + dy)) ++telling;
        }
    }
    why = std::to_string(matched) + " of " + std::to_string(compared) + " points as magnified (" +
          std::to_string(telling) + " of them unlike the board unmagnified)";
    // Integer division rounds the nine tenths down: 25 compared points need 22 matches. Grey
    // levels from 64 to 192 match neither colour.
    return compared > 20 && telling > 10 && matched >= compared * 9 / 10;
}

}  // namespace orvo::test
