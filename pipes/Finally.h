#pragma once
// Runs a step when the scope ends, also when it is left by an exception. The
// step must not raise.

#include <utility>

template <class F>
class TFinally {
 public:
  explicit TFinally(F step) : FStep(std::move(step)) {}
  ~TFinally() { FStep(); }
  TFinally(const TFinally&) = delete;
  TFinally& operator=(const TFinally&) = delete;

 private:
  F FStep;
};
