/*
 * Opens a data directory either as a node or as its wallet alone, and announces a newly made
 * wallet through a callback in the first case and a flag in the second.
 */
#include "main/offline_node.h"

#include "network/node/init.h"
#include "store/data_dir.h"
#include "store/file.h"
#include "store/wallet_file.h"

namespace kestrel {

Result<std::shared_ptr<Node>> openOfflineNode(const std::string& dataDir, std::ostream& notices) {
  return offlineNode(dataDir, [&notices](const WalletFile& wallet) {
    notices << "Created TESTNET wallet " << wallet.Address << "\n";
    notices.flush();
  });
}

Result<WalletFile> openOfflineWallet(const std::string& dataDir, std::ostream& notices) {
  // The directory must exist before a new wallet file can be written into it.
  if (Error err = makeDirs(dataDir)) return err;
  bool created = false;
  Result<WalletFile> wallet = loadOrCreateWallet(DataDir(dataDir).walletFile(), created, DecodeErrors::kNamed);
  if (wallet.err) return wallet.err;
  if (created) {
    notices << "Created TESTNET wallet " << wallet.value.Address << "\n";
    notices.flush();
  }
  return wallet;
}

}  // namespace kestrel
