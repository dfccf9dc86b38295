// Configuration sources: sets of proxies and visitors keyed by name that a tunnel client loads
// from. A ConfigSource is replaced whole by its owner; a StoreSource is edited entry by entry
// and kept in a file. An Aggregator merges the two, the store's entries winning.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "tunnel/config/v1/proxy.h"
#include "tunnel/config/v1/visitor.h"
#include "tunnel/util/jsonx/jsonx.h"

namespace tunnel::config::source {

using ProxyPtr = std::shared_ptr<v1::ProxyConfigurer>;
using VisitorPtr = std::shared_ptr<v1::VisitorConfigurer>;

// The store's refusals of a name that is, or is not, stored wrap these.
inline constexpr base::Kind EntryAlreadyExists{"already exists"};
inline constexpr base::Kind EntryNotFound{"not found"};

// What a load returns: fresh copies that belong to the caller.
struct Configurers {
  std::vector<ProxyPtr> Proxies;
  std::vector<VisitorPtr> Visitors;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<Configurers> Load() const = 0;
};

namespace detail {
// The two maps under one read-write lock that both sources share. The maps hold the
// configurers handed in, never copies; copies are made on the way out.
class baseSource : public Source {
 public:
  // Copies of the entries whose `enabled` is absent or true, in name order, made under the
  // read lock.
  base::Result<Configurers> Load() const override;

 protected:
  mutable base::RWMutex mu_;
  std::map<std::string, ProxyPtr> proxies_;
  std::map<std::string, VisitorPtr> visitors_;
};
}  // namespace detail

// The name of a configurer: "proxy cannot be nil", "proxy name cannot be empty" (and the
// visitor forms) otherwise.
base::Result<std::string> validateProxyName(const ProxyPtr& p);
base::Result<std::string> validateVisitorName(const VisitorPtr& v);

class ConfigSource final : public detail::baseSource {
 public:
  // Replaces the whole content, all or nothing. Of several entries with one name the last is
  // kept. The configurers are kept as given: callers must not change them afterwards.
  base::Error ReplaceAll(const std::vector<ProxyPtr>& proxies,
                         const std::vector<VisitorPtr>& visitors);
};

std::shared_ptr<ConfigSource> NewConfigSource();

struct StoreSourceConfig {
  std::string Path;

  bool operator==(const StoreSourceConfig&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("path", self.Path, util::jsonx::kAlways);
  }
};

// The most a store file may hold when it is read back.
inline constexpr size_t kStoreFileMaxBytes = 16 << 20;

// Proxies and visitors edited one at a time and saved whole, after every edit, to a JSON file:
// {"proxies": [...], "visitors": [...]}, indented by two spaces, each member left out when
// empty, no final newline. An edit whose save fails is undone in memory and leaves the old
// file as it was. Edits hold the write lock across the save, so readers never see an edit that
// is later undone.
class StoreSource final : public detail::baseSource {
 public:
  explicit StoreSource(StoreSourceConfig config) : config_(std::move(config)) {}

  // "%w: proxy %q" with EntryAlreadyExists when the name is stored; "failed to persist: %w".
  base::Error AddProxy(ProxyPtr p);
  // "%w: proxy %q" with EntryNotFound when it is not.
  base::Error UpdateProxy(ProxyPtr p);
  // "proxy name cannot be empty" before any lock; EntryNotFound as above.
  base::Error RemoveProxy(std::string_view name);
  // The stored configurer itself (not a copy; callers must not change it), or none.
  ProxyPtr GetProxy(std::string_view name) const;
  // The stored configurers themselves, in name order.
  std::vector<ProxyPtr> GetAllProxies() const;

  base::Error AddVisitor(VisitorPtr v);
  base::Error UpdateVisitor(VisitorPtr v);
  base::Error RemoveVisitor(std::string_view name);
  VisitorPtr GetVisitor(std::string_view name) const;
  std::vector<VisitorPtr> GetAllVisitors() const;

  const StoreSourceConfig& Config() const { return config_; }

 private:
  friend base::Result<std::shared_ptr<StoreSource>> NewStoreSource(StoreSourceConfig config);

  base::Error saveToFileUnlocked() const;

  StoreSourceConfig config_;
};

// A store on config.Path. An existing file (at most kStoreFileMaxBytes, a final symbolic link
// not followed) is read with the lenient typed readers; an absent one is an empty store. A
// file that does not decode, or an entry without a name or with a name given twice, fails with
// an error naming the file, which is left alone.
base::Result<std::shared_ptr<StoreSource>> NewStoreSource(StoreSourceConfig config);

// Joins a ConfigSource and, optionally, a StoreSource. The lock guards only the two slots; the
// sources are shared with whoever made them.
class Aggregator {
 public:
  // The config source as given; it may be none.
  explicit Aggregator(std::shared_ptr<source::ConfigSource> config_source)
      : configSource_(std::move(config_source)) {}

  // Puts a store source in its slot (none clears it); a load under way keeps what it saw.
  void SetStoreSource(std::shared_ptr<source::StoreSource> store);
  std::shared_ptr<source::ConfigSource> ConfigSource() const;
  std::shared_ptr<source::StoreSource> StoreSource() const;

  // Loads the config source, then the store source; a later entry replaces an earlier one of
  // the same name. The results are sorted by name, byte by byte. "no sources configured";
  // "load source: %w".
  base::Result<Configurers> Load() const;

 private:
  mutable base::RWMutex mu_;
  std::shared_ptr<source::ConfigSource> configSource_;
  std::shared_ptr<source::StoreSource> storeSource_;
};

// An aggregator over config_source, or over a new empty ConfigSource when none is given.
std::shared_ptr<Aggregator> NewAggregator(std::shared_ptr<ConfigSource> config_source);

}  // namespace tunnel::config::source
