// Part of the consensus library: the ledger's rules as pure functions, with no I/O, no
// concurrency and no clock of their own (callers pass the time in).
//
// Block headers and proof of work. Two engines take turns by height: "bitcoin" (double
// SHA-256 of the header bytes, 10 target bits) at odd heights and "digibyte" (scrypt with
// N=1024, r=1, p=1, 7 target bits) at even heights. A block's work is the engine's hash of
// its canonical header record, which commits to the Merkle root of its transaction IDs.
//
//   Block b = chain.candidate(miner, transfers, now).value;
//   Result<Block> found = mine(std::move(b), 1000000);   // smallest qualifying nonce
//   if (found.ok() && validWork(found.value)) std::string hash = blockHash(found.value);
//
// Pure functions, thread-safe (the scrypt engine keeps one table per calling thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "consensus/hash.h"
#include "consensus/records.h"

namespace kestrel {

// ---- engines
// Target bits of an engine name: 10 for "bitcoin", 7 for "digibyte", 0 otherwise.
int64_t engineBits(std::string_view engine);
// "bitcoin" for odd heights, "digibyte" for even ones.
const char* engineForHeight(int64_t height);
// The engine's hash of header bytes; kInvalid "unknown engine" for any other name.
Result<Digest> engineHash(std::string_view engine, std::string_view headerBytes);
// The "digibyte" hash of n headers at once: out[i] is the engine's hash of headers[i].
// Hashes them through the multi-lane scrypt (scryptHeader32Batch); every bulk check of
// "digibyte" work goes through here.
void hashDigibyteHeaders(const std::string_view* headers, size_t n, unsigned char (*out)[32]);

// ---- header bytes
// Merkle root of the block's transaction IDs, "" for no transactions.
std::string merkleRoot(const Block& b);
// Merkle root over transaction digests (the 32 bytes behind each ID), "" for none.
std::string merkleRoot(std::vector<Digest> leaves);
// Header bytes of b with the given Merkle root: header(b) == headerFor(b, merkleRoot(b)).
std::string headerFor(const Block& b, std::string_view merkle);
std::string header(const Block& b);  // canonical header record bytes

// ---- work
Result<Digest> hashBytes(const Block& b);  // kInvalid "unknown engine"
std::string blockHash(const Block& b);     // hex, or "INVALID"
bool validWork(const Block& b);
// True when the digest has at least `bits` leading zero bits (bits outside 1..24: false).
bool meetsBits(const Digest& d, int64_t bits);
// Smallest nonce below limit meeting the target; kNotFound "nonce search exhausted" with
// an empty block otherwise. The Merkle root is computed once per search; "digibyte" nonces
// are hashed as many at a time as the batched scrypt has lanes, with the same result.
Result<Block> mine(Block b, uint64_t limit);

}  // namespace kestrel
