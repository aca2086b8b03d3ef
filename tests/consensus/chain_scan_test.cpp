// The chain-file scanner against the exact reader. Over the fixture and over a table of
// unusual files, the scanner either reads a file to the network and blocks of the tree
// decoding (decodeChainFileFromTree), or leaves it to the exact reader, which then gives the
// tree's answer; fed in pieces of any size, it gives the same as fed the whole file.
#include "consensus/chain_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/chain.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "support/consensus/fixture_chain.h"
#include "support/consensus/ledger_builder.h"

namespace kestrel {
namespace {

struct Scanned {
  ChainScanner::Step last = ChainScanner::Step::kMore;
  std::string network;
  std::vector<BlockPtr> blocks;
};

// Scans `doc` as a reader would: a window that starts with `piece` bytes and takes `piece`
// more at each kMore, dropping what the scanner consumed (SIZE_MAX: the whole file at once).
Scanned scan(const std::string& doc, size_t piece) {
  ChainScanner scanner;
  Scanned out;
  std::string window;
  size_t read = 0;
  auto readMore = [&] {
    const size_t n = std::min(piece, doc.size() - read);
    window.append(doc, read, n);
    read += n;
  };
  readMore();
  for (;;) {
    BlockPtr block;
    out.last = scanner.next(window, read == doc.size(), block);
    if (out.last == ChainScanner::Step::kBlock) {
      out.blocks.push_back(block);
    } else if (out.last == ChainScanner::Step::kMore) {
      if (read == doc.size()) {
        ADD_FAILURE() << "kMore for a complete file";
        return out;
      }
      const size_t consumed = scanner.consumedInWindow();
      window.erase(0, consumed);
      scanner.rebase(consumed);
      readMore();
    } else {
      out.network = scanner.network();
      return out;
    }
  }
}

std::string describe(const Error& err) { return err ? err.message() : "ok"; }

void expectSameBlocks(const std::vector<BlockPtr>& a, const std::vector<BlockPtr>& b, const std::string& where) {
  ASSERT_EQ(a.size(), b.size()) << where;
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(a[i] && b[i]) << where << ", block " << i;
    EXPECT_TRUE(*a[i] == *b[i]) << where << ", block " << i;
  }
}

// A few blocks with every shape of list the writer produces: a coinbase with present empty
// and with absent inputs, a transfer of two inputs and two outputs, a block without
// transactions (present, empty) and one with none at all (absent).
std::vector<BlockPtr> sampleBlocks() {
  std::vector<BlockPtr> blocks = test::fixtureBlocks(2);
  const WalletFile w = test::walletFromSeed(41);
  Block b = *blocks[1];
  b.Height = 3;
  b.Nonce = 18446744073709551615u;
  Transaction cb = (*b.Transactions)[0];
  cb.Inputs.reset();
  b.Transactions = std::vector<Transaction>{cb, test::transfer(w, {{test::fakeID('a'), 0}, {test::fakeID('b'), 7}},
                                                               {{5, w.Address}, {6, w.Address}})};
  blocks.push_back(std::make_shared<const Block>(b));
  b.Transactions.emplace();
  blocks.push_back(std::make_shared<const Block>(b));
  b.Transactions.reset();
  b.Timestamp = -9223372036854775807 - 1;
  blocks.push_back(std::make_shared<const Block>(b));
  return blocks;
}

// The text with the first `from` replaced by `to` (the test fails when there is none).
std::string edited(const std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at == std::string::npos) return text;
  return text.substr(0, at) + to + text.substr(at + from.size());
}

std::string everywhere(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(ChainScanner, UnusualFilesGiveTheExactReadersAnswer) {
  const std::string file = json::indent(encodeChainFile(sampleBlocks()));
  const std::string firstHeight = "\"height\": 1,";
  const std::string firstNonce = "\"nonce\": ";
  const std::string previous = "\"previous\": \"" + genesisHash() + "\"";
  const std::string engine = "\"engine\": \"bitcoin\"";
  struct Case {
    const char* name;
    std::string doc;
    bool scanned;  // read by the scanner to its end (else left to the exact reader)
  };
  const std::vector<Case> cases = {
      {"as written", file, true},
      {"white space after the end", file + "\n \r\n\t", true},
      {"no blocks", "{\n  \"network\": \"n\",\n  \"blocks\": []\n}", true},
      {"null blocks", "{\n  \"network\": \"n\",\n  \"blocks\": null\n}", true},
      {"another network", edited(file, "kestrel-krl-testnet-02-NOT-MAINNET", "other net"), true},
      {"a list written null", edited(file, "\"inputs\": []", "\"inputs\": null"), true},
      {"height at the top of int64", edited(file, firstHeight, "\"height\": 9223372036854775807,"), true},
      {"minus zero", edited(file, firstHeight, "\"height\": -0,"), true},
      {"height past int64", edited(file, firstHeight, "\"height\": 9223372036854775808,"), false},
      {"height below int64", edited(file, firstHeight, "\"height\": -9223372036854775809,"), false},
      {"nonce past uint64", everywhere(file, "18446744073709551615", "18446744073709551616"), false},
      {"negative nonce", edited(file, firstNonce, firstNonce + "-"), false},
      {"a fraction", edited(file, firstHeight, "\"height\": 1.0,"), false},
      {"an exponent", edited(file, firstHeight, "\"height\": 1e0,"), false},
      {"a leading zero", edited(file, firstHeight, "\"height\": 01,"), false},
      {"a plus sign", edited(file, firstHeight, "\"height\": +1,"), false},
      {"a number as text", edited(file, firstHeight, "\"height\": \"1\","), false},
      {"a key in capitals", edited(file, "\"height\"", "\"HEIGHT\""), false},
      {"keys in another order", edited(file, previous + ",\n      " + engine, engine + ",\n      " + previous), false},
      {"a repeated key", edited(file, firstNonce, "\"nonce\": 5,\n      " + firstNonce), false},
      {"an unknown key", edited(file, firstNonce, "\"memo\": [1, {}],\n      " + firstNonce), false},
      {"null for a text", edited(file, "\"engine\": \"bitcoin\"", "\"engine\": null"), false},
      {"null for a block", edited(file, "[\n    {", "[\n    null,\n    {"), false},
      {"a list left out", edited(file, "\"inputs\": [],\n", ""), false},
      {"an escape", edited(file, "\"engine\": \"bitcoin\"", "\"engine\": \"bitcoi\\u006e\""), false},
      {"an escaped slash", edited(file, "\"engine\": \"bitcoin\"", "\"engine\": \"bit\\/coin\""), false},
      {"a character past ASCII", edited(file, "\"kind\": \"coinbase\"", "\"kind\": \"coinbas\xC3\xA9\""), false},
      {"invalid UTF-8", edited(file, "\"kind\": \"coinbase\"", "\"kind\": \"coinbase\xFF\""), false},
      {"a raw control character", edited(file, "\"kind\": \"coinbase\"", "\"kind\": \"coin\tbase\""), false},
      {"line ends of CR LF", everywhere(file, "\n", "\r\n"), false},
      {"tabs for spaces", everywhere(file, "  ", "\t"), false},
      {"compact", encodeChainFile(sampleBlocks()), false},
      {"white space first", " " + file, false},
      {"network after the blocks", "{\n  \"blocks\": [],\n  \"network\": \"n\"\n}", false},
      {"a member after the blocks", edited(file + "!", "\n}!", ",\n  \"x\": 1\n}"), false},
      {"a missing comma", edited(file, "\"bits\": 10,", "\"bits\": 10"), false},
      {"truncated in a block", file.substr(0, file.size() / 2), false},
      {"truncated at the end", file.substr(0, file.size() - 1), false},
      {"truncated after a block", file.substr(0, file.find("\n    },") + 6), false},
      {"garbage after the end", file + " x", false},
      {"a second object after the end", file + "{}", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string treeNetwork, network;
    std::vector<BlockPtr> treeBlocks, blocks;
    const Error treeErr = decodeChainFileFromTree(c.doc, treeNetwork, treeBlocks);
    const Error err = decodeChainFile(c.doc, network, blocks);
    EXPECT_EQ(describe(err), describe(treeErr));
    EXPECT_EQ(network, treeNetwork);
    expectSameBlocks(blocks, treeBlocks, "decodeChainFile");

    const Scanned whole = scan(c.doc, SIZE_MAX);
    EXPECT_EQ(whole.last == ChainScanner::Step::kEnd, c.scanned);
    if (whole.last == ChainScanner::Step::kEnd) {
      EXPECT_FALSE(treeErr) << treeErr.message();
      EXPECT_EQ(whole.network, treeNetwork);
      expectSameBlocks(whole.blocks, treeBlocks, "scanned whole");
    } else {
      EXPECT_EQ(whole.last, ChainScanner::Step::kOther);
    }
    for (size_t piece : {size_t{1}, size_t{7}, size_t{100}}) {
      const Scanned pieces = scan(c.doc, piece);
      const std::string where = "in pieces of " + std::to_string(piece);
      EXPECT_EQ(pieces.last, whole.last) << where;
      if (pieces.last == ChainScanner::Step::kEnd) {
        EXPECT_EQ(pieces.network, whole.network) << where;
        expectSameBlocks(pieces.blocks, whole.blocks, where);
      }
    }
  }
}

// The whole 30,000-block fixture: the scanner reads it, in pieces too, to the blocks that the
// exact reader gives (made to read it by a leading space, which the scanner leaves to it).
TEST(ChainScanner, TheFixtureScansToTheExactReadersBlocks) {
  Result<std::string> text = test::readText(test::fixtureDir() + "/chain.TESTNET.json");
  ASSERT_FALSE(text.err) << text.err.message();
  std::string network;
  std::vector<BlockPtr> exact;
  ASSERT_FALSE(decodeChainFile(" " + text.value, network, exact));
  ASSERT_EQ(exact.size(), 30000u);
  for (size_t piece : {SIZE_MAX, size_t{65536}}) {
    const Scanned scanned = scan(text.value, piece);
    ASSERT_EQ(scanned.last, ChainScanner::Step::kEnd);
    EXPECT_EQ(scanned.network, network);
    expectSameBlocks(scanned.blocks, exact, "fixture");
  }
}

}  // namespace
}  // namespace kestrel
