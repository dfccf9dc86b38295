/*
 * Implements the store source: edits to single entries that count only once the whole store has
 * been written to its file. Each edit validates the name, takes the write lock, changes the map
 * and then saves; a failed save runs a rollback before the lock is released. Proxies and visitors
 * share the same template helpers, and each save writes both maps. NewStoreSource reads the file
 * back, with stricter rules on names than ReplaceAll has.
 */
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json_writer.h"
#include "tunnel/config/source/source.h"

namespace tunnel::config::source {

namespace {

namespace fs = base::fs;

// The file as read back: typed proxy and visitor records.
struct storeData {
  std::vector<v1::TypedProxyConfig> Proxies;
  std::vector<v1::TypedVisitorConfig> Visitors;

  // Used for reading the file back. Saving writes its keys by hand in saveToFileUnlocked, so the
  // two names here must match the ones there.
  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("proxies", self.Proxies, util::jsonx::kOmitEmpty);
    v("visitors", self.Visitors, util::jsonx::kOmitEmpty);
  }
};


// Runs the save; when it fails, undoes the edit and reports "failed to persist: %w".
base::Error persistOrRollbackUnlocked(const std::function<base::Error()>& save,
                                      const std::function<void()>& rollback) {
  // Both callbacks run with the caller's write lock still held. They must not lock the store
  // again.
  if (base::Error err = save()) {
    rollback();
    return base::Errorf("failed to persist: %w", err);
  }
  return {};
}

template <class Ptr>
base::Error addStoreEntry(base::RWMutex& mu, std::map<std::string, Ptr>& entries,
                          std::string_view kind, const std::string& name, Ptr entry,
                          const std::function<base::Error()>& save) {
  std::unique_lock lock(mu);
  // A refused name returns before the map changes, so nothing is saved and there is nothing to
  // undo.
  if (entries.contains(name)) return base::Errorf("%w: %s %q", EntryAlreadyExists, kind, name);
  entries.emplace(name, std::move(entry));
  // Erasing by name is a full undo, because the check above proved that the name was absent
  // before.
  return persistOrRollbackUnlocked(save, [&] { entries.erase(name); });
}

template <class Ptr>
base::Error updateStoreEntry(base::RWMutex& mu, std::map<std::string, Ptr>& entries,
                             std::string_view kind, const std::string& name, Ptr entry,
                             const std::function<base::Error()>& save) {
  std::unique_lock lock(mu);
  auto it = entries.find(name);
  if (it == entries.end()) return base::Errorf("%w: %s %q", EntryNotFound, kind, name);
  // The whole configurer is replaced, not merged field by field. The old pointer is kept for the
  // rollback.
  Ptr old = std::exchange(it->second, std::move(entry));
  // The iterator is still valid here: the save only reads the map, and the lock keeps other edits
  // out.
  return persistOrRollbackUnlocked(save, [&] { it->second = old; });
}

template <class Ptr>
base::Error removeStoreEntry(base::RWMutex& mu, std::map<std::string, Ptr>& entries,
                             std::string_view kind, std::string_view name,
                             const std::function<base::Error()>& save) {
  if (name.empty()) return base::Errorf("%s name cannot be empty", kind);
  std::unique_lock lock(mu);
  auto it = entries.find(std::string(name));
  if (it == entries.end()) return base::Errorf("%w: %s %q", EntryNotFound, kind, name);
  // Holding the old pointer keeps the configurer alive through the save. That matters for the
  // rollback, and also when the name passed in is a view into this very entry's Name.
  Ptr old = it->second;
  entries.erase(it);
  // Erasing destroyed the key along with its node, so the rollback builds a new one from the name.
  return persistOrRollbackUnlocked(save, [&] { entries.emplace(std::string(name), old); });
}

template <class Ptr>
Ptr getStoreEntry(base::RWMutex& mu, const std::map<std::string, Ptr>& entries,
                  std::string_view name) {
  std::shared_lock lock(mu);
  auto it = entries.find(std::string(name));
  // The pointer is copied under the lock, so the caller's entry stays alive even if it is removed
  // from the store right afterwards.
  return it == entries.end() ? nullptr : it->second;
}

// The list is a snapshot: later additions and removals do not change it, though its pointers are
// shared with the store. Disabled entries are included.
template <class Ptr>
std::vector<Ptr> getAllStoreEntries(base::RWMutex& mu, const std::map<std::string, Ptr>& entries) {
  std::shared_lock lock(mu);
  std::vector<Ptr> out;
  out.reserve(entries.size());
  for (const auto& [name, e] : entries) out.push_back(e);
  return out;
}

}  // namespace

// Takes no lock itself. The edit helpers call it while holding the write lock, which also keeps
// two saves of one store from using the same temporary name at once.
base::Error StoreSource::saveToFileUnlocked() const {
  base::json::Writer w({.indent = true, .escape_html = true, .final_newline = false});
  w.BeginObject();
  if (!proxies_.empty()) {
    w.Key("proxies").BeginArray();
    // Every entry is written, disabled ones too; the filter on enabled belongs to Load. Walking
    // the map puts them in name order, whatever the order of the edits.
    for (const auto& [name, p] : proxies_) p->WriteJSON(w);
    w.EndArray();
  }
  if (!visitors_.empty()) {
    w.Key("visitors").BeginArray();
    for (const auto& [name, v] : visitors_) v->WriteJSON(w);
    w.EndArray();
  }
  w.EndObject();
  auto data = w.Finish();
  // The document is built completely in memory first, so a marshalling error comes before any file
  // is touched.
  if (!data) return base::Errorf("failed to marshal JSON: %w", data.error());

  const std::string& path = config_.Path;
  if (base::Error err = fs::MkdirAll(base::filepath::Dir(path), 0755, fs::NewDirMode::kLessUmask)) {
    return base::Errorf("failed to create directory: %w", err);
  }

  // A leftover temporary file is removed rather than opened, so that a link planted there is
  // never written through; the new one is created exclusively.
  const std::string tmp = path + ".tmp";
  // ENOENT is the usual case, with no leftover to remove. Other errors stop the save.
  if (base::Error err = fs::UnlinkAt(fs::kCwd, tmp); err && base::ErrnoOf(err) != ENOENT) {
    return base::Errorf("failed to create temp file: %w", err);
  }
  // Mode 0600 limits the file to its owner, and the rename carries that mode over to the store
  // file. O_EXCL makes the open fail if the name has reappeared since the unlink.
  auto fd = fs::OpenAt(fs::kCwd, tmp, O_WRONLY | O_CREAT | O_EXCL, 0600, fs::Follow::kNo);
  if (!fd) return base::Errorf("failed to create temp file: %w", fd.error());
  auto remove_tmp = [&] { (void)fs::UnlinkAt(fs::kCwd, tmp); };

  if (base::Error err = fs::WriteAll(fd->Get(), *data)) {
    (void)fd->Close();
    remove_tmp();
    return base::Errorf("failed to write temp file: %w", err);
  }
  // Flushed before the rename, so that the store's name is not moved onto data that has yet to
  // reach the disk.
  if (base::Error err = fs::Fsync(fd->Get())) {
    (void)fd->Close();
    remove_tmp();
    return base::Errorf("failed to sync temp file: %w", err);
  }
  // Close can still report a write error, so its result is checked while the old file is in place.
  if (base::Error err = fd->Close()) {
    remove_tmp();
    return base::Errorf("failed to close temp file: %w", err);
  }
  // Rename replaces the target in one step: whoever opens the path gets the old content or the
  // new, not a part of either.
  if (base::Error err = fs::RenameAt(fs::kCwd, tmp, fs::kCwd, path)) {
    remove_tmp();
    return base::Errorf("failed to rename temp file: %w", err);
  }
  return {};
}

base::Error StoreSource::AddProxy(ProxyPtr p) {
  auto name = validateProxyName(p);
  if (!name) return name.error();
  // The name was copied out by the validator, so it stays usable after p is moved.
  return addStoreEntry(mu_, proxies_, "proxy", *name, std::move(p),
                       [this] { return saveToFileUnlocked(); });
}

base::Error StoreSource::UpdateProxy(ProxyPtr p) {
  auto name = validateProxyName(p);
  if (!name) return name.error();
  // The entry to replace is found by the new configurer's own name, so an update cannot rename an
  // entry.
  return updateStoreEntry(mu_, proxies_, "proxy", *name, std::move(p),
                          [this] { return saveToFileUnlocked(); });
}

base::Error StoreSource::RemoveProxy(std::string_view name) {
  return removeStoreEntry(mu_, proxies_, "proxy", name, [this] { return saveToFileUnlocked(); });
}

ProxyPtr StoreSource::GetProxy(std::string_view name) const {
  return getStoreEntry(mu_, proxies_, name);
}

std::vector<ProxyPtr> StoreSource::GetAllProxies() const {
  return getAllStoreEntries(mu_, proxies_);
}

base::Error StoreSource::AddVisitor(VisitorPtr v) {
  auto name = validateVisitorName(v);
  if (!name) return name.error();
  return addStoreEntry(mu_, visitors_, "visitor", *name, std::move(v),
                       [this] { return saveToFileUnlocked(); });
}

base::Error StoreSource::UpdateVisitor(VisitorPtr v) {
  auto name = validateVisitorName(v);
  if (!name) return name.error();
  return updateStoreEntry(mu_, visitors_, "visitor", *name, std::move(v),
                          [this] { return saveToFileUnlocked(); });
}

base::Error StoreSource::RemoveVisitor(std::string_view name) {
  return removeStoreEntry(mu_, visitors_, "visitor", name, [this] { return saveToFileUnlocked(); });
}

VisitorPtr StoreSource::GetVisitor(std::string_view name) const {
  return getStoreEntry(mu_, visitors_, name);
}

std::vector<VisitorPtr> StoreSource::GetAllVisitors() const {
  return getAllStoreEntries(mu_, visitors_);
}

base::Result<std::shared_ptr<StoreSource>> NewStoreSource(StoreSourceConfig config) {
  // No lock is taken in this function, since nobody else holds the new store until it is returned.
  auto store = std::make_shared<StoreSource>(std::move(config));
  const std::string& path = store->config_.Path;
  auto text = fs::ReadFileAt(fs::kCwd, path, kStoreFileMaxBytes, fs::Follow::kNo);
  if (!text) {
    // The file is not created here; the first edit that saves successfully does that.
    if (base::ErrnoOf(text.error()) == ENOENT) return store;
    return std::unexpected(base::Errorf("read store file %s: %w", path, text.error()));
  }
  const util::jsonx::Options lenient{.Strict = false};
  storeData data;
  if (base::Error err = util::jsonx::UnmarshalWithOptions(*text, &data, lenient)) {
    return std::unexpected(base::Errorf("decode store file %s: %w", path, err));
  }
  for (size_t i = 0; i < data.Proxies.size(); ++i) {
    auto name = validateProxyName(data.Proxies[i].Config);
    if (!name) {
      // The index counts from zero in file order, so a nameless second entry is reported as
      // proxies[1].
      return std::unexpected(base::Errorf("store file %s: proxies[%d]: %w", path, i, name.error()));
    }
    // Emplace does not overwrite, so a second entry with the same name is an error here, whereas
    // ReplaceAll keeps the last one.
    if (!store->proxies_.emplace(*name, data.Proxies[i].Config).second) {
      return std::unexpected(base::Errorf("store file %s: proxies[%d]: %w: proxy %q", path, i,
                                          EntryAlreadyExists, *name));
    }
  }
  // Visitors have a map of their own, so a visitor may carry the same name as a proxy.
  for (size_t i = 0; i < data.Visitors.size(); ++i) {
    auto name = validateVisitorName(data.Visitors[i].Config);
    if (!name) {
      return std::unexpected(
          base::Errorf("store file %s: visitors[%d]: %w", path, i, name.error()));
    }
    if (!store->visitors_.emplace(*name, data.Visitors[i].Config).second) {
      return std::unexpected(base::Errorf("store file %s: visitors[%d]: %w: visitor %q", path, i,
                                          EntryAlreadyExists, *name));
    }
  }
  return store;
}

}  // namespace tunnel::config::source
