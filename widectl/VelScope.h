// Scope guards for the layer: a step that gives back what a call changed for its own duration
// (a handler detached, a flag raised, a record rewritten for the library) runs however the scope ends.
#pragma once
#include <exception>
#include <utility>

// Runs `restore` when the scope ends. While an exception is already travelling, a failure of
// `restore` itself is dropped, so that the first failure is the one reported; otherwise it travels.
template <class Restore>
class TScopeRestore {
 public:
  explicit TScopeRestore(Restore restore) : restore_(std::move(restore)), raising_(std::uncaught_exceptions()) {}
  ~TScopeRestore() noexcept(false) {
    if (std::uncaught_exceptions() <= raising_) {
      restore_();
      return;
    }
    try {
      restore_();
    } catch (...) {
    }
  }
  TScopeRestore(const TScopeRestore&) = delete;
  TScopeRestore& operator=(const TScopeRestore&) = delete;

 private:
  Restore restore_;
  int raising_;
};

template <class Restore>
TScopeRestore<Restore> OnScopeEnd(Restore restore) {
  return TScopeRestore<Restore>(std::move(restore));
}
