#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.hpp"
#include "logging/sentry.hpp"
#include "logging/sentry_repeat.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

// The parts setup_logging() puts together, open to the tests.
namespace tarnvik::logger {

// One terminal or file line for `record` logged at `now` (UTC):
// "HH:MM:SS [LEVEL] ", then "(thread) target: " for debug and trace, then
// "[file:line] " for trace, then the message and a line feed. With `colour`
// the level element and its space are wrapped in the level's ANSI colour.
std::string format_line(const log::Record& record,
                        std::chrono::system_clock::time_point now, bool colour);

// The terminal colours when TERM is set and not "dumb" and NO_COLOR is not
// set, whatever the streams are.
bool colour_wanted();

// log_file_dir + "/tarnvik.log." + the date as YYYY-MM-DD, joined as texts.
std::string log_file_path(std::string_view log_file_dir,
                          std::chrono::year_month_day date);

// A destination of the combined logger. It writes every record it is
// handed: the combined logger has checked the level already.
class Member {
 public:
  virtual ~Member() = default;
  virtual void write(const log::Record& record) = 0;
  virtual void flush() = 0;
  // A warning for the other members about records this one has lost since
  // the last call; empty when there are none.
  virtual std::string take_loss_report() { return ""; }
};

// A member and its threshold: it takes records at least as severe.
struct Entry {
  log::Level threshold;
  std::unique_ptr<Member> member;
};

// Whether `fd` is the stream that JOURNAL_STREAM ("DEVICE:INODE", both
// decimal) names, as systemd sets it for a service's standard output and
// error; false when `journal_stream` is null or malformed.
bool is_journal_stream(int fd, const char* journal_stream);

// The syslog priority a journal reads at the start of a line: "<3>" error,
// "<4>" warning, "<6>" info, "<7>" debug and trace.
std::string_view syslog_prefix(log::Level level);

// How the terminal writes besides the two streams.
struct TerminalOptions {
  bool colour = false;
  // Each line of that stream starts with its syslog priority.
  bool journal_out = false;
  bool journal_err = false;
  // Only warnings, errors and the info records of kSummaryTarget.
  bool quiet = false;
};

// Error records to `err`, all others to `out`; each record is written whole
// under one lock and flushed.
class TerminalLogger final : public Member {
 public:
  TerminalLogger(std::FILE* out, std::FILE* err, bool colour);
  TerminalLogger(std::FILE* out, std::FILE* err, TerminalOptions options);
  void write(const log::Record& record) override;
  void flush() override;

 private:
  std::FILE* out_;
  std::FILE* err_;
  TerminalOptions options_;
  std::mutex mutex_;
};

// Appends each line to `fd`, the file at `path`, without a buffer, so it is
// on disk once logged.
class FileLogger final : public Member {
 public:
  FileLogger(fs::Fd fd, std::string path);
  void write(const log::Record& record) override;
  void flush() override {}
  // "Records that did not reach the log file PATH: N (CAUSE)", counting the
  // lines a write refused (a full disk, an I/O error), with the last
  // refusal's system error as the cause.
  std::string take_loss_report() override;
  // Every line refused so far.
  std::size_t lost();

 private:
  fs::Fd fd_;
  std::string path_;
  std::size_t lost_ = 0;
  std::size_t reported_ = 0;
  std::string cause_;
  std::mutex mutex_;
};

// Turns records into Sentry events of its own client, which sends them in
// the background, each with a fingerprint of its fixed text. With a
// `repeat` filter, an event it holds back is not sent, and one that stands
// for several runs carries their number in the tag "repeated_runs".
class SentryLogger final : public Member {
 public:
  explicit SentryLogger(
      std::unique_ptr<sentry::Client> client,
      std::unique_ptr<sentry_repeat::Filter> repeat = nullptr);
  void write(const log::Record& record) override;
  // Waits at most the client's shutdown time-out for queued events.
  void flush() override;
  // "Warning and error records that did not reach Sentry: N", counting
  // those dropped, refused or still unsent after the last flush.
  std::string take_loss_report() override;
  // Events dropped, refused or unsent so far.
  std::size_t lost();

 private:
  std::size_t reported_ = 0;  // Losses already reported.
  // Recursive: a crash inside log() ends the process through fatal() on the
  // same thread, and the exit flush must not wait for that thread's lock.
  std::recursive_mutex mutex_;
  std::unique_ptr<sentry::Client> client_;
  std::unique_ptr<sentry_repeat::Filter> repeat_;
  bool unsaved_reported_ = false;
};

// The Sentry member for `dsn` with its threshold, warning; the empty text
// gives one that sends nothing. Any other invalid DSN ends the process
// through fatal("invalid value for DSN: <reason>"). Its events name this
// host and carry the tag alert_dir when `alert_dir` is not empty, and the
// tag dry_run, "true" or "false". A non-zero `repeat_interval` holds back
// repeated events (sentry_repeat), with the state in the file
// `repeat_state`.
Entry make_sentry_logger(std::string_view dsn, std::string_view alert_dir = "",
                         std::chrono::seconds repeat_interval = {},
                         const std::string& repeat_state = "",
                         bool dry_run = false);

// Passes each record to each member whose threshold lets it through, with
// the `secrets` redacted from its message.
class CombinedLogger final : public log::Logger {
 public:
  explicit CombinedLogger(std::vector<Entry> members,
                          std::vector<std::string> secrets = {});
  // The most verbose member threshold.
  log::Level max_level() const;
  void log(const log::Record& record) override;
  // Flushes each member, then passes the loss reports of each to the others
  // as warning records, and flushes again after any.
  void flush() override;

 private:
  std::vector<Entry> members_;
  std::vector<std::string> secrets_;
};

}  // namespace tarnvik::logger
