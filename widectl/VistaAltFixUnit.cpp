// The Alt-key repaint fix: form watchers hooked into each form's window procedure, and the idle
// step that adds, serves and drops them.
#include "VistaAltFixUnit.h"

#include <algorithm>

#include "uibuttons.h"
#include "uifiler.h"
#include "uitabs.h"
#include "uithemes.h"

using namespace ui;

namespace {

// The record size GetVersionExA expects for OSVERSIONINFOA.
constexpr DWORD kVersionInfoSize = 148;

// Repaints a windowed control at once (its own window only; children are walked separately).
void RepaintNow(TWinControl* control) {
  if (control->HandleAllocated())
    RedrawWindow(control->GetHandle(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

void RepaintAllWalk(TControl* control) {
  auto* windowed = dynamic_cast<TWinControl*>(control);
  if (!windowed) return;
  RepaintNow(windowed);
  for (int i = 0; i < windowed->ControlCount(); ++i) RepaintAllWalk(windowed->Controls(i));
}

void SelectiveWalk(TControl* control) {
  auto* windowed = dynamic_cast<TWinControl*>(control);
  if (!windowed || dynamic_cast<TBitBtn*>(control)) return;
  if (dynamic_cast<TButtonControl*>(control)) {
    RepaintNow(windowed);
    return;
  }
  // Hidden pages are left alone.
  if (auto* sheet = dynamic_cast<TTabSheet*>(control))
    if (sheet->GetPageControl() && sheet->GetPageControl()->GetActivePage() != sheet) return;
  for (int i = 0; i < windowed->ControlCount(); ++i) SelectiveWalk(windowed->Controls(i));
}

std::vector<TPropInfo> VistaAltFixProps() {
  return {prop::Bool("RepaintAll", &TVistaAltFix::GetRepaintAll, &TVistaAltFix::SetRepaintAll, true)};
}

}  // namespace

UI_IMPLEMENT_CLASS(TVistaAltFix, TComponent, DefaultFactory<TVistaAltFix>, VistaAltFixProps, nullptr, nullptr)

namespace {
struct Registered {
  Registered() { RegisterClass(&TVistaAltFix::StaticClassInfo); }
} registered;
}  // namespace

// One watched form: while the watcher exists it is the form's window procedure.
class TVistaAltFix::TFormObj {
 public:
  TFormObj(TCustomForm* form, bool repaintAll) : form_(form), repaintAll_(repaintAll) {
    previous_ = form->WindowProc;
    form->WindowProc = TWndMethod(this, &TFormObj::WndProc);
  }
  TFormObj(const TFormObj&) = delete;
  TFormObj& operator=(const TFormObj&) = delete;

  // Lets go of the form: a form that still exists gets its previous procedure back, so it never calls
  // a freed watcher. When a later hook of the form has this watcher as its own previous procedure, the
  // watcher cannot leave the chain: it stays alive, only passing messages on, until the form is gone or
  // the chain above it has come undone.
  static void Release(TFormObj* watcher) {
    watcher->detached_ = true;
    if (!watcher->Unhook()) {
      Detached().push_back(watcher);
      return;
    }
    delete watcher;
  }
  // The form is being freed: its detached watchers may still be called while it goes, and are freed
  // by the next sweep without touching it.
  static void FormGoing(TComponent* form) {
    for (TFormObj* w : Detached())
      if (w->form_ == form) w->formGone_ = true;
  }
  // The component that watched some of the detached watchers' forms is going: the listener tells
  // them of their forms' end from now on. A watcher whose form cannot be listened to (memory refused)
  // never touches its form again and stays, as a freed form must not be read.
  static void HandOver();
  // Frees the detached watchers that nothing can call any more, and the listener once none is left.
  static void SweepDetached();

  void RepaintWhenNeeded() {
    if (!needsRepaint_) return;
    needsRepaint_ = false;
    if (repaintAll_)
      RepaintAllWalk(form_);
    else
      SelectiveWalk(form_);
  }

  static int DetachedCount() { return static_cast<int>(Detached().size()); }

  TCustomForm* form_;
  bool inUse_ = true;

 private:
  ~TFormObj() = default;
  static std::vector<TFormObj*>& Detached() {
    static std::vector<TFormObj*> detached;
    return detached;
  }
  // True when nothing will call the watcher again: its form is gone, or the watcher was at the head of
  // its form's chain and has put the previous procedure back.
  bool Unhook() {
    if (formGone_) return true;
    if (stranded_) return false;
    if (form_->WindowProc != TWndMethod(this, &TFormObj::WndProc)) return false;
    form_->WindowProc = previous_;
    return true;
  }
  void WndProc(TMessage& m) {
    previous_(m);
    if (m.Msg == WM_UPDATEUISTATE && !detached_) needsRepaint_ = true;
  }
  TWndMethod previous_;
  bool needsRepaint_ = false;
  bool repaintAll_;
  bool detached_ = false;
  // Set by the form's free notification; a form made later at the same address is another form.
  bool formGone_ = false;
  // Nobody would tell the watcher of its form's end: it never reads the form again.
  bool stranded_ = false;
};

// Learns of the end of forms whose watchers outlived their component.
class TVistaAltFix::TFormEndListener : public TComponent {
 public:
  static TFormEndListener*& Instance() {
    static TFormEndListener* listener = nullptr;
    return listener;
  }

 protected:
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    if (op == opRemove) TFormObj::FormGoing(c);
  }
};

void TVistaAltFix::TFormObj::HandOver() {
  TFormEndListener*& listener = TFormEndListener::Instance();
  for (TFormObj* w : Detached()) {
    if (w->formGone_ || w->stranded_) continue;
    try {
      if (!listener) listener = New<TFormEndListener>(nullptr);
      listener->FreeNotification(w->form_);
    } catch (...) {
      // Half a link would have the listener touch the form after all: none is kept.
      if (listener) listener->RemoveFreeNotification(w->form_);
      w->stranded_ = true;
    }
  }
}

void TVistaAltFix::TFormObj::SweepDetached() {
  auto& detached = Detached();
  for (size_t i = detached.size(); i-- > 0;) {
    if (!detached[i]->Unhook()) continue;
    delete detached[i];
    detached.erase(detached.begin() + static_cast<std::ptrdiff_t>(i));
  }
  TFormEndListener*& listener = TFormEndListener::Instance();
  if (detached.empty() && listener) {
    TFormEndListener* going = listener;
    listener = nullptr;
    going->Free();
  }
}

bool VistaAltFixNeeded() {
  OSVERSIONINFOA info = {};
  info.dwOSVersionInfoSize = kVersionInfoSize;
  if (!GetVersionExA(&info)) return false;
  return info.dwMajorVersion > 5 && ThemeServices().ThemesEnabled();
}

void TVistaAltFix::Create(TComponent* owner) {
  inherited::Create(owner);
  repaintAll_ = true;
  if (VistaAltFixNeeded() && !InState(csDesigning)) {
    events_ = New<TApplicationEvents>(nullptr);
    events_->OnIdle = TIdleEvent(this, &TVistaAltFix::ApplicationIdle);
  }
}

TVistaAltFix::~TVistaAltFix() {
  if (events_) events_->Free();
  for (TFormObj* w : watchers_) TFormObj::Release(w);
  TFormObj::HandOver();
  TFormObj::SweepDetached();
}

int TVistaAltFix::HeldWatcherCount() { return TFormObj::DetachedCount(); }

void TVistaAltFix::Watch(TCustomForm* form) {
  watchers_.reserve(watchers_.size() + 1);
  FreeNotification(form);
  watchers_.push_back(new TFormObj(form, repaintAll_));
}

void TVistaAltFix::Notification(TComponent* c, TOperation op) {
  inherited::Notification(c, op);
  if (op != opRemove) return;
  // The form still exists while it tells its end: a watcher at the head of its chain unhooks now.
  for (size_t i = watchers_.size(); i-- > 0;) {
    if (watchers_[i]->form_ != c) continue;
    TFormObj::Release(watchers_[i]);
    watchers_.erase(watchers_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  TFormObj::FormGoing(c);
}

void TVistaAltFix::ApplicationIdle(TObject*, bool&) {
  for (TFormObj* w : watchers_) w->inUse_ = false;
  for (int i = 0; Screen && i < Screen->FormCount(); ++i) {
    TCustomForm* form = Screen->Forms(i);
    auto found = std::find_if(watchers_.begin(), watchers_.end(), [form](TFormObj* w) { return w->form_ == form; });
    if (found != watchers_.end())
      (*found)->inUse_ = true;
    else
      Watch(form);
  }
  for (size_t i = watchers_.size(); i-- > 0;) {
    if (watchers_[i]->inUse_) {
      watchers_[i]->RepaintWhenNeeded();
    } else {
      TFormObj::Release(watchers_[i]);
      watchers_.erase(watchers_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  TFormObj::SweepDetached();
}
