#pragma once
// The page's files, embedded in the executable at build time, and the lookup that
// both the window and the loopback server answer with: the path as asked, then with
// ".html", then with "/index.html", and for anything else "/index.html" itself (the
// single page handles its own routes), so no request ever gets an error page.
#include <span>
#include <string_view>

namespace quorbelle::shell {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view bytes;
};

// The generated table, sorted by path.
std::span<const EmbeddedFile> embedded_page_files();

struct PageFile {
  std::string_view path;  // the table's path that answered
  std::string_view content_type;
  std::string_view bytes;
};

// `request_path` is the path of the request without query or fragment; "" and "/"
// mean "/index.html". Returns nullptr-like empty bytes only when the table has no
// "/index.html" at all.
PageFile find_page_file(std::string_view request_path);
PageFile find_page_file(std::string_view request_path, std::span<const EmbeddedFile> table);

// From the extension: ".html" text/html, ".js" text/javascript, ".css" text/css,
// ".svg" image/svg+xml, a few other web types, else application/octet-stream.
std::string_view content_type_for(std::string_view path);

}  // namespace quorbelle::shell
