// --check as a real process, for the findings a run would contradict: what
// it says of the .env, the lock, the marker and the settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/files.hpp"
#include "util/dotenv.hpp"

namespace tarnvik {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr const char* kKey = "a signing key of thirty-two bytes";

struct Planted {
  std::map<std::string, std::string> env;  // Set over the sound ones.
  const char* dotenv = nullptr;            // The .env of the working dir.
  mode_t dotenv_mode = 0600;
  const char* lock = nullptr;    // "fifo" or "dir" at the lock path.
  const char* marker = nullptr;  // "file" or "dir" at the marker path.
};

Planted setting(const char* name, const char* value) {
  return {{{name, value}}, nullptr, 0, nullptr, nullptr};
}
Planted dotenv(const char* text, mode_t mode) {
  return {{}, text, mode, nullptr, nullptr};
}
Planted at_lock(const char* kind) {
  return {{}, nullptr, 0, kind, nullptr};
}
Planted at_marker(const char* kind) {
  return {{}, nullptr, 0, nullptr, kind};
}

// Runs `tarnvik --check` on a fresh set-up with `planted` in it and gives
// its output lines; `dir` receives the set-up's root.
std::vector<std::string> check_lines(const Planted& planted,
                                     std::string& root) {
  test::TempDir dir;
  root = dir.path();
  std::filesystem::create_directories(dir / "alerts");
  std::filesystem::create_directories(dir / "work");
  test::e2e::ClosedPort closed;
  std::map<std::string, std::string> env = {
      {"PATH",                  std::string(TARNVIK_TEST_E2E) + "/bin:/usr/bin:/bin"},
      {"FAKE_DOCKER_ROOT",      root                                                },
      {"LOG_FILE_DIR",          dir / "log/"                                        },
      {"BACKUP_FILE_DIR",       dir / "backup/"                                     },
      {"JWT_SIGNING_KEY",       kKey                                                },
      {"PUBLIC_TEAMSPACE_ID",   "ts"                                                },
      {"PELLORAN_API_JRPC_URL",
       "http://127.0.0.1:" + std::to_string(closed.port()) + "/rpc"                 },
      {"SENTRY_LINK",           ""                                                  },
  };
  for (const auto& [name, value] : planted.env) {
    env[name] = value;
  }
  if (planted.dotenv != nullptr) {
    test::write_file(dir / "work/.env", planted.dotenv);
    EXPECT_EQ(::chmod((dir / "work/.env").c_str(), planted.dotenv_mode), 0);
  }
  const std::string lock = dir / "alerts/.tarnvik.lock";
  const std::string marker = dir / "alerts/.reload-pending";
  if (planted.lock != nullptr) {
    if (std::string(planted.lock) == "fifo") {
      EXPECT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(lock);
    }
  }
  if (planted.marker != nullptr) {
    if (std::string(planted.marker) == "file") {
      test::write_file(marker, "");
    } else {
      std::filesystem::create_directory(marker);
    }
  }
  std::vector<std::string> words;
  for (const auto& [name, value] : env) {
    words.push_back(name + "=" + value);
  }
  test::e2e::Outcome o = test::e2e::run_process(
      {TARNVIK_BINARY, "--check", "--alert-dir", dir / "alerts"}, words,
      dir / "work");
  EXPECT_EQ(o.exit_code(), 78) << o.out << o.err;
  std::vector<std::string> lines;
  std::istringstream in(o.out + o.err);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Each is a line a run would contradict: a .env that no run loads, a lock
// or a marker that every run refuses, credentials shown as they are, a key
// that signs nothing worth the name. (The closed service port fails the
// service line of every case.)
TEST(CheckSetup, SaysWhatARunWouldDo) {
  struct Case {
    const char* what;
    Planted planted;
    std::vector<std::string> lines;  // With "ROOT" for the set-up's root.
  };
  const std::string loader = std::string(dotenv::kLoaderHeldBack);
  // clang-format off
  const Case cases[] = {
      {"a .env others may write",
       dotenv("PUBLIC_TEAMSPACE_ID=from-dotenv\n", 0666),
       {"Failed to read ROOT/work/.env because its group or others may write "
        "it (mode 0666); it is not loaded",
        "[FAIL] .env: ROOT/work/.env is not loaded: its group or others may "
        "write it (mode 0666); make it owned by this user or root and "
        "writable by its owner alone (chmod go-w)",
        "[ok]   PUBLIC_TEAMSPACE_ID: \"ts\""}                            },
      {"a .env with a loader variable",
       dotenv("LD_PRELOAD=/tmp/x.so\nDOTENV_SEEN=1\n", 0600),
       {"[ok]   .env: ROOT/work/.env, 2 lines read; LD_PRELOAD" + loader}},
      {"a FIFO at the lock path",
       at_lock("fifo"),
       {"[FAIL] lock: cannot lock ROOT/alerts/.tarnvik.lock: a FIFO is "
        "there, not a regular file; remove it; the next run creates the "
        "lock file"}                                                     },
      {"a directory at the lock path",
       at_lock("dir"),
       {"[FAIL] lock: cannot lock ROOT/alerts/.tarnvik.lock: a directory is "
        "there, not a regular file; remove it; the next run creates the "
        "lock file"}                                                     },
      {"a directory at the marker path",
       at_marker("dir"),
       {"[FAIL] reload marker: ROOT/alerts/.reload-pending is a directory, "
        "not a regular file; remove it; a run writes the marker itself"} },
      {"a reload owed",
       at_marker("file"),
       {"[ok]   reload marker: ROOT/alerts/.reload-pending: a reload is "
        "owed; the next run makes it"}                                   },
      {"an empty signing key",
       setting("JWT_SIGNING_KEY", ""),
       {"[FAIL] JWT_SIGNING_KEY: set but empty; give the key the service "
        "signs with"}                                                    },
      {"a short signing key",
       setting("JWT_SIGNING_KEY", "short"),
       {"[ok]   JWT_SIGNING_KEY: set (5 bytes, not shown)",
        "[ok]   JWT_SIGNING_KEY length: warning: 5 bytes; an HS256 key "
        "should have at least 32"}                       },
      {"a password in the service URL",
       setting("PELLORAN_API_JRPC_URL",
               "http://svcuser:S3cretPW@127.0.0.1:9/rpc"),
       {"[ok]   PELLORAN_API_JRPC_URL: \"http://127.0.0.1:9/rpc\"",
        "[FAIL] PELLORAN_API_JRPC_URL parsed: requests go to "
        "http://127.0.0.1:9/rpc without the user information of the URL: "
        "requests never carry it; leave it out of the URL"}              },
      {"a secret key in the Sentry link",
       setting("SENTRY_LINK", "http://pub:S3cretPW@127.0.0.1:9/42"),
       {"[ok]   SENTRY_LINK: \"http://127.0.0.1:9/42\""}                 },
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string root;
    std::vector<std::string> lines = check_lines(c.planted, root);
    for (std::string line : c.lines) {
      for (std::size_t at = line.find("ROOT"); at != std::string::npos;
           at = line.find("ROOT", at + root.size())) {
        line.replace(at, 4, root);
      }
      EXPECT_THAT(lines, testing::Contains(line));
    }
    for (const std::string& line : lines) {
      EXPECT_THAT(line, Not(HasSubstr("S3cretPW")));
    }
  }
}

}  // namespace
}  // namespace tarnvik
