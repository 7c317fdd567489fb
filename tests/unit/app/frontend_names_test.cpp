// The front end's hashed names and the page that refers to them.
#include <gtest/gtest.h>

#include "app/delivery/web/general/frontend.hpp"

namespace general = brevalo::delivery::web::general;

namespace {

// The hash goes in front of the last extension, so "js/vendor.min.js" keeps ".min" in its stem.
// Splitting must give back both the name and the hash.
TEST(FrontEndNames, HashedNamesSplitBackAndNothingElseDoes) {
  struct Case {
    const char* name;
    const char* hashed;
  };
  const Case cases[] = {
      {"js/api.js", "js/api.0123456789ab.js"},
      {"css/app.css", "css/app.0123456789ab.css"},
      {"main.mjs", "main.0123456789ab.mjs"},
      {"js/vendor.min.js", "js/vendor.min.0123456789ab.js"},
      {"js/LICENSE", "js/LICENSE.0123456789ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(general::HashedName(c.name, "0123456789ab"), c.hashed);
    // A name without an extension gets the hash at its very end, and splitting is not checked for
    // that form.
    if (std::string_view(c.name).find('.') == std::string_view::npos) continue;
    auto split = general::SplitHashedName(c.hashed);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->name, c.name);
    EXPECT_EQ(split->hash, "0123456789ab");
  }
  // Near misses: no hash, 11 or 13 digits, capitals, a "g", an empty stem, no stem at all, a hash
  // in the directory part, and a version number that only looks like one.
  for (const char* plain :
       {"js/api.js", "js/api.0123456789a.js", "js/api.0123456789abc.js", "js/api.0123456789AB.js",
        "js/api.0123456789ag.js", ".0123456789ab.js", "js/.0123456789ab.js", "0123456789ab.js",
        "js.0123456789ab/api.js", "jquery.3.7.1.js", ""}) {
    SCOPED_TRACE(plain);
    EXPECT_FALSE(general::SplitHashedName(plain));
  }
  EXPECT_EQ(general::ContentHash("abc"), "ba7816bf8f01");  // SHA-256 of "abc", first 12
}

TEST(FrontEndNames, PageRefersToHashedNamesAndMapsModules) {
  const std::vector<general::HashedFile> files = {
      {"css/app.css", "css/app.111111111111.css"},
      {"js/api.js", "js/api.222222222222.js"},
      {"js/main.js", "js/main.333333333333.js"},
  };
  // Only a whole path in double quotes is a reference. The unquoted path, the one without its
  // leading slash and the longer "/js/api.jsx" must stay as they are.
  const std::string page =
      "<head><link rel=\"stylesheet\" href=\"/css/app.css\">"
      "<script type=\"module\" src=\"/js/main.js\"></script></head>"
      "<body><a href=\"/js/main.js\">twice</a><p>/js/api.js \"js/api.js\" "
      "\"/js/api.jsx\"</p></body>";
  auto out = general::RewritePage(page, files);
  // The map lists the scripts only, so imports inside modules reach the hashed files too; the
  // style sheet has no place in it.
  EXPECT_EQ(out.import_map, R"({"imports":{"/js/api.js":"/js/api.222222222222.js",)"
                            R"("/js/main.js":"/js/main.333333333333.js"}})");
  // The import map has to come before the first module script, because browsers resolve imports
  // through it.
  EXPECT_EQ(out.page,
            "<head><link rel=\"stylesheet\" href=\"/css/app.111111111111.css\">"
            "<script type=\"importmap\">" +
                out.import_map +
                "</script>\n  "
                "<script type=\"module\" src=\"/js/main.333333333333.js\"></script></head>"
                "<body><a href=\"/js/main.333333333333.js\">twice</a><p>/js/api.js "
                "\"js/api.js\" \"/js/api.jsx\"</p></body>");

  // Without a script element, or without modules, nothing is added.
  const std::string bare = "<p>\"/css/app.css\"</p>";
  // The files include modules, but with no script element in the page the map stays empty; the
  // quoted path is still rewritten.
  auto no_script = general::RewritePage(bare, files);
  EXPECT_EQ(no_script.page, "<p>\"/css/app.111111111111.css\"</p>");
  EXPECT_EQ(no_script.import_map, "");
  // Here there is a script element, but the only file is a style sheet, so there is nothing to
  // map.
  auto no_modules = general::RewritePage("<script src=\"/x\"></script>", {files[0]});
  EXPECT_EQ(no_modules.page, "<script src=\"/x\"></script>");
  EXPECT_EQ(no_modules.import_map, "");
}

}  // namespace
