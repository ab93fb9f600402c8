/*
 * Encodes a text with libqrencode and paints its dark modules onto a white image.
 */
#include "platform/linux/ui/QrCode.h"

#include <qrencode.h>

#include <QPainter>
#include <memory>

namespace orvo::desktop {

QImage qrCodeImage(const std::string& text, int moduleSize) {
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
    // A failed encoding leaves a null code; it and a size below 1 both end in a null image.
    if (!code || moduleSize <= 0) return {};
    constexpr int quietZone = 4;
    const int width = code->width;
    // The margin counts on both sides: 21 modules at 3 pixels make (21 + 8) * 3 = 87 pixels.
    const int side = (width + 2 * quietZone) * moduleSize;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            // Bit 0 of each byte is the module's colour: 1 is dark.
            if ((code->data[y * width + x] & 1) == 0) continue;
            painter.fillRect((x + quietZone) * moduleSize, (y + quietZone) * moduleSize, moduleSize,
                             moduleSize, Qt::black);
        }
    }
    return image;
}

}  // namespace orvo::desktop
