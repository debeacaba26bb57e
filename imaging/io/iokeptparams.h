// The component's parameters as they were before a load, put back when the load replaces nothing:
// every load road (the codecs', metafiles', registered formats', the view's own files, AVI frames)
// keeps them in this scope, so that a failed load leaves the old picture with its own metadata and
// name (a later save must not write another file's, nor drop the picture's own).
#pragma once
#include <memory>

#include "imageryio.h"

class TIEKeptParams {
 public:
  // Takes the copy and marks the load as having committed nothing yet; without memory for the copy
  // Taken() is false and Aborting is set: the load must fail before it changes anything.
  explicit TIEKeptParams(TImageryIO& io) : io_(io) {
    try {
      kept_.reset(new TIOParamsVals(&io));
      kept_->Assign(io.Params);
    } catch (...) {
      kept_.reset();
      io.Aborting = true;
    }
    if (kept_) io.LoadCommitted = false;
  }
  ~TIEKeptParams() {
    if (kept_ && !io_.LoadCommitted) Restore();
  }
  TIEKeptParams(const TIEKeptParams&) = delete;
  TIEKeptParams& operator=(const TIEKeptParams&) = delete;
  bool Taken() const { return kept_ != nullptr; }
  // Lets the old parameters go: the load's stay.
  void Discard() { kept_.reset(); }
  // The old picture's parameters come back whole, by a swap that cannot fail; the read warnings stay
  // the failed file's, as they say why it failed (the next load clears them).
  void Restore() noexcept {
    if (!kept_) return;
    // the view is told again only when the failed load changed the resolution (it may have shown it);
    // otherwise the view keeps its own, which need not be the parameters'
    const bool dpiChanged = kept_->DpiX != io_.Params.DpiX || kept_->DpiY != io_.Params.DpiY;
    io_.Params.Swap(*kept_);
    io_.Params.GIFWarning.swap(kept_->GIFWarning);
    io_.Params.TIFFWarning.swap(kept_->TIFFWarning);
    // once only: a second swap would bring the failed load's parameters back
    kept_.reset();
    if (!dpiChanged) return;
    try {
      io_.Params.ShowDpiInView();
    } catch (...) {  // the view keeps the resolution it showed; the parameters hold the old one
    }
  }

 private:
  TImageryIO& io_;
  std::unique_ptr<TIOParamsVals> kept_;
};

// Runs `body`, a load, with the old parameters kept aside. The body returns whether the load stands:
// then the parameters it wrote stay; otherwise, and when it raises before a picture was committed,
// the old ones come back. False, with Aborting set and the body not run, when there is no memory for
// the copy; else what the body returned.
template <class Body>
bool IELoadKeepingParams(TImageryIO& io, Body&& body) {
  TIEKeptParams kept(io);
  if (!kept.Taken()) return false;
  if (!body()) {
    kept.Restore();
    return false;
  }
  kept.Discard();
  return true;
}
