#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Running the built tool and its stand-in peers as real processes.
namespace tarnvik::test::e2e {

struct Outcome {
  int wait_status = 0;  // As waitpid reports it.
  std::string out;
  std::string err;
  // Peak resident size in KiB of the process, or of the largest of the
  // children it waited for.
  long max_rss_kib = 0;
  // The exit status, or -1 when the process did not exit normally.
  int exit_code() const;
};

// Runs `argv` (argv[0] is the program's path) with exactly `env`, in
// `cwd`, standard input from /dev/null; captures both streams completely.
Outcome run_process(const std::vector<std::string>& argv,
                    const std::vector<std::string>& env,
                    const std::string& cwd);

// As run_process, but this side closes standard output once its first line
// has come through, as `tarnvik | head -n 1` would; `out` holds what was
// read until then.
Outcome run_process_closing_stdout(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env,
                                   const std::string& cwd);

// A process started in the background as run_process would start it. Its
// output waits in the pipes until wait() reads it: a child that writes more
// than a pipe holds (64 KiB) blocks until then. The destructor kills it
// (SIGKILL) if it still runs, and waits.
class Started {
 public:
  Started(const std::vector<std::string>& argv,
          const std::vector<std::string>& env, const std::string& cwd);
  ~Started();
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the end; what it wrote until then.
  Outcome wait();

 private:
  pid_t pid_ = -1;
  int pipes_[2] = {-1, -1};  // Standard output and error.
  bool waited_ = false;
  Outcome outcome_;
};

// The state letter of process `pid` ('R', 'S', 'T', 'Z', ...); 'X' once it
// is gone.
char process_state(pid_t pid);

// A file of /proc as text, empty when it cannot be read. Plain read(2): a
// stream reading the file of a process that ends meanwhile throws (ESRCH).
std::string proc_text(const std::string& path);

// Whether process `pid` is gone (or a zombie) within 5 seconds: a process
// closes its descriptors a moment before it is gone.
bool process_ends_soon(pid_t pid);

// Terminal or log-file output as "[LEVEL] message" lines: every line that
// begins with a time of day "HH:MM:SS ", without it.
std::vector<std::string> log_lines(const std::string& text);

// A file's lines; none when it does not exist.
std::vector<std::string> file_lines(const std::string& path);

// Whether `want` occurs in `lines` in this order (others may stand between).
bool in_order(const std::vector<std::string>& lines,
              const std::vector<std::string>& want);

// The stand-in alert-definition service on 127.0.0.1 (an ephemeral port),
// answering from the files in `fixtures` and recording every request.
// It also ends by itself when this process goes.
class AlertService {
 public:
  AlertService(const std::string& fixtures, const std::string& record,
               const std::string& signing_key, const std::string& teamspace);
  ~AlertService();
  AlertService(const AlertService&) = delete;
  AlertService& operator=(const AlertService&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:PORT/rpc
  std::string url() const;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// A process that stands for vmalert in the container: its pid is in
// `pid_file`, where the fake docker's reload sends SIGHUP.
class ReloadTarget {
 public:
  explicit ReloadTarget(const std::string& pid_file);
  ~ReloadTarget();
  ReloadTarget(const ReloadTarget&) = delete;
  ReloadTarget& operator=(const ReloadTarget&) = delete;

  // Ends the process, if a signal has not, and returns the signal that
  // ended it: SIGHUP when a reload reached it, else SIGKILL. A signal whose
  // default action kills ends the process group at sending time, so a
  // SIGHUP sent earlier always wins over our SIGKILL.
  int stop();

 private:
  pid_t pid_ = -1;
  int signal_ = 0;
};

// A port on 127.0.0.1 where nothing listens: bound while this lives, so no
// other test's server can take it, but never listening.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tarnvik::test::e2e
