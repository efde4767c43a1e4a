#include "run_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/files.hpp"

namespace tarnvik::run_state {
namespace {

using std::chrono::milliseconds;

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
    // A held FIFO lock still locks; a link is refused with its error.
    Result<std::optional<RunLock>> lock =
        acquire_lock(dir / ".tarnvik.lock", milliseconds(0));
    if (c.fifo) {
      ASSERT_TRUE(lock);
      EXPECT_TRUE(lock->has_value());
    } else {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().message(), system_error_text(ELOOP));
    }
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
