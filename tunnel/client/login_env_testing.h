// What the login and connector tests share: a completed configuration for a server address,
// token authentication, and one login.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/env.h"
#include "base/net/addr.h"
#include "tunnel/client/session.h"

namespace tunnel::client::testenv {

// A completed configuration for the server at addr ("host:port"), without a proxy (the
// environment's http_proxy is not read).
inline std::shared_ptr<config::v1::ClientCommonConfig> configFor(const std::string& addr) {
  auto cfg = std::make_shared<config::v1::ClientCommonConfig>();
  auto split = base::net::SplitHostPort(addr);
  EXPECT_TRUE(split.has_value()) << addr;
  if (split) {
    cfg->ServerAddr = split->first;
    cfg->ServerPort = std::stoi(split->second);
  }
  base::env::MapEnv env;
  EXPECT_TRUE(cfg->Complete(env).ok());
  return cfg;
}

inline std::shared_ptr<auth::ClientAuth> tokenAuth(const std::string& token) {
  return std::make_shared<auth::ClientAuth>(auth::NewTokenAuth({}, token),
                                            base::SecretBytes(base::BytesOf(token)));
}

inline controlSessionDialer dialerFor(std::shared_ptr<config::v1::ClientCommonConfig> cfg,
                                      const std::string& token = "") {
  return controlSessionDialer{.ctx = base::Background(),
                              .common = std::move(cfg),
                              .auth = tokenAuth(token),
                              .connectorCreator = NewConnector};
}

}  // namespace tunnel::client::testenv
