// The offline commands "mine", "wallet" and "validate": each opens the data directory
// with openOfflineNode (which replays the stored chain) and prints its result. Only
// "mine" writes there, so only it takes the data-directory lock.

#include <cstdio>

#include "base/strings.h"
#include "consensus/amount.h"
#include "main/commands.h"
#include "main/offline_node.h"
#include "store/data_dir.h"
#include "store/data_dir_lock.h"

namespace kestrel {

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Error cmdMine(const std::string& data, int64_t blocks) {
  if (blocks < 1 || blocks > 200) return Error("offline mining only accepts 1 to 200 blocks");
  // Mining writes the chain file: not beside a running node or another miner.
  Result<std::unique_ptr<DataDirLock>> lock = DataDirLock::acquire(DataDir(data));
  if (lock.err) return lock.err;
  Result<std::shared_ptr<Node>> opened = openOfflineNode(data);
  if (opened.err) return opened.err;
  Node& node = *opened.value;
  for (int64_t i = 0; i < blocks; ++i) {
    if (Error err = node.mineOne()) return err;
  }
  const NodeStatus status = node.status();
  print(strprintf("Mined %lld TESTNET blocks. Height=%lld. BTC issuance=%s KRL, DGB issuance=%s KRL\n",
                  static_cast<long long>(blocks), static_cast<long long>(status.blockHeight),
                  formatAmount(status.mintedBitcoin).c_str(), formatAmount(status.mintedDigibyte).c_str()));
  return Error();
}

Error cmdWallet(const std::string& data) {
  Result<std::shared_ptr<Node>> opened = openOfflineNode(data);
  if (opened.err) return opened.err;
  const Node& node = *opened.value;
  const std::string& address = node.wallet().Address;
  // walletBalance is Chain::sums(address).total: every output the wallet owns.
  const NodeStatus status = node.status();
  const size_t spendable = node.spendable(address).size();
  print(strprintf("TESTNET wallet address: %s\nHeight: %lld\nTotal balance: %s KRL\n", address.c_str(),
                  static_cast<long long>(status.blockHeight), formatAmount(status.walletBalance).c_str()));
  print(strprintf("Spendable outputs: %zu\n", spendable));
  return Error();
}

Error cmdValidate(const std::string& data) {
  Result<std::shared_ptr<Node>> opened = openOfflineNode(data);
  if (opened.err) return opened.err;
  const Node& node = *opened.value;
  print(strprintf("VALIDATED %lld testnet blocks. Tip=%s\n", static_cast<long long>(node.height()),
                  node.tip().c_str()));
  return Error();
}

}  // namespace kestrel
