# Build step: turns every file under PAGE_DIR into a byte array of a generated C++
# table, so the executable serves its page without any file beside it.
file(GLOB_RECURSE files RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(n 0)
foreach(rel IN LISTS files)
  file(READ "${PAGE_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${n}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"/${rel}\", {reinterpret_cast<const char*>(kFile${n}), ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from the page folder at build time; do not edit.
#include \"shell/bridge/page_files.h\"

namespace quorbelle::shell {
namespace {
${arrays}}  // namespace

std::span<const EmbeddedFile> embedded_page_files() {
  static const EmbeddedFile kFiles[] = {
${entries}  };
  return kFiles;
}

}  // namespace quorbelle::shell
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
