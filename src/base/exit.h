// The end of the program: main() ends the process with _Exit right after its command, so
// freeing what a command built (a whole chain and its ledger) only costs time at the end of
// the run. A command hands such objects to leaveForExit(): once main has said the process
// ends that way, they are kept and never freed; otherwise (tests, library callers that go
// on) they are released at once, as if the caller had dropped them.
//
//   int main(...) { exitWithoutFreeing(); ... std::_Exit(status); }
//   Error cmdValidate(...) {
//     std::shared_ptr<Node> node = ...;
//     LeaveForExit<Node> keep(node);       // whichever way the command returns
//     ...
//   }
//
// Thread-safe.
#pragma once

#include <memory>
#include <utility>

namespace kestrel {

// From now on the process ends with _Exit once the command returns. Called by main() only.
void exitWithoutFreeing();
// Drops the caller's share of `object`: kept until the process ends after
// exitWithoutFreeing(), released now otherwise.
void leaveForExit(std::shared_ptr<const void> object);

// Hands the object that `held` points to over to leaveForExit when the scope ends, whatever
// way it ends: declared right after `held`, it runs before `held` is destroyed.
template <class T>
class LeaveForExit {
 public:
  explicit LeaveForExit(std::shared_ptr<T>& held) : held_(held) {}
  ~LeaveForExit() { leaveForExit(std::move(held_)); }
  LeaveForExit(const LeaveForExit&) = delete;
  LeaveForExit& operator=(const LeaveForExit&) = delete;

 private:
  std::shared_ptr<T>& held_;
};

}  // namespace kestrel
