#pragma once

#include <QImage>
#include <string>

namespace orvo::desktop {

// `text` as a QR code (libqrencode, error correction M), black modules on white with the quiet
// zone of four modules the standard asks for, `moduleSize` pixels per module; a null image when
// the text does not fit in a QR code.
QImage qrCodeImage(const std::string& text, int moduleSize);

}  // namespace orvo::desktop
