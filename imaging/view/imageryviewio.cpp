// The view's side of the input/output component: the services it calls (ieviewservices.h) for the
// view's own files and streams, PSD layers and the parameters preview dialog, done by TImageryView,
// TImageryVect and TfIOPreviews.
#include <algorithm>
#include <memory>
#include <new>

#include "iebitmap.h"
#include "ielayer.h"
#include "ielayerstream.h"
#include "iestreams.h"
#include "ievect.h"
#include "ieviewservices.h"
#include "imageryio.h"
#include "imageryview.h"
#include "iopreviews.h"

namespace {

struct TFreeView {
  void operator()(TImageryVect* v) const { v->Free(); }
};

// An objects file has no picture size of its own: its canvas reaches the objects' far corner. One
// object far out in a small file would ask for a canvas no drawing needs, so the canvas stops at a
// side and an area that a drawing of objects can fill; what lies beyond is cut by the canvas edge,
// as an object beyond any picture's edge is.
constexpr int64_t kMaxObjectsCanvasSide = 16384;
constexpr int64_t kMaxObjectsCanvasPixels = int64_t(1) << 26;

// The objects' extent as a white canvas, fully transparent: the objects themselves are drawn on it by
// the view. False when the canvas cannot be had.
bool MakeObjectsCanvas(TImageryVect* vect, TIEBitmap* image) {
  const RECT extent = vect->GetObjectsExtent();
  const int64_t width = std::min<int64_t>(std::max<int64_t>(1, extent.right), kMaxObjectsCanvasSide);
  int64_t height = std::min<int64_t>(std::max<int64_t>(1, extent.bottom), kMaxObjectsCanvasSide);
  height = std::min(height, kMaxObjectsCanvasPixels / width);
  if (!image->Allocate(int(width), int(height), ie24RGB)) return false;
  image->Fill(0xFFFFFF);
  TIEBitmap* alpha = image->GetAlphaChannel();
  if (!alpha || alpha->IsEmpty()) return false;
  alpha->Fill(0);
  return true;
}

// Moves a PSD layer record into a layer (its pixels taken over, not copied; a layer living in a
// platform bitmap takes a copy there).
// A bitmap that could not take its pixels stops the load before the view changes.
void RequireSize(TIEBitmap* b, int width, int height) {
  if (!b || b->GetImageWidth() != width || b->GetImageHeight() != height) throw std::bad_alloc();
}

void TakePSDLayer(TIEPSDLayer& from, TIELayer* to) {
  const int w = from.Bitmap->GetImageWidth(), h = from.Bitmap->GetImageHeight();
  const bool alpha = from.Bitmap->AlphaPresent();
  if (to->Bitmap->GetLocation() == ieTBitmap)
    to->Bitmap->Assign(from.Bitmap.get());
  else
    from.Bitmap->MoveStorageTo(to->Bitmap);
  RequireSize(to->Bitmap, w, h);
  // the copy of the layer's transparency may have found no memory without raising
  if (alpha) RequireSize(to->Bitmap->GetAlphaChannel(), w, h);
  to->PosX = from.PosX;
  to->PosY = from.PosY;
  to->Width = from.Width;
  to->Height = from.Height;
  to->Transparency = from.Transparency;
  to->Visible = from.Visible;
  to->ClipToImage = from.ClipToImage;
  to->IsMask = from.IsMask;
  to->UseResampleFilter = from.UseResampleFilter;
  to->ResampleFilter = from.ResampleFilter;
  to->Name = from.Name;
}

TImageryView* Layered(TIEView* view) { return dynamic_cast<TImageryView*>(view); }

class TViewServices final : public TIEViewServices {
 public:
  bool IsViewStream(TIEFileFormatCode type, TIEStream& stream) override {
    switch (type) {
      case iffLYR: return IELayersStreamTest(stream);
      case iffIEV: return IEObjectsStreamTest(stream);
      case iffALL: return IELayersAndObjectsStreamTest(stream);
      default: return false;
    }
  }

  bool LoadViewStream(TIEView* view, TIEFileFormatCode type, TIEStream& stream) override {
    if (view) view->CheckViewThread();
    if (type == iffLYR) {
      TImageryView* layered = Layered(view);
      return layered && layered->LoadLayersFromStream(stream);
    }
    auto* vect = ui::As<TImageryVect>(view);
    if (type == iffIEV) return vect && vect->LoadObjectsFromStream(stream);
    return type == iffALL && vect && vect->LoadLayersAndObjectsFromStream(stream);
  }

  bool LoadViewFile(TIEView* view, TIEFileFormatCode type, const std::wstring& fileName, TIEBitmap* image,
                    bool& committed) override {
    if (view) view->CheckViewThread();
    auto* vect = ui::As<TImageryVect>(view);
    TImageryView* layered = Layered(view);
    bool ok = false;
    if (type == iffIEV && vect) {
      // The objects read and the canvas they size replace the view's together, or neither does: the
      // canvas goes straight into the view's picture, and the load's own picture stays empty, so that
      // nothing is taken after a failure.
      if (fileName.empty()) return false;
      TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
      TIEBitmap canvas;
      // once the canvas is taken nothing fails before the view's change notices
      return vect->LoadObjectsThen(file, [&] {
        committed = MakeObjectsCanvas(vect, &canvas) && vect->GetIEBitmap()->TakeImageFrom(canvas);
        return committed;
      });
    } else if (type == iffLYR && layered) {
      ok = layered->LoadLayersFromFile(fileName);
    } else if (type == iffALL && vect) {
      ok = vect->LoadLayersAndObjectsFromFile(fileName);
    } else if (type == iffIEV || type == iffLYR || type == iffALL) {
      std::unique_ptr<TImageryVect, TFreeView> temp(ui::New<TImageryVect>(nullptr));
      try {
        temp->SetLegacyBitmapValue(false);
      } catch (const EIEError&) {
        return false;  // no storage outside a platform bitmap, where not every file's pixels fit
      }
      if (type == iffIEV) {
        ok = temp->LoadObjectsFromFile(fileName);
        ok = ok && MakeObjectsCanvas(temp.get(), temp->GetIEBitmap());
      } else {
        ok = type == iffLYR ? temp->LoadLayersFromFile(fileName) : temp->LoadLayersAndObjectsFromFile(fileName);
        ok = ok && temp->MergeAllLayers();
      }
      if (ok && type != iffLYR) ok = temp->RenderObjectsIntoImage(true);
      if (ok) ok = image->CopyWhole(temp->GetIEBitmap());
    }
    return ok;
  }

  bool HasLayers(TIEView* view) override { return Layered(view) != nullptr; }

  void ClearLayers(TIEView* view) override {
    view->CheckViewThread();
    Layered(view)->ClearLayers();
  }

  bool AddPSDLayers(TIEView* view, TIEPSDLayerList& layers, bool replace, int width, int height) override {
    view->CheckViewThread();
    TImageryView* layered = Layered(view);
    // Every layer is made whole first, shaped like a layer the view would add; the view changes only
    // once they all exist.
    TIEBitmap* shape = layered->GetIEBitmap();
    std::vector<std::unique_ptr<TIELayer>> read;
    auto add = [&](int w, int h) {
      read.emplace_back(new TIELayer(layered, shape, 1, 1));
      if (read.size() == 1 && replace) {  // layer 0, as a cleared view has it
        read[0]->BoxVisible = false;
        read[0]->Locked = true;
      }
      read.back()->Bitmap->Allocate(w, h, ie24RGB);
      return read.back().get();
    };
    if (layers[0].PosX != 0 || layers[0].PosY != 0) {
      TIEBitmap* canvas = add(width, height)->Bitmap;
      RequireSize(canvas, width, height);
      RequireSize(canvas->GetAlphaChannel(), width, height);
      canvas->GetAlphaChannel()->Fill(0);
    }
    for (TIEPSDLayer& l : layers) TakePSDLayer(l, add(1, 1));
    layered->TakeReadLayers(read, replace, kIELayersVersion);
    layered->BitmapReplaced();
    return true;
  }

  void GetPSDLayers(TIEView* view, TIEPSDLayerList& layers, TIEBitmap& merged) override {
    view->CheckViewThread();
    TImageryView* layered = Layered(view);
    layered->SyncLayers();
    for (int i = 0; i < layered->GetLayerCount(); ++i) {
      TIELayer* l = layered->GetLayer(i);
      TIEPSDLayer r;
      r.Bitmap.reset(new TIEBitmap);
      if (!r.Bitmap->CopyWhole(l->Bitmap)) throw std::bad_alloc();
      r.PosX = l->PosX;
      r.PosY = l->PosY;
      r.Width = l->Width;
      r.Height = l->Height;
      r.Transparency = l->Transparency;
      r.Visible = l->Visible;
      r.ClipToImage = l->ClipToImage;
      r.IsMask = l->IsMask;
      r.UseResampleFilter = l->UseResampleFilter;
      r.ResampleFilter = l->ResampleFilter;
      r.Name = l->Name;
      layers.push_back(std::move(r));
    }
    // a merged picture missing a layer is not written: the writer refuses an empty one
    if (!layered->DrawLayersTo(&merged)) {
      merged.FreeStorage(true);
      return;
    }
    merged.SetPixelFormat(layered->GetLayer(0)->Bitmap->GetPixelFormat());
  }

  bool ExecutePreviews(TImageryIO& io, uint16_t pages) override { return TfIOPreviews::Execute(io, pages); }
};

}  // namespace

void IEInstallViewServices() {
  static TViewServices services;
  IESetViewServices(&services);
}
