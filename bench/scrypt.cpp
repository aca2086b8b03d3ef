// The "digibyte" header hash against OpenSSL's scrypt with the same parameters and input.
// Compare items_per_second of the two cases of one run.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>

#include "scrypt/scrypt.h"

namespace {

std::string header350() {
  std::string h(350, '\0');
  for (size_t i = 0; i < h.size(); i++) h[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return h;
}

void BM_ScryptHeader32(benchmark::State& state) {
  std::string h = header350();
  unsigned char out[32];
  uint32_t nonce = 0;
  for (auto _ : state) {
    h[100] = static_cast<char>(nonce++);
    kestrel::scryptHeader32(h, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScryptHeader32);

void BM_OpenSslScrypt(benchmark::State& state) {
  std::string h = header350();
  unsigned char out[32];
  uint32_t nonce = 0;
  for (auto _ : state) {
    h[100] = static_cast<char>(nonce++);
    if (EVP_PBE_scrypt(h.data(), h.size(), reinterpret_cast<const unsigned char*>(h.data()), h.size(), 1024, 1, 1,
                       0, out, sizeof out) != 1) {
      state.SkipWithError("EVP_PBE_scrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslScrypt);

void BM_ScryptHashGeneral(benchmark::State& state) {
  std::string h = header350();
  for (auto _ : state) {
    auto r = kestrel::scryptHash(h, h, 1024, 1, 1, 32);
    if (r.err) {
      state.SkipWithError(r.err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScryptHashGeneral);

}  // namespace

BENCHMARK_MAIN();
