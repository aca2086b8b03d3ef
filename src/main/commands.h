// The commands: each one's options, its handler and its table entry (command.h). A handler
// writes its results to console.out and its notes to console.err, log lines go through the
// shared logger, and it returns the command's error unchanged (none on success).
//
// Adding a command: its options here, its handler and entry in its own file (the entry
// beside the handler), and the entry's line in the list of commandTable() (commands.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "main/command.h"

namespace kestrel {

struct ResolvedSettings;  // main/settings.h

// For the commands without flags.
struct NoOptions {};

struct StartOptions {
  std::string data;                      // node data directory
  std::string listen;                    // TLS P2P endpoint
  std::string rpc;                       // loopback control API endpoint
  std::string peer;                      // comma-separated bootstrap peers, may be empty
  bool mine = false;                     // mine blocks on this node
  std::chrono::nanoseconds interval{0};  // mining cadence
  bool defaultInvocation = false;        // started without any command word
  std::string config;                    // --config: the configuration file to read, may be empty
  std::string logLevel;                  // --log-level: error, warn, info or debug
  bool quiet = false;                    // --quiet: log-level warn
  std::string configFile;                // the configuration file that was read; empty for none
  bool perUserData = false;              // the default data directory is the per-user one
  // The flags with the environment and the configuration file, set before the handler runs.
  std::shared_ptr<const ResolvedSettings> settings;
};

struct MineOptions {
  std::string data;      // data directory of the stopped node
  int64_t blocks = 0;    // count of blocks to mine
  bool json = false;     // one line of JSON instead of the sentence
  std::string logLevel;  // --log-level
  bool quiet = false;    // --quiet: log-level warn
};

struct ValidateOptions {
  std::string data;
  bool json = false;
};

struct RepairChainOptions {
  std::string data;
};

struct StatusOptions {
  std::string rpc;
  bool json = false;
};

struct VerifyReleaseOptions {
  std::string file;       // the release file
  std::string signature;  // its detached OpenPGP signature
};

struct SendOptions {
  std::string data;           // wallet directory
  std::string rpc;            // running node's control API endpoint
  std::string to;             // recipient address
  std::string amount;         // amount in KRL, as typed
  std::string fee;            // fee in KRL, as typed
  bool allowHighFee = false;  // accept a fee above the amount or above 1 KRL
  bool json = false;          // print {"txid":...} instead of the text line
};

struct WalletOptions {
  std::string data;      // wallet data directory
  std::string rpc;       // running node's control API endpoint; empty: the chain file only
  bool history = false;  // list the wallet's transfers
  bool json = false;     // one JSON object instead of the text lines
};

struct ConsolidateOptions {
  std::string data;   // wallet directory
  std::string rpc;    // running node's control API endpoint
  std::string fee;    // fee in KRL per transaction, as typed
  int64_t maxTx = 0;  // most transactions submitted in one run
  bool json = false;
};

struct TxOptions {
  std::string id;   // transaction ID
  std::string rpc;  // running node's control API endpoint
  bool json = false;
};

Error cmdDemo(const Console& console);
// Runs the node until interrupted or until its listener or HTTP server fails.
Error cmdStart(const Console& console, const StartOptions& options);
// With `json`, the result is one line of JSON instead of the sentence, and the line of a
// newly created wallet goes to console.err so that console.out stays JSON.
Error cmdMine(const Console& console, const std::string& data, int64_t blocks, bool json = false);
// Without rpc, history and json: the four lines of the wallet. With any of them see
// wallet_commands.cpp.
Error cmdWallet(const Console& console, const WalletOptions& options);
Error cmdWallet(const Console& console, const std::string& data);  // the four lines only
Error cmdValidate(const Console& console, const std::string& data, bool json = false);
// Brings back a chain file past 30,000 blocks written by earlier builds (trimChainFile),
// holding the data-directory lock.
Error cmdRepairChain(const Console& console, const std::string& data);
Error cmdSend(const Console& console, const SendOptions& options);
// With `json`, the status object on one line as the node sent it; otherwise indented.
Error cmdStatus(const Console& console, const std::string& rpc, bool json = false);
// Merges the wallet's small spendable outputs into payments to itself (wallet_commands.cpp).
Error cmdConsolidate(const Console& console, const ConsolidateOptions& options);
// Shows a transaction's state on the node: pending, confirmed (height, block) or unknown.
Error cmdTx(const Console& console, const TxOptions& options);
Error cmdProjectKey(const Console& console);
Error cmdVerifyRelease(const Console& console, const std::string& file, const std::string& signature);

// The table entries, each beside its handler.
Command demoCommand();
Command startCommand();
Command configCommand();
Command statusCommand();
Command walletCommand();
Command sendCommand();
Command consolidateCommand();
Command txCommand();
Command mineCommand();
Command validateCommand();
Command repairChainCommand();
Command projectKeyCommand();
Command verifyReleaseCommand();
Command versionCommand();
Command helpCommand();

// Every command, in the order the manual lists them.
std::vector<Command> allCommands();
const std::vector<Command>& commandTable();

}  // namespace kestrel
