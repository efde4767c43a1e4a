/*
 * Makes a throwaway set of CAs and server certificates with the openssl tool, and controls through
 * the environment which CA file OpenSSL reads. make_test_pki() creates both CAs first, since each
 * leaf is signed with a CA key already on disk; the returned paths repeat the names passed to the
 * helpers. TrustOnly changes variables of the whole process, so it must be in place before the
 * code under test looks them up.
 */
#include "support/tls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarnvik::test {
namespace {

// Single quotes for sh; temporary directories never hold one, but a path
// that did would otherwise split the command.
std::string sh_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped one and opens it again, because sh has no escape inside
      // single quotes: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool run(const std::string& command) {
  std::string full = command + " >/dev/null 2>&1";
  int status = std::system(full.c_str());
  // ADD_FAILURE marks the test as failed but does not stop it, so the caller learns of the failure
  // from the result.
  if (status != 0) {
    ADD_FAILURE() << "openssl failed: " << command;
    return false;
  }
  return true;
}

const char kKeyOptions[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";

bool make_ca(const TempDir& dir, const std::string& name) {
  return run("openssl req -x509 " + std::string(kKeyOptions) +
             " -nodes -days 2 -subj " + sh_quote("/CN=Tarnvik test " + name) +
             " -addext basicConstraints=critical,CA:TRUE" +
             " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
             sh_quote(dir / (name + ".key")) + " -out " +
             sh_quote(dir / (name + ".pem")));
}

// `days` -1 gives a certificate that ended a day before it began: expired.
bool make_leaf(const TempDir& dir, const std::string& ca,
               const std::string& name, const std::string& alt_names,
               int days = 2) {
  std::string ext = dir / (name + ".ext");
  // By default openssl x509 does not copy extensions from a request, so they are given in this
  // file when signing.
  write_file(ext, "subjectAltName=" + alt_names +
                      "\nbasicConstraints=CA:FALSE"
                      "\nkeyUsage=critical,digitalSignature"
                      "\nextendedKeyUsage=serverAuth\n");
  std::string csr = dir / (name + ".csr");
  if (!run("openssl req -new " + std::string(kKeyOptions) + " -nodes -subj " +
           sh_quote("/CN=" + name) + " -keyout " +
           sh_quote(dir / (name + ".key")) + " -out " + sh_quote(csr))) {
    return false;
  }
  // OpenSSL 3 picks a random serial number when none is given.
  return run("openssl x509 -req -days " + std::to_string(days) + " -in " +
             sh_quote(csr) + " -CA " + sh_quote(dir / (ca + ".pem")) +
             " -CAkey " + sh_quote(dir / (ca + ".key")) + " -extfile " +
             sh_quote(ext) + " -out " + sh_quote(dir / (name + ".pem")));
}

}  // namespace

TestPki make_test_pki(const TempDir& dir) {
  const std::string local = "IP:127.0.0.1,IP:::1,DNS:localhost";
  make_ca(dir, "ca");
  make_ca(dir, "stranger-ca");
  make_leaf(dir, "ca", "server", local);
  // The next three leaves each differ from the server's in one checked property: the host name,
  // the issuer and the validity dates.
  make_leaf(dir, "ca", "other-host", "DNS:other.invalid");
  make_leaf(dir, "stranger-ca", "untrusted", local);
  make_leaf(dir, "ca", "expired", local, -1);
  return TestPki{
      .ca_cert = dir / "ca.pem",
      .server_cert = dir / "server.pem",
      .server_key = dir / "server.key",
      .other_host_cert = dir / "other-host.pem",
      .other_host_key = dir / "other-host.key",
      .untrusted_cert = dir / "untrusted.pem",
      .untrusted_key = dir / "untrusted.key",
      .expired_cert = dir / "expired.pem",
      .expired_key = dir / "expired.key",
  };
}

TrustOnly::TrustOnly(const std::string& ca_file) {
  auto save = [](const char* name, Saved& saved) {
    const char* value = std::getenv(name);
    // Tells an unset variable from an empty one, so the destructor can unset it again instead of
    // leaving it empty.
    saved.set = value != nullptr;
    saved.value = value != nullptr ? value : "";
  };
  // Both values are copied before the setenv() calls, which may invalidate what getenv() returned.
  save("SSL_CERT_FILE", file_);
  save("SSL_CERT_DIR", dir_);
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent-tarnvik-cert-dir", 1);
}

TrustOnly::~TrustOnly() {
  auto restore = [](const char* name, const Saved& saved) {
    if (saved.set) {
      ::setenv(name, saved.value.c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  restore("SSL_CERT_FILE", file_);
  restore("SSL_CERT_DIR", dir_);
}

// The first two paths fail on reading, being missing or a directory; the last two can be read but
// yield no certificate.
std::vector<UnusableStore> unusable_stores() {
  return {
      {"/nonexistent-tarnvik/ca.pem",
       "could not load platform certs: No such file or directory"                                         },
      {"/",                                                "could not load platform certs: Is a directory"},
      {"/dev/null",                                        "no CA certificates found"                     },
      {data_path("pelloran_api_jrpc/no_usable_certs.pem"),
       "no CA certificates found"                                                                         },
  };
}

}  // namespace tarnvik::test
