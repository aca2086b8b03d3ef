// The pending transfers of a node (the mempool) and its rules: admission, pruning after the
// chain changed, and the selection for a block template. Every operation takes the ledger
// state, the next height and the time from the caller; nothing here locks, sends or reads a
// clock. Signatures are checked through the verifier set with setVerifier (the node's
// SignatureCache), so checking the same pending transfers again costs a look-up per input
// rather than an Ed25519 check.
//
// The mempool keeps the effect of its pending transfers on the unspent outputs (what they
// spend and add) apart from any state, and lays it over the state given at each admission:
// an admission checks the new transfer alone, at a cost that grows with its inputs, not with
// the pending set. That effect belongs to the state and height of the last prune() or
// restore(). The contract with the caller:
//   - every admit() gets the state and height of the last prune()/restore() call;
//   - whenever the state changes (a block appended, the chain replaced), prune() or
//     restore() is called with the new state before the next admit() (the node does both
//     under its lock, right after the change), or keepOverChangedState() when the pending
//     set is to stay as it is for now (the node, when it cannot write a chain it adopted);
//   - prune() and restore() rebuild the effect over the state they are given; nothing here
//     keeps a reference to a state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "consensus/chain.h"
#include "consensus/records.h"
#include "consensus/state.h"
#include "consensus/transfer.h"
#include "consensus/verifier.h"

namespace kestrel {

// Not thread-safe: the node calls it under its lock.
class Mempool {
 public:
  // Most pending transfers held at once.
  static constexpr size_t kLimit = 200;

  // The verifier of input signatures for every operation (null: directVerifier()).
  void setVerifier(std::shared_ptr<const SignatureVerifier> verifier) { verifier_ = std::move(verifier); }

  // Why admit() refused a transfer, in the order the tests run.
  enum class Refusal { kNone, kConfirmed, kDuplicate, kMempoolInvalid, kInvalid, kFull };

  // Admits tx (whose ID is id) over `state` at `height`, the next block's height:
  // "transaction already confirmed", "transaction already in mempool", then the pending
  // transfers must all apply in ID order ("mempool contains invalid transaction: %s"), then
  // tx itself over chain plus mempool (the ledger's refusal), then "testnet mempool full".
  // `now` is kept as its admission time (admittedAt); *why (when given) tells which test
  // refused it, kNone on admission.
  // The pending transfers stop applying in ID order only when one spends an output of a
  // pending transfer whose ID sorts after its own: admissions are then refused until the
  // next prune (which drops it, or keeps it once its parent is confirmed).
  Error admit(const State& state, int64_t height, const std::string& id, const Transaction& tx, int64_t now = 0,
              Refusal* why = nullptr);
  // The same with the checks of tx that need no ledger state made beforehand, e.g. before
  // the caller took its lock: `pre` is precheck(id, tx).
  Error admit(const State& state, int64_t height, const std::string& id, const Transaction& tx,
              const TransferPrecheck& pre, int64_t now = 0, Refusal* why = nullptr);
  // precheckTransfer through this mempool's verifier. Reads nothing that admit() or
  // prune() change: may run on any thread while another one uses the mempool, as long as
  // nobody calls setVerifier meanwhile.
  TransferPrecheck precheck(const std::string& id, const Transaction& tx) const;
  // Keeps the pending transfers that are unconfirmed in `state` and still apply there, in
  // ID order, at `height`.
  void prune(const State& state, int64_t height);
  // Takes back the transfers of blocks that a chain replacement dropped (`dropped`, in
  // chain order): each one that is a transfer, unconfirmed in `state`, not pending and
  // applicable over chain plus mempool is added while there is room; then the mempool is
  // pruned. A payment confirmed only on the abandoned branch is thus not lost. Those
  // taken back are admitted at `now`.
  void restore(const State& state, int64_t height, const std::vector<Transaction>& dropped, int64_t now = 0);
  // The pending transfers that still apply in ID order over `state` at `height`, for a
  // block template, whose canonical encodings with a separator each (one byte) add up to
  // at most maxBytes: a transfer that would pass it is left for a later block, and so are
  // those that spend its outputs (they no longer apply). Changes nothing.
  std::vector<Transaction> select(const State& state, int64_t height, size_t maxBytes = SIZE_MAX) const;

  size_t size() const { return pending_.size(); }
  // Grows by one or more at every change of the pending set, never otherwise: whoever keeps
  // a copy of the set can tell whether it is still current.
  uint64_t version() const { return version_; }
  bool empty() const { return pending_.empty(); }
  bool contains(const std::string& id) const { return pending_.count(id) != 0; }
  // The state changed and the pending transfers stay as they are until the next prune()
  // or restore(): meanwhile each admission re-validates them all, in ID order, over the
  // state it is given, as they may no longer apply there.
  void keepOverChangedState() { stale_ = true; }

  // The pending transfers by ID, ascending.
  const std::map<std::string, Transaction>& transactions() const { return pending_; }
  // When a pending transfer was admitted (the `now` given then); 0 when it is not pending.
  int64_t admittedAt(const std::string& id) const;
  // The canonical encodings of the pending transfers, added up; kept as they come and go.
  size_t bytes() const { return bytes_; }
  // Its place in the order of admission (later admissions are greater); 0 when it is not
  // pending.
  uint64_t admissionOrder(const std::string& id) const;

 private:
  const SignatureVerifier& verifier() const { return verifier_ ? *verifier_ : directVerifier(); }

  // Forgets the admission times of transfers no longer pending.
  void forgetTimes();
  // The refusal of the first pending transfer, in ID order, that does not apply over
  // `state` plus those before it; none when all apply.
  Error firstInvalid(const State& state, int64_t height) const;
  // admit() after keepOverChangedState(), from the re-validation of the pending set on.
  Error admitOverChangedState(const State& state, int64_t height, const std::string& id, const Transaction& tx,
                              const TransferPrecheck& pre, int64_t now, Refusal& reason);

  std::map<std::string, Transaction> pending_;  // by ID, ascending
  UTXOChanges effect_;                          // of pending_ on the state of the last prune or restore
  Error invalid_;                               // "mempool contains invalid transaction: ..." until the next prune
  bool stale_ = false;                          // effect_ and invalid_ belong to a former state (keepOverChangedState)
  struct Admission {
    int64_t time = 0;
    uint64_t order = 0;
    size_t bytes = 0;  // of its canonical encoding
  };
  void noteAdmission(const std::string& id, const Transaction& tx, int64_t now);

  std::map<std::string, Admission> admitted_;  // by ID: when each pending transfer was admitted
  uint64_t admissions_ = 0;                    // admissions so far
  size_t bytes_ = 0;                           // Admission::bytes of every pending transfer
  uint64_t version_ = 0;
  std::shared_ptr<const SignatureVerifier> verifier_;
};

}  // namespace kestrel
