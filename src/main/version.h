// The program's version, set once in CMakeLists.txt (project VERSION) and compiled into
// version.cpp only. Constant data: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrel {

// "0.2.0": the release number alone.
std::string_view programVersion();
// The line printed by "version" and "--version": "Kestrel-Core 0.2.0 (testnet)".
std::string versionLine();

}  // namespace kestrel
