// libFuzzer target: KRL amounts, command-line flag values and whole command lines.
//
// The first input byte picks the reader; the rest is its text:
//   amounts: parseAmount; an accepted amount formats (formatAmount) and parses back to
//     itself; and formatAmount of any amount in range (8 bytes) parses back to it;
//   flag values: parseFlagInt, parseFlagBool and parseFlagDuration, each of whose
//     accepted values reads back to itself from its canonical text (decimal, "true" /
//     "false", formatDuration); and formatDuration of any duration (8 bytes) parses back;
//   command lines: run() with recording handlers over arguments split at NUL bytes.
// Any violated property aborts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/amount.h"
#include "fuzz_support.h"
#include "main/command.h"
#include "main/commands.h"
#include "main/flags.h"
#include "main/run.h"

using namespace kestrel;
using kestrel::fuzz::require;

namespace {

int64_t int64From(std::string_view bytes) {
  uint64_t v = 0;
  std::memcpy(&v, bytes.data(), std::min<size_t>(bytes.size(), sizeof v));
  return static_cast<int64_t>(v);
}

void amountText(std::string_view text) {
  Result<int64_t> a = parseAmount(text);
  if (a.err) return;
  require(a.value >= 1 && a.value <= kTotalSupplyCap, "parseAmount accepted an amount out of range", text);
  const std::string formatted = formatAmount(a.value);
  Result<int64_t> back = parseAmount(formatted);
  require(!back.err && back.value == a.value, "parseAmount(formatAmount(a)) != a", formatted);
}

void amountValue(std::string_view bytes) {
  const uint64_t raw = static_cast<uint64_t>(int64From(bytes));
  const int64_t amount = 1 + static_cast<int64_t>(raw % static_cast<uint64_t>(kTotalSupplyCap));
  const std::string formatted = formatAmount(amount);
  Result<int64_t> back = parseAmount(formatted);
  require(!back.err && back.value == amount, "formatAmount does not parse back", formatted);
}

void intText(std::string_view text) {
  Result<int64_t> v = parseFlagInt(text);
  if (v.err) return;
  Result<int64_t> back = parseFlagInt(std::to_string(v.value));
  require(!back.err && back.value == v.value, "parseFlagInt of its decimal text differs", text);
}

void boolText(std::string_view text) {
  Result<bool> v = parseFlagBool(text);
  if (v.err) return;
  Result<bool> back = parseFlagBool(v.value ? "true" : "false");
  require(!back.err && back.value == v.value, "parseFlagBool of its canonical text differs", text);
}

void durationText(std::string_view text) {
  Result<std::chrono::nanoseconds> d = parseFlagDuration(text);
  if (d.err) return;
  const std::string formatted = formatDuration(d.value);
  Result<std::chrono::nanoseconds> back = parseFlagDuration(formatted);
  require(!back.err && back.value == d.value, "parseFlagDuration(formatDuration(d)) != d", formatted);
}

void durationValue(std::string_view bytes) {
  const std::chrono::nanoseconds d(int64From(bytes));
  const std::string formatted = formatDuration(d);
  Result<std::chrono::nanoseconds> back = parseFlagDuration(formatted);
  require(!back.err && back.value == d, "formatDuration does not parse back", formatted);
}

void commandLine(std::string_view bytes) {
  std::vector<std::string> args{"Kestrel-Core"};
  size_t at = 0;
  while (at <= bytes.size() && args.size() < 64) {
    size_t nul = bytes.find('\0', at);
    if (nul == std::string_view::npos) nul = bytes.size();
    args.emplace_back(bytes.substr(at, nul - at));
    at = nul + 1;
  }
  // Every command that would act (run a node, touch files, reach a node) counts instead.
  int calls = 0;
  std::vector<Command> table = allCommands();
  auto count = [&]<class Options>(const char* name) {
    setHandler<Options>(table, name, [&](const Options&, const Console&) {
      ++calls;
      return Error();
    });
  };
  count.operator()<NoOptions>("demo");
  count.operator()<StartOptions>("start");
  count.operator()<MineOptions>("mine");
  count.operator()<WalletOptions>("wallet");
  count.operator()<ValidateOptions>("validate");
  count.operator()<SendOptions>("send");
  count.operator()<StatusOptions>("status");
  count.operator()<NoOptions>("project-key");
  count.operator()<VerifyReleaseOptions>("verify-release");
  count.operator()<RepairChainOptions>("repair-chain");
  count.operator()<ConsolidateOptions>("consolidate");
  count.operator()<TxOptions>("tx");
  std::ostringstream out, err;
  Error result = run(args, table, out, err);
  require(calls <= 1, "run called more than one handler");
  // A handler's success is the run's success; a refused command line calls none.
  if (calls == 0) require(static_cast<bool>(result) || !out.str().empty(), "run did nothing and reported nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const std::string_view text = in.rest();
  switch (mode % 8) {
    case 0: amountText(text); break;
    case 1: amountValue(text); break;
    case 2: intText(text); break;
    case 3: boolText(text); break;
    case 4: durationText(text); break;
    case 5: durationValue(text); break;
    case 6:
    case 7: commandLine(text); break;
  }
  return 0;
}
