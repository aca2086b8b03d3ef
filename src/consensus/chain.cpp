// Chain replay, the chain file, and fork choice.
#include "consensus/chain.h"

#include <utility>

#include "base/strings.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "consensus/ledger_internal.h"
#include "consensus/pow.h"

namespace kestrel {

Result<Chain> replay(const std::vector<BlockPtr>& blocks, int64_t now,
                     std::shared_ptr<const SignatureVerifier> verifier) {
  if (blocks.size() > static_cast<size_t>(kMaxReplayBlocks)) return ledger::refusal(kChainFullText);
  Chain chain;
  chain.setVerifier(std::move(verifier));
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (Error err = chain.appendBlock(blocks[i], now)) {
      return Error::wrap(strprintf("replay block %zu: %s", i + 1, err.message().c_str()), err);
    }
  }
  return Result<Chain>(std::move(chain));
}

Error decodeBlocks(const json::Value& v, std::vector<BlockPtr>& out) {
  if (v.isNull()) {
    out.clear();
    return Error();
  }
  if (v.type != json::Type::Array) return ledger::refusal("json: cannot read a non-array value into a list field");
  // Like every list field, a repeated key is decoded over the blocks already read.
  if (out.size() > v.items.size()) out.resize(v.items.size());
  out.reserve(v.items.size());
  Error first;
  for (size_t i = 0; i < v.items.size(); ++i) {
    auto block = i < out.size() && out[i] ? std::make_shared<Block>(*out[i]) : std::make_shared<Block>();
    Error err = decodeValue(v.items[i], *block);
    if (err && !first) first = err;
    if (i < out.size()) {
      out[i] = std::move(block);
    } else {
      out.push_back(std::move(block));
    }
  }
  return first;
}

Error decodeChainFile(std::string_view bytes, std::string& network, std::vector<BlockPtr>& blocks) {
  auto parsed = json::parse(bytes);
  if (parsed.err) return parsed.err;
  Error first;
  Error shape = json::forEachField(parsed.value, {"network", "blocks"}, [&](size_t index, const json::Value& m) {
    Error err;
    if (index == 0) {
      json::Decoder d;
      d.readText(m, network);
      err = d.error();
    } else {
      err = decodeBlocks(m, blocks);
    }
    if (err && !first) first = err;
  });
  return shape ? shape : first;
}

std::string encodeChainFile(const std::vector<BlockPtr>& blocks) {
  std::string out;
  out.reserve(64 + blocks.size() * 512);
  out.append("{\"network\":");
  json::appendString(out, kNetworkID);
  out.append(",\"blocks\":[");
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendJSON(out, blocks[i] ? *blocks[i] : Block{});
  }
  out.append("]}");
  return out;
}

Result<bool> Chain::replaceIfStronger(const std::vector<BlockPtr>& candidate, int64_t now) {
  const auto hashOf = [](const BlockPtr& b) { return b ? blockHash(*b) : blockHash(Block{}); };
  const int64_t n = static_cast<int64_t>(candidate.size());
  if (n == 0 || n < height()) return false;
  if (n == height() && !(hashOf(candidate.back()) < tip())) return false;
  const int64_t locked = lockedHeight();
  if (locked > 0 && hashOf(candidate[locked - 1]) != hashes_[locked - 1]) {
    return ledger::refusal("locked dual-confirmation checkpoint differs");
  }
  auto replayed = replay(candidate, now, verifier_);
  if (replayed.err) return replayed.err;
  blocks_ = std::move(replayed.value.blocks_);
  hashes_ = std::move(replayed.value.hashes_);
  state_ = std::move(replayed.value.state_);
  return true;
}

}  // namespace kestrel
