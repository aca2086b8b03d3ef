// The ledger state and chain: transfer validation, block acceptance, candidates and
// payments, replay and fork choice. Pure rule code: no locks, no I/O, and the clock only
// as a parameter (`now`, whole seconds since the epoch). Callers provide exclusion (the
// node holds its lock around every call that changes a chain).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "consensus/json.h"
#include "consensus/records.h"
#include "consensus/wallet.h"

namespace kestrel {

inline constexpr int64_t kBaseSubsidy = 250000000;
inline constexpr int64_t kHalvingInterval = 4200000;
inline constexpr int64_t kEngineSupplyCap = 2100000000000000;
inline constexpr int64_t kMaxReplayBlocks = 30000;

// "<txid>:<index>"
std::string outpointKey(std::string_view txid, int64_t index);

// Ledger state derived from the blocks.
struct State {
  std::unordered_map<std::string, UTXO> UTXOs;
  std::map<std::string, int64_t> Minted;   // always holds "bitcoin" and "digibyte"
  std::map<std::string, int64_t> Counts;   // always holds "bitcoin" and "digibyte"
  std::unordered_set<std::string> Seen;

  State();
  // An independent full copy (both engine keys present). Costs the size of the state;
  // hot paths use a StateView instead.
  State clone() const;
  bool operator==(const State&) const = default;
};

// A change set layered over a base state that it never modifies. Reads see the base plus
// the changes; commitTo() installs the changes into the base. Cost grows with the changes,
// not with the base. The base must outlive the view and must not change meanwhile; a
// pointer from findUTXO stays valid until the next change to the view.
class StateView {
 public:
  explicit StateView(const State& base);

  const UTXO* findUTXO(const std::string& key) const;
  bool seen(const std::string& id) const;
  int64_t minted(const std::string& engine) const;
  int64_t count(const std::string& engine) const;

  void spendUTXO(const std::string& key);
  void addUTXO(std::string key, UTXO u);
  void markSeen(std::string id);
  void setMinted(const std::string& engine, int64_t v);
  void setCount(const std::string& engine, int64_t v);

  // Applies every change to `target`, which must be the base the view was made over.
  void commitTo(State& target) &&;

 private:
  const State* base_;
  // Per outpoint key: the new output, or nullopt when the key is removed.
  std::unordered_map<std::string, std::optional<UTXO>> utxos_;
  std::unordered_set<std::string> seenAdded_;
  std::map<std::string, int64_t> minted_, counts_;
};

// Output rules; returns the sum. "invalid outputs count", "invalid output amount/owner".
Result<int64_t> checkOutputs(const List<Output>& outputs);
// Validates tx as a transfer at `height` and, only when every check passed, applies it
// to the view. Returns the fee.
Result<int64_t> applyTransfer(StateView& view, int64_t height, const Transaction& tx);
// The same on a full state (all-or-nothing).
Result<int64_t> applyTransfer(State& state, int64_t height, const Transaction& tx);

// The accepted blocks and their state. Not thread-safe; see the file comment.
class Chain {
 public:
  Chain();  // fresh chain: no blocks, empty state with both engine keys at 0

  int64_t Height() const { return static_cast<int64_t>(blocks_.size()); }
  int64_t LockedHeight() const { return Height() >= 3 ? Height() - 2 : 0; }
  // Hash of the last block (cached), or genesisHash() for an empty chain.
  const std::string& Tip() const;
  const std::vector<BlockPtr>& Blocks() const { return blocks_; }
  // Hash of each block, in block order (computed once, when the block was accepted).
  const std::vector<std::string>& Hashes() const { return hashes_; }
  // The state after the last block; the reference stays valid, its content changes with
  // the chain.
  const State& state() const { return state_; }

  // Block acceptance with every rule, all or nothing; `now` is the local clock. A refused
  // block leaves blocks, hashes and state untouched. The block is kept, not copied.
  Error appendBlock(BlockPtr block, int64_t now);
  Error appendBlock(const Block& block, int64_t now);

  // The next block for `miner` with the given transfers (never modifies the chain).
  Result<Block> Candidate(const std::string& miner, const std::vector<Transaction>& transfers, int64_t now) const;
  // Spendable outputs of `owner` at the next height, sorted by txid text then index.
  std::vector<AvailableUTXO> Spendable(const std::string& owner) const;
  // Sums over the outputs of `owner` in one pass, without listing them: `total` counts every
  // output, `spendable` exactly those that Spendable() would list. Sums wrap like plain
  // 64-bit additions (no reachable state can overflow them).
  struct OwnerSums {
    int64_t total = 0;
    int64_t spendable = 0;
  };
  OwnerSums Sums(const std::string& owner) const;
  // Fork choice; replaces blocks and state in place only when it returns true.
  Result<bool> ReplaceIfStronger(const std::vector<BlockPtr>& candidate, int64_t now);

 private:
  friend struct ChainTestAccess;   // tests and benchmarks only: reach the private state

  std::vector<BlockPtr> blocks_;
  std::vector<std::string> hashes_;
  State state_;
};

// Rebuilds a chain from scratch ("testnet max 30000 blocks", "replay block %d: %w").
Result<Chain> replay(const std::vector<BlockPtr>& blocks, int64_t now);
// Canonical chain-file record {"network":..., "blocks":[...]} (indent before writing).
std::string encodeChainFile(const std::vector<BlockPtr>& blocks);
// Reads a block list straight into shared blocks: null gives no blocks; blocks already in
// `out` are decoded over, as for any list field. Returns the first type error.
Error decodeBlocks(const json::Value& v, std::vector<BlockPtr>& out);
// Reads chain-file bytes: "network" into `network`, "blocks" into `blocks` (pass both empty).
Error decodeChainFile(std::string_view bytes, std::string& network, std::vector<BlockPtr>& blocks);

// A signed payment ("invalid send address or amount", "invalid UTXO selection",
// "insufficient spendable funds"; "wallet private key damaged" when the private key does
// not decode to 64 bytes). Deterministic: the same arguments give the same transfer.
Result<Transaction> makeSpend(const WalletFile& wallet, const std::vector<AvailableUTXO>& outputs,
                              const std::string& recipient, int64_t amount, int64_t fee);

// Pure RFC 8032 Ed25519, cofactorless, over OpenSSL. Refuses a signature whose last byte
// has any of its top three bits set or whose scalar is not below the group order, and a
// public key that does not decode by RFC 8032 (y >= p; x = 0 with the sign bit set).
bool ed25519Verify(std::string_view pub32, std::string_view sig64, std::string_view message);
// 64-byte signature with a 64-byte private key (seed followed by public key; the public
// half is derived again from the seed). "wallet private key damaged" for another length.
Result<std::string> ed25519Sign(std::string_view priv64, std::string_view message);

}  // namespace kestrel
