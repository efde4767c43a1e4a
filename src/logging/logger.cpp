/*
 * Builds a logger with up to three destinations and installs it behind the log facade. A record
 * enters CombinedLogger::log(), has its secrets redacted once, and goes to each member whose
 * threshold admits it: the terminal and the daily file write it at once, Sentry queues it for its
 * client's thread. Each member locks its own state and counts its own losses;
 * CombinedLogger::flush() collects those counts and tells the other members. setup_logging() has
 * to run before flush_and_count_losses() can count anything, since the two share the
 * installed_file and installed_sentry pointers.
 */
#include "logging/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <source_location>

#include "logging/logger_internal.hpp"
#include "version.hpp"

namespace tarnvik::logger {
namespace {

constexpr std::string_view kColourReset = "\x1b[0m";
constexpr std::chrono::milliseconds kShutdownTimeout{2000};

std::string_view colour_of(log::Level level) {
  switch (level) {
    case log::Level::error:
      return "\x1b[31m";
    case log::Level::warn:
      return "\x1b[33m";
    case log::Level::info:
      return "\x1b[34m";
    case log::Level::debug:
      return "\x1b[36m";
    case log::Level::trace:
      return "\x1b[37m";
  }
  // Reached just for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a level is added without a colour.
  return "";
}

std::string_view sentry_level(log::Level level) {
  switch (level) {
    case log::Level::error:
      return "error";
    case log::Level::warn:
      return "warning";
    case log::Level::info:
      return "info";
    case log::Level::debug:
    case log::Level::trace:
      return "debug";
  }
  return "debug";
}

// Relies on the enumerators running from error, the smallest, up to trace. A warn record passes an
// info threshold, while a debug record does not. Reordering log::Level would turn every threshold
// around.
bool passes(log::Level record, log::Level threshold) {
  return static_cast<int>(record) <= static_cast<int>(threshold);
}

// Writes straight to standard error instead of through the facade, because its callers run before
// the logger is installed or inside a member's write(), where logging again would re-enter the
// logger.
void report(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Sentry keeps its events in a background queue; without this a run that
// ends right after a warning would exit before the event leaves.
void flush_at_exit() {
  log::flush();
}

// The members of the installed logger that can lose records; they live
// until exit, as the logger does.
FileLogger* installed_file = nullptr;
// Neither pointer owns its member: the CombinedLogger does. Both stay null until set_logger() has
// accepted the logger, and installed_file also stays null when the log file could not be opened.
SentryLogger* installed_sentry = nullptr;

bool quiet_hides(const log::Record& record) {
  return !passes(record.level, log::Level::warn) &&
         record.target != kSummaryTarget;
}

// Accepts the text only when the digits fill it: "12x" fails because parsing ends before the x,
// and a number too large for the type fails through the error code.
bool parse_decimal(std::string_view text, unsigned long long& value) {
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() &&
         end == text.data() + text.size();
}

}  // namespace

std::string format_line(const log::Record& record,
                        std::chrono::system_clock::time_point now,
                        bool colour) {
  using std::chrono::days;
  using std::chrono::floor;
  using std::chrono::seconds;
  // Cutting to whole seconds first keeps a fraction out of the clock. At 90061 seconds after the
  // epoch, taking off one day leaves 3661 seconds, shown as 01:01:01.
  auto second = floor<seconds>(now);
  std::chrono::hh_mm_ss clock{second - floor<days>(second)};
  std::string line =
      fmt::format("{:02}:{:02}:{:02} ", clock.hours().count(),
                  clock.minutes().count(), clock.seconds().count());
  if (colour) {
    line += colour_of(record.level);
  }
  line += "[";
  line += log::level_name(record.level);
  line += "] ";
  if (colour) {
    line += kColourReset;
  }
  // The arguments are swapped on purpose of the test: the record's level stands as the threshold,
  // so this holds for debug and trace and fails for info, warn and error.
  if (passes(log::Level::debug, record.level)) {
    line += fmt::format("({}) ", record.thread);
    line += record.target;
    line += ": ";
  }
  if (record.level == log::Level::trace) {
    line += fmt::format("[{}:{}] ", record.file, record.line);
  }
  line += record.message;
  line += "\n";
  return line;
}

bool colour_wanted() {
  const char* term = std::getenv("TERM");
  if (term == nullptr || std::string_view(term) == "dumb") {
    return false;
  }
  // The presence of NO_COLOR decides, whatever its value, so an empty one turns colours off too.
  return std::getenv("NO_COLOR") == nullptr;
}

// Month and day are padded to two digits, so the files of one directory sort by date when sorted
// by name. setup_logging() builds the path once, so a run that passes midnight keeps writing to
// the file of the day it started.
std::string log_file_path(std::string_view log_file_dir,
                          std::chrono::year_month_day date) {
  return fmt::format("{}/tarnvik.log.{:04}-{:02}-{:02}", log_file_dir,
                     static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

bool is_journal_stream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) {
    return false;
  }
  std::string_view text = journal_stream;
  std::size_t colon = text.find(':');
  unsigned long long device = 0;
  unsigned long long inode = 0;
  // The text is split at the first colon, so "8:1234" gives device 8 and inode 1234. A second
  // colon would land in the inode part and make it fail to parse.
  if (colon == std::string_view::npos ||
      !parse_decimal(text.substr(0, colon), device) ||
      !parse_decimal(text.substr(colon + 1), inode)) {
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return false;
  }
  // Both numbers must match, as an inode number is unique within one device only. Comparing with
  // the open descriptor also catches a stream that was redirected after the variable was set,
  // which must not get priority prefixes.
  return info.st_dev == device && info.st_ino == inode;
}

std::string_view syslog_prefix(log::Level level) {
  switch (level) {
    case log::Level::error:
      return "<3>";
    case log::Level::warn:
      return "<4>";
    case log::Level::info:
      return "<6>";
    case log::Level::debug:
    case log::Level::trace:
      return "<7>";
  }
  return "<7>";
}

TerminalLogger::TerminalLogger(std::FILE* out, std::FILE* err, bool colour)
    : TerminalLogger(out, err, TerminalOptions{colour, false, false, false}) {}

TerminalLogger::TerminalLogger(std::FILE* out, std::FILE* err,
                               TerminalOptions options)
    : out_(out), err_(err), options_(options) {}

void TerminalLogger::write(const log::Record& record) {
  if (options_.quiet && quiet_hides(record)) {
    return;
  }
  const bool to_err = record.level == log::Level::error;
  std::string line =
      format_line(record, std::chrono::system_clock::now(), options_.colour);
  // The journal takes the priority from the line's start and drops it.
  if (to_err ? options_.journal_err : options_.journal_out) {
    // The prefix goes in front of the time and any colour code, because a priority is recognised
    // only at the very start of a line.
    line.insert(0, syslog_prefix(record.level));
  }
  std::FILE* stream = to_err ? err_ : out_;
  // The line is formatted before the lock is taken, so the lock covers just the write and the
  // flush. Two threads may therefore write lines whose times are slightly out of order, but not
  // mixed together.
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

void TerminalLogger::flush() {
  std::lock_guard lock(mutex_);
  std::fflush(out_);
  std::fflush(err_);
}

FileLogger::FileLogger(fs::Fd fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)) {}

void FileLogger::write(const log::Record& record) {
  std::string line =
      format_line(record, std::chrono::system_clock::now(), false);
  std::lock_guard lock(mutex_);
  // A failed write is not logged from here, since that would lead back into this member while its
  // lock is held. It is counted, and cause_ keeps the latest error for take_loss_report().
  Result<void> written = fs::write_all(fd_.get(), line);
  if (!written) {
    ++lost_;  // For this destination only; told to the others at exit.
    cause_ = written.error().message();
  }
}

std::string FileLogger::take_loss_report() {
  std::lock_guard lock(mutex_);
  if (lost_ == reported_) {
    return "";
  }
  // lost_ is the running total and reported_ the part already told. With 5 lost and 3 told, this
  // reports 2 and the next call returns the empty text, while lost() still answers 5.
  std::size_t lost = lost_ - reported_;
  reported_ = lost_;
  return fmt::format("Records that did not reach the log file {}: {} ({})",
                     path_, lost, cause_);
}

std::size_t FileLogger::lost() {
  std::lock_guard lock(mutex_);
  return lost_;
}

SentryLogger::SentryLogger(std::unique_ptr<sentry::Client> client,
                           std::unique_ptr<sentry_repeat::Filter> repeat)
    : client_(std::move(client)), repeat_(std::move(repeat)) {}

void SentryLogger::write(const log::Record& record) {
  sentry::Event event = sentry::make_event(
      std::string(sentry_level(record.level)), std::string(record.message),
      std::string(record.target));
  event.fingerprint = sentry::fingerprint(record.target, record.message);
  // Held over the filter's decision and the hand-over to the client, so that records from several
  // threads are decided and queued one after the other.
  std::lock_guard lock(mutex_);
  if (repeat_) {
    sentry_repeat::Decision decision =
        repeat_->decide(event.fingerprint, event.timestamp);
    if (decision.unsaved && !unsaved_reported_) {
      // Said once: without the state the next run sends its events again,
      // and nothing else is lost.
      unsaved_reported_ = true;
      report("ERROR: " + one_line(*decision.unsaved) + "\n");
    }
    // An event held back does not reach the client, so it does not count as lost.
    if (!decision.send) {
      return;
    }
    if (decision.runs > 1) {
      // An event with tags of its own gets none of the client's.
      event.tags = client_->options().tags;
      event.tags.emplace_back("repeated_runs", std::to_string(decision.runs));
    }
  }
  client_->capture_event(event);
}

void SentryLogger::flush() {
  std::lock_guard lock(mutex_);
  // The result can be dropped because whatever is still queued after the time-out shows up in the
  // client's unsent().
  static_cast<void>(client_->flush(client_->options().shutdown_timeout));
}

std::string SentryLogger::take_loss_report() {
  std::lock_guard lock(mutex_);
  std::size_t unsent = client_->unsent();
  // The unsent count can fall, as it includes queued events that may still be accepted. If 3 were
  // reported and 1 remains, the unsigned subtraction below would wrap around without this test.
  if (unsent <= reported_) {
    return "";
  }
  std::size_t lost = unsent - reported_;
  reported_ = unsent;
  return fmt::format("Warning and error records that did not reach Sentry: {}",
                     lost);
}

std::size_t SentryLogger::lost() {
  std::lock_guard lock(mutex_);
  return client_->unsent();
}

Entry make_sentry_logger(std::string_view dsn, std::string_view alert_dir,
                         std::chrono::seconds repeat_interval,
                         const std::string& repeat_state, bool dry_run) {
  sentry::ClientOptions options;
  options.release = std::string(version::kRelease);
  options.shutdown_timeout = kShutdownTimeout;
  // Across a fleet, which host and which directory failed.
  options.server_name = sentry::host_name();
  if (!alert_dir.empty()) {
    options.tags.emplace_back("alert_dir", alert_dir);
  }
  // A dry run's failures must not read as a failed deployment.
  options.tags.emplace_back("dry_run", dry_run ? "true" : "false");
  // With an empty text options.dsn stays unset, and the client then starts no thread and ignores
  // its events. The member exists all the same, so setup_logging() needs no special case.
  if (!dsn.empty()) {
    Result<sentry::Dsn> parsed = sentry::parse_dsn(dsn);
    if (!parsed) {
      fatal("invalid value for DSN: " + parsed.error().message());
    }
    options.dsn = std::move(*parsed);
  }
  std::unique_ptr<sentry_repeat::Filter> repeat;
  // Nothing to hold back where nothing is sent.
  if (repeat_interval.count() > 0 && options.dsn) {
    repeat = std::make_unique<sentry_repeat::Filter>(repeat_state, alert_dir,
                                                     repeat_interval);
  }
  return {log::Level::warn,
          std::make_unique<SentryLogger>(
              std::make_unique<sentry::Client>(std::move(options)),
              std::move(repeat))};
}

CombinedLogger::CombinedLogger(std::vector<Entry> members,
                               std::vector<std::string> secrets)
    : members_(std::move(members)), secrets_(std::move(secrets)) {}

// Starts from the least verbose level and moves on whenever a threshold lies beyond it: warn, info
// and info give info. Without members the answer is error.
log::Level CombinedLogger::max_level() const {
  log::Level most = log::Level::error;
  for (const Entry& entry : members_) {
    if (!passes(entry.threshold, most)) {
      most = entry.threshold;
    }
  }
  return most;
}

void CombinedLogger::log(const log::Record& record) {
  // A service's or a command's text may quote a credential.
  std::string message = redacted(std::string(record.message), secrets_);
  log::Record shown = record;
  shown.message = message;
  // Members get the copy with the redacted message, not the caller's record, so a new destination
  // is covered as long as it is fed from here.
  for (const Entry& entry : members_) {
    if (passes(record.level, entry.threshold)) {
      entry.member->write(shown);
    }
  }
}

void CombinedLogger::flush() {
  // This first flush has to come before the loss reports: until it is done, Sentry events that are
  // merely waiting would be counted as lost.
  for (const Entry& entry : members_) {
    entry.member->flush();
  }
  bool reported = false;
  for (const Entry& lossy : members_) {
    std::string report = lossy.member->take_loss_report();
    if (report.empty()) {
      continue;
    }
    reported = true;
    std::source_location here = std::source_location::current();
    log::Record record{log::Level::warn,
                       kLogTarget,
                       report,
                       here.file_name(),
                       static_cast<unsigned>(here.line()),
                       static_cast<long>(::gettid())};
    for (const Entry& entry : members_) {
      // The member that lost records is left out, since a full disk, for example, would refuse the
      // warning as well and add one more loss. Writing to the members directly, not through the
      // facade, keeps flush() from re-entering the logger.
      if (&entry != &lossy && passes(record.level, entry.threshold)) {
        entry.member->write(record);
      }
    }
  }
  if (!reported) {
    return;
  }
  // A report for Sentry waits in its queue like any event.
  for (const Entry& entry : members_) {
    entry.member->flush();
  }
}

void setup_logging(const Settings& settings) {
  const bool quiet = settings.quiet;
  std::vector<Entry> members;
  members.reserve(3);
  // Comes first, so an invalid DSN ends the process before a log directory or file is created.
  members.push_back(make_sentry_logger(
      settings.sentry_link, settings.alert_dir, settings.repeat_interval,
      settings.repeat_state, settings.dry_run));
  // make_sentry_logger() builds a SentryLogger.
  auto* sentry = static_cast<SentryLogger*>(members.back().member.get());
  // With records_to_stderr both terminal streams are standard error, and the journal test for
  // `out` then looks at that same descriptor.
  std::FILE* out = settings.records_to_stderr ? stderr : stdout;
  const char* journal = std::getenv("JOURNAL_STREAM");
  TerminalOptions terminal{colour_wanted(),
                           is_journal_stream(::fileno(out), journal),
                           is_journal_stream(STDERR_FILENO, journal), quiet};
  // Under `quiet` the terminal still takes the summary's info records.
  members.push_back({log::Level::info,
                     std::make_unique<TerminalLogger>(out, stderr, terminal)});

  // The system clock counts in UTC, so the file's date changes at UTC midnight, in step with the
  // times format_line() prints.
  std::chrono::year_month_day today{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  // A file in the way is reported as mkdir(2) put it: "File exists".
  Result<void> made = fs::create_directories(settings.log_file_dir,
                                             fs::NotADirectory::file_exists);
  // A failure here does not stop the setup; whether there is a file member depends on the open
  // below.
  if (!made) {
    report("ERROR: Failed to create log dir: " + made.error().message() + "\n");
  }
  std::string path = log_file_path(settings.log_file_dir, today);
  // Appended only when it is a regular file of its own: a link planted at
  // the path, symbolic or hard, would send the lines elsewhere, a FIFO
  // would block the run.
  Result<fs::Fd> fd =
      fs::open_own(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0666);
  if (!fd) {
    // O_NOFOLLOW's refusal names a loop, which a link at the path is not.
    struct stat info {};
    bool link = ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    report("ERROR: failed to create log file because: " +
           (link ? path + " is a symbolic link" : fd.error().message()) + "\n");
  }
  FileLogger* file = nullptr;
  if (fd) {
    auto member = std::make_unique<FileLogger>(std::move(*fd), path);
    // The raw pointer is taken before the unique_ptr is moved away. Moving it, or the vector
    // around it, leaves the FileLogger at the same address, so the pointer stays good.
    file = member.get();
    members.push_back({log::Level::info, std::move(member)});
  }

  auto combined =
      std::make_unique<CombinedLogger>(std::move(members), settings.secrets);
  // Has to be read before the move in the next statement, which leaves `combined` null.
  log::Level level = combined->max_level();
  if (log::set_logger(std::move(combined))) {
    // The level, the two pointers and the exit handler are set only for an accepted logger;
    // otherwise flush_and_count_losses() would count members that are not in use.
    log::set_max_level(level);
    installed_file = file;
    installed_sentry = sentry;
    std::atexit(&flush_at_exit);
  } else {
    report("ERROR: failed to create logger\n");
  }

  log::info(kLogTarget, "Logger Initiated");
  log::info(kLogTarget, "Logging to {}", path);
}

Losses flush_and_count_losses() {
  // Flushing first gives queued Sentry events their chance to leave, because lost() counts an
  // event that is still waiting.
  log::flush();
  Losses losses;
  if (installed_file != nullptr) {
    losses.log_file = installed_file->lost();
  }
  if (installed_sentry != nullptr) {
    losses.sentry = installed_sentry->lost();
  }
  return losses;
}

}  // namespace tarnvik::logger
