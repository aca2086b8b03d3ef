// The offline commands "mine" and "validate" ("wallet" is in wallet_commands.cpp): each
// opens the data directory with openOfflineNode (which replays the stored chain) and
// prints its result. Only "mine" writes there, so only it takes the data-directory
// lock; so does "repair-chain", which rewrites a chain file past the 30,000-block limit.

#include "base/exit.h"
#include "base/strings.h"
#include "consensus/amount.h"
#include "consensus/chain.h"
#include "consensus/json.h"
#include "main/commands.h"
#include "main/offline_node.h"
#include "main/settings.h"
#include "network/node/miner.h"
#include "network/node/node.h"
#include "store/chain_file.h"
#include "store/data_dir.h"
#include "store/data_dir_lock.h"

namespace kestrel {

namespace {

// Flushes after the text, so a result is on the stream before the handler returns and does not
// wait in a buffer behind later output.
void print(const Console& console, const std::string& text) {
  console.out << text;
  console.out.flush();
}

}  // namespace

// Runs in an order that must be kept: the count is checked before the directory is touched, the
// lock is taken before the chain is replayed so that the height read stays current, and the room
// check comes before the first block. Each failure returns at once with its own error and prints
// no result line. The 1 to 200 range is enforced here, not by the flag parser.
Error cmdMine(const Console& console, const std::string& data, int64_t blocks, bool json) {
  if (blocks < 1 || blocks > 200) return Error("offline mining only accepts 1 to 200 blocks");
  // Mining writes the chain file: not beside a running node or another miner.
  Result<std::unique_ptr<DataDirLock>> lock = DataDirLock::acquire(DataDir(data));
  if (lock.err) return lock.err;
  // With JSON asked for, the notice about a new wallet goes to the error stream, so that the
  // output stream carries nothing but the one JSON line a script will parse.
  Result<std::shared_ptr<Node>> opened = openOfflineNode(data, json ? console.err : console.out);
  if (opened.err) return opened.err;
  LeaveForExit<Node> keep(opened.value);
  Node& node = *opened.value;
  // The guard borrows the lock through a raw pointer and asks it again at each call. The lock must
  // therefore outlive every use of the guard: destroying it earlier would leave the node with a
  // dangling pointer.
  node.setWriteGuard([held = lock.value.get()] { return held->held(); });
  // All or nothing: a chain that has no room for every block asked for gets none.
  if (node.height() + blocks > kMaxReplayBlocks) return Error(ErrorCode::kInvalid, kChainFullText);
  // The check above leaves room for the whole count: with a limit of 30,000, a height of 29,998
  // admits 2 blocks and refuses 3. An error from mineOne() ends the loop and is returned as it is.
  for (int64_t i = 0; i < blocks; ++i) {
    if (Error err = Miner(node).mineOne()) return err;
  }
  // Taken after the loop, so the height and both issuance figures include the blocks just mined.
  const NodeStatus status = node.status();
  if (json) {
    // Keys in ascending order, as every JSON text of the program.
    std::string line = "{\"bitcoin_issuance\":";
    // Issuance is written as a JSON string holding the formatted amount, not as a number, so a
    // reader gets the same text as in the console line.
    json::appendString(line, formatAmount(status.mintedBitcoin));
    line += ",\"blocks\":";
    // The count asked for is also the count mined, since a failed block would have returned before
    // this point.
    json::appendInt(line, blocks);
    line += ",\"digibyte_issuance\":";
    json::appendString(line, formatAmount(status.mintedDigibyte));
    line += ",\"height\":";
    json::appendInt(line, status.blockHeight);
    line += ",\"tip\":";
    json::appendString(line, node.tip());
    print(console, line + "}\n");
    return Error();
  }
  // The casts make the arguments match %lld on platforms where int64_t is a plain long. The
  // c_str() pointers come from temporaries, which live until the end of this full expression and
  // so through the formatting.
  print(console, strprintf("Mined %lld TESTNET blocks. Height=%lld. BTC issuance=%s KRL, DGB issuance=%s KRL\n",
                           static_cast<long long>(blocks), static_cast<long long>(status.blockHeight),
                           formatAmount(status.mintedBitcoin).c_str(), formatAmount(status.mintedDigibyte).c_str()));
  return Error();
}

// The replay inside openOfflineNode is the validation itself: a chain that does not replay comes
// back as its error, and what follows only reports the height and tip reached. No directory lock
// is taken here.
Error cmdValidate(const Console& console, const std::string& data, bool json) {
  Result<std::shared_ptr<Node>> opened = openOfflineNode(data, json ? console.err : console.out);
  if (opened.err) return opened.err;
  LeaveForExit<Node> keep(opened.value);
  const Node& node = *opened.value;
  if (json) {
    std::string line = "{\"blocks\":";
    json::appendInt(line, node.height());
    line += ",\"tip\":";
    json::appendString(line, node.tip());
    print(console, line + "}\n");
    return Error();
  }
  print(console, strprintf("VALIDATED %lld testnet blocks. Tip=%s\n", static_cast<long long>(node.height()),
                           node.tip().c_str()));
  return Error();
}

// Works on the chain file directly instead of opening a node. The lock comes first because the
// file may be replaced, which must not happen beside a process that holds the lock to write it.
Error cmdRepairChain(const Console& console, const std::string& data) {
  Result<std::unique_ptr<DataDirLock>> lock = DataDirLock::acquire(DataDir(data));
  if (lock.err) return lock.err;
  Result<ChainTrim> trim = trimChainFile(DataDir(data).chainFile(), systemClockSeconds(), DecodeErrors::kNamed);
  if (trim.err) return trim.err;
  // An empty savedAs means no old file was put aside, so nothing was trimmed. Otherwise kept and
  // held give the two counts: 30,000 and 30,250 print "Kept the first 30000 of 30250 blocks".
  if (trim.value.savedAs.empty()) {
    print(console,
          strprintf("Chain file holds %lld blocks: nothing to repair\n", static_cast<long long>(trim.value.held)));
  } else {
    print(console, strprintf("Kept the first %lld of %lld blocks. The old chain file is saved as %s\n",
                             static_cast<long long>(trim.value.kept), static_cast<long long>(trim.value.held),
                             trim.value.savedAs.c_str()));
  }
  return Error();
}

// Each flag entry pairs its description with a pointer to the MineOptions member that receives the
// value, so the types of the members must suit the flags. Defaults are given as text ("1"), and
// FlagValue::kNone marks a switch. The log level and quiet flags go to applyLogFlags through
// prepare; the handler passes on only the other three.
Command mineCommand() {
  return makeCommand<MineOptions>({
      .name = "mine",
      .summary = "Mines blocks into a stopped node's chain (1 to 200).",
      .example = "Kestrel-Core mine --data DataNode1 --blocks 3",
      .flags = {{{.name = "blocks",
                  .placeholder = "N",
                  .def = "1",
                  .usage = "count of local test blocks",
                  .meaning = "count of blocks, 1 to 200"},
                 &MineOptions::blocks},
                {{.name = "data",
                  .placeholder = "DIR",
                  .value = FlagValue::kDirectory,
                  .def = "Data",
                  .usage = "data directory",
                  .meaning = "data directory",
                  .manualDefault = ManualDefault::kQuoted},
                 &MineOptions::data},
                {{.name = "json",
                  .value = FlagValue::kNone,
                  .usage = "print the result as one line of JSON",
                  .meaning = "print the result as one line of JSON"},
                 &MineOptions::json},
                logLevelFlag(&MineOptions::logLevel),
                quietFlag(&MineOptions::quiet)},
      .handler = [](const MineOptions& o, const Console& c) { return cmdMine(c, o.data, o.blocks, o.json); },
      .prepare = [](FlagSet&, MineOptions& o, const Invocation&) { return applyLogFlags(o.logLevel, o.quiet); },
  });
}

// Declares no log flags and so needs no prepare step. The default "Data" is a relative path,
// resolved against the working directory.
Command validateCommand() {
  return makeCommand<ValidateOptions>({
      .name = "validate",
      .summary = "Replays the stored chain and prints its height and tip.",
      .example = "Kestrel-Core validate --data DataNode1",
      .flags = {{{.name = "data",
                  .placeholder = "DIR",
                  .value = FlagValue::kDirectory,
                  .def = "Data",
                  .usage = "data directory",
                  .meaning = "data directory",
                  .manualDefault = ManualDefault::kQuoted},
                 &ValidateOptions::data},
                {{.name = "json",
                  .value = FlagValue::kNone,
                  .usage = "print the result as one line of JSON",
                  .meaning = "print the result as one line of JSON"},
                 &ValidateOptions::json}},
      .handler = [](const ValidateOptions& o, const Console& c) { return cmdValidate(c, o.data, o.json); },
  });
}

// The block limit appears here only in the summary text; the trimming itself takes no count from
// the command line, so the two must be kept in step by hand.
Command repairChainCommand() {
  return makeCommand<RepairChainOptions>({
      .name = "repair-chain",
      .summary = "Keeps the first 30,000 blocks of a longer chain file written by earlier builds.",
      .example = "Kestrel-Core repair-chain --data DataNode1",
      .flags = {{{.name = "data",
                  .placeholder = "DIR",
                  .value = FlagValue::kDirectory,
                  .def = "Data",
                  .usage = "data directory",
                  .meaning = "data directory",
                  .manualDefault = ManualDefault::kQuoted},
                 &RepairChainOptions::data}},
      .handler = [](const RepairChainOptions& o, const Console& c) { return cmdRepairChain(c, o.data); },
  });
}

}  // namespace kestrel
