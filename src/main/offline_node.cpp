#include "main/offline_node.h"

#include <cstdio>

#include "network/node/init.h"

namespace kestrel {

Result<std::shared_ptr<Node>> openOfflineNode(const std::string& dataDir) {
  return offlineNode(dataDir, [](const WalletFile& wallet) {
    std::printf("Created TESTNET wallet %s\n", wallet.Address.c_str());
    std::fflush(stdout);
  });
}

}  // namespace kestrel
