// Part of the consensus library: the ledger's rules as pure functions, with no I/O, no
// concurrency and no clock of their own (callers pass the time in).
//
// The ledger state derived from the blocks (unspent outputs, issuance and block count per
// engine, seen transaction IDs) and StateView, a change set layered over a state.
//
//   StateView work(chain.state());                   // the base stays untouched
//   if (applyTransfer(work, height, tx).ok()) ...    // see transfer.h
//   std::move(work).commitTo(ownState);              // only for a state the caller owns
//
//   UTXOChanges kept;                                // changes kept apart from any state
//   StateView next(chain.state(), kept);             // the state, then `kept`, then its own
//   if (applyTransfer(next, height, tx).ok()) std::move(next).moveUTXOChangesTo(kept);
//
// Plain values: not thread-safe; callers provide exclusion.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "consensus/records.h"

namespace kestrel {

// "<txid>:<index>"
std::string outpointKey(std::string_view txid, int64_t index);

// Ledger state derived from the blocks.
struct State {
  std::unordered_map<std::string, UTXO> UTXOs;
  std::map<std::string, int64_t> Minted;  // always holds "bitcoin" and "digibyte"
  std::map<std::string, int64_t> Counts;  // always holds "bitcoin" and "digibyte"
  std::unordered_set<std::string> Seen;

  State();
  // An independent full copy (both engine keys present). Costs the size of the state;
  // hot paths use a StateView instead.
  State clone() const;
  bool operator==(const State&) const = default;
};

// Changes to the unspent outputs kept apart from any state: per outpoint key the new
// output, or nullopt when the key is removed. Holds no reference to a state, so it can be
// laid over whichever state the caller has at hand (StateView(base, below)).
using UTXOChanges = std::unordered_map<std::string, std::optional<UTXO>>;

// A change set layered over a base state that it never modifies. Reads see the base plus
// the changes; commitTo() installs the changes into the base. Cost grows with the changes,
// not with the base. The base must outlive the view and must not change meanwhile; a
// pointer from findUTXO stays valid until the next change to the view.
class StateView {
 public:
  explicit StateView(const State& base);
  // A view whose reads see `base`, then the output changes `below`, then its own changes.
  // `below` must outlive the view and must not change meanwhile.
  StateView(const State& base, const UTXOChanges& below);

  const UTXO* findUTXO(const std::string& key) const;
  bool seen(const std::string& id) const;
  int64_t minted(const std::string& engine) const;
  int64_t count(const std::string& engine) const;

  void spendUTXO(const std::string& key);
  void addUTXO(std::string key, UTXO u);
  void markSeen(std::string id);
  void setMinted(const std::string& engine, int64_t v);
  void setCount(const std::string& engine, int64_t v);

  // Applies every change to `target`, which must be the base the view was made over (and,
  // for a view over output changes, those changes first).
  void commitTo(State& target) &&;
  // Moves this view's own changes to unspent outputs into `into`, over what it holds there.
  // Its other changes (seen IDs, issuance, counts) are dropped: transfers make none.
  void moveUTXOChangesTo(UTXOChanges& into) &&;

 private:
  const State* base_;
  const UTXOChanges* below_ = nullptr;  // between the base and utxos_, when given
  // Per outpoint key: the new output, or nullopt when the key is removed.
  UTXOChanges utxos_;
  std::unordered_set<std::string> seenAdded_;
  std::map<std::string, int64_t> minted_, counts_;
};

}  // namespace kestrel
