// The stand-in of the service's REST API: HTTPS on a loopback port with a certificate from a test
// CA that it writes to a directory, bearer authorisation, JSON answers wrapped in "data" (and
// "meta" where paged), problem documents with a request id, idempotency keys, and fault switches
// set through an admin route. In-memory state only.
//
//   auto srv = standin::Server::Start({.dir = tmp});
//   client = NewClient(BearerToken(srv->APIKey()), {WithBaseURL(srv->BaseURL()), ...});
//
// The routes are the resource families of families.h (the program's --help lists them); every
// /v1 route needs "Authorization: Bearer <APIKey>" or the device key, except the open ones (the
// sign-in settings GET /v1/account/auth). Tests may add routes of their own (Handle).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "standin/faults.h"
#include "standin/rest.h"
#include "testsupport/test_ca.h"

namespace standin {

class IdP;
class KMS;

struct ServerOptions {
  // Where the test CA's certificate is written ("ca.pem"); when empty, a private temporary
  // directory that is removed with the server.
  std::string dir;
  // The bearer token the API accepts (random of the account-key shape when empty), and the
  // admin route's token (random when empty).
  std::string api_key;
  std::string admin_token;
  // The token that links an account (POST /v1/account/link); random when empty.
  std::string account_token;
  // The registered device's API key, accepted as a second bearer on the API (random of the
  // account-key shape when empty).
  std::string device_key;
  // The listening address.
  std::string address = "127.0.0.1:0";
  // Also serve a second loopback HTTPS port, the content origin: same CA, routes, faults and
  // request log (a route tells the origins apart by the Host a request names).
  bool content_origin = false;
  // The clock the routes read; the real clock when null.
  base::Clock* clock = nullptr;
};

// A request as the stand-in saw it (for tests that look at what a client sent).
struct SeenRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every connection; idempotent.
  void Stop();

  // "https://127.0.0.1:PORT", without a trailing "/".
  const std::string& BaseURL() const { return base_url_; }
  const std::string& CAFile() const { return ca_file_; }
  const std::string& CACertPEM() const { return ca_pem_; }
  // The certificate and key the HTTPS listeners present.
  const testsupport::TestCert& TLSLeaf() const { return leaf_; }
  // The content origin's "https://127.0.0.1:PORT", or empty.
  const std::string& ContentURL() const { return content_url_; }
  const std::string& APIKey() const { return options_.api_key; }
  const std::string& AdminToken() const { return options_.admin_token; }
  const std::string& AccountToken() const { return options_.account_token; }
  const std::string& DeviceKey() const { return options_.device_key; }
  // Accepts a registered agent's device credential as a bearer (wired to the agent platform's
  // AgentPlatform::OnDeviceCredential, so that a completion that commits it makes it one).
  void AddDeviceBearer(const std::string& agentID, const std::string& credential) {
    backend_.AddDeviceBearer(agentID, credential);
  }
  // One JSON line naming the endpoints, the CA file and the tokens.
  std::string StartLine() const;

  FaultSet& Faults() { return backend_.faults; }
  // The cloud key services and their token routes (kms.h).
  KMS& Kms() { return *kms_; }
  // The state every family keeps.
  Store& State() { return backend_.store; }
  // What the route handlers use (resource store, issuer, link minting).
  Backend& backend() { return backend_; }
  // The owner /v1/me reports for the device key: the account's when empty (a device enrolled
  // through the account), or a "device:..." owner of its own (an anonymous device).
  void SetDeviceOwner(std::string owner);
  // The owners /v1/account/owners lists (the account's own when empty); a sign-in token's
  // /v1/me reports the one its owner header names, else the first.
  void SetAccountOwners(std::vector<std::string> owners);
  // Adds a route to the table (see rest.h); fault switches still come first.
  base::Error Handle(std::string_view pattern, std::string description, Handler handler);

  // Serves every request whose path starts with prefix with fn (the relay of relay.h registers
  // "/relay/"). Fault switches still come first.
  struct RouteAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
    // Further header fields (a redirect's Location).
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body instead (see Answer::content).
    std::shared_ptr<const Content> content = nullptr;
  };
  using RouteFunc = std::function<RouteAnswer(const SeenRequest& req, std::string_view path)>;
  void Route(std::string prefix, RouteFunc fn);
  // Connections accepted so far, on either port.
  size_t Accepted() const { return accepted_; }
  // The requests seen so far (the most recent 256), oldest first.
  std::vector<SeenRequest> Seen() const;

  // The route table of a server with every family, for the program's help.
  static std::vector<Router::Entry> DefaultRoutes();

 private:
  Server() = default;
  void acceptOn(std::shared_ptr<base::net::Listener> listener);
  void serveConn(std::shared_ptr<base::net::Conn> conn);
  Answer answer(RestRequest& req);

  ServerOptions options_;
  std::string base_url_;
  std::string ca_file_;
  std::string ca_pem_;
  testsupport::TestCert leaf_;
  std::string own_dir_;  // the temporary directory made for an empty ServerOptions::dir
  std::shared_ptr<base::net::Listener> listener_;
  std::shared_ptr<base::net::Listener> content_listener_;
  std::string content_url_;
  base::Context stop_ctx_;
  base::CancelFunc stop_;
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> accepted_{0};
  base::WaitGroup tasks_;
  Backend backend_;
  Router router_;
  std::unique_ptr<IdP> idp_;  // the identity provider's routes (idp.h)
  std::unique_ptr<KMS> kms_;  // the cloud key services' routes (kms.h)
  std::atomic<uint64_t> next_request_{1};

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<base::net::Conn>> conns_;
  std::vector<SeenRequest> seen_;
};

}  // namespace standin
