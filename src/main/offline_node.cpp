#include "main/offline_node.h"

#include <cstdio>

#include "network/node/init.h"

namespace kestrel {

Result<std::shared_ptr<Node>> openOfflineNode(const std::string& dataDir, std::FILE* notices) {
  return offlineNode(dataDir, [notices](const WalletFile& wallet) {
    std::fprintf(notices, "Created TESTNET wallet %s\n", wallet.Address.c_str());
    std::fflush(notices);
  });
}

}  // namespace kestrel
