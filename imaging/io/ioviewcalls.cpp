// The component's work that the image view does for it, through the view's services
// (ieviewservices.h): loading the view's own files (vector objects, layers, both) and the parameters
// preview dialog. In a program without the view such a load fails (Aborting) and no dialog opens.
#include "ieheldraise.h"
#include "ieviewservices.h"
#include "imageryio.h"
#include "iokeptparams.h"

void TImageryIO::LoadViewFile(const std::wstring& fileName, TIEFileFormatCode fileType, TIEFinishWorkGuard& finish) {
  TIEViewServices* services = IEViewServices();
  if (!IEBitmap || !services) {
    Aborting = true;
    return;
  }
  // Nothing has failed yet: the failure a file load starts with is no stop for the commit to take
  // (nor an outcome for it to record); only a cancel asked for already stops the load.
  ClearAborting();
  // the name the load records, had before anything changes; the old parameters come back unless the
  // load stands
  std::wstring name = fileName;
  bool ok = false, committed = false, began = false;
  TIEHeldRaise raisedAfter;  // by a notice of the view, once it held the file
  const bool loaded = IELoadKeepingParams(*this, [&] {
    Params.ClearImageInfo();
    // The view's own file goes into the view; a picture made of it into a bitmap of the load's own.
    // Views, their layers and objects belong to the view's thread, and so does this load, all of it.
    OnStartingThread([&] {
      if (!CommitAllowed()) return;  // cancelled before it began
      began = true;
      const bool taken = ReadAside([&](TIEBitmap& image) {
        try {
          ok = services->LoadViewFile(AttachedImagery, fileType, fileName, &image, committed);
        } catch (...) {
          if (!committed) throw;
          raisedAfter.Hold();
          ok = true;
        }
      });
      // a picture made of the file that could not become the component's (its commit set Aborting),
      // or none made for a component without a view: only a view that took the file itself leaves no
      // picture to commit
      if (ok && !taken && (Aborting || !AttachedImagery)) ok = false;
    });
    // past the commit a failure is the job's own: a stop or the job's end meanwhile keeps it
    if (!ok && began) FailAfterCommit();
    else if (ok) ClearAfterCommit();
    else Aborting = true;
    if (ok) LoadCommitted = true;  // the view took the file itself, or its picture was committed
    return ok;
  });
  if (!loaded) return;
  Params.FileType = fileType;
  Params.FileName.swap(name);
  // the load stands: the notice's exception reaches the caller, Aborting stays false
  if (raisedAfter.Holding()) {
    finish.Done = true;
    raisedAfter.Raise();
  }
  UpdateAfterIO();
}

bool TImageryIO::DoPreviews(uint16_t pages) {
  RefuseNestedWork();  // the dialog changes the picture and the parameters the running job works on
  if (OnDoPreviews) {
    bool handled = false;
    OnDoPreviews(this, handled);
    if (handled) return true;
  }
  TIEViewServices* services = IEViewServices();
  if (!services || !PrepareBitmap()) return false;
  const TIEPixelFormat format = IEBitmap->GetPixelFormat();
  if (format != ie24RGB && format != ie1g) IEBitmap->SetPixelFormat(ie24RGB);
  bool ok = false;
  try {
    ok = services->ExecutePreviews(*this, pages);
  } catch (...) {
    UpdateAfterIO();
    throw;
  }
  UpdateAfterIO();
  return ok;
}
