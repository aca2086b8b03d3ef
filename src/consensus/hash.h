// Hashes, identifiers, addresses and amounts; block hashing and proof of work.
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "consensus/records.h"

namespace kestrel {

using Digest = std::array<unsigned char, 32>;

inline constexpr const char* kNetworkID = "kestrel-krl-testnet-02-NOT-MAINNET";
inline constexpr int64_t kUnitsPerCoin = 100000000;
inline constexpr int64_t kTotalSupplyCap = 4200000000000000;

Digest sha256(std::string_view bytes);
Digest doubleSHA(std::string_view bytes);
std::string toHex(const unsigned char* data, size_t n);   // lowercase
std::string toHex(const Digest& d);
// Decodes hexadecimal of either case; false on odd length or a non-hex character.
bool fromHex(std::string_view hex, std::string& out);
std::string hexHash(std::string_view bytes);

// hexHash of the 48-byte genesis text; computed once, then only read.
const std::string& genesisHash();

bool validHash(std::string_view text);    // 64 hex digits, either case
bool validOwner(std::string_view text);   // 40 lowercase hex digits
std::string owner(std::string_view publicKey32);  // address of a 32-byte Ed25519 key

std::string ID(const Transaction& tx);
std::string signingBytes(int64_t index, const Transaction& tx);

// "invalid KRL amount", "invalid fractional KRL amount", "amount outside accepted range".
Result<int64_t> parseAmount(std::string_view text);
// "%d.%08d" of whole coins and fraction.
std::string formatAmount(int64_t amount);

// ---- blocks and proof of work
// Target bits of an engine name: 10 for "bitcoin", 7 for "digibyte", 0 otherwise.
int64_t engineBits(std::string_view engine);
// "bitcoin" for odd heights, "digibyte" for even ones.
const char* engineForHeight(int64_t height);

std::string Merkle(const Block& b);          // "" for no transactions
// Merkle root over transaction digests (the 32 bytes behind each ID), "" for none.
std::string merkleRoot(std::vector<Digest> leaves);
// Header bytes of b with the given Merkle root: header(b) == headerFor(b, Merkle(b)).
std::string headerFor(const Block& b, std::string_view merkle);
// The engine's hash of header bytes; "unknown engine" for any other name.
Result<Digest> engineHash(std::string_view engine, std::string_view headerBytes);
std::string header(const Block& b);          // canonical header record bytes
Result<Digest> hashBytes(const Block& b);    // "unknown engine"
std::string Hash(const Block& b);            // hex, or "INVALID"
bool validWork(const Block& b);
// True when the digest has at least `bits` leading zero bits (bits outside 1..24: false).
bool meetsBits(const Digest& d, int64_t bits);
// Smallest nonce below limit meeting the target; "nonce search exhausted" with an empty
// block otherwise. The Merkle root is computed once per search.
Result<Block> mine(Block b, uint64_t limit);

}  // namespace kestrel
