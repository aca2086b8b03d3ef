// Kestrel Core entry point: runs the command named on the command line and turns its error
// into one "ERROR: <text>" line on standard error and exit status 1.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "main/run.h"

int main(int argc, char** argv) {
  // Line-buffered standard output, so a long-running node's console text shows up promptly
  // even through a pipe; standard error is unbuffered already.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  std::vector<std::string> args(argv, argv + argc);
  kestrel::Error err = kestrel::run(args);

  std::cout.flush();
  std::fflush(stdout);
  if (err) {
    std::string line = "ERROR: " + err.message() + "\n";
    std::cerr.flush();
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}
