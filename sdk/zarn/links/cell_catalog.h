// The cells a link may be opened through directly over UDP, indexed by the fingerprint of
// their static keys (the same fingerprint that names a cell in relay paths).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace sdk::zarn {

// The only UDP port a catalog cell may use.
inline constexpr int64_t kCellUDPPort = 443;

// One cell as the deployment (or a link command) lists it.
struct CellEntry {
  std::string ServerPublicKeyB64;
  std::string CellID;
  std::string Host;
  int64_t Port = 0;
};

struct CellEndpoint {
  std::string CellID;  // as given
  std::string Host;    // without surrounding white space
  int64_t Port = 0;
};

// What lookup finds.
struct CellLookup {
  std::string CellID;
  std::string Host;
  int64_t Port = 0;
  bool Found = false;
};

// Immutable once built; share it freely.
class CellCatalog {
 public:
  // The cell whose static key this is. A missing key or an unknown fingerprint is "not found"
  // without error; a fingerprint that names another full key is
  // ErrCellCatalogFingerprintMismatch.
  base::Result<CellLookup> lookup(base::ByteSpan serverPublicKey) const;
  // The number of cells and, when there is exactly one, a copy of its key.
  std::pair<size_t, std::array<uint8_t, 32>> soleServerPublicKey() const;
  size_t size() const { return cells_.size(); }

 private:
  friend base::Result<CellCatalog> NewCellCatalog(const std::vector<CellEntry>& entries);
  struct Cell {
    CellEndpoint Endpoint;
    std::array<uint8_t, 32> Key{};
    std::string Label;
  };
  std::unordered_map<std::string, Cell> cells_;
};

base::Result<CellCatalog> NewCellCatalog(const std::vector<CellEntry>& entries);

// A null catalog counts as empty.
base::Result<CellLookup> lookup(const CellCatalog* catalog, base::ByteSpan serverPublicKey);
std::pair<size_t, std::array<uint8_t, 32>> soleServerPublicKey(const CellCatalog* catalog);

// A cell's 32-byte static key from its text: padded or unpadded standard Base64, or padded or
// unpadded base64url, the first that decodes deciding.
base::Result<std::array<uint8_t, 32>> decodeCellPublicKey(std::string_view text);

}  // namespace sdk::zarn
