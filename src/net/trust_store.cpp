#include "net/trust_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "util/ascii.hpp"
#include "util/fs.hpp"

namespace tarnvik::trust_store {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::unexpected<Error> cert_load_failure(int errnum) {
  return fail("could not load platform certs: " + system_error_text(errnum));
}

// The whole file, absent when nothing is at `path`. Opened as OpenSSL
// opens it, so a device such as /dev/null reads as an empty store.
Result<std::optional<std::string>> read_store_file(const std::string& path) {
  fs::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    return cert_load_failure(errno);
  }
  Result<std::string> text = fs::read_to_end(file.get());
  if (!text) {
    return fail("could not load platform certs: " + text.error().message());
  }
  return std::move(*text);
}

// Appends every certificate of a PEM text that OpenSSL can parse, as PEM;
// other blocks and broken certificates are skipped.
void collect_certificates(const std::string& pem, BIO* out, int& count) {
  std::unique_ptr<BIO, BioFree> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) {
    return;
  }
  auto pending = [&in] {
    return static_cast<std::size_t>(std::max(BIO_pending(in.get()), 0));
  };
  while (pending() > 0) {
    std::size_t before = pending();
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    int read = PEM_read_bio(in.get(), &name, &header, &data, &size);
    if (read != 0) {
      std::string_view kind = name;
      const unsigned char* cursor = data;
      X509* parsed = nullptr;
      if (kind == "CERTIFICATE" || kind == "X509 CERTIFICATE") {
        parsed = d2i_X509(nullptr, &cursor, size);
      } else if (kind == "TRUSTED CERTIFICATE") {
        parsed = d2i_X509_AUX(nullptr, &cursor, size);
      }
      std::unique_ptr<X509, X509Free> cert(parsed);
      if (cert && PEM_write_bio_X509(out, cert.get()) == 1) {
        ++count;
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    ERR_clear_error();
    // A broken block is passed over; stop if nothing was consumed.
    if (read == 0 && pending() >= before) {
      break;
    }
  }
}

bool is_hashed_cert_name(std::string_view name) {
  // OpenSSL looks up "<8 hex digits>.<n>" in certificate directories.
  if (name.size() < 10 || name[8] != '.') {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = i < 8    ? ascii::is_hex_digit(c)
              : i == 8 ? true
                       : ascii::is_digit(c);
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// Adds the certificates of one directory's hashed entries.
Result<void> collect_directory(const std::string& dir, BIO* out, int& count) {
  std::unique_ptr<DIR, DirClose> handle(::opendir(dir.c_str()));
  if (!handle) {
    // OpenSSL passes over directories that are not there.
    if (errno == ENOENT || errno == ENOTDIR) {
      return {};
    }
    return cert_load_failure(errno);
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(handle.get())) {
    if (is_hashed_cert_name(entry->d_name)) {
      names.emplace_back(entry->d_name);
    }
  }
  for (const std::string& name : names) {
    std::string path = dir;
    path += '/';
    path += name;
    Result<std::optional<std::string>> text = read_store_file(path);
    if (!text) {
      return std::unexpected(std::move(text).error());
    }
    // An entry that vanished or dangles is no certificate; OpenSSL passes
    // over it too.
    if (const std::optional<std::string>& pem = *text) {
      collect_certificates(*pem, out, count);
    }
  }
  return {};
}

}  // namespace

Result<std::string> read_platform_certs() {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out) {
    return cert_load_failure(ENOMEM);
  }
  int count = 0;
  const char* file_env = X509_get_default_cert_file_env();
  bool file_named = std::getenv(file_env) != nullptr;
  std::string file = env_or(file_env, X509_get_default_cert_file());
  Result<std::optional<std::string>> bundle = read_store_file(file);
  if (!bundle) {
    return std::unexpected(std::move(bundle).error());
  }
  if (const std::optional<std::string>& pem = *bundle) {
    collect_certificates(*pem, out.get(), count);
  } else if (file_named) {
    // A missing default bundle is normal where only a directory is set up.
    return cert_load_failure(ENOENT);
  }
  std::string dirs =
      env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) {
      continue;
    }
    Result<void> collected = collect_directory(dir, out.get(), count);
    if (!collected) {
      return std::unexpected(std::move(collected).error());
    }
  }
  if (count == 0) {
    return fail("no CA certificates found");
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace tarnvik::trust_store
