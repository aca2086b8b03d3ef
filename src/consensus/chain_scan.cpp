// The chain-file scanner: the indented layout of the chain file matched literal by literal.
#include "consensus/chain_scan.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace kestrel {

namespace {

// A line break and the indentation of `depth` levels (two spaces each), as json::indent
// writes them.
std::string_view newline(int depth) {
  static constexpr std::string_view kSpaces = "\n                ";
  return kSpaces.substr(0, 1 + 2 * static_cast<size_t>(depth));
}

// The literal before a member's value: "," (unless first), the line break and indentation,
// the key in quotation marks, a colon and a space. `open` puts the record's "{" first.
std::string memberLiteral(int depth, std::string_view key, bool open) {
  std::string s = open ? "{" : ",";
  s += newline(depth);
  s += '"';
  s += key;
  s += "\": ";
  return s;
}

// Depths of the chain file: the file's members at 1, blocks at 2 (their members at 3),
// transactions at 4 (members at 5), inputs and outputs at 6 (members at 7).
constexpr int kBlockDepth = 2;
constexpr int kTransactionDepth = 4;
constexpr int kEntryDepth = 6;

struct Literals {
  std::string start = "{" + std::string(newline(1)) + "\"network\": ";
  std::string blocksKey = "," + std::string(newline(1)) + "\"blocks\": ";
  std::string firstBlock = "[" + std::string(newline(kBlockDepth));
  std::string nextBlock = "," + std::string(newline(kBlockDepth));
  std::string blocksEnd = std::string(newline(1)) + "]";
  std::string fileEnd = std::string(newline(0)) + "}";
  std::string height = memberLiteral(kBlockDepth + 1, "height", true);
  std::string previous = memberLiteral(kBlockDepth + 1, "previous", false);
  std::string engine = memberLiteral(kBlockDepth + 1, "engine", false);
  std::string timestamp = memberLiteral(kBlockDepth + 1, "timestamp", false);
  std::string bits = memberLiteral(kBlockDepth + 1, "bits", false);
  std::string nonce = memberLiteral(kBlockDepth + 1, "nonce", false);
  std::string transactions = memberLiteral(kBlockDepth + 1, "transactions", false);
  std::string blockEnd = std::string(newline(kBlockDepth)) + "}";
  std::string kind = memberLiteral(kTransactionDepth + 1, "kind", true);
  std::string inputs = memberLiteral(kTransactionDepth + 1, "inputs", false);
  std::string outputs = memberLiteral(kTransactionDepth + 1, "outputs", false);
  std::string coinbaseHeight = memberLiteral(kTransactionDepth + 1, "coinbase_height", false);
  std::string coinbaseEngine = memberLiteral(kTransactionDepth + 1, "coinbase_engine", false);
  std::string transactionEnd = std::string(newline(kTransactionDepth)) + "}";
  std::string txid = memberLiteral(kEntryDepth + 1, "txid", true);
  std::string index = memberLiteral(kEntryDepth + 1, "index", false);
  std::string publicKey = memberLiteral(kEntryDepth + 1, "public_key", false);
  std::string signature = memberLiteral(kEntryDepth + 1, "signature", false);
  std::string amount = memberLiteral(kEntryDepth + 1, "amount", true);
  std::string owner = memberLiteral(kEntryDepth + 1, "owner", false);
  std::string entryEnd = std::string(newline(kEntryDepth)) + "}";
};

const Literals& literals() {
  static const Literals l;
  return l;
}

// Matches the layout over [p, end). A false answer is either a mismatch or, with `ranOut`
// set, bytes that end before the match could be decided.
class Matcher {
 public:
  Matcher(const char* p, const char* end) : p_(p), end_(end) {}

  const char* at() const { return p_; }
  bool ranOut() const { return ranOut_; }
  // The next byte, or 0 (which no layout byte is) at the end.
  char peek() {
    if (p_ == end_) {
      ranOut_ = true;
      return 0;
    }
    return *p_;
  }

  bool literal(std::string_view s) {
    if (static_cast<size_t>(end_ - p_) < s.size()) {
      ranOut_ = true;
      return false;
    }
    if (std::memcmp(p_, s.data(), s.size()) != 0) return false;
    p_ += s.size();
    return true;
  }

  // A JSON string of printable ASCII (0x20 to 0x7F) without escapes: what the reader takes
  // byte for byte. Anything else is left to the reader.
  bool text(std::string& out) {
    if (peek() != '"') return false;
    const char* q = p_ + 1;
    for (;; ++q) {
      if (q == end_) {
        ranOut_ = true;
        return false;
      }
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') break;
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    out.assign(p_ + 1, static_cast<size_t>(q - p_ - 1));
    p_ = q + 1;
    return true;
  }

  // A plain integer (an optional minus sign, no leading zero, no fraction or exponent)
  // whose magnitude is at most `limit`; `negative` allows the sign. The byte after it must be
  // in the window: more digits could follow.
  bool integer(bool negative, uint64_t& magnitude, bool& minus, uint64_t limitPositive, uint64_t limitNegative) {
    const char* q = p_;
    minus = false;
    if (negative && q < end_ && *q == '-') {
      minus = true;
      ++q;
    }
    const uint64_t limit = minus ? limitNegative : limitPositive;
    if (q == end_) {
      ranOut_ = true;
      return false;
    }
    uint64_t v = 0;
    if (*q == '0') {
      ++q;
    } else if (*q >= '1' && *q <= '9') {
      for (; q < end_ && *q >= '0' && *q <= '9'; ++q) {
        const auto d = static_cast<uint64_t>(*q - '0');
        if (v > (limit - d) / 10) return false;  // out of range: the reader says how
        v = v * 10 + d;
      }
    } else {
      return false;
    }
    if (q == end_) {
      ranOut_ = true;
      return false;
    }
    magnitude = v;
    p_ = q;
    return true;
  }

  bool int64(int64_t& out) {
    uint64_t m = 0;
    bool minus = false;
    if (!integer(true, m, minus, uint64_t(INT64_MAX), uint64_t(INT64_MAX) + 1)) return false;
    out = minus ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
    return true;
  }

  bool uint64(uint64_t& out) {
    bool minus = false;
    return integer(false, out, minus, UINT64_MAX, 0);
  }

  // A list field: null (absent), [] (present and empty), or its elements one per line at
  // `depth`, each read by `element` into a new entry.
  template <class T, class F>
  bool list(int depth, List<T>& out, F&& element) {
    const char c = peek();
    if (c == 'n') {
      if (!literal("null")) return false;
      out.reset();
      return true;
    }
    if (c != '[') return false;
    out.emplace();
    if (literal("[]")) return true;
    if (!literal("[") || !literal(newline(depth))) return false;
    for (;;) {
      out->emplace_back();
      if (!element(out->back())) return false;
      if (literal(",")) {
        if (!literal(newline(depth))) return false;
        continue;
      }
      return literal(newline(depth - 1)) && literal("]");
    }
  }

 private:
  const char* p_;
  const char* end_;
  bool ranOut_ = false;
};

bool input(Matcher& m, Input& in) {
  const Literals& l = literals();
  return m.literal(l.txid) && m.text(in.TxID) && m.literal(l.index) && m.int64(in.Index) && m.literal(l.publicKey) &&
         m.text(in.Pub) && m.literal(l.signature) && m.text(in.Sig) && m.literal(l.entryEnd);
}

bool output(Matcher& m, Output& out) {
  const Literals& l = literals();
  return m.literal(l.amount) && m.int64(out.Amount) && m.literal(l.owner) && m.text(out.Owner) && m.literal(l.entryEnd);
}

bool transaction(Matcher& m, Transaction& tx) {
  const Literals& l = literals();
  return m.literal(l.kind) && m.text(tx.Kind) && m.literal(l.inputs) &&
         m.list(kEntryDepth, tx.Inputs, [&m](Input& in) { return input(m, in); }) && m.literal(l.outputs) &&
         m.list(kEntryDepth, tx.Outputs, [&m](Output& out) { return output(m, out); }) && m.literal(l.coinbaseHeight) &&
         m.int64(tx.CoinbaseHeight) && m.literal(l.coinbaseEngine) && m.text(tx.CoinbaseEngine) &&
         m.literal(l.transactionEnd);
}

bool block(Matcher& m, Block& b) {
  const Literals& l = literals();
  return m.literal(l.height) && m.int64(b.Height) && m.literal(l.previous) && m.text(b.Previous) &&
         m.literal(l.engine) && m.text(b.Engine) && m.literal(l.timestamp) && m.int64(b.Timestamp) &&
         m.literal(l.bits) && m.int64(b.Bits) && m.literal(l.nonce) && m.uint64(b.Nonce) && m.literal(l.transactions) &&
         m.list(kTransactionDepth, b.Transactions, [&m](Transaction& tx) { return transaction(m, tx); }) &&
         m.literal(l.blockEnd);
}

bool onlyWhiteSpace(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
  }
  return true;
}

}  // namespace

ChainScanner::Step ChainScanner::next(std::string_view window, bool complete, BlockPtr& out) {
  const Literals& l = literals();
  for (;;) {
    if (place_ == Place::kDone) return Step::kEnd;
    if (place_ == Place::kOther) return Step::kOther;
    Matcher m(window.data() + pos_, window.data() + window.size());
    // The place after this item when it matches; a mismatch is kOther, bytes that end too
    // soon are kMore until the file is complete.
    Place after = place_;
    bool matched = false;
    std::shared_ptr<Block> made;
    switch (place_) {
      case Place::kStart: {
        std::string network;
        matched = m.literal(l.start) && m.text(network) && m.literal(l.blocksKey);
        if (matched) {
          const char c = m.peek();
          if (c == 'n') {
            matched = m.literal("null");
            after = Place::kClosing;
          } else if (m.literal("[]")) {
            after = Place::kClosing;
          } else {
            matched = m.literal(l.firstBlock);
            after = Place::kFirstBlock;
          }
        }
        if (matched) network_ = std::move(network);
        break;
      }
      case Place::kFirstBlock:
      case Place::kNextBlock: {
        if (place_ == Place::kNextBlock && !m.literal(l.nextBlock)) {
          matched = m.literal(l.blocksEnd);
          after = Place::kClosing;
          break;
        }
        made = std::make_shared<Block>();
        matched = block(m, *made);
        after = Place::kNextBlock;
        break;
      }
      case Place::kClosing:
        if (!complete) {
          // Only white space may follow, up to the end of the file: wait for all of it.
          if (!m.literal(l.fileEnd) && !m.ranOut()) break;
          return Step::kMore;
        }
        matched = m.literal(l.fileEnd) && onlyWhiteSpace(m.at(), window.data() + window.size());
        if (matched) m = Matcher(window.data() + window.size(), window.data() + window.size());
        after = Place::kDone;
        break;
      case Place::kDone:
      case Place::kOther: break;
    }
    if (!matched) {
      if (m.ranOut() && !complete) return Step::kMore;
      place_ = Place::kOther;
      return Step::kOther;
    }
    pos_ = static_cast<size_t>(m.at() - window.data());
    place_ = after;
    if (made) {
      ++blocks_;
      out = std::move(made);
      return Step::kBlock;
    }
  }
}

}  // namespace kestrel
