// The fixture of the chain tests (replay, fork choice, the chain file): two miners with
// fixed wallets, so competing chains can be built from the same start. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/consensus/ledger_builder.h"

namespace kestrel::test {

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    minerA = walletFromSeed(21).Address;
    minerB = walletFromSeed(22).Address;
  }
  std::string minerA, minerB;
};

}  // namespace kestrel::test
