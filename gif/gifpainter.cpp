#include "gifpainter.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "gifcolorreduction.h"
#include "gifextension.h"
#include "gifgraphic.h"
#include "gifimage.h"
#include "uibitmap.h"
#include "uiheldraise.h"

UI_IMPLEMENT_CLASS(TGIFPainter, ui::TThread, nullptr, nullptr, nullptr, nullptr)

uint16_t GIFDefaultDrawOptions = 0x060F;

namespace {

size_t RowBytes(int width) { return (size_t(width) * 3 + 3) & ~size_t(3); }

// Bytes of the BGR rows of a screen, refused beyond the painting bound before anything is allocated.
size_t ScreenBytes(int width, int height) {
  const uint64_t bytes = uint64_t(RowBytes(width)) * uint64_t(height);
  if (uint64_t(width) * uint64_t(height) > TGIFImage::kMaxPaintPixels || bytes > SIZE_MAX)
    RaiseGIFError("Image too large to paint");
  return size_t(bytes);
}

// Reads the rectangle of a canvas into BGR rows of width x height (stretched, or at its own size from
// the top-left corner when tiling).
std::vector<uint8_t> ReadCanvas(ui::TCanvas* canvas, const RECT& r, int width, int height, bool tile) {
  ui::TBitmap copy;
  copy.SetPixelFormat(ui::pf24bit);
  copy.SetSize(width, height);
  HDC dst = copy.Canvas()->GetHandle();
  {
    TCanvasDrawing hold(canvas);
    HDC src = hold.DC();
    if (tile)
      BitBlt(dst, 0, 0, width, height, src, r.left, r.top, SRCCOPY);
    else {
      SetStretchBltMode(dst, COLORONCOLOR);
      StretchBlt(dst, 0, 0, width, height, src, r.left, r.top, r.right - r.left, r.bottom - r.top, SRCCOPY);
    }
  }
  GdiFlush();
  std::vector<uint8_t> rows(ScreenBytes(width, height));
  for (int y = 0; y < height; ++y)
    std::memcpy(&rows[RowBytes(width) * size_t(y)], copy.ScanLine(y), size_t(width) * 3);
  return rows;
}

// Holds a thread list's lock for a scope.
class TListLock {
 public:
  explicit TListLock(ui::TThreadList& list) : list_(list), items_(list.LockList()) {}
  ~TListLock() { list_.UnlockList(); }
  TListLock(const TListLock&) = delete;
  TListLock& operator=(const TListLock&) = delete;
  ui::TList* operator->() const { return items_; }

 private:
  ui::TThreadList& list_;
  ui::TList* items_;
};

}  // namespace

int GIFFrameWait(int units, int64_t lateMs, int speed) {
  // Rounded to the nearest millisecond, halves away from zero.
  const int64_t scaled = (int64_t(units) * GIFDelayScale - lateMs / 2) * 100;
  const int64_t wait = (scaled + (scaled < 0 ? -speed / 2 : speed / 2)) / speed;
  return int(std::min<int64_t>(std::max<int64_t>(wait, INT_MIN), INT_MAX - 1));
}

// --- the painter ---

TGIFPainter::TGIFPainter(TGIFImage* image, uint16_t drawOptions, const RECT& rect, ui::TCanvas* canvas,
                         TGIFPainter** ref)
    : ui::TThread(true),
      PaintStartEvent(image->PaintStartEvent),
      PaintEvent(image->PaintEvent),
      AfterPaintEvent(image->AfterPaintEvent),
      LoopEvent(image->LoopEvent),
      PaintEndEvent(image->PaintEndEvent),
      list_(image->painters_),
      image_(image),
      canvas_(canvas),
      rect_(rect),
      options_(drawOptions),
      speed_(image->AnimationSpeed),
      ref_(ref),
      width_(image->Width()),
      height_(image->Height()) {
  try {
    Prepare(image);
  } catch (...) {
    // The thread exists, suspended: it is let run out before the object goes.
    if (event_) CloseHandle(event_);
    event_ = nullptr;
    ui::TThread::BeforeDestruction();
    throw;
  }
}

void TGIFPainter::Prepare(TGIFImage* image) {
  const size_t screenBytes = ScreenBytes(width_, height_);
  if (options_ & goAsync) {
    event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!event_) ui::RaiseLastOSError();
  }
  if (options_ & goValidateCanvas) validDC_ = canvas_->GetHandle();
  // What shows where no frame has painted: the image's background colour, or with goTransparent
  // whatever the canvas held.
  const int rectW = rect_.right - rect_.left, rectH = rect_.bottom - rect_.top;
  const bool tile = (options_ & goTile) != 0;
  if ((options_ & goTransparent) && rectW > 0 && rectH > 0 && (tile || rectW != width_ || rectH != height_) &&
      uint64_t(rectW) * uint64_t(rectH) <= TGIFImage::kMaxPaintPixels) {
    // The canvas is kept as it is, pixel for pixel: stretched to the image's size and back it would
    // show at the image's resolution, and each tile has its own part of it beneath.
    under_ = ReadCanvas(canvas_, rect_, rectW, rectH, true);
    backdrop_.assign(screenBytes, 0);
    bare_.assign(size_t(width_) * size_t(height_), 1);
  } else if (options_ & goTransparent) {
    backdrop_ = ReadCanvas(canvas_, rect_, width_, height_, tile);
  } else {
    COLORREF bg = GetSysColor(COLOR_WINDOW);
    const TGIFPalette& global = image->GlobalColorMap().Entries();
    if (image->DrawBackgroundColor != ui::clNone) {
      bg = ui::ColorToRGB(image->DrawBackgroundColor);
    } else if (!global.empty()) {
      const size_t i = image->Header().Screen().BackgroundIndex;
      const TGIFColor& c = global[i < global.size() ? i : 0];
      bg = RGB(c.Red, c.Green, c.Blue);
    }
    backdrop_.assign(screenBytes, 0);
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) {
        uint8_t* p = &backdrop_[RowBytes(width_) * size_t(y) + size_t(x) * 3];
        p[0] = GetBValue(bg);
        p[1] = GetGValue(bg);
        p[2] = GetRValue(bg);
      }
  }
}

TGIFPainter::~TGIFPainter() {
  {
    // Once off the list the image may go at any moment. An image freed already has taken the painter
    // off its list and forgotten it.
    TListLock list(*list_);
    if (image_) {
      if (ref_ && *ref_ == this) *ref_ = nullptr;
      list->Remove(this);
    }
  }
  // Only now: a halt signals the event of every listed painter, and the handle's number may be given
  // to another event (a Synchronize call's) as soon as it is closed.
  if (event_) CloseHandle(event_);
}

bool TGIFPainter::Attached() {
  TListLock list(*list_);
  return image_ != nullptr;
}

void TGIFPainter::Detach() {
  image_ = nullptr;
  ref_ = nullptr;
  Terminate();
}

void TGIFPainter::Launch() {
  if (Asynchronous()) Resume();
}

void TGIFPainter::StopPainting() {
  Terminate();
  if (Asynchronous()) {
    SetEvent(event_);
    // The thread may be ending already: a refusal here changes nothing.
    SetThreadPriority(Handle(), THREAD_PRIORITY_NORMAL);
    Resume();
  }
}

void TGIFPainter::CallMain(const std::function<void()>& call) {
  if (!Asynchronous()) {
    call();
    return;
  }
  Synchronize(ui::TThreadMethod([this, &call] {
    inMainCall_ = true;
    try {
      call();
    } catch (...) {
      inMainCall_ = false;
      throw;
    }
    inMainCall_ = false;
  }));
}

void TGIFPainter::Fire(const ui::TNotifyEvent& e) {
  // Asked in the main thread, where the image is freed: a painter whose image is gone is silent.
  if (e) CallMain([this, &e] {
    if (Attached()) e(this);
  });
}

TGIFPainter::TFrameFacts TGIFPainter::Facts(int index) {
  TFrameFacts facts;
  TListLock lock(*list_);
  if (!image_) return facts;
  TGIFImageList& frames = image_->Images();
  if (index < 0 || index >= frames.Count()) return facts;
  return FactsOf(frames[index]);
}

TGIFPainter::TFrameFacts TGIFPainter::FactsOf(TGIFSubImage& frame) {
  TFrameFacts facts;
  facts.Present = true;
  facts.Empty = frame.Empty();
  if (const TGIFGraphicControlExtension* gce = frame.GraphicControlExtension()) facts.Delay = gce->Delay();
  for (const auto& extension : frame.Extensions())
    if (auto* loop = dynamic_cast<const TGIFAppExtNSLoop*>(extension.get())) {
      facts.HasLoop = true;
      facts.Loops = loop->Loops();
      break;
    }
  return facts;
}

// Waits `units` delay units from the previous frame's start `started`, less half of how late that frame
// was against its computed wait `previousWait` (ms).
void TGIFPainter::Pause(int units, DWORD& started, int& previousWait) {
  if (units <= 0) {
    Sleep(0);
    return;
  }
  const DWORD now = GetTickCount();
  int64_t wait;
  if (speed_ > 0) {
    wait = GIFFrameWait(units, int64_t(now - started) - previousWait, speed_);
    previousWait = int(wait);
  } else {
    wait = Asynchronous() ? -1 : int64_t(GIFMaximumDelay) * GIFDelayScale;
    previousWait = 0;
  }
  started = now;
  if (Asynchronous()) {
    if (wait > 0 || speed_ <= 0) {
      if (WaitForSingleObject(event_, wait < 0 ? INFINITE : DWORD(wait)) == WAIT_OBJECT_0) {
        previousWait = 0;
        started = GetTickCount();
      }
    }
    return;
  }
  // In the caller's thread: keep its messages flowing while the time passes.
  int64_t left = std::max<int64_t>(wait, 1);
  while (left > 0 && !Terminated()) {
    const DWORD before = GetTickCount();
    Sleep(DWORD(std::min<int64_t>(left, 100)));
    left -= std::max<int64_t>(int64_t(GetTickCount() - before), 1);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // The program is ending: the quit stays for the loop that waits for it, and we stop.
        PostQuitMessage(int(msg.wParam));
        Terminate();
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
}

void TGIFPainter::ApplyDisposal() {
  if (lastDisposal_ == 3) {
    if (saved_.size() == screen_.size()) {
      screen_ = saved_;
      bare_ = savedBare_;
    }
    return;
  }
  if (lastDisposal_ != 2 || lastArea_.right <= lastArea_.left) return;
  const size_t stride = RowBytes(width_);
  const size_t n = size_t(lastArea_.right - lastArea_.left);
  for (int y = lastArea_.top; y < lastArea_.bottom; ++y) {
    std::memcpy(&screen_[stride * size_t(y) + size_t(lastArea_.left) * 3],
                &backdrop_[stride * size_t(y) + size_t(lastArea_.left) * 3], n * 3);
    if (!bare_.empty()) std::memset(&bare_[size_t(y) * size_t(width_) + size_t(lastArea_.left)], 1, n);
  }
}

// Paints the active frame over what the previous one left (its disposal applied) and shows the
// result. In the main thread when the painter has a thread of its own; the frames are read under the
// painter list's lock, and an active frame that is gone or empty by now paints nothing.
int TGIFPainter::PaintFrame(int& looked, TFrameFacts& facts) {
  looked = -1;
  facts = TFrameFacts();
  if (Terminated()) return -1;
  if ((options_ & goValidateCanvas) && (!validDC_ || GetObjectType(validDC_) == 0)) {
    Terminate();
    return -1;
  }
  const int index = looked = activeFrame_;
  {
    TListLock lock(*list_);
    if (!image_) return -1;
    if (index < 0 || index >= image_->Images().Count()) return -1;
    facts = FactsOf(image_->Images()[index]);
    if (facts.Empty) return -1;  // it ends the pass
    if (clearNext_ || screen_.empty()) {
      screen_ = backdrop_;
      if (!bare_.empty()) std::fill(bare_.begin(), bare_.end(), uint8_t(1));
      lastDisposal_ = 0;
      clearNext_ = false;
    }
    ApplyDisposal();
    TGIFSubImage& frame = image_->Images()[index];
    const TGIFGraphicControlExtension* gce = frame.GraphicControlExtension();
    const int disposal = gce ? gce->Disposal() : 0;
    if (disposal == 3) {
      saved_ = screen_;
      savedBare_ = bare_;
    }
    const int transparent = frame.Transparent() && gce ? gce->TransparentColorIndex() : -1;
    const TGIFPalette& colors = frame.ActiveColorMap().Entries();
    const int left = std::min(width_, frame.Left()), top = std::min(height_, frame.Top());
    const int right = std::min(width_, frame.Left() + frame.Width());
    const int bottom = std::min(height_, frame.Top() + frame.Height());
    const size_t stride = RowBytes(width_);
    if (!colors.empty() && frame.Pixels().size() >= size_t(frame.Width()) * size_t(frame.Height())) {
      for (int y = top; y < bottom; ++y) {
        const uint8_t* src = frame.Pixels().data() + size_t(y - frame.Top()) * size_t(frame.Width());
        uint8_t* dst = &screen_[stride * size_t(y)];
        for (int x = left; x < right; ++x) {
          const uint8_t colorIndex = src[x - frame.Left()];
          if (colorIndex == transparent) continue;
          const TGIFColor& c = colors[colorIndex < colors.size() ? colorIndex : 0];
          uint8_t* p = dst + size_t(x) * 3;
          p[0] = c.Blue;
          p[1] = c.Green;
          p[2] = c.Red;
          if (!bare_.empty()) bare_[size_t(y) * size_t(width_) + size_t(x)] = 0;
        }
      }
    }
    lastArea_ = RECT{left, top, std::max(left, right), std::max(top, bottom)};
    lastDisposal_ = disposal;
  }
  Present();
  started_ = true;
  return index;
}

// Copies the screen to the canvas: stretched over the rectangle, or tiled at the image's size.
void TGIFPainter::Present() {
  const bool dither = GIFDitherWanted(options_);
  std::vector<uint8_t> dithered;
  if (dither) {
    dithered = screen_;
    // Pixels that show the canvas beneath are not the image's: they neither take error nor pass it on.
    DitherToWebSafe(dithered.data(), RowBytes(width_), width_, height_, bare_.empty() ? nullptr : bare_.data());
  }
  const uint8_t* rows = dither ? dithered.data() : screen_.data();
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width_;
  info.bmiHeader.biHeight = -height_;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  const int rectW = rect_.right - rect_.left, rectH = rect_.bottom - rect_.top;
  ui::TBitmap composed;
  if (!under_.empty()) ComposeOverCanvas(rows, info, composed);
  TCanvasDrawing hold(canvas_);
  HDC dc = hold.DC();
  IntersectClipRect(dc, rect_.left, rect_.top, rect_.right, rect_.bottom);
  if (dither) hold.Realize(GIFMakePalette(CreateWebSafePalette()));
  SetStretchBltMode(dc, COLORONCOLOR);
  if (!under_.empty()) {
    BitBlt(dc, rect_.left, rect_.top, rectW, rectH, composed.Canvas()->GetHandle(), 0, 0, SRCCOPY);
  } else if (options_ & goTile) {
    ForEachTile(dc, rect_, width_, height_, [&](int x, int y) {
      StretchDIBits(dc, x, y, width_, height_, 0, 0, width_, height_, rows, &info, DIB_RGB_COLORS, SRCCOPY);
    });
  } else {
    StretchDIBits(dc, rect_.left, rect_.top, rectW, rectH, 0, 0, width_, height_, rows, &info, DIB_RGB_COLORS,
                  SRCCOPY);
  }
  GdiFlush();
}

void TGIFPainter::ComposeOverCanvas(const uint8_t* rows, const BITMAPINFO& info, ui::TBitmap& out) {
  const int rectW = rect_.right - rect_.left, rectH = rect_.bottom - rect_.top;
  out.SetPixelFormat(ui::pf24bit);
  out.SetSize(rectW, rectH);
  for (int y = 0; y < rectH; ++y)
    std::memcpy(out.ScanLine(y), &under_[RowBytes(rectW) * size_t(y)], size_t(rectW) * 3);
  // White where the canvas shows through, black where the image has painted.
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colors[2];
  } maskInfo = {};
  maskInfo.header = info.bmiHeader;
  maskInfo.header.biBitCount = 1;
  maskInfo.header.biClrUsed = 2;
  maskInfo.colors[1] = RGBQUAD{255, 255, 255, 0};
  const size_t maskStride = (size_t(width_) + 31) / 32 * 4;
  std::vector<uint8_t> mask(maskStride * size_t(height_), 0);
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x)
      if (bare_[size_t(y) * size_t(width_) + size_t(x)])
        mask[maskStride * size_t(y) + size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
  HDC dc = out.Canvas()->GetHandle();
  SetStretchBltMode(dc, COLORONCOLOR);
  // The canvas is cleared where the image paints, and the screen, black where the canvas shows,
  // ORed on: both stretched (or tiled) alike, so they meet pixel for pixel.
  auto draw = [&](int x, int y, int w, int h) {
    StretchDIBits(dc, x, y, w, h, 0, 0, width_, height_, mask.data(), reinterpret_cast<const BITMAPINFO*>(&maskInfo),
                  DIB_RGB_COLORS, SRCAND);
    StretchDIBits(dc, x, y, w, h, 0, 0, width_, height_, rows, &info, DIB_RGB_COLORS, SRCPAINT);
  };
  if (options_ & goTile)
    ForEachTile(dc, RECT{0, 0, rectW, rectH}, width_, height_, [&](int x, int y) { draw(x, y, width_, height_); });
  else
    draw(0, 0, rectW, rectH);
  GdiFlush();
}

namespace {

std::string FaultMessage(const char* what, const std::exception_ptr& fault) {
  std::string message = what;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    message += ": ";
    message += e.what();
  } catch (...) {
  }
  return message;
}

}  // namespace

void TGIFPainter::Warn(const char* what, const std::exception_ptr& fault, bool stopped) noexcept {
  // Through CallMain: a warning handler that stops the painters does not wait for this one. The message
  // is built there too, after the picture was let go: a warning that cannot be built or given is
  // dropped (there is no one else to tell), and the animation goes on all the same.
  try {
    CallMain([this, what, &fault, stopped] {
      if (!Attached()) return;
      // Draw's painter: the picture it left goes, so that the next draw plays the animation again.
      if (stopped && image_->drawPainter_ == this) ui::FreeAndNil(image_->animation_);
      image_->ReportWarning(this, 2, FaultMessage(what, fault));
    });
  } catch (...) {
  }
}

template <class Step>
bool TGIFPainter::Survive(Step&& step) {
  if (!Asynchronous()) {
    step();
    return true;
  }
  // On its own thread nobody waits for the painter's result: a fault costs the step it struck (a
  // frame, or an event) and a warning, and the animation goes on.
  try {
    step();
    return true;
  } catch (...) {
    Warn("Animation frame skipped", std::current_exception(), false);
    return false;
  }
}

void TGIFPainter::Execute() {
  // Stopped before it ever ran (an image freed with a painter it never launched): nothing to tell.
  if (Terminated()) return;
  // the first fault of the painting waits while the end is still told
  ui::THeldRaise failure;
  failure.Run([&] {
    const bool async = Asynchronous();
    activeFrame_ = 0;
    Survive([this] { Fire(PaintStartEvent); });
    int loops = 1, loopPoint = 0;
    bool loopSeen = false;
    int wait = async ? 0 : 1;  // units before the next frame: on a thread the first shows at once
    DWORD started = GetTickCount();
    int previousWait = 0;
    int end = -1;  // the frame the last pass ended at
    do {
      // A frame the main thread chose once the pass had ended stays chosen.
      if (end < 0) {
        activeFrame_ = loopPoint;
      } else {
        int ended = end;
        activeFrame_.compare_exchange_strong(ended, loopPoint);
      }
      end = -1;
      if (started_) {
        Survive([this] { Fire(LoopEvent); });
        if (options_ & goClearOnLoop) clearNext_ = true;
      }
      // No frame is held between the steps below: each looks its frame up again, since the frames
      // may change whenever the painter waits or an event runs.
      for (bool first = true; !Terminated() && (first || (options_ & goAnimate)); first = false) {
        const int index = activeFrame_;
        TFrameFacts facts = Facts(index);
        if (!facts.Present || facts.Empty) {
          end = index;
          break;
        }
        bool ended = false;
        int shown = -1, looked = -1;
        const bool played = Survive([&] {
          Pause(wait, started, previousWait);
          if (Terminated()) return void(ended = true);
          Fire(PaintEvent);
          if (Terminated()) return void(ended = true);
          // the delay and the loop count are those of the frame painted, which the main thread may
          // have chosen during the wait or the event
          CallMain([&] { shown = PaintFrame(looked, facts); });
          if (Terminated()) return void(ended = true);
          if (shown < 0) {
            end = looked;
            return void(ended = true);
          }
          if (facts.HasLoop && !loopSeen) {
            loopSeen = true;
            loops = facts.Loops;
            if ((async && loops == 0) || (options_ & goLoopForever)) loops = -1;  // endless
            loopPoint = shown;
          }
          wait = GIFPlayedDelay(facts.Delay, !async);
          Fire(AfterPaintEvent);
          // The step goes from the frame painted: a frame the handler or the main thread chose since
          // (during the paint, or after it) stays chosen.
          int next = shown;
          activeFrame_.compare_exchange_strong(next, shown + 1);
        });
        if (ended) break;
        if (!played) {
          // The frame that failed keeps its time on the screen; the next one follows.
          wait = GIFPlayedDelay(facts.Delay, !async);
          // from the frame painted, else the one the paint that failed looked at
          const int from = shown >= 0 ? shown : looked >= 0 ? looked : index;
          int failed = from;
          activeFrame_.compare_exchange_strong(failed, from + 1);
        }
      }
      if (loops > 0) --loops;
    } while (!Terminated() && (options_ & goAnimate) && (options_ & goLoop) &&
             (loops != 0 || (options_ & goLoopForever)));
  });
  if (failure.Holding()) Terminate();
  activeFrame_ = -1;
  failure.Run([this] { Fire(PaintEndEvent); });
  if (!failure.Holding()) return;
  if (!Asynchronous()) failure.Raise();
  try {
    failure.Raise();
  } catch (...) {
    Warn("Animation stopped", std::current_exception(), true);
  }
}

// --- the image's side ---

TGIFPainter* TGIFImage::RunPainter(TGIFPainter*& ref, ui::TCanvas* canvas, uint16_t drawOptions, const RECT& r) {
  ref = nullptr;
  if (frameChanges_ > 0 || Empty() || !PaintableScreen() || Width() <= 0 || Height() <= 0 || r.right <= r.left ||
      r.bottom <= r.top)
    return nullptr;
  if (images_.Count() == 1) drawOptions &= uint16_t(~(goAsync | goAnimate));
  auto* painter = new TGIFPainter(this, drawOptions, r, canvas, &ref);
  try {
    painters_->Add(painter);
  } catch (...) {
    // Not listed, it would never be stopped nor freed: it goes before it ever ran.
    painter->Free();
    throw;
  }
  ref = painter;
  if (painter->Asynchronous()) {
    painter->FreeOnTerminate = true;
    painter->SetPriority(ThreadPriority);
    return painter;
  }
  // From here on the image may be freed by a paint event: only the painter is touched.
  try {
    painter->RunHere();
  } catch (...) {
    painter->Free();
    throw;
  }
  painter->Free();
  return nullptr;
}

bool TGIFImage::StopPainters(bool all) {
  const std::shared_ptr<bool> alive = alive_;
  const bool mainThread = GetCurrentThreadId() == ui::MainThreadID();
  // A painter leaves the list while it frees itself, and its thread ends after that: the stop waits
  // for the threads themselves, so that once it returns no painter it stopped holds anything any
  // more. Their handles are had while they are listed (all of them on the first pass: the others may
  // leave the list while the first is waited for); a thread whose handle cannot be had, or one beyond
  // what the table holds, is waited for until it left the list.
  HANDLE threads[MAXIMUM_WAIT_OBJECTS];
  DWORD ids[MAXIMUM_WAIT_OBJECTS];
  int held = 0;
  const auto holds = [&](DWORD id) { return std::find(ids, ids + held, id) != ids + held; };
  const auto release = [&] {
    while (held > 0) CloseHandle(threads[--held]);
  };
  for (;;) {
    bool waiting = false;
    try {
      TListLock list(*painters_);
      for (int i = list->Count() - 1; i >= 0; --i) {
        auto* painter = static_cast<TGIFPainter*>(list->Get(i));
        if (!all && painter != drawPainter_) continue;
        painter->StopPainting();
        // A synchronous painter is further up this thread's stack and ends when control returns to
        // it. A painter whose event handler is the caller cannot end before the handler returns; it
        // finds itself stopped then, and looks at no frame again.
        if (!painter->Asynchronous() || (mainThread && painter->InMainThreadCall())) continue;
        waiting = true;
        if (held < MAXIMUM_WAIT_OBJECTS && !holds(painter->ThreadID()) &&
            DuplicateHandle(GetCurrentProcess(), painter->Handle(), GetCurrentProcess(), &threads[held], SYNCHRONIZE,
                            FALSE, 0))
          ids[held++] = painter->ThreadID();
      }
    } catch (...) {
      release();
      throw;
    }
    if (!waiting && held == 0) break;
    if (held > 0 && WaitForSingleObject(threads[held - 1], mainThread ? 1 : INFINITE) != WAIT_TIMEOUT)
      CloseHandle(threads[--held]);
    if (mainThread) {
      // a painter may be waiting for this thread in a call it makes on it
      ui::CheckSynchronize();
      if (!*alive) {
        release();
        return false;
      }
    }
    if (held == 0) Sleep(0);
  }
  // Every painter left is stopped and paints no more: what Draw's painter painted into goes, so that
  // the next draw plays again rather than show a picture nobody updates.
  ui::FreeAndNil(animation_);
  return true;
}

void TGIFImage::HaltOwnPainter() {
  if (!StopPainters(false)) RaiseGIFError("Image freed while its painter stopped");
}

void TGIFImage::HaltAllPainters() {
  if (!StopPainters(true)) RaiseGIFError("Image freed while its painters stopped");
}

TGIFImage::TFrameChange::TFrameChange(TGIFImage* image) : image_(image) {
  if (!image_) return;
  // Once the lock is ours, a count above 0 can only be a change of this thread further up the stack.
  image_->painters_->LockList();
  if (image_->frameChanges_ == 0) {
    // Painters end only while their list is free.
    image_->painters_->UnlockList();
    image_->HaltAllPainters();
    image_->painters_->LockList();
    // The still picture of the old frames is shown no more, but lives until the change ends: it may be
    // what the change is made of (a frame or the whole image taken from it).
    image_->retiredComposite_ = image_->composite_;
    image_->composite_ = nullptr;
  }
  // A painter started now would wait for the lock, and a draw that waits for its first frame with it.
  ++image_->frameChanges_;
}

TGIFImage::TFrameChange::~TFrameChange() {
  if (!image_) return;
  if (--image_->frameChanges_ == 0) {
    ui::FreeAndNil(image_->composite_);
    ui::FreeAndNil(image_->retiredComposite_);
    image_->DropPalettes();
  }
  image_->painters_->UnlockList();
}

int TGIFImage::PainterCount() { return TListLock(*painters_)->Count(); }

void TGIFImage::DrawTiled(ui::TCanvas* canvas, const RECT& r, ui::TBitmap* bitmap) {
  if (!(DrawOptions & goTile)) {
    bitmap->Draw(canvas, r);
    return;
  }
  TCanvasDrawing hold(canvas);
  IntersectClipRect(hold.DC(), r.left, r.top, r.right, r.bottom);
  ForEachTile(hold.DC(), r, Width(), Height(),
              [&](int x, int y) { bitmap->Draw(canvas, RECT{x, y, x + Width(), y + Height()}); });
}

void TGIFImage::Draw(ui::TCanvas* canvas, const RECT& r) {
  if (drawing_ || Empty() || Width() <= 0 || Height() <= 0) return;
  if (frameChanges_ > 0) {
    // No painter may start now; the still picture made during the change (a load makes it as soon as
    // frame 0 is read, with GIFBuildBitmapsOnLoad) is what there is to show.
    if (composite_) DrawTiled(canvas, r, composite_);
    return;
  }
  // A paint event run by this draw may free the image: then nothing of it is touched any more.
  const std::shared_ptr<bool> alive = alive_;
  drawing_ = true;
  try {
    const uint16_t options = DrawOptions;
    if (images_.Count() == 1 || !(options & goAnimate) || !PaintableScreen()) {
      const int still = ForceFrame >= 0 && ForceFrame < images_.Count() ? ForceFrame : 0;
      images_[still].DrawInto(canvas, r, (options & goTile) != 0, (options & goTransparent) != 0);
    } else if (!animation_ || (options & goDirectDraw)) {
      DrawAnimated(canvas, r, alive);
    } else {
      DrawTiled(canvas, r, animation_);
    }
  } catch (...) {
    if (*alive) drawing_ = false;
    throw;
  }
  if (*alive) drawing_ = false;
}

void TGIFImage::DrawAnimated(ui::TCanvas* canvas, const RECT& r, const std::shared_ptr<bool>& alive) {
  const uint16_t options = DrawOptions;
  bool same;
  {
    TListLock list(*painters_);
    const TGIFPainter* running = drawPainter_;
    same = running && !running->Terminated() && running->Canvas() == canvas && EqualRect(&running->Rect(), &r);
  }
  if (same) return;
  if (!StopPainters(false)) return;
  ui::TCanvas* target = canvas;
  RECT area = r;
  if (!(options & goDirectDraw)) {
    // The painter paints into a bitmap of the image's size that starts as what lies under it. It
    // becomes the image's only once it is whole: a bitmap refused part-way would otherwise be shown,
    // blank, by every later draw instead of the animation.
    auto bitmap = std::make_unique<ui::TBitmap>();
    bitmap->SetPixelFormat(ui::pf24bit);
    bitmap->SetSize(Width(), Height());
    HDC dc = bitmap->Canvas()->GetHandle();
    {
      TCanvasDrawing hold(canvas);
      if (options & goTile) {
        BitBlt(dc, 0, 0, Width(), Height(), hold.DC(), r.left, r.top, SRCCOPY);
      } else {
        SetStretchBltMode(dc, COLORONCOLOR);
        StretchBlt(dc, 0, 0, Width(), Height(), hold.DC(), r.left, r.top, r.right - r.left, r.bottom - r.top,
                   SRCCOPY);
      }
    }
    animation_ = bitmap.release();
    target = animation_->Canvas();
    area = RECT{0, 0, Width(), Height()};
  }
  // Into the image's bitmap the painter paints once, at the image's size, and DrawTiled tiles the
  // bitmap; on the caller's canvas it tiles itself.
  const uint16_t painterOptions = (options & goDirectDraw) ? options : uint16_t(options & ~goTile);
  TGIFPainter* painter;
  try {
    painter = RunPainter(drawPainter_, target, painterOptions, area);
  } catch (...) {
    // A painter that failed stops its frame, not the animation: the next draw plays it again
    // rather than show what the failed one left.
    if (*alive) ui::FreeAndNil(animation_);
    throw;
  }
  if (!*alive) return;
  if (painter) painter->Launch();
  if (options & goDirectDraw) return;
  // Show the first frame now: wait until the painter has painted it (or has ended).
  for (;;) {
    bool wait;
    {
      TListLock list(*painters_);
      wait = drawPainter_ && !drawPainter_->Started();
    }
    if (!wait) break;
    if (GetCurrentThreadId() != ui::MainThreadID()) {
      Sleep(0);
    } else {
      const bool served = ui::CheckSynchronize();
      if (!*alive) return;
      if (!served) Sleep(0);
    }
  }
  if (animation_) DrawTiled(canvas, r, animation_);
}
