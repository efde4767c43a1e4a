#pragma once

#include <sys/types.h>

#include <string>

#include "support/files.hpp"

namespace tarnvik::test {

// A real VictoriaMetrics on 127.0.0.1 with its storage in a temporary
// directory, for checking what a rule's expression selects. Started by the
// constructor (ready when it returns, else the test fails), killed by the
// destructor.
class VictoriaMetrics {
 public:
  VictoriaMetrics();
  ~VictoriaMetrics();
  VictoriaMetrics(const VictoriaMetrics&) = delete;
  VictoriaMetrics& operator=(const VictoriaMetrics&) = delete;

  bool ready() const { return port_ != 0; }
  // http://127.0.0.1:PORT, for vmalert's -datasource.url.
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  // Imports JSON lines (the /api/v1/import form) and makes them searchable.
  bool import(const std::string& json_lines);
  // The body of /api/v1/query for `expr` at `time` (Unix seconds), or the
  // empty text when the request fails.
  std::string query(const std::string& expr, long long time);

 private:
  TempDir storage_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tarnvik::test
