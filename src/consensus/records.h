// Part of the consensus library: the ledger's rules as pure functions, with no I/O, no
// concurrency and no clock of their own (callers pass the time in).
//
// The ledger records. Plain values: no locking, no invariants beyond their fields.
// A `List<T>` distinguishes an absent list (std::nullopt, encoded as null) from a present
// one (possibly empty, encoded as []); the distinction changes transaction IDs.
//
//   Transaction tx;
//   tx.Kind = "transfer";
//   tx.Inputs.emplace();                     // present and empty: "inputs":[]
//   tx.Outputs = std::vector<Output>{{100000000, recipientAddress}};
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

template <class T>
using List = std::optional<std::vector<T>>;

struct Output {
  int64_t Amount = 0;  // "amount"
  std::string Owner;   // "owner"
  bool operator==(const Output&) const = default;
};

struct Input {
  std::string TxID;   // "txid"
  int64_t Index = 0;  // "index"
  std::string Pub;    // "public_key"
  std::string Sig;    // "signature"
  bool operator==(const Input&) const = default;
};

struct Transaction {
  std::string Kind;            // "kind"
  List<Input> Inputs;          // "inputs"
  List<Output> Outputs;        // "outputs"
  int64_t CoinbaseHeight = 0;  // "coinbase_height"
  std::string CoinbaseEngine;  // "coinbase_engine"
  bool operator==(const Transaction&) const = default;
};

struct Block {
  int64_t Height = 0;              // "height"
  std::string Previous;            // "previous"
  std::string Engine;              // "engine"
  int64_t Timestamp = 0;           // "timestamp"
  int64_t Bits = 0;                // "bits"
  uint64_t Nonce = 0;              // "nonce"
  List<Transaction> Transactions;  // "transactions"
  bool operator==(const Block&) const = default;
};

// Accepted blocks are never modified, so chains and their copies share them.
using BlockPtr = std::shared_ptr<const Block>;
// The same block: one object, or two equal ones (and so of equal hash).
inline bool sameBlock(const BlockPtr& a, const BlockPtr& b) { return a == b || (a && b && *a == *b); }

struct UTXO {
  int64_t Amount = 0;         // "amount"
  std::string Owner;          // "owner"
  int64_t CreatedHeight = 0;  // "created_height"
  bool Coinbase = false;      // "coinbase"
  bool operator==(const UTXO&) const = default;
};

// An unspent output with its outpoint; encoded flat:
// "txid", "index", "amount", "owner", "created_height", "coinbase".
struct AvailableUTXO {
  std::string TxID;
  int64_t Index = 0;
  int64_t Amount = 0;
  std::string Owner;
  int64_t CreatedHeight = 0;
  bool Coinbase = false;
  bool operator==(const AvailableUTXO&) const = default;
};

// The proof-of-work engine names (their rules: pow.h).
inline constexpr const char* kEngineBitcoin = "bitcoin";
inline constexpr const char* kEngineDigibyte = "digibyte";

}  // namespace kestrel
