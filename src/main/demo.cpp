// The offline consensus demonstration: two throw-away wallets, four blocks over both
// engines, one signed payment, all in memory; the temporary directory goes on every way out.
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "consensus/amount.h"
#include "consensus/chain.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "consensus/spend.h"
#include "base/strings.h"
#include "main/commands.h"
#include "store/wallet_file.h"

namespace kestrel {

namespace {

// Bound on the nonce search of one block; if mine() fails, mineNext passes the error up and the
// demo ends there.
constexpr uint64_t kDemoNonceLimit = 2000000;
constexpr int64_t kDemoFee = 1000;

// Removes the directory tree when it goes out of scope; failures are ignored.
class TempDir {
 public:
  // Takes ownership of the tree at path: whatever lies there is deleted with the object, so hand
  // it a directory made for this purpose.
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  ~TempDir() {
    // The error_code overload reports a failed removal here; the other overload would throw out of
    // a destructor, which ends the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A fresh directory "<prefix>XXXXXX" in the temporary-files location ($TMPDIR, else /tmp).
Result<std::string> makeTempDir(const std::string& prefix) {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so base has at least one character and base.back() below is
  // valid.
  std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
  if (base.back() != '/') base.push_back('/');
  std::string tmpl = base + prefix + "XXXXXX";
  // mkdtemp replaces the six X in place, so it needs tmpl's own writable buffer, and tmpl then
  // holds the real name that is returned.
  if (::mkdtemp(tmpl.data()) == nullptr) return Error::fromErrno(errno, "mkdir " + tmpl);
  return tmpl;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Candidate, nonce search and acceptance of the next block.
Result<Block> mineNext(Chain& chain, const std::string& miner, const std::vector<Transaction>& transfers) {
  auto candidate = chain.candidate(miner, transfers, nowSeconds());
  if (candidate.err) return candidate.err;
  // The candidate is moved into the search and must not be used after this line.
  auto mined = mine(std::move(candidate.value), kDemoNonceLimit);
  if (mined.err) return mined.err;
  // The clock is read again because the search takes time. The block is on the chain before this
  // returns, so callers can read its height and hash from chain.
  if (Error err = chain.appendBlock(mined.value, nowSeconds())) return err;
  return mined;
}

}  // namespace

// The first failing step returns its error at once; lines printed up to then stay on console.out,
// and the closing figures appear after all four blocks succeeded.
Error cmdDemo(const Console& console) {
  auto dir = makeTempDir("kestrel-demo-");
  if (dir.err) return dir.err;
  // Takes over the directory before anything is written to it, so each return below also deletes
  // the wallet files.
  TempDir tmp(dir.value);

  auto miner = createWallet(tmp.path() + "/miner.json");
  if (miner.err) return miner.err;
  auto receiver = createWallet(tmp.path() + "/receiver.json");
  if (receiver.err) return receiver.err;

  Chain chain;
  console.out << strprintf("KESTREL CORE / OFFLINE CONSENSUS DEMO (NO NETWORK, NO PGP)\n");
  console.out << strprintf("Network: %s\nMax supply: 42,000,000 KRL (21M + 21M)\n", kNetworkID);

  // Height and hash come from the chain, not from b, so call this right after b was appended and
  // before the next block.
  const auto powLine = [&](const Block& b) {
    console.out << strprintf("Block #%lld %s PoW %s...\n", static_cast<long long>(chain.height()), b.Engine.c_str(),
                             chain.tip().substr(0, 16).c_str());
  };
  // The miner's wallet is new and owns nothing, so these blocks come first: the payment below
  // draws on what chain.spendable() finds for its address.
  for (int i = 0; i < 2; ++i) {
    auto b = mineNext(chain, miner.value.Address, {});
    if (b.err) return b.err;
    powLine(b.value);
  }

  auto amount = parseAmount("1.25000000");
  if (amount.err) return amount.err;
  auto payment =
      makeSpend(miner.value, chain.spendable(miner.value.Address), receiver.value.Address, amount.value, kDemoFee);
  if (payment.err) return payment.err;
  auto paid = mineNext(chain, miner.value.Address, {payment.value});
  if (paid.err) return paid.err;
  console.out << strprintf("Block #%lld %s, signed UTXO payment %s...\n", static_cast<long long>(chain.height()),
                           paid.value.Engine.c_str(), transactionID(payment.value).substr(0, 16).c_str());

  // The fourth block carries no transfers and goes on top of the payment; the figures below are
  // read after it.
  auto last = mineNext(chain, miner.value.Address, {});
  if (last.err) return last.err;
  powLine(last.value);

  // Sums the outputs the chain state assigns to the recipient instead of repeating the amount
  // sent, so the printed balance shows that the payment took effect.
  int64_t balance = 0;
  for (const auto& [key, u] : chain.state().UTXOs) {
    if (u.Owner == receiver.value.Address) balance += u.Amount;
  }
  // An engine without an entry in Minted has issued nothing and counts as 0.
  const auto minted = [&](const char* engine) {
    auto it = chain.state().Minted.find(engine);
    return it == chain.state().Minted.end() ? int64_t{0} : it->second;
  };
  console.out << strprintf("Recipient: %s\nRecipient balance: %s KRL\n", receiver.value.Address.c_str(),
                           formatAmount(balance).c_str());
  console.out << strprintf("Issued Bitcoin-engine: %s KRL\n", formatAmount(minted(kEngineBitcoin)).c_str());
  console.out << strprintf("Issued DigiByte-engine: %s KRL\n", formatAmount(minted(kEngineDigibyte)).c_str());
  console.out << strprintf("Local 2-engine confirmation checkpoint: block #%lld (EXPERIMENTAL, NOT FINALITY)\n",
                           static_cast<long long>(chain.lockedHeight()));
  console.out << strprintf("This demo does not provide Bitcoin/DigiByte Core consensus or production security.\n");
  console.out.flush();
  return Error();
}

Command demoCommand() {
  return makeCommand<NoOptions>({
      .name = "demo",
      .summary = "Runs the offline consensus demonstration: two wallets, four blocks, one signed payment.",
      .example = "Kestrel-Core demo",
      .handler = [](const NoOptions&, const Console& c) { return cmdDemo(c); },
  });
}

}  // namespace kestrel
