// A Console (main/command.h) over two string streams, for tests that read what a command
// wrote to its output and to its error stream.
//
//   test::StringConsole console;
//   ASSERT_FALSE(cmdStatus(console, rpc));
//   EXPECT_EQ(console.out.str(), expected);
//
// Ownership: the streams live as long as the StringConsole. Not thread-safe: one command
// at a time.
#pragma once

#include <sstream>

#include "main/command.h"

namespace kestrel::test {

struct StringConsole {
  std::ostringstream out;
  std::ostringstream err;
  const Console console{out, err};

  operator const Console&() const { return console; }  // NOLINT: passed where a Console is asked for
};

}  // namespace kestrel::test
