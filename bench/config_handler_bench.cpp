/*
 * Times three operations on synthetic alert records: merging a batch of changes into the current
 * rules, copying those rules, and building a configuration from scratch. The helpers derive names
 * and realms from a record's index, with no random source, so repeated runs work on equal input.
 * Inputs are built before the timed loop. The merge and the build then get a fresh copy per pass
 * with the clock stopped, because they are handed their input by move.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config_handler.hpp"

namespace tarnvik::config_handler {
namespace {

constexpr const char* kTemplate =
    "max_over_time(up{__FILTER__, job=\"node\"}[5m]) == 0";

AlertGroups alert_record(std::int64_t i, std::vector<std::string> realms) {
  std::string name = "alert_" + std::to_string(i);
  return {i,
          name,
          "Title " + name,
          kTemplate,
          "Summary of " + name,
          "Description of {{ $labels.instance }} for " + name,
          std::move(realms)};
}

// Four neighbouring realms from a ring of 50, so no realm repeats within a record: index 48 gives
// realm-48, realm-49, realm-0 and realm-1.
std::vector<std::string> realms_of(std::int64_t i) {
  std::vector<std::string> realms;
  for (std::int64_t r = 0; r < 4; ++r) {
    realms.push_back("realm-" + std::to_string((i + r) % 50));
  }
  return realms;
}

std::vector<AlertGroups> all_records(std::int64_t count) {
  std::vector<AlertGroups> records;
  records.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    records.push_back(alert_record(i, realms_of(i)));
  }
  return records;
}

// 1% of `count` changed: a quarter new alerts, a quarter gaining a realm,
// a quarter losing one, a quarter losing all of theirs.
AlertChanges one_percent(std::int64_t count) {
  AlertChanges changes;
  // count must be at least 100, or changed is 0 and the next line divides by zero. With 20'000,
  // changed is 200 and step 100, so k = 1 touches record 100 and k = 199 record 19'900.
  std::int64_t changed = count / 100;
  std::int64_t step = count / changed;
  for (std::int64_t k = 0; k < changed; ++k) {
    std::int64_t i = k * step;
    switch (k % 4) {
      case 0:
        // Ids from count upwards lie past those of all_records(count), so this one is new.
        changes.first.push_back(alert_record(count + k, {"realm-new"}));
        break;
      case 1:
        changes.first.push_back(alert_record(i, {"realm-extra"}));
        break;
      case 2:
        // The record lists just the realm to take away, not those that stay.
        changes.second.push_back(alert_record(i, {realms_of(i)[0]}));
        break;
      default:
        changes.second.push_back(alert_record(i, realms_of(i)));
        break;
    }
  }
  return changes;
}

void set_per_change(benchmark::State& state, std::int64_t changed) {
  state.counters["changes"] = static_cast<double>(changed);
  // An inverted rate gives seconds per change: 200 changes in each of 10 passes over 2 s come to 2
  // / 2000, or 1 ms.
  state.counters["time_per_change"] =
      benchmark::Counter(static_cast<double>(changed),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

void BM_MergeOnePercent(benchmark::State& state) {
  std::int64_t count = state.range(0);
  std::vector<types::Alert> groups =
      build_config(all_records(count), "2024-05-01 12:00:00").groups;
  AlertChanges changes = one_percent(count);
  for (auto _ : state) {
    // A run hands its rules over; the copy made for each pass is not timed.
    state.PauseTiming();
    std::vector<types::Alert> current = groups;
    state.ResumeTiming();
    std::optional<NewConfig> merged =
        merge_changes(std::move(current), changes, "2024-05-01 12:05:00");
    benchmark::DoNotOptimize(merged);
    state.PauseTiming();
    // The result is destroyed while the clock is stopped, so freeing it does not count as merging.
    merged.reset();
    state.ResumeTiming();
  }
  set_per_change(state, static_cast<std::int64_t>(changes.first.size() +
                                                  changes.second.size()));
}
BENCHMARK(BM_MergeOnePercent)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

// The floor under any merge: copying the current rules once.
void BM_CopyCurrentRules(benchmark::State& state) {
  std::int64_t count = state.range(0);
  std::vector<types::Alert> groups =
      build_config(all_records(count), "2024-05-01 12:00:00").groups;
  for (auto _ : state) {
    // The copy dies at the end of the pass with the clock running, so its release is part of the
    // figure.
    std::vector<types::Rule> copy = groups.front().rules;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyCurrentRules)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

void BM_BuildConfig(benchmark::State& state) {
  std::vector<AlertGroups> records = all_records(state.range(0));
  for (auto _ : state) {
    // The records are the caller's to give up; copying them is not timed.
    state.PauseTiming();
    std::vector<AlertGroups> copy = records;
    state.ResumeTiming();
    NewConfig config = build_config(std::move(copy), "2024-05-01 12:00:00");
    benchmark::DoNotOptimize(config);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildConfig)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnvik::config_handler
