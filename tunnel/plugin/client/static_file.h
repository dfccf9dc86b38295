// static_file: an HTTP file server over one local directory, under an optional path prefix
// and behind optional basic authentication.
#pragma once

#include <memory>
#include <string>

#include "base/http/server.h"
#include "base/sync.h"
#include "tunnel/config/v1/plugin.h"
#include "tunnel/plugin/client/plugin.h"

namespace tunnel::plugin::client {

class StaticFilePlugin : public Plugin {
 public:
  explicit StaticFilePlugin(config::v1::StaticFilePluginOptions opts);
  ~StaticFilePlugin() override;
  // Closes the HTTP server, then its listener.
  base::Error Close() override;
  // Hands the connection to the HTTP server.
  void Handle(const base::Context& ctx, const ConnectionInfo& info) override;
  std::string Name() const override { return std::string(config::v1::PluginStaticFile); }

 private:
  config::v1::StaticFilePluginOptions opts_;
  std::shared_ptr<Listener> l_;
  std::shared_ptr<base::http::Server> s_;
  base::WaitGroup serving_;
};

base::Result<std::shared_ptr<Plugin>> NewStaticFilePlugin(const PluginContext& pluginCtx,
                                                          const config::v1::ClientPluginOptions& options);

}  // namespace tunnel::plugin::client
