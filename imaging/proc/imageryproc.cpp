// The processing component. Image snapshots are plain TIEBitmap copies whose threshold is 0, so that
// at the temporary-file location they never move back into memory.
#include "imageryproc.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <cstring>

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <new>

#include "iebitmapservices.h"
#include "iecolorconv.h"
#include "iecolorreduction.h"
#include "iedibroutines.h"
#include "iemask.h"
#include "iestreams.h"
#include "ieresample.h"
#include "ieresamplers.h"
#include "ierotate.h"
#include "ietextutils.h"
#include "ieview.h"
#include "uibuttons.h"
#include "uigraphics.h"
#include "vodevovur.h"

const TIEPixelFormat IEFormatCandidates[kIEPixelFormatCount][7] = {
    /* ieNoFormat */ {ieNoFormat, ieNoFormat, ieNoFormat, ieNoFormat, ieNoFormat, ieNoFormat, ieNoFormat},
    /* ie1g */ {ie8g, ie16g, ie32f, ie24RGB, ieNoFormat, ieNoFormat, ieNoFormat},
    /* ie8p */ {ie24RGB, ieCMYK, ieRGB48, ieCIELab, ieNoFormat, ieNoFormat, ieNoFormat},
    /* ie8g */ {ie16g, ie32f, ie24RGB, ieCMYK, ieRGB48, ieNoFormat, ieNoFormat},
    /* ie16g */ {ie32f, ie8g, ieRGB48, ie24RGB, ieCMYK, ieNoFormat, ieNoFormat},
    /* ie24RGB */ {ieCMYK, ieCIELab, ieRGB48, ie8p, ie16g, ie8g, ieNoFormat},
    /* ie32f */ {ie16g, ie8g, ie24RGB, ieRGB48, ieCIELab, ieNoFormat, ieNoFormat},
    /* ieCMYK */ {ie24RGB, ieRGB48, ieCIELab, ie8g, ieNoFormat, ieNoFormat, ieNoFormat},
    /* ieRGB48 */ {ie24RGB, ieCMYK, ieCIELab, ie16g, ieNoFormat, ieNoFormat, ieNoFormat},
    /* ieCIELab */ {ie24RGB, ieCMYK, ieRGB48, ie8g, ieNoFormat, ieNoFormat, ieNoFormat},
    /* ie32RGB */ {ie24RGB, ieCMYK, ieRGB48, ie8g, ieNoFormat, ieNoFormat, ieNoFormat},
};

std::vector<TIEFilter3x3> IEPredefinedFilters;
std::vector<std::string> IEPredefinedFilterNames;
unsigned IERawClipboardFormat = 0;

namespace {

const TIEStaticStepRegistrar g_staticStep(iessProc, IEProcStaticInit, IEProcStaticFini);

struct NamedFilter {
  const char* Name;
  TIEFilter3x3 Filter;
};
const NamedFilter kPredefinedFilters[] = {
    {"None", {{{0, 0, 0}, {0, 1, 0}, {0, 0, 0}}, 0}},
    {"Blur", {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, 9}},
    {"Edges", {{{1, 1, 1}, {1, -8, 1}, {1, 1, 1}}, 1}},
    {"Emboss", {{{-1, 0, 1}, {-1, 1, 1}, {-1, 0, 1}}, 1}},
    {"High Pass 1", {{{0, -1, 0}, {-1, 5, -1}, {0, -1, 0}}, 1}},
    {"High Pass 2", {{{-1, -1, -1}, {-1, 9, -1}, {-1, -1, -1}}, 1}},
    {"High Pass 3", {{{1, -2, 1}, {-2, 5, -2}, {1, -2, 1}}, 1}},
    {"Low Pass 1", {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, 10}},
    {"Low Pass 2", {{{1, 2, 1}, {2, 4, 2}, {1, 2, 1}}, 16}},
};

bool InSet(TIEPixelFormatSet set, int f) { return f >= 0 && f < 16 && (set >> f) & 1; }

bool RowsEqual(TIEBitmap* a, TIEBitmap* b) {
  const int w = a->GetImageWidth(), bits = a->GetBitCount();
  const int fullBytes = int(int64_t(w) * bits / 8), restBits = int(int64_t(w) * bits % 8);
  std::vector<uint8_t> ra(static_cast<size_t>(a->GetRowLength()));
  for (int y = 0; y < a->GetImageHeight(); ++y) {
    // a copy: at a temporary file the second row view may replace the first
    std::memcpy(ra.data(), a->GetRowAddress(y), ra.size());
    const uint8_t* rb = b->GetRowAddress(y);
    if (std::memcmp(ra.data(), rb, size_t(fullBytes)) != 0) return false;
    if (restBits) {
      const uint8_t mask = uint8_t(0xFF << (8 - restBits));
      if ((ra[fullBytes] & mask) != (rb[fullBytes] & mask)) return false;
    }
  }
  return true;
}

}  // namespace

void IEProcAddPredefinedFilter(const TIEFilter3x3& filter, const std::string& name) {
  IEPredefinedFilters.push_back(filter);
  IEPredefinedFilterNames.push_back(name);
}

void IEProcStaticInit() {
  IEProcBuildExpandTable();
  IEPredefinedFilters.clear();
  IEPredefinedFilterNames.clear();
  for (const NamedFilter& f : kPredefinedFilters) IEProcAddPredefinedFilter(f.Filter, f.Name);
  IERawClipboardFormat = RegisterClipboardFormatW(L"IMAGERY RAW FORMAT");
  // the pixel buffer's conversions to ie1g and ie8p go through this unit's colour reduction
  IEInstallColorReductionServices();
  // and its filtered rendering through this unit's resamplers
  IEResampleServices.ResampleBW = IEResampleBW;
  IEResampleServices.ResampleRGB24 = [](TIEBitmap* s, TIEBitmap* d, TResampleFilter f) {
    IEResampleRGB24(s, d, f, nullptr, TIEProgressEvent());
  };
  IEResampleServices.ResampleGray8 = IEResampleGray8;
  IEResampleServices.ShrinkBWToGray = IEShrinkBWToGray;
}

void IEProcStaticFini() {
  IEPredefinedFilters.clear();
  IEPredefinedFilterNames.clear();
}

TIEPixelFormatSet IEFormatSet(std::initializer_list<TIEPixelFormat> formats) {
  TIEPixelFormatSet s = 0;
  for (TIEPixelFormat f : formats)
    if (int(f) < 16) s = TIEPixelFormatSet(s | (1u << f));
  return s;
}

bool IEBitmapsEqual(TIEBitmap* a, TIEBitmap* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->GetImageWidth() != b->GetImageWidth() || a->GetImageHeight() != b->GetImageHeight()) return false;
  // the formats first: equal row bytes of two formats are not equal images
  if (a->GetPixelFormat() != b->GetPixelFormat() || a->AlphaPresent() != b->AlphaPresent()) return false;
  if (a->GetPixelFormat() == ie8p) {
    for (int i = 0; i < 256; ++i)
      if (!IESameRGB(a->GetPaletteEntry(i), b->GetPaletteEntry(i))) return false;
  }
  if (!RowsEqual(a, b)) return false;
  return !a->AlphaPresent() || RowsEqual(a->GetAlphaChannel(), b->GetAlphaChannel());
}

TImageryProc::TImageryProc(bool withOwner)
    : AutoUndo(withOwner),
      WorkingBitmap(nullptr),
      FreeNotifier(new TIEFreeNotifier(
          [this](ui::TComponent* c, ui::TOperation op) { ForgetRemovedComponent(c, op); })),
      PreviewFont(nullptr),
      DialogParams(new TIPDialogParams()) {
  // The members the destructor frees by hand are had last, the bitmap held until the font is too: a
  // constructor that raises runs no destructor.
  std::unique_ptr<TIEBitmap> bitmap(new TIEBitmap());
  PreviewFont = new ui::TFont();
  WorkingBitmap = bitmap.release();
}

TImageryProc::~TImageryProc() {
  RemoveViewHandler();
  UndoStack.clear();
  RedoStack.clear();
  if (OwnsBitmap) delete WorkingBitmap;
  PreviewFont->Free();
}

void TImageryProc::SetPreviewFontValue(ui::TFont* font) { PreviewFont->Assign(font); }

void TIPDialogParams::Reset() {
  A = B = C = D = -1;
  std::fill(std::begin(Values), std::end(Values), 0);
  UserFilter = TIEFilter3x3{{{0, 0, 0}, {0, 1, 0}, {0, 0, 0}}, 0};
  const TIERGB black{0, 0, 0}, white{255, 255, 255};
  Colors[0] = black;
  Colors[1] = white;
  Colors[2] = black;
  Colors[3] = white;
  FlagA = false;
  const int kRect[4] = {0, 0, 150, 150};
  std::copy(std::begin(kRect), std::end(kRect), RectA);
  Color = white;
  Value = 0;
  FlagB = true;
  std::copy(std::begin(kRect), std::end(kRect), RectB);
  Factor = 1.7;
  FlagC = true;
  ValuesC[0] = 10;
  ValuesC[1] = 10;
  ValuesC[2] = 0;
  FlagD = false;
  ValuesD[0] = 0;
  ValuesD[1] = 1;
  Factors[0] = 0.0;
  Factors[1] = 1.0;
  ValuesE[0] = 1;
  ValuesE[1] = 4;
  FlagE = true;
  Preview.Clear();
}

void TIPDialogParams::Store(int& param, int v) {
  param = v;
  Preview.Clear();
}

void TIPDialogParams::SetParamA(int v) { Store(A, v); }
void TIPDialogParams::SetParamB(int v) { Store(B, v); }
void TIPDialogParams::SetParamC(int v) { Store(C, v); }
void TIPDialogParams::SetParamD(int v) { Store(D, v); }

void TImageryProc::ReplaceWorkingBitmap(TIEBitmap* bitmap) {
  // the bitmap the component already works on stays, and stays its own when it was: freeing it here
  // would leave the component and the caller naming a freed bitmap. Linked to a control, it leaves
  // the control's picture (which stays the control's) with a copy of its pixels.
  if (bitmap == WorkingBitmap) {
    TImageLink.UnlinkKeepingPixels(WorkingBitmap);
    return;
  }
  TImageLink.Unlink(OwnsBitmap ? WorkingBitmap : nullptr);
  if (OwnsBitmap) delete WorkingBitmap;
  OwnsBitmap = false;
  WorkingBitmap = bitmap;
}

void TImageryProc::SetAttachedTImageValue(ui::TImage* image) {
  RemoveViewHandler();
  if (TImageLink.GetImage() != image) FreeNotifier->Unwatch(TImageLink.GetImage());
  FreeNotifier->Watch(image);
  if (!image) {
    TImageLink.Unlink(WorkingBitmap);
    return;
  }
  AttachedImagery = nullptr;
  if (!OwnsBitmap || !WorkingBitmap) {
    // a view's or a caller's bitmap stays theirs: the control's picture needs one of our own
    WorkingBitmap = new TIEBitmap();
    OwnsBitmap = true;
  }
  TImageLink.Link(image, WorkingBitmap);
}

TColor TImageryProc::GetBackgroundValue() const {
  return AttachedImagery ? TColor(AttachedImagery->GetBackground()) : BackgroundColor;
}

void TImageryProc::SetBackgroundValue(TColor c) {
  if (AttachedImagery) AttachedImagery->SetBackground(c);
  else BackgroundColor = c;
}

void TImageryProc::SetAttachedIEBitmap(TIEBitmap* bitmap) {
  if (!bitmap && (AttachedImagery || TImageLink.GetImage())) return;  // an attachment's bitmap stays until detached
  RemoveViewHandler();
  AttachedImagery = nullptr;
  if (bitmap) {
    ReplaceWorkingBitmap(bitmap);
    return;
  }
  // back to a bitmap of its own: never keep naming a bitmap the caller may free
  ReplaceWorkingBitmap(new TIEBitmap());
  OwnsBitmap = true;
}

bool TImageryProc::PrepareImage(TIEPixelFormatSet allowed) {
  if (!WorkingBitmap || !TImageLink.Refresh(WorkingBitmap)) return false;
  return EnsurePixelFormat(allowed);
}

TIEPixelFormat TImageryProc::GateFormat(TIEPixelFormatSet allowed) {
  const int f = WorkingBitmap->GetPixelFormat();
  if (allowed == 0 || InSet(allowed, f)) return TIEPixelFormat(f);
  if (!AutoConvertFormat) return ieNoFormat;
  for (TIEPixelFormat c : IEFormatCandidates[f])
    if (c != ieNoFormat && InSet(allowed, c)) return c;
  for (int c = kIEPixelFormatCount - 1; c >= 0; --c)
    if (InSet(allowed, c)) return TIEPixelFormat(c);
  return ieNoFormat;
}

bool TImageryProc::EnsurePixelFormat(TIEPixelFormatSet allowed) {
  const int f = WorkingBitmap->GetPixelFormat();
  if (allowed == 0 || InSet(allowed, f)) return true;
  const TIEPixelFormat c = GateFormat(allowed);
  if (c == ieNoFormat) return false;
  WorkingBitmap->SetPixelFormat(c);
  return WorkingBitmap->GetPixelFormat() == c;  // not when the converted pixels could not be had
}

void TImageryProc::RemoveViewHandler() {
  if (AttachedImagery && ViewHandler) AttachedImagery->RemoveBitmapChangeHandler(ViewHandler);
  ViewHandler = nullptr;
}

void TImageryProc::SetAttachedImageryValue(TIEView* view) {
  // the bitmap that a detach falls back to is had before anything changes
  std::unique_ptr<TIEBitmap> fresh(view || TImageLink.GetImage() ? nullptr : new TIEBitmap());
  RemoveViewHandler();
  if (AttachedImagery != view) FreeNotifier->Unwatch(AttachedImagery);
  AttachedImagery = view;
  FreeNotifier->Watch(view);
  if (!view) {
    // A new empty bitmap of its own; a linked control stays linked, its picture being what the next
    // operation takes again anyway.
    if (!fresh) return;
    if (OwnsBitmap) delete WorkingBitmap;
    WorkingBitmap = fresh.release();
    OwnsBitmap = true;
    return;
  }
  TImageLink.Unlink(OwnsBitmap ? WorkingBitmap : nullptr);
  if (TIEBitmap* b = view->GetPixelBuffer()) ReplaceWorkingBitmap(b);
  ViewHandler = view->AddBitmapChangeHandler([this](TIEView*, bool destroying) { ViewBitmapChanged(destroying); });
}

void TImageryProc::ViewBitmapChanged(bool destroying) {
  if (destroying) {
    // the view frees the registration itself; its bitmap goes with it, so fall back to one of our own
    ViewHandler = nullptr;
    AttachedImagery = nullptr;
    if (!OwnsBitmap) {
      WorkingBitmap = new TIEBitmap();
      OwnsBitmap = true;
    }
    return;
  }
  if (!AttachedImagery) return;
  if (TIEBitmap* b = AttachedImagery->GetPixelBuffer()) ReplaceWorkingBitmap(b);
}

void TImageryProc::ForgetRemovedComponent(ui::TComponent* component, ui::TOperation operation) {
  if (operation != ui::opRemove || !component) return;
  if (AttachedImagery && component == AttachedImagery) {
    // told before the view's own farewell through the handler: take the handler back now
    RemoveViewHandler();
    ViewBitmapChanged(true);
  }
  TImageLink.ForgetRemoved(component, WorkingBitmap);  // the bitmap is left empty
}

void TImageryProc::ImageChanged() {
  TImageLink.Changed(WorkingBitmap);
  if (!AttachedImagery) return;
  AttachedImagery->UpdateView();
  AttachedImagery->ImageChange();
}

void TImageryProc::FinishWork() {
  if (OnProgress && !Current.Held.Holding()) Notify([&] { OnProgress(this, 100); });
  EndWork();
}

void TImageryProc::FailWork() { EndWork(); }

void TImageryProc::EndWork() {
  Current.Ending = true;
  // a selection operation that did not finish stacks nothing, and its copies go
  Current.SelectionUndo = PendingUndo();
  Current.SelectionBox.reset();
  Current.SelectionBase.reset();
  // the finish notice comes also after a handler raised; then what was raised goes to the caller
  if (OnFinishWork) Notify([&] { OnFinishWork(this); });
  Current.Held.Raise();
}

TIEProgressEvent TImageryProc::Progress() {
  if (!OnProgress) return TIEProgressEvent();
  return [this](void* sender, int percent) {
    if (!Current.Held.Holding()) Notify([&] { OnProgress(sender, percent); });
  };
}

void TImageryProc::Clear() {
  Guard([&] {
    if (!PrepareImage(0)) return false;
    PendingUndo undo;
    if (!TakeUndo("Clear", undo)) return FailWork(), false;
    std::unique_ptr<TIEBitmap> cleared = WorkCopy(WorkingBitmap->GetPixelFormat());
    if (!cleared) return FailWork(), false;
    cleared->Fill(GetBackgroundValue());
    if (!TakeWithUndo(undo, [&] { return StackUndo(undo), TakeResult(*cleared); })) return FailWork(), false;
    Notify([&] { ImageChanged(); });
    FinishWork();
    return true;
  });
}

void TImageryProc::ResampleToBitmap(TIEBitmap* dest, int w, int h, TResampleFilter filter) {
  Guard([&] {
    if (!dest || !PrepareImage(0) || WorkingBitmap->IsEmpty() || (w < 0 && h < 0)) return false;
    // made aside, kept as the caller's bitmap keeps its pixels (memory or temporary file), which
    // takes the scaled image whole or stays as it was
    TIEBitmap scaled;
    scaled.SetMemoryThreshold(dest->GetMemoryThreshold());
    // a handler that raised during the scaling stopped it: the caller's bitmap stays as it was
    if (!ResampleInto(&scaled, w, h, filter) || scaled.IsEmpty() || Current.Held.Holding() ||
        !dest->TakeImageFrom(scaled))
      return FailWork(), false;
    FinishWork();
    return true;
  });
}

bool TImageryProc::ScaledSize(int w, int h, int& nw, int& nh) {
  const int W = WorkingBitmap->GetImageWidth(), H = WorkingBitmap->GetImageHeight();
  if (W == 0 || H == 0 || (w < 0 && h < 0)) return false;
  // sizes are worked out in 64 bits: a side kept in proportion that does not fit an int is refused,
  // not narrowed into some other size
  const int64_t w64 = std::max<int64_t>(w == -1 ? int64_t(h) * W / H : w == 0 ? W : w < 0 ? -int64_t(w) : w, 1);
  const int64_t h64 = std::max<int64_t>(h == -1 ? w64 * H / W : h == 0 ? H : h < 0 ? -int64_t(h) : h, 1);
  if (w64 > INT_MAX || h64 > INT_MAX) return false;
  nw = int(w64);
  nh = int(h64);
  return true;
}

bool TImageryProc::ResampleInto(TIEBitmap* dest, int w, int h, TResampleFilter filter) {
  if (!dest || !PrepareImage(0)) return false;
  int nw, nh;
  if (!ScaledSize(w, h, nw, nh)) return false;
  if (!dest->Allocate(nw, nh, WorkingBitmap->GetPixelFormat())) return false;
  // progress stays below 100 until the finish: the area resampler reaches 100 at its last row, and
  // the alpha channel is still to come and may fail. Through Notify, as every operation's: what the
  // handler raises reaches the caller once the work has ended, instead of stopping the resampler.
  const TIEProgressEvent progress = Progress();
  TIEProgressEvent below;
  if (progress)
    below = [progress](void* sender, int percent) {
      if (percent < 100) progress(sender, percent);
    };
  return IEResample(WorkingBitmap, dest, filter, this, below);
}

bool TImageryProc::Resample(int w, int h, TResampleFilter filter) {
  return Guard([&] {
    if (!PrepareImage(0)) return false;
    const int W = WorkingBitmap->GetImageWidth(), H = WorkingBitmap->GetImageHeight();
    // both negative is refused before anything changes: there would be no size to scale to
    if (W == 0 || H == 0 || (w < 0 && h < 0)) return false;
    // the present size, also when asked for by 0 or -1, changes nothing (a side past the int range is
    // a failure of the resample below)
    int nw = 0, nh = 0;
    if (ScaledSize(w, h, nw, nh) && nw == W && nh == H) return false;
    PendingUndo undo;
    if (!TakeUndo("Resample " + std::to_string(w) + "," + std::to_string(h), undo)) return FailWork(), false;
    // the scaled image takes the old one's place only whole, and its storage with it: made by the
    // picture's own threshold, so that a picture kept in a temporary file stays there, and one in
    // memory stays in memory
    TIEBitmap scaled;
    scaled.SetMemoryThreshold(WorkingBitmap->GetMemoryThreshold());
    if (!ResampleInto(&scaled, w, h, filter) || scaled.IsEmpty() ||
        !TakeWithUndo(undo, [&] { return StackUndo(undo), WorkingBitmap->TakeImageFrom(scaled); }))
      return FailWork(), false;
    Notify([&] { ImageChanged(); });
    FinishWork();
    return true;
  });
}

void TImageryProc::ImageResize(int w, int h, uint8_t hPlace, uint8_t vPlace, int fillAlpha) {
  Guard([&] {
    if (!PrepareImage(0) || w <= 0 || h <= 0) return false;
    if (w == WorkingBitmap->GetImageWidth() && h == WorkingBitmap->GetImageHeight()) return false;
    PendingUndo undo;
    if (!TakeUndo("ImageResize " + std::to_string(w) + "," + std::to_string(h), undo)) return FailWork(), false;
    // the new canvas is made on a copy, which takes the old image's place only once it is whole
    const bool alpha = WorkingBitmap->AlphaPresent() || fillAlpha < 255;
    std::unique_ptr<TIEBitmap> copy = WorkCopy(WorkingBitmap->GetPixelFormat());
    if (!copy || (alpha && (!copy->GetAlphaChannel() || copy->GetAlphaChannel()->IsEmpty()))) return FailWork(), false;
    TIEBitmap& canvas = *copy;
    // an image smaller than 2 x 2 is cleared to Background first, as a step of this one operation
    // (Clear in here would end the operation it is a step of)
    if (canvas.GetImageWidth() < 2 && canvas.GetImageHeight() < 2) canvas.Fill(GetBackgroundValue());
    canvas.ResizeCanvas(w, h, GetBackgroundValue(), IEClamp(fillAlpha, 0, 255), hPlace, vPlace);
    if (canvas.GetImageWidth() != w || canvas.GetImageHeight() != h || canvas.AlphaPresent() != alpha ||
        !TakeWithUndo(undo, [&] { return StackUndo(undo), TakeResult(canvas); }))
      return FailWork(), false;
    Notify([&] { ImageChanged(); });
    FinishWork();
    return true;
  });
}

bool TImageryProc::Rotate(bool antialias, int quality, TColor background, double angle) {
  return Guard([&] {
    if (angle == 0 || !std::isfinite(angle) || quality < 0 || quality > 2) return false;
    if (!PrepareImage(0)) return false;
    // the angle as the user's locale writes numbers (its decimal separator)
    const std::string caption = "Rotate " + IEFloatToStrF(angle, ieffGeneral, 15, 0);
    PendingUndo undo;
    if (!TakeUndo(caption, undo)) return FailWork(), false;
    if (background == -1) background = GetBackgroundValue();
    if (!TakeWithUndo(undo, [&] {
          // a handler that raised during the turn stopped it: the turned image is not taken
          return IERotateBitmap(WorkingBitmap, antialias, quality, background, angle, this, Progress(), [&] {
            if (Current.Held.Holding()) return false;
            StackUndo(undo);
            return true;
          });
        }))
      return FailWork(), false;
    Notify([&] { ImageChanged(); });
    FinishWork();
    return true;
  });
}

void TImageryProc::ConvertToGray() {
  Guard([&] {
    TIEBitmap* work;
    int x1, y1, x2, y2;
    TIEMask* mask;
    if (!BeginSelectionOp(IEFormatSet({ie24RGB}), "ConvertToGray", work, x1, y1, x2, y2, mask)) return false;
    IEConvertToGrayRect(work, x1, y1, x2, y2, this, Progress());
    if (!EndSelectionOp(work, mask)) return false;
    FinishWork();
    return true;
  });
}

void TImageryProc::Fill(TIERGB color) {
  Guard([&] {
    TIEBitmap* work;
    int x1, y1, x2, y2;
    TIEMask* mask;
    if (!BeginSelectionOp(0, "Fill", work, x1, y1, x2, y2, mask)) return false;
    TIERect r;
    r.Left = x1;
    r.Top = y1;
    r.Right = x2 - 1;
    r.Bottom = y2 - 1;
    IEFillRect(work, r, color, this, Progress());
    if (!EndSelectionOp(work, mask)) return false;
    FinishWork();
    return true;
  });
}

void TImageryProc::Crop(int x1, int y1, int x2, int y2) {
  TIERect r;
  r.Left = x1;
  r.Top = y1;
  r.Right = x2;
  r.Bottom = y2;
  CropRect(r);
}

bool TImageryProc::CropRect(const TIERect& rect) {
  return Guard([&] {
    if (!PrepareImage(0)) return false;
    const int W = WorkingBitmap->GetImageWidth(), H = WorkingBitmap->GetImageHeight();
    // a rectangle reaching outside is limited to the image; one with nothing inside changes nothing
    const TIERect r = IEClipRect(rect, W, H);
    if (r.IsEmpty() || (r.Left == 0 && r.Top == 0 && r.Right + 1 == W && r.Bottom + 1 == H)) return false;
    PendingUndo undo;
    if (!TakeUndo("Crop", undo)) return FailWork(), false;
    // made aside and taken as every result is, so a take that does not leave the cropped picture whole
    // (a platform bitmap copied into, short of its alpha) is not reported done
    TIEBitmap cropped;
    if (!IECropInto(WorkingBitmap, r, cropped) || !TakeWithUndo(undo, [&] { return StackUndo(undo), TakeResult(cropped); }))
      return FailWork(), false;
    Notify([&] { ImageChanged(); });
    FinishWork();
    return true;
  });
}

void TImageryProc::CropToOpaqueArea() {
  if (!PrepareImage(0)) return;
  const TIERect r = IEFindOpaqueBounds(WorkingBitmap);
  if (r.IsEmpty()) return;  // fully transparent: nothing to keep, the image stays
  // given back also when a handler raises on the way out: the component's later operations would
  // otherwise stack no undo entries
  struct RestoreAutoUndo {
    bool& flag;
    const bool saved;
    ~RestoreAutoUndo() { flag = saved; }
  } restore{AutoUndo, AutoUndo};
  AutoUndo = false;
  CropRect(r);
}

bool TImageryProc::ConvertTo(int numColors, bool threshold) {
  return ReduceColors(numColors, nullptr, threshold);
}

bool TImageryProc::ConvertToPalette(int numColors, TIERGB* palette, bool threshold) {
  if (numColors == 0 || !palette) return false;
  return ReduceColors(numColors, palette, threshold);
}

bool TImageryProc::ReduceColors(int numColors, TIERGB* palette, bool threshold) {
  return Guard([&] {
    // made in here, where memory refused for it ends the operation as a failure with its notice
    const std::string caption = palette ? std::string("ConvertToPalette") : "ConvertTo " + std::to_string(numColors);
    if (!WorkingBitmap || !TImageLink.Refresh(WorkingBitmap)) return false;
    const TIEPixelFormat format = GateFormat(IEFormatSet({ie24RGB}));
    if (format == ieNoFormat) return false;
    // the snapshot before the gate converts: undo gives back the image in its own format
    PendingUndo undo;
    if (!TakeUndo(caption, undo)) return FailWork(), false;
    // converted and reduced aside: the image changes format only with the whole result
    std::unique_ptr<TIEBitmap> reduced = WorkCopy(format);
    if (!reduced) return FailWork(), false;
    TIEReductionProgress progress;
    progress.Sender = this;
    progress.OnProgress = Progress();
    if (palette) IEConvertToPaletteColors(reduced.get(), numColors, palette, threshold, progress);
    else IEConvertToColors(reduced.get(), numColors, threshold, progress);
    // below 3 colours the image becomes 1-bit: still 24-bit, the 1-bit pixels could not be had
    if (numColors < 3 && reduced->GetPixelFormat() != ie1g) return FailWork(), false;
    if (!TakeWithUndo(undo, [&] { return StackUndo(undo), TakeResult(*reduced); })) return FailWork(), false;
    Notify([&] { ImageChanged(); });
    FinishWork();
    return true;
  });
}

// ---- selection-aware operations ----

bool TImageryProc::GetSelectionInfo(int& x1, int& y1, int& x2, int& y2, TIEMask*& mask, const POINT*& polygon,
                                    int& polygonCount) {
  // a picture that could not be taken again is left empty: the whole of nothing
  if (WorkingBitmap) TImageLink.Refresh(WorkingBitmap);
  x1 = y1 = 0;
  x2 = WorkingBitmap ? WorkingBitmap->GetImageWidth() : 0;
  y2 = WorkingBitmap ? WorkingBitmap->GetImageHeight() : 0;
  mask = nullptr;
  polygon = nullptr;
  polygonCount = 0;
  if (!AttachedImagery) return false;
  mask = AttachedImagery->GetSelectionMask();
  if (!mask || !AttachedImagery->GetSelected()) return false;
  if (!mask->IsEmpty()) {
    // the box limited to the image: a mask left from a larger image must not reach outside it
    x1 = IEMax(mask->BoxX1, 0);
    y1 = IEMax(mask->BoxY1, 0);
    x2 = IEMin(mask->BoxX2 + 1, x2);
    y2 = IEMin(mask->BoxY2 + 1, y2);
  }
  polygon = AttachedImagery->GetSelectionPolygon();
  polygonCount = AttachedImagery->GetSelectionPolygonCount();
  return true;
}

bool TImageryProc::BeginSelectionOp(TIEPixelFormatSet allowed, const std::string& caption, TIEBitmap*& work,
                                    int& x1, int& y1, int& x2, int& y2, TIEMask*& mask) {
  work = nullptr;
  // every refusal comes before the undo entry, so a refused operation leaves the stack as it was
  // the control's picture taken again before the bitmap is read: it may have been replaced (and the
  // old one freed) since the last operation
  if (!WorkingBitmap || !TImageLink.Refresh(WorkingBitmap)) return false;
  if (allowed != 0 && !InSet(allowed, WorkingBitmap->GetPixelFormat()) && !AutoConvertFormat) return false;
  const POINT* polygon;
  int polygonCount;
  // a selection whose mask is empty selects nothing in particular: the whole image
  const bool selected = GetSelectionInfo(x1, y1, x2, y2, mask, polygon, polygonCount) && !mask->IsEmpty();
  int bx = 0, by = 0, bw = 0, bh = 0;
  if (selected) {
    // the box of the mask: CopyMaskedPixels places the copy at the mask's own box on the way back
    bx = mask->BoxX1;
    by = mask->BoxY1;
    bw = mask->BoxX2 - bx + 1;
    bh = mask->BoxY2 - by + 1;
    // a box reaching outside the image (a mask of another size) cannot be put back: refused
    if (bx != x1 || by != y1 || bw != x2 - x1 || bh != y2 - y1) return false;
  }
  // the undo entry is taken now and stacked by EndSelectionOp, once the work is done: a failure on the
  // way stacks none
  Current.SelectionUndo = PendingUndo();
  if (!TakeUndo(caption, Current.SelectionUndo)) return FailWork(), false;
  // The work is done on a copy of the whole image, in the format the gate gives it, which takes the
  // image's place only once it is whole: a failure on the way (a row view of a temporary-file image
  // refused half way) leaves the image as it was, in its own format, also without an undo snapshot.
  if (!TImageLink.Refresh(WorkingBitmap)) return FailWork(), false;
  const TIEPixelFormat format = GateFormat(allowed);
  if (format == ieNoFormat) return FailWork(), false;
  Current.SelectionBase = WorkCopy(format);
  TIEBitmap* base = Current.SelectionBase.get();
  if (!base) return FailWork(), false;
  if (!selected) {
    work = base;
    mask = nullptr;  // no selection: the whole image
    x1 = y1 = 0;
    x2 = base->GetImageWidth();
    y2 = base->GetImageHeight();
    return true;
  }
  std::unique_ptr<TIEBitmap> box(new TIEBitmap());
  if (!box->Allocate(bw, bh, format) || (base->AlphaPresent() && (!box->GetAlphaChannel() || box->GetAlphaChannel()->IsEmpty())))
    return FailWork(), false;
  if (format == ie8p)
    for (int i = 0; i < 256; ++i) box->SetPaletteEntry(i, base->GetPaletteEntry(i));
  base->CopyRectTo(box.get(), bx, by, 0, 0, bw, bh);
  if (base->AlphaPresent()) base->GetAlphaChannel()->CopyRectTo(box->GetAlphaChannel(), bx, by, 0, 0, bw, bh);
  Current.SelectionBox = std::move(box);
  work = Current.SelectionBox.get();
  x1 = y1 = 0;
  x2 = bw;
  y2 = bh;
  return true;
}

bool TImageryProc::EndSelectionOp(TIEBitmap* work, TIEMask* mask) {
  TIEBitmap* base = Current.SelectionBase.get();
  if (!base || !work || (work != base && work != Current.SelectionBox.get())) return FailWork(), false;
  // A progress handler that raised during the work stops the operation: the copy worked on is
  // dropped, so the picture, its alpha, the layers and the undo stack stay as they were, and what the
  // handler raised reaches the caller.
  if (Current.Held.Holding()) return FailWork(), false;
  if (work != base && mask) {
    mask->CopyMaskedPixels(base, work, false, true, false);
    if (work->AlphaPresent() && !work->GetAlphaChannel()->IsAll255) {
      TIEBitmap* alpha = base->GetAlphaChannel();
      if (!alpha || alpha->IsEmpty()) return FailWork(), false;
      mask->CopyMaskedPixels(alpha, work->GetAlphaChannel(), false, true, false);
      alpha->IsAll255 = false;
    }
  }
  PendingUndo& undo = Current.SelectionUndo;
  if (!TakeWithUndo(undo, [&] { return StackUndo(undo), TakeResult(*base); })) return FailWork(), false;
  Current.SelectionBox.reset();
  Current.SelectionBase.reset();
  Notify([&] { ImageChanged(); });
  return true;
}

std::unique_ptr<TIEBitmap> TImageryProc::WorkCopy(TIEPixelFormat format) {
  std::unique_ptr<TIEBitmap> copy(new TIEBitmap());
  copy->SetMemoryThreshold(WorkingBitmap->GetMemoryThreshold());
  const int w = WorkingBitmap->GetImageWidth(), h = WorkingBitmap->GetImageHeight();
  if (format == WorkingBitmap->GetPixelFormat()) {
    copy->Assign(WorkingBitmap);
  } else if (!copy->Allocate(w, h, format) || !copy->ConvertFrom(WorkingBitmap)) {
    return nullptr;
  }
  // Assign leaves a copy whose storage was refused as it was: empty
  if (copy->IsEmpty() || copy->GetImageWidth() != w || copy->GetImageHeight() != h ||
      copy->GetPixelFormat() != format || copy->AlphaPresent() != WorkingBitmap->AlphaPresent())
    return nullptr;
  return copy;
}

bool TImageryProc::TakeResult(TIEBitmap& result) {
  const int w = result.GetImageWidth(), h = result.GetImageHeight();
  const TIEPixelFormat format = result.GetPixelFormat();
  const bool alpha = result.AlphaPresent();
  if (!WorkingBitmap->TakeImageFrom(result)) return false;
  // a platform bitmap that does not exchange pixels is copied into: refused, it is no longer the image
  // it was, but the result is not there either
  return WorkingBitmap->GetImageWidth() == w && WorkingBitmap->GetImageHeight() == h &&
         IEPlatformHeldFormat(WorkingBitmap->GetPixelFormat()) == IEPlatformHeldFormat(format) &&
         WorkingBitmap->AlphaPresent() == alpha;
}

// ---- undo and redo ----

TImageryProc::Snapshot TImageryProc::MakeSnapshot(TIEUndoSource kind, UndoEntry& entry) {
  if (kind == ieuImage) {
    if (WorkingBitmap->GetImageWidth() < 2 || WorkingBitmap->GetImageHeight() < 2) return Snapshot::Unwanted;
    std::unique_ptr<TIEBitmap> copy(new TIEBitmap());
    copy->SetMemoryThreshold(UndoStorage == ieTempFile ? 0 : INT64_MAX);
    copy->SetLocation(UndoStorage);
    copy->Assign(WorkingBitmap);
    // memory and temporary file both refused: an empty snapshot would erase the picture on undo
    if (copy->IsEmpty() || copy->GetImageWidth() != WorkingBitmap->GetImageWidth() ||
        copy->GetImageHeight() != WorkingBitmap->GetImageHeight() ||
        copy->AlphaPresent() != WorkingBitmap->AlphaPresent())
      return Snapshot::Refused;
    copy->SpareInteger = AttachedImagery ? AttachedImagery->UndoLayerIndex() : -1;  // -1: no layers
    entry.Image = std::move(copy);
    entry.Kind = kind;
    return Snapshot::Made;
  }
  // the other kinds are the attached view's state, made by the view when it keeps that kind
  if (kind < ieuSelection || kind > ieuObjectsAndLayers || !AttachedImagery) return Snapshot::Unwanted;
  auto stream = std::make_unique<TIEMemoryStream>();
  try {
    if (!AttachedImagery->WriteUndoState(kind, *stream)) return Snapshot::Unwanted;
  } catch (const std::exception&) {
    return Snapshot::Refused;  // a state that cannot be written makes no entry
  }
  entry.Stream = std::move(stream);
  entry.Kind = kind;
  return Snapshot::Made;
}

TImageryProc::Snapshot TImageryProc::SnapshotWithRoom(Stack& stack, TIEUndoSource kind, const std::string& caption,
                                                      UndoEntry& entry) {
  try {
    // the stack's room too: stacking the entry once the work is done then cannot fail
    stack.reserve(stack.size() + 1);
    const Snapshot made = MakeSnapshot(kind, entry);
    if (made == Snapshot::Made) entry.Caption = caption;
    return made;
  } catch (const std::exception&) {
    return Snapshot::Refused;
  }
}

bool TImageryProc::SnapshotAside(TIEUndoSource kind, const std::string& caption, PendingUndo& pending) {
  pending = PendingUndo{};
  // as PushUndo decides whether there is an entry to make
  if (EffectiveLimit() == 0 || (kind == ieuImage && !PrepareImage(0))) return true;
  const Snapshot made = SnapshotWithRoom(UndoStack, kind, caption, pending.Entry);
  if (made != Snapshot::Made) {
    pending = PendingUndo{};
    return made != Snapshot::Refused;
  }
  pending.Made = pending.Requested = true;
  return true;
}

bool TImageryProc::PushEntry(Stack& stack, TIEUndoSource kind, bool fireEvent) {
  const int limit = EffectiveLimit();
  if (limit == 0) return false;
  if (kind == ieuImage && !PrepareImage(0)) return false;
  UndoEntry entry;
  const bool made = MakeSnapshot(kind, entry) == Snapshot::Made;
  if (made) PushWithinLimit(stack, entry);
  if (fireEvent && OnSaveUndo) OnSaveUndo(this, kind);
  return made;
}

bool TImageryProc::TakeUndo(const std::string& caption, PendingUndo& pending) {
  return !AutoUndo || SnapshotAside(ieuImage, caption, pending);
}

void TImageryProc::StackEntry(UndoEntry& entry) { PushWithinLimit(UndoStack, entry); }

bool TImageryProc::MakeRoom(Stack& stack, PendingUndo* aside) {
  const size_t limit = size_t(EffectiveLimit());
  if (stack.size() > limit) stack.erase(stack.begin(), stack.end() - ptrdiff_t(limit));
  if (limit == 0) return false;
  if (stack.size() == limit) {
    if (aside) {
      aside->Oldest = std::move(stack.front());
      aside->Displaced = true;
    }
    stack.erase(stack.begin());
  }
  return true;
}

void TImageryProc::PushWithinLimit(Stack& stack, UndoEntry& entry) {
  if (MakeRoom(stack, nullptr)) stack.push_back(std::move(entry));
}

void TImageryProc::StackUndo(PendingUndo& pending) {
  // the oldest entry is only set aside, for the result may still find no place
  if (pending.Made && MakeRoom(UndoStack, &pending)) {
    pending.Stacked = pending.Entry.Image.get();
    UndoStack.push_back(std::move(pending.Entry));
  }
  pending.Made = false;
  const bool requested = pending.Requested;
  pending.Requested = false;
  if (requested && OnSaveUndo) Notify([&] { OnSaveUndo(this, ieuImage); });
}

void TImageryProc::UnstackUndo(PendingUndo& pending) {
  // only the stack as StackUndo left it: a handler that stacked or dropped entries since has its way
  if (!pending.Stacked || UndoStack.empty() || UndoStack.back().Image.get() != pending.Stacked) return;
  UndoStack.pop_back();
  // back in the place it was taken from, in room that it left (no allocation)
  if (pending.Displaced) UndoStack.insert(UndoStack.begin(), std::move(pending.Oldest));
  pending.Stacked = nullptr;
  pending.Displaced = false;
}

bool TImageryProc::HoldUndo(TIEUndoSource kind) { return SnapshotAside(kind, std::string(), HeldUndo); }

void TImageryProc::StackHeldUndo() {
  if (!HeldUndo.Requested) return;
  const TIEUndoSource kind = TIEUndoSource(HeldUndo.Entry.Kind);
  StackEntry(HeldUndo.Entry);
  HeldUndo = PendingUndo{};
  if (OnSaveUndo) OnSaveUndo(this, kind);
}

void TImageryProc::DropHeldUndo() { HeldUndo = PendingUndo{}; }

void TImageryProc::PushCaptioned(Stack& stack, const std::string& caption, TIEUndoSource kind, bool fireEvent) {
  if (!PrepareImage(0)) return;
  if (WorkingBitmap->GetImageWidth() < 2 || WorkingBitmap->GetImageHeight() < 2) return;
  if (PushEntry(stack, kind, fireEvent)) stack.back().Caption = caption;
}

void TImageryProc::PushUndo(TIEUndoSource kind) { PushEntry(UndoStack, kind, true); }
bool TImageryProc::TryPushUndo(TIEUndoSource kind) { return PushEntry(UndoStack, kind, true); }
void TImageryProc::PushRedo(TIEUndoSource kind) { PushEntry(RedoStack, kind, false); }
void TImageryProc::PushUndoCaptioned(const std::string& caption, TIEUndoSource kind) {
  PushCaptioned(UndoStack, caption, kind, true);
}
void TImageryProc::PushRedoCaptioned(const std::string& caption, TIEUndoSource kind) {
  PushCaptioned(RedoStack, caption, kind, false);
}

bool TImageryProc::RestoreEntry(const UndoEntry& entry, uint8_t kind) {
  if (kind == ieuImage) {
    if (!entry.Image) return false;
    // into the layer the snapshot was taken of (the index limited to the layers left)
    TIEBitmap* target = WorkingBitmap;
    if (AttachedImagery && entry.Image->SpareInteger >= 0)
      if (TIEBitmap* layer = AttachedImagery->UndoLayerBitmap(entry.Image->SpareInteger)) target = layer;
    // Built aside and taken whole: a copy refused leaves the present image and says so, also when it
    // has the snapshot's size (a refused Assign over an image of the same size would look restored).
    IERestoreOrRefuse([&](bool& taken) {
      // by the target's threshold, not the snapshot's: the picture stays where it was kept
      TIEBitmap aside;
      aside.SetMemoryThreshold(target->GetMemoryThreshold());
      aside.Assign(entry.Image.get());
      if (aside.IsEmpty() || aside.GetImageWidth() != entry.Image->GetImageWidth() ||
          aside.GetImageHeight() != entry.Image->GetImageHeight() || aside.AlphaPresent() != entry.Image->AlphaPresent())
        return false;
      taken = target->TakeImageFrom(aside);
      return taken && target->GetImageWidth() == entry.Image->GetImageWidth() &&
             target->GetImageHeight() == entry.Image->GetImageHeight() &&
             target->AlphaPresent() == entry.Image->AlphaPresent();
    });
    return true;
  }
  if (!entry.Stream || !AttachedImagery) return false;
  entry.Stream->SetPosition(0);
  AttachedImagery->ReadUndoState(TIEUndoSource(kind), *entry.Stream);
  return true;
}

void TImageryProc::UndoToPosition(int position, bool saveRedo) {
  if (!PrepareImage(0) || position < 0 || position >= int(UndoStack.size())) return;
  const size_t index = UndoStack.size() - size_t(position) - 1;
  const uint8_t kind = UndoStack[index].Kind;
  // the redo entry is made first and stacked once the state was restored: a restore that fails leaves
  // both the state and the redo stack as they were
  UndoEntry redo;
  bool made = false;
  if (saveRedo && EffectiveLimit() > 0) {
    const Snapshot redoMade = SnapshotWithRoom(RedoStack, TIEUndoSource(kind), std::string(), redo);
    // no room for the redo snapshot: nothing is undone, and the caller is told
    if (redoMade == Snapshot::Refused) throw EIEUndoRefused();
    // an image too small for one is undone alone; a view that keeps nothing of the kind, not at all
    if (redoMade == Snapshot::Unwanted && kind != ieuImage) return;
    made = redoMade == Snapshot::Made;
  }
  // A state refused (the view's, or an image snapshot whose copy, temporary file or platform bitmap
  // could not be had) leaves the state as it was, stacks nothing and raises EIEUndoRefused; anything
  // else the view raised comes from a handler or update told of the restored state, which then has
  // its redo.
  bool restored = false;
  TIEHeldRaise raised;
  try {
    restored = RestoreEntry(UndoStack[index], kind);
  } catch (const EIEUndoRefused&) {
    throw;
  } catch (...) {
    if (kind == ieuImage) throw;  // not a handler's: the image restore raises nothing of its own
    raised.Hold();
    restored = true;
  }
  if (restored && made) PushWithinLimit(RedoStack, redo);  // room reserved above
  raised.Raise();
  // the handlers are told once the redo is stacked: what they raise goes on to the caller
  if (restored && kind == ieuImage) ImageChanged();
}

void TImageryProc::RedoToPosition(int position) {
  if (!PrepareImage(0) || position < 0 || position >= int(RedoStack.size())) return;
  const UndoEntry& e = RedoStack[RedoStack.size() - size_t(position) - 1];
  const uint8_t kind = uint8_t(e.Kind & 0x7F);
  if (RestoreEntry(e, kind) && kind == ieuImage) ImageChanged();
}

std::string TImageryProc::UndoCaptionOf(int position) {
  if (position < 0 || position >= int(UndoStack.size())) return std::string();
  return UndoStack[UndoStack.size() - size_t(position) - 1].Caption;
}

std::string TImageryProc::RedoCaptionOf(int position) {
  if (position < 0 || position >= int(RedoStack.size())) return std::string();
  return RedoStack[RedoStack.size() - size_t(position) - 1].Caption;
}

TIEUndoSource TImageryProc::UndoSourceOf(int index) {
  if (index < 0 || index >= int(UndoStack.size())) return ieuUnknown;
  return TIEUndoSource(UndoStack[size_t(index)].Kind);
}

TIEBitmap* TImageryProc::UndoSnapshotOf(int position) {
  if (position < 0 || position >= int(UndoStack.size())) return nullptr;
  return UndoStack[UndoStack.size() - size_t(position) - 1].Image.get();
}

TIEBitmap* TImageryProc::RedoSnapshotOf(int position) {
  if (position < 0 || position >= int(RedoStack.size())) return nullptr;
  return RedoStack[RedoStack.size() - size_t(position) - 1].Image.get();
}

const TIEMemoryStream* TImageryProc::UndoStateOf(int position) {
  if (position < 0 || position >= int(UndoStack.size())) return nullptr;
  return UndoStack[UndoStack.size() - size_t(position) - 1].Stream.get();
}

const TIEMemoryStream* TImageryProc::RedoStateOf(int position) {
  if (position < 0 || position >= int(RedoStack.size())) return nullptr;
  return RedoStack[RedoStack.size() - size_t(position) - 1].Stream.get();
}

void TImageryProc::DiscardNewestUndo() {
  if (!UndoStack.empty()) UndoStack.pop_back();
}

void TImageryProc::DiscardNewestRedo() {
  if (!RedoStack.empty()) RedoStack.pop_back();
}

void TImageryProc::DiscardUndoEntry(int position) {
  if (position < 0 || position >= int(UndoStack.size())) return;
  UndoStack.erase(UndoStack.begin() + (int(UndoStack.size()) - position - 1));
}
