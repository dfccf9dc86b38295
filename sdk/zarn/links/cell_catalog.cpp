/*
 * Turns a list of cell entries into an index keyed by the fingerprint of each cell's static key,
 * and answers lookups from it. The build decodes and checks one entry at a time and stops at the
 * first bad one, so a caller gets a full catalog or an error. A fingerprint only finds the
 * candidate: both the build and the lookup then compare the full keys.
 */
#include "sdk/zarn/links/cell_catalog.h"

#include "base/encoding.h"
#include "base/strings.h"
#include "sdk/relayknock/fingerprint.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

base::Result<std::array<uint8_t, 32>> decodeCellPublicKey(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::unexpected(base::NewError("has no server public key"));
  // The first variant that decodes decides, even when the length is wrong: a text that decodes to
  // 31 bytes is reported as 31 bytes and no later variant is tried.
  for (base::Base64 variant :
       {base::Base64::kStd, base::Base64::kRawStd, base::Base64::kURL, base::Base64::kRawURL}) {
    base::Result<std::vector<uint8_t>> decoded = base::DecodeBase64Lenient(trimmed, variant);
    if (!decoded) continue;
    if (decoded->size() != 32) {
      return std::unexpected(
          base::Errorf("server public key is %d bytes, want 32", decoded->size()));
    }
    std::array<uint8_t, 32> key;
    std::copy(decoded->begin(), decoded->end(), key.begin());
    return key;
  }
  return std::unexpected(base::NewError("server public key is not valid base64"));
}

base::Result<CellCatalog> NewCellCatalog(const std::vector<CellEntry>& entries) {
  if (entries.empty()) return std::unexpected(base::Error(ErrCellCatalogNoEndpoints));
  CellCatalog catalog;
  for (const CellEntry& entry : entries) {
    // The label is used only in messages. The endpoint keeps CellID as given, untrimmed.
    std::string label(base::TrimSpace(entry.CellID));
    if (label.empty()) label = "(unlabelled cell)";
    base::Result<std::array<uint8_t, 32>> key = decodeCellPublicKey(entry.ServerPublicKeyB64);
    if (!key) return std::unexpected(base::Errorf("zarn: cell %s: %w", label, key.error()));
    std::string host(base::TrimSpace(entry.Host));
    if (host.empty()) return std::unexpected(base::Errorf("zarn: cell %s has no host", label));
    if (entry.Port != kCellUDPPort) {
      return std::unexpected(base::Errorf("zarn: cell %s has unsupported UDP port %d (want %d)",
                                          label, entry.Port, kCellUDPPort));
    }
    std::string fp = relayknock::PubKeyFingerprint(*key);
    // The same fingerprint with the same key is a repeated cell, with another key a collision.
    // Both must end the build, because emplace would keep the first cell and drop the second
    // without a word.
    if (auto it = catalog.cells_.find(fp); it != catalog.cells_.end()) {
      if (base::ConstantTimeEqual(it->second.Key, *key)) {
        return std::unexpected(base::Errorf("zarn: cells %s and %s share a server public key",
                                            it->second.Label, label));
      }
      return std::unexpected(base::Errorf("%w: cells %s and %s collide",
                                          ErrCellCatalogFingerprintMismatch, it->second.Label, label));
    }
    CellCatalog::Cell cell;
    cell.Endpoint = CellEndpoint{entry.CellID, std::move(host), entry.Port};
    cell.Key = *key;
    cell.Label = std::move(label);
    // The cell goes in only after all its checks, and later entries are compared with it.
    catalog.cells_.emplace(std::move(fp), std::move(cell));
  }
  return catalog;
}

base::Result<CellLookup> CellCatalog::lookup(base::ByteSpan serverPublicKey) const {
  if (serverPublicKey.empty()) return CellLookup{};
  auto it = cells_.find(relayknock::PubKeyFingerprint(serverPublicKey));
  if (it == cells_.end()) return CellLookup{};
  // Without this comparison, a different key with the same fingerprint would be given this cell's
  // endpoint.
  if (!base::ConstantTimeEqual(it->second.Key, serverPublicKey)) {
    return std::unexpected(base::Error(ErrCellCatalogFingerprintMismatch));
  }
  const CellEndpoint& e = it->second.Endpoint;
  return CellLookup{e.CellID, e.Host, e.Port, true};
}

std::pair<size_t, std::array<uint8_t, 32>> CellCatalog::soleServerPublicKey() const {
  std::array<uint8_t, 32> key{};
  // The key is filled in for exactly one cell, so the caller must read the count before using it.
  if (cells_.size() == 1) key = cells_.begin()->second.Key;
  return {cells_.size(), key};
}

base::Result<CellLookup> lookup(const CellCatalog* catalog, base::ByteSpan serverPublicKey) {
  if (catalog == nullptr) return CellLookup{};
  return catalog->lookup(serverPublicKey);
}

std::pair<size_t, std::array<uint8_t, 32>> soleServerPublicKey(const CellCatalog* catalog) {
  if (catalog == nullptr) return {0, {}};
  return catalog->soleServerPublicKey();
}

}  // namespace sdk::zarn
