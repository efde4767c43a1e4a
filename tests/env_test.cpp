/*
 * Checks how the settings are loaded: from the environment, from a .env file in the working
 * directory and from a file named with use_env_file. A load may end the process, and the set-up
 * edits the environment and the working directory, so loads run in child processes. A child prints
 * the six fields, and the parent compares its exit status and both output streams with a table.
 * Status 101 is a load that gave up; 3 is a failed change of directory and 4 a failed check inside
 * the child.
 */
#include "env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"

namespace tarnvik::env {
namespace {

using test::ChildResult;
using test::run_in_child;
using test::TempDir;
using test::write_file;

// Cleared in a child before a case sets its own values, so that settings inherited from the shell
// running the tests cannot change a result.
constexpr const char* kSettings[] = {
    "LOG_FILE_DIR",        "BACKUP_FILE_DIR",       "JWT_SIGNING_KEY",
    "PUBLIC_TEAMSPACE_ID", "PELLORAN_API_JRPC_URL", "SENTRY_LINK"};

// Sets exactly the given settings (the others unset) in a child, from an
// empty working directory, and loads EnvVars there; the child prints the
// six fields on standard output, one per line.
ChildResult load_in_child(
    const std::vector<std::pair<const char*, std::string>>& settings,
    const std::string& dotenv = "") {
  TempDir dir;
  // An empty text means no .env file at all, so this helper cannot set up a .env that exists but
  // is empty.
  if (!dotenv.empty()) {
    write_file(dir / ".env", dotenv);
  }
  return run_in_child([&] {
    for (const char* name : kSettings) {
      ::unsetenv(name);
    }
    // Setting follows clearing, so a name missing from the list is truly unset, while an empty
    // value still counts as set.
    for (const auto& [name, value] : settings) {
      ::setenv(name, value.c_str(), 1);
    }
    if (::chdir(dir.path().c_str()) != 0) {
      std::exit(3);
    }
    // When a required setting is missing, the process ends in this call and nothing is printed,
    // which is why the abort cases expect empty output.
    EnvVars vars = EnvVars::load();
    std::printf("%s\n%s\n%s\n%s\n%s\n%s\n", vars.log_file_dir.c_str(),
                vars.backup_file_dir.c_str(), vars.jwt_signing_key.c_str(),
                vars.public_teamspace_id.c_str(),
                vars.pelloran_api_jrpc_url.c_str(), vars.sentry_link.c_str());
  });
}

std::string not_found(const char* name) {
  return std::string("Failed to read ") + name +
         " because environment variable not found\n";
}

TEST(EnvVarsLoad, ReadsTheSixSettingsWithDefaults) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> settings;
    std::string dotenv;
    std::string out;
    std::string err;
  };
  // The first case yields ./log/, ./backup/ and an empty link, with one message for each unset
  // optional setting. In the second, the empty LOG_FILE_DIR prints as a blank first line, takes no
  // default and gives no message. In the third, the environment's LOG_FILE_DIR is not valid UTF-8
  // and the file's /from/file is used instead, without a message.
  const Case cases[] = {
      {"only the required ones",
       {{"JWT_SIGNING_KEY", "k"},
        {"PUBLIC_TEAMSPACE_ID", "t"},
        {"PELLORAN_API_JRPC_URL", "http://u"}},
       "",                           "./log/\n./backup/\nk\nt\nhttp://u\n\n",
       not_found("LOG_FILE_DIR") + not_found("BACKUP_FILE_DIR") +
           not_found("SENTRY_LINK")},
      {"all six, an empty one counting as set",
       {{"LOG_FILE_DIR", ""},
        {"BACKUP_FILE_DIR", "/b/"},
        {"JWT_SIGNING_KEY", "k"},
        {"PUBLIC_TEAMSPACE_ID", "t"},
        {"PELLORAN_API_JRPC_URL", "http://u"},
        {"SENTRY_LINK", " raw "}},
       "",                           "\n/b/\nk\nt\nhttp://u\n raw \n",
       ""                          },
      {"from .env, an optional one not valid UTF-8",
       {{"LOG_FILE_DIR", "\xc3\x28"}},
       "LOG_FILE_DIR=/from/file\nBACKUP_FILE_DIR=/b/\nJWT_SIGNING_KEY=k\n"
       "PUBLIC_TEAMSPACE_ID=t\nPELLORAN_API_JRPC_URL=http://u\n"
       "SENTRY_LINK=http://k@h/1\n", "/from/file\n/b/\nk\nt\nhttp://u\nhttp://k@h/1\n",
       ""                          },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult child = load_in_child(c.settings, c.dotenv);
    EXPECT_EQ(child.exit_status, 0);
    EXPECT_EQ(child.out, c.out);
    EXPECT_EQ(child.err, c.err);
  }
}

TEST(EnvVarsLoad, MissingOrBadRequiredSettingAborts) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> settings;
    std::string lines;  // Standard error before the crash report.
    const char* fatal;
  };
  // Reading stops at the first required setting that fails: with nothing set, the messages end at
  // JWT_SIGNING_KEY and PUBLIC_TEAMSPACE_ID is not mentioned.
  const Case cases[] = {
      {"nothing set",
       {},
       not_found("LOG_FILE_DIR") + not_found("BACKUP_FILE_DIR") +
           not_found("JWT_SIGNING_KEY"),
       "Required ENV_VAR JWT_SIGNING_KEY"                                  },
      {"the second required one missing",
       {{"LOG_FILE_DIR", "/l/"},
        {"BACKUP_FILE_DIR", "/b/"},
        {"JWT_SIGNING_KEY", "k"},
        {"PELLORAN_API_JRPC_URL", "http://u"}},
       not_found("PUBLIC_TEAMSPACE_ID"),
       "Required ENV_VAR PUBLIC_TEAMSPACE_ID"                              },
      {"the key not valid UTF-8, its value never shown",
       {{"LOG_FILE_DIR", "/l/"},
        {"BACKUP_FILE_DIR", "/b/"},
        {"JWT_SIGNING_KEY", "s3cr3t\xff"}},
       "Failed to read JWT_SIGNING_KEY because environment variable was not "
       "valid unicode\n",                "Required ENV_VAR JWT_SIGNING_KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult child = load_in_child(c.settings);
    EXPECT_EQ(child.exit_status, 101);
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err.substr(0, c.lines.size()), c.lines);
    // substr throws when its start lies past the end, so the start is capped in case the error
    // text is shorter than the expected lines.
    std::string report =
        child.err.substr(std::min(c.lines.size(), child.err.size()));
    EXPECT_NE(report.find(c.fatal), std::string::npos) << report;
    EXPECT_EQ(report.find("Failed to read"), std::string::npos) << report;
    // The set-up's fault, not a crash: where to set it, and what to run.
    EXPECT_EQ(report.find("panicked"), std::string::npos) << report;
    EXPECT_NE(report.find("tarnvik --check"), std::string::npos) << report;
    // Searched in the whole error text, not just the report, because the message about bad unicode
    // comes before it.
    EXPECT_EQ(child.err.find("s3cr3t"), std::string::npos);
  }
}

// --env-file: that file instead of a .env found by searching, with the same
// syntax; one that cannot be read ends the process naming it, and a missing
// setting names the file to put it in. Neither reads like a crash.
TEST(EnvVarsLoad, ReadsTheEnvFileInsteadOfDotenv) {
  TempDir dir;
  const std::string file = dir / "tarnvik.env";
  struct Case {
    const char* what;
    const char* text;  // nullptr: no file.
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"a settings file",
       "# comment\nexport JWT_SIGNING_KEY='k'\nPUBLIC_TEAMSPACE_ID=t\n"
       "PELLORAN_API_JRPC_URL=\"http://u\"\nLOG_FILE_DIR=/l/\n"
       "BACKUP_FILE_DIR=/b/\nSENTRY_LINK=\nTARNVIK_OPTS='--quiet "
       "--hot-reload'\n",                                            0,   "/l/\n/b/\nk\nt\nhttp://u\n\n", ""},
      {"no such file",               nullptr,                        101, "",
       "Error: Failed to read the settings file " + file +
           ": No such file or directory\n"                                                                  },
      {"a required setting missing",
       "JWT_SIGNING_KEY=k\nLOG_FILE_DIR=/l/\nBACKUP_FILE_DIR=/b/\n", 101, "",
       not_found("PUBLIC_TEAMSPACE_ID") +
           "Error: Required ENV_VAR PUBLIC_TEAMSPACE_ID: set it in the "
           "environment or in " +
           file + " (tarnvik --check lists every setting)\n"                                                },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one path. Without this, the second case would find the file the first one
    // wrote.
    std::filesystem::remove(file);
    if (c.text != nullptr) {
      write_file(file, c.text);
    }
    // A .env in the working directory is not read.
    ChildResult child = run_in_child([&] {
      for (const char* name : kSettings) {
        ::unsetenv(name);
      }
      if (::chdir(dir.path().c_str()) != 0) {
        std::exit(3);
      }
      // Were this value to win over the named file's, the third output line would read from-dotenv
      // instead of k.
      write_file(dir / ".env", "JWT_SIGNING_KEY=from-dotenv\n");
      use_env_file(file);
      EnvVars vars = EnvVars::load();
      std::printf("%s\n%s\n%s\n%s\n%s\n%s\n", vars.log_file_dir.c_str(),
                  vars.backup_file_dir.c_str(), vars.jwt_signing_key.c_str(),
                  vars.public_teamspace_id.c_str(),
                  vars.pelloran_api_jrpc_url.c_str(), vars.sentry_link.c_str());
      // TARNVIK_OPTS is not one of the six fields, so this shows that other names in the file
      // reach the process environment too, with the quotes removed and the space kept.
      if (std::getenv("TARNVIK_OPTS") == nullptr ||
          std::string(std::getenv("TARNVIK_OPTS")) != "--quiet --hot-reload") {
        std::exit(4);
      }
    });
    EXPECT_EQ(child.exit_status, c.status);
    EXPECT_EQ(child.out, c.out);
    EXPECT_EQ(child.err, c.err);
  }
}

}  // namespace
}  // namespace tarnvik::env
