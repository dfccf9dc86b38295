// Plain blocking sockets on 127.0.0.1, the peers the throughput benchmarks compare our Conns with.
// Any failure ends the benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

}  // namespace bench
