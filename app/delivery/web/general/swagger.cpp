#include <filesystem>
#include <memory>

#include "app/api/openapi.hpp"
#include "app/delivery/middleware/security.hpp"
#include "app/delivery/web/general/general.hpp"
#include "app/delivery/web/general/swagger_html.hpp"

namespace brevalo::delivery::web::general {

namespace {

// The npm package swagger-ui-dist as the set-up scripts install it (npm ci in the working
// directory); only the three files that the page loads are served from it.
constexpr const char* kSwaggerUIDir = "node_modules/swagger-ui-dist";
constexpr const char* kSwaggerUIFiles[] = {"swagger-ui.css", "swagger-ui-bundle.js",
                                           "swagger-ui-standalone-preset.js"};

// Swagger UI draws its logo as an SVG holding this style element; the page's policy admits it by
// its hash rather than admitting every inline style.
constexpr std::string_view kLogoStyle =
    ".logo_small_svg__cls-2{fill:#fff}.logo_small_svg__cls-3{fill:#85ea2d}";

// The text between the page's last "<script>" and the "</script>" after it: the inline
// script whose hash the page's policy admits.
std::string_view InlineScript(std::string_view page) {
  constexpr std::string_view kOpen = "<script>";
  const auto open = page.rfind(kOpen);
  if (open == std::string_view::npos) return {};
  const auto start = open + kOpen.size();
  const auto end = page.find("</script>", start);
  if (end == std::string_view::npos) return {};
  return page.substr(start, end - start);
}

// A compiled-in answer and its compressed forms, made once at start.
std::shared_ptr<const ::web::Encoded> EncodedOf(std::string_view bytes,
                                                std::string_view content_type) {
  const std::string_view parts[] = {bytes};
  return ::web::Encoded::Make(parts, content_type);
}

// A compiled-in answer's identity bytes, copied once at start and shared by every answer: a
// copy per request (the document is 140 KB) cost a large allocation each time, which the
// allocator served from ever other places of its heaps.
std::shared_ptr<const std::string> SharedOf(std::string_view bytes) {
  return std::make_shared<const std::string>(bytes);
}

// Content types of the two compiled-in answers.
constexpr std::string_view kDocumentType = "application/json";
constexpr std::string_view kPageType = "text/html";

}  // namespace

void InitSwagger(::web::Group& router, const delivery::web::Deps& /*deps*/) {
  auto document = EncodedOf(brevalo::api::ApenapiJson, kDocumentType);
  auto document_bytes = SharedOf(brevalo::api::ApenapiJson);
  router.Get("/openapi.json", [document, document_bytes](::web::Ctx& ctx) -> errors::Status {
    if (ctx.SendEncoded(document, kDocumentType)) return errors::Ok();
    return ctx.SendChunks({document_bytes}, kDocumentType);
  });
  router.Get("/swagger", [](::web::Ctx& ctx) -> errors::Status {
    return ctx.Redirect("/swagger/index.html", 302);
  });
  auto policy = std::make_shared<const std::string>(delivery::middleware::ContentSecurityPolicy(
      delivery::middleware::HashSource(InlineScript(SwaggerHTML)),
      delivery::middleware::HashSource(kLogoStyle)));
  auto page = EncodedOf(SwaggerHTML, kPageType);
  auto page_bytes = SharedOf(SwaggerHTML);
  router.Get("/swagger/index.html", [policy, page, page_bytes](::web::Ctx& ctx) -> errors::Status {
    ctx.SetHeader("Content-Security-Policy", *policy);
    if (ctx.SendEncoded(page, kPageType)) return errors::Ok();
    return ctx.SendChunks({page_bytes}, kPageType);
  });
  // The exact path maps to the assets directory itself: its index file, when there is one.
  router.Get("/swagger/assets", [](::web::Ctx& ctx) -> errors::Status {
    static const std::filesystem::path root = "app/api/swagger/assets";
    std::error_code ec;
    if (std::filesystem::is_regular_file(root / "index.html", ec)) {
      if (auto sent = ctx.SendFile(root, "index.html")) return sent;
    }
    ctx.ResetResponse();
    return ctx.Next();
  });
  // Swagger UI itself, from the local copy. A missing copy answers 404 with the send-file
  // message, which names the file to install.
  for (const char* file : kSwaggerUIFiles) {
    router.Get(std::string("/swagger/ui/") + file, [file](::web::Ctx& ctx) -> errors::Status {
      return ctx.SendFile(kSwaggerUIDir, file);
    });
  }
}

}  // namespace brevalo::delivery::web::general
