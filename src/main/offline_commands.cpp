// The offline commands "mine" and "validate" ("wallet" is in wallet_commands.cpp): each
// opens the data directory with openOfflineNode (which replays the stored chain) and
// prints its result. Only "mine" writes there, so only it takes the data-directory
// lock; so does "repair-chain", which rewrites a chain file past the 30,000-block limit.

#include <cstdio>

#include "base/strings.h"
#include "consensus/amount.h"
#include "consensus/chain.h"
#include "consensus/json.h"
#include "main/commands.h"
#include "main/offline_node.h"
#include "network/node/miner.h"
#include "network/node/node.h"
#include "store/chain_file.h"
#include "store/data_dir.h"
#include "store/data_dir_lock.h"

namespace kestrel {

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Error cmdMine(const std::string& data, int64_t blocks, bool json) {
  if (blocks < 1 || blocks > 200) return Error("offline mining only accepts 1 to 200 blocks");
  // Mining writes the chain file: not beside a running node or another miner.
  Result<std::unique_ptr<DataDirLock>> lock = DataDirLock::acquire(DataDir(data));
  if (lock.err) return lock.err;
  Result<std::shared_ptr<Node>> opened = openOfflineNode(data, json ? stderr : stdout);
  if (opened.err) return opened.err;
  Node& node = *opened.value;
  node.setWriteGuard([held = lock.value.get()] { return held->held(); });
  // All or nothing: a chain that has no room for every block asked for gets none.
  if (node.height() + blocks > kMaxReplayBlocks) return Error(ErrorCode::kInvalid, kChainFullText);
  for (int64_t i = 0; i < blocks; ++i) {
    if (Error err = Miner(node).mineOne()) return err;
  }
  const NodeStatus status = node.status();
  if (json) {
    // Keys in ascending order, as every JSON text of the program.
    std::string line = "{\"bitcoin_issuance\":";
    json::appendString(line, formatAmount(status.mintedBitcoin));
    line += ",\"blocks\":";
    json::appendInt(line, blocks);
    line += ",\"digibyte_issuance\":";
    json::appendString(line, formatAmount(status.mintedDigibyte));
    line += ",\"height\":";
    json::appendInt(line, status.blockHeight);
    line += ",\"tip\":";
    json::appendString(line, node.tip());
    print(line + "}\n");
    return Error();
  }
  print(strprintf("Mined %lld TESTNET blocks. Height=%lld. BTC issuance=%s KRL, DGB issuance=%s KRL\n",
                  static_cast<long long>(blocks), static_cast<long long>(status.blockHeight),
                  formatAmount(status.mintedBitcoin).c_str(), formatAmount(status.mintedDigibyte).c_str()));
  return Error();
}

Error cmdValidate(const std::string& data, bool json) {
  Result<std::shared_ptr<Node>> opened = openOfflineNode(data, json ? stderr : stdout);
  if (opened.err) return opened.err;
  const Node& node = *opened.value;
  if (json) {
    std::string line = "{\"blocks\":";
    json::appendInt(line, node.height());
    line += ",\"tip\":";
    json::appendString(line, node.tip());
    print(line + "}\n");
    return Error();
  }
  print(strprintf("VALIDATED %lld testnet blocks. Tip=%s\n", static_cast<long long>(node.height()),
                  node.tip().c_str()));
  return Error();
}

Error cmdRepairChain(const std::string& data) {
  Result<std::unique_ptr<DataDirLock>> lock = DataDirLock::acquire(DataDir(data));
  if (lock.err) return lock.err;
  Result<ChainTrim> trim = trimChainFile(DataDir(data).chainFile(), systemClockSeconds(), DecodeErrors::kNamed);
  if (trim.err) return trim.err;
  if (trim.value.savedAs.empty()) {
    print(strprintf("Chain file holds %lld blocks: nothing to repair\n", static_cast<long long>(trim.value.held)));
  } else {
    print(strprintf("Kept the first %lld of %lld blocks. The old chain file is saved as %s\n",
                    static_cast<long long>(trim.value.kept), static_cast<long long>(trim.value.held),
                    trim.value.savedAs.c_str()));
  }
  return Error();
}

}  // namespace kestrel
