// zarn-standin: the stand-in service as a program, for scripts and end-to-end tests.
//
//   zarn-standin --dir DIR [--listen 127.0.0.1:0] [--api-key KEY] [--admin-token TOKEN]
//                [--cell-address IP] [--serve-file FILE [--serve-file-limit BYTES]]
//                [--tunnel-listen ADDR [--tunnel-token TOKEN]]
//                [--hub-address IP --registration-cell-address IP]
//   zarn-standin --help
//
// Writes the test CA to DIR/ca.pem and the deployment to DIR/deployment.json, prints one JSON
// line with the endpoints (API, relay, content origin, cell, tunnel server), the CA file, the
// deployment file and the tokens, and serves until SIGINT or SIGTERM.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "standin/agent_platform.h"
#include "standin/service.h"
#include "standin/tunnelserver/edge.h"

namespace {

// Printed alone by usage() on a bad command line and as the head of help(), so it ends with its
// own newline. The option names are spelled out again in main()'s parser; a change to one has to
// be made in both.
constexpr std::string_view kUsage =
    "usage: zarn-standin --dir DIR [--listen ADDR] [--api-key KEY] [--admin-token TOKEN]\n"
    "                    [--cell-address IP] [--serve-file FILE [--serve-file-limit BYTES]]\n"
    "                    [--tunnel-listen ADDR [--tunnel-token TOKEN]]\n"
    "                    [--hub-address IP --registration-cell-address IP]\n";

// The newline straight after the opening R"( is part of the text and gives the blank line that
// separates this section from the route list, since help() prints it last.
constexpr std::string_view kFaults = R"(
Fault switches: POST a JSON object to /_standin/faults with "X-Standin-Admin: <admin_token>"
(DELETE disarms them all). The next "count" requests that match "method" ("" for any) and the
exact "path" get this answer instead of the route's own:
  "status"               the status (a 3xx with a "Location" header for a redirect)
  "body"                 the body as given
  "body_size"            a {"data":"xx..."} body of exactly this many bytes (at least 11)
  "headers"              extra header fields, {"Retry-After":"30"}
  "content_length"       Content-Length values sent in place of the true one (then close)
  "chunked"              chunked framing and no length
  "gzip"                 the body gzip-compressed with "Content-Encoding: gzip"
  "truncate_at"          only this many bytes of the body, then close
  "stall_ms"             wait this long before the head (or, with "stall_after_headers", the body)
  "apply_first"          run the route first (its changes stay), then answer as above
  "data_patch"           answer as the route does, with this JSON merge patch over its "data"
)";

// Hands code back so that main can print and pick its exit status in one return statement. The
// std::string copy is there because fputs needs a terminating null, which a string_view does not
// promise.
int usage(FILE* out, int code) {
  std::fputs(std::string(kUsage).c_str(), out);
  return code;
}

// How to run zarn against the stand-in, in lines a bash user can paste: the namespace that gives
// the knocked services public-looking addresses, then the environment from the start line.
void pointingZarn() {
  // This text holds nothing to fill in, so it goes through fputs, where a percent sign would need
  // no doubling.
  std::fputs(
      "\nPointing zarn at it. zarn sends its UDP knocks (to the cell, the hub and the "
      "registration\n"
      "cell) to public unicast addresses only: loopback, private (10/8, 172.16/12, 192.168/16,\n"
      "fc00::/7), link-local, shared (100.64/10), benchmarking (198.18/15) and documentation\n"
      "ranges (192.0.2/24, 198.51.100/24, 203.0.113/24, 2001:db8::/32) are refused, and zarn\n"
      "says '... \"203.0.113.1\" resolved to no public addresses'. Give --cell-address,\n"
      "--hub-address and --registration-cell-address addresses such as 11.0.0.1, 11.0.0.2 and\n"
      "11.0.0.3 on the loopback interface of a network and mount namespace of your own (never a\n"
      "real host's address), with the hub's and the registration cell's names in a hosts file of\n"
      "that namespace, as scripts/demo does. In bash, with zarn and zarn-standin on PATH, as root\n"
      "(else start with `unshare --user --map-root-user --net --mount bash`):\n",
      stdout);
  std::printf(
      "  unshare --net --mount bash\n"
      "  ip link set lo up\n"
      "  for a in 11.0.0.1 11.0.0.2 11.0.0.3; do ip addr add \"$a/32\" dev lo; done\n"
      "  dir=\"$(mktemp -d)\"; echo 'hello from the stand-in' > \"$dir/hello.txt\"\n"
      "  printf '127.0.0.1 localhost\\n11.0.0.2 %s\\n11.0.0.3 %s\\n' > \"$dir/hosts\"\n"
      "  mount --bind \"$dir/hosts\" /etc/hosts\n",
      standin::AgentPlatform::HubHost().c_str(), standin::AgentPlatform::CellHost(1).c_str());
  // The until loop waits for the start file to be non-empty, which relies on main flushing its
  // single line at once. field() cuts one value out of that JSON line: the quote after the colon
  // is optional and the value ends at a quote, comma or brace, so "hub_port":443 and
  // "hub_port":"443" both give 443. The names passed to field() have to match the keys that
  // Service::StartLine() writes.
  std::fputs(
      "  zarn-standin --dir \"$dir\" --serve-file \"$dir/hello.txt\" --cell-address 11.0.0.1 \\\n"
      "    --hub-address 11.0.0.2 --registration-cell-address 11.0.0.3 \\\n"
      "    --tunnel-listen 127.0.0.1:0 > \"$dir/start.json\" &\n"
      "  until [ -s \"$dir/start.json\" ]; do sleep 0.1; done\n"
      "Then every zarn command of that shell uses the stand-in (the hub's three settings matter "
      "to\n"
      "the commands that enrol a device: login, share, publish, daemon run; a fresh HOME keeps\n"
      "your own zarn state out of it):\n"
      "  field() { sed -n \"s/.*\\\"$1\\\":\\\"\\{0,1\\}\\([^\\\",}]*\\).*/\\1/p\" "
      "\"$dir/start.json\"; }\n"
      "  export ZARN_ENDPOINT=\"$(field api)\" ZARN_DEPLOYMENT=\"$(field deployment)\"\n"
      "  export SSL_CERT_FILE=\"$(field ca_file)\" HOME=\"$(mktemp -d)\"\n"
      "  export ZARN_CONNECTOR_HUB_HOST=\"$(field hub_host)\" ZARN_CONNECTOR_HUB_PORT=\"$(field "
      "hub_port)\"\n"
      "  export ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64=\"$(field hub_key)\"\n"
      "  zarn get \"$(field crid)\" --file -\n",
      stdout);
}

// Writes to stdout, unlike the usage text for a bad command line, so the help can be piped to a
// pager. The order is synopsis, options, edge, device side, the shell recipe, routes and fault
// switches.
void help() {
  std::fputs(std::string(kUsage).c_str(), stdout);
  std::fputs(
      "\nThe stand-in of the hosted service: HTTPS on ADDR (127.0.0.1:0 by default) with a test "
      "CA\n"
      "written to DIR/ca.pem and a deployment file written to DIR/deployment.json. It prints one "
      "JSON\n"
      "line with the endpoints (API, relay, content origin, cell), the CA and deployment files "
      "and\n"
      "the tokens, then serves until SIGINT or SIGTERM. Every /v1 route needs\n"
      "\"Authorization: Bearer <api_key>\".\n\n"
      "--cell-address IP also serves the cell on UDP port 443 of IP and names it in the "
      "deployment\n"
      "(knocks go to public addresses only: give a test address inside a network namespace of "
      "your\n"
      "own). --serve-file FILE adds one public resource serving FILE, read from disk as it is "
      "served;\n"
      "its CRID is in the start line. --serve-file-limit BYTES refuses a larger FILE (16 GiB when "
      "not\n"
      "given).\n"
      "--tunnel-listen ADDR also serves the tunnel server on ADDR (TLS with the same CA, or plain, "
      "as\n"
      "each client chooses), for logins with --tunnel-token TOKEN (empty when not given); its "
      "address\n"
      "is the start line's \"tunnel\", and the HTTP edge through which users reach the tunnel\n"
      "clients' \"http\" proxies is its \"edge\".\n",
      stdout);
  // The edge's host suffix is taken from the Edge constant, so the text follows a change there.
  // The temporary strings live until the printf call ends, which keeps their c_str() pointers
  // valid for it.
  std::printf(
      "A published app is reached through the edge by the host name of its route,\n"
      "<connector_routing_id>.%s:\n"
      "  curl -H 'Host: <connector_routing_id>.%s' http://<edge>/\n"
      "The routing ID is the share's \"connector_routing_id\" in the publisher's local_shares.json\n"
      "(in the connector state directory, ~/.local/state/zarn/connector-v2 by default) and in the\n"
      "answer of /_standin/connectors; `zarn get <CRID>` fetches the app through the edge as a\n"
      "consumer does. The edge answers 404 for a host that no live tunnel session serves, and 502\n"
      "when the tunnel client cannot reach its local app.\n",
      std::string(standin::tunnelserver::Edge::kDefaultSubdomainHost).c_str(),
      std::string(standin::tunnelserver::Edge::kDefaultSubdomainHost).c_str());
  std::fputs(
      "--hub-address IP --registration-cell-address IP serve the device side: the hub and one\n"
      "registration cell on UDP port 443 of each IP (named \"hub_host\" and "
      "\"registration_cell_host\"\n"
      "in the start line: make those names resolve to the addresses), the hub in the deployment "
      "and\n"
      "its key as \"hub_key\". Devices enrol with anonymous credentials, with enrolment keys "
      "minted by\n"
      "POST /v1/api-keys or with tokens from /_standin/connectors; the device credentials they "
      "register\n"
      "are bearers. With --tunnel-listen, the cell's admissions open the tunnel server to "
      "them.\n",
      stdout);
  pointingZarn();
  std::fputs("\nRoutes:\n", stdout);
  // Listed from the server's own route table, so a route added there shows up without an edit
  // here. Patterns are padded to 24 columns; a longer one is not cut but pushes its description to
  // the right.
  for (const auto& r : standin::Server::DefaultRoutes()) {
    std::printf("  %-24s %s\n", r.pattern.c_str(), r.description.c_str());
  }
  // Fixed text, not drawn from the table, so a change to one of these routes has to be repeated
  // here. The spacing copies the format above: two spaces, 24 columns and one space.
  std::fputs(
      "  /relay/{fingerprint}     POST: one NHP packet for the cell with that key fingerprint\n"
      "  /_standin/resources      POST: a new resource (resources.h); needs X-Standin-Admin\n"
      "  /_standin/crid-links     POST {\"crid\",\"code\"|\"answer_as\"}: the cell's CRID-link "
      "answers\n"
      "                           for a CRID (a forced code, or another CRID's link); needs "
      "X-Standin-Admin\n"
      "  /_standin/connectors     POST {\"owner_id\",\"connector_id\"}: an owner's Connector "
      "resource and a\n"
      "                           one-time enrolment token, as the fields of a headless "
      "configuration;\n"
      "                           needs X-Standin-Admin and the device side\n"
      "  /r/{path...}             the resources' content, on the content origin\n",
      stdout);
  std::fputs(std::string(kFaults).c_str(), stdout);
}

}  // namespace

// Exit statuses for scripts: 0 after help or an ordered stop, 1 when the service cannot start, 2
// for a bad command line.
int main(int argc, char** argv) {
  standin::ServerOptions options;
  standin::ServiceExtras extras;
  // Apart from help, arguments are read strictly as a name followed by a separate value; the
  // --name=value form is not known. A repeated option overwrites the earlier value, so the last
  // one wins.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Tested before the check for a value because it takes none. It counts only where a name is
    // expected: in "--dir --help" the second word is taken as the directory.
    if (arg == "--help" || arg == "-h") {
      help();
      // _Exit does not promise to flush stdio buffers, so without this call help sent to a pipe or
      // file could be lost.
      std::fflush(stdout);
      std::_Exit(0);
    }
    // A name in last place has no value: for "zarn-standin --dir", argc is 2 and i is 1, so 2 >= 2
    // ends in the usage text.
    if (i + 1 >= argc) return usage(stderr, 2);
    // Steps onto the value; the loop's own increment then moves on to the next name.
    const std::string value = argv[++i];
    if (arg == "--dir") {
      options.dir = value;
    } else if (arg == "--listen") {
      options.address = value;
    } else if (arg == "--api-key") {
      options.api_key = value;
    } else if (arg == "--admin-token") {
      options.admin_token = value;
    } else if (arg == "--cell-address") {
      extras.cell_address = value;
    } else if (arg == "--tunnel-listen") {
      extras.tunnel_listen = value;
    } else if (arg == "--hub-address") {
      extras.hub_address = value;
    } else if (arg == "--registration-cell-address") {
      extras.registration_cell_address = value;
    } else if (arg == "--tunnel-token") {
      extras.tunnel_token = value;
    } else if (arg == "--serve-file") {
      extras.public_file = value;
    } else if (arg == "--serve-file-limit") {
      // from_chars skips no blanks and stops at the first character that is not part of the
      // number, so the end pointer has to be checked as well as the error. "100MB" parses as 100
      // but stops at the M and is refused; an empty value and a number too large for the field
      // come back as errors.
      auto [end, ec] =
          std::from_chars(value.data(), value.data() + value.size(), extras.public_file_limit);
      if (ec != std::errc() || end != value.data() + value.size()) return usage(stderr, 2);
    } else {
      return usage(stderr, 2);
    }
  }
  // The one option that is required here. An empty value, as from an unset shell variable in
  // quotes, is refused like a missing one.
  if (options.dir.empty()) return usage(stderr, 2);

  // Taken before the service starts, so that a stop request that comes during start-up is already
  // listened for and ends the wait below.
  auto [ctx, stop] = base::NotifyContext(base::Background());
  auto srv = standin::Service::Start(options, extras);
  if (!srv) {
    // The hint is added just for the error that raising the limit can cure; other failures print
    // their message alone.
    const char* hint = base::Is(srv.error(), standin::ErrContentTooLarge)
                           ? " (--serve-file-limit BYTES sets the limit)"
                           : "";
    // Failures go to stderr and leave stdout empty, so a script that waits for the start line
    // never reads an error as JSON.
    std::fprintf(stderr, "zarn-standin: %s%s\n", srv.error().Message().c_str(), hint);
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Printed only after Start has succeeded, so a reader that has the line can take the service as
  // started.
  std::printf("%s\n", (*srv)->StartLine().c_str());
  // Output to a file or pipe is buffered in full, so the line would otherwise stay in memory while
  // the process waits, and the until loop of the help text would never end.
  std::fflush(stdout);
  // The main thread has nothing left to do and blocks here until the context is cancelled.
  ctx.Done().Wait();
  stop();
  (*srv)->Stop();
  std::fflush(stdout);
  // Ends the process without running destructors, that of srv included, so the shutdown depends on
  // the explicit Stop() call above.
  std::_Exit(0);
}
