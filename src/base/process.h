// Child processes, always started from an argument vector, never through a shell.
//
// Every child starts with a clean state, whatever the program or the calling thread has
// set up for itself: no blocked signals, default signal dispositions, and no open
// descriptors but the three standard ones (descriptors other threads opened without
// close-on-exec included).
//
//   std::string gpg = lookPath("gpg");
//   if (gpg.empty()) return Error(ErrorCode::kNotFound, "gpg not found");
//   ProcessOutput run = runCaptured(gpg, {"gpg", "--version"}, environmentWith("LC_ALL", "C"));
//   if (run.err) return Error::wrap("gpg: " + run.err.message(), run.err);
//
// Thread-safe: any number of threads may start and wait for children at once. Every
// function waits for (and so reaps) the child it started.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kestrel {

// The absolute path of an executable file named `name` in a directory of $PATH, or ""
// when there is none. Empty and relative $PATH entries are skipped: they name the current
// directory, and a program found there is not taken.
std::string lookPath(const std::string& name);

// The program's environment ("NAME=value" strings) with every entry for `name` left out
// and "name=value" added last.
std::vector<std::string> environmentWith(const std::string& name, const std::string& value);

// What a captured run gives back.
struct ProcessOutput {
  // Standard output and error as the child wrote them (one pipe, so interleaved as
  // written). Kept when the run failed.
  std::string output;
  // A start failure ("fork/exec <path>: <reason>"), a wait failure ("wait: <reason>") or
  // an unsuccessful end ("exit status 2", "signal: killed"); success otherwise.
  Error err;
};

// Runs the program at `path` with argv (argv[0] included) and the environment `env`,
// standard input from /dev/null and standard output and error into one pipe, reads that
// pipe to its end and waits for the child.
ProcessOutput runCaptured(const std::string& path, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env);

// Starts argv[0] (a name without a slash is searched for on $PATH the way posix_spawnp
// searches) with the program's environment and its standard input, output and error, and
// waits for it to end. Returns the start failure ("fork/exec <name>: <reason>"), or an
// unsuccessful end as runCaptured reports it. argv must not be empty.
Error runAttached(const std::vector<std::string>& argv);

// Raises this process's soft limit on open files to its hard limit (at most 1,048,576),
// so that a server with many idle connections does not run out of descriptors at the
// common default of 1,024. Best effort: nothing changes when the limit cannot be read
// or set.
void raiseOpenFileLimit();

// glibc reads its tunables once, when a process starts. When the kernel gives transparent
// huge pages only on request ("madvise" mode) and GLIBC_TUNABLES does not name
// glibc.malloc.hugetlb yet, replaces this process by `exe` with the same `argv` and
// glibc.malloc.hugetlb=1 added to GLIBC_TUNABLES, so that malloc asks for huge pages: a
// 30,000-block chain fills a heap of over 100 MB, and first touching it in 4 KiB pages
// costs about a quarter of its load. Call it first thing in main, before any thread
// starts. Returns, changing nothing, when it does not apply or the exec fails.
void reexecWithHugePageHeap(const char* exe, char** argv);

}  // namespace kestrel
