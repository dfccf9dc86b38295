// The publish command's front end: flags and the access settings built from them, the flags each
// kind of target takes, the public name, and the remote publish.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/api/publish.h"
#include "apps/cli/cmd/options.h"
#include "apps/cli/cmd/publish_target.h"
#include "base/cli/command.h"
#include "base/context.h"
#include "base/error.h"

namespace cli::cmd {

std::unique_ptr<base::cli::Command> publishCmd(globalOpts& opts);

// The access flags the user named, "--name" each, a switch given as false "--name=false".
std::vector<std::string> publishAccessFlags(base::cli::Command& cmd);
// Plain errors, first refusal wins; the command makes usage errors of them.
base::Error validatePublishAccessFlags(base::cli::Command& cmd, bool isPublic, bool isPrivate, bool allowRequests,
                                       const std::vector<std::string>& deviceKeys, int64_t creditPrice);
// The private access policy of --access and friends (a credit price forces contract
// "crid-credits"); refusals are usage errors.
base::Error setPublishConsumerPolicy(api::PublishOptions& options, std::string_view access, std::string_view contract,
                                     std::string_view emailDomain, bool requirePasskey);
base::Error applyPublishRule(globalOpts& opts, base::cli::Command& cmd, api::PublishOptions& options,
                             std::string_view rule, std::string_view ruleFile);
base::Error validatePublishTargetFlags(base::cli::Command& cmd, const publishTarget& target);

// Whether the service should take the homepage title as the name (Sandbox, HTTPS, no --name).
bool sandboxHomepageName(std::string_view endpoint, const publishTarget& target, bool nameGiven);
base::Result<std::string> publishName(globalOpts& opts, base::cli::Command& cmd, std::string_view name,
                                      std::string_view id, const publishTarget& target);
// The service's "name_required" as the usage error telling how to pass --name; others unchanged.
base::Error publishNameError(base::Error err);
// The last element of the working directory as a name; none in the home or root directory.
std::string directoryPublishName(const std::function<base::Result<std::string>()>& workingDir,
                                 const std::function<base::Result<std::string>()>& homeDir);

base::Error runLocalPublish(const base::Context& ctx, globalOpts& opts, const publishTarget& target,
                            std::string_view id, bool foreground, const api::PublishOptions& options);
base::Error runRemotePublish(globalOpts& opts, const base::Context& ctx, std::string_view target,
                             api::PublishOptions options);
base::Result<api::Published> publishRemote(globalOpts& opts, const base::Context& ctx, ServiceClient& client,
                                           std::string_view target, const api::PublishOptions& options);

}  // namespace cli::cmd
