#include <benchmark/benchmark.h>

#include <string>

#include "pelloran_api_jrpc/quorin_db_jrpc.hpp"

namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc {
namespace {

// One record the way the service writes them: a templated expression,
// annotations with escapes and Go templates, up to about thirty realms.
std::string record_json(int id) {
  std::string text = "{\"alert_id\":" + std::to_string(1000 + id) +
                     ",\"name\":\"HostHighCpuLoad" + std::to_string(id) +
                     "\",\"title\":\"Host high CPU load on agent\","
                     "\"expr\":\"(sum by (instance) (avg by (mode, instance) "
                     "(rate(node_cpu_seconds_total{mode!=\\\"idle\\\","
                     "__FILTER__}[2m]))) > 0.8) * on(instance) group_left "
                     "(nodename) node_uname_info{nodename=~\\\".+\\\"}\","
                     "\"summary\":\"Host high CPU load (instance {{ "
                     "$labels.instance }})\","
                     "\"description\":\"CPU load is > 80%\\n  VALUE = {{ "
                     "$value }}\\n  LABELS = {{ $labels }}\\n\\u00e9t\\u00e9\","
                     "\"realms\":[";
  // Realm names of mixed length, some within the short-string buffer.
  static constexpr const char* kPrefixes[] = {"eu-", "team-", "customer-",
                                              "staging-europe-west-"};
  int realms = 2 + id % 30;
  for (int r = 0; r < realms; ++r) {
    text += r == 0 ? "\"" : ",\"";
    text += kPrefixes[(id + r) % 4];
    text += std::to_string(r * 7 + id % 13);
    text += '"';
  }
  return text + "]}";
}

// A list of records of about `bytes` bytes.
std::string records_json(std::size_t bytes, int& id) {
  std::string text = "[";
  while (text.size() < bytes) {
    if (text.size() > 1) {
      text += ',';
    }
    text += record_json(id++);
  }
  return text + "]";
}

void BM_DecodeAlertsResult(benchmark::State& state) {
  int id = 0;
  const std::string json =
      "{\"Ok\":" + records_json(10 * 1024 * 1024, id) + "}";
  for (auto _ : state) {
    CallResult<ServiceAnswer<std::vector<AlertGroups>>> answer =
        decode_alerts_result(json);
    if (!answer || !answer->has_value()) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
    // Freeing the records is the caller's cost, not the decoder's.
    state.PauseTiming();
    answer = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(json.size()));
  state.counters["records"] = id;
}
BENCHMARK(BM_DecodeAlertsResult)->Unit(benchmark::kMillisecond);

void BM_DecodeChangesResult(benchmark::State& state) {
  int id = 0;
  const std::string additions = records_json(7 * 1024 * 1024, id);
  const std::string removals = records_json(3 * 1024 * 1024, id);
  const std::string json = "{\"Ok\":[" + additions + "," + removals + "]}";
  for (auto _ : state) {
    CallResult<ServiceAnswer<AlertChanges>> answer =
        decode_changes_result(json);
    if (!answer || !answer->has_value()) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    answer = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(json.size()));
  state.counters["records"] = id;
}
BENCHMARK(BM_DecodeChangesResult)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc
