#include "run_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/child.hpp"
#include "support/files.hpp"
#include "util/signals.hpp"

namespace tarnvik::run_state {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each flock(2) belongs to its own open file, so two locks in one process
// exclude each other as two runs do.
TEST(AcquireLock, ExcludesASecondHolderUntilTheFirstGoes) {
  test::TempDir dir;
  const std::string path = dir / ".tarnvik.lock";
  auto first =
      std::make_optional(acquire_lock(path, milliseconds(0)).value().value());
  EXPECT_TRUE(test::file_exists(path));

  struct Case {
    milliseconds timeout;
  };
  const Case cases[] = {{milliseconds(0)}, {milliseconds(300)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    auto start = std::chrono::steady_clock::now();
    Result<std::optional<RunLock>> second = acquire_lock(path, c.timeout);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.timeout);
  }

  // Released while the second waits: the second gets it, and the file
  // stays.
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(200));
    first.reset();
  });
  Result<std::optional<RunLock>> waited =
      acquire_lock(path, milliseconds(10000));
  release.join();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(*waited);
  waited->reset();
  EXPECT_TRUE(test::file_exists(path));
}

// A stop while another holder keeps the lock ends the wait at once, not at
// the end of its time-out: the run then ends as stopped.
TEST(AcquireLock, AStopEndsTheWait) {
  test::TempDir dir;
  const std::string path = dir / ".tarnvik.lock";
  std::optional<RunLock> held = acquire_lock(path, milliseconds(0)).value();
  ASSERT_TRUE(held);
  test::ChildResult child = test::run_in_child([&] {
    if (!signals::install() || ::raise(SIGTERM) != 0) {
      std::exit(10);
    }
    auto start = std::chrono::steady_clock::now();
    Result<std::optional<RunLock>> got = acquire_lock(path, seconds(30));
    auto took = std::chrono::steady_clock::now() - start;
    std::printf("%s %s",
                !got   ? "error"
                : *got ? "locked"
                       : "not locked",
                took < seconds(5) ? "soon" : "late");
  });
  EXPECT_EQ(child.exit_status, 0) << child.err;
  EXPECT_EQ(child.out, "not locked soon");
}

TEST(AcquireLock, FailsWithTheSystemErrorWhenTheFileCannotBeOpened) {
  test::TempDir dir;
  Result<std::optional<RunLock>> got =
      acquire_lock(dir / "missing/.tarnvik.lock", milliseconds(0));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(),
            std::vector<std::string>{system_error_text(ENOENT)});
}

// A lock file that another user made, readable only: read access is enough.
TEST(AcquireLock, TakesAReadOnlyLockFile) {
  test::TempDir dir;
  const std::string path = dir / ".tarnvik.lock";
  test::write_file(path, "");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  Result<std::optional<RunLock>> got = acquire_lock(path, milliseconds(0));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);
}

TEST(NotAFile, NamesWhatStandsAtThePath) {
  test::TempDir dir;
  const std::string file = dir / "file";
  test::write_file(file, "");
  struct Case {
    std::string path;
    std::optional<std::string> named;
  };
  const Case cases[] = {
      {file,            std::nullopt        },
      {dir / "missing", std::nullopt        },
      {dir.path(),      "a directory"       },
      {"/dev/null",     "a character device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(not_a_file(c.path), c.named);
  }
}

TEST(ReloadMarker, IsWrittenFoundAndRemoved) {
  test::TempDir dir;
  const std::string path = dir / ".reload-pending";
  EXPECT_FALSE(marker_exists(path));
  EXPECT_TRUE(remove_marker(path));  // Missing is no error.
  ASSERT_TRUE(write_marker(path));
  ASSERT_TRUE(write_marker(path));  // Already there.
  EXPECT_TRUE(marker_exists(path));
  EXPECT_TRUE(remove_marker(path));
  EXPECT_FALSE(marker_exists(path));
  Result<void> nowhere = write_marker(dir / "missing/.reload-pending");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), system_error_text(ENOENT));
}

// The marker is whatever stands at its path, a link that points nowhere
// included: only an empty path means no reload is owed.
TEST(ReloadMarker, IsFoundWhateverStandsAtItsPath) {
  struct Case {
    const char* what;
    const char* link_to;  // Else a regular file, or nothing when null too.
    bool file;
    bool exists;
  };
  const Case cases[] = {
      {"nothing",             nullptr,           false, false},
      {"a file",              nullptr,           true,  true },
      {"a link to a file",    "target",          false, true },
      {"a link to nowhere",   "missing/nowhere", false, true },
      {"a link to the other", ".reload-pending", false, true },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string path = dir / ".reload-pending";
    test::write_file(dir / "target", "");
    if (c.file) {
      test::write_file(path, "");
    }
    if (c.link_to != nullptr) {
      ASSERT_EQ(::symlink(c.link_to, path.c_str()), 0);
    }
    EXPECT_EQ(marker_exists(path), c.exists);
  }
}

// A link or a FIFO planted where the lock or the marker goes: no open
// blocks, no write reaches the link's target, and the marker replaces what
// was planted.
TEST(PlantedPaths, NeitherTheLockNorTheMarkerFollowsOrBlocks) {
  struct Case {
    const char* what;
    bool fifo;
  };
  const Case cases[] = {
      {"link to a victim", false},
      {"FIFO",             true },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string victim = dir / "victim";
    test::write_file(victim, "victim\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    for (const char* name : {".tarnvik.lock", ".reload-pending"}) {
      const std::string path = dir / name;
      if (c.fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
      }
    }
    // Neither locks: a FIFO may be shared with anything, and a link is
    // refused with its error. Both are named as what they are.
    Result<std::optional<RunLock>> lock =
        acquire_lock(dir / ".tarnvik.lock", milliseconds(0));
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(),
              c.fifo ? std::string(fs::kNotRegular) : system_error_text(ELOOP));
    EXPECT_EQ(not_a_file(dir / ".tarnvik.lock"),
              c.fifo ? "a FIFO" : "a symbolic link");
    const std::string marker = dir / ".reload-pending";
    ASSERT_TRUE(write_marker(marker));
    struct stat info {};
    ASSERT_EQ(::lstat(marker.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(test::read_file(victim), "victim\n");
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace tarnvik::run_state
