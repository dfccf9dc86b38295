// The admin API's routes on the admin server's router, and the wrapper that renders a handler's
// result or error.
#pragma once

#include <memory>
#include <string>

#include "base/http/http.h"
#include "tunnel/client/configmgmt/configmgmt.h"
#include "tunnel/client/http/controller.h"
#include "tunnel/util/http/server.h"

namespace tunnel::client::http {

// Runs handler and writes what it returns: an error as {"Code":status,"Msg":text} and a newline
// with "application/json" and the status of a util::http::Error at its top (500 for anything
// else), logged at warning level as "http response [%s]: error: %v"; bytes and text unchanged,
// as "text/plain; charset=utf-8" when they are valid UTF-8 and "application/octet-stream"
// otherwise; JSON and a newline as "application/json"; nothing as an empty 200.
std::shared_ptr<base::http::Handler> MakeHTTPHandlerFunc(APIHandler handler);

// Registers "/healthz" on the router itself (no login, no log line), and behind the
// authentication wrapper and then the request logger: the API routes, the store routes when
// the manager has a store, "/favicon.ico" and "/static/" from the assets (gzip-compressed when
// asked for), and "/" redirecting to "/static/". manager must outlive the router.
base::Error RegisterRouteHandlers(const util::http::RouterRegisterHelper& helper, configmgmt::ConfigManager& manager,
                                  std::string serverAddr);

}  // namespace tunnel::client::http
