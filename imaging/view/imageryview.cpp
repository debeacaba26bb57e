#include "imageryview.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "iebackground.h"
#include "iebitmap.h"
#include "ieheldraise.h"
#include "iebitmaprender.h"
#include "iedibroutines.h"
#include "iegdiplus.h"
#include "ielayer.h"
#include "iemask.h"
#include "ieplatformbitmap.h"
#include "ieviewglobals.h"
#include "ieviewprops.h"
#include "imageryio.h"
#include "imageryproc.h"
#include "ieresample.h"
#include "ieutils.h"
#include "ietransitions.h"
#include "ioparams.h"
#include "uibitmap.h"
#include "uifiler.h"
#include "uipicture.h"

const std::vector<std::string>& ieprops::ResampleFilterNames() {
  static const std::vector<std::string> names = {"rfNone",     "rfTriangle", "rfHermite",   "rfBell",       "rfBSpline",
                                                 "rfLanczos3", "rfMitchell", "rfNearest",   "rfLinear",     "rfFastLinear",
                                                 "rfBilinear", "rfBicubic",  "rfProjectBW", "rfProjectWB"};
  return names;
}

static std::vector<ui::TPropInfo> ImageryViewProps() {
  using T = TImageryView;
  using namespace ieprops;
  const TIESelectionOptions defaultSelection =
      IESelOpt(iesoAnimated) | IESelOpt(iesoSizeable) | IESelOpt(iesoMoveable) | IESelOpt(iesoCanScroll);
  return {ui::prop::Bool("LegacyBitmap", &T::GetLegacyBitmap, &T::SetLegacyBitmapValue, true),
          ui::prop::Bool("DoubleBuffer", &T::GetDoubleBuffer, &T::SetDoubleBuffer, true),
          ui::prop::Enum("ZoomFilter", &T::GetZoomFilter, &T::SetZoomFilterValue, ResampleFilterNames(), true, rfNone),
          ui::prop::Enum("ScrollBars", &T::GetScrollBars, &T::SetScrollBarsValue,
                         {"ssNone", "ssHorizontal", "ssVertical", "ssBoth"}, true, ssBoth),
          Event("OnViewChange", &T::OnViewChange),
          Event("OnViewChanging", &T::OnViewChanging),
          ui::prop::Event("OnImageChange", &T::OnImageChange),
          ui::prop::Set("SelectionOptions", &T::GetSelectionOptions, &T::SetSelectionOptions,
                        {"iesoAnimated", "iesoSizeable", "iesoMoveable", "iesoFilled", "iesoCutBorders", "iesoMarkOuter",
                         "iesoCanScroll", "iesoSelectTranspLayers", "iesoRightButtonSelectLayers",
                         "iesoRightButtonTerminatePolySelect"},
                        true, defaultSelection),
          ui::prop::Bool("Center", &T::GetCenter, &T::SetCenterValue, true),
          ui::prop::Set("MouseInteract", &T::GetMouseInteract, &T::SetMouseInteractValue,
                        {"miZoom", "miScroll", "miSelect", "miSelectPolygon", "miSelectCircle", "miSelectZoom",
                         "miSelectMagicWand", "miSelectLasso", "miMoveLayers", "miResizeLayers", "miRotateLayers",
                         "miMovingScroll"},
                        true, TIEMouseInteract(0)),
          ui::prop::Bool("AutoFit", &T::GetAutoFit, &T::SetAutoFit, false),
          ui::prop::Enum("SelectionBase", &T::GetSelectionBase, &T::SetSelectionBase, {"iesbClientArea", "iesbBitmap"},
                         true, iesbClientArea),
          ui::prop::Enum("BackgroundStyle", &T::GetBackgroundStyle, &T::SetBackgroundStyleValue,
                         {"iebsSolid", "iebsHorizontal", "iebsVertical", "iebsFDiagonal", "iebsBDiagonal", "iebsCross",
                          "iebsDiagCross", "iebsChessboard", "iebsDiagonals", "iebsCropped", "iebsCropShadow",
                          "iebsGradient", "iebsSoftShadow", "iebsPhotoLike"},
                         true, iebsSolid),
          ui::prop::Event("OnSelectionChange", &T::OnSelectionChange),
          ui::prop::Event("OnSelectionChanging", &T::OnSelectionChanging),
          ui::prop::Event("OnMouseInSel", &T::OnMouseInSel),
          Field("DelayZoomFilter", &T::DelayZoomFilter, false),
          ui::prop::Event("OnPaint", &T::OnPaint),
          ui::prop::Bool("EnableAlphaChannel", &T::GetEnableAlphaChannel, &T::SetEnableAlphaChannel, true),
          Event("OnMouseInResizingGrip", &T::OnMouseInResizingGrip),
          Event("OnZoomIn", &T::OnZoomIn),
          Event("OnZoomOut", &T::OnZoomOut),
          EventVia<T, TIEProgressEvent>("OnProgress", &T::GetOnProgressValue, &T::SetOnProgressValue),
          EventVia<T, T::TIENotify>("OnFinishWork", &T::GetOnFinishWorkValue, &T::SetOnFinishWorkValue),
          ui::prop::Bool("AutoStretch", &T::GetAutoStretch, &T::SetAutoStretch, false),
          ui::prop::Bool("AutoShrink", &T::GetAutoShrink, &T::SetAutoShrink, false),
          ui::prop::Event("OnBeforeSelectionChange", &T::OnBeforeSelectionChange),
          ui::prop::Bool("DrawVersion", &T::GetDrawVersion, &T::SetDrawVersionValue, false),
          ui::prop::Event("OnDrawBackBuffer", &T::OnDrawBackBuffer),
          Event("OnLayerNotify", &T::OnLayerNotify),
          Event("OnSpecialKey", &T::OnSpecialKey),
          ui::prop::Str("ImageryVersion", &T::GetImageryVersion, &T::SetImageryVersion),
          Event("OnDrawBackground", &T::OnDrawBackground),
          Event("OnDrawCanvas", &T::OnDrawCanvas),
          ui::prop::Object<T, ui::TPicture>("WallPaper", &T::GetWallPaper, nullptr),
          ui::prop::Enum("WallPaperStyle", &T::GetWallPaperStyle, &T::SetWallPaperStyle,
                         {"iewoNormal", "iewoStretch", "iewoTile"}, true, iewoNormal),
          EventVia<T, ui::TNotifyEvent>("OnTransitionStop", &T::GetOnTransitionStop, &T::SetOnTransitionStop),
          EventVia<T, TIETransitionStepEvent>("OnTransitionStep", &T::GetOnTransitionStep, &T::SetOnTransitionStep),
          EventVia<T, TIEOnTransitionPaint>("OnTransitionPaint", &T::GetOnTransitionPaint, &T::SetOnTransitionPaint),
          Event("OnDrawLayerBox", &T::OnDrawLayerBox),
          Event("OnDrawLayerGrip", &T::OnDrawLayerGrip),
          Event("OnDrawPolygon", &T::OnDrawPolygon),
          EventVia<T, T::TIESaveUndoEvent>("OnSaveUndo", &T::GetOnSaveUndoValue, &T::SetOnSaveUndoValue),
          ui::prop::Event("OnDShowNewFrame", &T::OnDShowNewFrame),
          ui::prop::Event("OnDShowEvent", &T::OnDShowEvent),
          Event("OnVirtualKey", &T::OnVirtualKey),
          Field("EnableInteractionHints", &T::EnableInteractionHints, true),
          ui::prop::Int("Cursor", &T::GetViewCursor, &T::SetCursorValue, true, 1785),
          ui::prop::Bool("FlatScrollBars", &T::GetFlatScrollBars, &T::SetFlatScrollBarsValue, false),
          Event("OnMouseWheel", &T::OnMouseWheel)};
}
UI_IMPLEMENT_CLASS(TImageryView, TIEView, ui::DefaultFactory<TImageryView>, ImageryViewProps, nullptr, nullptr)

namespace {
// Layouts may name the view; the pictures it publishes (WallPaper, the vector editor's grip image)
// are stored with their graphic's class, which the reader finds by name.
const struct ViewClassRegistration {
  ViewClassRegistration() { ui::RegisterClasses({&TImageryView::StaticClassInfo, &ui::TBitmap::StaticClassInfo}); }
} g_viewClassRegistration;

// The drawing area of a view that has no window to measure.
constexpr int kWindowlessViewport = 50;
}  // namespace

TImageryView::TImageryView() = default;

void TImageryView::Create(ui::TComponent* owner) {
  SuspendUpdates();
  LegacyBitmap = true;
  // Until layer 0 holds them, the first bitmaps are this call's own: a creation that fails part-way
  // frees them here and leaves the view's pointers empty for the Free that follows.
  struct Unbuilt {
    TImageryView* view;
    bool built = false;
    ~Unbuilt() {
      if (!built) view->IEBitmap = nullptr, view->Bitmap = nullptr;
    }
  } unbuilt{this};
  std::unique_ptr<ui::TBitmap> bitmap(new ui::TBitmap());
  Bitmap = bitmap.get();
  Bitmap->SetPixelFormat(ui::pf24bit);
  Bitmap->SetSize(GetWidth(), GetHeight());
  inherited::Create(owner);
  IEGdiPlusLoad();
  HasGdiPlusUse = true;
  std::unique_ptr<TIETBitmapAdapter> adapter(new TIETBitmapAdapter(Bitmap));
  std::unique_ptr<TIEBitmap> first(new TIEBitmap());
  IEBitmap = first.get();
  IEBitmap->AttachTBitmap(adapter.get(), false);
  Layers.reserve(1);
  // layer 0 shares the view's first bitmap and frees it, with the platform bitmap behind it
  auto* layer0 = new TIELayer(this, IEBitmap, true);
  first.release();
  layer0->AdoptPlatformBitmap(bitmap.release(), adapter.release());
  layer0->BoxVisible = false;
  layer0->Locked = true;
  Layers.push_back(layer0);  // room reserved above
  unbuilt.built = true;
  CurrentLayer = 0;
  ImageWidth = IEBitmap->GetImageWidth();
  ImageHeight = IEBitmap->GetImageHeight();

  HasOwner = owner != nullptr;
  SetBounds(GetLeft(), GetTop(), 105, 105);
  Cursor = crIEDefaultCross;
  SetCursor(Cursor);
  SetDpi(IEDefaultDPIX, IEDefaultDPIY);
  IELoadViewCursors();

  if (!InState(ui::csDesigning)) {
    BackBuffer = new TIEBitmap();
    BackBuffer->SetLocation(ieTBitmap);
    BackBuffer->Allocate(10, 10, ie24RGB);
  }
  SelectionMask = new TIEMask();
  SelectionMask->Allocate(ImageWidth, ImageHeight, MaskDepth);
  WallPaper = new ui::TPicture();  // layouts read the wallpaper into it
  LayerBoxPen = new ui::TPen();
  LayerBoxPen->SetStyle(ui::psDot);
  LayerBoxPen->SetWidth(1);
  LayerBoxPen->SetMode(ui::pmNot);
  SelectionPolygon = CreatePolygonStore(0, 0xFFFFFF, true, true);
  if (!InState(ui::csDesigning)) SelectionPolygon->Shown = false;
  SetSelectionColor1(0);
  SetSelectionColor2(0xFFFFFF);
  ResumeUpdates();
}

void TImageryView::BeforeDestruction() {
  // Marked as going first: messages served below (a component waiting for its I/O thread pumps the
  // queue, the window is destroyed after the buffers) must not update a view whose bitmap is gone.
  if (!InState(ui::csDestroying)) Destroying();
  // a handler that raised on hearing the view go still lets the view be taken down whole
  TIEHeldRaise handlerRaised;
  handlerRaised.Run([&] { ReleaseOwned(false); });
  inherited::BeforeDestruction();
  handlerRaised.Raise();
}

void TImageryView::ReleaseOwned(bool notifyFreeNotifies) {
  // A raising handler (the navigator's own, as it gets its own picture back, or one told that the
  // bitmap goes) still lets the view release everything below; the exception travels on after that,
  // except from the destructor (the one caller that notifies the free-notifies), where it may not.
  TIEHeldRaise handlerRaised;
  handlerRaised.Run([&] { SetNavigator(nullptr, 0); });
  // The components go first: each unregisters its change handler while the view is whole. The I/O
  // component leads: a finish notice it still serves as it goes may reach the others through the view.
  delete IO;
  IO = nullptr;
  delete Transition;
  Transition = nullptr;
  delete Proc;
  Proc = nullptr;
  // Components a caller attached are told while the bitmap they share is still alive, so none of them
  // holds the view's bitmap once it is freed.
  handlerRaised.Run([&] { ReleaseBitmapChangeHandlers(); });
  if (notifyFreeNotifies) NotifyFreeNotifies();
  delete BackBuffer;
  BackBuffer = nullptr;
  delete NavigatorShade;
  NavigatorShade = nullptr;
  delete LayerBoxPen;
  LayerBoxPen = nullptr;
  delete SelectionMask;
  SelectionMask = nullptr;
  FreeSelectionState();
  ClearFilterCache();
  for (TIELayer* layer : Layers) delete layer;  // each frees its bitmap and platform bitmap
  Layers.clear();
  IEBitmap = nullptr;
  Bitmap = nullptr;
  delete WallPaper;
  WallPaper = nullptr;
  if (DrawDibHandle) {
    IEDrawDibClose(DrawDibHandle);
    DrawDibHandle = nullptr;
  }
  if (HasGdiPlusUse) {
    IEGdiPlusUnload();
    HasGdiPlusUse = false;
  }
  if (!notifyFreeNotifies) handlerRaised.Raise();
}

// Deleted without Free: the same releases, so nothing leaks and the GDI+ use is given back; after
// Free everything is released already (both lists empty, no navigator linked) and this finds nothing.
TImageryView::~TImageryView() { ReleaseOwned(true); }

// ---- transitions ----

TIETransitionEffects* TImageryView::GetTransitionEffects() {
  if (!Transition) Transition = new TIETransitionEffects(this);
  return Transition;
}

void TImageryView::StopTransition() {
  if (Transition && Transition->GetRunning()) Transition->Stop();
}

void TImageryView::SetOnTransitionStop(ui::TNotifyEvent e) { GetTransitionEffects()->OnTransitionStop = std::move(e); }
ui::TNotifyEvent TImageryView::GetOnTransitionStop() const {
  return Transition ? Transition->OnTransitionStop : ui::TNotifyEvent();
}
void TImageryView::SetOnTransitionStep(TIETransitionStepEvent e) {
  GetTransitionEffects()->OnTransitionStep = std::move(e);
}
TIETransitionStepEvent TImageryView::GetOnTransitionStep() const {
  return Transition ? Transition->OnTransitionStep : TIETransitionStepEvent();
}
void TImageryView::SetOnTransitionPaint(TIEOnTransitionPaint e) {
  GetTransitionEffects()->SetOnTransitionPaint(std::move(e));
}
TIEOnTransitionPaint TImageryView::GetOnTransitionPaint() const {
  return Transition ? Transition->GetOnTransitionPaint() : TIEOnTransitionPaint();
}

// ---- assignment ----

void TImageryView::Assign(ui::TPersistent* source) {
  if (!source) {
    Blank();
    return;
  }
  if (auto* view = ui::As<TImageryView>(source)) {
    if (view != this && !AssignView(view)) throw EIEError("The view could not be assigned to the view");
    return;
  }
  if (auto* bitmap = ui::As<ui::TBitmap>(source)) {
    if (!AssignPlatformBitmap(bitmap)) throw EIEError("The bitmap could not be assigned to the view");
  }
  // any other source is ignored
}

bool TImageryView::EmptyPicture() {
  if (LegacyBitmap && Bitmap && IEBitmap->GetLocation() == ieTBitmap)
    Bitmap->SetSize(0, 0);  // the view's own bitmap stays the storage, empty
  else
    IEBitmap->FreeStorage(true);
  return IEBitmap->GetImageWidth() == 0 && IEBitmap->GetImageHeight() == 0;
}

std::unique_ptr<TIEMask> TImageryView::MaskFittedTo(TIEMask& mask, int width, int height, const TIEMaskFit& fit) const {
  auto fitted = std::make_unique<TIEMask>();
  // a picture of no size has nothing to select: the mask is one of no size, not a refusal
  if (width <= 0 || height <= 0) return fitted;
  if (!fitted->Allocate(width, height, mask.MaskBitDepth ? mask.MaskBitDepth : MaskDepth)) throw std::bad_alloc();
  if (mask.IsEmpty() || mask.Width <= 0 || mask.Height <= 0) return fitted;
  // in 64 bits: a layer's place may lie anywhere an int does
  int64_t dx = fit.DX, dy = fit.DY;
  if (fit.BringInside) {
    if (width <= mask.BoxX2) dx = int64_t(width) - mask.BoxX2 - 1;
    if (height <= mask.BoxY2) dy = int64_t(height) - mask.BoxY2 - 1;
  }
  // the part of the box that lands on the picture, in the source's coordinates
  const int64_t x1 = std::max<int64_t>(std::max(mask.BoxX1, 0), -dx);
  const int64_t x2 = std::min<int64_t>(std::min(mask.BoxX2, mask.Width - 1), int64_t(width) - 1 - dx);
  const int64_t y1 = std::max<int64_t>(std::max(mask.BoxY1, 0), -dy);
  const int64_t y2 = std::min<int64_t>(std::min(mask.BoxY2, mask.Height - 1), int64_t(height) - 1 - dy);
  if (fitted->MaskBitDepth == mask.MaskBitDepth)
    for (int64_t y = y1; y <= y2 && x1 <= x2; ++y) {
      const uint8_t* from = mask.GetRowAddress(int(y));
      uint8_t* to = fitted->GetRowAddress(int(y + dy));
      if (mask.MaskBitDepth == 1)
        IECopyBits(to, from, int(x1 + dx), int(x1), int(x2 - x1 + 1), mask.RowLength);
      else
        std::memcpy(to + (x1 + dx), from + x1, size_t(x2 - x1 + 1));
    }
  fitted->RecomputeBoundingBox();
  fitted->CheckAllSet();
  return fitted;
}

bool TImageryView::FitMaskAside(TIEBitmap* bitmap, TIEMask& fitted) {
  const int w = bitmap->GetImageWidth(), h = bitmap->GetImageHeight();
  if (w <= 0 || h <= 0 || (SelectionMask->Width == w && SelectionMask->Height == h)) return false;
  // without a selection the mask is made empty at the view's depth
  TIEMask none;
  fitted.Swap(*MaskFittedTo(SelectionPresent ? *SelectionMask : none, w, h, TIEMaskFit{}));
  return true;
}

bool TImageryView::FitSelectionToLayer() {
  const int w = IEBitmap->GetImageWidth(), h = IEBitmap->GetImageHeight();
  if (SelectionMask->Width == w && SelectionMask->Height == h) return true;
  TIEMask fitted;
  bool fit = false;
  try {
    fit = FitMaskAside(IEBitmap, fitted);
  } catch (const std::bad_alloc&) {
  }
  if (fit) {
    SelectionMask->Swap(fitted);
    return true;
  }
  // A mask of another size would select other pixels than it shows: with no room for one of this
  // size (or no picture) the selection goes, and the mask is made at the next selection.
  const bool had = SelectionPresent;
  DropSelectionQuietly();
  return !had;
}

void TImageryView::DropSelectionQuietly() {
  SelectionPresent = false;
  ClearPolygon(SelectionPolygon);
  SelectionMask->Free();
  SelectionMask->Width = SelectionMask->Height = 0;
  SelectionMask->BoxX1 = INT_MAX;
}

bool TImageryView::AssignView(TImageryView* source, const std::function<void()>& taken) {
  // The picture is copied aside, kept as this view keeps its own (memory, temporary file), and takes
  // the old one's place only when it is whole; an empty one empties the picture, not the old one
  // under a change notice. Background and resolution follow only then.
  // The selection's mask is fitted to the new size aside too.
  TIEBitmap* from = source->IEBitmap;
  TIEMask fitted;
  bool fit = false;
  try {
    fit = FitMaskAside(from, fitted);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (from->IsEmpty()) {
    if (!EmptyPicture()) return false;
  } else {
    TIEBitmap copy;
    copy.SetMemoryThreshold(IEBitmap->GetMemoryThreshold());
    if (!copy.CopyWhole(from) || !IEBitmap->TakeImageFrom(copy)) return false;
  }
  if (fit) SelectionMask->Swap(fitted);
  if (taken) taken();
  Background = source->Background;  // without the writer's update: one update follows
  SetDpi(source->DpiX, source->DpiY);
  UpdateView();
  ImageChange();
  return true;
}

bool TImageryView::AssignPlatformBitmap(ui::TBitmap* source) {
  if (source->GetWidth() <= 0 || source->GetHeight() <= 0) {
    // an empty bitmap gives an empty picture, not the old one under a change notice
    if (!EmptyPicture()) return false;
    UpdateView();
    ImageChange();
    return true;
  }
  // The picture is built aside, in the format the view keeps, and takes the old one's place only
  // when it is whole: a bitmap whose rows cannot be read, or storage that cannot be had, leaves the
  // old picture as it was. The pixels are copied through a borrowed adapter, so the caller's bitmap
  // keeps its format and pixels whatever format the view ends in.
  TIEBitmap copy;
  {
    TIETBitmapAdapter borrowed(source);
    copy.AssignTBitmap(&borrowed);
  }
  if (copy.IsEmpty()) return false;
  const TIEPixelFormat f = copy.GetPixelFormat();
  if (f != ie1g && f != ie24RGB) copy.SetPixelFormat(ie24RGB);
  if (copy.GetPixelFormat() != ie1g && copy.GetPixelFormat() != ie24RGB) return false;
  TIEMask fitted;  // the selection's mask of the new size, had before anything changes
  bool fit = false;
  try {
    fit = FitMaskAside(&copy, fitted);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!IEBitmap->TakeImageFrom(copy)) return false;
  if (fit) SelectionMask->Swap(fitted);
  UpdateView();
  ImageChange();
  return true;
}

void TImageryView::Blank() {
  IEBitmap->Fill(double(ui::ColorToRGB(Background)));
  DropAlphaBlended(false);
  UpdateView();
}

void TImageryView::ClearImage() {
  // the image is cleared also when stopping the transition raises (its stop handler); that comes after
  TIEHeldRaise stop;
  stop.Run([this] { StopTransition(); });
  IEBitmap->SetImageWidth(1);
  IEBitmap->SetImageHeight(1);
  Blank();
  stop.Raise();
}

bool TImageryView::IsEmpty() { return IEBitmap->GetImageWidth() < 2 && IEBitmap->GetImageHeight() < 2; }

// ---- components ----

TImageryIO* TImageryView::GetIO() {
  if (!IO) {
    // The view keeps the component only once it is attached; one that cannot be goes with the error.
    std::unique_ptr<TImageryIO> io(new TImageryIO());
    io->SetAttachedImageryValue(this);
    io->OnProgress = OnProgress;
    io->OnFinishWork = OnFinishWork;
    IO = io.release();
  }
  return IO;
}

TImageryProc* TImageryView::GetProc() {
  if (!Proc) {
    // As with the I/O component: one that could not register for the view's changes would go on
    // working on a layer's bitmap after another is made current or the layer goes.
    std::unique_ptr<TImageryProc> proc(new TImageryProc(true));
    proc->SetAttachedImageryValue(this);
    proc->OnProgress = OnProgress;
    proc->OnFinishWork = OnFinishWork;
    proc->OnSaveUndo = OnSaveUndo;
    Proc = proc.release();
  }
  return Proc;
}

void TImageryView::SetOnProgressValue(TIEProgressEvent e) {
  OnProgress = std::move(e);
  if (IO) IO->OnProgress = OnProgress;
  if (Proc) Proc->OnProgress = OnProgress;
}

void TImageryView::SetOnFinishWorkValue(TIENotify e) {
  OnFinishWork = std::move(e);
  if (IO) IO->OnFinishWork = OnFinishWork;
  if (Proc) Proc->OnFinishWork = OnFinishWork;
}

void TImageryView::SetOnSaveUndoValue(TIESaveUndoEvent e) {
  OnSaveUndo = std::move(e);
  if (Proc) Proc->OnSaveUndo = OnSaveUndo;
}

// ---- image ----

TIEBitmap* TImageryView::GetAlphaChannel() { return IEBitmap->GetAlphaChannel(); }

bool TImageryView::QueryAlphaPresent() { return IEBitmap->AlphaPresent(); }

void TImageryView::DropAlphaBlended(bool merge) {
  if (!IEBitmap->AlphaPresent()) return;
  IEBitmap->DiscardAlphaChannel(merge, TColor(ui::ColorToRGB(Background)));
  UpdateView();
}

void TImageryView::SetEnableAlphaChannel(bool v) {
  EnableAlphaChannel = v;
  UpdateView();
}

void TImageryView::SetLegacyBitmapValue(bool value) {
  if (value == LegacyBitmap) return;
  TIELayer* layer = GetCurrentLayer();
  // The pixels move out of the platform bitmap (to memory, or a temporary file when large), which
  // goes, or into one. Either may fail (no storage, no platform bitmap): the pixels then stay where
  // they are and the mode stays what it was, so that the property says where they are and setting it
  // again tries again.
  if (!value) {
    if (!layer->DropPlatformBitmap(ieTempFile))
      throw EIEError("The image could not be moved out of its platform bitmap");
  } else if (!layer->MakePlatformBitmap()) {
    throw EIEError("The image could not be moved into a platform bitmap");
  }
  Bitmap = layer->GetPlatformBitmap();
  LegacyBitmap = value;
  BitmapReplaced();
}

void TImageryView::SetBounds(int left, int top, int width, int height) {
  inherited::SetBounds(left, top, width, height);
  if (IEBitmap && InState(ui::csReading | ui::csLoading | ui::csDesigning)) {
    IEBitmap->SetImageWidth(width);
    IEBitmap->SetImageHeight(height);
    Blank();
  }
}

void TImageryView::Loaded() {
  inherited::Loaded();
  UpdateView();  // the updates skipped while the layout was read
}

std::string TImageryView::GetImageryVersion() const { return IEImageryVersion; }

void TImageryView::SetBackgroundValue(ui::TColor value) {
  Background = value;
  if (InState(ui::csDesigning)) Blank();
  UpdateReason = 4;
  UpdateView();
  ImageChange();
}

void TImageryView::ImageChange() {
  CheckViewThread();
  // a picture changed while updates are held (the update fits the mask otherwise) has its selection
  // fitted before anyone is told
  FitSelectionToLayer();
  if (OnImageChange) OnImageChange(this);
}

// ---- geometry ----

int TImageryView::GetViewportWidth() {
  if (HasParentWindow() && HandleAllocated()) return GetClientWidth();
  return kWindowlessViewport;
}

int TImageryView::GetViewportHeight() {
  if (HasParentWindow() && HandleAllocated()) return GetClientHeight();
  return kWindowlessViewport;
}

void TImageryView::ResumeUpdates() {
  if (UpdateLock > 0) --UpdateLock;
  if (UpdateLock == 0) UpdateView();
}

void TImageryView::ResumeUpdatesQuietly() {
  if (UpdateLock > 0) --UpdateLock;
}

int TImageryView::ResumePainting() {
  if (PaintLock > 0) --PaintLock;
  if (PaintLock == 0) UpdateView();
  return PaintLock;
}

int TImageryView::ResumePaintingQuietly() {
  if (PaintLock > 0) --PaintLock;
  return PaintLock;
}

void TImageryView::UpdateView() {
  CheckViewThread();
  if (UpdateLock > 0 || InState(ui::csDesigning) || !IEBitmap) return;
  if ((ComponentState() & ~uint32_t(ui::csFreeNotification)) != 0) return;
  Updating = true;
  const uint8_t reason = UpdateReason;
  // A handler told of the zoom or the origin on the way, or the navigator's own, does not cut the
  // update short: the view is updated whole, then the first exception travels on.
  TIEHeldRaise notices;
  try {
    SyncLayers();
    // the display caches follow the pixels and places the update reports: of one layer when the
    // caller named it, else of all
    if (LayerCacheToDrop < 0) {
      for (TIELayer* layer : Layers) DropLayerCache(layer);
      ClearFilterCache();
    } else if (LayerCacheToDrop < int(Layers.size())) {
      DropLayerCache(Layers[size_t(LayerCacheToDrop)]);
      // the layer below combines its alpha with this one when this is its mask
      if (LayerCacheToDrop > 0) {
        TIELayer* below = Layers[size_t(LayerCacheToDrop) - 1];
        delete below->MaskedAlpha;
        below->MaskedAlpha = nullptr;
      }
    }
    LayerCacheToDrop = -1;
    if ((AutoStretch || AutoShrink || AutoFit) && ImageWidth != 0 && ImageHeight != 0) ApplyAutoZoom(notices);
    // the working bitmap's size: the selection mask and the alpha channel belong to the current layer.
    // The mask is compared with the bitmap itself, not with the size last seen here: a layer switched
    // to and back while updates were held leaves the size last seen alone, and the mask not.
    FitSelectionToLayer();
    const int width = IEBitmap->GetImageWidth(), height = IEBitmap->GetImageHeight();
    if (width != LastImageWidth || height != LastImageHeight) {
      LastImageWidth = width;
      LastImageHeight = height;
      if (IEBitmap->AlphaPresent()) {
        TIEBitmap* alpha = IEBitmap->GetAlphaChannel();
        if (alpha->GetImageWidth() != width || alpha->GetImageHeight() != height) {
          alpha->Allocate(width, height, ie8g);
          alpha->Fill(255);
        }
      }
    }
    if (HandleAllocated()) {
      if (HasParentWindow()) {
        const int vw = GetViewportWidth(), vh = GetViewportHeight();
        ClampOriginAndSetScrollBars(notices);
        // a scroll bar appeared or vanished: the geometry follows the new viewport once (an update
        // whole, whatever its handlers raised)
        if ((vw != GetViewportWidth() || vh != GetViewportHeight()) && !UpdateReentered) {
          {
            TIEFlagScope reentered(UpdateReentered, true);
            notices.Run([&] { UpdateView(); });
          }
          Updating = true;
        }
      }
      UpdateViewExtents();
      BackBufferDirty = true;
      FullRepaintPending = true;
      if (HasParentWindow() && InvalidateOnUpdate) Invalidate();
    }
  } catch (...) {
    UpdateReason = 0;
    Updating = false;
    notices.Hold();
    notices.Raise();
  }
  UpdateReason = 0;
  Updating = false;
  ++UpdateCount;
  if (NavigatorView && NavigatorView->GetPaintLock() == 0) {
    // A general change (a new picture in the same bitmap among them) is the navigator's too.
    if (reason == 0) notices.Run([&] { NavigatorView->UpdateView(); });
    notices.Run([&] { SyncNavigator(); });
  }
  notices.Raise();
}

// ---- cursors ----

void TImageryView::SetCursorValue(int id) {
  BaseCursor = id;
  SetCursor(id);
  Cursor = id;
  if (ui::Screen) ::SetCursor(ui::Screen->GetCursors(id));
}

void TImageryView::ShowTemporaryCursor(int id) {
  if (!HasOwner) return;
  SetCursor(id);
  Cursor = id;
  if (ui::Screen) ::SetCursor(ui::Screen->GetCursors(id));
}

