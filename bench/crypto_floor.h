// The crypto floor of a replay: every proof-of-work hash and every signature check of the
// first blocks of a chain, over bytes prepared beforehand, one after another on one thread
// (the scalar scrypt, the double SHA-256, OpenSSL's Ed25519). What a replay cannot do
// without; its wall time against the floor's is the measure of everything else.
//
//   const CryptoFloor floor(blocks, blocks.size());   // prepared once
//   int ok = floor.run();                               // timed
//
// Header-only, for the benchmarks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "consensus/ed25519.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "consensus/records.h"
#include "consensus/transfer.h"
#include "scrypt/scrypt.h"

namespace kestrel::bench {

class CryptoFloor {
 public:
  CryptoFloor(const std::vector<BlockPtr>& blocks, size_t n) {
    for (size_t i = 0; i < n && i < blocks.size(); ++i) {
      const Block& b = *blocks[i];
      headers_.emplace_back(b.Engine == kEngineDigibyte, header(b));
      if (!b.Transactions) continue;
      for (size_t t = 1; t < b.Transactions->size(); ++t) {
        const Transaction& tx = (*b.Transactions)[t];
        if (!tx.Inputs) continue;
        for (size_t j = 0; j < tx.Inputs->size(); ++j) {
          Sig s;
          fromHex((*tx.Inputs)[j].Pub, s.pub);
          fromHex((*tx.Inputs)[j].Sig, s.sig);
          s.msg = signingBytes(static_cast<int64_t>(j), tx);
          sigs_.push_back(std::move(s));
        }
      }
    }
  }

  // Hashes every header and checks every signature; the count of hashes that begin with a
  // zero byte plus the valid signatures (for the optimiser to keep).
  int run() const {
    unsigned char out[32];
    int ok = 0;
    for (const auto& [isScrypt, hdr] : headers_) {
      if (isScrypt) {
        scryptHeader32(hdr, out);
      } else {
        Digest d = doubleSHA(hdr);
        out[0] = d[0];
      }
      ok += out[0] == 0;
    }
    return ok + checkSignatures();
  }

  // Checks every signature alone; the count of valid ones.
  int checkSignatures() const {
    int ok = 0;
    for (const Sig& s : sigs_) ok += ed25519Verify(s.pub, s.sig, s.msg);
    return ok;
  }

  size_t signatures() const { return sigs_.size(); }

 private:
  struct Sig {
    std::string pub, sig, msg;
  };
  std::vector<std::pair<bool, std::string>> headers_;  // (scrypt?, header bytes)
  std::vector<Sig> sigs_;
};

}  // namespace kestrel::bench
