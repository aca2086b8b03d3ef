// Opening a data directory for the offline commands, with the console line a new wallet
// gets.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "base/error.h"
#include "network/node/node.h"

namespace kestrel {

// offlineNode, printing "Created TESTNET wallet <address>" (and a line feed) on `notices`
// (the command's output unless it keeps that for JSON) right after a new wallet was
// written. For one thread only.
Result<std::shared_ptr<Node>> openOfflineNode(const std::string& dataDir, std::ostream& notices);
// The wallet of a data directory as openOfflineNode opens it (the directory and a new
// wallet made when missing, announced on `notices`), without reading its chain file: for
// commands that take the chain's figures from a running node.
Result<WalletFile> openOfflineWallet(const std::string& dataDir, std::ostream& notices);

}  // namespace kestrel
