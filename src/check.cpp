/*
 * Tests what a run depends on, prints a line for each finding and turns the results into one exit
 * status. Small functions each look at one subject and return a Finding, or write to the Report
 * themselves when one subject gives several lines. check_setup fixes the order: the settings file
 * is loaded first, then the variables are looked up, and the values found feed the later tests of
 * the service, Sentry, the directories, docker and vmalert. A failed finding does not end the
 * check. A later test is left out only when it has nothing to work on, such as a service request
 * without a client.
 */
#include "check.hpp"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include "config_handler.hpp"
#include "docker.hpp"
#include "env.hpp"
#include "file_io.hpp"
#include "file_names.hpp"
#include "logging/sentry.hpp"
#include "net/url.hpp"
#include "pelloran_api_jrpc/client.hpp"
#include "pelloran_api_jrpc/quorin_db_jrpc.hpp"
#include "rules/update_stamp.hpp"
#include "run_state.hpp"
#include "util/dotenv.hpp"
#include "util/error.hpp"
#include "util/exit_status.hpp"
#include "verify.hpp"

namespace tarnvik::check {
namespace {

// Limits the single question put to vmalert. The docker calls take their limit from
// args.command_timeout instead.
constexpr std::chrono::seconds kVerifyTimeout{5};

// The advice stays empty because render prints it for failures alone. A warning that must not
// change the exit status therefore goes into the found text of a pass, as short_key_finding does.
Finding pass(std::string what, std::string found) {
  return {true, std::move(what), std::move(found), ""};
}

Finding failure(std::string what, std::string found, std::string todo) {
  return {false, std::move(what), std::move(found), std::move(todo)};
}

// Prints each finding as it comes and remembers whether all passed.
class Report {
 public:
  // The result can only go from true to false, so one failure decides the exit status whatever
  // follows it. The flush makes each line visible before the next test starts, which may wait on
  // docker or the network.
  void add(const Finding& finding) {
    all_ok_ = all_ok_ && finding.ok;
    std::fputs(render(finding).c_str(), stdout);
    std::fflush(stdout);
  }
  bool all_ok() const { return all_ok_; }

 private:
  bool all_ok_ = true;
};

// What a run reads its settings from: the file of --env-file, else a .env
// found by searching.
dotenv::LoadReport load_settings_file(const cli::Args& args) {
  // Naming a file replaces the search altogether: no .env is looked for when --env-file is given,
  // even if the named file turns out to be unreadable.
  if (args.env_file.empty()) {
    return dotenv::load_with_report();
  }
  return dotenv::load_file_with_report(args.env_file);
}

// The status file is renamed into place, so its directory must be there
// and writable: a run does not create it.
Finding status_file_finding(const std::string& path) {
  const std::string what = "--status-file";
  std::size_t slash = path.rfind('/');
  // "status.prom" gives ".", "/status.prom" gives "/" and "/var/x/status.prom" gives "/var/x". The
  // root needs its own case because cutting at position 0 would leave an empty path.
  std::string dir = slash == std::string::npos ? "."
                    : slash == 0               ? "/"
                                               : path.substr(0, slash);
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    return failure(what, dir + ": " + system_error_text(errno),
                   "create it (node_exporter's textfile directory), or point "
                   "--status-file elsewhere");
  }
  if (!S_ISDIR(info.st_mode)) {
    return failure(what, dir + " is not a directory",
                   "point --status-file into a directory");
  }
  // Placing a file in a directory takes both write and search permission, so both are asked for.
  // access() answers for the real user ID, not the effective one.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    // errno is copied before the message is built: the arguments of failure are evaluated in no
    // fixed order, so the call to read_only_hint could otherwise run first and overwrite it.
    int error = errno;
    return failure(what, dir + " is not writable: " + system_error_text(error),
                   "make it writable for the user the runs use" +
                       file_io::read_only_hint(dir));
  }
  return pass(what, dir + " is writable; the run writes " + path);
}

// Turns the load report into a single line. The tests run from "no file" to "read to the end", and
// the first that applies returns, so the pass at the bottom is reached only when nothing stopped
// the loading.
Finding dotenv_finding(const dotenv::LoadReport& loaded) {
  // No path has two meanings. A search that was cut short is a failure, since a file further up
  // may have been missed; a search that reached the root without finding one is a normal set-up.
  if (!loaded.path) {
    if (loaded.search_ended) {
      return failure(".env", "the search stopped at " + *loaded.search_ended,
                     "make that directory readable, or remove what is in "
                     "the way");
    }
    return pass(".env",
                "none from the working directory up to /; the "
                "settings come from the environment alone");
  }
  const std::string& path = *loaded.path;
  if (loaded.unreadable) {
    return failure(".env", path + " cannot be read: " + *loaded.unreadable,
                   "make it a readable regular file");
  }
  if (loaded.untrusted) {
    return failure(".env", path + " is not loaded: " + *loaded.untrusted,
                   "make it owned by this user or root and writable by its "
                   "owner alone (chmod go-w)");
  }
  // The lines before the stop have been read, so the settings reported further on can be a mix of
  // this file's first part and the environment.
  if (loaded.stop) {
    return failure(".env",
                   path + ": loading stops at line " +
                       std::to_string(loaded.stop->line) + ": " +
                       loaded.stop->reason +
                       "; the lines after it are not "
                       "read",
                   "fix line " + std::to_string(loaded.stop->line));
  }
  // Names that were held back are listed behind the line count but do not fail the check. Each
  // adds "; ", the name and the loader's own explanation.
  std::string held_back;
  for (const std::string& name : loaded.held_back) {
    held_back += "; " + name + std::string(dotenv::kLoaderHeldBack);
  }
  return pass(".env", path + ", " + std::to_string(loaded.lines) +
                          (loaded.lines == 1 ? " line" : " lines") + " read" +
                          held_back);
}

// An address as --verify-url is shown: without its user information,
// which may hold a password or a Sentry secret key. One that does not parse
// keeps only what stands after its last "@".
std::string without_user_information(const std::string& text) {
  // An address that parses without user information is shown exactly as given. With user
  // information the request target is shown instead, which also lacks the fragment.
  Result<url::Url> parsed = url::parse(text);
  if (parsed) {
    return parsed->username.empty() && parsed->password.empty()
               ? text
               : parsed->request_target();
  }
  std::size_t at = text.rfind('@');
  if (at == std::string::npos) {
    return text;
  }
  std::size_t scheme_end = text.find("://");
  std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  return start > at ? text : text.substr(0, start) + text.substr(at + 1);
}

// HS256 keys should be at least as long as the hash.
constexpr std::size_t kShortestKey = 32;

// One setting that is set: the key by its length alone, the addresses
// without their user information, the rest as they are.
Finding setting_finding(const std::string& name, const std::string& value) {
  // The value of the key must not reach the output, so this case comes before the general one at
  // the end, which prints values in full.
  if (name == "JWT_SIGNING_KEY") {
    if (value.empty()) {
      return failure(name, "set but empty",
                     "give the key the service signs with");
    }
    return pass(name, "set (" + std::to_string(value.size()) +
                          (value.size() == 1 ? " byte" : " bytes") +
                          ", not shown)");
  }
  if (name == "PELLORAN_API_JRPC_URL" || name == "SENTRY_LINK") {
    return pass(name, "\"" + printable(without_user_information(value)) + "\"");
  }
  return pass(name, "\"" + printable(value) + "\"");
}

// A line of its own for a key that signs, but weakly.
std::optional<Finding> short_key_finding(const std::string& name,
                                         const std::string& value) {
  // Reports nothing for other variables, for an empty key, which setting_finding already fails,
  // and for 32 bytes or more. A key of 31 bytes gets the warning, as a pass, so it leaves the exit
  // status alone.
  if (name != "JWT_SIGNING_KEY" || value.empty() ||
      value.size() >= kShortestKey) {
    return std::nullopt;
  }
  return pass("JWT_SIGNING_KEY length",
              "warning: " + std::to_string(value.size()) +
                  " bytes; an HS256 key should have at least " +
                  std::to_string(kShortestKey));
}

// The settings as a run reads them (an unset optional one takes its
// default), without the run's messages; what it found goes to `report`.
struct Settings {
  // Filled even when complete is false: a variable without a usable value holds its fallback, so
  // the fields can still be read for the tests that need no client.
  env::EnvVars vars;
  bool complete = true;  // Every required one is there.
};

// Looks up each variable, reports it and collects the values by position. Unset required variables
// are gathered and reported together in one line at the end; every other variable gets its line
// inside the loop.
Settings settings(Report& report, const std::string& source) {
  std::vector<std::string> missing;
  std::vector<std::string> values;
  bool usable = true;
  for (const env::Variable& variable : env::kVariables) {
    std::string name(variable.name);
    std::expected<std::string, env::Fault> value = env::lookup(variable.name);
    if (value) {
      report.add(setting_finding(name, *value));
      if (std::optional<Finding> weak = short_key_finding(name, *value)) {
        report.add(*weak);
      }
      // Exactly one value is pushed for each variable, here or at the end of the loop body.
      // Skipping one would shift all later values to the wrong field.
      values.push_back(std::move(*value));
      continue;
    }
    bool unset = value.error() == env::Fault::not_present;
    if (!unset) {
      report.add(failure(name, std::string(env::fault_text(value.error())),
                         "give it a UTF-8 value"));
      // A value that cannot be used is a failure for an optional variable too, but only a required
      // one makes the settings incomplete. With an optional one the fallback steps in and the
      // client is still built.
      usable = usable && !variable.required;
    } else if (variable.required) {
      missing.push_back(name);
    } else if (variable.fallback.empty()) {
      report.add(pass(name, "not set"));
    } else {
      report.add(pass(name, "not set; the default \"" +
                                std::string(variable.fallback) + "\" applies"));
    }
    // Reached by every variable without a usable value, also by a required one, where the fallback
    // merely keeps the place in the list.
    values.emplace_back(variable.fallback);
  }
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) {
      names += (names.empty() ? "" : ", ") + name;
    }
    report.add(failure("required settings", "not set: " + names,
                       "set them in the environment or in " + source));
  }
  // The values are matched to the fields of EnvVars by position alone. The order of
  // env::kVariables must agree with the order of those fields, and the table needs at least six
  // entries; change the two together.
  return {
      env::EnvVars{values[0], values[1], values[2], values[3], values[4],
                   values[5]},
      usable && missing.empty()
  };
}

// Returns no client when creation fails, and the service is then not asked. User information in
// the URL is reported as a failure but still gives back the client, so one check shows both this
// fault and whether the service answers.
std::optional<pelloran_api_jrpc::PelloranApiRpcClient> service_client(
    const env::EnvVars& vars, Report& report) {
  const std::string what = "PELLORAN_API_JRPC_URL parsed";
  std::expected<pelloran_api_jrpc::PelloranApiRpcClient,
                pelloran_api_jrpc::Error>
      client = pelloran_api_jrpc::PelloranApiRpcClient::create(
          vars.jwt_signing_key, vars.public_teamspace_id,
          vars.pelloran_api_jrpc_url);
  if (!client) {
    const pelloran_api_jrpc::Error& error = client.error();
    // Creating the client can also fail on the certificates, which says nothing about the URL.
    // That case gets a line and advice of its own, so that nobody goes looking for the fault in
    // the address.
    if (error.kind() == pelloran_api_jrpc::Kind::TrustStore) {
      report.add(failure(
          "trust store", error.cause().message(),
          "install ca-certificates, or name a bundle in SSL_CERT_FILE"));
      return std::nullopt;
    }
    report.add(failure(what, printable(error.to_error().message()),
                       "give an http:// or https:// URL with a host"));
    return std::nullopt;
  }
  // The request target: no user information, no fragment.
  Result<url::Url> parsed = url::parse(vars.pelloran_api_jrpc_url);
  if (parsed && (!parsed->username.empty() || !parsed->password.empty())) {
    report.add(failure(what,
                       "requests go to " + printable(parsed->request_target()) +
                           " " +
                           std::string(config_handler::kUserInformationNotSent),
                       "leave it out of the URL"));
    return std::move(*client);
  }
  // The client was created from this same text, so it is expected to parse here as well; "?" only
  // keeps the line printable if it does not.
  report.add(pass(
      what, "requests go to " + (parsed ? printable(parsed->request_target())
                                        : std::string("?"))));
  return std::move(*client);
}

Finding sentry_finding(const std::string& link) {
  const std::string what = "SENTRY_LINK parsed";
  // An empty link switches the events off and is a valid choice, so it must not reach the DSN
  // parser, whose error would turn it into a failure.
  if (link.empty()) {
    return pass(what, "empty: no events are sent");
  }
  Result<sentry::Dsn> dsn = sentry::parse_dsn(link);
  if (!dsn) {
    return failure(what, "invalid value for DSN: " + dsn.error().message(),
                   "give it as https://KEY@HOST/PROJECT_ID, or leave it "
                   "empty");
  }
  // The host name is shown because it labels the events; the line lets the reader see which name
  // to look for.
  std::string host = sentry::host_name();
  return pass(what, "events go to " + dsn->envelope_url() + " as host \"" +
                        printable(host) + "\"");
}

// A directory a run writes in: there and writable, or missing with a
// writable ancestor, since a run creates it.
Finding directory_finding(const std::string& what, const std::string& text) {
  // Files are the directory's text and "/name": an empty text is the root.
  std::string dir = text.empty() ? "/" : text;
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) {
      return failure(what, dir + " is not a directory",
                     "point it at a directory");
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      int error = errno;
      return failure(what,
                     dir + " is not writable: " + system_error_text(error),
                     "make it writable for the user the runs use" +
                         file_io::read_only_hint(dir));
    }
    return pass(what, dir + " exists and is writable");
  }
  // Only ENOENT means that the directory is missing. Other errors, such as ENOTDIR for a regular
  // file in the middle of the path or EACCES, mean that it cannot be reached, so looking for an
  // ancestor would not help.
  if (errno != ENOENT) {
    return failure(what, dir + ": " + system_error_text(errno),
                   "point it at a directory this user can reach");
  }
  std::filesystem::path ancestor(dir);
  std::error_code ignored;
  // Climbs to the nearest ancestor that exists. With only /var/lib present, "/var/lib/app/alerts"
  // goes to "/var/lib/app" and then "/var/lib"; a relative "out/alerts" goes to "out" and then
  // ".". The loop begins with a step because the directory itself is known to be missing. Stopping
  // at "." guarantees an end for relative paths, and the error_code overload of exists returns
  // false instead of throwing.
  do {
    ancestor = ancestor.has_relative_path() && ancestor.has_parent_path()
                   ? ancestor.parent_path()
                   : std::filesystem::path(".");
  } while (!std::filesystem::exists(ancestor, ignored) && ancestor != ".");
  if (!std::filesystem::is_directory(ancestor, ignored)) {
    return failure(what,
                   dir + " does not exist, and " + ancestor.string() +
                       " is not a directory",
                   "point it at a directory");
  }
  // The missing levels would be created below this ancestor, so its permissions decide whether
  // that can succeed.
  if (::access(ancestor.c_str(), W_OK | X_OK) != 0) {
    return failure(what,
                   dir + " does not exist and cannot be created in " +
                       ancestor.string() + ": " + system_error_text(errno),
                   "create it, writable for the user the runs use");
  }
  return pass(what, dir + " does not exist yet; a run creates it in " +
                        ancestor.string());
}

// Looks at the lock without creating the file. A missing lock file is a pass, and a lock that is
// held is a failure, so a check made while a run is at work ends with the configuration status
// even if the set-up is sound.
Finding lock_finding(const std::string& alert_dir) {
  const std::string what = "lock";
  const std::string path = file_names::lock_file(alert_dir);
  // What ends every run, in a run's words.
  if (std::optional<std::string> planted = run_state::not_a_file(path)) {
    return failure(what,
                   "cannot lock " + path + ": " + *planted +
                       " is there, not a regular file",
                   "remove it; the next run creates the lock file");
  }
  // Comes after the test for something other than a regular file, so the probe is not made on such
  // a thing.
  Result<run_state::LockProbe> probe = run_state::probe_lock(path);
  if (!probe) {
    return failure(what, path + ": " + probe.error().message(),
                   "make it a file this user can open, or remove it");
  }
  switch (*probe) {
    case run_state::LockProbe::free:
      return pass(what, path + " can be taken");
    case run_state::LockProbe::absent:
      return pass(what, path +
                            " is not there yet; the first run creates it "
                            "(--check does not)");
    case run_state::LockProbe::held:
      break;
  }
  return failure(what, path + " is held by another run now",
                 "check again once it has ended (fuser " + path + ")");
}

// Said only when there is a marker: a reload owed, or something a run
// did not write.
std::optional<Finding> marker_finding(const std::string& alert_dir) {
  const std::string what = "reload marker";
  const std::string path = file_names::reload_marker(alert_dir);
  // Three outcomes: an error becomes a failure, false gives no line at all, and true gives a pass,
  // because a reload that is owed is work for the next run and no fault of the set-up.
  Result<bool> owed = run_state::reload_owed(path);
  if (!owed) {
    return failure(what, owed.error().message(),
                   "remove it; a run writes the marker itself");
  }
  if (!*owed) {
    return std::nullopt;
  }
  return pass(what, path + ": a reload is owed; the next run makes it");
}

// Separates an error from docker, where the daemon or the container cannot be asked, from a
// container that exists but is stopped. Both are failures, and check_setup then leaves out the
// closer look at the container.
Finding docker_finding(const cli::Args& args) {
  const std::string what = args.use_sudo ? "docker (sudo)" : "docker";
  docker::Container container(args.use_sudo,
                              std::chrono::seconds(args.command_timeout), {});
  Result<bool> running = container.running();
  if (!running) {
    return failure(what, one_line(running.error()),
                   args.use_sudo
                       ? "start the docker daemon and the container vmalert"
                       : "start the docker daemon and the container vmalert; "
                         "add -s if docker needs root");
  }
  if (!*running) {
    return failure(what, "the container vmalert is there but not running",
                   "start it (docker start vmalert)");
  }
  return pass(what, "the container vmalert is running");
}

// The container as the run uses it: the restart policy against the reload
// it will send, its first process, the mount of the alert directory and
// vmalert's -rule.
Finding policy_finding(const cli::Args& args, const docker::Inspection& seen) {
  const std::string what = "restart policy";
  // An empty policy is treated and shown as "no", so the message always names one.
  const std::string policy =
      seen.restart_policy.empty() ? "no" : seen.restart_policy;
  // The policy matters only when the reload ends the process. The hot reload and the dry run
  // therefore pass under any policy and must be tested before it.
  if (args.hot_reload) {
    return pass(what, policy + "; --hot-reload leaves vmalert running");
  }
  if (args.dry_run) {
    return pass(what, policy + "; a dry run does not reload vmalert");
  }
  if (docker::restarts_after_term(policy)) {
    return pass(what, policy +
                          ": docker starts vmalert again once the reload "
                          "has ended it");
  }
  return failure(what,
                 policy +
                     ": vmalert stays stopped once the default reload has "
                     "ended it",
                 "give --hot-reload, or docker update --restart=always "
                 "vmalert");
}

Finding first_process_finding(const docker::Inspection& seen) {
  std::string line = seen.path;
  for (const std::string& arg : seen.args) {
    line += " " + arg;
  }
  return pass("first process", printable(line));
}

// Where the alert directory shows inside the container: the mount whose
// source holds it (the deepest), and the path below that mount's
// destination; absent when no mount holds it.
struct Mounted {
  // Points into the vector given to mount_of, so the Inspection that owns the mounts must outlive
  // this object. container_findings keeps both in the same scope.
  const docker::Mount* mount = nullptr;
  std::string inside;
};

// With /srv mounted at /data and /srv/alerts at /alerts, the directory /srv/alerts/prod lies below
// both; the longer source wins and the result is /alerts/prod.
std::optional<Mounted> mount_of(const std::string& alert_dir,
                                const std::vector<docker::Mount>& mounts) {
  std::error_code ignored;
  // Both sides are made canonical before they are compared, so that a symbolic link or ".." in
  // either path does not hide the match. weakly_canonical also accepts a path whose last parts do
  // not exist yet.
  const std::filesystem::path dir = std::filesystem::weakly_canonical(
      alert_dir.empty() ? "/" : alert_dir, ignored);
  std::optional<Mounted> best;
  std::size_t best_depth = 0;
  for (const docker::Mount& mount : mounts) {
    const std::filesystem::path source =
        std::filesystem::weakly_canonical(mount.source, ignored);
    std::filesystem::path below = dir.lexically_relative(source);
    // An empty result means that no relative path could be formed, and a leading ".." that the
    // directory lies outside this source. Either way the mount does not hold it.
    if (below.empty() || *below.begin() == "..") {
      continue;
    }
    // The length of the text can serve as depth because all sources that get this far are
    // ancestors of the same directory, or the directory itself: the longer one is the deeper one.
    // Of two equal sources the first is kept.
    std::size_t depth = source.string().size();
    if (best && depth <= best_depth) {
      continue;
    }
    std::string inside = mount.destination;
    // "." means that the directory is the mount's source itself, so the destination is already the
    // full answer.
    if (below != ".") {
      inside += (inside.ends_with('/') ? "" : "/") + below.string();
    }
    best = Mounted{&mount, std::move(inside)};
    best_depth = depth;
  }
  return best;
}

std::string mount_list(const std::vector<docker::Mount>& mounts) {
  if (mounts.empty()) {
    return "it has none";
  }
  std::string list = "its mounts are ";
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    list += (i == 0 ? "" : ", ") + printable(mounts[i].source) + " at " +
            printable(mounts[i].destination);
  }
  return list;
}

Finding mount_finding(const std::string& alert_dir,
                      const docker::Inspection& seen,
                      const std::optional<Mounted>& mounted) {
  const std::string what = "alert directory in the container";
  if (!mounted) {
    return failure(what,
                   printable(alert_dir) +
                       " is not mounted into the container vmalert: " +
                       mount_list(seen.mounts),
                   "give --alert-dir the directory the container mounts, or "
                   "mount it (docker run --mount "
                   "type=bind,source=DIR,target=/alerts)");
  }
  return pass(what, printable(alert_dir) + " shows at " +
                        printable(mounted->inside) + " (mounted from " +
                        printable(mounted->mount->source) + ")");
}

// vmalert's -rule patterns: "-rule=A,B", "--rule=A" or "-rule A".
std::vector<std::string> rule_patterns(const std::vector<std::string>& args) {
  std::vector<std::string> patterns;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string value;
    const std::string& arg = args[i];
    for (const char* flag : {"-rule=", "--rule="}) {
      if (arg.starts_with(flag)) {
        value = arg.substr(std::string(flag).size());
      }
    }
    // Taking the next argument also moves i past it, so the value is not examined as a flag. A
    // final "-rule" with nothing behind it is ignored.
    if ((arg == "-rule" || arg == "--rule") && i + 1 < args.size()) {
      value = args[++i];
    }
    // Splits at commas and drops empty parts: "a,,b" gives "a" and "b". After the last part, from
    // becomes size + 1, which ends the loop.
    for (std::size_t from = 0; !value.empty() && from <= value.size();) {
      std::size_t comma = value.find(',', from);
      std::size_t end = comma == std::string::npos ? value.size() : comma;
      if (end > from) {
        patterns.push_back(value.substr(from, end - from));
      }
      from = end + 1;
    }
  }
  return patterns;
}

Finding rule_finding(const docker::Inspection& seen, const Mounted& mounted) {
  const std::string what = "vmalert -rule";
  const std::string file = mounted.inside +
                           (mounted.inside.ends_with('/') ? "" : "/") +
                           "alerts.yml";
  std::vector<std::string> patterns = rule_patterns(seen.args);
  // No pattern proves neither that the file is covered nor that it is not, so the line says so and
  // passes.
  if (patterns.empty()) {
    return pass(what, "cannot tell: the first process has no -rule argument");
  }
  std::string listed;
  for (const std::string& pattern : patterns) {
    if (::fnmatch(pattern.c_str(), file.c_str(), FNM_PATHNAME) == 0) {
      return pass(what, printable(pattern) + " covers " + printable(file));
    }
    listed += (listed.empty() ? "" : ", ") + printable(pattern);
  }
  return failure(what, listed + " does not cover " + printable(file),
                 "give vmalert -rule=" + printable(file));
}

// Makes one inspection and draws all the lines about the container from it. The -rule test needs
// the path inside the container, so it is left out when no mount holds the alert directory.
void container_findings(const cli::Args& args, Report& report) {
  docker::Container container(args.use_sudo,
                              std::chrono::seconds(args.command_timeout), {});
  Result<docker::Inspection> seen = container.inspect();
  if (!seen) {
    report.add(failure("container", one_line(seen.error()),
                       "start the docker daemon and the container vmalert"));
    return;
  }
  report.add(policy_finding(args, *seen));
  report.add(first_process_finding(*seen));
  std::optional<Mounted> mounted = mount_of(args.alert_dir, seen->mounts);
  report.add(mount_finding(args.alert_dir, *seen, mounted));
  if (mounted) {
    report.add(rule_finding(*seen, *mounted));
  }
}

Finding service_finding(const cli::Args& args,
                        const pelloran_api_jrpc::PelloranApiRpcClient& client) {
  const std::string what = "service";
  // The stamp a run would ask with; a run without a readable alerts.yml
  // asks for everything, which a check has no need to fetch.
  update_stamp::Stamp since = update_stamp::now();
  std::string from = "now (alerts.yml is not readable)";
  auto current = file_io::read_current_config(args.alert_dir);
  if (current) {
    since = current->second;
    from = update_stamp::format(since) + " (the stamp of alerts.yml)";
  }
  // A real request, so it tests the address, the signing key and the team together. The changes it
  // returns are only counted for the line.
  Result<pelloran_api_jrpc::quorin_db_jrpc::AlertChanges> changes =
      pelloran_api_jrpc::quorin_db_jrpc::get_updated_alerts_and_groups(client,
                                                                       since);
  if (!changes) {
    // The client's message holds its cause already.
    return failure(what, printable(changes.error().message()),
                   "check PELLORAN_API_JRPC_URL, JWT_SIGNING_KEY and "
                   "PUBLIC_TEAMSPACE_ID");
  }
  return pass(what,
              "answers the token: " + std::to_string(changes->first.size()) +
                  " added and " + std::to_string(changes->second.size()) +
                  " removed since " + from);
}

// An absent count is different from an error: vmalert answered but has no such group yet, which
// passes because the rules may simply not be loaded so far.
Finding verify_finding(const std::string& given) {
  const std::string what = "--verify-url";
  // The request never carries user information; the line does not show it.
  Result<url::Url> parsed = url::parse(given);
  const std::string url =
      parsed && (!parsed->username.empty() || !parsed->password.empty())
          ? parsed->request_target()
          : given;
  Result<std::optional<std::size_t>> served =
      verify::ask_once(url, kVerifyTimeout);
  if (!served) {
    return failure(what, one_line(served.error()),
                   "give vmalert's own HTTP address (-httpListenAddr)");
  }
  const std::optional<std::size_t>& count = *served;
  if (!count) {
    return pass(what, "vmalert at " + url +
                          " answers; it serves no group agent-metrics yet");
  }
  return pass(what, "vmalert at " + url + " answers and serves " +
                        std::to_string(*count) +
                        " rules of group agent-metrics");
}

}  // namespace

std::string render(const Finding& finding) {
  std::string line = finding.ok ? "[ok]   " : "[FAIL] ";
  line += finding.what + ": " + finding.found;
  if (!finding.ok && !finding.todo.empty()) {
    line += "; " + finding.todo;
  }
  return line + "\n";
}

int check_setup(const cli::Args& args) {
  Report report;
  // Must come before settings(), so that the variables the file provides are there when they are
  // looked up.
  dotenv::LoadReport loaded = load_settings_file(args);
  Finding read = dotenv_finding(loaded);
  // The finding is built under the name ".env"; with a named file it is relabelled after the
  // option the user gave.
  if (!args.env_file.empty()) {
    read.what = "--env-file";
  }
  report.add(read);
  Settings found =
      settings(report, args.env_file.empty() ? ".env" : args.env_file);
  const env::EnvVars& vars = found.vars;
  std::optional<pelloran_api_jrpc::PelloranApiRpcClient> client;
  // Without all required settings a client would be built from fallback values, and its failure
  // would only repeat the missing settings in a misleading form.
  if (found.complete) {
    client = service_client(vars, report);
  }
  report.add(sentry_finding(vars.sentry_link));
  report.add(directory_finding("alert directory", args.alert_dir));
  report.add(lock_finding(args.alert_dir));
  if (std::optional<Finding> marker = marker_finding(args.alert_dir)) {
    report.add(*marker);
  }
  report.add(directory_finding("LOG_FILE_DIR", vars.log_file_dir));
  report.add(directory_finding("BACKUP_FILE_DIR", vars.backup_file_dir));
  if (!args.status_file.empty()) {
    report.add(status_file_finding(args.status_file));
  }
  Finding docker_found = docker_finding(args);
  report.add(docker_found);
  // A container docker does not know has nothing more to tell.
  if (docker_found.ok) {
    container_findings(args, report);
  }
  if (client) {
    report.add(service_finding(args, *client));
  }
  if (!args.verify_url.empty()) {
    report.add(verify_finding(args.verify_url));
  }
  // Any failed finding gives the configuration status; which one it was can be read only from the
  // printed lines.
  return report.all_ok() ? exit_status::kSuccess : exit_status::kConfig;
}

}  // namespace tarnvik::check
