// Part of the consensus library: the ledger's rules as pure functions, with no I/O, no
// concurrency and no clock of their own (callers pass the time in).
//
// Transfers: the output rules, the bytes each input's signature covers, and validating and
// applying a transfer to a state.
//
//   std::string msg = signingBytes(0, tx);           // what input 0's key signs
//   StateView work(state);
//   Result<int64_t> fee = applyTransfer(work, height, tx);   // kInvalid when refused
//   applyTransfer(work, height, tx, cachedVerifier);          // signatures checked through it
//
//   TransferPrecheck pre = precheckTransfer(tx, id, verifier);   // no ledger state needed
//   Result<int64_t> fee = applyPrecheckedTransfer(work, height, tx, pre);   // the same answer
//
// Pure functions, thread-safe; a SigningBytes object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "consensus/records.h"
#include "consensus/hash.h"
#include "consensus/state.h"
#include "consensus/verifier.h"

namespace kestrel {

// The bytes the signature of input `index` covers:
// {"domain":"KRL-TESTNET-TRANSFER-02","index":<index>,"tx":<tx with every signature "">}.
// The one encoding of them, for the signer and the verifier alike. The encoding of the
// blanked transaction is made once, on first use, and shared by every input.
class SigningBytes {
 public:
  // Keeps a reference: tx must outlive the object. Apart from the input signatures, which
  // the bytes never cover (so a signer may fill them in as it goes), tx must not change
  // meanwhile.
  explicit SigningBytes(const Transaction& tx) : tx_(tx) {}

  std::string forInput(int64_t index);

 private:
  const Transaction& tx_;
  bool ready_ = false;
  std::string blankTx_;
};

// SigningBytes(tx).forInput(index).
std::string signingBytes(int64_t index, const Transaction& tx);

// A digest naming the signing bytes of input `index` of the transaction whose ID is
// `txID`, for signature verifiers to key by (verifier.h): SHA-256 of a fixed tag, the
// index (8 bytes, big-endian) and the ID's text. The ID covers the whole transaction, so
// two different signing bytes never share a name (the same bytes under other signatures
// get another one), and naming costs no encoding of the transaction.
Digest signingName(std::string_view txID, int64_t index);

// Output rules; returns the sum. kInvalid: "invalid outputs count", "invalid output
// amount/owner".
Result<int64_t> checkOutputs(const List<Output>& outputs);
// Validates tx as a transfer at `height` and, only when every check passed, applies it
// to the view. Returns the fee; refusals are kInvalid. Input signatures are checked
// through `verifier`.
Result<int64_t> applyTransfer(StateView& view, int64_t height, const Transaction& tx,
                              const SignatureVerifier& verifier = directVerifier());
// The same for a caller that has the transaction's ID already: txID must be
// transactionID(tx).
Result<int64_t> applyTransfer(StateView& view, int64_t height, const Transaction& tx, const std::string& txID,
                              const SignatureVerifier& verifier);
// The same on a full state (all-or-nothing).
Result<int64_t> applyTransfer(State& state, int64_t height, const Transaction& tx,
                              const SignatureVerifier& verifier = directVerifier());

// applyTransfer in two steps: precheckTransfer runs every check that needs no ledger state
// (format, outputs, input shape, repeated inputs, key and signature encoding, signatures),
// applyPrecheckedTransfer the rest over a view. Together they answer exactly as
// applyTransfer: the checks keep their order, so a fault the first step found is reported
// only where applyTransfer would reach it, after the ledger checks that come before it.
struct TransferPrecheck {
  // Where `fault` stands among the ledger checks.
  enum class Place {
    kNone,            // every check passed
    kTransfer,        // the transfer's format or outputs: before any ledger check
    kBeforeLookup,    // input `input`: before its spent output is looked up
    kAtOwnership,     // input `input`: its key does not decode, refused as not owning the output
    kAfterOwnership,  // input `input`: its signature, checked after the key's ownership
  };
  Error fault;  // the first refusal found, kInvalid; none when place is kNone
  Place place = Place::kNone;
  size_t input = 0;
  std::string txID;                 // the ID the checks were made under
  int64_t outSum = 0;               // the outputs' total
  std::vector<std::string> owners;  // the address of each input's key, up to the fault
};
// The checks of tx (whose ID is txID) that need no ledger state. Pure; thread-safe.
TransferPrecheck precheckTransfer(const Transaction& tx, const std::string& txID, const SignatureVerifier& verifier);
// The rest of applyTransfer over `view` at `height`, for the tx that `pre` was made of;
// applies tx to the view only when every check passed. Returns the fee; refusals are
// kInvalid.
Result<int64_t> applyPrecheckedTransfer(StateView& view, int64_t height, const Transaction& tx,
                                        const TransferPrecheck& pre);

}  // namespace kestrel
