// Writing the chain file of the 30,000-block fixture once per new block: the whole file
// encoded and written (what every block cost when the file was rewritten from the blocks)
// against the chain file writer, which copies the bytes of the blocks already on disk and
// encodes the new one only. Both write durably (fsync) into a temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/chain_file.h"
#include "store/chain_writer.h"
#include "support/base/paths.h"

namespace kestrel {

namespace {

namespace fs = std::filesystem;

const std::vector<BlockPtr>& fixtureBlocks() {
  static const std::vector<BlockPtr> blocks = [] {
    Result<std::vector<BlockPtr>> read =
        readChainFile(kestrel::test::fixturesDir() + "/chain-30000/chain.TESTNET.json");
    return read.err ? std::vector<BlockPtr>() : read.value;
  }();
  return blocks;
}

std::string scratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "kestrel-bench-XXXXXX").string();
  const char* made = ::mkdtemp(tmpl.data());
  return made ? std::string(made) : std::string();
}

// The first blocks of the fixture, up to 100 below its top; each iteration adds one.
constexpr size_t kStartBelowTop = 100;

void BM_ChainFileWholeRewrite(benchmark::State& st) {
  const std::vector<BlockPtr>& all = fixtureBlocks();
  const std::string dir = scratchDir();
  if (all.size() <= kStartBelowTop || dir.empty()) {
    st.SkipWithError("no fixture or no scratch directory");
    return;
  }
  size_t n = all.size() - kStartBelowTop;
  for (auto _ : st) {
    ++n;
    const std::vector<BlockPtr> blocks(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    if (Error err = saveChainFile(dir + "/chain.TESTNET.json", blocks)) st.SkipWithError(err.message().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ChainFileWholeRewrite)
    ->Iterations(25)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ChainFileWriterNextBlock(benchmark::State& st) {
  const std::vector<BlockPtr>& all = fixtureBlocks();
  const std::string dir = scratchDir();
  if (all.size() <= kStartBelowTop || dir.empty()) {
    st.SkipWithError("no fixture or no scratch directory");
    return;
  }
  size_t n = all.size() - kStartBelowTop;
  ChainFileWriter writer(dir + "/chain.TESTNET.json");
  if (Error err = writer.write(std::vector<BlockPtr>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)))) {
    st.SkipWithError(err.message().c_str());
  }
  for (auto _ : st) {
    ++n;
    const std::vector<BlockPtr> blocks(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    if (Error err = writer.write(blocks)) st.SkipWithError(err.message().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ChainFileWriterNextBlock)
    ->Iterations(25)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace kestrel

BENCHMARK_MAIN();
