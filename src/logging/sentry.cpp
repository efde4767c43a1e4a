/*
 * Parses a DSN, renders events as envelope text and posts them to Sentry over libcurl.
 * capture_event() builds the whole envelope on the caller's thread and queues it; run_sender(), on
 * the client's own thread, takes one at a time and hands it to send(). mutex_ guards the queue,
 * the sending flag, the drop count and the rate-limit deadline. wake_ tells the sender of work or
 * of the end, idle_ tells flush() that a transfer is over. The destructor abandons what is still
 * queued, so flush() has to come first.
 */
#include "logging/sentry.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "net/curl_easy.hpp"
#include "util/ascii.hpp"
#include "util/json_quote.hpp"
#include "version.hpp"

namespace tarnvik::sentry {
namespace {

// Events queued beyond this are dropped rather than held in memory; a run's
// records, even a few hundred, stay well below it.
constexpr std::size_t kQueueLimit = 1000;
constexpr long kConnectTimeoutMs = 10'000;
// Covers the whole transfer, the connecting included.
constexpr long kTransferTimeoutMs = 30'000;
constexpr std::chrono::seconds kDefaultRetryAfter{60};

bool all_digits(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (!ascii::is_digit(c)) {
      return false;
    }
  }
  return true;
}

// Characters that no part of a DSN may hold unencoded.
bool has_forbidden_character(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters. As unsigned values they pass.
    if (byte <= 0x20 || byte == 0x7F || c == '\\' || c == '"' || c == '<' ||
        c == '>' || c == '`' || c == '{' || c == '}' || c == '|' || c == '^') {
      return true;
    }
  }
  return false;
}

// Splits "host[:port]" (host possibly a bracketed IPv6 address).
Result<Dsn> parse_host_port(std::string_view host_port, Dsn dsn) {
  // Expects dsn.scheme to be set in lower case already, for the default port check below. "host:"
  // with nothing after the colon counts as having no port.
  std::string_view host = host_port;
  std::string_view port;
  if (host_port.starts_with('[')) {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) {
      return fail("invalid IPv6 address");
    }
    // The brackets stay part of the host, so envelope_url() can append ":port" to it: "[::1]:9000"
    // gives host "[::1]" and port "9000".
    host = host_port.substr(0, close + 1);
    std::string_view rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return fail("invalid host");
      }
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = host_port.find(':');
    if (colon != std::string_view::npos) {
      host = host_port.substr(0, colon);
      port = host_port.substr(colon + 1);
    }
  }
  if (host.empty()) {
    return fail("missing host");
  }
  dsn.host = ascii::lower(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] =
        std::from_chars(port.data(), port.data() + port.size(), value);
    // "80a" fails the digit check, 65536 the range check, and a number too large for unsigned sets
    // ec.
    if (!all_digits(port) || ec != std::errc() ||
        end != port.data() + port.size() || value > 65535) {
      return fail("invalid port number");
    }
    // A default port is left unset, so https with ":443" and https without a port give equal Dsn
    // values and the same URL.
    bool default_port = (dsn.scheme == "http" && value == 80) ||
                        (dsn.scheme == "https" && value == 443);
    if (!default_port) {
      dsn.port = static_cast<std::uint16_t>(value);
    }
  }
  return dsn;
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  using std::chrono::days;
  using std::chrono::floor;
  using std::chrono::microseconds;
  // floor rounds towards the past even before 1970, so the time of day is not negative. A time 1.5
  // s after the epoch gives "1970-01-01T00:00:01.500000Z".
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
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    // A signal may interrupt the call before it has delivered anything; that is no failure, so it
    // is tried again. Any other error, or no bytes at all, leads to the fallback below.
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
    // Overwrites all 16 bytes, those already filled too. Each step takes the top byte, because the
    // low bits of such a generator repeat after short periods.
    for (unsigned char& byte : bytes) {
      mix = mix * 6364136223846793005ull + 1442695040888963407ull;
      byte = static_cast<unsigned char>(mix >> 56);
    }
  }
  return bytes;
}

std::string new_event_id() {
  std::array<unsigned char, 16> bytes = random_bytes();
  // The upper half of byte 6 becomes 4 (0xAB turns into 0x4B) and the top two bits of byte 8
  // become 10 (0xFF turns into 0xBF). The 13th hex digit is thus 4 and the 17th one of 8, 9, a, b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // v4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122
  std::string id;
  for (unsigned char byte : bytes) {
    id += fmt::format("{:02x}", byte);
  }
  return id;
}

// Without a write callback libcurl prints the response body to standard output. Returning less
// than the full size would make it fail the transfer.
size_t discard_body(char*, size_t size, size_t count, void*) {
  return size * count;
}

// A non-zero result makes curl_easy_perform() give up. It runs on the sender's thread without
// mutex_, which is why stopping_ is atomic.
int abort_when_stopping(void* stopping, curl_off_t, curl_off_t, curl_off_t,
                        curl_off_t) {
  return static_cast<std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

// Trust what OpenSSL trusts by default: the system's roots, or those that
// SSL_CERT_FILE and SSL_CERT_DIR name.
CURLcode use_default_verify_paths(CURL*, void* context, void*) {
  // The cast relies on libcurl using OpenSSL as its TLS library. A result other than CURLE_OK
  // fails the transfer.
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(context)) == 1
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

// Reads the header as a number of seconds. "120" gives 120 s; the header's other form, an HTTP
// date, starts with a letter, does not parse and gives the default of 60 s, as a missing or
// negative value does.
std::chrono::seconds retry_after(CURL* handle) {
  curl_header* header = nullptr;
  if (curl_easy_header(handle, "Retry-After", 0, CURLH_HEADER, -1, &header) !=
      CURLHE_OK) {
    return kDefaultRetryAfter;
  }
  std::string_view value = header->value;
  long long seconds = 0;
  auto [end, ec] =
      std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || seconds < 0) {
    return kDefaultRetryAfter;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

std::string Dsn::envelope_url() const {
  std::string authority = port ? fmt::format("{}:{}", host, *port) : host;
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, authority, path,
                     project_id);
}

// The keys go in as they stand in the DSN, without percent-decoding. For a Dsn from parse_dsn()
// they hold no spaces or line breaks, since has_forbidden_character() refuses those.
std::string Dsn::auth_header() const {
  std::string header =
      fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}",
                  version::kName, version::kVersion, public_key);
  if (secret_key) {
    header += ", sentry_secret=" + *secret_key;
  }
  return header;
}

Result<Dsn> parse_dsn(std::string_view text) {
  std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    return fail("not an absolute URL");
  }
  if (has_forbidden_character(text)) {
    return fail("invalid character in URL");
  }
  Dsn dsn;
  dsn.scheme = ascii::lower(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return fail("unsupported scheme \"" + dsn.scheme + "\"");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  // Query and fragment are cut off, though the character check above has covered them too. Where a
  // separator is not found, npos makes substr() take the rest, here and for the authority.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::size_t path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path =
      path_start == std::string_view::npos ? "" : rest.substr(path_start);

  // The last "@" separates the keys from the host, so an earlier one stays in the user info.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return fail("missing public key");
  }
  std::string_view user_info = authority.substr(0, at);
  std::size_t colon = user_info.find(':');
  dsn.public_key = std::string(user_info.substr(0, colon));
  if (dsn.public_key.empty()) {
    return fail("missing public key");
  }
  // "key:" with nothing after the colon counts as having no secret key.
  if (colon != std::string_view::npos && colon + 1 < user_info.size()) {
    dsn.secret_key = std::string(user_info.substr(colon + 1));
  }
  Result<Dsn> with_host = parse_host_port(authority.substr(at + 1), dsn);
  if (!with_host) {
    return with_host;
  }
  dsn = std::move(*with_host);

  // "/prefix/42/" is cut to "/prefix/42", then split at its last slash into path "/prefix" and
  // project id "42". "/42" gives an empty path, and "/" alone ends as a missing project id.
  while (path.ends_with('/')) {
    path.remove_suffix(1);
  }
  std::size_t last = path.rfind('/');
  std::string_view project =
      last == std::string_view::npos ? path : path.substr(last + 1);
  if (project.empty()) {
    return fail("missing project id");
  }
  dsn.project_id = std::string(project);
  dsn.path =
      std::string(path.substr(0, last == std::string_view::npos ? 0 : last));
  return dsn;
}

// Leaves server_name, tags and fingerprint empty; capture_event() fills in the first two from the
// client's options.
Event make_event(std::string level, std::string message, std::string logger) {
  Event event;
  event.event_id = new_event_id();
  event.timestamp = std::chrono::system_clock::now();
  event.level = std::move(level);
  event.message = std::move(message);
  event.logger = std::move(logger);
  return event;
}

std::vector<std::string> fingerprint(std::string_view logger,
                                     std::string_view message) {
  std::string fixed;
  fixed.reserve(message.size());
  // The index moves inside the body, by one character or by a whole run of digits. "took 3.5 s on
  // port 8080" becomes "took <n>.<n> s on port <n>".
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
  // gethostname() need not end a truncated name with a zero byte. The buffer starts zeroed and its
  // last byte is kept out of the call, so the text is terminated either way.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return "";
  }
  return name;
}

// Each field after the first brings its own leading comma, so an optional one can be left out
// without breaking the JSON.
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

std::string envelope(const Event& event, std::string_view release) {
  std::string payload = event_json(event, release);
  std::string header = "{\"event_id\":";
  json_quote::append_quoted(header, event.event_id,
                            json_quote::Form::json_lossy);
  header += "}\n";
  // The length counts the payload's bytes without the closing line feed, so the payload must not
  // change once it is measured.
  return header +
         fmt::format("{{\"type\":\"event\",\"length\":{}}}\n", payload.size()) +
         payload + "\n";
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!options_.dsn) {
    return;
  }
  // url_ and auth_ must be complete before the thread starts, as the sender reads them without the
  // lock. Without a DSN there is no thread and libcurl is not set up here.
  curl_easy::global_init();
  url_ = options_.dsn->envelope_url();
  auth_ = "X-Sentry-Auth: " + options_.dsn->auth_header();
  sender_ = std::thread([this] { run_sender(); });
}

Client::~Client() {
  {
    // The lock is needed although stopping_ is atomic: set between the sender's check and its
    // wait, the flag would go unnoticed, the wake-up would be lost and join() would hang.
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
  // An event's own tags replace the client's as a whole; the two sets are not merged.
  if (full.tags.empty()) {
    full.tags = options_.tags;
  }
  // Built before the lock is taken, so that rendering does not hold up the sender or other
  // callers.
  std::string body = envelope(full, options_.release);
  {
    std::lock_guard lock(mutex_);
    // The event in transfer has left the queue and does not count towards the limit. retry_after_
    // starts at the clock's epoch, so it holds nothing back until a 429 moves it.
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
  // The last event leaves the queue before it is sent, hence the check of sending_. True says that
  // nothing is pending, not that events were accepted; unsent() tells that.
  return idle_.wait_for(lock, timeout,
                        [this] { return queue_.empty() && !sending_; });
}

std::size_t Client::unsent() const {
  std::lock_guard lock(mutex_);
  // dropped_ runs over the client's whole life and is not reset. With 2 dropped, 3 queued and 1 in
  // transfer the result is 6, and it can fall as events are accepted.
  return dropped_ + queue_.size() + (sending_ ? 1 : 0);
}

void Client::run_sender() {
  curl_easy::Easy handle(curl_easy_init());
  for (;;) {
    std::string body;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping comes before a filled queue: what is left there is not sent.
      if (stopping_) {
        return;
      }
      body = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the removal, or flush() could see an empty queue and no
      // transfer while this event is still in hand.
      sending_ = true;
    }
    // Runs without mutex_, which send() takes itself on a 429 and which capture_event() must not
    // wait for during a transfer. Without a handle each event counts as dropped, so the queue
    // still drains and flush() can end.
    bool accepted = handle != nullptr && send(handle.get(), body);
    {
      std::lock_guard lock(mutex_);
      sending_ = false;
      if (!accepted) {
        ++dropped_;
      }
    }
    idle_.notify_all();
  }
}

bool Client::send(void* curl, const std::string& body) {
  // Options start afresh for every event; only the connection is kept.
  CURL* h = curl;
  curl_easy_reset(h);
  // libcurl does not copy this list, so it has to live until the transfer is over. "Expect:" with
  // no value removes the header libcurl may add to larger posts, which would make it wait for the
  // server's go-ahead.
  curl_easy::Headers headers;
  for (const char* line :
       {auth_.c_str(), "Content-Type: application/x-sentry-envelope",
        "Expect:"}) {
    // The list's head may come back unchanged, so it is handed over rather
    // than reset onto itself.
    curl_slist* head = headers.release();
    curl_slist* grown = curl_slist_append(head, line);
    // A failed append leaves the old list as it was, and release() has given up its ownership, so
    // it is freed by hand.
    if (grown == nullptr) {
      curl_slist_free_all(head);
      return false;
    }
    headers.reset(grown);
  }
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps the pointer without copying, so body must outlive the transfer. The size is
  // passed on its own, so libcurl need not look for a terminating zero.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_body);
  // Keeps libcurl from using signals for its time-outs, which would affect the process's other
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Clears the bundle and directory set when libcurl was built, so that the roots come from
  // use_default_verify_paths().
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_default_verify_paths);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
  // Progress calls are off by default; without this line abort_when_stopping() would not run and
  // the destructor could wait for the full transfer time-out.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abort_when_stopping);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stopping_);
  // An HTTP error status still counts as CURLE_OK here, so 429 and 500 go on to the checks below.
  // A failed event is not queued again.
  if (curl_easy_perform(h) != CURLE_OK) {
    return false;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 429) {
    // With a wait of 120 s and 5 events queued, dropped_ grows by 5 here and by 1 in run_sender()
    // for the refused event, and capture_event() drops new ones for 120 s.
    std::chrono::seconds wait = retry_after(h);
    std::lock_guard lock(mutex_);
    retry_after_ = std::chrono::steady_clock::now() + wait;
    // What is queued would be refused as well.
    dropped_ += queue_.size();
    queue_.clear();
  }
  // Redirects are not followed, so a 3xx answer counts as a refusal too.
  return status >= 200 && status < 300;
}

}  // namespace tarnvik::sentry
