// Kestrel Core entry point: runs the command named on the command line and turns its error
// into one "ERROR: <text>" line on standard error and exit status 1.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/exit.h"
#include "base/process.h"
#include "main/run.h"

int main(int argc, char** argv) {
  // The heap of a loaded chain on huge pages (one re-execution; see the function).
  kestrel::reexecWithHugePageHeap("/proc/self/exe", argv);
  // Large blocks (long peer lines, big answers) go back to the system once freed.
  kestrel::settleAllocator();

  // Line-buffered standard output, so a long-running node's console text shows up promptly
  // even through a pipe; standard error is unbuffered already.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  // The process ends with _Exit below: what a command built need not be freed first.
  kestrel::exitWithoutFreeing();
  std::vector<std::string> args(argv, argv + argc);
  kestrel::Error err = kestrel::run(args, std::cout, std::cerr);

  std::cout.flush();
  std::fflush(stdout);
  int status = 0;
  if (err) {
    std::string line = "ERROR: " + err.message() + "\n";
    std::cerr.flush();
    std::fwrite(line.data(), 1, line.size(), stderr);
    status = 1;
  }
  // A stopped node returns while its sessions and servers may still run on other threads:
  // end the process at once instead of running static destructors underneath them.
  std::fflush(nullptr);
  std::_Exit(status);
}
