/*
 * Carries a client's CONNECT tunnels to loopback ports and notes what was asked for. One thread
 * accepts connections and gives each a thread of its own, which reads the request head, records
 * its first line, dials the target and copies bytes until the tunnel ends. The threads share a
 * stop flag, checked between short polls, and lists guarded by a mutex. The destructor sets the
 * flag and joins them all.
 */
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

namespace tarnvik::test {
namespace {

// The longest a single poll waits, and so roughly how long an idle thread takes to notice
// `stopping_` and let the destructor finish.
constexpr int kPollMs = 50;

void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and end the whole test
    // process. A send may take only part of the text; the loop sends the rest.
    ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// A connection to 127.0.0.1:`port`; -1 when it cannot be made.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address),
                           sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return -1;
}

// The port of "CONNECT 127.0.0.1:PORT HTTP/1.1"; 0 for any other target.
int loopback_port(std::string_view line) {
  constexpr std::string_view kPrefix = "CONNECT 127.0.0.1:";
  if (!line.starts_with(kPrefix)) {
    return 0;
  }
  std::string_view rest = line.substr(kPrefix.size());
  int port = 0;
  auto [end, ec] =
      std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (ec != std::errc() || end == rest.data() || *end != ' ') {
    return 0;
  }
  return port;
}

// Copies bytes both ways until either side closes or `stopping` is set.
void relay(int a, int b, const std::atomic<bool>& stopping) {
  char buffer[16384];
  while (!stopping.load()) {
    pollfd fds[2] = {
        {a, POLLIN, 0},
        {b, POLLIN, 0}
    };
    int ready = ::poll(fds, 2, kPollMs);
    if (ready < 0) {
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error must reach recv too, whose 0 or -1 ends the relay; skipping it would
      // make this loop spin.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        return;
      }
      send_all(i == 0 ? b : a,
               std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::listen(listener_, 16), 0);
  // The bind left the port at 0, so the kernel chose one, which getsockname reads back.
  EXPECT_EQ(
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size),
      0);
  port_ = ntohs(address.sin_port);
  // Started last: the loop uses `listener_` at once, and clients that connect earlier wait in the
  // listen backlog.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  // With the acceptor gone nothing adds to `tunnels_`, so the list taken below is complete.
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> tunnels;
  {
    std::lock_guard lock(mutex_);
    tunnels.swap(tunnels_);
  }
  // Joined without the lock, because serve() takes `mutex_` to record its request and would
  // otherwise never end.
  for (std::thread& tunnel : tunnels) {
    tunnel.join();
  }
}

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ConnectProxy::accept_loop() {
  while (!stopping_.load()) {
    pollfd listening{listener_, POLLIN, 0};
    if (::poll(&listening, 1, kPollMs) <= 0) {
      continue;
    }
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    std::lock_guard lock(mutex_);
    tunnels_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd fd{client, POLLIN, 0};
    if (stopping_.load() || ::poll(&fd, 1, kPollMs) < 0) {
      ::close(client);
      return;
    }
    if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      continue;
    }
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) {
      ::close(client);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  std::string line = head.substr(0, head.find("\r\n"));
  {
    // Recorded before any answer goes out, so a client that has its answer finds its line in
    // requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(line);
  }
  int port = loopback_port(line);
  int target = port > 0 ? connect_loopback(port) : -1;
  if (target < 0) {
    send_all(client, port > 0 ? "HTTP/1.1 502 Bad Gateway\r\n\r\n"
                              : "HTTP/1.1 405 Method Not Allowed\r\n\r\n");
    ::close(client);
    return;
  }
  send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  // Bytes the client sent after the head belong to the tunnel.
  send_all(target, std::string_view(head).substr(head.find("\r\n\r\n") + 4));
  relay(client, target, stopping_);
  ::close(target);
  ::close(client);
}

}  // namespace tarnvik::test
