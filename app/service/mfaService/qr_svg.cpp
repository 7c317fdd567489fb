// QR SVG rendering over libqrencode.
#include "app/service/mfaService/qr_svg.hpp"

#include <qrencode.h>

#include <memory>

namespace brevalo::service::mfaService {
namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr int kQuietZone = 4;

}  // namespace

std::optional<std::string> QrSvg(std::string_view text) {
  const std::string input(text);
  // 8-bit mode: the URI's lower-case letters and punctuation do not fit the alphanumeric mode.
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M));
  if (!code) return std::nullopt;
  const int width = code->width;
  const int size = width + 2 * kQuietZone;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    std::to_string(size) + " " + std::to_string(size) +
                    "\" shape-rendering=\"crispEdges\" role=\"img\">";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // Bit 0 of each module byte is the dark/light flag; the others are libqrencode's notes.
      if ((code->data[y * width + x] & 1) == 0) continue;
      svg +=
          "M" + std::to_string(x + kQuietZone) + " " + std::to_string(y + kQuietZone) + "h1v1h-1z";
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace brevalo::service::mfaService
