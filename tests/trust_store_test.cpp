/*
 * Checks how read_platform_certs treats the store it is pointed at: an unusable one gives an
 * error, and a mixed one gives just the certificates that parse. Each test builds a TrustOnly
 * object first and then reads, so the object's scope has to span the call.
 */
#include "net/trust_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/files.hpp"
#include "support/tls.hpp"

namespace tarnvik::trust_store {
namespace {

// Counts opening markers only; it checks neither the contents nor the closing marker.
std::size_t certificates_in(const std::string& pem) {
  std::size_t count = 0;
  for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----");
       at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++count;
  }
  return count;
}

// An unusable store is an error value here; only the service client turns
// it into an abort.
TEST(ReadPlatformCerts, ReportsAnUnusableStoreAsAnError) {
  for (const test::UnusableStore& c : test::unusable_stores()) {
    SCOPED_TRACE(c.file);
    test::TrustOnly trust(c.file);
    Result<std::string> certs = read_platform_certs();
    ASSERT_FALSE(certs.has_value());
    EXPECT_EQ(certs.error().chain(), std::vector<std::string>{c.message});
  }
}

TEST(ReadPlatformCerts, KeepsOnlyTheCertificatesThatParse) {
  test::TempDir dir;
  test::TestPki pki = test::make_test_pki(dir);
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // A broken block comes first and another sits between the two real ones, so a reader that
  // stopped at the first bad block would return fewer than two.
  const std::string bundle = dir / "bundle.pem";
  test::write_file(bundle, broken + test::read_file(pki.ca_cert) + broken +
                               test::read_file(pki.untrusted_cert));
  test::TrustOnly trust(bundle);
  Result<std::string> certs = read_platform_certs();
  ASSERT_TRUE(certs.has_value()) << certs.error().message();
  EXPECT_EQ(certificates_in(*certs), 2u);
}

}  // namespace
}  // namespace tarnvik::trust_store
