// Chain replay, the chain file, and fork choice.
#include "consensus/chain.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/strings.h"
#include "consensus/block_list.h"
#include "consensus/chain_scan.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "consensus/ledger_internal.h"
#include "consensus/pow.h"

namespace kestrel {

namespace {

Error replayRefusal(size_t index, const Error& err) {
  return Error::wrap(strprintf("replay block %zu: %s", index + 1, err.message().c_str()), err);
}

// IDs, proof-of-work hashes and (with a verifier) input signatures of blocks[lo, hi) into
// work[0, hi - lo); the "digibyte" headers are hashed as one batch.
void computeWork(const std::vector<BlockPtr>& blocks, size_t lo, size_t hi, const SignatureVerifier* verifier,
                 std::vector<ledger::BlockWork>& work) {
  work.clear();
  work.resize(hi - lo);
  std::vector<std::string> headers;
  std::vector<size_t> owners;
  for (size_t i = lo; i < hi; ++i) {
    if (!blocks[i]) continue;
    const Block& b = *blocks[i];
    ledger::BlockWork& w = work[i - lo];
    w.ids = ledger::computeIDs(b);
    if (verifier != nullptr) ledger::checkSignaturesAhead(b, *verifier, w);
    std::string bytes = headerFor(b, merkleRoot(w.ids.raw));
    if (b.Engine == kEngineDigibyte) {
      headers.push_back(std::move(bytes));
      owners.push_back(i - lo);
      continue;
    }
    Result<Digest> d = engineHash(b.Engine, bytes);
    if (d.ok()) {
      w.digest = d.value;
      w.hashed = true;
    }
  }
  if (headers.empty()) return;
  std::vector<std::string_view> views(headers.begin(), headers.end());
  std::vector<Digest> out(headers.size());
  static_assert(sizeof(Digest) == 32);
  hashDigibyteHeaders(views.data(), views.size(), reinterpret_cast<unsigned char(*)[32]>(out.data()));
  for (size_t k = 0; k < owners.size(); ++k) {
    work[owners[k]].digest = out[k];
    work[owners[k]].hashed = true;
  }
}

// The blocks of a list from a position on, behind `held` blocks that come before the list.
class VectorSource : public BlockFeed {
 public:
  VectorSource(const std::vector<BlockPtr>& blocks, size_t from, size_t held = 0)
      : blocks_(blocks), next_(from), held_(held) {}
  bool next(size_t max, std::vector<BlockPtr>& out) override {
    const size_t n = std::min(max, blocks_.size() - next_);
    out.insert(out.end(), blocks_.begin() + static_cast<std::ptrdiff_t>(next_),
               blocks_.begin() + static_cast<std::ptrdiff_t>(next_ + n));
    next_ += n;
    return n > 0;
  }
  bool givenUp() const override { return false; }
  size_t total() const override { return held_ + blocks_.size(); }

 private:
  const std::vector<BlockPtr>& blocks_;
  size_t next_;
  const size_t held_;
};

}  // namespace

Result<Chain> replay(const std::vector<BlockPtr>& blocks, int64_t now) { return replay(blocks, now, ReplayOptions{}); }

Result<Chain> replay(const std::vector<BlockPtr>& blocks, int64_t now, const ReplayOptions& options) {
  return replayOver(nullptr, blocks, now, options);
}

Result<Chain> replayOver(const Chain* base, const std::vector<BlockPtr>& blocks, int64_t now,
                         const ReplayOptions& options) {
  if (blocks.size() > static_cast<size_t>(kMaxReplayBlocks)) return ledger::refusal(kChainFullText);
  Chain chain;
  size_t start = 0;
  if (base != nullptr) {
    const size_t limit = std::min(blocks.size(), base->blocks_.size());
    while (start < limit && sameBlock(blocks[start], base->blocks_[start])) ++start;
    if (start == base->blocks_.size()) {
      chain = *base;
      // The candidate's own block objects (equal to base's) make up the new chain.
      chain.blocks_.assign(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(start));
    } else {
      // The shared blocks passed every check when base took them: the rules run again
      // (they build the state), the work and the signatures are not recomputed.
      std::string raw;
      for (size_t i = 0; i < start; ++i) {
        ledger::BlockWork w;
        w.ids = ledger::computeIDs(*blocks[i]);
        w.trusted = true;
        w.hashed = fromHex(base->hashes_[i], raw) && raw.size() == w.digest.size();
        if (w.hashed) std::copy(raw.begin(), raw.end(), w.digest.begin());
        if (Error err = chain.appendWith(blocks[i], now, &w)) return replayRefusal(i, err);
      }
    }
    if (start > 0 && options.progress) options.progress(start, blocks.size());
  }
  chain.setVerifier(options.verifier);
  VectorSource rest(blocks, start);
  if (Error err = chain.replayMore(rest, start, now, options)) return err;
  return Result<Chain>(std::move(chain));
}

Error Chain::appendBlocks(const std::vector<BlockPtr>& blocks, int64_t now, const ReplayOptions& options) {
  if (static_cast<size_t>(height()) + blocks.size() > static_cast<size_t>(kMaxReplayBlocks))
    return ledger::refusal(kChainFullText);
  // A refusal counts positions from block 1 of the whole chain: the blocks held come first.
  const size_t held = blocks_.size();
  VectorSource more(blocks, 0, held);
  ReplayOptions counted = options;
  if (options.progress) {
    counted.progress = [&options, held](size_t done, size_t total) { options.progress(done - held, total - held); };
  }
  return replayMore(more, held, now, counted);
}

Result<Chain> replayFrom(BlockFeed& source, int64_t now, const ReplayOptions& options) {
  Chain chain;
  chain.setVerifier(options.verifier);
  if (Error err = chain.replayMore(source, 0, now, options)) return err;
  return Result<Chain>(std::move(chain));
}

Error Chain::replayMore(BlockFeed& source, size_t before, int64_t now, const ReplayOptions& options) {
  // Chunks of blocks as the source gives them: their work is computed ahead (over the
  // pool, at most a stretch ahead of the rules) while the rules take the chunks in order on
  // this thread.
  const size_t perTask = std::max<size_t>(1, options.blocksPerTask);
  const size_t stretch = std::max<size_t>(1, options.blocksPerStretch);
  const auto most = static_cast<size_t>(kMaxReplayBlocks);
  struct Chunk {
    size_t first = 0;  // list position of blocks[0]
    std::vector<BlockPtr> blocks;
    std::vector<ledger::BlockWork> work;
  };
  // A slot per chunk the list can have (a source gives at least one block per chunk), each
  // filled by the one producing step and read after it.
  std::vector<std::unique_ptr<Chunk>> chunks(most + 2 - std::min(before, most));
  size_t given = before;  // list positions the source has given (producing steps only)
  bool tooMany = false;
  auto feedChunk = [&](size_t c) {
    if (c >= chunks.size()) return false;
    auto chunk = std::make_unique<Chunk>();
    chunk->first = given;
    if (!source.next(perTask, chunk->blocks)) return false;
    given += chunk->blocks.size();
    if (given > most) {
      tooMany = true;  // refused whole: nothing of it is worked on
      return false;
    }
    chunks[c] = std::move(chunk);
    return true;
  };
  const SignatureVerifier* ahead = options.signaturesAhead ? &verifier() : nullptr;
  auto workChunk = [&](size_t c) {
    Chunk& chunk = *chunks[c];
    computeWork(chunk.blocks, 0, chunk.blocks.size(), ahead, chunk.work);
    return true;
  };
  Error refused;
  size_t reported = before;
  auto applyChunk = [&](size_t c) {
    if (source.givenUp()) return false;
    std::unique_ptr<Chunk> chunk = std::move(chunks[c]);
    for (size_t i = 0; i < chunk->blocks.size(); ++i) {
      if (Error err = appendWith(std::move(chunk->blocks[i]), now, &chunk->work[i])) {
        refused = replayRefusal(chunk->first + i, err);
        return false;
      }
    }
    const size_t done = chunk->first + chunk->blocks.size();
    if (options.progress && (done - reported >= stretch || done == source.total())) {
      reported = done;
      options.progress(done, source.total());
    }
    return true;
  };
  // Each step of a chunk, told to options.observe.
  auto observed = [&options](ReplayStep step, const std::function<bool(size_t)>& run) {
    return [&options, step, run](size_t c) {
      if (options.observe) options.observe(step, true);
      const bool result = run(c);
      if (options.observe) options.observe(step, false);
      return result;
    };
  };
  const std::function<bool(size_t)> produce = observed(ReplayStep::kFeed, feedChunk);
  const std::function<bool(size_t)> workStep = observed(ReplayStep::kWork, workChunk);
  const std::function<void(size_t)> work = [&workStep](size_t c) { workStep(c); };
  const std::function<bool(size_t)> apply = observed(ReplayStep::kRules, applyChunk);
  const size_t window = std::max<size_t>(1, stretch / perTask);
  if (options.pool != nullptr) {
    options.pool->stream({.worked = window}, produce, work, apply);
  } else {
    for (size_t c = 0; produce(c); ++c) {
      work(c);
      if (!apply(c)) break;
    }
  }
  if (refused && !tooMany) {
    // Refused at a block: a list of too many blocks is refused for its length all the same.
    std::vector<BlockPtr> rest;
    while (given <= most && source.next(perTask, rest)) {
      given += rest.size();
      rest.clear();
    }
    tooMany = given > most;
  }
  if (source.givenUp()) return Error("replay: the block source gave up");
  if (tooMany) return ledger::refusal(kChainFullText);
  return refused;
}

Error decodeBlocks(const json::Value& v, std::vector<BlockPtr>& out) {
  return decodeBlockList(v, out, kChainFileBlockList);
}

Error decodeChainFileFromTree(std::string_view bytes, std::string& network, std::vector<BlockPtr>& blocks) {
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

namespace {

// Decodes a chain file whose "blocks" list is read block by block, each from its own small
// tree. Returns false, leaving the outputs alone, for anything that is not a plain well-formed
// file (any syntax or type error, a repeated field, trailing bytes): the tree decoding then
// gives the answer.
bool decodeChainFileDirect(std::string_view bytes, std::string& networkOut, std::vector<BlockPtr>& blocksOut) {
  static const std::vector<std::string_view> fields = {"network", "blocks"};
  json::Cursor c(bytes);
  std::string network;
  std::vector<BlockPtr> blocks;
  json::Value v;
  const bool plain = walkMembers(c, fields, [&](size_t index) {
    if (index == 1 && c.next() == json::Type::Array) return readBlockList(c, blocks, SIZE_MAX, SIZE_MAX);
    if (c.read(v)) return false;
    json::Decoder d;
    if (index == 0) {
      d.readText(v, network);
    } else {
      d.merge(decodeBlocks(v, blocks));
    }
    return !d.error();
  });
  if (!plain) return false;
  networkOut = std::move(network);
  blocksOut = std::move(blocks);
  return true;
}

// Reads a chain file in the layout this program writes (ChainScanner); false, leaving the
// outputs alone, for any other.
bool scanChainFile(std::string_view bytes, std::string& networkOut, std::vector<BlockPtr>& blocksOut) {
  ChainScanner scan;
  std::vector<BlockPtr> blocks;
  for (;;) {
    BlockPtr block;
    switch (scan.next(bytes, true, block)) {
      case ChainScanner::Step::kBlock: blocks.push_back(std::move(block)); continue;
      case ChainScanner::Step::kEnd:
        networkOut = scan.network();
        blocksOut = std::move(blocks);
        return true;
      case ChainScanner::Step::kMore:
      case ChainScanner::Step::kOther: return false;
    }
  }
}

}  // namespace

Error decodeChainFile(std::string_view bytes, std::string& network, std::vector<BlockPtr>& blocks) {
  if (network.empty() && blocks.empty()) {
    if (scanChainFile(bytes, network, blocks)) return Error();
    if (decodeChainFileDirect(bytes, network, blocks)) return Error();
    // Junk is reported without building its tree.
    if (Error err = json::check(bytes)) return err;
  }
  return decodeChainFileFromTree(bytes, network, blocks);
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

int64_t keptHeight(int64_t ownHeight, int64_t candidateHeight) {
  if (candidateHeight > ownHeight) return std::max<int64_t>(0, ownHeight - kMaxReorgDepth);
  return ownHeight >= 3 ? ownHeight - 2 : 0;
}

Error forkRefusal(int64_t ownHeight, int64_t candidateHeight, int64_t shared) {
  if (candidateHeight <= ownHeight) return ledger::refusal(kCheckpointDiffersText);
  return Error(ErrorCode::kInvalid,
               strprintf("fork too deep: the chain would replace the newest %lld blocks, more than the limit of %lld",
                         static_cast<long long>(ownHeight - shared), static_cast<long long>(kMaxReorgDepth)));
}

Result<bool> Chain::prefers(const std::vector<BlockPtr>& candidate) const {
  const auto hashOf = [](const BlockPtr& b) { return b ? blockHash(*b) : blockHash(Block{}); };
  const int64_t n = static_cast<int64_t>(candidate.size());
  if (n == 0 || n < height()) return false;
  if (n == height() && !(hashOf(candidate.back()) < tip())) return false;
  const int64_t kept = keptHeight(height(), n);
  if (kept == 0 || sameBlock(candidate[kept - 1], blocks_[kept - 1])) return true;
  // Both lists are linked by hashes, so the blocks they share are a prefix: the fork is
  // found by halving.
  size_t shared = 0, differs = static_cast<size_t>(kept - 1);
  while (shared < differs) {
    const size_t mid = shared + (differs - shared) / 2;
    if (sameBlock(candidate[mid], blocks_[mid])) {
      shared = mid + 1;
    } else {
      differs = mid;
    }
  }
  return forkRefusal(height(), n, static_cast<int64_t>(shared));
}

Result<bool> Chain::replaceIfStronger(const std::vector<BlockPtr>& candidate, int64_t now) {
  Result<bool> preferred = prefers(candidate);
  if (preferred.err || !preferred.value) return preferred;
  ReplayOptions options;
  options.verifier = verifier_;
  auto replayed = replayOver(this, candidate, now, options);
  if (replayed.err) return replayed.err;
  blocks_ = std::move(replayed.value.blocks_);
  hashes_ = std::move(replayed.value.hashes_);
  state_ = std::move(replayed.value.state_);
  return true;
}

}  // namespace kestrel
