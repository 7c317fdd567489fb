#pragma once
// QR codes as SVG documents, through libqrencode.
#include <optional>
#include <string>
#include <string_view>

namespace brevalo::service::mfaService {

// An SVG image of text as a QR code (error correction M, a four-module quiet zone), one path
// of dark modules; nothing when the text does not fit a QR code.
std::optional<std::string> QrSvg(std::string_view text);

}  // namespace brevalo::service::mfaService
