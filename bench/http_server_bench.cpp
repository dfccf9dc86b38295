// HTTP server requests per second on loopback with keep-alive, measured with wrk.
//
//   bench_http_server_bench [seconds, default 5] [connections, default 32] [threads, default 2]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/net/socket.h"
#include "base/sync.h"

// Handed to posix_spawnp below, so wrk runs with this process's environment.
extern char** environ;

// Serves one fixed response from a background task while wrk, a child process, loads it over
// loopback. The main thread drains wrk's report until end of file, reaps the child, closes the
// server, and only then parses the rate out of the text.
int main(int argc, char** argv) {
  std::string seconds = argc > 1 ? argv[1] : "5";
  std::string conns = argc > 2 ? argv[2] : "32";
  std::string threads = argc > 3 ? argv[3] : "2";

  auto mux = std::make_shared<base::http::ServeMux>();
  (void)mux->HandleFunc("GET /", [](base::http::ResponseWriter& w, base::http::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("hello, world\n");
  });
  // Port 0 lets the kernel pick a free port, so the URL can only be built after the listen, from
  // the listener's own address. Listening also comes before wrk starts, so its first connections
  // find an open port.
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().Message().c_str());
    return 1;
  }
  std::string url = "http://" + (*l)->Addr().String() + "/";
  base::http::Server server(mux);
  server.ReadHeaderTimeout = base::kSecond * 2;
  server.IdleTimeout = base::kSecond * 10;
  base::Chan<base::Error> served(1);
  base::Go("serve", [&server, l = *l, served] { served.Send(server.Serve(l)); });

  // wrk runs as a child process with an argument vector; its report comes back through a pipe.
  int out[2];
  if (::pipe(out) < 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string duration = seconds + "s";
  const char* args[] = {"wrk", "-t", threads.c_str(), "-c", conns.c_str(), "-d", duration.c_str(), url.c_str(), nullptr};
  pid_t pid = 0;
  // Returns the error number itself instead of setting errno, which is why rc goes to strerror.
  int rc = posix_spawnp(&pid, "wrk", &actions, nullptr, const_cast<char**>(args), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    std::fprintf(stderr, "cannot run wrk (%s); scripts/bootstrap installs it\n", std::strerror(rc));
    return 1;
  }
  // Drained before waitpid: a child blocked on a full pipe would never exit. The read reaches end
  // of file only once every write end is closed, including this process's own.
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  (void)server.Close();
  std::fputs(report.c_str(), stdout);
  size_t at = report.find("Requests/sec:");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
    std::fprintf(stderr, "wrk failed\n");
    return 1;
  }
  // 13 is the length of "Requests/sec:", and strtod skips the blanks after it: "Requests/sec:
  // 51234.56" yields 51234.56, printed as 51235.
  double rps = std::strtod(report.c_str() + at + 13, nullptr);
  std::printf("http server on loopback, keep-alive, %s connections: %.0f requests/s\n", conns.c_str(), rps);
  return 0;
}
