// The "digibyte" header hash, one at a time and batched at each lane width, against OpenSSL's
// scrypt with the same parameters and input, and the two PBKDF2 passes of a header hash alone,
// here and through OpenSSL; all on one thread, so items_per_second is per core. Compare the
// cases of one run, e.g. the medians of
//   build/bench_scrypt --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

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
    if (EVP_PBE_scrypt(h.data(), h.size(), reinterpret_cast<const unsigned char*>(h.data()), h.size(), 1024, 1, 1, 0,
                       out, sizeof out) != 1) {
      state.SkipWithError("EVP_PBE_scrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslScrypt);

// The two PBKDF2 passes of one header hash (128 bytes out with the header as salt, then 32
// bytes with the mixed buffer as salt), here and through OpenSSL's generic HMAC.
void BM_Pbkdf2HeaderPasses(benchmark::State& state) {
  std::string h = header350();
  const std::string mixed(128, 'm');
  uint32_t nonce = 0;
  for (auto _ : state) {
    h[100] = static_cast<char>(nonce++);
    benchmark::DoNotOptimize(kestrel::pbkdf2SHA256(h, h, 1, 128));
    benchmark::DoNotOptimize(kestrel::pbkdf2SHA256(h, mixed, 1, 32));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Pbkdf2HeaderPasses);

void BM_OpenSslPbkdf2HeaderPasses(benchmark::State& state) {
  std::string h = header350();
  const std::string mixed(128, 'm');
  const auto* salt = reinterpret_cast<const unsigned char*>(h.data());
  unsigned char b[128], out[32];
  uint32_t nonce = 0;
  for (auto _ : state) {
    h[100] = static_cast<char>(nonce++);
    const int n = static_cast<int>(h.size());
    if (PKCS5_PBKDF2_HMAC(h.data(), n, salt, n, 1, EVP_sha256(), sizeof b, b) != 1 ||
        PKCS5_PBKDF2_HMAC(h.data(), n, reinterpret_cast<const unsigned char*>(mixed.data()), 128, 1, EVP_sha256(),
                          sizeof out, out) != 1) {
      state.SkipWithError("PKCS5_PBKDF2_HMAC failed");
      break;
    }
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslPbkdf2HeaderPasses);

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

// 64 headers per iteration (whole groups at every width), differing in one byte as nonces do.
void batchOf64(benchmark::State& state, kestrel::ScryptLanes lanes, bool best) {
  if (!kestrel::scryptLanesSupported(lanes)) {
    state.SkipWithError((std::string("no ") + kestrel::scryptLanesName(lanes) + " lanes on this CPU").c_str());
    return;
  }
  std::vector<std::string> headers(64, header350());
  std::vector<std::string_view> views(headers.size());
  unsigned char out[64][32];
  uint32_t nonce = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < headers.size(); i++) {
      headers[i][100] = static_cast<char>(nonce);
      headers[i][101] = static_cast<char>(nonce++ >> 8);
      views[i] = headers[i];
    }
    if (best) {
      kestrel::scryptHeader32Batch(views.data(), views.size(), out);
    } else {
      kestrel::scryptHeader32BatchWith(lanes, views.data(), views.size(), out);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(headers.size()));
  state.SetLabel(kestrel::scryptLanesName(lanes));
}

void BM_ScryptBatch(benchmark::State& state) {
  batchOf64(state, static_cast<kestrel::ScryptLanes>(state.range(0)), false);
}
BENCHMARK(BM_ScryptBatch)
    ->Arg(static_cast<int>(kestrel::ScryptLanes::kScalar))
    ->Arg(static_cast<int>(kestrel::ScryptLanes::kSSE2))
    ->Arg(static_cast<int>(kestrel::ScryptLanes::kAVX2))
    ->Arg(static_cast<int>(kestrel::ScryptLanes::kAVX512))
    ->Unit(benchmark::kMillisecond);

// What the nonce search uses: the widest width this CPU has.
void BM_ScryptBatchBest(benchmark::State& state) { batchOf64(state, kestrel::scryptBestLanes(), true); }
BENCHMARK(BM_ScryptBatchBest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
