// Plain blocking sockets on 127.0.0.1, the peers the throughput benchmarks compare our Conns with.
// Any failure ends the benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// A listening socket on a free loopback port, which is stored in *port.
inline int RawListen(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0 || ::listen(fd, 16) < 0) {
    std::perror("listen");
    std::exit(2);
  }
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  *port = ntohs(sin.sin_port);
  return fd;
}

// A connected socket to the loopback port, with Nagle's algorithm off when asked; -1 when the
// connection is refused.
inline int RawTryDial(uint16_t port, bool noDelay) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0) {
    ::close(fd);
    return -1;
  }
  if (noDelay) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// RawTryDial, ending the benchmark when the connection fails.
inline int RawDial(uint16_t port, bool noDelay) {
  int fd = RawTryDial(port, noDelay);
  if (fd < 0) {
    std::perror("connect");
    std::exit(2);
  }
  return fd;
}

// Writes all n bytes; false when the connection fails.
inline bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes; false when the connection ends first.
inline bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads from fd until pending holds a whole request head, then moves that head (without its blank
// line) out of pending into *head; false when the connection ends first.
inline bool NextRequestHead(int fd, std::string& pending, std::string* head) {
  size_t end;
  char buf[4096];
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) return false;
    pending.append(buf, static_cast<size_t>(r));
  }
  head->assign(pending, 0, end);
  pending.erase(0, end + 4);
  return true;
}

// The answer of the minimal keep-alive HTTP origins the latency figures use.
inline constexpr char kOKResponse[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Latencies (microseconds, sorted) of GET / with that Host sent over one keep-alive connection to
// the loopback port at a fixed rate of 1,000/s for seconds, each measured from its sending to the
// last byte of an answer of exactly kOKResponse's length. A request whose turn came while the
// answer before it was still awaited counts from its turn, so that a slow answer also counts in
// the requests it held up. The driver's own wake-up is not counted: it sleeps with the least
// timer slack and a request counts from when it is written. Any failure ends the benchmark.
inline std::vector<double> FixedRate(uint16_t port, const std::string& host, int seconds) {
  using Clock = std::chrono::steady_clock;
  const int fd = RawDial(port, true);
  const std::string req = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  std::vector<char> resp(sizeof kOKResponse - 1);
  std::vector<double> lat;
  const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  ::prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
  const auto start = Clock::now() + std::chrono::milliseconds(10);
  for (int i = 0; i < seconds * 1000; ++i) {
    const auto at = start + std::chrono::microseconds(1000 * i);
    auto sent = Clock::now();
    if (sent < at) {
      std::this_thread::sleep_until(at);
      sent = Clock::now();
    } else {
      sent = at;
    }
    if (!WriteAll(fd, req.data(), req.size()) || !ReadAll(fd, resp.data(), resp.size())) {
      std::fprintf(stderr, "fixed-rate request %d to port %d failed\n", i, port);
      std::exit(2);
    }
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  if (slack > 0) ::prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
  ::close(fd);
  std::sort(lat.begin(), lat.end());
  return lat;
}

// Latencies (microseconds, sorted) of count GET / requests with that Host, each on a connection
// of its own: measured from the dial to the last byte of an answer of exactly kOKResponse's
// length, one after another, a new one every 2 ms. Any failure ends the benchmark.
inline std::vector<double> FreshConnections(uint16_t port, const std::string& host, int count) {
  using Clock = std::chrono::steady_clock;
  const std::string req = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  std::vector<char> resp(sizeof kOKResponse - 1);
  std::vector<double> lat;
  const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  ::prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(2);
    const auto sent = Clock::now();
    const int fd = RawDial(port, true);
    if (!WriteAll(fd, req.data(), req.size()) || !ReadAll(fd, resp.data(), resp.size())) {
      std::fprintf(stderr, "request %d on a fresh connection to port %d failed\n", i, port);
      std::exit(2);
    }
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    ::close(fd);
  }
  if (slack > 0) ::prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
  std::sort(lat.begin(), lat.end());
  return lat;
}

// The p-quantile (0..1) of sorted values.
inline double Quantile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

}  // namespace bench
