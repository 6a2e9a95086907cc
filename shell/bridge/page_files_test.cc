/*
 * Checks the lookup order and the content types against a small fixed table, then checks the table
 * that is really embedded: its order and the presence of the page.
 */
#include "shell/bridge/page_files.h"

#include <gtest/gtest.h>

namespace quorbelle::shell {
namespace {

// Kept in byte order of the paths, because the lookup is a binary search; a new entry goes in at
// its sorted place.
const EmbeddedFile kTable[] = {
    {"/about.html", "about"},
    {"/assets/app.js", "js"},
    {"/docs/index.html", "docs"},
    {"/index.html", "page"},
    {"/vite.svg", "svg"},
};

TEST(PageFilesTest, LookupOrderAndFallback) {
  struct Case {
    std::string_view request, path, type;
  } cases[] = {
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"/assets/app.js", "/assets/app.js", "text/javascript; charset=utf-8"},
      {"/about", "/about.html", "text/html; charset=utf-8"},
      {"/docs", "/docs/index.html", "text/html; charset=utf-8"},
      {"/docs/", "/docs/index.html", "text/html; charset=utf-8"},
      {"/vite.svg", "/vite.svg", "image/svg+xml"},
      {"/settings/nodes", "/index.html", "text/html; charset=utf-8"},
      {"/assets/missing.js", "/index.html", "text/html; charset=utf-8"},
      {"/../etc/passwd", "/index.html", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    PageFile f = find_page_file(c.request, kTable);
    EXPECT_EQ(f.path, c.path) << c.request;
    EXPECT_EQ(f.content_type, c.type) << c.request;
  }
  EXPECT_EQ(find_page_file("/about", kTable).bytes, "about");
}

TEST(PageFilesTest, ContentTypes) {
  EXPECT_EQ(content_type_for("/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/a.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/a.bin"), "application/octet-stream");
  // The dot belongs to the extension, so a path that merely ends in "css" gets the fallback type.
  EXPECT_EQ(content_type_for("/css"), "application/octet-stream");
}

TEST(PageFilesTest, EmbeddedTableIsSortedAndHasThePage) {
  auto table = embedded_page_files();
  ASSERT_FALSE(table.empty());
  // Strictly less, so a path that occurs twice fails as well as one out of order.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
  PageFile page = find_page_file("/");
  EXPECT_EQ(page.path, "/index.html");
  EXPECT_NE(page.bytes.find("id=\"app\""), std::string_view::npos);
}

}  // namespace
}  // namespace quorbelle::shell
