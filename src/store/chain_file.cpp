// The chain file of a data directory: read, decoded and replayed.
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
  if (network != kNetworkID) return Error("wrong chain/network ID");
  return replay(blocks, now);
}

}  // namespace kestrel
