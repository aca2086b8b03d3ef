// Part of the store library: the durable files of a node's data directory, written
// atomically and read whole. No function of the store logs or prints; errors are returned.
//
// The one durable writer through which every file is written (a temporary file flushed to
// disk, renamed over the old one, the directory flushed), whole-file reads and directory
// creation. Thread-safe; callers order concurrent writes of one file themselves.
//
//   if (Error err = writeAtomic(dir + "/notes.json", bytes, 0600)) return err;
//   Result<std::string> back = readFile(dir + "/notes.json");   // notFound() when absent
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrel {

// Indents canonical JSON bytes and writes them with writeAtomic at 0600.
Error savePrivateJSON(const std::string& path, std::string_view canonicalJSON);
// Writes data to path + ".new" (flushed to disk), renames it over path and flushes the
// directory. Missing directories are created with 0700. When writing the ".new" file
// fails it is removed; when only the rename fails, the complete ".new" file stays.
Error writeAtomic(const std::string& path, std::string_view data, unsigned permission);
// The same with the bytes written by `fill` into the open temporary file (its descriptor,
// at offset 0): for files too large to hold in memory at once. An error from `fill` is
// returned as it is, and the temporary file removed.
Error writeAtomicWith(const std::string& path, unsigned permission, const std::function<Error(int fd)>& fill);
// Writes all of data to fd ("write <name>: ..." on failure).
Error writeAll(int fd, std::string_view data, const std::string& name);
// Creates a directory and its missing ancestors with 0700; existing ones stay as they are.
Error makeDirs(const std::string& path);
// Reads a whole file (Error::notFound() when it does not exist).
Result<std::string> readFile(const std::string& path);

// What readFileCapped accepts at a path.
struct FileLimits {
  // Larger files are refused before a byte is read: kInvalid "<path>: larger than N bytes".
  size_t maxBytes = 0;
  // Whether a symbolic link as the last part of the path is followed. Files the node
  // writes itself are never links (the atomic writer renames a regular file over them),
  // so there a link is refused: kInvalid "<path>: a symbolic link, not a file".
  bool followFinalLink = false;
};
// Reads a whole regular file without ever waiting on it or reading more than the limit:
// opened non-blocking (a FIFO or device cannot hold the caller), then it must be a regular
// file ("<path>: not a regular file (a directory)", kInvalid) within the size limit, and a
// file that grows while it is read is refused at the limit too. Absent: Error::notFound().
//
//   Result<std::string> bytes = readFileCapped(dir.mempoolFile(), {.maxBytes = kMaxMempoolFileBytes});
Result<std::string> readFileCapped(const std::string& path, FileLimits limits);
// The same checks without the read: a descriptor (the caller's to close, blocking reads
// again irrelevant for a regular file) of a regular file within the size limit when
// opened. A reader must still stop at the limit, as the file may grow meanwhile.
Result<int> openFileCapped(const std::string& path, FileLimits limits);

// How a loader reports a file whose bytes do not decode as JSON of the expected shape.
enum class DecodeErrors {
  kAsRead,  // the JSON reader's error, unchanged
  kNamed,   // "<path>: <the reader's error> (<what to try>)", of the reader error's kind and
            // wrapping it: what the commands show, since the reader's text names no file
};

// The kNamed form of a decoding error of the file at path.
Error namedDecodeError(const std::string& path, const Error& err, std::string_view advice);

}  // namespace kestrel
