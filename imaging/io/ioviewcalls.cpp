// The component's work that the image view does for it, through the view's services
// (ieviewservices.h): loading the view's own files (vector objects, layers, both) and the parameters
// preview dialog. In a program without the view such a load fails (Aborting) and no dialog opens.
#include <exception>

#include "ieviewservices.h"
#include "imageryio.h"

void TImageryIO::LoadViewFile(const std::wstring& fileName, TIEFileFormatCode fileType, TIEFinishWorkGuard& finish) {
  Aborting = true;
  Params.ClearImageInfo();
  TIEViewServices* services = IEViewServices();
  if (!IEBitmap || !services) return;
  bool ok = false, committed = false;
  std::exception_ptr raisedAfter;  // by a notice of the view, once it held the file
  // The view's own file goes into the view; a picture made of it into a bitmap of the load's own.
  // Views, their layers and objects belong to the view's thread, and so does this load, all of it.
  OnStartingThread([&] {
    if (!CommitAllowed()) return;  // cancelled before it began
    ReadAside([&](TIEBitmap& image) {
      try {
        ok = services->LoadViewFile(AttachedImagery, fileType, fileName, &image, committed);
      } catch (...) {
        if (!committed) throw;
        raisedAfter = std::current_exception();
        ok = true;
      }
    });
  });
  Aborting = !ok;
  Params.FileType = fileType;
  if (!ok) return;
  Params.FileName = fileName;
  // the load stands: the notice's exception reaches the caller, Aborting stays false
  if (raisedAfter) {
    finish.Done = true;
    std::rethrow_exception(raisedAfter);
  }
  UpdateAfterIO();
}

bool TImageryIO::DoPreviews(uint16_t pages) {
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
