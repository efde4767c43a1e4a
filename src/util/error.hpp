#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnvik {

// A failure: its message, then its causes, outermost first. Flat text, so an
// Error copies cheaply and a test can compare the whole chain at once.
class Error {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} {}
  Error(std::string message, Error cause) : chain_(std::move(cause.chain_)) {
    chain_.insert(chain_.begin(), std::move(message));
  }
  const std::string& message() const { return chain_.front(); }
  std::span<const std::string> causes() const {
    return std::span(chain_).subspan(1);
  }
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;  // Never empty.
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}

// The text of a system error number, as strerror gives it.
std::string system_error_text(int errnum);

// A system error as an error value: its text alone, the whole message.
inline std::unexpected<Error> system_error(int errnum) {
  return fail(system_error_text(errnum));
}

// Text from outside (the service, a command) made safe for one record or
// report line: control characters other than tab in visible escaped form
// ("\n", "\r", "\x1b", "\x7f"), and so the UTF-8 ones a terminal or a
// viewer acts on: C1 controls, bidirectional marks, embeddings, overrides
// and isolates, line and paragraph separators ("\u{9b}", "\u{202e}");
// every other byte unchanged.
std::string printable(std::string_view text);

// The shortest secret redacted() looks for. A shorter one (only a signing
// key can be that short; the token never is) would match ordinary text,
// garbling every message and showing the key by where "[redacted]" stands.
// It is never put into a text in the first place: it only signs, and the
// commands' environment leaves it out.
inline constexpr std::size_t kShortestRedacted = 8;

// `text` with every occurrence of each secret, as it is and in its
// printable() form, replaced by "[redacted]". Secrets shorter than
// kShortestRedacted are left alone.
std::string redacted(std::string text, std::span<const std::string> secrets);

// The final report of a run that ended with an error: "Error: " and the
// message, then each cause on a line of its own, outermost first. Each text
// goes through printable(): a service's or a command's text inside an error
// cannot start a line of its own or drive the terminal. The `secrets` are
// redacted from each.
std::string render_report(const Error& error,
                          std::span<const std::string> secrets = {});

// The message and its causes on one line, joined by ": " (for a record),
// each through printable().
std::string one_line(const Error& error);

// Ends the process after an unrecoverable fault: writes the crash report
// (with the message) to standard error, calls the abort hook, and exits
// with status 101. Exit handlers run, so a registered flush still happens.
[[noreturn]] void fatal(std::string_view message);

// As fatal(), but for a fault of the set-up that is no crash: writes
// `report` as it is (a whole line or more) instead of the crash report.
[[noreturn]] void fatal_report(std::string_view report);

// What an abort must still leave behind (the run's status file), set by
// the program above; called once, by the first fatal(), after its report.
// nullptr: none. The hook must outlive its setting.
class AbortHook {
 public:
  virtual void on_abort() = 0;

 protected:
  AbortHook() = default;
  AbortHook(const AbortHook&) = default;
  AbortHook& operator=(const AbortHook&) = default;
  ~AbortHook() = default;
};
void set_abort_hook(AbortHook* hook);

}  // namespace tarnvik
