// The gpg tests' environment: one private temporary area per test process, the node
// identity and a second key (with a signing subkey) made on first use, and the final
// checks that no file and no gpg-agent was left behind.
//
// Example:
//   const PGPIdentity& id = env().identity();
//   EXPECT_THAT(leftovers(), IsEmpty());
//
// Ownership: the environment is registered with GoogleTest once per test binary, which
// owns it; it owns the area, the keys and the list of homes whose agents it stops.
// Thread-safety: none; used from the test thread only.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pgp/gpg.h"
#include "pgp/identity.h"
#include "support/pgp/gpg_home.h"

namespace kestrel {

// A key made directly with gpg for the tests: an Ed25519 primary key and, optionally, an
// Ed25519 signing subkey.
struct TestKey {
  std::string home;
  std::string fpr;
  std::string subFpr;
  std::string pub;
};

// One private temporary area per test process, the node identity and a second key made
// on first use, and the final checks that nothing was left behind.
class GpgEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { area_ = std::make_unique<test::PrivateTempArea>(); }
  void TearDown() override {
    // Homes are registered before anything is made in them, so a test that failed half
    // way still has its agent stopped here; a home that never came to be has none.
    for (const auto& home : homes_) {
      if (std::filesystem::exists(home)) {
        EXPECT_FALSE(stopAgent(home)) << home;
      }
    }
    EXPECT_THAT(test::kestrelEntries(area_->path()), ::testing::IsEmpty());
    EXPECT_THAT(test::agentsUnder(area_->path()), ::testing::IsEmpty());
    area_.reset();
  }

  static GpgEnvironment& get() { return *instance; }
  const std::string& area() const { return area_->path(); }
  void ownHome(const std::string& home) { homes_.push_back(home); }

  const PGPIdentity& identity() {
    if (!identity_) {
      ownHome(area() + "/node one/data/gpg-node-identity");
      Result<PGPIdentity> id = setupPGP(area() + "/node one/data");
      EXPECT_FALSE(id.err) << id.err.message();
      identity_ = std::make_unique<PGPIdentity>(id.value);
    }
    return *identity_;
  }

  // A second key with a signing subkey, in its own home.
  const TestKey& other() {
    if (!other_) {
      TestKey k;
      std::string dir = area() + "/other";
      ::mkdir(dir.c_str(), 0700);
      k.home = dir + "/gnupg";
      ::mkdir(k.home.c_str(), 0700);
      ownHome(k.home);
      const std::vector<std::string> pass = {"--pinentry-mode", "loopback", "--passphrase", ""};
      auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> a = pass;
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
      };
      Result<std::string> r =
          gpgRun(k.home, with({"--quick-generate-key", "Other Test Key <other@test.invalid>", "ed25519", "sign", "0"}));
      EXPECT_FALSE(r.err) << r.err.message();
      std::vector<std::string> fprs = parseFingerprints(gpgRun(k.home, {"--with-colons", "--list-keys"}).value);
      EXPECT_EQ(fprs.size(), 1u);
      k.fpr = fprs.at(0);
      r = gpgRun(k.home, with({"--quick-add-key", k.fpr, "ed25519", "sign", "0"}));
      EXPECT_FALSE(r.err) << r.err.message();
      fprs = parseFingerprints(gpgRun(k.home, {"--with-colons", "--list-keys"}).value);
      EXPECT_EQ(fprs.size(), 2u);
      k.subFpr = fprs.at(1);
      k.pub = gpgRun(k.home, {"--armor", "--export", k.fpr}).value;
      other_ = std::make_unique<TestKey>(k);
    }
    return *other_;
  }

  static GpgEnvironment* instance;

 private:
  std::unique_ptr<test::PrivateTempArea> area_;
  std::unique_ptr<PGPIdentity> identity_;
  std::unique_ptr<TestKey> other_;
  std::vector<std::string> homes_;
};

inline GpgEnvironment* GpgEnvironment::instance =
    static_cast<GpgEnvironment*>(::testing::AddGlobalTestEnvironment(new GpgEnvironment));

inline GpgEnvironment& env() { return GpgEnvironment::get(); }

inline std::vector<std::string> leftovers() { return test::kestrelEntries(env().area()); }

}  // namespace kestrel
