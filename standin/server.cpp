/*
 * Serves HTTPS from background tasks inside the process. Start issues a certificate, writes the
 * CA, binds the listeners, fills the route table and launches an accept task per listener. An
 * accepted connection gets a task of its own, which reads requests in a loop, logs them, looks for
 * an armed fault and otherwise lets the router answer. These tasks share the connection list and
 * the request log under mu_. Stop raises a flag, closes the sockets and waits for the tasks, and
 * the destructor relies on that before the members go.
 */
#include "standin/server.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/backoff.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json_writer.h"
#include "base/net/deadline.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/strings.h"
#include "standin/account.h"
#include "standin/families.h"
#include "standin/framing.h"
#include "standin/idp.h"
#include "standin/kms.h"
#include "testsupport/test_ca.h"

namespace standin {

namespace {

constexpr base::Duration kIdleTimeout = base::kSecond * 30;
// A failing accept (out of descriptors) is retried after a pause that doubles up to a second.
constexpr base::Backoff kAcceptBackoff{.Initial = base::kMillisecond * 5, .Max = base::kSecond};

// 18 bytes divide evenly into base64's groups of three and give 24 characters, so an "adm_" token
// is 28 long; the URL alphabet keeps '+' and '/' out.
std::string randomToken(std::string_view prefix) {
  std::vector<uint8_t> b(18);
  (void)base::RandomBytes(std::span<uint8_t>(b));
  return std::string(prefix) +
         base::EncodeBase64(std::span<const uint8_t>(b), base::Base64::kRawURL);
}

}  // namespace

// The first field of that name wins, compared without regard to case; an absent one gives "", the
// same as an empty one.
std::string SeenRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

void Server::SetDeviceOwner(std::string owner) {
  std::lock_guard lock(backend_.store.mu);
  backend_.store.Section<AccountView>().device_owner = std::move(owner);
}

void Server::SetAccountOwners(std::vector<std::string> owners) {
  std::lock_guard lock(backend_.store.mu);
  backend_.store.Section<AccountView>().owners = std::move(owners);
}

// An early return destroys srv, whose destructor closes the listeners already stored in it and
// removes a directory made here.
base::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  if (options.api_key.empty()) options.api_key = RandomAPIKey();
  if (options.admin_token.empty()) options.admin_token = randomToken("adm_");
  if (options.account_token.empty()) options.account_token = randomToken("acct_tok_");
  if (options.device_key.empty()) options.device_key = RandomAPIKey();

  testsupport::TestCA ca("zarn stand-in CA");
  testsupport::TestCert leaf = ca.Issue({"127.0.0.1", "localhost", "::1"});
  std::unique_ptr<Server> srv(new Server());
  if (options.dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-standin-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return std::unexpected(base::MakePathError("mkdtemp", tmpl, errno));
    // own_dir_ marks the directory for removal by the destructor; a caller's own directory is left
    // alone, with ca.pem still in it.
    srv->own_dir_ = options.dir = tmpl;
  }
  srv->ca_file_ = options.dir + "/ca.pem";
  srv->ca_pem_ = ca.CertPEM();
  srv->leaf_ = leaf;
  if (base::Error err = base::fs::WriteFileAtomic(srv->ca_file_, ca.CertPEM(), 0644)) {
    return std::unexpected(base::Errorf("standin: write the CA: %w", err));
  }

  auto tcp = base::net::Listen("tcp", options.address);
  if (!tcp) return std::unexpected(base::Errorf("standin: listen: %w", tcp.error()));
  base::net::TLSConfig tls;
  tls.CertPEM = leaf.CertPEM;
  tls.KeyPEM = leaf.KeyPEM;
  auto listener = base::net::NewTLSListener(*tcp, tls);
  // listener_ is not set yet, so the destructor could not close this socket; it has to be closed
  // here.
  if (!listener) {
    (void)(*tcp)->Close();
    return std::unexpected(base::Errorf("standin: tls: %w", listener.error()));
  }
  srv->listener_ = *listener;
  if (options.content_origin) {
    auto ctcp = base::net::Listen("tcp", "127.0.0.1:0");
    if (!ctcp) return std::unexpected(base::Errorf("standin: listen: %w", ctcp.error()));
    auto clistener = base::net::NewTLSListener(*ctcp, tls);
    if (!clistener) {
      (void)(*ctcp)->Close();
      return std::unexpected(base::Errorf("standin: tls: %w", clistener.error()));
    }
    srv->content_listener_ = *clistener;
    srv->content_url_ = "https://" + srv->content_listener_->Addr().String();
  }
  srv->options_ = std::move(options);
  srv->backend_.api_key = srv->options_.api_key;
  srv->backend_.admin_token = srv->options_.admin_token;
  srv->backend_.account_token = srv->options_.account_token;
  srv->backend_.device_key = srv->options_.device_key;
  RegisterFamilies(srv->router_);
  srv->base_url_ = "https://" + srv->listener_->Addr().String();
  srv->backend_.base_url = srv->base_url_;
  // KMS is built below from *backend_.clock, so a test's clock has to be in place before that.
  if (srv->options_.clock != nullptr) srv->backend_.clock = srv->options_.clock;
  if (base::Error err = InitResourceBackend(srv->backend_)) return std::unexpected(err);
  srv->idp_ = std::make_unique<IdP>(srv->options_.account_token);
  srv->idp_->Install(*srv);
  srv->kms_ = std::make_unique<KMS>(*srv->backend_.clock);
  srv->kms_->Install(*srv);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  srv->stop_ctx_ = ctx;
  srv->stop_ = cancel;
  // The tasks hold a bare pointer: the Server stays where it is when the unique_ptr moves to the
  // caller, and its destructor waits for the tasks.
  Server* self = srv.get();
  srv->tasks_.Go("standin-accept", [self, l = srv->listener_] { self->acceptOn(l); });
  if (srv->content_listener_) {
    srv->tasks_.Go("standin-accept", [self, l = srv->content_listener_] { self->acceptOn(l); });
  }
  return srv;
}

Server::~Server() {
  Stop();
  if (!own_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(own_dir_, ignored);
  }
}

// Only the first call does the work. The flag goes up before the sockets close, because acceptOn
// reads it to tell a closed listener from a passing accept failure.
void Server::Stop() {
  if (stopped_.exchange(true)) return;
  // Start may have failed before the listener and the stop context existed.
  if (stop_) stop_();
  if (listener_) (void)listener_->Close();
  if (content_listener_) (void)content_listener_->Close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) (void)c->Close();
  }
  // mu_ is free again here: a connection task takes it to leave conns_, so waiting with it held
  // would deadlock.
  tasks_.Wait();
}

std::string Server::StartLine() const {
  base::json::Writer w;
  w.BeginObject()
      .Member("api", base_url_)
      .Member("admin", base_url_ + "/_standin/faults")
      .Member("ca_file", ca_file_)
      .Member("api_key", options_.api_key)
      .Member("admin_token", options_.admin_token)
      .Member("account_token", options_.account_token)
      .Member("device_key", options_.device_key);
  if (!content_url_.empty()) w.Member("content", content_url_);
  w.Member("aws_kms", base_url_ + "/aws-kms")
      .Member("aws_metadata", base_url_ + "/aws-imds")
      .Member("gcp_kms", base_url_ + "/gcp-kms")
      .Member("gcp_token", base_url_ + "/gcp-oauth2/token")
      .Member("gcp_sts", base_url_ + "/gcp-sts/v1/token")
      .Member("gcp_iam", base_url_ + "/gcp-iam")
      .Member("gcp_metadata", base_url_ + "/gcp-metadata");
  w.EndObject();
  return w.Finish().value_or("{}");
}

std::vector<SeenRequest> Server::Seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

base::Error Server::Handle(std::string_view pattern, std::string description, Handler handler) {
  return router_.Handle(pattern, std::move(description), std::move(handler));
}

// Adapts fn to the router's Handler. The patterns carry no method, so any method matches; "/relay"
// registers both "/relay" and "/relay/{rest...}", while "/relay/" registers the second alone.
void Server::Route(std::string prefix, RouteFunc fn) {
  Handler h = [fn = std::move(fn)](const RestRequest& req, Backend&) {
    RouteAnswer a = fn(SeenRequest{req.method, req.target, req.headers, req.body}, req.path);
    Answer out = TextAnswer(a.status, std::move(a.content_type), std::move(a.body));
    for (auto& h : a.headers) out.headers.push_back(std::move(h));
    out.content = std::move(a.content);
    return out;
  };
  // The prefix itself and every path below it.
  if (!prefix.ends_with('/')) {
    (void)router_.Handle(prefix, "", h);
    prefix += '/';
  }
  (void)router_.Handle(prefix + "{rest...}", "", h);
}

// Lists what RegisterFamilies adds; the routes that Start has IdP and KMS install are not among
// them.
std::vector<Router::Entry> Server::DefaultRoutes() {
  Router r;
  RegisterFamilies(r);
  return r.Routes();
}

void Server::acceptOn(std::shared_ptr<base::net::Listener> listener) {
  base::Duration backoff;
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) {
      // Stop closes the listener, which makes Accept fail; any other failure falls through to the
      // pause, which the stop context cuts short.
      if (stopped_.load()) return;
      backoff = kAcceptBackoff.Next(backoff);
      (void)stop_ctx_.Done().WaitFor(backoff);
      continue;
    }
    backoff = base::Duration();
    std::shared_ptr<base::net::Conn> c = *conn;
    ++accepted_;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checked under the lock with which Stop walks conns_: a connection is either in the list
      // when Stop closes them, or meets the flag here and is closed at once.
      if (stopped_.load()) {
        (void)c->Close();
        return;
      }
      conns_.push_back(c);
    }
    tasks_.Go("standin-conn", [this, c] {
      serveConn(c);
      (void)c->Close();
      std::lock_guard<std::mutex> lock(mu_);
      std::erase(conns_, c);
    });
  }
}

// The ordinary answer: the route table (which checks the bearer of /v1 routes).
Answer Server::answer(RestRequest& req) {
  if (std::optional<Answer> a = router_.Serve(req, backend_)) return std::move(*a);
  return ProblemAnswer(404, "not_found", "Not Found", "no such route", req);
}

void Server::serveConn(std::shared_ptr<base::net::Conn> conn) {
  std::string buf;
  for (;;) {
    (void)conn->SetReadDeadline(base::net::DeadlineIn(kIdleTimeout));
    auto req = ReadRequest(*conn, buf);
    if (!req || req->method.empty()) {
      if (!req && !stopped_.load()) {
        (void)conn->Write(std::string_view(
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
      }
      return;
    }
    {
      // Logged before the fault lookup, so a request answered by a fault is seen too; the 257th
      // pushes out the first.
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(SeenRequest{req->method, req->target, req->headers, req->body});
      if (seen_.size() > 256) seen_.erase(seen_.begin());
    }
    req->request_id = base::Sprintf("req_%06d", next_request_.fetch_add(1));
    std::optional<Fault> fault = backend_.faults.Take(req->method, req->path);
    // A patch fault lets the route answer and changes only the body, so status and headers stay
    // the route's own.
    if (fault && !fault->data_patch.empty()) {
      Answer a = answer(*req);
      if (InlineContent(a)) return;
      a.body = PatchAnswerData(a.body, fault->data_patch);
      if (!WriteAnswer(*conn, *req, std::move(a), nullptr, stop_ctx_)) return;
      continue;
    }
    // The route runs for its effect and its answer is dropped: the client sees the fault for a
    // change that may have taken place. Without apply_first the router is not asked at all, so not
    // even the bearer is checked.
    if (fault && fault->apply_first) (void)answer(*req);
    Answer a = fault ? Answer{fault->status, fault->headers, FaultBody(*fault)} : answer(*req);
    if (!WriteAnswer(*conn, *req, std::move(a), fault ? &*fault : nullptr, stop_ctx_)) return;
  }
}

}  // namespace standin
