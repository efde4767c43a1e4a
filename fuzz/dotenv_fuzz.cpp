// The .env reader on any file text: it never crashes, never changes a
// variable that was set before, and sets only well-named variables.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_util.hpp"
#include "util/dotenv.hpp"
#include "util/utf8.hpp"

extern char** environ;  // NOLINT(readability-identifier-naming)

namespace {

using Environment = std::map<std::string, std::string>;

Environment snapshot() {
  Environment vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    std::size_t equals = text.find('=');
    if (equals != std::string_view::npos) {
      vars.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  return vars;
}

bool well_named(std::string_view name) {
  auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (name.empty() || !(letter(name[0]) || name[0] == '_')) {
    return false;
  }
  for (char c : name) {
    if (!(letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}

// The reader looks in the working directory first; libFuzzer's own paths
// may be relative, so the run goes back to where it was.
void load_in_scratch_dir() {
  static const int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0 || ::chdir(tarnvik::fuzz::scratch_dir().c_str()) != 0) {
    tarnvik::fuzz::broken("cannot enter the scratch directory");
  }
  tarnvik::dotenv::load();
  if (::fchdir(home) != 0) {
    tarnvik::fuzz::broken("cannot go back to the working directory");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A variable set to a value the file may try to replace.
  ::setenv("TARNVIK_FUZZ_SET", "from the environment", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using tarnvik::fuzz::check;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnvik::fuzz::write_whole(tarnvik::fuzz::scratch_dir() + "/.env", text);
  const Environment before = snapshot();
  load_in_scratch_dir();
  const Environment after = snapshot();
  for (const auto& [name, value] : before) {
    // A value that is no valid text counts as unset: the file may set it.
    if (!tarnvik::utf8::valid(value)) {
      continue;
    }
    auto now = after.find(name);
    check(now != after.end() && now->second == value,
          "a variable of the environment changed");
  }
  for (const auto& [name, value] : after) {
    if (before.find(name) == before.end()) {
      check(well_named(name), "a variable with a malformed name was set");
      check(text.find(name) != std::string_view::npos,
            "a variable the file does not name was set");
      ::unsetenv(name.c_str());
    }
  }
  return 0;
}
