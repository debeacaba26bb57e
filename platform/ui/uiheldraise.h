// Steps that must all run although one of them may raise (an application's handler told on the way,
// most often): each step's exception is held while the rest run, and the first one travels on once
// they are done, so that what the steps leave is whole.
#pragma once
#include <exception>
#include <utility>

namespace ui {

class THeldRaise {
 public:
  THeldRaise() = default;
  THeldRaise(const THeldRaise&) = delete;
  THeldRaise& operator=(const THeldRaise&) = delete;
  // moved with the state it belongs to (an operation's, set aside while a nested one runs)
  THeldRaise(THeldRaise&&) noexcept = default;
  THeldRaise& operator=(THeldRaise&&) noexcept = default;

  // Runs `step`; what it raises is held unless an earlier exception already is.
  template <class Step>
  void Run(Step&& step) noexcept {
    try {
      std::forward<Step>(step)();
    } catch (...) {
      Hold();
    }
  }
  // As Run, but an exception of type `Passing` travels at once: the caller puts back what the steps
  // took (a refusal of memory undoes the whole), and what is held is dropped with it.
  template <class Passing, class Step>
  void RunLetting(Step&& step) {
    try {
      std::forward<Step>(step)();
    } catch (const Passing&) {
      throw;
    } catch (...) {
      Hold();
    }
  }
  // From inside a handler of an exception: keeps it unless an earlier one is held.
  void Hold() noexcept {
    if (!first_) first_ = std::current_exception();
  }
  // A step raised and its exception waits: the work after it can still drop what it would take.
  bool Holding() const noexcept { return bool(first_); }
  // Raises the first exception held, if any, and holds nothing afterwards. Called while another
  // exception travels (a catch that goes on with `throw`), the one held is the earlier and wins.
  void Raise() {
    if (!first_) return;
    std::exception_ptr first = std::move(first_);
    first_ = nullptr;
    std::rethrow_exception(first);
  }

 private:
  std::exception_ptr first_;
};

}  // namespace ui
