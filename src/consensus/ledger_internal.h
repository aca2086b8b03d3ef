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
#include "consensus/transfer.h"
#include "consensus/verifier.h"

namespace kestrel::ledger {

// How far a block's timestamp may lie before its parent's, in seconds.
inline constexpr int64_t kParentTimeAllowance = 300;

// A refusal by a ledger rule: kInvalid with the rule's message.
inline Error refusal(const char* message) { return Error(ErrorCode::kInvalid, message); }

// Transaction IDs of a block, each computed once: raw digests and their hex form.
struct BlockIDs {
  std::vector<Digest> raw;
  std::vector<std::string> hex;
};
BlockIDs computeIDs(const Block& b);

// What a replay works out for a block before its turn in the sequential pass: its IDs and,
// for a known engine, the engine's hash of its header. A trusted block is one the chain
// accepted before (same bytes): its signatures are not checked again and `digest` is the
// hash the chain recorded.
struct BlockWork {
  BlockIDs ids;
  bool hashed = false;
  Digest digest{};
  bool trusted = false;
};

// precheckTransfer, computing the ID only once the transfer's format passed when `knownID`
// is null. `checkSignatures` is false only for a transfer of a block the chain accepted
// before.
TransferPrecheck precheckTransferWithID(const Transaction& tx, const std::string* knownID,
                                        const SignatureVerifier& verifier, bool checkSignatures);

// applyTransfer; `knownID` (may be null) is the transaction's ID when the caller has it.
// `checkSignatures` is false only for a transfer of a block the chain accepted before.
Result<int64_t> applyTransferWithID(StateView& view, int64_t height, const Transaction& tx,
                                    const std::string* knownID, const SignatureVerifier& verifier,
                                    bool checkSignatures = true);

// Subsidy of the next block of an engine that has `count` blocks so far.
int64_t subsidyFor(int64_t count);

}  // namespace kestrel::ledger
