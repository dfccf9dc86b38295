// libFuzzer target: the share registry decoder with its file rule never crashes; its direct
// reading takes exactly what its reading through the tree takes, to the same record; and what it
// accepts encodes to a registry that decodes again and encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/cli/connector/state/local_shares.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cli::local::state;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  localSharesState direct, tree;
  bool direct_has = false, tree_has = false;
  const bool took = readLocalSharesDirect(text, direct, direct_has);
  const bool refused = static_cast<bool>(readLocalSharesTree(text, tree, tree_has));
  if (took == refused) std::abort();
  if (took && (direct != tree || direct_has != tree_has)) std::abort();
  base::Result<localSharesState> state = decodeLocalShares(text);
  if (!state) return 0;
  base::Result<std::string> encoded = encodeLocalShares(*state);
  if (!encoded) std::abort();
  base::Result<localSharesState> again = decodeLocalShares(*encoded);
  if (!again) std::abort();
  base::Result<std::string> twice = encodeLocalShares(*again);
  if (!twice || *twice != *encoded) std::abort();
  return 0;
}
