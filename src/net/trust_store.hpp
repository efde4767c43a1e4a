#pragma once

#include <string>

#include "util/error.hpp"

// The trust anchors for verifying TLS servers, where OpenSSL's default paths
// find them.
namespace tarnvik::trust_store {

// Every usable certificate of SSL_CERT_FILE (or the default bundle) and of
// each directory of SSL_CERT_DIR (':' separated, or the default one), as one
// PEM text. Errors: "could not load platform certs: <system error>" when a
// named store cannot be read, "no CA certificates found" when nothing in it
// is usable. Certificates that do not parse are skipped.
Result<std::string> read_platform_certs();

}  // namespace tarnvik::trust_store
