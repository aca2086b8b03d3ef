// Part of the consensus library: the ledger's rules as pure functions, with no I/O, no
// concurrency and no clock of their own (callers pass the time in).
//
// The one reader of block lists, for the chain file and for the "blocks" of a wire
// message, and the member walk their direct decoders share. The two uses differ only by
// their rules (BlockListRules): what a null element reads as, the error of a value that is
// no list, and the longest list decoded.
//
//   std::vector<BlockPtr> blocks;
//   Error err = decodeBlockList(value, blocks, kChainFileBlockList);   // from a tree
//
//   json::Cursor c(bytes);                                             // piece by piece
//   bool plain = walkMembers(c, {"network", "blocks"}, [&](size_t index) {
//     return index == 1 && c.next() == json::Type::Array ? readBlockList(c, blocks, SIZE_MAX, SIZE_MAX)
//                                                        : ...;       // the other fields
//   });
//
// Pure functions, thread-safe; the blocks made are new and shared with no one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "consensus/json.h"
#include "consensus/records.h"

namespace kestrel {

// What a null element of a block list reads as.
enum class NullBlock {
  kKeep,   // the block read before at its place (a list read over by a repeated key), or
           // an empty block when there is none: null leaves a record as it was
  kEmpty,  // an empty block, always
};

struct BlockListRules {
  NullBlock nullBlock = NullBlock::kKeep;
  // The error (kInvalid) of a value that is neither a list nor null.
  std::string_view notAList;
  // A longer list is not decoded: it reads as maxBlocks + 1 null pointers, which shows the
  // caller it is over the limit.
  size_t maxBlocks = SIZE_MAX;
};

// The chain file's "blocks": null elements keep what was read before; no limit.
inline constexpr BlockListRules kChainFileBlockList{NullBlock::kKeep,
                                                    "json: cannot read a non-array value into a list field"};
// A wire message's "blocks" (with the line's limit in maxBlocks): a null element is an
// empty block.
inline constexpr BlockListRules kWireBlockList{NullBlock::kEmpty, "wire: \"blocks\" is neither a list nor null"};

// Reads a block list from its tree: null gives no blocks; an array gives its elements in
// order, each decoded over the block already at its place in `out` (a repeated key), the
// list taking the new length. Returns the first error; the other elements are still
// decoded.
Error decodeBlockList(const json::Value& v, std::vector<BlockPtr>& out, const BlockListRules& rules);

// Reads the array that comes next at the cursor into `out` (which must be empty), one
// block at a time, each from its own tree within treeBytes. Past maxBlocks elements
// nothing more is built, the rest is only checked, and `out` holds maxBlocks + 1 null
// pointers. False for anything the tree decoding must answer instead: a syntax error, an
// element that does not decode (within the limit), more elements than treeBytes holds
// blocks.
bool readBlockList(json::Cursor& c, std::vector<BlockPtr>& out, size_t maxBlocks, size_t treeBytes);

// Walks the object that comes next at the cursor, to its end and the end of the buffer:
// a member named by `fields` (json::matchField) is handed to `member` with its index, the
// cursor before its value, which `member` reads; other members are skipped. False when
// `member` gives false, for a repeated field (decoded over the first one: the tree
// decoding says how), or when the buffer is not one well-formed object.
bool walkMembers(json::Cursor& c, const std::vector<std::string_view>& fields,
                 const std::function<bool(size_t index)>& member);

}  // namespace kestrel
