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

// One input signature checked ahead of the rules: the verifier's answer for these
// arguments.
struct CheckedSignature {
  Digest name;      // signingName(txID, input)
  std::string pub;  // 32 bytes
  std::string sig;  // 64 bytes
  bool valid = false;
};

// What a replay works out for a block before its turn in the sequential pass: its IDs,
// for a known engine the engine's hash of its header, and the answers for the input
// signatures of its transfers, in the order the rules ask for them. A trusted block is one
// the chain accepted before (same bytes): its signatures are not checked again and
// `digest` is the hash the chain recorded.
struct BlockWork {
  BlockIDs ids;
  bool hashed = false;
  Digest digest{};
  bool trusted = false;
  std::vector<CheckedSignature> signatures;
};

// Checks the input signatures of the transfers of `b` (those whose format lets them reach
// the signature rule) through `verifier`, into work.signatures; work.ids must be set.
void checkSignaturesAhead(const Block& b, const SignatureVerifier& verifier, BlockWork& work);

// Answers from the signatures a BlockWork checked ahead (may be null: none), which are
// asked for in the order they were checked, and asks `fallback` for any other. Used for
// one block on one thread; both arguments must outlive it.
class CheckedAheadVerifier : public SignatureVerifier {
 public:
  CheckedAheadVerifier(const std::vector<CheckedSignature>* checked, const SignatureVerifier& fallback)
      : checked_(checked), fallback_(fallback) {}
  bool verify(std::string_view pub32, std::string_view sig64, const Digest& messageDigest,
              const std::function<std::string()>& message) const override;

 private:
  const std::vector<CheckedSignature>* checked_;
  const SignatureVerifier& fallback_;
  mutable size_t next_ = 0;  // where the next answer is looked for
};

// precheckTransfer, computing the ID only once the transfer's format passed when `knownID`
// is null. `checkSignatures` is false only for a transfer of a block the chain accepted
// before.
TransferPrecheck precheckTransferWithID(const Transaction& tx, const std::string* knownID,
                                        const SignatureVerifier& verifier, bool checkSignatures);

// applyTransfer; `knownID` (may be null) is the transaction's ID when the caller has it.
// `checkSignatures` is false only for a transfer of a block the chain accepted before.
Result<int64_t> applyTransferWithID(StateView& view, int64_t height, const Transaction& tx, const std::string* knownID,
                                    const SignatureVerifier& verifier, bool checkSignatures = true);

// Subsidy of the next block of an engine that has `count` blocks so far.
int64_t subsidyFor(int64_t count);

}  // namespace kestrel::ledger
