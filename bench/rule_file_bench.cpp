/*
 * Times how long rule files take to parse, write, read and back up, with the number of generated
 * definitions given as the benchmark's argument. Input is built before the timed loop, or while
 * timing is paused, so its cost stays out of the result. A failing call ends its benchmark through
 * SkipWithError. After the loop, set_bytes reports the volume handled, from which the library
 * works out a throughput. Benchmarks that need files work in a ScratchDir of their own, which
 * lasts until the function returns.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config_handler.hpp"
#include "data_gen.hpp"
#include "file_io.hpp"
#include "rules/types.hpp"

namespace tarnvik::bench {
namespace {

// One fixed stamp serves the models, the texts and the file calls, so no benchmark depends on the
// clock.
constexpr const char* kStamp = "2024-05-01 12:00:00";

// A scratch directory, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnvik-bench-XXXXXX")
            .string();
    // mkdtemp replaces the six X characters inside the string's own buffer, so the pattern holds
    // the real name afterwards. On failure path_ stays empty, and the destructor then removes
    // nothing.
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~ScratchDir() {
    // With an error code, remove_all reports a failed removal there instead of throwing from the
    // destructor.
    std::error_code ignored;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ignored);
    }
  }
  // A copy would name the same directory, and whichever object died first would delete it under
  // the other.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

types::AlertsYaml model_of(std::size_t count) {
  return types::AlertsYaml{
      config_handler::build_config(make_definitions(count), kStamp).groups};
}

// Takes the bytes of one iteration and multiplies them by the iterations run: 10 iterations over
// 2,000 bytes report 20,000. It is called after the loop, when the iteration count is final.
void set_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}

void BM_ParseAlertsYaml(benchmark::State& state) {
  std::string text = rule_file_text(
      make_definitions(static_cast<std::size_t>(state.range(0))), kStamp);
  for (auto _ : state) {
    Result<types::AlertsYaml> model = types::parse_alerts_yaml(text);
    if (!model) {
      state.SkipWithError("parsing failed");
      break;
    }
    benchmark::DoNotOptimize(model);
  }
  set_bytes(state, text.size());
}
BENCHMARK(BM_ParseAlertsYaml)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

void BM_ToYaml(benchmark::State& state) {
  types::AlertsYaml model = model_of(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> text = types::to_yaml(model);
    if (!text) {
      state.SkipWithError("writing failed");
      break;
    }
    // The size is known only once a text has been written, so the last one stands for every
    // iteration.
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_ToYaml)->Arg(20'000)->Unit(benchmark::kMillisecond);

void BM_ReadCurrentConfig(benchmark::State& state) {
  ScratchDir dir;
  std::string text = rule_file_text(
      make_definitions(static_cast<std::size_t>(state.range(0))), kStamp);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the loop reads it.
  std::ofstream(dir.path() + "/alerts.yml", std::ios::binary) << text;
  for (auto _ : state) {
    auto current = file_io::read_current_config(dir.path());
    if (!current) {
      state.SkipWithError("reading failed");
      break;
    }
    benchmark::DoNotOptimize(current);
  }
  set_bytes(state, text.size());
}
BENCHMARK(BM_ReadCurrentConfig)->Arg(20'000)->Unit(benchmark::kMillisecond);

// Without the fsync that the replacement adds.
void BM_WriteNewConfig(benchmark::State& state) {
  ScratchDir dir;
  types::AlertsYaml model = model_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The writer takes the rules; the copy is not what is measured.
    state.PauseTiming();
    types::AlertsYaml rules = model;
    state.ResumeTiming();
    Result<file_io::WrittenConfig> written =
        file_io::write_new_config(dir.path(), std::move(rules), kStamp);
    if (!written) {
      state.SkipWithError("writing failed");
      break;
    }
  }
  set_bytes(state, std::filesystem::file_size(dir.path() + "/new_alerts.yml"));
}
BENCHMARK(BM_WriteNewConfig)->Arg(20'000)->Unit(benchmark::kMillisecond);

void BM_BackupFile(benchmark::State& state) {
  ScratchDir dir;
  std::string text = rule_file_text(
      make_definitions(static_cast<std::size_t>(state.range(0))), kStamp);
  std::ofstream(dir.path() + "/alerts.yml", std::ios::binary) << text;
  for (auto _ : state) {
    Result<void> copied =
        file_io::backup_file(dir.path(), dir.path() + "/backup", kStamp);
    if (!copied) {
      state.SkipWithError("copying failed");
      break;
    }
  }
  set_bytes(state, text.size());
}
BENCHMARK(BM_BackupFile)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnvik::bench
