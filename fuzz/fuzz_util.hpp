#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Small helpers the fuzz targets share.
namespace tarnvik::fuzz {

// A finding: says which property broke, then aborts so that libFuzzer
// keeps the input.
[[noreturn]] inline void broken(std::string_view what) {
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  std::abort();
}

inline void check(bool holds, std::string_view what) {
  if (!holds) {
    broken(what);
  }
}

// A directory of this process's own under $TMPDIR (else /dev/shm, else
// /tmp), made once; the files in it are rewritten by every run, and the
// scripts that start the targets remove it.
const std::string& scratch_dir();

// Writes `text` to `path` whole; aborts when it cannot.
void write_whole(const std::string& path, std::string_view text);

// Every backslash-n pair replaced by a line feed, left to right, as the
// rule-file writer does.
std::string with_line_breaks(std::string_view text);

}  // namespace tarnvik::fuzz
