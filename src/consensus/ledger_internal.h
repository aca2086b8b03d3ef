// Helpers shared by the ledger's own source files; not for other units. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "consensus/hash.h"
#include "consensus/records.h"
#include "consensus/state.h"
#include "consensus/verifier.h"

namespace kestrel::ledger {

// A refusal by a ledger rule: kInvalid with the rule's message.
inline Error refusal(const char* message) { return Error(ErrorCode::kInvalid, message); }

// Transaction IDs of a block, each computed once: raw digests and their hex form.
struct BlockIDs {
  std::vector<Digest> raw;
  std::vector<std::string> hex;
};
BlockIDs computeIDs(const Block& b);

// applyTransfer; `knownID` (may be null) is the transaction's ID when the caller has it.
Result<int64_t> applyTransferWithID(StateView& view, int64_t height, const Transaction& tx,
                                    const std::string* knownID, const SignatureVerifier& verifier);

// Subsidy of the next block of an engine that has `count` blocks so far.
int64_t subsidyFor(int64_t count);

}  // namespace kestrel::ledger
