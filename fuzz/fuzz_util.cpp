/*
 * Gives the fuzz targets a scratch directory, a whole-file writer and the backslash-n replacement.
 * Failures to set up or write files end in broken(), so a target never goes on with a missing or
 * partial input file.
 */
#include "fuzz_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tarnvik::fuzz {

const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/dev/shm";
    struct stat info {};
    // An unset or empty TMPDIR has already become /dev/shm here; whichever was chosen must be a
    // writable directory, or /tmp takes its place.
    if (::stat(base.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        ::access(base.c_str(), W_OK) != 0) {
      base = "/tmp";
    }
    std::string pattern = base + "/tarnvik-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
      broken("cannot make a scratch directory");
    }
    return std::string(name.data());
  }();
  return dir;
}

void write_whole(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    broken("cannot write a scratch file");
  }
  while (!text.empty()) {
    ssize_t put = ::write(fd, text.data(), text.size());
    // A write may take fewer bytes than asked, so the loop drops what was written and goes on with
    // the rest. Zero counts as failure too, since it would bring the loop no further.
    if (put <= 0) {
      broken("cannot write a scratch file");
    }
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  ::close(fd);
}

std::string with_line_breaks(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has no partner and is copied. For two backslashes and an n, the
    // first is copied and the second forms the line feed with the n.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace tarnvik::fuzz
