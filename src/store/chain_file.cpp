// The chain file of a data directory: read, decoded and replayed; written.
#include "store/chain_file.h"

#include "consensus/hash.h"
#include "store/file.h"

namespace kestrel {

Result<Chain> loadChain(const std::string& path, int64_t now) {
  auto bytes = readFile(path);
  if (bytes.err) {
    if (bytes.err.notFound()) return Chain();
    return bytes.err;
  }
  std::string network;
  std::vector<BlockPtr> blocks;
  if (Error err = decodeChainFile(bytes.value, network, blocks)) return err;
  bytes.value = std::string();   // the raw text is no longer needed during the replay
  if (network != kNetworkID) return Error(ErrorCode::kInvalid, "wrong chain/network ID");
  return replay(blocks, now);
}

Error saveChainFile(const std::string& path, const std::vector<BlockPtr>& blocks) {
  return savePrivateJSON(path, encodeChainFile(blocks));
}

}  // namespace kestrel
