/*
 * Carries out the admin API's configuration calls against a client service. Store edits go through
 * storeOps, a template over a proxy or a visitor kind: the input is checked, then the store is
 * changed and the client reloaded under the service's reloadMu, and a create or update also reads
 * back a copy of the entry before that lock is released. Writing and reloading the configuration
 * file share fileMu_ and the hash of the bytes last written, which decides whether a reload
 * renders the file with environment values. GetProxyConfig and GetVisitorConfig ask the service
 * first and the store second.
 */
#include "tunnel/client/config_manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/crypto.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "tunnel/client/service.h"
#include "tunnel/config/filter.h"
#include "tunnel/config/load.h"
#include "tunnel/config/validation/validation.h"
#include "tunnel/util/log/log.h"

namespace tunnel::client {

namespace {

namespace source = config::source;
using configmgmt::ApplyConfigFailed;
using configmgmt::Conflict;
using configmgmt::InvalidArgument;
using configmgmt::NotFound;
using configmgmt::StoreDisabled;

// The loader reads no more than this either.
constexpr size_t kConfigFileCap = size_t{16} << 20;
// Links followed at most when the file to replace is looked for.
constexpr int kMaxLinks = 40;

// The file a write to path replaces: path with every link at its end followed.
std::string resolveLinks(const std::string& path) {
  std::string target = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    // Readlink fails on a path that is not a link or does not exist, and either one ends the
    // search: that path is the file to write, whether or not it is there yet.
    auto link = base::fs::ReadlinkAt(base::fs::kCwd, target);
    if (!link) break;
    // A relative link counts from the directory of the link itself, not from the working
    // directory: /etc/t/link.toml pointing to real.toml gives /etc/t/real.toml.
    target = base::filepath::IsAbs(*link) ? *link : base::filepath::Join({base::filepath::Dir(target), *link});
  }
  // After kMaxLinks steps the path reached so far is returned, so a ring of links ends the loop
  // too.
  return target;
}

// What storeOps and validateForStore need to know about proxies: the pointer type, the word for
// messages, the store calls and the validator. visitorKind must offer the same names with matching
// signatures, since the templates are written once against both.
struct proxyKind {
  using Ptr = configmgmt::ProxyPtr;
  static constexpr std::string_view kWhat = "proxy";
  static Ptr Get(source::StoreSource& s, std::string_view n) { return s.GetProxy(n); }
  static std::vector<Ptr> All(source::StoreSource& s) { return s.GetAllProxies(); }
  static base::Error Add(source::StoreSource& s, Ptr p) { return s.AddProxy(std::move(p)); }
  static base::Error Update(source::StoreSource& s, Ptr p) { return s.UpdateProxy(std::move(p)); }
  static base::Error Remove(source::StoreSource& s, std::string_view n) { return s.RemoveProxy(n); }
  static base::Error Validate(const config::v1::ProxyConfigurer& c) {
    return config::validation::ValidateProxyConfigurerForClient(c);
  }
};

struct visitorKind {
  using Ptr = configmgmt::VisitorPtr;
  static constexpr std::string_view kWhat = "visitor";
  static Ptr Get(source::StoreSource& s, std::string_view n) { return s.GetVisitor(n); }
  static std::vector<Ptr> All(source::StoreSource& s) { return s.GetAllVisitors(); }
  static base::Error Add(source::StoreSource& s, Ptr v) { return s.AddVisitor(std::move(v)); }
  static base::Error Update(source::StoreSource& s, Ptr v) { return s.UpdateVisitor(std::move(v)); }
  static base::Error Remove(source::StoreSource& s, std::string_view n) { return s.RemoveVisitor(n); }
  static base::Error Validate(const config::v1::VisitorConfigurer& c) {
    return config::validation::ValidateVisitorConfigurer(c);
  }
};

// A copy completed with its defaults, then checked; the record given is not changed.
template <class K>
base::Error validateForStore(const typename K::Ptr& p) {
  // The text has no kind of its own; create and update put InvalidArgument in front of it.
  auto invalid = [] { return base::Errorf("invalid %s config", K::kWhat); };
  if (!p) return invalid();
  // Complete fills defaults into the record it is called on, and create and update store p itself,
  // so the defaults go into a clone. A proxy sent without a local IP is validated with the default
  // one but stored with the field still empty.
  auto copy = p->Clone();
  if (!copy) return invalid();
  copy->Complete();
  return K::Validate(*copy);
}

}  // namespace

// The store operations, written once for both kinds. They are static and take the manager as an
// argument; the manager declares them friends so that they can reach its private store helpers.
template <class K>
struct storeOps {
  using Ptr = typename K::Ptr;

  static base::Result<std::vector<Ptr>> list(serviceConfigManager& m) {
    // The lock is already released when the store is read; the shared pointer held here keeps the
    // store alive meanwhile.
    auto store = m.storeSourceOrError();
    if (!store) return std::unexpected(store.error());
    return K::All(**store);
  }

  static base::Result<Ptr> get(serviceConfigManager& m, std::string_view name) {
    // The name is checked before the store, so an empty name gives InvalidArgument even when the
    // store is disabled.
    if (name.empty()) return std::unexpected(base::Errorf("%w: %s name is required", InvalidArgument, K::kWhat));
    auto store = m.storeSourceOrError();
    if (!store) return std::unexpected(store.error());
    Ptr p = K::Get(**store, name);
    if (!p) return std::unexpected(base::Errorf("%w: %s %q", NotFound, K::kWhat, name));
    return p;
  }

  // The mutation under the name, then a copy of the entry read back.
  static base::Result<Ptr> mutateEntry(serviceConfigManager& m, std::string_view name,
                                       const std::function<base::Error(source::StoreSource&)>& mutation) {
    Ptr out;
    // The read-back runs under the same hold of reloadMu as the mutation, so no other edit made
    // through the manager can come between the two. The clone keeps the caller's record apart from
    // the stored one.
    base::Error err = m.withStoreMutationAndReload(mutation, [&](source::StoreSource& store) -> base::Error {
      Ptr p = K::Get(store, name);
      if (!p) return base::Errorf("%w: %s %q not found in store after mutation", ApplyConfigFailed, K::kWhat, name);
      out = p->Clone();
      return {};
    });
    if (err) return std::unexpected(err);
    return out;
  }

  static base::Result<Ptr> create(serviceConfigManager& m, Ptr p) {
    // Validation comes before the lock and the store, so a bad record gives InvalidArgument even
    // with no store, and a refused one costs no reload.
    if (base::Error err = validateForStore<K>(p)) {
      return std::unexpected(base::Errorf("%w: validation error: %v", InvalidArgument, err));
    }
    // An own copy of the name, used for the read-back and again for the log line once the mutation
    // is over.
    std::string name = p->GetBaseConfig().Name;
    auto out = mutateEntry(m, name, [&](source::StoreSource& store) -> base::Error {
      base::Error err = K::Add(store, p);
      // Only a taken name becomes Conflict, as in "conflict: already exists: proxy "plain""; other
      // store errors pass on as they came.
      if (err && base::Is(err, source::EntryAlreadyExists)) return base::Errorf("%w: %v", Conflict, err);
      return err;
    });
    if (out) util::log::Infof("store: created %s %q", K::kWhat, name);
    return out;
  }

  static base::Result<Ptr> update(serviceConfigManager& m, std::string_view name, Ptr p) {
    if (name.empty()) return std::unexpected(base::Errorf("%w: %s name is required", InvalidArgument, K::kWhat));
    // Must come before the name comparison, which dereferences p.
    if (!p) {
      return std::unexpected(base::Errorf("%w: invalid %s config: type is required", InvalidArgument, K::kWhat));
    }
    // An update cannot rename an entry: a record named b sent for the name a is refused here,
    // before the store is consulted.
    if (p->GetBaseConfig().Name != name) {
      return std::unexpected(
          base::Errorf("%w: %s name in URL must match name in body", InvalidArgument, K::kWhat));
    }
    if (base::Error err = validateForStore<K>(p)) {
      return std::unexpected(base::Errorf("%w: validation error: %v", InvalidArgument, err));
    }
    auto out = mutateEntry(m, name, [&](source::StoreSource& store) -> base::Error {
      base::Error err = K::Update(store, p);
      if (err && base::Is(err, source::EntryNotFound)) return base::Errorf("%w: %v", NotFound, err);
      return err;
    });
    if (out) util::log::Infof("store: updated %s %q", K::kWhat, name);
    return out;
  }

  static base::Error remove(serviceConfigManager& m, std::string_view name) {
    if (name.empty()) return base::Errorf("%w: %s name is required", InvalidArgument, K::kWhat);
    // No read-back is given, since after a removal there is no entry to return.
    base::Error err = m.withStoreMutationAndReload(
        [&](source::StoreSource& store) -> base::Error {
          base::Error err = K::Remove(store, name);
          if (err && base::Is(err, source::EntryNotFound)) return base::Errorf("%w: %v", NotFound, err);
          return err;
        },
        nullptr);
    if (!err) util::log::Infof("store: deleted %s %q", K::kWhat, name);
    return err;
  }
};

std::shared_ptr<source::StoreSource> serviceConfigManager::storeSource() {
  // The lock covers just the copy of the pointer. A caller may go on using its copy after the
  // service has let go of the store.
  std::lock_guard lock(svr.reloadMu);
  return svr.storeSource_;
}

base::Result<std::shared_ptr<source::StoreSource>> serviceConfigManager::storeSourceOrError() {
  auto store = storeSource();
  if (!store) return std::unexpected(base::Errorf("%w: store API is disabled", StoreDisabled));
  return store;
}

base::Error serviceConfigManager::withStoreMutationAndReload(
    const std::function<base::Error(source::StoreSource&)>& mutation,
    const std::function<base::Error(source::StoreSource&)>& readBack) {
  // Held from the look at the store to the end of the read-back. The pointer is read directly
  // because storeSource() would take the same lock again; the callbacks must not call it either,
  // and use the store passed to them.
  std::lock_guard lock(svr.reloadMu);
  std::shared_ptr<source::StoreSource> store = svr.storeSource_;
  if (!store) return base::Errorf("%w: store API is disabled", StoreDisabled);
  // A refused mutation returns before the reload, so the client is left as it was.
  if (base::Error err = mutation(*store)) return err;
  if (base::Error err = svr.reloadConfigFromSourcesLocked()) {
    return base::Errorf("%w: failed to apply config: %v", ApplyConfigFailed, err);
  }
  return readBack ? readBack(*store) : base::Error();
}

base::Error serviceConfigManager::ReloadFromFile(bool strict) {
  const std::string& path = svr.configFilePath();
  if (path.empty()) return base::Errorf("%w: kivc has no config file path", InvalidArgument);

  base::Result<config::ClientConfigLoadResult> loaded;
  {
    // Covers the hash comparison and the load together, so that a WriteConfigFile cannot replace
    // the file between them. It is released before validation and before the service is updated.
    std::lock_guard lock(fileMu_);
    config::Values values = config::GetValues();
    if (lastWritten_) {
      auto current = base::fs::ReadFileAt(base::fs::kCwd, path, kConfigFileCap, base::fs::Follow::kYes);
      // The comparison is on the exact bytes, so one newline added by hand makes the file the
      // operator's again and brings the environment values back. If the file cannot be read here,
      // the values stay and the load that follows deals with the file itself.
      if (current && base::Sha256(base::BytesOf(*current)) == *lastWritten_) {
        util::log::Warnf("config file %s was written through the admin API; it is rendered without environment values",
                         path);
        values = config::Values{};
      }
    }
    loaded = config::LoadClientConfigResult(path, strict, values);
  }
  if (!loaded) return base::Errorf("%w: %v", InvalidArgument, loaded.error());

  // The filtered lists are what gets completed and validated, while the service is handed the full
  // lists as loaded.
  auto [proxies, visitors] = config::FilterClientConfigurers(&loaded->Common, loaded->Proxies, loaded->Visitors);
  for (const auto& p : proxies) p->Complete();
  for (const auto& v : visitors) v->Complete();
  config::validation::ValidationResult checked = config::validation::ValidateAllClientConfig(
      &loaded->Common, proxies, visitors, svr.unsafeFeatures().get());
  if (checked.Errors) return base::Errorf("%w: %v", InvalidArgument, checked.Errors);

  // Moved only at this point, because the filter and the validation read loaded->Common through a
  // pointer. Errors up to here return before the service is touched, so a bad file leaves the
  // current configuration in force.
  auto common = std::make_shared<config::v1::ClientCommonConfig>(std::move(loaded->Common));
  if (base::Error err = svr.UpdateConfigSource(std::move(common), std::move(loaded->Proxies), std::move(loaded->Visitors))) {
    return base::Errorf("%w: %v", ApplyConfigFailed, err);
  }
  util::log::Infof("success reload conf");
  return {};
}

base::Result<std::string> serviceConfigManager::ReadConfigFile() {
  const std::string& path = svr.configFilePath();
  if (path.empty()) return std::unexpected(base::Errorf("%w: kivc has no config file path", InvalidArgument));
  // Needs no fileMu_ against WriteConfigFile: that one replaces the file atomically, so a reader
  // gets the old contents or the new ones.
  auto content = base::fs::ReadFileAt(base::fs::kCwd, path, kConfigFileCap, base::fs::Follow::kYes);
  if (!content) return std::unexpected(base::Errorf("%w: %v", InvalidArgument, content.error()));
  return content;
}

base::Error serviceConfigManager::WriteConfigFile(std::string_view content) {
  if (content.empty()) return base::Errorf("%w: body can't be empty", InvalidArgument);
  std::lock_guard lock(fileMu_);
  // The link is resolved first, so that the replacement lands on the file it points to and the
  // link itself stays.
  std::string target = resolveLinks(svr.configFilePath());
  mode_t mode = 0600;
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
  // 0100640 becomes 0640. When there is no file to stat, 0600 stands.
  if (auto st = base::fs::StatAt(base::fs::kCwd, target, base::fs::Follow::kYes)) mode = st->st_mode & 07777;
  if (base::Error err = base::fs::WriteFileAtomic(target, content, mode)) return err;
  // Recorded once the write has succeeded and still under fileMu_, so a reload that takes the lock
  // next compares the file with the hash that belongs to it.
  lastWritten_ = base::Sha256(base::BytesOf(content));
  return {};
}

std::vector<std::shared_ptr<proxy::WorkingStatus>> serviceConfigManager::GetProxyStatus() {
  return svr.getAllProxyStatus();
}

configmgmt::ProxyPtr serviceConfigManager::GetProxyConfig(std::string_view name) {
  // A proxy the service has a status for is answered with the configuration held there, which has
  // its defaults filled in. The stored entry, as it was received, is the fallback, and null means
  // neither has the name.
  auto [status, found] = svr.getProxyStatus(std::string(name));
  if (found && status) return status->Cfg;
  if (auto store = storeSource()) return store->GetProxy(name);
  return nullptr;
}

configmgmt::VisitorPtr serviceConfigManager::GetVisitorConfig(std::string_view name) {
  // Same order as for proxies: the service's own record first, then the store.
  auto [cfg, found] = svr.getVisitorCfg(std::string(name));
  if (found) return cfg;
  if (auto store = storeSource()) return store->GetVisitor(name);
  return nullptr;
}

bool serviceConfigManager::IsStoreProxyEnabled(std::string_view name) {
  if (name.empty()) return false;
  auto store = storeSource();
  if (!store) return false;
  auto p = store->GetProxy(name);
  // An entry that leaves Enabled unset counts as enabled, so of unset, true and false only the
  // last gives false. No entry, no store or an empty name gives false as well.
  return p && p->GetBaseConfig().Enabled.value_or(true);
}

bool serviceConfigManager::StoreEnabled() { return storeSource() != nullptr; }

void serviceConfigManager::GracefulClose(base::Duration grace) { svr.GracefulClose(grace); }

// The overrides from here on pick the kind and pass their arguments on; the checks, the locking
// and the error kinds are in storeOps.
base::Result<std::vector<configmgmt::ProxyPtr>> serviceConfigManager::ListStoreProxies() {
  return storeOps<proxyKind>::list(*this);
}
base::Result<std::vector<configmgmt::VisitorPtr>> serviceConfigManager::ListStoreVisitors() {
  return storeOps<visitorKind>::list(*this);
}
base::Result<configmgmt::ProxyPtr> serviceConfigManager::GetStoreProxy(std::string_view name) {
  return storeOps<proxyKind>::get(*this, name);
}
base::Result<configmgmt::VisitorPtr> serviceConfigManager::GetStoreVisitor(std::string_view name) {
  return storeOps<visitorKind>::get(*this, name);
}
base::Result<configmgmt::ProxyPtr> serviceConfigManager::CreateStoreProxy(configmgmt::ProxyPtr p) {
  return storeOps<proxyKind>::create(*this, std::move(p));
}
base::Result<configmgmt::VisitorPtr> serviceConfigManager::CreateStoreVisitor(configmgmt::VisitorPtr v) {
  return storeOps<visitorKind>::create(*this, std::move(v));
}
base::Result<configmgmt::ProxyPtr> serviceConfigManager::UpdateStoreProxy(std::string_view name,
                                                                          configmgmt::ProxyPtr p) {
  return storeOps<proxyKind>::update(*this, name, std::move(p));
}
base::Result<configmgmt::VisitorPtr> serviceConfigManager::UpdateStoreVisitor(std::string_view name,
                                                                              configmgmt::VisitorPtr v) {
  return storeOps<visitorKind>::update(*this, name, std::move(v));
}
base::Error serviceConfigManager::DeleteStoreProxy(std::string_view name) {
  return storeOps<proxyKind>::remove(*this, name);
}
base::Error serviceConfigManager::DeleteStoreVisitor(std::string_view name) {
  return storeOps<visitorKind>::remove(*this, name);
}

}  // namespace tunnel::client
