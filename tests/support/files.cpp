/*
 * File helpers for tests: a temporary directory that cleans up after itself, and whole-file reads
 * and writes that report trouble as gtest failures. Those failures do not stop the test, so
 * callers go on with an empty string or an unwritten file.
 */
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace tarnvik::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/tarnvik-test-XXXXXX";
  // mkdtemp replaces the six X in place, so it needs a writable buffer with a terminating null.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only directories behind; make them removable.
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(path_, ignored)) {
    // The iterator enters a directory only when it advances, after this body, so the added
    // permissions already apply by then.
    if (entry.is_directory(ignored)) {
      std::filesystem::permissions(entry.path(),
                                   std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(const std::string& name) const {
  return path_ + "/" + name;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
  }
}

bool file_exists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &info) == 0;
}

std::string data_path(const std::string& relative) {
  return std::string(TARNVIK_TEST_DATA) + "/" + relative;
}

}  // namespace tarnvik::test
