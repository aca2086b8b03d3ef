// Files of a data directory: the one durable writer through which every file is written
// (a temporary file flushed to disk, renamed over the old one, the directory flushed),
// whole-file reads and directory creation. No function here logs or prints.
//
//   if (Error err = writeAtomic(dir + "/notes.json", bytes, 0600)) return err;
//   Result<std::string> back = readFile(dir + "/notes.json");   // notFound() when absent
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrel {

// Indents canonical JSON bytes and writes them with writeAtomic at 0600.
Error savePrivateJSON(const std::string& path, std::string_view canonicalJSON);
// Writes data to path + ".new" (flushed to disk), renames it over path and flushes the
// directory. Missing directories are created with 0700.
Error writeAtomic(const std::string& path, std::string_view data, unsigned permission);
// Creates a directory and its missing ancestors with 0700; existing ones stay as they are.
Error makeDirs(const std::string& path);
// Reads a whole file (Error::notFound() when it does not exist).
Result<std::string> readFile(const std::string& path);

}  // namespace kestrel
