// The DSN parser on any text. What it accepts has a public key, a host and
// a project id; it is written back to a DSN that parses to the same parts;
// and the envelope address and the auth header it gives hold no control
// character or space, so no text can split a request line or a header.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.hpp"
#include "logging/sentry.hpp"

namespace {

namespace sentry = tarnvik::sentry;
using tarnvik::fuzz::check;

std::string dsn_text(const sentry::Dsn& dsn) {
  std::string text = dsn.scheme + "://" + dsn.public_key;
  if (dsn.secret_key) {
    text += ":" + *dsn.secret_key;
  }
  text += "@" + dsn.host;
  if (dsn.port) {
    text += ":" + std::to_string(*dsn.port);
  }
  return text + dsn.path + "/" + dsn.project_id;
}

bool clean(std::string_view text, bool spaces_allowed) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || (!spaces_allowed && c == ' ')) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnvik::Result<sentry::Dsn> dsn = sentry::parse_dsn(text);
  if (!dsn) {
    check(!dsn.error().message().empty(), "a DSN error without text");
    return 0;
  }
  check(dsn->scheme == "http" || dsn->scheme == "https", "a foreign scheme");
  check(!dsn->public_key.empty(), "no public key");
  check(!dsn->host.empty(), "no host");
  check(!dsn->project_id.empty(), "no project id");
  check(dsn->project_id.find('/') == std::string::npos,
        "a project id holding a slash");
  tarnvik::Result<sentry::Dsn> again = sentry::parse_dsn(dsn_text(*dsn));
  check(again.has_value(), "a written DSN does not parse");
  check(*dsn == *again, "a written DSN parses to other parts");
  check(clean(dsn->envelope_url(), false),
        "the envelope address holds a control character or a space");
  check(clean(dsn->auth_header(), true),
        "the auth header holds a control character");
  return 0;
}
