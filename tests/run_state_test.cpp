#include "run_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace tarnvik::run_state
