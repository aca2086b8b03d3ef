// Amount text: parsing and formatting.
#include "consensus/amount.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrel {
namespace {

// One coin is 100000000 units, so a fraction has at most eight digits and shorter ones are padded:
// 0.00001 becomes 1000. A failed parse must return 0 along with its error.
TEST(Amount, ParseAmount) {
  struct Case {
    const char* text;
    int64_t want;
    const char* err;
  };
  // The message depends on which step fails. 42000001 fails on its whole part, while
  // 42000000.00000001 passes both parts and fails on the total. A second point, as in 1.2.3, is an
  // invalid amount, but a stray letter, as in 1.5a, is an invalid fraction.
  const char* kInvalid = "invalid KRL amount";
  const char* kFraction = "invalid fractional KRL amount";
  const char* kRange = "amount outside accepted range";
  const std::vector<Case> cases = {
      {"1.25000000", 125000000, nullptr},
      {"1.25", 125000000, nullptr},
      {"1.250", 125000000, nullptr},
      {"1", 100000000, nullptr},
      {"0.00000001", 1, nullptr},
      {"0.5", 50000000, nullptr},
      {"0.00001", 1000, nullptr},
      {"42000000", 4200000000000000, nullptr},
      {"41999999.99999999", 4199999999999999, nullptr},
      {"10.1", 1010000000, nullptr},
      {"0", 0, kRange},
      {"0.0", 0, kRange},
      {"0.00000000", 0, kRange},
      {"42000000.00000001", 0, kRange},
      {"1.", 0, kFraction},
      {"1.000000001", 0, kFraction},
      {"1.5a", 0, kFraction},
      {"1.-5", 0, kFraction},
      {"1. 5", 0, kFraction},
      {".5", 0, kInvalid},
      {"", 0, kInvalid},
      {".", 0, kInvalid},
      {"+1", 0, kInvalid},
      {"-1", 0, kInvalid},
      {" 1", 0, kInvalid},
      {"1 ", 0, kInvalid},
      {"01", 0, kInvalid},
      {"00", 0, kInvalid},
      {"1,5", 0, kInvalid},
      {"1e3", 0, kInvalid},
      {"0x10", 0, kInvalid},
      {"1.2.3", 0, kInvalid},
      {"1..", 0, kInvalid},
      {"42000001", 0, kInvalid},
      {"99999999.5", 0, kInvalid},  // the whole part fails before the fraction
      {"99999999999999999999999", 0, kInvalid},
      {"\xd9\xa1", 0, kInvalid},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) {
    auto r = parseAmount(c.text);
    // Checked for failures too, so a partly parsed number cannot leak out.
    EXPECT_EQ(r.value, c.want) << c.text;
    if (c.err == nullptr) {
      EXPECT_FALSE(r.err) << c.text << ": " << r.err.message();
    } else {
      EXPECT_EQ(r.err.message(), c.err) << c.text;
      EXPECT_TRUE(r.err.is(ErrorCode::kInvalid)) << c.text;
    }
  }
}

// All eight decimals are written, with zeros kept on both sides: 1000 units give 0.00001000, and
// 123456789012 splits into 1234 and 56789012.
TEST(Amount, FormatAmount) {
  EXPECT_EQ(formatAmount(250000000), "2.50000000");
  EXPECT_EQ(formatAmount(1000), "0.00001000");
  EXPECT_EQ(formatAmount(0), "0.00000000");
  EXPECT_EQ(formatAmount(1), "0.00000001");
  EXPECT_EQ(formatAmount(4200000000000000), "42000000.00000000");
  EXPECT_EQ(formatAmount(123456789012), "1234.56789012");
}

}  // namespace
}  // namespace kestrel
