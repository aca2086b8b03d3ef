#include "main/offline_node.h"

#include <cstdio>

#include "network/node/init.h"
#include "store/data_dir.h"
#include "store/file.h"
#include "store/wallet_file.h"

namespace kestrel {

Result<std::shared_ptr<Node>> openOfflineNode(const std::string& dataDir, std::FILE* notices) {
  return offlineNode(dataDir, [notices](const WalletFile& wallet) {
    std::fprintf(notices, "Created TESTNET wallet %s\n", wallet.Address.c_str());
    std::fflush(notices);
  });
}

Result<WalletFile> openOfflineWallet(const std::string& dataDir, std::FILE* notices) {
  if (Error err = makeDirs(dataDir)) return err;
  bool created = false;
  Result<WalletFile> wallet = loadOrCreateWallet(DataDir(dataDir).walletFile(), created, DecodeErrors::kNamed);
  if (wallet.err) return wallet.err;
  if (created) {
    std::fprintf(notices, "Created TESTNET wallet %s\n", wallet.value.Address.c_str());
    std::fflush(notices);
  }
  return wallet;
}

}  // namespace kestrel
