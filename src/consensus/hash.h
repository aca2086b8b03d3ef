// Part of the consensus library: the ledger's rules as pure functions, with no I/O, no
// concurrency and no clock of their own (callers pass the time in).
//
// Hashes and identifiers: SHA-256 and double SHA-256, the hex form of a digest, transaction
// IDs, the genesis hash and wallet addresses (a tagged SHA-256 of the Ed25519 public key).
//
//   std::string txid = transactionID(tx);           // hexHash of the canonical bytes
//   bool linked = block.Previous == genesisHash();  // the first block's parent
//   std::string address = owner(publicKey32);       // 40 lowercase hex digits
//
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "consensus/records.h"

namespace kestrel {

using Digest = std::array<unsigned char, 32>;

// The network every record, header and peer handshake belongs to.
inline constexpr const char* kNetworkID = "kestrel-krl-testnet-02-NOT-MAINNET";

Digest sha256(std::string_view bytes);
Digest doubleSHA(std::string_view bytes);
// Lowercase hex of a digest (the overload of base's toHex for digests).
std::string toHex(const Digest& d);
// toHex(doubleSHA(bytes)).
std::string hexHash(std::string_view bytes);

// hexHash of the 48-byte genesis text; computed once, then only read.
const std::string& genesisHash();

bool validHash(std::string_view text);            // 64 hex digits, either case
bool validOwner(std::string_view text);           // 40 lowercase hex digits
std::string owner(std::string_view publicKey32);  // address of a 32-byte Ed25519 key

// The transaction ID: hexHash of the canonical record bytes.
std::string transactionID(const Transaction& tx);

}  // namespace kestrel
