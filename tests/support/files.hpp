#pragma once

#include <string>

namespace tarnvik::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its content when
// the object goes. `path()` has no trailing slash.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

// Whole-file helpers for tests; they fail the current test on I/O errors.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);

// A file of tests/data, by its path below that directory.
std::string data_path(const std::string& relative);

}  // namespace tarnvik::test
