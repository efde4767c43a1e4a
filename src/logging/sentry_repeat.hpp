#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/error.hpp"

// --sentry-repeat-interval: a failure that lasts (the service down for an
// hour) would otherwise send one event per run and host. An event whose
// fingerprint matches one sent from the same alert directory within the
// interval is held back; the next one sent for it tells how many runs it
// stands for.
//
// On disk: one small file, replaced atomically after every change, so a run
// that dies leaves the state of its last event. Two runs that write it at
// once (one locked out) lose one's change at worst: an extra event later.
namespace tarnvik::sentry_repeat {

// One fingerprint: when its last event went, and how many runs held theirs
// back since.
struct Entry {
  std::string key;  // SHA-256 of the fingerprint, in hex.
  std::chrono::system_clock::time_point sent;
  std::size_t held = 0;

  bool operator==(const Entry&) const = default;
};

// The state of one alert directory; `dir` is the SHA-256 of its text in
// hex, so a file left by another directory is not taken for its own.
struct State {
  std::string dir;
  std::vector<Entry> entries;

  bool operator==(const State&) const = default;
};

// At most this many fingerprints are kept; the one sent longest ago goes
// first.
inline constexpr std::size_t kMaxEntries = 32;

// The file's text: a header line, the "dir" line, then one line per entry
// with its key, the time sent (milliseconds since the epoch) and the runs
// held.
std::string render(const State& state);
// The state render() wrote; absent for any other text.
std::optional<State> parse(std::string_view text);

// The hex SHA-256 key of a fingerprint (its parts joined by NUL bytes) or
// of an alert directory's text.
std::string key_of(const std::vector<std::string>& parts);

// What to do with one event.
struct Decision {
  bool send = true;
  // Runs the event stands for: 1, or more after runs that held theirs back.
  std::size_t runs = 1;
  // Why the change this decision made did not reach the file, as "Failed
  // to write PATH" over the system's error; the decision stands all the
  // same.
  std::optional<Error> unsaved;
};

// The held-back events of one run, kept in the file at `path`.
class Filter {
 public:
  // Reads the state of `alert_dir` from `path`; a missing file, one that
  // cannot be read or another directory's leaves no state.
  Filter(std::string path, std::string_view alert_dir,
         std::chrono::seconds interval);

  // Sends an event whose fingerprint has not been sent within the interval
  // before `now` (a time before the last send counts as outside it), and
  // holds back the others, each counted once per run. Any change is written
  // to the file at once.
  Decision decide(const std::vector<std::string>& fingerprint,
                  std::chrono::system_clock::time_point now);

  const State& state() const { return state_; }

 private:
  Entry& entry_for(const std::string& key,
                   std::chrono::system_clock::time_point now);
  Result<void> save() const;

  std::string path_;
  std::chrono::seconds interval_;
  State state_;
  // Keys this run has counted already, held back or sent.
  std::unordered_set<std::string> counted_;
};

}  // namespace tarnvik::sentry_repeat
