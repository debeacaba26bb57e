// The image view's layer list: the current-layer rule, adding and removing layers, hit tests, and
// baking display sizes and rotations into the layers' pixels.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ieareaops.h"
#include "iebitmap.h"
#include "iegeom.h"
#include "ielayer.h"
#include "ierotate.h"
#include "ieutils.h"
#include "iemask.h"
#include "imageryproc.h"
#include "imageryview.h"

TIELayer* TImageryView::GetLayer(int index) {
  if (index < 0 || index >= int(Layers.size())) throw std::out_of_range("List index out of bounds");
  return Layers[size_t(index)];
}

void TImageryView::TakeLayerBitmap(TIELayer* layer) {
  // A legacy view shows its current layer through a platform bitmap; a layer held in memory is lent
  // one. When the platform has none left the layer is shown from memory and Bitmap is nil until a
  // later switch can lend one: nothing is lost and the view paints as a non-legacy view does.
  if (LegacyBitmap) layer->LendPlatformBitmap();
  IEBitmap = layer->Bitmap;
  Bitmap = layer->GetPlatformBitmap();
}

void TImageryView::SetCurrentLayer(int index) {
  const int count = int(Layers.size());
  if (index < 0 || index >= count || index == CurrentLayer) return;
  if (CurrentLayer >= 0 && CurrentLayer < count) Layers[size_t(CurrentLayer)]->Bitmap = IEBitmap;
  // the selection stays on the same image area: it moves by the difference of the layers' places
  const bool carrySelection = SelectionPresent;
  if (carrySelection) PushSelection();
  while (SelectableLayersOnly && !Layers[size_t(index)]->Selectable && index > 0) --index;
  if (index != CurrentLayer && CurrentLayer >= 0 && CurrentLayer < count) Layers[size_t(CurrentLayer)]->ReturnPlatformBitmap();
  CurrentLayer = index;
  TakeLayerBitmap(Layers[size_t(index)]);
  if (carrySelection) {
    // A selection that cannot be brought onto the new layer (no memory for it) is dropped: left as it
    // was, it would mark another part of the picture.
    bool carried = false;
    try {
      carried = PopSelection(true, 2);
    } catch (const std::bad_alloc&) {
    }
    if (!carried) Deselect();
  }
  FitSelectionToLayer();  // without a selection the empty mask too is the new layer's size
  BitmapReplaced();
}

int TImageryView::AddLayer() {
  Layers[size_t(CurrentLayer)]->Bitmap = IEBitmap;
  const int w = IEBitmap->GetImageWidth(), h = IEBitmap->GetImageHeight();
  auto whole = [&](const std::unique_ptr<TIELayer>& l) {
    return (w == 0 || h == 0) || (l->Bitmap->GetImageWidth() == w && l->Bitmap->GetImageHeight() == h);
  };
  std::unique_ptr<TIELayer> made(new TIELayer(this, IEBitmap, false));
  // the platform refused the bitmap: the layer is held in memory, as a layer is that the platform
  // has no bitmap to lend
  if (!whole(made)) made.reset(new TIELayer(this, IEBitmap, w, h, true));
  if (!whole(made)) return -1;
  // filled before it joins: a fill that fails leaves the layers as they were
  made->Bitmap->Fill(double(ui::ColorToRGB(Background)));
  made->Bitmap->DiscardAlphaChannel(false);
  Layers.reserve(Layers.size() + 1);
  TIELayer* layer = made.release();
  Layers.push_back(layer);
  Layers[size_t(CurrentLayer)]->ReturnPlatformBitmap();
  CurrentLayer = int(Layers.size()) - 1;
  TakeLayerBitmap(layer);
  BitmapReplaced();
  return CurrentLayer;
}

void TImageryView::RemoveLayer(int index) {
  const int count = int(Layers.size());
  if (count < 2 || index < 0 || index >= count) return;
  Layers[size_t(CurrentLayer)]->Bitmap = IEBitmap;
  int removed = 1;
  if (index + 1 < count && Layers[size_t(index) + 1]->IsMask) {
    delete Layers[size_t(index) + 1];
    Layers.erase(Layers.begin() + index + 1);
    removed = 2;
  }
  delete Layers[size_t(index)];
  Layers.erase(Layers.begin() + index);
  int current = CurrentLayer;
  if (current >= index && current < index + removed)
    current = std::min(index, int(Layers.size()) - 1);
  else if (current >= index + removed)
    current -= removed;
  CurrentLayer = current;
  TakeLayerBitmap(Layers[size_t(current)]);
  // the selection belongs to the layer now current: fitted to it, or dropped when that is refused,
  // before anyone is told
  FitSelectionToLayer();
  BitmapReplaced();
}

void TImageryView::KeepOnlyLayer0() {
  Layers[size_t(CurrentLayer)]->Bitmap = IEBitmap;
  while (Layers.size() > 1) {
    delete Layers.back();
    Layers.pop_back();
  }
  CurrentLayer = 0;
  TIELayer* layer0 = Layers[0];
  TakeLayerBitmap(layer0);
  layer0->SetDefaults();
  layer0->BoxVisible = false;
  layer0->Locked = true;
  FitSelectionToLayer();  // layer 0 may have another size than the layer that was current
}

void TImageryView::ClearLayers() {
  KeepOnlyLayer0();
  IEBitmap->Fill(double(ui::ColorToRGB(Background)));
  IEBitmap->DiscardAlphaChannel(false);
  BitmapReplaced();
}

void TImageryView::SyncLayers() {
  if (Layers.empty()) return;
  // a platform bitmap changed behind the view's back (size, format) is seen again
  if (LegacyBitmap && Bitmap && IEBitmap->GetLocation() == ieTBitmap)
    IEBitmap->AttachTBitmap(IEBitmap->GetTBitmap(), false);
  Layers[size_t(CurrentLayer)]->Bitmap = IEBitmap;
  ImageWidth = Layers[0]->Bitmap->GetImageWidth();
  ImageHeight = Layers[0]->Bitmap->GetImageHeight();
  if (!SyncLayerSizes || Layers.size() < 2) return;
  for (TIELayer* layer : Layers) {
    ImageWidth = std::max(ImageWidth, layer->Bitmap->GetImageWidth());
    ImageHeight = std::max(ImageHeight, layer->Bitmap->GetImageHeight());
  }
  for (TIELayer* layer : Layers) {
    TIEBitmap* b = layer->Bitmap;
    if (b->GetImageWidth() == ImageWidth && b->GetImageHeight() == ImageHeight) continue;
    b->GetAlphaChannel();  // made fully opaque when missing, so the new area alone is transparent
    b->ResizeCanvas(ImageWidth, ImageHeight, double(ui::ColorToRGB(Background)), 0, 0, 0);
  }
}

int TImageryView::FindLayerAt(int x, int y, bool honourSelectable) {
  Layers[size_t(CurrentLayer)]->Bitmap = IEBitmap;
  for (int i = int(Layers.size()) - 1; i >= 0; --i) {
    TIELayer* layer = Layers[size_t(i)];
    if (honourSelectable && SelectableLayersOnly && !layer->Selectable) continue;
    if (!layer->Visible) continue;
    const RECT& r = layer->ClientRect;
    if (!IEPointInRect(x, y, r.left, r.top, r.right, r.bottom)) continue;
    TIEBitmap* b = layer->Bitmap;
    if (!b->AlphaPresent() || b->IsEmpty() || (SelectionOptions & IESelOpt(iesoSelectTranspLayers))) return i;
    const int bx = std::clamp(layer->ClientToBitmapX(x), 0, b->GetImageWidth() - 1);
    const int by = std::clamp(layer->ClientToBitmapY(y), 0, b->GetImageHeight() - 1);
    if (b->GetAlphaAt(bx, by) != 0) return i;
  }
  return -1;
}

bool TImageryView::IsPointInLayer(int x, int y, int index) {
  if (index < 0 || index >= int(Layers.size())) return false;
  TIELayer* layer = Layers[size_t(index)];
  if (!layer->Visible) return false;
  if (layer->GetRotation() != 0) {
    POINT corners[4];
    for (int k = 0; k < 4; ++k) corners[k] = POINT{layer->DrawInfo[8 + 2 * k], layer->DrawInfo[9 + 2 * k]};
    return IEPointInPolygon(x, y, corners, 3);
  }
  const RECT& r = layer->ClientRect;
  return IEPointInRect(x, y, r.left, r.top, r.right, r.bottom);
}

namespace {
// A processor of its own on one bitmap, without undo: the view's layers are baked in place.
struct LayerProc {
  explicit LayerProc(TIEBitmap* bitmap) {
    proc.AutoUndo = false;
    proc.SetAttachedIEBitmap(bitmap);
  }
  ~LayerProc() {
    // the detach makes the processor a bitmap of its own, which may be refused: it then goes on
    // naming the layer's bitmap, which it does not own, and frees nothing of it
    try {
      proc.SetAttachedIEBitmap(nullptr);
    } catch (...) {
    }
  }
  TImageryProc proc{false};
};

// A layer's image baked aside, and how the layer moves once it takes it; no image: the layer has no
// pixels and loses only its display size and rotation.
struct TBakedLayer {
  TIELayer* Layer = nullptr;
  std::unique_ptr<TIEBitmap> Image;
  int MoveX = 0, MoveY = 0;
};

// The layer's image at its display size, made aside; nullptr when it could not be had.
std::unique_ptr<TIEBitmap> ImageAtDisplaySize(TIELayer* layer, TResampleFilter filter) {
  const int w = layer->GetDisplayWidth(), h = layer->GetDisplayHeight();
  auto image = std::make_unique<TIEBitmap>();
  if (w == layer->Bitmap->GetImageWidth() && h == layer->Bitmap->GetImageHeight()) {
    if (!image->CopyWhole(layer->Bitmap)) return nullptr;
  } else {
    LayerProc p(layer->Bitmap);
    p.proc.ResampleToBitmap(image.get(), w, h, filter);
  }
  if (image->GetImageWidth() != w || image->GetImageHeight() != h) return nullptr;
  return image;
}

// The current layer's baked image, which the selection's mask is to fit; nullptr when it keeps its own.
TIEBitmap* CurrentBakedImage(const std::vector<TBakedLayer>& baked, const TIELayer* current) {
  for (const TBakedLayer& b : baked)
    if (b.Layer == current && b.Image) return b.Image.get();
  return nullptr;
}

// Every layer of `baked` takes its image, or none does (false). A bitmap that others name (the
// current layer's), that the layer does not own or whose pixels live in a platform bitmap takes the
// image in place: those exchanged through the platform bitmap go first, as the exchange leaves the old
// image to exchange back; the others are copied, each but the last from a copy of its old image kept
// beforehand. Every other layer then takes the new bitmap itself, which cannot fail.
bool TakeBakedImages(std::vector<TBakedLayer>& baked, TIEBitmap* current) {
  std::vector<TBakedLayer*> exchanged, copied;
  for (TBakedLayer& b : baked) {
    if (!b.Image) continue;
    TIEBitmap* bitmap = b.Layer->Bitmap;
    if (bitmap != current && b.Layer->OwnsBitmap && bitmap->GetLocation() != ieTBitmap && !b.Layer->GetPlatformBitmap())
      continue;
    (bitmap->PlatformImageExchanges() ? exchanged : copied).push_back(&b);
  }
  std::vector<std::unique_ptr<TIEBitmap>> kept;  // the old images of the copied layers but the last
  for (size_t k = 0; k + 1 < copied.size(); ++k) {
    TIEBitmap* bitmap = copied[k]->Layer->Bitmap;
    kept.push_back(std::make_unique<TIEBitmap>());
    if (!kept.back()->CopyWhole(bitmap)) return false;
  }
  std::vector<TBakedLayer*> order = exchanged;
  order.insert(order.end(), copied.begin(), copied.end());
  for (size_t k = 0; k < order.size(); ++k) {
    if (order[k]->Layer->Bitmap->TakeImageFrom(*order[k]->Image)) continue;
    for (size_t j = k; j-- > 0;) {
      TIEBitmap* old = j < exchanged.size() ? order[j]->Image.get() : kept[j - exchanged.size()].get();
      order[j]->Layer->Bitmap->TakeImageFrom(*old);
    }
    return false;
  }
  for (TBakedLayer* b : order) b->Image.reset();  // taken in place (an exchange left the old image there)
  for (TBakedLayer& b : baked)
    if (b.Image) b.Layer->ReplaceBitmap(b.Image.release(), true);
  return true;
}

// TakeBakedImages, with the selection's mask brought to the current layer's new size: `fitAside` makes
// the mask aside (false: its size stays, std::bad_alloc: refused), `takeFitted` takes it once the
// layers took their images. False, nothing changed, when either is refused.
bool TakeBakedLayers(std::vector<TBakedLayer>& baked, TIEBitmap* current, const TIELayer* currentLayer,
                     const std::function<bool(TIEBitmap*)>& fitAside, const std::function<void()>& takeFitted) {
  bool fit = false;
  if (TIEBitmap* image = CurrentBakedImage(baked, currentLayer)) {
    try {
      fit = fitAside(image);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (!TakeBakedImages(baked, current)) return false;
  if (fit) takeFitted();
  return true;
}
}  // namespace

void TImageryView::ApplyLayerSizes(int index) {
  Layers[size_t(CurrentLayer)]->Bitmap = IEBitmap;
  // every layer resampled aside first: one that cannot be leaves all of them as they were
  std::vector<TBakedLayer> baked;
  for (int i = 0; i < int(Layers.size()); ++i) {
    if (index != -1 && i != index) continue;
    TIELayer* layer = Layers[size_t(i)];
    if (layer->Width == 0 && layer->Height == 0) continue;
    TBakedLayer b;
    b.Layer = layer;
    // an empty layer has nothing to resample: its display size bakes as nothing
    if (!layer->Bitmap->IsEmpty()) {
      b.Image = ImageAtDisplaySize(layer, layer->UseResampleFilter ? layer->ResampleFilter : ZoomFilter);
      if (!b.Image) {
        UpdateView();
        throw EIEError("The layer could not be resized to " + std::to_string(layer->GetDisplayWidth()) + " x " +
                       std::to_string(layer->GetDisplayHeight()));
      }
    }
    baked.push_back(std::move(b));
  }
  auto refuse = [&] {
    UpdateView();
    throw EIEError("The layers could not be resized");
  };
  TIEMask fitted;
  if (!TakeBakedLayers(baked, IEBitmap, Layers[size_t(CurrentLayer)],
                       [&](TIEBitmap* image) { return FitMaskAside(image, fitted); },
                       [&] { SelectionMask->Swap(fitted); }))
    refuse();
  for (TBakedLayer& b : baked) b.Layer->Width = b.Layer->Height = 0;
  UpdateView();
}

void TImageryView::CropLayersToOpaque(int index) {
  Layers[size_t(CurrentLayer)]->Bitmap = IEBitmap;
  auto refuse = [&] {
    UpdateView();
    throw EIEError("The layer could not be cropped");
  };
  // Every layer cropped aside, then all taken at once: a crop that cannot be made leaves every layer as
  // it was, pixels, alpha, place and size.
  struct TCrop {
    int PosX, PosY, Width, Height;
  };
  std::vector<TBakedLayer> baked;
  std::vector<TCrop> crops;
  for (int i = 0; i < int(Layers.size()); ++i) {
    if (index != -1 && i != index) continue;
    TIELayer* layer = Layers[size_t(i)];
    const int bw = layer->Bitmap->GetImageWidth(), bh = layer->Bitmap->GetImageHeight();
    const TIERect bounds = IEFindOpaqueBounds(layer->Bitmap);
    if (bounds.IsEmpty()) continue;  // fully transparent or empty: nothing to crop
    const int cw = bounds.Right - bounds.Left + 1, ch = bounds.Bottom - bounds.Top + 1;
    if (cw == bw && ch == bh) continue;  // nothing to cut away
    TBakedLayer b;
    b.Layer = layer;
    b.Image = std::make_unique<TIEBitmap>();
    if (!b.Image->CopyWhole(layer->Bitmap)) refuse();
    {
      LayerProc p(b.Image.get());
      p.proc.CropToOpaqueArea();
    }
    if (b.Image->GetImageWidth() != cw || b.Image->GetImageHeight() != ch) refuse();
    // What stays keeps its place over the picture: the layer moves by the margin cut away, in
    // layer-0 pixels, and a layer shown at a size of its own keeps its scale.
    const int dw = layer->GetDisplayWidth(), dh = layer->GetDisplayHeight();
    crops.push_back(TCrop{layer->PosX + int(int64_t(bounds.Left) * dw / bw),
                          layer->PosY + int(int64_t(bounds.Top) * dh / bh),
                          layer->Width != 0 ? int(int64_t(cw) * dw / bw) : 0,
                          layer->Height != 0 ? int(int64_t(ch) * dh / bh) : 0});
    baked.push_back(std::move(b));
  }
  TIEMask fitted;
  if (!TakeBakedLayers(baked, IEBitmap, Layers[size_t(CurrentLayer)],
                       [&](TIEBitmap* image) { return FitMaskAside(image, fitted); },
                       [&] { SelectionMask->Swap(fitted); }))
    refuse();
  for (size_t k = 0; k < baked.size(); ++k) {
    TIELayer* layer = baked[k].Layer;
    layer->PosX = crops[k].PosX;
    layer->PosY = crops[k].PosY;
    layer->Width = crops[k].Width;
    layer->Height = crops[k].Height;
  }
  UpdateView();
}

void TImageryView::ApplyLayerRotations(int index) {
  Layers[size_t(CurrentLayer)]->Bitmap = IEBitmap;
  auto refuse = [&] {
    UpdateView();
    throw EIEError("The layer could not be rotated");
  };
  // Every layer sized, turned and cropped aside, then all taken at once: a step that cannot be made
  // leaves every layer as it was, pixels, alpha, place, size and rotation.
  std::vector<TBakedLayer> baked;
  for (int i = 0; i < int(Layers.size()); ++i) {
    if (index != -1 && i != index) continue;
    TIELayer* layer = Layers[size_t(i)];
    if (layer->GetRotation() == 0) continue;
    TBakedLayer b;
    b.Layer = layer;
    if (layer->Bitmap->IsEmpty()) {  // nothing to turn
      baked.push_back(std::move(b));
      continue;
    }
    const int w = layer->GetDisplayWidth(), h = layer->GetDisplayHeight();
    b.Image = ImageAtDisplaySize(layer, layer->UseResampleFilter ? layer->ResampleFilter : ZoomFilter);
    if (!b.Image) refuse();
    TIEBitmap& turned = *b.Image;
    TIEBitmap* alpha = turned.GetAlphaChannel();  // the corners outside the turned image come out transparent
    if (!alpha || alpha->GetImageWidth() != w || alpha->GetImageHeight() != h) refuse();
    if (!IERotateBitmap(&turned, LayersRotationAntialias, LayersRotationAntialiasMode,
                        TColor(ui::ColorToRGB(Background)), layer->GetRotation(), this, TIEProgressEvent()))
      refuse();
    const TIERect bounds = IEFindOpaqueBounds(&turned);
    const int cropW = bounds.Right - bounds.Left + 1, cropH = bounds.Bottom - bounds.Top + 1;
    const bool crop = !bounds.IsEmpty() && (cropW != turned.GetImageWidth() || cropH != turned.GetImageHeight());
    if (crop && (!IECropBitmap(&turned, bounds) || turned.GetImageWidth() != cropW || turned.GetImageHeight() != cropH))
      refuse();
    POINT corners[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    IERotatePoints(corners, 3, layer->GetRotation(), int(w * layer->RotationCenterX),
                   int(h * layer->RotationCenterY));
    LONG minX = corners[0].x, minY = corners[0].y;
    for (const POINT& c : corners) {
      minX = std::min(minX, c.x);
      minY = std::min(minY, c.y);
    }
    b.MoveX = int(minX) + (crop ? bounds.Left : 0);
    b.MoveY = int(minY) + (crop ? bounds.Top : 0);
    baked.push_back(std::move(b));
  }
  TIEMask fitted;
  if (!TakeBakedLayers(baked, IEBitmap, Layers[size_t(CurrentLayer)],
                       [&](TIEBitmap* image) { return FitMaskAside(image, fitted); },
                       [&] { SelectionMask->Swap(fitted); }))
    refuse();
  for (TBakedLayer& b : baked) {
    b.Layer->PosX += b.MoveX;
    b.Layer->PosY += b.MoveY;
    b.Layer->Width = b.Layer->Height = 0;
    b.Layer->SetRotation(0);
  }
  UpdateView();
}
