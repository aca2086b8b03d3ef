#include "dashboard/dashboard.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "consensus/json.h"
#include "consensus/pow.h"

namespace kestrel {

namespace {

void servePage(const HTTPRequest&, HTTPResponse& res) {
  res.status = 200;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Content-Security-Policy", kDashboardCSP);
  res.body.assign(dashboardPage());
}

void serveLogo(const HTTPRequest&, HTTPResponse& res) {
  res.status = 200;
  res.setHeader("Content-Type", "image/png");
  res.setHeader("Cache-Control", "public,max-age=3600");
  res.body.assign(dashboardLogo());
}

// The latest recent-blocks body with the blocks it was made from: the list changes only
// when the tip does, and hashing its blocks is the costly part (one engine hash each), so
// polls between two blocks share one body. Blocks are compared by identity: a chain keeps
// a block object for as long as it holds the block, and the entry keeps its own blocks
// alive, so equal pointers are the same blocks. Thread-safe.
class RecentBlocksBody {
 public:
  std::shared_ptr<const std::string> get(std::vector<BlockPtr> blocks) {
    {
      MutexLock lock(mu_);
      if (body_ && blocks == blocks_) return body_;
    }
    auto body = std::make_shared<std::string>(recentBlocksJSON(blocks));
    body->push_back('\n');
    MutexLock lock(mu_);
    blocks_ = std::move(blocks);
    body_ = body;
    return body;
  }

 private:
  Mutex mu_;
  std::vector<BlockPtr> blocks_ GUARDED_BY(mu_);
  std::shared_ptr<const std::string> body_ GUARDED_BY(mu_);
};

}  // namespace

std::string recentBlocksJSON(const std::vector<BlockPtr>& blocks) {
  std::string out = "[";
  const int64_t count = static_cast<int64_t>(blocks.size());
  const int64_t shown = static_cast<int64_t>(kDashboardRecentBlocks);
  for (int64_t i = count - 1; i >= std::max<int64_t>(0, count - shown); --i) {
    const Block& b = *blocks[static_cast<size_t>(i)];
    if (out.size() > 1) out.push_back(',');
    out += "{\"engine\":";
    json::appendString(out, b.Engine);
    out += ",\"hash\":";
    json::appendString(out, blockHash(b));
    out += ",\"height\":";
    json::appendInt(out, b.Height);
    out += ",\"transaction_count\":";
    json::appendInt(out, b.Transactions ? static_cast<int64_t>(b.Transactions->size()) : 0);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

void dashboardHTTP(Router& router, DashboardSource source) {
  router.handle("GET", "/", servePage);
  router.handle("GET", "/logo.png", serveLogo);
  auto cache = std::make_shared<RecentBlocksBody>();
  router.handle("GET", "/blocks", [source = std::move(source), cache](const HTTPRequest&, HTTPResponse& res) {
    writeJSON(res, cache->get(source.recentBlocks()));
  });
}

}  // namespace kestrel
