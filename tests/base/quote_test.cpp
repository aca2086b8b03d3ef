#include <gtest/gtest.h>

#include "base/strings.h"

namespace kestrel {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesLikeGoQuote) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"Help", R"("Help")"},
      {"a b~", R"("a b~")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // printable UTF-8 stays as it is, U+FFFD included when validly encoded
      {"h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
       "\"h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      // invalid UTF-8: each offending byte as \xNN
      {"\xFF", R"("\xff")"},
      {"\xC3", R"("\xc3")"},
      {"\xC3(", R"("\xc3(")"},
      {"\xC0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xE6\x97", R"("\xe6\x97")"},                  // truncated
      // valid but not printable: C1 controls, other spaces, format, private use, unassigned
      {"\xC2\x80", R"("\u0080")"},
      {"\xC2\x9F", R"("\u009f")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xC2\xAD", R"("\u00ad")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xE3\x80\x80", R"("\u3000")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xCD\xB8", R"("\u0378")"},
      {"\xEF\xBF\xBF", R"("\uffff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"a\"b\\c\x01", R"("a\"b\\c\x01")"},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

}  // namespace
}  // namespace kestrel
