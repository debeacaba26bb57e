#include "ieview.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "ieheldraise.h"

static std::vector<ui::TPropInfo> IEViewProps() {
  using T = TIEView;
  return {ui::prop::Int("Background", &T::GetBackground, &T::SetBackground, true, ui::clBtnFace),
          ui::prop::Enum("BorderStyle", &T::GetBorderStyle, &T::SetBorderStyleValue, {"bsNone", "bsSingle"}, true,
                         ui::bsSingle),
          ui::prop::Event("OnMouseEnter", &T::OnMouseEnter),
          ui::prop::Event("OnMouseLeave", &T::OnMouseLeave)};
}
UI_IMPLEMENT_CLASS(TIEView, ui::TCustomControl, nullptr, IEViewProps, nullptr, nullptr)

void (*IEViewOffThreadHook)(const TIEView* view) = nullptr;

TIEView::TIEView() : OwnThread(GetCurrentThreadId()) {}

void TIEView::CheckViewThread() const {
  if (GetCurrentThreadId() != OwnThread && IEViewOffThreadHook) IEViewOffThreadHook(this);
}

void TIEView::Create(ui::TComponent* owner) {
  inherited::Create(owner);
  Background = ui::clBtnFace;
  BorderStyle = ui::bsSingle;
  // the view's sunken edge is its own, not copied from its parent's look
  SetCtl3D(true);
}

void TIEView::WndProc(ui::TMessage& m) {
  if (m.Msg == ui::CM_CTL3DCHANGED && HandleAllocated()) RecreateWnd();  // the border depends on it
  inherited::WndProc(m);
  if (m.Msg == ui::CM_MOUSEENTER && OnMouseEnter) OnMouseEnter(this);
  else if (m.Msg == ui::CM_MOUSELEAVE && OnMouseLeave) OnMouseLeave(this);
}

void TIEView::BeforeDestruction() {
  ReleaseBitmapChangeHandlers();
  inherited::BeforeDestruction();
}

void TIEView::ReleaseBitmapChangeHandlers() {
  // Each handler is told once; it must not unregister, since its record is freed right after the call.
  // A handler that raises does not keep the later ones from hearing that the view goes (they would
  // keep naming its bitmap): every one is told and freed, then the first exception travels on.
  TIEHeldRaise first;
  while (!Handlers.empty()) {
    std::unique_ptr<TIEViewHandlerRecord> r(Handlers.front());
    Handlers.erase(Handlers.begin());
    if (r && !r->Removed && r->Handler) first.Run([&] { r->Handler(this, true); });
  }
  first.Raise();
}

TIEView::~TIEView() {
  for (TIEViewHandlerRecord* r : Handlers) delete r;
}

TIEViewHandlerRecord* TIEView::AddBitmapChangeHandler(TIEBitmapChangeHandler handler) {
  Handlers.reserve(Handlers.size() + 1);  // the push below cannot fail and lose the record
  auto* r = new TIEViewHandlerRecord{std::move(handler)};
  Handlers.push_back(r);
  return r;
}

void TIEView::RemoveBitmapChangeHandler(TIEViewHandlerRecord* handle) {
  if (!handle) return;
  auto it = std::find(Handlers.begin(), Handlers.end(), handle);
  if (it == Handlers.end() || handle->Removed) return;
  if (NotifyDepth > 0) {
    // A round is walking the list (and may be running this very handler): the record stays, marked,
    // so that no one after it is skipped; the round frees it when it ends.
    handle->Removed = true;
    return;
  }
  Handlers.erase(it);
  delete handle;
}

int TIEView::BitmapChangeHandlerCount() const {
  return int(std::count_if(Handlers.begin(), Handlers.end(),
                           [](const TIEViewHandlerRecord* r) { return r && !r->Removed; }));
}

void TIEView::NotifyBitmapChangeHandlers() {
  CheckViewThread();
  struct TRound {
    TIEView* View;
    explicit TRound(TIEView* v) : View(v) { ++View->NotifyDepth; }
    ~TRound() {
      if (--View->NotifyDepth > 0) return;
      // the records removed during the round go now (erasing allocates nothing)
      auto& list = View->Handlers;
      auto kept = std::remove_if(list.begin(), list.end(), [](TIEViewHandlerRecord* r) {
        if (!r || !r->Removed) return false;
        delete r;
        return true;
      });
      list.erase(kept, list.end());
    }
  } round(this);
  // the count is taken once: a handler registered during the round is first called next time
  const size_t n = Handlers.size();
  // Callers have often freed or replaced the old bitmap already: a handler that raises must not keep
  // the later ones (the I/O component among them) naming it. Every one is called, then the first
  // exception travels on.
  TIEHeldRaise first;
  for (size_t i = 0; i < n; ++i) {
    TIEViewHandlerRecord* r = Handlers[i];
    if (r && !r->Removed && r->Handler) first.Run([&] { r->Handler(this, false); });
  }
  first.Raise();
}

void TIEView::SetBackgroundValue(ui::TColor value) {
  CheckViewThread();
  Background = value;
}

void TIEView::SetBorderStyleValue(ui::TFormBorderStyle value) {
  if (value == BorderStyle) return;
  BorderStyle = value;
  if (HandleAllocated()) RecreateWnd();
}

void TIEView::SetDpiX(int value) {
  CheckViewThread();
  if (value != 0) DpiX = value;
}

void TIEView::SetDpiY(int value) {
  CheckViewThread();
  if (value != 0) DpiY = value;
}

void TIEView::SetDpi(int x, int y) {
  SetDpiX(x);
  SetDpiY(y);
}

void TIEView::PaintBackgroundTo(ui::TCanvas* canvas, int width, int height) {
  canvas->Brush()->SetStyle(ui::bsSolid);
  canvas->Brush()->SetColor(GetBackground());
  canvas->FillRect(RECT{0, 0, width, height});
}

bool TIEView::HasParentWindow() {
  return ui::ParentFormControl(this) != nullptr || GetParentWindow() != nullptr ||
         (GetParent() && GetParent()->HandleAllocated());
}

void TIEView::CreateParams(ui::TCreateParams& p) {
  inherited::CreateParams(p);
  if (BorderStyle == ui::bsSingle) {
    if (GetCtl3D())
      p.ExStyle |= WS_EX_CLIENTEDGE;
    else
      p.Style |= WS_BORDER;
  }
  // the view repaints what changed itself; a full redraw on every resize would only flicker
  p.WindowClass.style &= ~(CS_HREDRAW | CS_VREDRAW);
}
