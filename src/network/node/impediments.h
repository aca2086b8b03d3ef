// Why a node cannot do all of its work at the moment, each reason under its cause: the
// data directory can no longer be written (its lock was taken away), the pending payments
// of the last run are still being taken up again, and so on. "GET /readyz" answers 503
// with them while any is set; whoever finds a cause sets it and clears it once it is over.
//
//   node.impediments().set("pending", "taking up the pending payments of the last run");
//   ...
//   node.impediments().clear("pending");
//   std::string why = node.impediments().summary();   // "" while there is none
//
// Thread-safe.
#pragma once

#include <map>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kestrel {

class Impediments {
 public:
  // Sets (or replaces) the reason of a cause.
  void set(const std::string& cause, std::string reason);
  void clear(const std::string& cause);
  bool any() const;
  // The reasons in the order of their causes' names, joined by "; "; empty when none.
  std::string summary() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, std::string> reasons_ GUARDED_BY(mu_);
};

}  // namespace kestrel
