#include "consensus/block_list.h"

#include <memory>
#include <string>
#include <utility>

#include "consensus/codec.h"

namespace kestrel {

Error decodeBlockList(const json::Value& v, std::vector<BlockPtr>& out, const BlockListRules& rules) {
  if (v.isNull()) {
    out.clear();
    return Error();
  }
  if (v.type != json::Type::Array) return Error(ErrorCode::kInvalid, std::string(rules.notAList));
  if (v.items.size() > rules.maxBlocks) {
    // Not decoded: the list only has to show that it is over the limit.
    out.assign(rules.maxBlocks + 1, nullptr);
    return Error();
  }
  if (out.size() > v.items.size()) out.resize(v.items.size());
  out.reserve(v.items.size());
  Error first;
  for (size_t i = 0; i < v.items.size(); ++i) {
    const json::Value& item = v.items[i];
    const bool over = i < out.size() && out[i] && !(item.isNull() && rules.nullBlock == NullBlock::kEmpty);
    auto block = over ? std::make_shared<Block>(*out[i]) : std::make_shared<Block>();
    Error err = decodeValue(item, *block);
    if (err && !first) first = err;
    if (i < out.size()) {
      out[i] = std::move(block);
    } else {
      out.push_back(std::move(block));
    }
  }
  return first;
}

bool readBlockList(json::Cursor& c, std::vector<BlockPtr>& out, size_t maxBlocks, size_t treeBytes) {
  if (c.enter()) return false;
  json::Value v;
  size_t count = 0;
  bool failed = false;  // an element did not decode; moot if the list is over maxBlocks
  for (;;) {
    bool more = false;
    if (c.nextItem(more)) return false;
    if (!more) break;
    if (count == maxBlocks) {
      // Over the limit: nothing more is built, the rest of the list is only checked.
      out = std::vector<BlockPtr>();
    }
    if (count >= maxBlocks || failed) {
      if (c.skip()) return false;
    } else {
      // The records count against the bound as their trees did: past it, the tree
      // decoding refuses the document.
      if ((count + 1) > treeBytes / sizeof(Block)) return false;
      if (c.read(v)) return false;
      auto block = std::make_shared<Block>();
      if (decodeValue(v, *block)) {
        failed = true;
      } else {
        out.push_back(std::move(block));
      }
    }
    if (count < SIZE_MAX) ++count;
  }
  if (count > maxBlocks) {
    out.assign(maxBlocks + 1, nullptr);
    return true;
  }
  return !failed;
}

bool walkMembers(json::Cursor& c, const std::vector<std::string_view>& fields,
                 const std::function<bool(size_t index)>& member) {
  if (c.next() != json::Type::Object || c.enter()) return false;
  std::vector<bool> seen(fields.size(), false);
  std::string key;
  for (;;) {
    bool more = false;
    if (c.nextMember(more, key)) return false;
    if (!more) break;
    const size_t index = json::matchField(key, fields);
    if (index == fields.size()) {
      if (c.skip()) return false;
      continue;
    }
    if (seen[index]) return false;
    seen[index] = true;
    if (!member(index)) return false;
  }
  return !c.finish();
}

}  // namespace kestrel
