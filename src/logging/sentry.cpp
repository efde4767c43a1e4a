/*
 * Turns events into Sentry envelopes and posts them from one background thread, so the logging
 * thread does not wait for the network. Client::capture_event() fills in the client's defaults,
 * serialises the event and queues the text; run_sender() takes the texts in order and passes each
 * to send(). The queue, the dropped count, the sending flag and the retry time are shared under
 * one mutex, with wake_ rousing the sender and idle_ rousing flush(). Call flush() before
 * destroying a client, as the destructor does not wait for the queue to empty.
 */
#include "logging/sentry.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "net/curl_easy.hpp"
#include "net/trust_store.hpp"
#include "util/ascii.hpp"
#include "util/json_quote.hpp"
#include "version.hpp"

namespace tarnvik::sentry {
namespace {

// Events queued beyond this are dropped rather than held in memory; a run's
// records, even a few hundred, stay well below it.
constexpr std::size_t kQueueLimit = 1000;
constexpr std::chrono::milliseconds kConnectTimeout{10'000};
constexpr std::chrono::milliseconds kTransferTimeout{30'000};
// Used after a 429 answer whose Retry-After is absent or not a usable number of seconds.
constexpr std::chrono::seconds kDefaultRetryAfter{60};

std::string rfc3339(std::chrono::system_clock::time_point time) {
  using std::chrono::days;
  using std::chrono::floor;
  using std::chrono::microseconds;
  // Cut to microseconds so the fraction fits its six padded digits: 1.5 seconds after the epoch
  // gives 1970-01-01T00:00:01.500000Z.
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss clock{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                     static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

std::array<unsigned char, 16> random_bytes() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // The call may be interrupted or deliver fewer bytes than asked, so the loop goes on from
    // `filled`. Any other failure leaves the loop and the fallback below overwrites all 16 bytes.
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled < bytes.size()) {
    // Without the kernel's generator an id only has to be unique enough:
    // the two clocks in nanoseconds, spread over the bytes.
    std::uint64_t mix =
        static_cast<std::uint64_t>(
            std::chrono::system_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(
             std::chrono::steady_clock::now().time_since_epoch().count())
         << 17);
    for (unsigned char& byte : bytes) {
      // One step of a linear congruential generator, with the multiplication wrapping at 64 bits.
      // The top byte is taken because the low bits of such a generator repeat after short periods.
      mix = mix * 6364136223846793005ull + 1442695040888963407ull;
      byte = static_cast<unsigned char>(mix >> 56);
    }
  }
  return bytes;
}

std::string new_event_id() {
  std::array<unsigned char, 16> bytes = random_bytes();
  // The masks fix the version and variant bits of a UUID and keep the rest: 0xAB in byte 6 becomes
  // 0x4B, and 0xFF in byte 8 becomes 0xBF. The id is then written as 32 hex digits without dashes.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // v4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122
  std::string id;
  for (unsigned char byte : bytes) {
    id += fmt::format("{:02x}", byte);
  }
  return id;
}

// Reports the whole block as consumed; a smaller number would make libcurl abort the transfer with
// a write error.
size_t discard_body(char*, size_t size, size_t count, void*) {
  return size * count;
}

std::chrono::seconds retry_after(CURL* handle) {
  curl_header* header = nullptr;
  // The -1 selects the last request of the transfer, so after a redirect the final answer counts.
  // The header belongs to the handle and must be read before the handle's next transfer.
  if (curl_easy_header(handle, "Retry-After", 0, CURLH_HEADER, -1, &header) !=
      CURLHE_OK) {
    return kDefaultRetryAfter;
  }
  std::string_view value = header->value;
  long long seconds = 0;
  auto [end, ec] =
      std::from_chars(value.data(), value.data() + value.size(), seconds);
  // "120" gives 120 seconds. The header's date form starts with a letter and fails to parse, and a
  // number out of range fails as well; both fall back to the default.
  if (ec != std::errc() || seconds < 0) {
    return kDefaultRetryAfter;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

Event make_event(std::string level, std::string message, std::string logger) {
  Event event;
  event.event_id = new_event_id();
  event.timestamp = std::chrono::system_clock::now();
  event.level = std::move(level);
  event.message = std::move(message);
  event.logger = std::move(logger);
  return event;
}

// Replaces each run of digits by one mark, so messages that differ only in their numbers group
// together: "disk 3 at 97%" and "disk 12 at 8%" both become "disk <n> at <n>%". The logger name
// stays as it is, digits included.
std::vector<std::string> fingerprint(std::string_view logger,
                                     std::string_view message) {
  std::string fixed;
  fixed.reserve(message.size());
  for (std::size_t i = 0; i < message.size();) {
    if (!ascii::is_digit(message[i])) {
      fixed += message[i++];
      continue;
    }
    fixed += "<n>";
    while (i < message.size() && ascii::is_digit(message[i])) {
      ++i;
    }
  }
  return {std::string(logger), std::move(fixed)};
}

std::string host_name() {
  char name[256] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the name ends in a
  // null even when it is cut short. On failure the empty name makes event_json() leave out
  // server_name.
  if (::gethostname(name, sizeof name - 1) != 0) {
    return "";
  }
  return name;
}

// Builds the object by hand, with each variable text passed through append_quoted(). Server name,
// tags and fingerprint are left out when empty; the other members are always present.
std::string event_json(const Event& event, std::string_view release) {
  std::string json = "{\"event_id\":";
  json_quote::append_quoted(json, event.event_id, json_quote::Form::json_lossy);
  json += ",\"timestamp\":";
  json_quote::append_quoted(json, rfc3339(event.timestamp),
                            json_quote::Form::json_lossy);
  json += ",\"level\":";
  json_quote::append_quoted(json, event.level, json_quote::Form::json_lossy);
  json += ",\"message\":";
  json_quote::append_quoted(json, event.message, json_quote::Form::json_lossy);
  json += ",\"logger\":";
  json_quote::append_quoted(json, event.logger, json_quote::Form::json_lossy);
  if (!event.server_name.empty()) {
    json += ",\"server_name\":";
    json_quote::append_quoted(json, event.server_name,
                              json_quote::Form::json_lossy);
  }
  if (!event.tags.empty()) {
    json += ",\"tags\":{";
    for (std::size_t i = 0; i < event.tags.size(); ++i) {
      json += i == 0 ? "" : ",";
      json_quote::append_quoted(json, event.tags[i].first,
                                json_quote::Form::json_lossy);
      json += ":";
      json_quote::append_quoted(json, event.tags[i].second,
                                json_quote::Form::json_lossy);
    }
    json += "}";
  }
  if (!event.fingerprint.empty()) {
    json += ",\"fingerprint\":[";
    for (std::size_t i = 0; i < event.fingerprint.size(); ++i) {
      json += i == 0 ? "" : ",";
      json_quote::append_quoted(json, event.fingerprint[i],
                                json_quote::Form::json_lossy);
    }
    json += "]";
  }
  json += ",\"platform\":\"native\",\"release\":";
  json_quote::append_quoted(json, release, json_quote::Form::json_lossy);
  json += ",\"sdk\":{\"name\":";
  json_quote::append_quoted(json, version::kName, json_quote::Form::json_lossy);
  json += ",\"version\":";
  json_quote::append_quoted(json, version::kVersion,
                            json_quote::Form::json_lossy);
  json += "}}";
  return json;
}

// An envelope is a header line, an item header line and the payload. The length counts the
// payload's bytes without the line feed that follows it, so it must be taken from the finished
// text.
std::string envelope(const Event& event, std::string_view release) {
  std::string payload = event_json(event, release);
  std::string header = "{\"event_id\":";
  json_quote::append_quoted(header, event.event_id,
                            json_quote::Form::json_lossy);
  header += "}\n";
  return header +
         fmt::format("{{\"type\":\"event\",\"length\":{}}}\n", payload.size()) +
         payload + "\n";
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!options_.dsn) {
    return;
  }
  curl_easy::global_init();
  url_ = options_.dsn->envelope_url();
  auth_ = "X-Sentry-Auth: " + options_.dsn->auth_header();
  if (options_.dsn->scheme == "https") {
    // Read once, here, as the service client reads it. Without anchors
    // nothing is trusted: every event then fails and counts as unsent.
    Result<std::string> anchors = trust_store::read_platform_certs();
    if (anchors) {
      anchors_ = std::move(*anchors);
    }
  }
  // Started last, because the thread reads url_, auth_ and anchors_ without a lock. They must be
  // complete by now and stay unchanged afterwards.
  sender_ = std::thread([this] { run_sender(); });
}

Client::~Client() {
  {
    // The flag is set under the mutex so the sender cannot test it, miss the notification and then
    // sleep for good, which would hang the join below.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (sender_.joinable()) {
    sender_.join();
  }
}

void Client::capture_event(const Event& event) {
  if (!options_.dsn) {
    return;
  }
  Event full = event;
  if (full.server_name.empty()) {
    full.server_name = options_.server_name;
  }
  if (full.tags.empty()) {
    full.tags = options_.tags;
  }
  // Serialised before the lock is taken, so a long message does not hold up the sender or other
  // callers.
  std::string body = envelope(full, options_.release);
  {
    std::lock_guard lock(mutex_);
    // With 1000 texts waiting, the next one is dropped and counted. The same happens to each event
    // that arrives before the retry time the server asked for has passed.
    if (queue_.size() >= kQueueLimit ||
        std::chrono::steady_clock::now() < retry_after_) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(body));
  }
  wake_.notify_one();
}

bool Client::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, as the event being sent has already left it. Without a DSN
  // nothing is ever queued, so there is nothing to wait for.
  return idle_.wait_for(lock, timeout,
                        [this] { return queue_.empty() && !sending_; });
}

std::size_t Client::unsent() const {
  std::lock_guard lock(mutex_);
  // With 2 dropped, 3 queued and one being sent this gives 6. The number goes down again when a
  // waiting event is accepted.
  return dropped_ + queue_.size() + (sending_ ? 1 : 0);
}

void Client::run_sender() {
  curl_easy::Easy handle = curl_easy::make_easy();
  curl_easy::Headers headers;
  bool ready = handle != nullptr;
  // The bare "Expect:" removes that header, so libcurl does not pause before a larger body to wait
  // for a 100 Continue.
  for (const char* line :
       {auth_.c_str(), "Content-Type: application/x-sentry-envelope",
        "Expect:"}) {
    ready = ready && curl_easy::add_header(headers, line);
  }
  if (ready) {
    curl_easy::Settings settings;
    settings.url = url_;
    // Sentry is often outside the network, behind the proxy the
    // environment names.
    settings.proxy = curl_easy::Proxy::environment;
    settings.headers = headers.get();
    settings.anchors = anchors_;
    settings.connect_timeout = kConnectTimeout;
    settings.stop = &stopping_;
    ready = curl_easy::set_up(handle.get(), settings).has_value();
  }
  for (;;) {
    std::string body;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue, so stopping leaves the remaining events unsent.
      if (stopping_) {
        return;
      }
      body = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the removal, so unsent() and flush() see the event either in
      // the queue or as being sent, with no gap between.
      sending_ = true;
    }
    // A handle libcurl would not set up sends nothing; each event counts.
    bool accepted = ready && send(handle.get(), body);
    {
      std::lock_guard lock(mutex_);
      sending_ = false;
      // Counting the loss in the same locked step that clears sending_ keeps unsent() unchanged
      // for a refused event.
      if (!accepted) {
        ++dropped_;
      }
    }
    idle_.notify_all();
  }
}

// Must be called without mutex_ held, since a 429 answer locks it here.
bool Client::send(void* curl, const std::string& body) {
  // Over the one handle, so the connection is kept between events.
  CURL* h = curl;
  curl_easy::Exchange exchange;
  exchange.post_body = &body;
  exchange.sink = &discard_body;
  exchange.timeout = kTransferTimeout;
  Result<curl_easy::Outcome> outcome = curl_easy::perform(h, exchange);
  if (!outcome || outcome->code != CURLE_OK) {
    return false;
  }
  long status = outcome->status;
  if (status == 429) {
    std::chrono::seconds wait = retry_after(h);
    std::lock_guard lock(mutex_);
    retry_after_ = std::chrono::steady_clock::now() + wait;
    // What is queued would be refused as well.
    dropped_ += queue_.size();
    // The refused event itself is not in the queue: with 4 waiting, 4 are counted here and
    // run_sender() adds the fifth after the false result.
    queue_.clear();
  }
  return status >= 200 && status < 300;
}

}  // namespace tarnvik::sentry
