// Cost of the OpenPGP operations of a peer handshake, each a gpg process or three:
// key inspection, challenge signing, signature verification, and a full pair of proofs
// (each side signs, inspects the other's key and verifies the other's signature).
// Times are wall-clock: the work happens in child processes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "pgp/identity.h"

namespace {

using kestrel::PGPIdentity;

std::string gArea;
PGPIdentity gA, gB;

void BM_ImportedFingerprint(benchmark::State& state) {
  for (auto _ : state) {
    auto r = kestrel::importedFingerprint(gA.Public);
    if (r.err || r.value != gA.Fingerprint) state.SkipWithError("importedFingerprint failed");
  }
}

void BM_Sign(benchmark::State& state) {
  const std::string payload(512, 't');
  for (auto _ : state) {
    auto r = gA.sign(payload);
    if (r.err) state.SkipWithError("Sign failed");
  }
}

void BM_VerifyPGP(benchmark::State& state) {
  const std::string payload(512, 't');
  auto sig = gA.sign(payload);
  for (auto _ : state) {
    if (kestrel::verifyPGP(gA.Public, gA.Fingerprint, sig.value, payload)) state.SkipWithError("verify failed");
  }
}

// One side's share of the proofs: sign the transcript, inspect the peer's key, verify the peer.
bool side(const PGPIdentity& self, const PGPIdentity& peer, const std::string& transcript, std::string& mySig,
          const std::string& peerSig) {
  auto s = self.sign(transcript);
  if (s.err) return false;
  mySig = s.value;
  auto f = kestrel::importedFingerprint(peer.Public);
  if (f.err) return false;
  return !kestrel::verifyPGP(peer.Public, f.value, peerSig, transcript);
}

void BM_ProofPair(benchmark::State& state) {
  const std::string transcript(512, 'x');
  std::string sigA = gA.sign(transcript).value, sigB = gB.sign(transcript).value;
  for (auto _ : state) {
    if (!side(gA, gB, transcript, sigA, sigB) || !side(gB, gA, transcript, sigB, sigA)) {
      state.SkipWithError("proof failed");
    }
  }
}

BENCHMARK(BM_ImportedFingerprint)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Sign)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_VerifyPGP)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ProofPair)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/pgpbench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  gArea = tmpl;
  auto a = kestrel::setupPGP(gArea + "/a");
  auto b = kestrel::setupPGP(gArea + "/b");
  int rc = 1;
  if (a.err || b.err) {
    std::fprintf(stderr, "setup: %s%s\n", a.err.message().c_str(), b.err.message().c_str());
  } else {
    gA = a.value;
    gB = b.value;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rc = 0;
  }
  for (const char* home : {"/a/gpg-node-identity", "/b/gpg-node-identity"}) {
    if (kestrel::Error err = kestrel::stopAgent(gArea + home)) {
      std::fprintf(stderr, "stopping gpg-agent: %s\n", err.message().c_str());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(gArea, ec);
  return rc;
}
