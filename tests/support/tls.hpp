#pragma once

#include <string>
#include <vector>

#include "support/files.hpp"

namespace tarnvik::test {

// PEM files of a small test PKI, made with the openssl command line.
struct TestPki {
  std::string ca_cert;  // The test CA; trust it through SSL_CERT_FILE.
  // Signed by the test CA, valid for 127.0.0.1, ::1 and localhost.
  std::string server_cert;
  std::string server_key;
  // Signed by the test CA, valid only for "other.invalid".
  std::string other_host_cert;
  std::string other_host_key;
  // Valid for 127.0.0.1 and localhost, but signed by a CA nobody trusts.
  std::string untrusted_cert;
  std::string untrusted_key;
  // Signed by the test CA for 127.0.0.1 and localhost, but expired.
  std::string expired_cert;
  std::string expired_key;
};

// Makes the PKI inside `dir` (keys are P-256, certificates valid two days).
// Fails the current test if openssl fails.
TestPki make_test_pki(const TempDir& dir);

// Points SSL_CERT_FILE at `ca_file` (and SSL_CERT_DIR at an empty place)
// while it lives, so only that CA is trusted; restores the old values.
class TrustOnly {
 public:
  explicit TrustOnly(const std::string& ca_file);
  ~TrustOnly();
  TrustOnly(const TrustOnly&) = delete;
  TrustOnly& operator=(const TrustOnly&) = delete;

 private:
  struct Saved {
    bool set = false;
    std::string value;
  };
  Saved file_;
  Saved dir_;
};

// Trust stores no certificate can come from, each with the reason the
// store is refused: "could not load platform certs: ..." or "no CA
// certificates found". Fixed paths, so death tests can use them.
struct UnusableStore {
  std::string file;
  std::string message;
};
std::vector<UnusableStore> unusable_stores();

}  // namespace tarnvik::test
