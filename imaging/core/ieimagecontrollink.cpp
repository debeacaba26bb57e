#include "ieimagecontrollink.h"

#include "iebitmap.h"
#include "ieplatformbitmap.h"
#include "uibitmap.h"
#include "uibuttons.h"
#include "uipicture.h"

TIEImageControlLink::TIEImageControlLink() = default;
TIEImageControlLink::~TIEImageControlLink() = default;

ui::TBitmap* TIEImageControlLink::GetPictureBitmap() const { return Adapter ? Adapter->GetBitmap() : nullptr; }

void TIEImageControlLink::Link(ui::TImage* image, TIEBitmap* bitmap) {
  // the wrapper is had before anything changes; the old one goes once the bitmap names the new
  std::unique_ptr<TIETBitmapAdapter> next(new TIETBitmapAdapter(image->GetPicture()->Bitmap()));
  bitmap->AttachTBitmap(next.get(), true);
  Image = image;
  Adapter = std::move(next);
}

void TIEImageControlLink::Unlink(TIEBitmap* bitmap) {
  if (bitmap && Adapter) bitmap->FreeStorage(true);
  Image = nullptr;
  Adapter.reset();
}

void TIEImageControlLink::ForgetRemoved(ui::TComponent* removed, TIEBitmap* bitmap) {
  if (removed && removed == Image) Unlink(bitmap);
}

bool TIEImageControlLink::UnlinkKeepingPixels(TIEBitmap* bitmap) {
  if (!Image) return true;
  // the pixels kept are those of the picture as it is now, which may have been replaced meanwhile
  if (bitmap && Refresh(bitmap) && bitmap->GetLocation() == ieTBitmap) {
    bitmap->SetLocation(ieMemory);
    if (bitmap->GetLocation() == ieTBitmap) return false;
  }
  Image = nullptr;
  Adapter.reset();
  return true;
}

bool TIEImageControlLink::Refresh(TIEBitmap* bitmap) {
  if (!Image) return true;
  // When the control's picture was replaced, the old picture bitmap (and with it the rows the bitmap
  // still names) may be freed already: the wrapper of the old one goes only once the bitmap names the
  // new one, and when it cannot, the bitmap lets go of what it names instead.
  std::unique_ptr<TIETBitmapAdapter> next;
  try {
    ui::TBitmap* b = Image->GetPicture()->Bitmap();
    if (!Adapter || Adapter->GetBitmap() != b) next.reset(new TIETBitmapAdapter(b));
  } catch (const std::exception&) {
    bitmap->FreeStorage(true);
    Adapter.reset();
    return false;
  }
  if (!next) return bitmap->AttachTBitmap(Adapter.get(), false);
  const bool attached = bitmap->AttachTBitmap(next.get(), false);
  if (!attached) bitmap->FreeStorage(true);
  Adapter = std::move(next);
  return attached;
}

void TIEImageControlLink::Changed(TIEBitmap* bitmap) {
  if (!Image) return;
  bitmap->DiscardAlphaChannel(false);
  if (ui::TBitmap* b = GetPictureBitmap()) b->Modified = true;
  Image->Invalidate();
}
