// The URL parser and the client's URL checks on any text. A parsed URL's
// request target parses back to the same text; the client takes
// a URL exactly when it parses with a host and an http or https scheme, and
// otherwise refuses it with one of its three messages.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_util.hpp"
#include "net/url.hpp"
#include "pelloran_api_jrpc/client.hpp"

namespace {

namespace url = tarnvik::url;
namespace jrpc = tarnvik::pelloran_api_jrpc;
using tarnvik::fuzz::check;

void stable(const std::string& text) {
  tarnvik::Result<url::Url> again = url::parse(text);
  check(again.has_value(), "a serialised URL does not parse");
  check(again->request_target() == text,
        "serialising again gives another text");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A small trust store, so that an https URL costs no system-store load.
  ::setenv("SSL_CERT_FILE", TARNVIK_FUZZ_TRUST_ANCHOR, 1);
  ::unsetenv("SSL_CERT_DIR");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnvik::Result<url::Url> parsed = url::parse(text);
  if (parsed) {
    stable(parsed->request_target());
    check(parsed->scheme == url::parse(parsed->request_target())->scheme,
          "the scheme changed on the way");
  } else {
    check(!parsed.error().message().empty(), "a parse error without text");
  }

  std::expected<jrpc::PelloranApiRpcClient, jrpc::Error> client =
      jrpc::PelloranApiRpcClient::create("key", "team", text);
  bool usable = parsed && parsed->host &&
                (parsed->scheme == "http" || parsed->scheme == "https");
  check(client.has_value() == usable, "the client's checks disagree");
  if (!client) {
    const tarnvik::Error error = client.error().to_error();
    check(client.error().kind() == jrpc::Kind::JsonRpc &&
              error.causes().size() == 1 &&
              error.message() == "JsonRpc failure: " + error.causes()[0] &&
              jrpc::debug_text(client.error()).starts_with("JsonRpc(\""),
          "a URL fault that is no JsonRpc error");
    std::string message = error.message();
    check(message.starts_with("JsonRpc failure: Invalid URL: ") ||
              message == "JsonRpc failure: Invalid host" ||
              message ==
                  "JsonRpc failure: URL scheme not supported, expects 'http' "
                  "or 'https'",
          "a URL fault under another message");
  }
  return 0;
}
