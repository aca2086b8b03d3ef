// The chain file of a data directory ("chain.TESTNET.json"): the network ID and every
// block, replayed into a chain on load. No function here logs or prints.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "consensus/chain.h"

namespace kestrel {

// Loads the chain file at path (absent file: fresh chain; "wrong chain/network ID"; the
// replay's refusal). `now` is the local clock, in whole seconds since the epoch.
Result<Chain> loadChain(const std::string& path, int64_t now);

}  // namespace kestrel
