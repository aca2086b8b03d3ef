// Opening a data directory: the node of a running, networked node (initNode) and the node
// of the offline commands (offlineNode). Neither starts any task nor prints.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "consensus/wallet.h"
#include "network/node/node.h"

namespace kestrel {

// kInvalid "listen tcp <listen>: invalid port" unless the port of the listen endpoint is
// a number from 1 to 65535 (an endpoint that does not split is left to the listener).
Error checkListenPort(const std::string& listen);

// The progress of replaying the chain file, for a caller that shows it: each new whole
// percentage as it rises (for a file with blocks only), then kReplayEnded once, when the
// replay is over and a percentage was reported. Called on the opening thread.
using LoadProgress = std::function<void(int percent)>;
inline constexpr int kReplayEnded = -1;

// Builds the complete node: checks the listen port (checkListenPort) before anything
// else, creates the data directory (0700),
// loads or creates the wallet (logging "Created TESTNET wallet address: %s"), loads the
// chain, sets up the OpenPGP identity, makes the TLS configuration and loads
// "peer-pins.json". Starts nothing. `progress` (may be empty) follows the chain's replay.
// Each step's error is returned unchanged; what earlier steps created stays.
Result<std::shared_ptr<Node>> initNode(const std::string& dataDir, const std::string& listen, const std::string& rpc,
                                       bool mining, std::chrono::nanoseconds interval,
                                       const LoadProgress& progress = {});

// Opens a data directory for the offline commands: creates it (0700) when missing, loads
// or creates the wallet (a damaged wallet is an error and is never replaced) and loads the
// chain file. onWalletCreated (may be empty) is called right after a new wallet was
// written, before the chain is loaded. For one thread only.
Result<std::shared_ptr<Node>> offlineNode(const std::string& dataDir,
                                          const std::function<void(const WalletFile&)>& onWalletCreated = {});

}  // namespace kestrel
