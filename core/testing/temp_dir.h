#pragma once
// A fresh folder under the system temporary directory, removed with everything in
// it when the object goes away. Tests that write files use nothing else.
#include <filesystem>

namespace quorbelle::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorbelle::testing
