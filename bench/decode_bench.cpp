#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "pelloran_api_jrpc/answer.hpp"
#include "pelloran_api_jrpc/client.hpp"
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

// A 10 MiB "get_alerts_and_groups" answer.
std::string alerts_answer(int& id) {
  return "{\"Ok\":" + records_json(10 * 1024 * 1024, id) + "}";
}

// The HTTP body of a 10 MiB "get_alerts_and_groups" answer to request 41,
// members in the order a server writes them.
std::string alerts_body(int& id) {
  return "{\"jsonrpc\":\"2.0\",\"result\":" + alerts_answer(id) + ",\"id\":41}";
}

// Additions and removals of about 7 and 3 MiB.
std::string changes_answer(int& id) {
  const std::string additions = records_json(7 * 1024 * 1024, id);
  const std::string removals = records_json(3 * 1024 * 1024, id);
  return "{\"Ok\":[" + additions + "," + removals + "]}";
}

// The tool makes one call per run, so the figure that matters is one decode
// in a process whose heap has not served a decode before: each iteration
// decodes once in a fresh child (fork) and reports the time it took. The
// parent never decodes, and hands its free heap pages back first, so the
// child's new memory is fresh pages (as in a new process), not copies of
// the parent's.
// `prepare` makes the decoder's input from `json` in the child, untimed.
template <typename Prepare, typename Decode>
void decode_in_fresh_process(benchmark::State& state, const std::string& json,
                             Prepare prepare, Decode decode) {
  for (auto _ : state) {
    ::malloc_trim(0);
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_ends[0]);
      auto input = prepare(json);
      auto start = std::chrono::steady_clock::now();
      auto answer = decode(std::move(input));
      auto took = std::chrono::steady_clock::now() - start;
      benchmark::DoNotOptimize(answer);
      bool ok = answer.has_value();
      std::int64_t nanoseconds =
          ok ? std::chrono::duration_cast<std::chrono::nanoseconds>(took)
                   .count()
             : -1;
      bool sent = ::write(pipe_ends[1], &nanoseconds, sizeof nanoseconds) ==
                  sizeof nanoseconds;
      // The records are not freed: the process ends here.
      ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    std::int64_t nanoseconds = -1;
    bool got = child > 0 && ::read(pipe_ends[0], &nanoseconds,
                                   sizeof nanoseconds) == sizeof nanoseconds;
    ::close(pipe_ends[0]);
    int status = 0;
    if (child > 0) {
      ::waitpid(child, &status, 0);
    }
    if (!got || nanoseconds < 0) {
      state.SkipWithError("decoding failed in the child");
      break;
    }
    state.SetIterationTime(static_cast<double>(nanoseconds) / 1e9);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(json.size()));
}

std::string_view as_view(const std::string& text) {
  return text;
}

// Registered first, so that no decode has run in this process yet.
void BM_DecodeAlertsResultColdProcess(benchmark::State& state) {
  int id = 0;
  const std::string json = alerts_answer(id);
  decode_in_fresh_process(state, json, as_view, [](std::string_view text) {
    return decode_alerts_result(text);
  });
  state.counters["records"] = id;
}
BENCHMARK(BM_DecodeAlertsResultColdProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_DecodeChangesResultColdProcess(benchmark::State& state) {
  int id = 0;
  const std::string json = changes_answer(id);
  decode_in_fresh_process(state, json, as_view, [](std::string_view text) {
    return decode_changes_result(text);
  });
  state.counters["records"] = id;
}
BENCHMARK(BM_DecodeChangesResultColdProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The whole path of a call after the transfer: the JSON-RPC checks of the
// body, then decoding its result into records.
Result<std::vector<AlertGroups>> check_and_decode(std::string body) {
  Result<std::string> result = check_answer(std::move(body), 41);
  if (!result) {
    return std::unexpected(std::move(result).error());
  }
  return decode_alerts_result(*result);
}

void BM_CheckAndDecodeAlertsAnswerColdProcess(benchmark::State& state) {
  int id = 0;
  const std::string body = alerts_body(id);
  // The copy stands for the body the transfer filled.
  decode_in_fresh_process(
      state, body,
      [](const std::string& text) {
        std::string copy;
        copy.reserve(text.size() + 64);
        copy = text;
        return copy;
      },
      [](std::string text) { return check_and_decode(std::move(text)); });
  state.counters["records"] = id;
}
BENCHMARK(BM_CheckAndDecodeAlertsAnswerColdProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Steady state: repeated decodes in one process, each after the previous
// answer's records were freed.
template <typename Decode>
void decode_repeatedly(benchmark::State& state, const std::string& json,
                       int records, Decode decode) {
  for (auto _ : state) {
    auto answer = decode(json);
    if (!answer) {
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
  state.counters["records"] = records;
}

void BM_DecodeAlertsResult(benchmark::State& state) {
  int id = 0;
  const std::string json = alerts_answer(id);
  decode_repeatedly(state, json, id, [](const std::string& text) {
    return decode_alerts_result(text);
  });
}
BENCHMARK(BM_DecodeAlertsResult)->Unit(benchmark::kMillisecond);

void BM_DecodeChangesResult(benchmark::State& state) {
  int id = 0;
  const std::string json = changes_answer(id);
  decode_repeatedly(state, json, id, [](const std::string& text) {
    return decode_changes_result(text);
  });
}
BENCHMARK(BM_DecodeChangesResult)->Unit(benchmark::kMillisecond);

void BM_CheckAndDecodeAlertsAnswer(benchmark::State& state) {
  int id = 0;
  const std::string body = alerts_body(id);
  for (auto _ : state) {
    state.PauseTiming();
    // What the transfer hands over: the body with room to spare.
    std::string copy;
    copy.reserve(body.size() + 64);
    copy = body;
    state.ResumeTiming();
    Result<std::vector<AlertGroups>> answer = check_and_decode(std::move(copy));
    if (!answer) {
      state.SkipWithError("checking or decoding failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    answer = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
  state.counters["records"] = id;
}
BENCHMARK(BM_CheckAndDecodeAlertsAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc
