// Where the tests find what lies outside the test binary: the shared fixtures (the long
// chain and its wallets), the shared test vectors, the source tree and the built program.
// The paths of this clone are compiled into one generated source of the testing library
// (paths.cpp.in), so no test source carries them on its compile line and a fresh clone
// reuses the compiler cache for every test.
//
//   std::ifstream in(test::fixturesDir() + "/chain-30000/chain.TESTNET.json");
//   test::Program node(dir, {"run"});   // starts test::binaryPath()
//
// The strings live for the whole process; thread-safe.
#pragma once

#include <string>

namespace kestrel::test {

// The shared fixtures folder (chain-30000/ ...).
const std::string& fixturesDir();
// The folder of the shared test vectors.
const std::string& vectorsDir();
// The root of the source tree (scripts/, assets/, tests/ ...).
const std::string& sourceDir();
// The built program, Kestrel-Core.
const std::string& binaryPath();

}  // namespace kestrel::test
