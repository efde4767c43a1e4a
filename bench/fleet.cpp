// Starts a fleet of real tool processes on a schedule and reports what the
// service and Sentry saw, for ./dev/fleet:
//
//   tarnvik_fleet --tool PATH --work DIR --hosts N --period-ms P --ticks T
//                 [--spread none|random|fixed] [--spread-ms S] [--splay S]
//                 [--seed FILE] [--service-times FILE] [--sentry]
//                 [--deadline-s D] [-- TOOL_ARGS...]
//
// Host i has DIR/hosts/i with its own alert directory (a copy of --seed as
// alerts.yml), log, backup and container folders, and runs in it. Tick k
// starts it at k * P plus its offset: none, one drawn anew each tick
// (systemd's RandomizedDelaySec= alone) or one fixed per host (with
// FixedRandomDelay=), in [0, S). --splay gives the tool's own wait, which
// is taken out of the wall times. --sentry answers the tool's events on
// 127.0.0.1 and counts them. Past the deadline (default 600 s) nothing more
// starts and what still runs is killed. At most 2000 hosts and 100 ticks.

#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "splay.hpp"

// Plans the start times, launches the tool as child processes and sums up how they ended. main
// parses the options, prepares the host folders and passes the sorted schedule to Fleet::run,
// where the calling thread spawns while a second thread reaps. Those two threads share the table
// of running processes and the list of ended runs under one mutex. The optional Sentry endpoint
// must be up before the Fleet is built, because its address goes into each child's environment.
// The size of the service's arrivals file is likewise taken before the first start, so that only
// lines added later are counted.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxHosts = 2000;
constexpr int kMaxTicks = 100;

// The defaults describe one tick without spread; tool, work and hosts have no usable default, and
// parse_options rejects a command line that leaves them unset.
struct Options {
  std::string tool;
  std::string work;
  int hosts = 0;
  milliseconds period{0};
  int ticks = 1;
  std::string spread = "none";
  milliseconds spread_ms{0};
  // In seconds, and used by print_runs alone: it is not passed on to the tool, whose own arguments
  // come from tool_args.
  unsigned splay = 0;
  std::string seed;
  std::string service_times;
  bool sentry = false;
  std::chrono::seconds deadline{600};
  std::vector<std::string> tool_args;
};

// Accepts a whole non-negative decimal number. "12x" fails because parsing stops before the end,
// "-5" fails the sign check, and an empty or overflowing text comes back with an error code.
bool parse_number(const std::string& text, long& value) {
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      options.tool_args.assign(argv + i + 1, argv + argc);
      break;
    }
    // --sentry is the one option without a value, so any other last argument has nothing after it
    // to read. This check is what lets the branches below use argv[++i] freely.
    if (i + 1 == argc && arg != "--sentry") {
      return false;
    }
    long number = 0;
    // Steps onto the value even when it does not parse. arg still holds the option's name, so
    // after a bad number no later branch matches and the chain ends in the final return false.
    auto numeric = [&] { return parse_number(argv[++i], number); };
    if (arg == "--tool") {
      options.tool = argv[++i];
    } else if (arg == "--work") {
      options.work = argv[++i];
    } else if (arg == "--hosts" && numeric()) {
      // Clamping to one past the limit keeps the cast to int in range and still fails the check at
      // the end: 5000 hosts become 2001, which is over 2000.
      options.hosts = static_cast<int>(std::min<long>(number, kMaxHosts + 1));
    } else if (arg == "--period-ms" && numeric()) {
      options.period = milliseconds(number);
    } else if (arg == "--ticks" && numeric()) {
      options.ticks = static_cast<int>(std::min<long>(number, kMaxTicks + 1));
    } else if (arg == "--spread") {
      options.spread = argv[++i];
    } else if (arg == "--spread-ms" && numeric()) {
      options.spread_ms = milliseconds(number);
    } else if (arg == "--splay" && numeric()) {
      options.splay = static_cast<unsigned>(number);
    } else if (arg == "--seed") {
      options.seed = argv[++i];
    } else if (arg == "--service-times") {
      options.service_times = argv[++i];
    } else if (arg == "--sentry") {
      options.sentry = true;
    } else if (arg == "--deadline-s" && numeric()) {
      options.deadline = std::chrono::seconds(number);
    } else {
      return false;
    }
  }
  return !options.tool.empty() && !options.work.empty() && options.hosts > 0 &&
         options.hosts <= kMaxHosts && options.ticks > 0 &&
         options.ticks <= kMaxTicks &&
         (options.spread == "none" || options.spread == "random" ||
          options.spread == "fixed");
}

// Counts the events that reach it and those that stand for several runs.
class SentryCounter {
 public:
  // The port is bound before the thread starts, so dsn() has the real port as soon as the
  // constructor returns. The handler runs on the server's threads, which is why the counters need
  // the mutex.
  SentryCounter() {
    server_.Post(R"(/api/(\d+)/envelope/)",
                 [this](const httplib::Request& r, httplib::Response& w) {
                   take(r.body);
                   w.set_content("{}", "application/json");
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return; without it the join would wait forever. The join must
  // come before the members are destroyed, since the thread uses server_.
  ~SentryCounter() {
    server_.stop();
    thread_.join();
  }
  SentryCounter(const SentryCounter&) = delete;
  SentryCounter& operator=(const SentryCounter&) = delete;

  std::string dsn() const {
    return "http://fleet@127.0.0.1:" + std::to_string(port_) + "/1";
  }
  void print() const {
    std::lock_guard lock(mutex_);
    std::printf(
        "sentry: %zu events, %zu of them with repeated_runs (standing "
        "for %zu runs)\n",
        events_, counted_, runs_);
  }

 private:
  // Each request body counts as one event. If it holds the tag, the number after it is added to
  // runs_: "repeated_runs":"12" adds 12, as strtoul stops at the closing quote. Only the first tag
  // in a body is read.
  void take(const std::string& body) {
    constexpr std::string_view kTag = "\"repeated_runs\":\"";
    std::lock_guard lock(mutex_);
    ++events_;
    std::size_t at = body.find(kTag);
    if (at != std::string::npos) {
      ++counted_;
      runs_ += std::strtoul(body.c_str() + at + kTag.size(), nullptr, 10);
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::size_t events_ = 0;
  std::size_t counted_ = 0;
  std::size_t runs_ = 0;
};

// at is counted from the common time zero that Fleet::run picks, not from the clock's epoch.
struct Start {
  Clock::duration at;
  int host;
};

// Both engines have constant seeds, so the same options give the same schedule each time. With a
// period of 60000 ms, tick 2 and an offset of 1500 ms, a host starts at 121500 ms.
std::vector<Start> schedule(const Options& options) {
  std::mt19937_64 fixed_seed(29);
  std::mt19937_64 each_tick(1);
  auto draw = [&](std::mt19937_64& engine) {
    // A spread of zero must not reach the modulo below, which would divide by zero.
    if (options.spread_ms.count() == 0) {
      return milliseconds(0);
    }
    return milliseconds(static_cast<long>(
        engine() % static_cast<unsigned long>(options.spread_ms.count())));
  };
  // One offset per host, drawn once before the ticks, so that "fixed" reuses the same value in
  // each tick.
  std::vector<milliseconds> fixed;
  for (int host = 0; host < options.hosts; ++host) {
    fixed.push_back(draw(fixed_seed));
  }
  std::vector<Start> starts;
  for (int tick = 0; tick < options.ticks; ++tick) {
    for (int host = 0; host < options.hosts; ++host) {
      milliseconds offset(0);
      if (options.spread == "fixed") {
        offset = fixed[static_cast<std::size_t>(host)];
      } else if (options.spread == "random") {
        offset = draw(each_tick);
      }
      starts.push_back({options.period * tick + offset, host});
    }
  }
  // Offsets put hosts out of order, and a spread longer than the period makes ticks overlap.
  // Fleet::run sleeps from one entry to the next and so needs them in order of time.
  std::ranges::sort(starts, {}, &Start::at);
  return starts;
}

std::string host_dir(const Options& options, int host) {
  return options.work + "/hosts/" + std::to_string(host);
}

// Folders left by an earlier fleet are kept, but a seed overwrites alerts.yml, so each host begins
// with the same rules. A failing copy or folder creation throws.
void prepare_hosts(const Options& options) {
  for (int host = 0; host < options.hosts; ++host) {
    const std::filesystem::path dir = host_dir(options, host);
    for (const char* sub : {"alerts", "log", "backup", "docker"}) {
      std::filesystem::create_directories(dir / sub);
    }
    if (!options.seed.empty()) {
      std::filesystem::copy_file(
          options.seed, dir / "alerts/alerts.yml",
          std::filesystem::copy_options::overwrite_existing);
    }
  }
}

// status is the exit code, 128 plus the signal number for a killed run (137 for SIGKILL), or -1
// with a wall time of 0 when the spawn itself failed.
struct Ended {
  int host;
  double wall_ms;
  int status;
};

// Keeps a reference to the options, which must outlive it, and its own copy of the DSN.
class Fleet {
 public:
  explicit Fleet(const Options& options, const std::string& sentry_dsn)
      : options_(options), sentry_dsn_(sentry_dsn) {}

  // Spawns on the schedule and reaps until every run ended or the deadline
  // passed.
  std::vector<Ended> run(const std::vector<Start>& starts) {
    // The 200 ms lead gives the reaper thread time to start before the first spawn is due. The
    // deadline counts from now, not from t0, and is set before the thread that reads it exists.
    const Clock::time_point t0 = Clock::now() + milliseconds(200);
    deadline_ = Clock::now() + options_.deadline;
    std::thread reaper([this] { reap(); });
    for (const Start& start : starts) {
      std::this_thread::sleep_until(t0 + start.at);
      if (Clock::now() > deadline_) {
        cut_short_ = true;
        break;
      }
      spawn(start.host);
    }
    // Set after the last spawn, so the reaper does not take a gap between two starts, when nothing
    // is running, for the end. After the join no other thread touches ended_, so it is read
    // without the lock.
    spawning_done_ = true;
    reaper.join();
    return ended_;
  }
  bool cut_short() const { return cut_short_; }

 private:
  void spawn(int host) {
    const std::string dir = host_dir(options_, host);
    std::vector<std::string> args = {options_.tool, "--alert-dir",
                                     dir + "/alerts"};
    args.insert(args.end(), options_.tool_args.begin(),
                options_.tool_args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      env.emplace_back(*e);
    }
    env.push_back("LOG_FILE_DIR=" + dir + "/log");
    env.push_back("BACKUP_FILE_DIR=" + dir + "/backup");
    env.push_back("FAKE_DOCKER_ROOT=" + dir + "/docker");
    env.push_back("SENTRY_LINK=" + sentry_dsn_);
    // argv and envp point into the strings of args and env, so neither vector may change from here
    // until posix_spawn has returned.
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added: change folder, open the log as descriptor 1,
    // then copy it to 2. O_APPEND lets the runs of later ticks add to the same log.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const std::string out = dir + "/out.log";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // This process ignores SIGHUP (the stand-in docker's reload sends it
    // here); the tool must start with the default.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without this flag posix_spawn ignores the signal set given above, and the child would
    // inherit the ignored SIGHUP.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // Held across the spawn and the insertion. A child may exit at once and be reaped, but the
    // reaper then waits here for the lock and finds the pid already recorded.
    std::lock_guard lock(mutex_);
    if (::posix_spawn(&pid, options_.tool.c_str(), &actions, &attributes,
                      argv.data(), envp.data()) == 0) {
      running_[pid] = {host, Clock::now()};
    } else {
      std::perror(options_.tool.c_str());
      ended_.push_back({host, 0, -1});
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Polls rather than blocks, so that the deadline is noticed while children still run. The 1 ms
  // sleep also sets how finely wall times are measured.
  void reap() {
    while (true) {
      if (Clock::now() > deadline_) {
        kill_running();
      }
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) {
        // spawning_done_ is read before the count: once it is true no new entry can appear, so an
        // empty table really is the end. Swapping the two tests could miss a run started in
        // between.
        if (spawning_done_ && running_count() == 0) {
          return;
        }
        std::this_thread::sleep_for(milliseconds(1));
        continue;
      }
      Clock::time_point now = Clock::now();
      std::lock_guard lock(mutex_);
      auto found = running_.find(pid);
      if (found == running_.end()) {
        continue;
      }
      int code =
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      ended_.push_back(
          {found->second.host,
           std::chrono::duration<double, std::milli>(now - found->second.at)
               .count(),
           code});
      running_.erase(found);
    }
  }

  std::size_t running_count() {
    std::lock_guard lock(mutex_);
    return running_.size();
  }

  // Called on each round past the deadline, which also catches a child whose spawn was under way
  // at the first call. Only the reaper thread waits for children, and it erases an entry before
  // coming back here, so a pid in running_ cannot have been reused.
  void kill_running() {
    std::lock_guard lock(mutex_);
    cut_short_ = true;
    for (const auto& [pid, run] : running_) {
      ::kill(pid, SIGKILL);
    }
  }

  struct Running {
    int host;
    Clock::time_point at;
  };
  const Options& options_;
  std::string sentry_dsn_;
  Clock::time_point deadline_;
  std::mutex mutex_;
  std::map<pid_t, Running> running_;
  std::vector<Ended> ended_;
  // Atomic because the two threads use these flags outside the mutex.
  std::atomic<bool> spawning_done_ = false;
  std::atomic<bool> cut_short_ = false;
};

// Nearest rank on a sorted copy. For ten values, p90 gives 0.9 * 9 + 0.5 = 8.6, so index 8, the
// ninth smallest; p100 gives index 9, the largest.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::ranges::sort(values);
  auto index = static_cast<std::size_t>(
      p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void print_walls(const char* what, const std::vector<double>& walls) {
  std::printf("%s ms: p50 %.0f, p90 %.0f, p99 %.0f, max %.0f\n", what,
              percentile(walls, 50), percentile(walls, 90),
              percentile(walls, 99), percentile(walls, 100));
}

void print_runs(const Options& options, const std::vector<Ended>& ended) {
  std::map<int, int> statuses;
  std::vector<double> walls;
  std::vector<double> after_splay;
  const std::string host = tarnvik::splay::host_identity();
  for (const Ended& run : ended) {
    ++statuses[run.status];
    walls.push_back(run.wall_ms);
    if (options.splay > 0) {
      // Works out the wait from the same alert path that spawn gives the tool, so the two places
      // must build that path alike.
      auto wait = tarnvik::splay::delay_for(
          host, host_dir(options, run.host) + "/alerts",
          std::chrono::seconds(options.splay));
      after_splay.push_back(run.wall_ms - static_cast<double>(wait.count()));
    }
  }
  std::printf("runs: %zu, exit statuses:", ended.size());
  for (const auto& [status, count] : statuses) {
    std::printf(" %d x%d", status, count);
  }
  std::printf("\n");
  print_walls("wall time", walls);
  if (options.splay > 0) {
    print_walls("wall time less the splay wait", after_splay);
  }
}

// The peak number of requests within any one second, and the total, from
// the arrivals appended to `path` since `offset`.
void print_service(const std::string& path, std::streamoff offset) {
  std::ifstream in(path);
  in.seekg(offset);
  std::vector<long long> times;
  long long at = 0;
  while (in >> at) {
    times.push_back(at);
  }
  std::ranges::sort(times);
  std::size_t peak = 0;
  std::size_t first = 0;
  // Sliding window over sorted times in milliseconds. For 0, 400, 999 and 1000 the first three fit
  // in one second; at 1000 the window drops 0 and holds three again, so the peak is 3. first
  // cannot pass last, because their difference would then be 0.
  for (std::size_t last = 0; last < times.size(); ++last) {
    while (times[last] - times[first] >= 1000) {
      ++first;
    }
    peak = std::max(peak, last - first + 1);
  }
  std::printf("service: %zu requests, peak %zu in one second\n", times.size(),
              peak);
}

// A missing or unreadable file counts as empty, so a service that has not written yet gives offset
// 0.
std::streamoff file_size(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::streamoff>(size);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fputs(
        "usage: tarnvik_fleet --tool PATH --work DIR --hosts N (<= 2000) "
        "--period-ms P --ticks T (<= 100) [--spread none|random|fixed] "
        "[--spread-ms S] [--splay S] [--seed FILE] [--service-times FILE] "
        "[--sentry] [--deadline-s D] [-- TOOL_ARGS...]\n",
        stderr);
    return 2;
  }
  // The stand-in docker's reload signals the pid in the reload file: this
  // process, which ignores it.
  std::signal(SIGHUP, SIG_IGN);
  // Each run starts in its host's folder.
  options.tool = std::filesystem::absolute(options.tool).string();
  // Made absolute because the children change folder: the log path opened after that change and
  // the folders passed to the tool would otherwise resolve against the host's folder.
  options.work = std::filesystem::absolute(options.work).string();
  std::filesystem::create_directories(options.work);
  std::ofstream(options.work + "/reload.pid") << ::getpid() << "\n";
  prepare_hosts(options);
  // Every run holds a few descriptors while it waits to be reaped.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    // Raises the soft limit to the hard one, which needs no privilege; the children inherit it.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  std::unique_ptr<SentryCounter> sentry;
  if (options.sentry) {
    sentry = std::make_unique<SentryCounter>();
  }
  const std::streamoff times_offset =
      options.service_times.empty() ? 0 : file_size(options.service_times);
  Fleet fleet(options, sentry ? sentry->dsn() : "");
  std::vector<Ended> ended = fleet.run(schedule(options));
  print_runs(options, ended);
  if (!options.service_times.empty()) {
    print_service(options.service_times, times_offset);
  }
  if (sentry) {
    // The tool flushes its events before it exits; they are all in.
    sentry->print();
  }
  // Exit status 1 reports the deadline alone; tool runs that failed show up in the printed
  // statuses and leave it at 0.
  if (fleet.cut_short()) {
    std::puts("cut short at the deadline");
    return 1;
  }
  return 0;
}
