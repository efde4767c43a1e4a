#include "cli.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarnvik::cli {
namespace {

Parsed parse_words(std::vector<const char*> words) {
  words.insert(words.begin(), "/usr/local/bin/tarnvik");
  return parse(static_cast<int>(words.size()), words.data());
}

// The record `words` give when `ok`; else none, after a usage error.
std::optional<Args> accepted(const std::vector<const char*>& words, bool ok) {
  Parsed parsed = parse_words(words);
  EXPECT_EQ(parsed.args.has_value(), ok) << parsed.err;
  if (!parsed.args) {
    EXPECT_EQ(parsed.exit_status, 2);
  }
  return parsed.args;
}

// Each of `texts` shows in --help.
void expect_in_help(std::initializer_list<const char*> texts) {
  Parsed help = parse_words({"--help"});
  for (const char* text : texts) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

TEST(ParseArgs, AcceptsTheThreeOptionsWithTheirDefaults) {
  struct Case {
    std::vector<const char*> words;
    std::string alert_dir;
    bool hard_refresh;
    bool use_sudo;
  };
  const Case cases[] = {
      {{},                                   "./alerts/",    false, false},
      {{"--alert-dir", "/srv/rules"},        "/srv/rules",   false, false},
      {{"--alert-dir=/srv/rules/"},          "/srv/rules/",  false, false},
      {{"--alert-dir", " spaced dir "},      " spaced dir ", false, false},
      {{"--alert-dir=-dash"},                "-dash",        false, false},
      {{"--alert-dir", "-"},                 "-",            false, false},
      {{"--hard-refresh"},                   "./alerts/",    true,  false},
      {{"-s"},                               "./alerts/",    false, true },
      {{"--use-sudo", "--hard-refresh"},     "./alerts/",    true,  true },
      {{"--hard-refresh", "--hard-refresh"}, "./alerts/",    true,  false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Parsed parsed = parse_words(c.words);
    ASSERT_TRUE(parsed.args.has_value()) << parsed.err;
    EXPECT_EQ(parsed.args->alert_dir, c.alert_dir);
    EXPECT_EQ(parsed.args->hard_refresh, c.hard_refresh);
    EXPECT_EQ(parsed.args->use_sudo, c.use_sudo);
    EXPECT_EQ(parsed.out, "");
    EXPECT_EQ(parsed.err, "");
  }
}

TEST(ParseArgs, RejectsMalformedCommandLinesWithStatus2) {
  // After "--alert-dir", an option word is a missing value, not a directory.
  // clang-format off
  const std::vector<const char*> cases[] = {
      {"--bogus"},
      {"--alert-dir"},
      {"--hard-refresh=true"},
      {"--use-sudo=yes"},
      {"extra"},
      {"--alert-dir", "a", "--alert-dir", "b", "c"},
      {"-x"},
      {"--alert-dir", "--hard-refresh"},
      {"--alert-dir", "-s"},
      {"--alert-dir", "--"},
      {"--verify-url"},
      {"--verify-url", "ftp://127.0.0.1:21"},
      {"--verify-url", "127.0.0.1:8880"},
      {"--verify-url", "vmalert/rules"},
      {"--verify-url", "--dry-run"},
      {"--verify-timeout", "-1"},
      {"--verify-timeout", "soon"},
      {"--status-file", "-q"},
      {"--dry-run=yes"},
      {"--allow-empty=1"},
      {"--quiet=true"},
  };
  // clang-format on
  for (const std::vector<const char*>& words : cases) {
    SCOPED_TRACE(testing::PrintToString(words));
    Parsed parsed = parse_words(words);
    EXPECT_FALSE(parsed.args.has_value());
    EXPECT_EQ(parsed.exit_status, 2);
    EXPECT_EQ(parsed.out, "");
    EXPECT_NE(parsed.err.find("Usage: tarnvik [OPTIONS]"), std::string::npos);
    EXPECT_NE(parsed.err.find("--help"), std::string::npos);
  }
}

// An option word where a value belongs, and a value given to a flag, are
// named in the parser's own words, with the value name --help shows.
TEST(ParseArgs, NamesTheOptionThatLacksOrMustNotHaveAValue) {
  struct Case {
    std::vector<const char*> words;
    std::string error;
  };
  const std::string missing = "a value is required for '";
  const std::string none = "' but none was supplied";
  const std::string negative = "invalid value '";
  const std::string below = "': must not be negative";
  const std::string empty = "the value of '";
  const std::string not_empty = "' must not be empty";
  const Case cases[] = {
      {{"--alert-dir", "--hard-refresh"},
       missing + "--alert-dir <ALERT_DIR>" + none                                      },
      {{"--lock-timeout", "-1"},
       negative + "-1' for '--lock-timeout <SECONDS>" + below                          },
      {{"--lock-timeout=-1"},
       negative + "-1' for '--lock-timeout <SECONDS>" + below                          },
      {{"--command-timeout", "-30"},
       negative + "-30' for '--command-timeout <SECONDS>" + below                      },
      {{"--verify-timeout", "-2"},
       negative + "-2' for '--verify-timeout <SECONDS>" + below                        },
 // An unset variable in a unit or a cron line: not the root, nor nowhere.
      {{"--alert-dir", ""},               empty + "--alert-dir <ALERT_DIR>" + not_empty},
      {{"--status-file", ""},             empty + "--status-file <PATH>" + not_empty   },
      {{"--check", "--alert-dir", ""},
       empty + "--alert-dir <ALERT_DIR>" + not_empty                                   },
      {{"--command-timeout", "-s"},
       missing + "--command-timeout <SECONDS>" + none                                  },
      {{"--verify-url", "--dry-run"},     missing + "--verify-url <URL>" + none        },
      {{"--verify-timeout", "-q"},
       missing + "--verify-timeout <SECONDS>" + none                                   },
      {{"--status-file", "-q"},           missing + "--status-file <PATH>" + none      },
      {{"--env-file", "--check"},         missing + "--env-file <PATH>" + none         },
      {{"--hard-refresh=true"},
       "unexpected value 'true' for '--hard-refresh' found; no more were "
       "expected"                                                                      },
      {{"--use-sudo=yes"},
       "unexpected value 'yes' for '--use-sudo' found; no more were expected"          },
      {{"--dry-run=yes"},
       "unexpected value 'yes' for '--dry-run' found; no more were expected"           },
      {{"--allow-empty=1"},
       "unexpected value '1' for '--allow-empty' found; no more were expected"         },
      {{"--quiet=true"},
       "unexpected value 'true' for '--quiet' found; no more were expected"            },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Parsed parsed = parse_words(c.words);
    EXPECT_EQ(parsed.exit_status, 2);
    EXPECT_EQ(parsed.err, "error: " + c.error +
                              "\n\nUsage: tarnvik [OPTIONS]\n\nFor more "
                              "information, try '--help'.\n");
  }
}

TEST(ParseArgs, AcceptsTheOperatorOptions) {
  Parsed plain = parse_words({});
  ASSERT_TRUE(plain.args.has_value());
  EXPECT_FALSE(plain.args->dry_run);
  EXPECT_EQ(plain.args->verify_url, "");
  EXPECT_EQ(plain.args->verify_timeout, 60u);
  EXPECT_EQ(plain.args->status_file, "");
  EXPECT_FALSE(plain.args->allow_empty);
  EXPECT_FALSE(plain.args->quiet);
  EXPECT_FALSE(plain.args->check);
  EXPECT_EQ(plain.args->env_file, "");

  Parsed all = parse_words({"--dry-run", "--verify-url",
                            "https://127.0.0.1:8880/", "--verify-timeout=5",
                            "--status-file", "/var/lib/node/tarnvik.prom",
                            "--allow-empty", "-q", "--check"});
  ASSERT_TRUE(all.args.has_value()) << all.err;
  EXPECT_TRUE(all.args->dry_run);
  EXPECT_EQ(all.args->verify_url, "https://127.0.0.1:8880/");
  EXPECT_EQ(all.args->verify_timeout, 5u);
  EXPECT_EQ(all.args->status_file, "/var/lib/node/tarnvik.prom");
  EXPECT_TRUE(all.args->allow_empty);
  EXPECT_TRUE(all.args->quiet);
  EXPECT_TRUE(all.args->check);
  EXPECT_TRUE(parse_words({"--quiet"}).args->quiet);
  EXPECT_EQ(
      parse_words({"--env-file", "/etc/tarnvik/tarnvik.env"}).args->env_file,
      "/etc/tarnvik/tarnvik.env");
  EXPECT_EQ(parse_words({"--env-file=-odd"}).args->env_file, "-odd");
  EXPECT_EQ(parse_words({"--env-file"}).exit_status, 2);
  EXPECT_EQ(parse_words({"--check=yes"}).exit_status, 2);
}

TEST(ParseArgs, HelpListsEveryOptionOnStandardOutput) {
  for (const char* word : {"-h", "--help"}) {
    SCOPED_TRACE(word);
    Parsed parsed = parse_words({word});
    EXPECT_FALSE(parsed.args.has_value());
    EXPECT_EQ(parsed.exit_status, 0);
    EXPECT_EQ(parsed.err, "");
    for (const char* text :
         {"`tarnvik` - ",     "VictoriaMetrics",
          "--alert-dir",      "ALERT_DIR",
          "./alerts/",        "Dir the config file is placed",
          "--hard-refresh",   "Hard Refresh",
          "-s,--use-sudo",    "Use Sudo in Docker commands",
          "-V,--version",     "--dry-run",
          "--verify-url",     "URL",
          "--verify-timeout", "SECONDS=60",
          "--status-file",    "PATH",
          "--allow-empty",    "-q,--quiet",
          "--check",          "--env-file"}) {
      EXPECT_NE(parsed.out.find(text), std::string::npos) << text;
    }
  }
}

TEST(ParseArgs, VersionPrintsNameAndVersion) {
  for (const char* word : {"-V", "--version"}) {
    SCOPED_TRACE(word);
    Parsed parsed = parse_words({word, "--alert-dir", "x"});
    EXPECT_FALSE(parsed.args.has_value());
    EXPECT_EQ(parsed.exit_status, 0);
    EXPECT_EQ(parsed.out, "tarnvik 2.0.1\n");
    EXPECT_EQ(parsed.err, "");
  }
}

TEST(ParseArgs, IgnoresTheEnvironment) {
  setenv("ALERT_DIR", "/from/env", 1);
  setenv("HARD_REFRESH", "true", 1);
  setenv("USE_SUDO", "1", 1);
  Parsed parsed = parse_words({});
  ASSERT_TRUE(parsed.args.has_value());
  EXPECT_EQ(parsed.args->alert_dir, "./alerts/");
  EXPECT_FALSE(parsed.args->hard_refresh);
  EXPECT_FALSE(parsed.args->use_sudo);
}

TEST(ParseArgs, UsageErrorEndsTheProcessWithStatus2) {
  std::vector<const char*> words = {"tarnvik", "--bogus"};
  EXPECT_EXIT(parse_args(2, const_cast<char**>(words.data())),
              testing::ExitedWithCode(2), "Usage: tarnvik");
}

TEST(ParseArgs, TakesTheTwoTimeLimitsInSeconds) {
  struct Case {
    std::vector<const char*> words;
    bool ok;
    unsigned lock_timeout;
    unsigned command_timeout;
  };
  const Case cases[] = {
      {{},                                                true,  0,  300},
      {{"--lock-timeout", "30"},                          true,  30, 300},
      {{"--command-timeout=0"},                           true,  0,  0  },
      {{"--command-timeout", "5", "--lock-timeout", "2"}, true,  2,  5  },
      {{"--lock-timeout"},                                false, 0,  0  },
      {{"--lock-timeout", "-1"},                          false, 0,  0  },
      {{"--command-timeout", "1.5"},                      false, 0,  0  },
      {{"--command-timeout", "soon"},                     false, 0,  0  },
      {{"--alert-dir", "--lock-timeout", "3"},            false, 0,  0  },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    std::optional<Args> args = accepted(c.words, c.ok);
    if (!c.ok || !args) {
      continue;
    }
    EXPECT_EQ(args->lock_timeout, c.lock_timeout);
    EXPECT_EQ(args->command_timeout, c.command_timeout);
  }
  expect_in_help({"--lock-timeout", "--command-timeout", "SECONDS", "300"});
}

// The deployment options are flags; the exit-code option only shapes a dry
// run, so anywhere else it is a usage error rather than a silent no-op.
TEST(ParseArgs, TakesTheDeploymentFlagsAndTiesTheExitCodeToADryRun) {
  struct Case {
    std::vector<const char*> words;
    bool ok;
    bool hot_reload;
    bool skip_unchanged;
    bool detailed_exitcode;
    const char* error;  // Of a rejected line.
  };
  const std::string only_dry =
      "'--detailed-exitcode' can only be used with '--dry-run'";
  // clang-format off
  const Case cases[] = {
      {{},                                        true,  false, false, false, ""},
      {{"--hot-reload"},                          true,  true,  false, false, ""},
      {{"--skip-unchanged"},                      true,  false, true,  false, ""},
      {{"--hot-reload", "--skip-unchanged"},      true,  true,  true,  false, ""},
      {{"--detailed-exitcode", "--dry-run"},      true,  false, false, true,  ""},
      {{"--dry-run", "--detailed-exitcode", "--skip-unchanged"},
       true, false, true, true, ""},
      {{"--detailed-exitcode"},                   false, false, false, false, only_dry.c_str()},
      {{"--detailed-exitcode", "--hard-refresh"}, false, false, false, false, only_dry.c_str()},
      {{"--hot-reload=yes"},                      false, false, false, false,
       "unexpected value 'yes' for '--hot-reload' found; no more were expected"},
      {{"--skip-unchanged=1"},                    false, false, false, false,
       "unexpected value '1' for '--skip-unchanged' found; no more were expected"},
      {{"--dry-run", "--detailed-exitcode=2"},    false, false, false, false,
       "unexpected value '2' for '--detailed-exitcode' found; no more were "
       "expected"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Parsed parsed = parse_words(c.words);
    ASSERT_EQ(parsed.args.has_value(), c.ok) << parsed.err;
    if (!c.ok) {
      EXPECT_EQ(parsed.exit_status, 2);
      EXPECT_EQ(parsed.out, "");
      EXPECT_EQ(parsed.err, "error: " + std::string(c.error) +
                                "\n\nUsage: tarnvik [OPTIONS]\n\nFor more "
                                "information, try '--help'.\n");
      continue;
    }
    EXPECT_EQ(parsed.args->hot_reload, c.hot_reload);
    EXPECT_EQ(parsed.args->skip_unchanged, c.skip_unchanged);
    EXPECT_EQ(parsed.args->detailed_exitcode, c.detailed_exitcode);
  }
  Parsed help = parse_words({"--help"});
  for (const char* text : {"--hot-reload", "SIGHUP", "--skip-unchanged",
                           "--detailed-exitcode", "With --dry-run: exit 0"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

// --rollback needs vmalert's address: without a check of what vmalert
// serves there is nothing to roll back from.
TEST(ParseArgs, TiesRollbackToVerifyUrl) {
  struct Case {
    std::vector<const char*> words;
    bool ok;
    bool rollback;
  };
  const Case cases[] = {
      {{},                                                  true,  false},
      {{"--rollback", "--verify-url", "http://vm:8880"},    true,  true },
      {{"--verify-url=http://vm:8880", "--rollback", "-s"}, true,  true },
      {{"--rollback"},                                      false, false},
      {{"--rollback", "--hot-reload"},                      false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    std::optional<Args> args = accepted(c.words, c.ok);
    if (args) {
      EXPECT_EQ(args->rollback, c.rollback);
    }
  }
  EXPECT_EQ(parse_words({"--rollback"}).err,
            "error: '--rollback' can only be used with '--verify-url'\n\n"
            "Usage: tarnvik [OPTIONS]\n\nFor more information, try "
            "'--help'.\n");
  expect_in_help({"--rollback", "With --verify-url"});
}

// The shipped unit's command line parses, with the options it is shipped
// for: a hot reload, and no deployment when nothing changes.
// The text after `prefix` on the first line of `file` that starts with it,
// without the quotes around it; empty when none does.
std::string value_after(const std::string& file, const std::string& prefix) {
  std::ifstream in(std::string(TARNVIK_TEST_DATA) + "/../../contrib/systemd/" +
                   file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) {
      std::string value = line.substr(prefix.size());
      while (!value.empty() && (value.back() == '"' || value.back() == '\'')) {
        value.pop_back();
      }
      while (!value.empty() &&
             (value.front() == '"' || value.front() == '\'')) {
        value.erase(0, 1);
      }
      return value;
    }
  }
  return "";
}

// The unit runs "tarnvik $TARNVIK_OPTS"; its own default for the options
// and the one tarnvik.env ships are the same, and parse.
TEST(ParseArgs, AcceptsTheShippedServiceCommandLine) {
  EXPECT_EQ(value_after("tarnvik.service", "ExecStart="),
            "/usr/bin/tarnvik $TARNVIK_OPTS");
  const std::string in_unit =
      value_after("tarnvik.service", "Environment=\"TARNVIK_OPTS=");
  const std::string in_env = value_after("tarnvik.env", "TARNVIK_OPTS=");
  EXPECT_EQ(in_unit, in_env);
  for (const std::string& options : {in_unit, in_env}) {
    SCOPED_TRACE(options);
    std::istringstream words("/usr/bin/tarnvik " + options);
    std::vector<std::string> argv;
    for (std::string word; words >> word;) {
      argv.push_back(word);
    }
    ASSERT_GT(argv.size(), 1u);
    EXPECT_EQ(argv[0], "/usr/bin/tarnvik");
    std::vector<const char*> pointers;
    for (const std::string& word : argv) {
      pointers.push_back(word.c_str());
    }
    Parsed parsed = parse(static_cast<int>(pointers.size()), pointers.data());
    ASSERT_TRUE(parsed.args.has_value()) << parsed.err;
    EXPECT_TRUE(parsed.args->hot_reload);
    EXPECT_TRUE(parsed.args->skip_unchanged);
    EXPECT_TRUE(parsed.args->quiet);
    EXPECT_FALSE(parsed.args->status_file.empty());
    EXPECT_EQ(parsed.args->sentry_repeat_interval, std::chrono::hours(1));
  }
}

// --splay takes whole seconds; --sentry-repeat-interval a duration of
// numbers with units, a bare one being seconds.
TEST(ParseArgs, TakesTheSplayAndTheRepeatInterval) {
  using std::chrono::seconds;
  struct Case {
    std::vector<const char*> words;
    bool ok;
    unsigned splay;
    seconds interval;
  };
  // clang-format off
  const Case cases[] = {
      {{},                                            true,  0,   seconds(0)    },
      {{"--splay", "270"},                            true,  270, seconds(0)    },
      {{"--splay=0"},                                 true,  0,   seconds(0)    },
      {{"--sentry-repeat-interval", "90"},            true,  0,   seconds(90)   },
      {{"--sentry-repeat-interval", "90s"},           true,  0,   seconds(90)   },
      {{"--sentry-repeat-interval=30m"},              true,  0,   seconds(1800) },
      {{"--sentry-repeat-interval", "1h"},            true,  0,   seconds(3600) },
      {{"--sentry-repeat-interval", "1h30m"},         true,  0,   seconds(5400) },
      {{"--sentry-repeat-interval", "2d", "--splay", "5"},
                                                      true,  5,   seconds(172800)},
      {{"--sentry-repeat-interval", "0"},             true,  0,   seconds(0)    },
      {{"--splay"},                                   false, 0,   seconds(0)    },
      {{"--splay", "-1"},                             false, 0,   seconds(0)    },
      {{"--splay", "1.5"},                            false, 0,   seconds(0)    },
      {{"--sentry-repeat-interval"},                  false, 0,   seconds(0)    },
      {{"--sentry-repeat-interval", ""},              false, 0,   seconds(0)    },
      {{"--sentry-repeat-interval", "1x"},            false, 0,   seconds(0)    },
      {{"--sentry-repeat-interval", "h"},             false, 0,   seconds(0)    },
      {{"--sentry-repeat-interval", "1h30"},          false, 0,   seconds(0)    },
      {{"--sentry-repeat-interval", "-5m"},           false, 0,   seconds(0)    },
      {{"--sentry-repeat-interval=-30m"},             false, 0,   seconds(0)    },
      {{"--sentry-repeat-interval", "1h-30m"},        false, 0,   seconds(0)    },
      {{"--sentry-repeat-interval", "1.5h"},          false, 0,   seconds(0)    },
      {{"--sentry-repeat-interval", "400d"},          false, 0,   seconds(0)    },
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    std::optional<Args> args = accepted(c.words, c.ok);
    if (!c.ok || !args) {
      continue;
    }
    EXPECT_EQ(args->splay, c.splay);
    EXPECT_EQ(args->sentry_repeat_interval, c.interval);
  }
  Parsed missing = parse_words({"--splay", "--dry-run"});
  EXPECT_EQ(missing.err,
            "error: a value is required for '--splay <SECONDS>' but none was "
            "supplied\n\nUsage: tarnvik [OPTIONS]\n\nFor more information, "
            "try '--help'.\n");
  expect_in_help(
      {"--splay", "SECONDS", "--sentry-repeat-interval", "DURATION"});
}

}  // namespace
}  // namespace tarnvik::cli
