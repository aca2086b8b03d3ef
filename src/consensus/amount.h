// Part of the consensus library: the ledger's rules as pure functions, with no I/O, no
// concurrency and no clock of their own (callers pass the time in).
//
// KRL amounts: the unit, the supply cap, and the decimal text of the command line and of
// reports.
//
//   Result<int64_t> units = parseAmount("1.5");    // 150000000
//   std::string text = formatAmount(units.value);  // "1.50000000"
//
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrel {

inline constexpr int64_t kUnitsPerCoin = 100000000;
inline constexpr int64_t kTotalSupplyCap = 4200000000000000;

// Whole coins of at most 8 digits (no leading zero) and an optional fraction of 1-8
// digits. kInvalid: "invalid KRL amount", "invalid fractional KRL amount", "amount outside
// accepted range".
Result<int64_t> parseAmount(std::string_view text);
// "%d.%08d" of whole coins and fraction.
std::string formatAmount(int64_t amount);

}  // namespace kestrel
