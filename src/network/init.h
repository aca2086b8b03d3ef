// Opening a data directory for a running, networked node.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "network/node.h"

namespace kestrel {

// Builds the complete node record: creates the data directory (0700), loads or creates the
// wallet (logging "Created TESTNET wallet address: %s"), loads the chain, sets up the
// OpenPGP identity, makes the TLS configuration and loads "peer-pins.json". Starts nothing.
// Each step's error is returned unchanged; what earlier steps created stays.
Result<std::shared_ptr<Node>> initNode(const std::string& dataDir, const std::string& listen,
                                       const std::string& rpc, bool mining,
                                       std::chrono::nanoseconds interval);

}  // namespace kestrel
