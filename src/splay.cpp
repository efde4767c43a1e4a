#include "splay.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>

#include "util/fs.hpp"
#include "util/signals.hpp"

namespace tarnvik::splay {
namespace {

// machine-id(5) asks that the id itself not be used as an identifier: it
// only keys the HMAC, with a purpose of our own in the message.
constexpr std::string_view kPurpose = "tarnvik splay\n";
constexpr std::size_t kMachineIdLimit = 4096;

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

std::string this_host_name() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    return {};
  }
  return name.data();
}

}  // namespace

std::string host_identity(const std::string& machine_id_path) {
  Result<std::string> text = fs::read_file(machine_id_path, kMachineIdLimit);
  if (text) {
    std::string id = first_line(*text);
    if (!id.empty()) {
      return id;
    }
  }
  return this_host_name();
}

std::chrono::milliseconds delay_for(std::string_view host,
                                    std::string_view alert_dir,
                                    std::chrono::seconds period) {
  const auto span = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(period).count());
  if (span == 0) {
    return std::chrono::milliseconds(0);
  }
  std::string message(kPurpose);
  message += alert_dir;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  // HMAC() wants a valid pointer even for a key of length zero.
  const char* key = host.empty() ? "" : host.data();
  if (HMAC(EVP_sha256(), key, static_cast<int>(host.size()),
           reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), mac.data(), &length) == nullptr ||
      length < sizeof(std::uint64_t)) {
    return std::chrono::milliseconds(0);
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(value); ++i) {
    value = (value << CHAR_BIT) | mac[i];
  }
  // The bias of the modulo is below 2^-40 for any period that fits a day.
  return std::chrono::milliseconds(static_cast<std::int64_t>(value % span));
}

bool wait(std::chrono::milliseconds delay) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + delay;
  while (!signals::stop_requested()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      return true;
    }
    // A negative descriptor (no handler installed) is skipped by poll(),
    // which then only sleeps.
    pollfd stop{signals::stop_fd(), POLLIN, 0};
    int ready = ::poll(&stop, 1,
                       static_cast<int>(std::min<std::int64_t>(
                           left.count(), std::numeric_limits<int>::max())));
    if (ready < 0 && errno != EINTR) {
      return true;  // Nothing to wait with: the run goes on.
    }
  }
  return false;
}

}  // namespace tarnvik::splay
