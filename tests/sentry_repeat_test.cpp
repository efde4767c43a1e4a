#include "logging/sentry_repeat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace tarnvik::sentry_repeat {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

const Time kStart = Time(seconds(1'767'225'600));  // 2026-01-01 00:00 UTC
const std::vector<std::string> kDown = {"tarnvik",
                                        "Run failed: service down <n>"};
const std::vector<std::string> kOther = {"tarnvik::docker", "no container"};

struct Outcome {
  bool send;
  std::size_t runs;
  bool operator==(const Outcome&) const = default;
};

Outcome outcome(const Decision& decision) {
  EXPECT_FALSE(decision.unsaved) << decision.unsaved->message();
  return {decision.send, decision.runs};
}

// A run every five minutes through an hour of outage, each a new process
// with a new filter on the same file: one event, eleven runs of silence,
// then one event that stands for twelve runs.
TEST(RepeatFilter, SendsOnceAnIntervalAndCountsTheRunsHeldBack) {
  test::TempDir dir;
  const std::string path = dir / "status.prom.sentry-repeat";
  for (int run = 0; run <= 13; ++run) {
    SCOPED_TRACE(run);
    Filter filter(path, "/srv/rules", hours(1));
    Outcome got = outcome(filter.decide(kDown, kStart + minutes(5 * run)));
    Outcome want = run == 0    ? Outcome{true, 1}
                   : run == 12 ? Outcome{true, 12}
                               : Outcome{false, 1};
    EXPECT_EQ(got, want);
  }
}

// Within one run: a second record of the same failure is held back but the
// run is counted once; another failure goes its own way.
TEST(RepeatFilter, CountsARunOnceAndKeepsFingerprintsApart) {
  test::TempDir dir;
  const std::string path = dir / "state";
  {
    Filter run(path, "/srv/rules", minutes(30));
    EXPECT_EQ(outcome(run.decide(kDown, kStart)), (Outcome{true, 1}));
    EXPECT_EQ(outcome(run.decide(kDown, kStart)), (Outcome{false, 1}));
    EXPECT_EQ(outcome(run.decide(kOther, kStart)), (Outcome{true, 1}));
  }
  {
    Filter run(path, "/srv/rules", minutes(30));
    EXPECT_EQ(outcome(run.decide(kDown, kStart + minutes(5))),
              (Outcome{false, 1}));
    EXPECT_EQ(outcome(run.decide(kDown, kStart + minutes(6))),
              (Outcome{false, 1}));
    // The interval ends during the run: sent, and this run counted once.
    EXPECT_EQ(outcome(run.decide(kDown, kStart + minutes(31))),
              (Outcome{true, 1}));
  }
  // The other failure, held back by the run that did not see the first.
  {
    Filter run(path, "/srv/rules", minutes(30));
    EXPECT_EQ(run.state().entries.size(), 2U);
    EXPECT_EQ(outcome(run.decide(kOther, kStart + minutes(20))),
              (Outcome{false, 1}));
  }
  Filter last(path, "/srv/rules", minutes(30));
  EXPECT_EQ(outcome(last.decide(kOther, kStart + minutes(35))),
            (Outcome{true, 2}));
}

// What the file holds decides only for its own directory, and only when it
// is the file render() writes; a clock set back never silences an event.
TEST(RepeatFilter, StartsAfreshWhereTheStateDoesNotApply) {
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* alert_dir;  // Of the second run.
    const char* overwrite;  // Null: the first run's file stays.
    Time second;
  };
  const Case cases[] = {
      {"another directory", "/srv/other", nullptr,        kStart + minutes(5)},
      {"not our file",      "/srv/rules", "groups: []\n", kStart + minutes(5)},
      {"clock set back",    "/srv/rules", nullptr,        kStart - minutes(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    Filter first(path, "/srv/rules", hours(1));
    EXPECT_EQ(outcome(first.decide(kDown, kStart)), (Outcome{true, 1}));
    if (c.overwrite != nullptr) {
      test::write_file(path, c.overwrite);
    }
    Filter second(path, c.alert_dir, hours(1));
    EXPECT_EQ(outcome(second.decide(kDown, c.second)), (Outcome{true, 1}));
  }
}

TEST(RepeatFilter, DecidesEvenWhenTheFileCannotBeWritten) {
  test::TempDir dir;
  Filter filter(dir / "missing/state", "/srv/rules", hours(1));
  Decision first = filter.decide(kDown, kStart);
  EXPECT_TRUE(first.send);
  ASSERT_TRUE(first.unsaved);
  EXPECT_EQ(
      first.unsaved->chain(),
      (std::vector<std::string>{"Failed to write " + dir / "missing/state",
                                "No such file or directory"}));
  EXPECT_FALSE(filter.decide(kDown, kStart + minutes(1)).send);
}

TEST(RepeatFilter, KeepsTheFingerprintsSentLast) {
  test::TempDir dir;
  const std::string path = dir / "state";
  Filter filter(path, "/srv/rules", hours(1));
  for (std::size_t i = 0; i <= kMaxEntries; ++i) {
    filter.decide({"tarnvik", "failure " + std::to_string(i)},
                  kStart + seconds(i));
  }
  Filter next(path, "/srv/rules", hours(1));
  EXPECT_EQ(next.state().entries.size(), kMaxEntries);
  // The oldest went; the newest is still held back.
  EXPECT_TRUE(next.decide({"tarnvik", "failure 0"}, kStart + minutes(2)).send);
  EXPECT_FALSE(
      next.decide({"tarnvik", "failure " + std::to_string(kMaxEntries)},
                  kStart + minutes(2))
          .send);
}

TEST(RepeatState, ParsesOnlyWhatRenderWrites) {
  const std::string key(64, 'a');
  State state{
      key, {{key, kStart, 3}, {std::string(64, '0'), kStart, 0}}
  };
  const std::string text = render(state);
  EXPECT_EQ(text, "tarnvik sentry-repeat 1\ndir " + key + "\n" + key +
                      " 1767225600000 3\n" + std::string(64, '0') +
                      " 1767225600000 0\n");
  EXPECT_EQ(parse(text), state);

  const std::string good_dir = "tarnvik sentry-repeat 1\ndir " + key + "\n";
  const std::string rejected[] = {
      "",
      "tarnvik sentry-repeat 2\ndir " + key + "\n",
      "tarnvik sentry-repeat 1\ndir abc\n",
      good_dir + key + " 1767225600000 3",  // No line feed at the end.
      good_dir + key + " 1767225600000\n",
      good_dir + key + " 1767225600000 -1\n",
      good_dir + key + " 17672x5600000 1\n",
      good_dir + std::string(64, 'A') + " 1 1\n",
  };
  for (const std::string& bad : rejected) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse(bad));
  }
}

}  // namespace
}  // namespace tarnvik::sentry_repeat
