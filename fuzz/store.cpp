// libFuzzer target: the loaders of the data directory's files.
//
// The first input byte picks the file; the rest is written to a temporary file and loaded:
//   chain (loadChain with a fixed clock): a chain that loads is saved again with
//     saveChainFile and must load back to the same height and tip;
//   wallet (loadWallet): a wallet that loads passes checkWallet and its canonical bytes
//     decode to the same wallet;
//   pins (loadPins, and decodePins on the same bytes): both agree, and the canonical
//     bytes of a table decode to the same table.
// Any violated property aborts.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "consensus/chain.h"
#include "consensus/wallet.h"
#include "fuzz_support.h"
#include "store/chain_file.h"
#include "store/pins_file.h"
#include "store/wallet_file.h"

using namespace kestrel;
using kestrel::fuzz::require;

namespace {

// The chain's clock, fixed so that a run is repeatable: a year after the seed blocks were
// mined, so their timestamps all lie in the past.
constexpr int64_t kNow = 1830000000;

const std::string& scratchDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/kestrel-fuzz-store-XXXXXX";
    require(::mkdtemp(tmpl) != nullptr, "mkdtemp failed");
    return std::string(tmpl);
  }();
  // Removed when libFuzzer ends the process with exit(); a crash leaves it behind.
  static const bool cleanup = [] {
    return std::atexit([] {
             std::error_code ec;
             std::filesystem::remove_all(dir, ec);
           }) == 0;
  }();
  (void)cleanup;
  return dir;
}

std::string writeInput(const std::string& name, std::string_view bytes) {
  const std::string path = scratchDir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  require(out.good(), "cannot write the input file");
  return path;
}

void chain(std::string_view bytes) {
  const std::string path = writeInput("chain.TESTNET.json", bytes);
  Result<Chain> c = loadChain(path, kNow);
  if (c.err) return;
  const std::string again = scratchDir() + "/saved.chain.json";
  Error err = saveChainFile(again, c.value.blocks());
  require(!err, "saveChainFile failed", err.message());
  Result<Chain> back = loadChain(again, kNow);
  require(!back.err, "a saved chain does not load", back.err.message());
  require(back.value.height() == c.value.height() && back.value.tip() == c.value.tip(),
          "a saved chain loads as another chain");
}

void wallet(std::string_view bytes) {
  const std::string path = writeInput("wallet.TESTNET.json", bytes);
  Result<WalletFile> w = loadWallet(path);
  if (w.err) return;
  Error check = checkWallet(w.value);
  require(!check, "loadWallet returned a wallet that checkWallet refuses", check.message());
  const std::string canonical = encodeWallet(w.value);
  WalletFile back;
  Error err = decodeWallet(canonical, back);
  require(!err, "a wallet's canonical bytes do not decode", canonical);
  require(back == w.value, "a wallet's canonical bytes decode to another wallet", canonical);
}

void pins(std::string_view bytes) {
  const std::string path = writeInput("peer-pins.json", bytes);
  Result<PinTable> loaded = loadPins(path);
  Result<PinTable> decoded = decodePins(bytes);
  require(loaded.err.code() == decoded.err.code(), "loadPins and decodePins disagree on the same bytes");
  if (decoded.err) return;
  require(loaded.value == decoded.value, "loadPins and decodePins read different tables");
  const std::string canonical = encodePins(decoded.value);
  Result<PinTable> back = decodePins(canonical);
  require(!back.err, "a pin table's canonical bytes do not decode", canonical);
  require(back.value == decoded.value, "a pin table's canonical bytes decode to another table", canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  switch (mode % 3) {
    case 0: chain(in.rest()); break;
    case 1: wallet(in.rest()); break;
    case 2: pins(in.rest()); break;
  }
  return 0;
}
