// Loading a tunnel-client configuration file: the legacy INI form is converted, any other file is
// rendered as a template and read as TOML, JSON or YAML, strictly or leniently; included files
// add their proxies and visitors; the common part is completed and duplicate names refused.
#pragma once

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tunnel/config/v1/client.h"
#include "tunnel/config/v1/common.h"
#include "tunnel/config/v1/proxy.h"
#include "tunnel/config/v1/visitor.h"
#include "tunnel/util/jsonx/jsonx.h"

namespace tunnel::config {

// The data root of a configuration template.
struct Values {
  std::map<std::string, std::string> Envs;
};

// Values over the process-wide environment snapshot, taken on first use (the program takes it
// at start-up): variables set later are not seen.
Values GetValues();

// An element of parseNumberRangePair's result.
struct NumberPair {
  int64_t First = 0;
  int64_t Second = 0;
};

struct ClientConfigLoadResult {
  v1::ClientCommonConfig Common;  // completed
  std::vector<std::shared_ptr<v1::ProxyConfigurer>> Proxies;
  std::vector<std::shared_ptr<v1::VisitorConfigurer>> Visitors;
  bool IsLegacyFormat = false;
};

// The whole file road. The legacy reader's TLS warnings go to warnings.
base::Result<ClientConfigLoadResult> LoadClientConfigResult(std::string_view path, bool strict,
                                                            const Values& values = GetValues(),
                                                            std::ostream& warnings = std::cout);

// The file read under a 16 MiB cap and rendered.
base::Result<std::string> LoadFileContentWithTemplate(std::string_view path, const Values& values);
// Renders content as the template "kiv" with the two range functions.
base::Result<std::string> RenderWithTemplate(std::string_view content, const Values& values);

// Whether content is INI with a section named exactly "common"; unreadable INI is not legacy.
bool DetectLegacyINIFormat(std::string_view content);
// The same for a file; a file that cannot be read is not legacy.
bool DetectLegacyINIFormatFromFile(std::string_view path);

// The proxies and visitors of the files the patterns take, in pattern order and then name order.
// isLegacyFormat has no effect.
base::Result<std::pair<std::vector<std::shared_ptr<v1::ProxyConfigurer>>,
                       std::vector<std::shared_ptr<v1::VisitorConfigurer>>>>
LoadAdditionalClientConfigs(const std::vector<std::string>& paths, bool isLegacyFormat, bool strict,
                            const Values& values = GetValues());

void CompleteProxyConfigurers(const std::vector<std::shared_ptr<v1::ProxyConfigurer>>& proxies);
void CompleteVisitorConfigurers(
    const std::vector<std::shared_ptr<v1::VisitorConfigurer>>& visitors);

namespace detail {
// Content turned into JSON text for the decoder (TOML converted, YAML converted with dot keys
// dropped when strict), with how the decoding is to be done.
struct Prepared {
  std::string json;
  bool is_toml = false;
  bool strict = false;
  bool reword = true;  // type mismatches get the friendlier text
};
base::Result<Prepared> PrepareContent(std::string_view content, bool strict,
                                      std::string_view format);
// The type-mismatch rewording; content is the rendered text (for the TOML line lookup).
base::Error enhanceDecodeError(base::Error err, std::string_view content, bool is_toml);
base::Error decodeJSONContent(const Prepared& p, v1::ClientConfig* target);
}  // namespace detail

// Reads content into target (see the file comment). format is "toml", "json", "yaml" or empty;
// only "toml" changes anything: broken TOML then fails instead of falling through. On failure
// target is unchanged.
template <class T>
base::Error LoadConfigure(std::string_view content, T* target, bool strict,
                          std::string_view format = "") {
  auto prepared = detail::PrepareContent(content, strict, format);
  if (!prepared) return prepared.error();
  base::Error err;
  if constexpr (std::is_same_v<T, v1::ClientConfig>) {
    err = detail::decodeJSONContent(*prepared, target);
  } else {
    T tmp = *target;
    err = util::jsonx::UnmarshalWithOptions(prepared->json, &tmp,
                                            util::jsonx::Options{.Strict = prepared->strict});
    if (!err) *target = std::move(tmp);
  }
  if (err && prepared->reword) return detail::enhanceDecodeError(err, content, prepared->is_toml);
  return err;
}

// Renders the file with values and loads it with the format its name gives.
template <class T>
base::Error LoadConfigureFromFile(std::string_view path, T* target, bool strict,
                                  const Values& values = GetValues());

namespace detail {
std::string detectFormatFromPath(std::string_view path);
}

template <class T>
base::Error LoadConfigureFromFile(std::string_view path, T* target, bool strict,
                                  const Values& values) {
  auto content = LoadFileContentWithTemplate(path, values);
  if (!content) return content.error();
  return LoadConfigure(*content, target, strict, detail::detectFormatFromPath(path));
}

}  // namespace tunnel::config
