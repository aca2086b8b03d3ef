// The command handlers the dispatcher calls with the parsed flag values. Each returns the
// command's error unchanged (none on success); console output goes to standard output and
// log lines through the shared logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace kestrel {

struct StartOptions {
  std::string data;                   // node data directory
  std::string listen;                 // TLS P2P endpoint
  std::string rpc;                    // loopback control API endpoint
  std::string peer;                   // comma-separated bootstrap peers, may be empty
  bool mine = false;                  // mine blocks on this node
  std::chrono::nanoseconds interval{0};  // mining cadence
  bool defaultInvocation = false;     // started without any command word
  std::string config;                 // --config: the configuration file to read, may be empty
  std::string logLevel;               // --log-level: error, warn, info or debug
  bool quiet = false;                 // --quiet: log-level warn
  std::string configFile;             // the configuration file that was read; empty for none
  bool perUserData = false;           // the default data directory is the per-user one
};

struct SendOptions {
  std::string data;    // wallet directory
  std::string rpc;     // running node's control API endpoint
  std::string to;      // recipient address
  std::string amount;  // amount in KRL, as typed
  std::string fee;     // fee in KRL, as typed
  bool allowHighFee = false;   // accept a fee above the amount or above 1 KRL
  bool json = false;   // print {"txid":...} instead of the text line
};

struct WalletOptions {
  std::string data;       // wallet data directory
  std::string rpc;        // running node's control API endpoint; empty: the chain file only
  bool history = false;   // list the wallet's transfers
  bool json = false;      // one JSON object instead of the text lines
};

struct ConsolidateOptions {
  std::string data;         // wallet directory
  std::string rpc;          // running node's control API endpoint
  std::string fee;          // fee in KRL per transaction, as typed
  int64_t maxTx = 0;        // most transactions submitted in one run
  bool json = false;
};

struct TxOptions {
  std::string id;     // transaction ID
  std::string rpc;    // running node's control API endpoint
  bool json = false;
};

Error cmdDemo();
// Runs the node until interrupted or until its listener or HTTP server fails.
Error cmdStart(const StartOptions& options);
// With `json`, the result is one line of JSON instead of the sentence, and the line of a
// newly created wallet goes to standard error so that standard output stays JSON.
Error cmdMine(const std::string& data, int64_t blocks, bool json = false);
// Without rpc, history and json: the four lines of the wallet. With any of them see
// wallet_commands.cpp.
Error cmdWallet(const WalletOptions& options);
Error cmdWallet(const std::string& data);   // the four lines only
Error cmdValidate(const std::string& data, bool json = false);
// Brings back a chain file past 30,000 blocks written by earlier builds (trimChainFile),
// holding the data-directory lock.
Error cmdRepairChain(const std::string& data);
Error cmdSend(const SendOptions& options);
// With `json`, the status object on one line as the node sent it; otherwise indented.
Error cmdStatus(const std::string& rpc, bool json = false);
// Merges the wallet's small spendable outputs into payments to itself (wallet_commands.cpp).
Error cmdConsolidate(const ConsolidateOptions& options);
// Shows a transaction's state on the node: pending, confirmed (height, block) or unknown.
Error cmdTx(const TxOptions& options);
Error cmdProjectKey();
Error cmdVerifyRelease(const std::string& file, const std::string& signature);

}  // namespace kestrel
