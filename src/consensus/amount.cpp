// Amount text: parsing and formatting.
#include "consensus/amount.h"

#include "base/strings.h"

namespace kestrel {

namespace {
// The whole-coin part of kTotalSupplyCap: 42000000 * 100000000 units is 4200000000000000.
constexpr int64_t kMaxWholeCoins = 42000000;
}  // namespace

// Splits at the first dot, reads both sides digit by digit, then joins them as units. "1.5" gives
// whole 1 and fraction 5, padded to 50000000, so 150000000. Signs, spaces and exponents fail the
// digit tests.
Result<int64_t> parseAmount(std::string_view text) {
  const Error invalid(ErrorCode::kInvalid, "invalid KRL amount");
  const Error invalidFraction(ErrorCode::kInvalid, "invalid fractional KRL amount");

  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  bool hasFraction = dot != std::string_view::npos;
  std::string_view fraction = hasFraction ? text.substr(dot + 1) : std::string_view();
  if (hasFraction && fraction.find('.') != std::string_view::npos) return Result<int64_t>(0, invalid);

  // Eight digits at most keep wholeValue below 100000000, so neither this loop nor the later
  // multiplication by kUnitsPerCoin can overflow int64_t.
  if (whole.empty() || whole.size() > 8) return Result<int64_t>(0, invalid);
  if (whole.size() > 1 && whole[0] == '0') return Result<int64_t>(0, invalid);
  int64_t wholeValue = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return Result<int64_t>(0, invalid);
    wholeValue = wholeValue * 10 + (c - '0');
  }
  if (wholeValue > kMaxWholeCoins) return Result<int64_t>(0, invalid);

  int64_t fractionValue = 0;
  if (hasFraction) {
    if (fraction.empty() || fraction.size() > 8) return Result<int64_t>(0, invalidFraction);
    for (char c : fraction) {
      if (c < '0' || c > '9') return Result<int64_t>(0, invalidFraction);
      fractionValue = fractionValue * 10 + (c - '0');
    }
    // Scales a short fraction to eight places: "25" becomes 25000000, while "00000025" stays 25.
    for (size_t i = fraction.size(); i < 8; ++i) fractionValue *= 10;
  }

  int64_t amount = wholeValue * kUnitsPerCoin + fractionValue;
  // Catches what the separate parts let through: "0.0" is below one unit, and "42000000.00000001"
  // is one unit above the cap.
  if (amount < 1 || amount > kTotalSupplyCap) {
    return Result<int64_t>(0, Error(ErrorCode::kInvalid, "amount outside accepted range"));
  }
  return amount;
}

std::string formatAmount(int64_t amount) {
  return strprintf("%lld.%08lld", static_cast<long long>(amount / kUnitsPerCoin),
                   static_cast<long long>(amount % kUnitsPerCoin));
}

}  // namespace kestrel
