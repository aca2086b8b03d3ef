// The offline commands "mine", "wallet" and "validate": each opens the data directory
// with offlineNode (which replays the stored chain) and prints its result.

#include <cstdio>

#include "base/strings.h"
#include "consensus/amount.h"
#include "main/commands.h"
#include "network/node.h"

namespace kestrel {

namespace {

int64_t mintedBy(const State& state, const char* engine) {
  auto it = state.Minted.find(engine);
  return it == state.Minted.end() ? 0 : it->second;
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Error cmdMine(const std::string& data, int64_t blocks) {
  if (blocks < 1 || blocks > 200) return Error("offline mining only accepts 1 to 200 blocks");
  Result<std::shared_ptr<Node>> opened = offlineNode(data);
  if (opened.err) return opened.err;
  Node& node = *opened.value;
  for (int64_t i = 0; i < blocks; ++i) {
    if (Error err = node.mineOne()) return err;
  }
  const State& state = node.chain.state();
  print(strprintf("Mined %lld TESTNET blocks. Height=%lld. BTC issuance=%s KRL, DGB issuance=%s KRL\n",
                  static_cast<long long>(blocks), static_cast<long long>(node.chain.Height()),
                  formatAmount(mintedBy(state, kEngineBitcoin)).c_str(),
                  formatAmount(mintedBy(state, kEngineDigibyte)).c_str()));
  return Error();
}

Error cmdWallet(const std::string& data) {
  Result<std::shared_ptr<Node>> opened = offlineNode(data);
  if (opened.err) return opened.err;
  const Node& node = *opened.value;
  const std::string& address = node.wallet.Address;
  int64_t total = 0;
  for (const auto& [key, utxo] : node.chain.state().UTXOs) {
    if (utxo.Owner == address) total += utxo.Amount;
  }
  const size_t spendable = node.chain.Spendable(address).size();
  print(strprintf("TESTNET wallet address: %s\nHeight: %lld\nTotal balance: %s KRL\n", address.c_str(),
                  static_cast<long long>(node.chain.Height()), formatAmount(total).c_str()));
  print(strprintf("Spendable outputs: %zu\n", spendable));
  return Error();
}

Error cmdValidate(const std::string& data) {
  Result<std::shared_ptr<Node>> opened = offlineNode(data);
  if (opened.err) return opened.err;
  const Node& node = *opened.value;
  print(strprintf("VALIDATED %lld testnet blocks. Tip=%s\n", static_cast<long long>(node.chain.Height()),
                  node.chain.Tip().c_str()));
  return Error();
}

}  // namespace kestrel
