// Opening a data directory for the offline commands, with the console line a new wallet
// gets.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "network/node/node.h"

namespace kestrel {

// offlineNode, printing "Created TESTNET wallet <address>" (and a line feed) on standard
// output right after a new wallet was written. For one thread only.
Result<std::shared_ptr<Node>> openOfflineNode(const std::string& dataDir);

}  // namespace kestrel
