#include "standin/server.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/strings.h"
#include "standin/account.h"
#include "sdk/zarn/client/executor.h"
#include "standin/access_rules.h"
#include "testsupport/test_ca.h"

namespace standin {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxRequestBody = 8 * 1024 * 1024;
constexpr base::Duration kIdleTimeout = base::kSecond * 30;

std::string randomToken(std::string_view prefix) {
  std::vector<uint8_t> b(18);
  (void)base::RandomBytes(std::span<uint8_t>(b));
  return std::string(prefix) + base::EncodeBase64(std::span<const uint8_t>(b), base::Base64::kRawURL);
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string gzipBytes(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct Request {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::EqualFold(k, name)) return v;
    }
    return "";
  }
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<Fault> fault;
};

std::string queryValue(std::string_view query, std::string_view key) {
  for (auto part : base::Split(query, "&")) {
    auto kv = base::Cut(part, "=");
    if (kv.before == key) return std::string(kv.after);
  }
  return "";
}

}  // namespace

std::string SeenRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

// The API's in-memory state and its routes.
struct Server::Impl {
  struct Item {
    std::string id;
    std::string name;
    int64_t version = 1;
  };
  struct Replay {
    std::string requestBody;
    Response response;
  };

  std::mutex mu;
  uint64_t nextRequest = 1;
  uint64_t nextItem = 1;
  std::map<std::string, Item> items;  // by id, in id order
  std::vector<std::string> order;     // creation order
  std::map<std::string, Replay> idempotency;
  std::unique_ptr<AccountRoutes> account;
  AccessRulesLibrary accessRules{"acct_standin"};

  std::string newRequestID() {
    std::lock_guard<std::mutex> lock(mu);
    return base::Sprintf("req_%06d", nextRequest++);
  }

  static void itemJSON(base::json::Writer& w, const Item& it) {
    w.BeginObject().Member("id", it.id).Member("name", it.name).Member("version", it.version).EndObject();
  }

  static Response json(int status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }

  static Response data(int status, const std::function<void(base::json::Writer&)>& write) {
    base::json::Writer w;
    w.BeginObject().Key("data");
    write(w);
    w.EndObject();
    return json(status, w.Finish().value_or("{}"));
  }

  static Response problem(int status, std::string_view code, std::string_view title, std::string_view detail,
                          const std::string& requestID) {
    Response r;
    r.status = status;
    r.body = ProblemBody(code, title, detail, requestID);
    r.headers.emplace_back("Content-Type", "application/problem+json");
    return r;
  }

  Response route(Server& srv, const Request& req, const std::string& rid) {
    if (req.path == "/_standin/faults") {
      if (!base::ConstantTimeEqual(base::BytesOf(req.Header("X-Standin-Admin")), base::BytesOf(srv.AdminToken()))) {
        return problem(403, "forbidden", "Forbidden", "admin token required", rid);
      }
      if (req.method == "DELETE") {
        srv.Faults().Clear();
        return Response{204, {}, "", std::nullopt};
      }
      if (req.method != "POST") return problem(405, "method_not_allowed", "Method Not Allowed", req.method, rid);
      auto f = ParseFault(req.body);
      if (!f) return problem(400, "invalid_fault", "Bad Request", f.error().Message(), rid);
      srv.Faults().Add(std::move(*f));
      return data(201, [](base::json::Writer& w) { w.BeginObject().Member("armed", true).EndObject(); });
    }

    if (std::optional<RouteAnswer> extra =
            srv.routeExtraAnswer(SeenRequest{req.method, req.target, req.headers, req.body}, req.path)) {
      Response r;
      r.status = extra->status;
      if (!extra->content_type.empty()) r.headers.emplace_back("Content-Type", extra->content_type);
      r.body = std::move(extra->body);
      return r;
    }
    if (!req.path.starts_with("/v1/")) return problem(404, "not_found", "Not Found", "no such route", rid);
    const std::string auth = req.Header("Authorization");
    const std::string want = "Bearer " + srv.APIKey();
    if (!base::ConstantTimeEqual(base::BytesOf(auth), base::BytesOf(want))) {
      return problem(401, "unauthorized", "Unauthorized", "missing or invalid bearer token", rid);
    }

    if (std::optional<RouteAnswer> a =
            account->Serve(SeenRequest{req.method, req.target, req.headers, req.body}, req.path, rid)) {
      Response r;
      r.status = a->status;
      r.headers.emplace_back("Content-Type", a->content_type);
      r.body = std::move(a->body);
      return r;
    }
    if (req.path == sdk::zarn::kAccessRulesPath) return accessRulesRoute(req, rid);
    if (req.path == "/v1/echo") return echo(req);
    if (req.path == "/v1/items") {
      if (req.method == "POST") return createItem(req, rid);
      if (req.method == "GET") return listItems(req, rid);
      return problem(405, "method_not_allowed", "Method Not Allowed", req.method, rid);
    }
    if (req.path.starts_with("/v1/items/")) {
      const std::string id = req.path.substr(std::string_view("/v1/items/").size());
      return itemRoute(req, id, rid);
    }
    return problem(404, "not_found", "Not Found", "no such route", rid);
  }

  Response accessRulesRoute(const Request& req, const std::string& rid) {
    std::lock_guard<std::mutex> lock(mu);
    if (req.method == "PUT") {
      if (auto refusal = accessRules.Replace(req.body)) {
        return problem(refusal->status, refusal->code, "Access rules refused", refusal->detail, rid);
      }
    } else if (req.method != "GET") {
      return problem(405, "method_not_allowed", "Method Not Allowed", req.method, rid);
    }
    return data(200, [&](base::json::Writer& w) { accessRules.WriteJSON(w); });
  }

  static Response echo(const Request& req) {
    return data(200, [&](base::json::Writer& w) {
      w.BeginObject()
          .Member("method", req.method)
          .Member("path", req.path)
          .Member("query", req.query)
          .Member("content_type", req.Header("Content-Type"))
          .Member("accept", req.Header("Accept"))
          .Member("user_agent", req.Header("User-Agent"))
          .Member("idempotency_key", req.Header("Idempotency-Key"));
      w.Key("body");
      if (req.body.empty() || !base::json::Parse(req.body)) {
        w.String(req.body);
      } else {
        w.Raw(req.body);
      }
      w.EndObject();
    });
  }

  Response createItem(const Request& req, const std::string& rid) {
    const std::string key = req.Header("Idempotency-Key");
    std::lock_guard<std::mutex> lock(mu);
    if (!key.empty()) {
      auto it = idempotency.find(key);
      if (it != idempotency.end()) {
        if (it->second.requestBody != req.body) {
          return problem(409, "idempotency_key_reused", "Conflict",
                         "the idempotency key was used with another request", rid);
        }
        return it->second.response;
      }
    }
    auto doc = base::json::Parse(req.body);
    const base::json::Value* name = doc && doc->IsObject() ? doc->Find("name") : nullptr;
    if (name == nullptr || !name->IsString() || name->Text().empty()) {
      return problem(400, "name_required", "Bad Request", "name is required", rid);
    }
    Item item{base::Sprintf("item_%d", nextItem++), std::string(name->Text()), 1};
    items[item.id] = item;
    order.push_back(item.id);
    Response r = data(201, [&](base::json::Writer& w) { itemJSON(w, item); });
    if (!key.empty()) idempotency[key] = Replay{req.body, r};
    return r;
  }

  Response listItems(const Request& req, const std::string& rid) {
    std::lock_guard<std::mutex> lock(mu);
    size_t limit = 50;
    if (auto l = queryValue(req.query, "limit"); !l.empty()) {
      size_t n = 0;
      auto [p, ec] = std::from_chars(l.data(), l.data() + l.size(), n);
      if (ec != std::errc() || p != l.data() + l.size() || n == 0 || n > 100) {
        return problem(400, "invalid_limit", "Bad Request", "limit must be 1..100", rid);
      }
      limit = n;
    }
    size_t start = 0;
    if (auto c = queryValue(req.query, "cursor"); !c.empty()) {
      auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), start);
      if (ec != std::errc() || p != c.data() + c.size() || start > order.size()) {
        return problem(400, "invalid_cursor", "Bad Request", "unknown cursor", rid);
      }
    }
    const size_t end = std::min(order.size(), start + limit);
    base::json::Writer w;
    w.BeginObject().Key("data").BeginArray();
    for (size_t i = start; i < end; ++i) itemJSON(w, items[order[i]]);
    w.EndArray()
        .Key("meta")
        .BeginObject()
        .Member("request_id", rid)
        .Member("next_cursor", end < order.size() ? std::to_string(end) : std::string())
        .Member("has_more", end < order.size())
        .EndObject()
        .EndObject();
    return json(200, w.Finish().value_or("{}"));
  }

  Response itemRoute(const Request& req, const std::string& id, const std::string& rid) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = items.find(id);
    if (it == items.end()) return problem(404, "not_found", "Not Found", "no such item", rid);
    if (req.method == "GET") return data(200, [&](base::json::Writer& w) { itemJSON(w, it->second); });
    if (req.method == "DELETE") {
      items.erase(it);
      std::erase(order, id);
      return Response{204, {}, "", std::nullopt};
    }
    if (req.method == "PATCH") {
      auto doc = base::json::Parse(req.body);
      const base::json::Value* name = doc && doc->IsObject() ? doc->Find("name") : nullptr;
      const base::json::Value* version = doc && doc->IsObject() ? doc->Find("version") : nullptr;
      if (version == nullptr || !version->Int64() || *version->Int64() != it->second.version) {
        return problem(409, "version_conflict", "Conflict", "the item changed since it was read", rid);
      }
      if (name != nullptr && name->IsString()) it->second.name = std::string(name->Text());
      ++it->second.version;
      return data(200, [&](base::json::Writer& w) { itemJSON(w, it->second); });
    }
    return problem(405, "method_not_allowed", "Method Not Allowed", req.method, rid);
  }
};

base::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  if (options.api_key.empty()) options.api_key = RandomAPIKey();
  if (options.admin_token.empty()) options.admin_token = randomToken("adm_");
  if (options.account_token.empty()) options.account_token = randomToken("acct_tok_");

  testsupport::TestCA ca("zarn stand-in CA");
  testsupport::TestCert leaf = ca.Issue({"127.0.0.1", "localhost", "::1"});
  std::unique_ptr<Server> srv(new Server());
  if (options.dir.empty()) {
    char tmpl[] = "/tmp/zarn-standin-XXXXXX";
    if (!mkdtemp(tmpl)) return std::unexpected(base::MakePathError("mkdtemp", tmpl, errno));
    srv->own_dir_ = options.dir = tmpl;
  }
  srv->ca_file_ = testsupport::TestCA::WriteFile(options.dir, "ca.pem", ca.CertPEM());

  auto tcp = base::net::Listen("tcp", options.address);
  if (!tcp) return std::unexpected(base::Errorf("standin: listen: %w", tcp.error()));
  base::net::TLSConfig tls;
  tls.CertPEM = leaf.CertPEM;
  tls.KeyPEM = leaf.KeyPEM;
  auto listener = base::net::NewTLSListener(*tcp, tls);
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
  srv->base_url_ = "https://" + srv->listener_->Addr().String();
  srv->impl_ = std::make_unique<Impl>();
  srv->impl_->account = std::make_unique<AccountRoutes>(srv->options_.account_token);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  srv->stop_ctx_ = ctx;
  srv->stop_ = cancel;
  Server* self = srv.get();
  srv->tasks_.Go("standin-accept", [self] { self->acceptLoop(); });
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

void Server::Stop() {
  if (stopped_.exchange(true)) return;
  stop_();
  (void)listener_->Close();
  if (content_listener_) (void)content_listener_->Close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) (void)c->Close();
  }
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
      .Member("account_token", options_.account_token);
  if (!content_url_.empty()) w.Member("content", content_url_);
  w.EndObject();
  return w.Finish().value_or("{}");
}

std::vector<SeenRequest> Server::Seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

void Server::acceptLoop() { acceptOn(listener_); }

void Server::acceptOn(std::shared_ptr<base::net::Listener> listener) {
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) {
      if (stopped_.load()) return;
      continue;
    }
    std::shared_ptr<base::net::Conn> c = *conn;
    ++accepted_;
    {
      std::lock_guard<std::mutex> lock(mu_);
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

namespace {

// Reads one request from conn, with what is left over in buf. An empty method with no error means
// the client closed the connection between requests.
base::Result<Request> readRequest(base::net::Conn& conn, std::string& buf) {
  std::array<uint8_t, 16384> chunk;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) return std::unexpected(base::NewError("request head too large"));
    auto n = conn.Read(std::span<uint8_t>(chunk));
    if (!n) {
      if (buf.empty() && base::Is(n.error(), base::ErrEOF)) return Request{};
      return std::unexpected(n.error());
    }
    buf.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  Request req;
  const std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  auto lines = base::Split(head, "\r\n");
  auto parts = base::Split(lines[0], " ");
  if (parts.size() != 3 || !parts[2].starts_with("HTTP/1.")) return std::unexpected(base::NewError("bad request line"));
  req.method = std::string(parts[0]);
  req.target = std::string(parts[1]);
  auto pq = base::Cut(req.target, "?");
  req.path = std::string(pq.before);
  req.query = std::string(pq.after);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto kv = base::Cut(lines[i], ":");
    if (!kv.found) return std::unexpected(base::NewError("bad header line"));
    req.headers.emplace_back(std::string(base::TrimSpace(kv.before)), std::string(base::TrimSpace(kv.after)));
  }
  if (!req.Header("Transfer-Encoding").empty()) return std::unexpected(base::NewError("chunked requests not supported"));
  size_t length = 0;
  if (auto cl = req.Header("Content-Length"); !cl.empty()) {
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    if (ec != std::errc() || p != cl.data() + cl.size() || length > kMaxRequestBody) {
      return std::unexpected(base::NewError("bad Content-Length"));
    }
  }
  while (buf.size() < length) {
    auto n = conn.Read(std::span<uint8_t>(chunk));
    if (!n) return std::unexpected(n.error());
    buf.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  req.body = buf.substr(0, length);
  buf.erase(0, length);
  return req;
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

void Server::Route(std::string prefix, RouteFunc fn) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_.emplace_back(std::move(prefix), std::move(fn));
}

std::optional<Server::RouteAnswer> Server::routeExtraAnswer(const SeenRequest& req, std::string_view path) {
  RouteFunc fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [prefix, f] : routes_) {
      if (path.starts_with(prefix)) {
        fn = f;
        break;
      }
    }
  }
  if (!fn) return std::nullopt;
  return fn(req, path);
}

void Server::serveConn(std::shared_ptr<base::net::Conn> conn) {
  std::string buf;
  for (;;) {
    (void)conn->SetReadDeadline(base::RealClock().Now().Add(kIdleTimeout));
    auto req = readRequest(*conn, buf);
    if (!req || req->method.empty()) {
      if (!req && !stopped_.load()) {
        (void)conn->Write(std::string_view("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
      }
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(SeenRequest{req->method, req->target, req->headers, req->body});
      if (seen_.size() > 256) seen_.erase(seen_.begin());
    }
    const std::string rid = impl_->newRequestID();
    Response resp;
    bool closeAfter = base::EqualFold(req->Header("Connection"), "close");
    if (auto fault = faults_.Take(req->method, req->path)) {
      resp.status = fault->status;
      resp.headers = fault->headers;
      resp.body = FaultBody(*fault);
      resp.fault = std::move(fault);
    } else {
      resp = impl_->route(*this, *req, rid);
    }

    const Fault* f = resp.fault ? &*resp.fault : nullptr;
    if (f != nullptr && f->stall > base::Duration() && !f->stall_after_headers) {
      (void)stop_ctx_.Done().WaitFor(f->stall);
    }
    std::string body = resp.body;
    std::string head = base::Sprintf("HTTP/1.1 %d %s\r\n", resp.status, reasonPhrase(resp.status));
    head += "X-Request-Id: " + rid + "\r\n";
    for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
    bool chunked = false;
    if (f != nullptr && f->gzip) {
      body = gzipBytes(body);
      head += "Content-Encoding: gzip\r\n";
    }
    if (f != nullptr && !f->content_lengths.empty()) {
      for (const auto& cl : f->content_lengths) head += "Content-Length: " + cl + "\r\n";
      closeAfter = true;
    } else if (f != nullptr && f->chunked) {
      head += "Transfer-Encoding: chunked\r\n";
      chunked = true;
    } else if (bodyAllowed(resp.status) || !body.empty()) {
      head += base::Sprintf("Content-Length: %d\r\n", body.size());
    }
    if (f != nullptr && f->truncate_at >= 0 && static_cast<size_t>(f->truncate_at) < body.size()) {
      body.resize(static_cast<size_t>(f->truncate_at));
      closeAfter = true;
    }
    if (closeAfter) head += "Connection: close\r\n";
    head += "\r\n";
    if (conn->Write(std::string_view(head))) return;
    if (f != nullptr && f->stall > base::Duration() && f->stall_after_headers) {
      (void)stop_ctx_.Done().WaitFor(f->stall);
      if (stopped_.load()) return;
    }
    if (req->method != "HEAD") {
      if (chunked) {
        for (size_t off = 0; off < body.size(); off += 16384) {
          const std::string_view piece = std::string_view(body).substr(off, 16384);
          if (conn->Write(base::Sprintf("%x\r\n", piece.size())) || conn->Write(piece) ||
              conn->Write(std::string_view("\r\n"))) {
            return;
          }
        }
        if (conn->Write(std::string_view("0\r\n\r\n"))) return;
      } else if (!body.empty() && conn->Write(std::string_view(body))) {
        return;
      }
    }
    if (closeAfter) return;
  }
}

}  // namespace standin
