/*
 * Maps a request path to one of the embedded files by trying a fixed series of candidate paths,
 * each with a binary search of the sorted table. The first hit supplies the bytes, and its own
 * path, not the requested one, decides the content type. The result holds views, so the table's
 * storage must outlive it.
 */
#include "shell/bridge/page_files.h"

#include <algorithm>
#include <string>

namespace quorbelle::shell {
namespace {

const EmbeddedFile* find_exact(std::span<const EmbeddedFile> table, std::string_view path) {
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // lower_bound stops at the first path not less than the one sought, which may be a different
  // file or the end.
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".json", "application/json"},         {".png", "image/png"},
      {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
  };
  for (const Type& t : kTypes) {
    if (ends_with(path, t.ext)) return t.type;
  }
  return "application/octet-stream";
}

PageFile find_page_file(std::string_view request_path, std::span<const EmbeddedFile> table) {
  std::string path(request_path.empty() || request_path == "/" ? "/index.html" : request_path);
  const EmbeddedFile* hit = find_exact(table, path);
  if (!hit) hit = find_exact(table, path + ".html");
  // A trailing slash is cut first: "/docs/" gives "/docs/index.html" instead of
  // "/docs//index.html".
  if (!hit) hit = find_exact(table, (ends_with(path, "/") ? path.substr(0, path.size() - 1) : path) + "/index.html");
  if (!hit) hit = find_exact(table, "/index.html");
  if (!hit) return {};
  return {hit->path, content_type_for(hit->path), hit->bytes};
}

PageFile find_page_file(std::string_view request_path) {
  return find_page_file(request_path, embedded_page_files());
}

}  // namespace quorbelle::shell
