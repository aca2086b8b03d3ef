// The ledger state, its full copy, and the change set used on the hot paths.
#include "consensus/state.h"

#include <utility>

namespace kestrel {

// Holds ledger state as maps keyed by outpoint text, with a view that layers pending changes over
// an unmodified base. Reads try the view's own changes, then an optional lower change set, then
// the base; writes stay in the view until they are committed to a state or handed to another
// change set.
std::string outpointKey(std::string_view txid, int64_t index) {
  std::string key;
  // Room for the colon and the longest int64_t text, 20 characters with its sign.
  key.reserve(txid.size() + 22);
  key.append(txid);
  key.push_back(':');
  key.append(std::to_string(index));
  return key;
}

State::State() {
  Minted[kEngineBitcoin] = 0;
  Minted[kEngineDigibyte] = 0;
  Counts[kEngineBitcoin] = 0;
  Counts[kEngineDigibyte] = 0;
}

State State::clone() const {
  State copy;  // both engine keys at 0
  copy.UTXOs = UTXOs;
  for (const auto& [k, v] : Minted) copy.Minted[k] = v;
  for (const auto& [k, v] : Counts) copy.Counts[k] = v;
  copy.Seen = Seen;
  return copy;
}

// The view keeps only the addresses of its base and lower change set, so both must outlive it.
StateView::StateView(const State& base) : base_(&base) {}

StateView::StateView(const State& base, const UTXOChanges& below) : base_(&base), below_(&below) {}

// An entry holding nullopt means spent and ends the search, hiding any output of that key further
// down. The returned pointer refers into the layer that held it, so a later change to that key can
// invalidate it.
const UTXO* StateView::findUTXO(const std::string& key) const {
  if (auto it = utxos_.find(key); it != utxos_.end()) return it->second ? &*it->second : nullptr;
  if (below_ != nullptr) {
    if (auto it = below_->find(key); it != below_->end()) return it->second ? &*it->second : nullptr;
  }
  auto it = base_->UTXOs.find(key);
  return it == base_->UTXOs.end() ? nullptr : &it->second;
}

bool StateView::seen(const std::string& id) const { return seenAdded_.count(id) != 0 || base_->Seen.count(id) != 0; }

namespace {
// A changed total replaces the base value rather than adding to it; an engine in neither map
// counts as 0.
int64_t lookup(const std::map<std::string, int64_t>& changed, const std::map<std::string, int64_t>& base,
               const std::string& engine) {
  if (auto it = changed.find(engine); it != changed.end()) return it->second;
  auto it = base.find(engine);
  return it == base.end() ? 0 : it->second;
}
}  // namespace

int64_t StateView::minted(const std::string& engine) const { return lookup(minted_, base_->Minted, engine); }
int64_t StateView::count(const std::string& engine) const { return lookup(counts_, base_->Counts, engine); }

// Stores a marker instead of erasing the entry, since erasing would let the lower layers' output
// show through again.
void StateView::spendUTXO(const std::string& key) { utxos_[key] = std::nullopt; }
void StateView::addUTXO(std::string key, UTXO u) { utxos_[std::move(key)] = std::move(u); }
void StateView::markSeen(std::string id) { seenAdded_.insert(std::move(id)); }
void StateView::setMinted(const std::string& engine, int64_t v) { minted_[engine] = v; }
void StateView::setCount(const std::string& engine, int64_t v) { counts_[engine] = v; }

// The lower changes go in first so that this view's own win: an output added below and spent here
// ends up erased.
void StateView::commitTo(State& target) && {
  if (below_ != nullptr) {
    for (const auto& [key, u] : *below_) {
      if (u) {
        target.UTXOs.insert_or_assign(key, *u);
      } else {
        target.UTXOs.erase(key);
      }
    }
  }
  // Extracting nodes lets keys and values be moved out instead of copied, leaving the view's map
  // empty.
  while (!utxos_.empty()) {
    auto node = utxos_.extract(utxos_.begin());
    if (node.mapped()) {
      target.UTXOs.insert_or_assign(std::move(node.key()), std::move(*node.mapped()));
    } else {
      target.UTXOs.erase(node.key());
    }
  }
  while (!seenAdded_.empty()) target.Seen.insert(seenAdded_.extract(seenAdded_.begin()));
  for (auto& [k, v] : minted_) target.Minted[k] = v;
  for (auto& [k, v] : counts_) target.Counts[k] = v;
  minted_.clear();
  counts_.clear();
}

// Spent markers travel too, so the receiver keeps hiding those outputs. Seen IDs, minted totals
// and counts stay behind in this view.
void StateView::moveUTXOChangesTo(UTXOChanges& into) && {
  while (!utxos_.empty()) {
    auto node = utxos_.extract(utxos_.begin());
    into.insert_or_assign(std::move(node.key()), std::move(node.mapped()));
  }
}

}  // namespace kestrel
