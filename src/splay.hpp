#pragma once

#include <chrono>
#include <string>
#include <string_view>

// --splay: a scheduler such as cron starts every host of a fleet in the
// same second; each run first waits a delay of its own, the same at every
// run, so the fleet's calls spread over the period.
namespace tarnvik::splay {

inline constexpr const char* kMachineIdPath = "/etc/machine-id";

// What tells this host from the others: the first line of
// `machine_id_path` when it can be read and is not empty, else the host
// name; empty when neither can be had.
std::string host_identity(const std::string& machine_id_path = kMachineIdPath);

// The delay in [0, period) for `alert_dir` on the host `host`, to the
// millisecond: HMAC-SHA-256 keyed by the host identity over the alert
// directory, taken modulo the period. The same texts always give the same
// delay; a zero period gives zero.
std::chrono::milliseconds delay_for(std::string_view host,
                                    std::string_view alert_dir,
                                    std::chrono::seconds period);

// Waits `delay` unless a stop signal comes first (signals::stop_fd()); true
// when the delay ran its course, false when a stop ended it.
bool wait(std::chrono::milliseconds delay);

}  // namespace tarnvik::splay
