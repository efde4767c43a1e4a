/*
 * Decides whether an event goes out or is held back as a repeat, and keeps that memory in a small
 * text file between runs. The Filter constructor loads the file through parse, and falls back to
 * an empty state when that fails or the directory key differs. decide looks up the fingerprint's
 * key, updates its entry and saves the whole state through render. parse accepts only the layout
 * render writes, so the two must change together.
 */
#include "logging/sentry_repeat.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "util/fs.hpp"

namespace tarnvik::sentry_repeat {
namespace {

constexpr std::string_view kHeader = "tarnvik sentry-repeat 1";
constexpr std::string_view kDirPrefix = "dir ";
constexpr std::size_t kKeyLength = 64;
// A file of kMaxEntries lines is far below this; anything larger was not
// written by us.
constexpr std::size_t kFileLimit = std::size_t{16} * 1024;

bool is_key(std::string_view text) {
  return text.size() == kKeyLength && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Takes the whole text or nothing: from_chars stops at the first character that does not fit, so
// "12x" is caught by comparing the end pointer. A minus sign passes only for a signed Number.
template <typename Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() ||
      text.empty()) {
    return std::nullopt;
  }
  return value;
}

// "<key> <sent ms> <held>"
std::optional<Entry> parse_entry(std::string_view line) {
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view key = line.substr(0, first);
  std::optional<std::int64_t> sent =
      number<std::int64_t>(line.substr(first + 1, second - first - 1));
  // The third field runs to the end of the line, so a fourth field leaves a space in it and the
  // line is refused.
  std::optional<std::size_t> held =
      number<std::size_t>(line.substr(second + 1));
  if (!is_key(key) || !sent || !held) {
    return std::nullopt;
  }
  return Entry{
      std::string(key),
      std::chrono::system_clock::time_point(std::chrono::milliseconds(*sent)),
      *held};
}

std::string hex_sha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(),
                 nullptr) != 1) {
    return std::string(kKeyLength, '0');
  }
  std::string hex;
  hex.reserve(std::size_t{2} * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += fmt::format("{:02x}", digest[i]);
  }
  return hex;
}

}  // namespace

std::string render(const State& state) {
  std::string text(kHeader);
  text += "\n";
  text += kDirPrefix;
  text += state.dir;
  text += "\n";
  for (const Entry& entry : state.entries) {
    // The file keeps whole milliseconds, so a time read back may differ from the one in memory by
    // less than one.
    auto sent = std::chrono::duration_cast<std::chrono::milliseconds>(
        entry.sent.time_since_epoch());
    text += fmt::format("{} {} {}\n", entry.key, sent.count(), entry.held);
  }
  return text;
}

std::optional<State> parse(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      return std::nullopt;  // Every line ends, the last one too.
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  // The size test comes first: it guards lines[0] and lines[1], and keeps the unsigned size() - 2
  // from wrapping round. One bad line further down discards the whole state, not just its entry.
  if (lines.size() < 2 || lines[0] != kHeader ||
      !lines[1].starts_with(kDirPrefix) ||
      !is_key(lines[1].substr(kDirPrefix.size())) ||
      lines.size() - 2 > kMaxEntries) {
    return std::nullopt;
  }
  State state;
  state.dir = std::string(lines[1].substr(kDirPrefix.size()));
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::optional<Entry> entry = parse_entry(lines[i]);
    if (!entry) {
      return std::nullopt;
    }
    state.entries.push_back(std::move(*entry));
  }
  return state;
}

std::string key_of(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    // Compares addresses, not text, so a later part equal to the first still gets its separator.
    // The separator keeps {"ab", "c"} and {"a", "bc"} apart.
    if (&part != &parts.front()) {
      joined += '\0';
    }
    joined += part;
  }
  return hex_sha256(joined);
}

Filter::Filter(std::string path, std::string_view alert_dir,
               std::chrono::seconds interval)
    : path_(std::move(path)), interval_(interval) {
  const std::string dir = key_of({std::string(alert_dir)});
  Result<std::string> text = fs::read_file(path_, kFileLimit);
  std::optional<State> read = text ? parse(*text) : std::optional<State>();
  if (read && read->dir == dir) {
    state_ = std::move(*read);
  }
  // Set in either case, so the next save claims the file for this directory.
  state_.dir = dir;
}

Decision Filter::decide(const std::vector<std::string>& fingerprint,
                        std::chrono::system_clock::time_point now) {
  const std::string key = key_of(fingerprint);
  auto found = std::ranges::find(state_.entries, key, &Entry::key);
  const bool counted = counted_.contains(key);
  Decision decision;
  // The first time test matters when the clock was set back: now - sent would be negative, hence
  // below the interval, and the event would be held until the clock caught up.
  if (found != state_.entries.end() && now >= found->sent &&
      now - found->sent < interval_) {
    decision.send = false;
    if (counted) {
      return decision;  // This run is in the count already.
    }
    ++found->held;
  } else {
    // With a one-hour interval, an event sent at 12:00 and held by two other runs at 12:10 and
    // 12:20 has held = 2. A new run at 13:05 sends it with runs = 2 + 1 = 3 and starts again from
    // zero. An unknown key gets a fresh entry, so runs = 0 + 1 = 1.
    Entry& entry = entry_for(key, now);
    // A run that held an event back and now sends one is counted once.
    decision.runs = entry.held + (counted ? 0 : 1);
    entry.sent = now;
    entry.held = 0;
  }
  // Marked even if the save below fails, as the entry in memory has changed already.
  counted_.insert(key);
  if (Result<void> saved = save(); !saved) {
    decision.unsaved = std::move(saved).error();
  }
  return decision;
}

Entry& Filter::entry_for(const std::string& key,
                         std::chrono::system_clock::time_point now) {
  auto found = std::ranges::find(state_.entries, key, &Entry::key);
  if (found != state_.entries.end()) {
    return *found;
  }
  // Makes room before adding, so the list stays within the limit parse accepts. The dropped
  // entry's held count goes with it. The returned reference holds only until the list next
  // changes.
  if (state_.entries.size() >= kMaxEntries) {
    state_.entries.erase(
        std::ranges::min_element(state_.entries, {}, &Entry::sent));
  }
  state_.entries.push_back({key, now, 0});
  return state_.entries.back();
}

Result<void> Filter::save() const {
  // Writes every entry, so a change that an earlier failed save left in memory goes out with the
  // next one that succeeds.
  const std::string text = render(state_);
  Result<void> written =
      fs::write_atomically(path_ + ".tmp", path_, 0644, fs::Sync::contents,
                           [&text](int fd) { return fs::write_all(fd, text); });
  if (!written) {
    return fail("Failed to write " + path_, std::move(written).error());
  }
  return {};
}

}  // namespace tarnvik::sentry_repeat
