// Sets a library-wide setting (a threshold, a limit, a fall-back switch) for a scope and puts the
// previous value back when the scope ends, also when an assertion leaves it early.
#pragma once

namespace tq {

template <class T>
class ScopedValue {
 public:
  ScopedValue(T& setting, T value) : setting_(setting), saved_(setting) { setting_ = value; }
  ~ScopedValue() { setting_ = saved_; }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  T& setting_;
  T saved_;
};

}  // namespace tq
