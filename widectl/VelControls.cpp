// Unicode windows, the window-procedure trap and the wide text of controls.
#include "VelControls.h"
#include "VelScope.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <vector>

#include "VelGraphics.h"
#include "VelMenus.h"
#include "VelSystem.h"
#include "VelWindows.h"
#include "uiactions.h"

UINT VelDestroyWindowMessage;
ATOM LayerWindowAtom;
ATOM LayerControlAtom;

namespace {

constexpr size_t kMaxClassNameChars = 64;
const wchar_t kUnicodeClassSuffix[] = L".UnicodeClass";
constexpr WPARAM kCarriedCharMark = 255;

int velControlsModuleCount;
TWideComponentHelperList* wideHelpers;
// Traps waiting for their control's next window (not owned). Its room holds every trap alive, had
// when a trap is made, so that parking a trap never fails.
std::vector<TWinControlTrap*>* parkedTraps;
// Every trap alive (not owned).
std::vector<TWinControlTrap*>* liveTraps;
// The control whose window CreateUnicodeWindowHandle is creating right now.
ui::TWinControl* unicodeCreationControl;
// An exception the creation hook caught: the system calls the hook, so nothing may leave it; the
// creation fails instead and CreateUnicodeWindowHandle raises the exception on its own side.
std::exception_ptr creationHookError;
// The hint record ProcessWideHintShow marked last as wide hint data.
const ui::THintInfo* markedHintInfo;
bool controlsFinalized;

// The library keeps a control's 8-bit text in a protected member; the trap hands the window's text to
// it when the window goes, when the control no longer answers text messages through a window.
struct ControlTextAccess : ui::TControl {
  static constexpr std::string ui::TControl::*kText = &ControlTextAccess::text_;
};
void StoreLibraryText(ui::TControl* control, std::string& text) noexcept { (control->*ControlTextAccess::kText).swap(text); }
const std::string& LibraryText(ui::TControl* control) noexcept { return control->*ControlTextAccess::kText; }

// Adds a reference to an existing atom under its own name, so both sides name the same atom.
ATOM ReferenceAtom(ATOM atom) {
  char name[256];
  if (!GlobalGetAtomNameA(atom, name, sizeof name)) ui::RaiseLastOSError();
  ATOM added = GlobalAddAtomA(name);
  if (!added) ui::RaiseLastOSError();
  return added;
}

// Within the room had when the trap was made: nothing is allocated here.
void Park(TWinControlTrap* trap) noexcept {
  if (parkedTraps && std::find(parkedTraps->begin(), parkedTraps->end(), trap) == parkedTraps->end())
    parkedTraps->push_back(trap);
}

void Unpark(TWinControlTrap* trap) {
  if (!parkedTraps) return;
  auto it = std::find(parkedTraps->begin(), parkedTraps->end(), trap);
  if (it != parkedTraps->end()) parkedTraps->erase(it);
}

// The parked trap of the control (the latest one), taken out of the list, or a new trap.
TWinControlTrap* TakeTrapForControl(ui::TWinControl* control) {
  if (parkedTraps) {
    for (size_t i = parkedTraps->size(); i-- > 0;) {
      TWinControlTrap* trap = (*parkedTraps)[i];
      if (trap->Control() == control) {
        parkedTraps->erase(parkedTraps->begin() + static_cast<std::ptrdiff_t>(i));
        return trap;
      }
    }
  }
  return ui::Create<TWinControlTrap>(control);
}

HWND AllocatedHandle(ui::TWinControl* control) {
  return control && control->HandleAllocated() ? control->GetHandle() : nullptr;
}

// The wide caption kept for a control without a window, valid while the library's text is its ANSI
// form; otherwise the library's text widened.
std::wstring KeptCaption(ui::TControl* control) {
  const std::string current = control->GetText();
  if (TWideControlHelper* helper = GetWideControlHelper(control, false)) return SyncWideText(helper->WideCaption, current);
  return AnsiToWide(current);
}

std::wstring WindowTextW(HWND window) {
  const int length = GetWindowTextLengthW(window);
  if (length <= 0) return std::wstring();
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int got = GetWindowTextW(window, &text[0], length + 1);
  text.resize(static_cast<size_t>(std::max(0, std::min(got, length))));
  return text;
}

}  // namespace

UI_IMPLEMENT_CLASS(TWinControlTrap, ui::TComponent, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TWideControlHelper, TWideComponentHelper, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelCustomHintWindow, ui::THintWindow, ui::DefaultFactory<TVelCustomHintWindow>, nullptr, nullptr,
                   nullptr)

// ---- module ---------------------------------------------------------------------------------

VelControlsModule::VelControlsModule() {
  if (velControlsModuleCount++ != 0) return;
  VelDestroyWindowMessage = RegisterWindowMessageA("VelUnicodeVcl.DestroyWindow");
  wideHelpers = new TWideComponentHelperList;
  parkedTraps = new std::vector<TWinControlTrap*>;
  liveTraps = new std::vector<TWinControlTrap*>;
  LayerWindowAtom = ReferenceAtom(ui::WindowAtom());
  LayerControlAtom = ReferenceAtom(ui::ControlAtom());
  // Every windowed control's window goes through the trap's tear-down, whatever its class.
  ui::TWinControl::SetDestroyWndRoute(DestroyUnicodeWindow);
}

VelControlsModule::~VelControlsModule() {
  if (--velControlsModuleCount != 0) return;
  ui::TWinControl::SetDestroyWndRoute(nullptr);
  GlobalDeleteAtom(LayerControlAtom);
  GlobalDeleteAtom(LayerWindowAtom);
  TWideComponentHelperList* helpers = wideHelpers;
  wideHelpers = nullptr;
  delete helpers;
  delete parkedTraps;
  parkedTraps = nullptr;
  delete liveTraps;
  liveTraps = nullptr;
  controlsFinalized = true;
}

// ---- Unicode windows ------------------------------------------------------------------------

void RegisterUnicodeClass(const ui::TCreateParams& params, std::wstring& unicodeClassName) {
  unicodeClassName = AnsiToWide(params.WinClassName.substr(0, kMaxClassNameChars)) + kUnicodeClassSuffix;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW existing = {};
  if (GetClassInfoW(instance, unicodeClassName.c_str(), &existing)) {
    if (existing.lpfnWndProc == UnicodeCreationHook) return;
    if (!UnregisterClassW(unicodeClassName.c_str(), instance)) ui::RaiseLastOSError();
  }
  const WNDCLASSA& source = params.WindowClass;
  std::wstring menuName;
  WNDCLASSW wc = {};
  wc.style = source.style;
  wc.lpfnWndProc = UnicodeCreationHook;
  wc.cbClsExtra = source.cbClsExtra;
  wc.cbWndExtra = source.cbWndExtra;
  wc.hInstance = instance;
  wc.hIcon = source.hIcon;
  wc.hCursor = source.hCursor;
  wc.hbrBackground = source.hbrBackground;
  if (IsIntResourceName(source.lpszMenuName)) {
    wc.lpszMenuName = reinterpret_cast<LPCWSTR>(source.lpszMenuName);
  } else {
    menuName = AnsiToWide(source.lpszMenuName);
    wc.lpszMenuName = menuName.c_str();
  }
  wc.lpszClassName = unicodeClassName.c_str();
  if (!RegisterClassW(&wc)) ui::RaiseLastOSError();
}

HWND CreateThroughUnicodeHook(ui::TWinControl* control, const std::function<HWND()>& create) {
  creationHookError = nullptr;
  HWND h = create();
  if (creationHookError) {
    std::exception_ptr error = creationHookError;
    creationHookError = nullptr;
    if (h && IsWindow(h)) DestroyWindow(h);
    control->SetHandleDuringCreation(nullptr);
    std::rethrow_exception(error);
  }
  return h;
}

void CreateUnicodeWindowHandle(ui::TWinControl* control, const ui::TCreateParams& params,
                               const std::wstring& subClass) {
  if (!IsUnicodePlatform) {
    HWND h = CreateWindowExA(params.ExStyle, params.WinClassName.c_str(), params.Caption.c_str(), params.Style,
                             params.X, params.Y, params.Width, params.Height, params.WndParent, nullptr,
                             params.WindowClass.hInstance, params.Param);
    control->SetHandleDuringCreation(h);
    return;
  }
  WNDCLASSW system = {};
  if (!subClass.empty() && GetClassInfoW(params.WindowClass.hInstance, subClass.c_str(), &system))
    control->SetDefWndProc(system.lpfnWndProc);
  else
    control->SetDefWndProc(DefWindowProcW);
  std::wstring className;
  RegisterUnicodeClass(params, className);
  HWND h;
  {
    unicodeCreationControl = control;
    const auto clear = OnScopeEnd([] { unicodeCreationControl = nullptr; });
    h = CreateThroughUnicodeHook(control, [&] {
      return CreateWindowExW(params.ExStyle, className.c_str(), nullptr, params.Style, params.X, params.Y,
                             params.Width, params.Height, params.WndParent, nullptr, GetModuleHandleW(nullptr),
                             params.Param);
    });
  }
  if (!h) ui::RaiseLastOSError();
  control->SetHandleDuringCreation(h);
  SubClassUnicodeControl(control, params.Caption);
}

LRESULT CALLBACK UnicodeCreationHook(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  ui::TWinControl* control = ui::CreationControl();
  if (!control) {
    // After a failed first message the window is refused.
    if (creationHookError && message == WM_NCCREATE) return FALSE;
    if (creationHookError && message == WM_CREATE) return -1;
    return DefWindowProcW(window, message, wParam, lParam);
  }
  control->SetHandleDuringCreation(window);
  TWinControlTrap* trap;
  try {
    trap = TakeTrapForControl(control);
    Park(trap);
  } catch (...) {
    creationHookError = std::current_exception();
    control->SetHandleDuringCreation(nullptr);
    ui::SetCreationControl(nullptr);
    return message == WM_CREATE ? -1 : 0;
  }
  SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(trap->LibraryWndProc()));
  if ((GetWindowLongPtrW(window, GWL_STYLE) & WS_CHILD) && GetWindowLongPtrW(window, GWLP_ID) == 0)
    SetWindowLongPtrW(window, GWLP_ID, reinterpret_cast<LONG_PTR>(window));
  SetPropA(window, MAKEINTATOM(LayerControlAtom), control);
  SetPropA(window, MAKEINTATOM(LayerWindowAtom), control);
  ui::SetCreationControl(nullptr);
  return CallWindowProcW(trap->LibraryWndProc(), window, message, wParam, lParam);
}

void DestroyUnicodeWindow(ui::TWinControl* control, const std::function<void()>& destroyWnd) {
  TWinControlTrap* trap = nullptr;
  if (liveTraps)
    for (TWinControlTrap* t : *liveTraps)
      if (t->trapped_ && t->control_ == control) trap = t;
  if (!trap) {
    destroyWnd();
    return;
  }
  trap->KeepWindowText();
  // A window the library failed to destroy stays, and its text may change again before it goes.
  const auto forget = OnScopeEnd([trap] {
    if (liveTraps && std::find(liveTraps->begin(), liveTraps->end(), trap) != liveTraps->end())
      trap->textKept_ = false;
  });
  destroyWnd();
}

void SubClassUnicodeControl(ui::TWinControl* control, const std::string& caption) {
  HWND window = AllocatedHandle(control);
  if (!window || !IsWindowUnicode(window))
    throw EVelInternalError("Internal Error: SubClassUnicodeControl.Control is not Unicode.");
  TWinControlTrap* trap = nullptr;
  try {
    // The window was created without a caption: this is where it gets its text, in full UTF-16.
    std::wstring text = AnsiToWide(caption);
    if (TWideControlHelper* helper = GetWideControlHelper(control, false))
      text = SyncWideText(helper->WideCaption, caption);
    trap = TakeTrapForControl(control);
    trap->Trap();
    WideSetControlText(control, text);
  } catch (...) {
    // A window that never got its caption (nor, its creation cut short, its font) is not kept: it
    // goes, its trap parked for the next one without taking the window's empty text for the
    // control's, and the control is left without a window and with its caption, as before.
    if (trap) trap->ForgetWindowText();
    if (IsWindow(window)) DestroyWindow(window);
    control->SetHandleDuringCreation(nullptr);
    throw;
  }
}

void MakeCharMessageSafeForAnsi(ui::TMessage& message) {
  if (HIWORD(message.WParam) != 0) throw ui::EAssertionFailed("MakeCharMessageSafeForAnsi: the high word is in use");
  if (message.WParam >= 256) message.WParam = MAKEWPARAM(kCarriedCharMark, message.WParam);
}

wchar_t RestoreCharMessage(ui::TMessage& message) {
  const wchar_t carried = static_cast<wchar_t>(HIWORD(message.WParam));
  WPARAM low = LOWORD(message.WParam);
  if (carried != 0 && low == kCarriedCharMark) low = carried;
  message.WParam = low;
  return carried;
}

// ---- TWinControlTrap ------------------------------------------------------------------------

TWinControlTrap::TWinControlTrap(ui::TWinControl* control) : control_(control) {
  if (!control) throw EVelInternalError("Internal Error: TWinControlTrap needs a windowed control.");
  if (liveTraps) {
    liveTraps->reserve(liveTraps->size() + 1);
    parkedTraps->reserve(liveTraps->size() + 1);
  }
  ui::TComponent::Create(nullptr);
  FreeNotification(control);
  try {
    libraryWndProcStub_ = ui::MakeObjectInstance(ui::TWndMethod(control, &ui::TWinControl::MainWndProc));
    trapWndProcStub_ = ui::MakeObjectInstance(ui::TWndMethod(this, &TWinControlTrap::TrapWindowProc));
    trapDefaultProcStub_ = ui::MakeObjectInstance(ui::TWndMethod(this, &TWinControlTrap::TrapDefaultProc));
    if (liveTraps) liveTraps->push_back(this);  // within the room had above
  } catch (...) {
    // The destructor does not run for a trap never made: what was made goes here.
    ui::FreeObjectInstance(trapWndProcStub_);
    ui::FreeObjectInstance(libraryWndProcStub_);
    RemoveFreeNotification(control);
    throw;
  }
}

TWinControlTrap::~TWinControlTrap() {
  Unpark(this);
  if (liveTraps) liveTraps->erase(std::remove(liveTraps->begin(), liveTraps->end(), this), liveTraps->end());
  ui::FreeObjectInstance(trapDefaultProcStub_);
  ui::FreeObjectInstance(trapWndProcStub_);
  ui::FreeObjectInstance(libraryWndProcStub_);
}

void TWinControlTrap::Trap() {
  handle_ = control_->GetHandle();
  savedWndProc_ = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(handle_, GWLP_WNDPROC));
  savedDefWndProc_ = control_->GetDefWndProc();
  keepsText_ = true;
  SetWindowLongPtrW(handle_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(trapWndProcStub_));
  control_->SetDefWndProc(trapDefaultProcStub_);
  trapped_ = true;
  if (!IsInMessageChain()) {
    savedHook_ = control_->WindowProc;
    control_->WindowProc = HookMethod();
  }
}

bool TWinControlTrap::IsInMessageChain() {
  if (control_->WindowProc == ui::TWndMethod(static_cast<ui::TControl*>(control_), &ui::TControl::WndProc)) return false;
  if (control_->WindowProc == HookMethod()) return true;
  // Somebody hooked the control after us: see whether the chain still passes through the trap.
  probing_ = true;
  probeSeen_ = false;
  ui::TMessage probe = {0, 0, 0, 0};
  {
    const auto stop = OnScopeEnd([this] { probing_ = false; });
    control_->WindowProc(probe);
  }
  return probeSeen_;
}

void TWinControlTrap::Untrap() {
  if (!trapped_ || !control_) return;
  trapped_ = false;
  const bool going = control_->InState(ui::csDestroying);
  // The trap comes off the control and its window, and waits for the control's next window, on every
  // road. A hook put on the control after the trap keeps the trap in the control's chain: dropped
  // there after a refusal below, the trap would stay behind that hook when the next window's new trap
  // goes in front of it, and hand the next window's text messages to the window that is gone.
  const auto release = OnScopeEnd([this, going] {
    if (control_->WindowProc == HookMethod()) control_->WindowProc = savedHook_;
    control_->SetDefWndProc(savedDefWndProc_);
    SetWindowLongPtrW(handle_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(savedWndProc_));
    if (!going) Park(this);
  });
  const bool kept = textKept_;
  textKept_ = false;
  // A window the system destroys, not the library, has its text read only now, where a refusal
  // reaches the application's handler.
  if (!going && !kept) KeepWindowText();
}

void TWinControlTrap::KeepWindowText() {
  textKept_ = false;
  if (!control_ || !keepsText_ || control_->GoingForGood()) return;
  // The next window of the control shows the same text, also where the code page cannot. It is read
  // through the trap, then both forms are had before either is kept.
  std::wstring text = WideGetControlText(control_);
  std::string ansi = WideToAnsi(text);
  TWideControlHelper* helper = GetWideControlHelper(control_, true);
  helper->WideCaption.swap(text);
  StoreLibraryText(control_, ansi);
  textKept_ = true;
}

void TWinControlTrap::TrapWindowProc(ui::TMessage& message) {
  if (controlsFinalized) {
    if ((message.Msg == WM_DESTROY || message.Msg == VelDestroyWindowMessage) && control_)
      control_->SetHandleDuringCreation(nullptr);
    return;
  }
  ++depth_;
  // The mark is this call's: a hook of the control that swallows the message never lets it reach
  // TrapMessageHook, and the mark must not outlive the call to misroute what the library sends next.
  const UINT outer = lastMessage_;
  lastMessage_ = message.Msg;
  const auto leave = OnScopeEnd([this, outer] {
    lastMessage_ = outer;
    if (--depth_ == 0 && freeWhenIdle_) Free();
  });
  message.Result = CallWindowProcW(savedWndProc_, handle_, message.Msg, message.WParam, message.LParam);
}

void TWinControlTrap::TrapMessageHook(ui::TMessage& message) {
  if (probing_ && message.Msg == 0) probeSeen_ = true;
  if (!control_->HandleAllocated()) {
    control_->WndProc(message);
    return;
  }
  const UINT last = lastMessage_;
  lastMessage_ = 0;
  const UINT msg = message.Msg;
  if (msg == ui::CM_HINTSHOW) ProcessWideHintShow(reinterpret_cast<ui::THintInfo*>(message.LParam));
  if (last != msg && (msg == WM_SETTEXT || msg == WM_GETTEXT || msg == WM_GETTEXTLENGTH)) {
    // Sent by the library itself with 8-bit text: the system converts between its buffer and the
    // Unicode window.
    message.Result = SendMessageA(handle_, msg, message.WParam, message.LParam);
  } else {
    if (msg == WM_CHAR) MakeCharMessageSafeForAnsi(message);
    savedHook_(message);
  }
  if (msg == VelDestroyWindowMessage) Untrap();
}

void TWinControlTrap::TrapDefaultProc(ui::TMessage& message) {
  switch (message.Msg) {
    case WM_NOTIFYFORMAT: {
      const HWND from = reinterpret_cast<HWND>(message.WParam);
      const bool wide = IsUnicodePlatform && (IsWindowUnicode(from) || (from && from == AllocatedHandle(unicodeCreationControl)));
      message.Result = wide ? NFR_UNICODE : NFR_ANSI;
      return;
    }
    case WM_CHAR:
      RestoreCharMessage(message);
      break;
    case WM_IME_CHAR:
      if (!IsVersion51OrLater) {
        message.Result = SendMessageW(handle_, WM_CHAR, message.WParam, message.LParam);
        return;
      }
      break;
    case WM_DESTROY:
      Untrap();
      break;
    case WM_ERASEBKGND:
      // The library fills the background itself only above its plain default procedure; a Unicode
      // window whose class has no procedure of its own gets the same.
      if (savedDefWndProc_ == DefWindowProcW && control_) {
        RECT r;
        GetClientRect(handle_, &r);
        FillRect(reinterpret_cast<HDC>(message.WParam), &r, control_->GetBrush()->GetHandle());
        message.Result = 1;
        return;
      }
      break;
  }
  message.Result = CallWindowProcW(savedDefWndProc_, handle_, message.Msg, message.WParam, message.LParam);
}

void TWinControlTrap::Notification(ui::TComponent* c, ui::TOperation op) {
  inherited::Notification(c, op);
  if (op != ui::opRemove || c != control_) return;
  control_ = nullptr;
  // Not under a message of the window: the outermost TrapWindowProc frees the trap when it returns.
  if (depth_ > 0)
    freeWhenIdle_ = true;
  else
    Free();
}

// ---- wide text of controls ------------------------------------------------------------------

TWideControlHelper* GetWideControlHelper(ui::TControl* control, bool create) {
  auto* helper = static_cast<TWideControlHelper*>(FindWideComponentHelperIndex(wideHelpers, control));
  if (!helper && create && wideHelpers) {
    helper = new TWideControlHelper(control, wideHelpers);
    helper->AfterConstruction();
  }
  return helper;
}

namespace {
// A windowed control whose window exists but is not Unicode (made before the layer, or off the road).
bool HasAnsiWindow(ui::TWinControl* w) { return w && w->HandleAllocated() && !IsWindowUnicode(w->GetHandle()); }
}  // namespace

std::wstring WideGetControlText(ui::TControl* control) {
  auto* w = ui::As<ui::TWinControl>(control);
  if (!IsUnicodePlatform || HasAnsiWindow(w)) return AnsiToWide(control->GetText());
  if (!w) {
    if (TWideControlHelper* helper = GetWideControlHelper(control, false))
      return SyncWideText(helper->WideCaption, control->GetText());
    return AnsiToWide(control->GetText());
  }
  if (w->HandleAllocated()) return WindowTextW(w->GetHandle());
  return KeptCaption(w);
}

void WideSetControlText(ui::TControl* control, const std::wstring& text) {
  auto* w = ui::As<ui::TWinControl>(control);
  if (!IsUnicodePlatform || HasAnsiWindow(w)) {
    control->SetText(WideToAnsi(text));
  } else if (!w) {
    TWideControlHelper* helper = GetWideControlHelper(control, true);
    SetSyncedWideText(text, helper->WideCaption, control->GetText(),
                      [control](const std::string& s) { control->SetText(s); });
  } else if (w->HandleAllocated()) {
    if (WindowTextW(w->GetHandle()) == text) return;
    WideSetWindowText(w->GetHandle(), text.c_str());
    w->Perform(ui::CM_TEXTCHANGED, 0, 0);
  } else {
    // Compared as wide text: two captions the code page shows alike ("?") are still a change, which
    // the library, comparing its 8-bit text, would not see.
    if (KeptCaption(w) == text) return;
    std::string ansi = WideToAnsi(text);
    std::wstring wide = text;
    const bool sameAnsi = w->GetText() == ansi;
    TWideControlHelper* helper = GetWideControlHelper(w, true);
    helper->WideCaption.swap(wide);
    try {
      if (sameAnsi)
        w->Perform(ui::CM_TEXTCHANGED, 0, 0);
      else
        w->SetText(ansi);
    } catch (...) {
      // A change the library refused keeps the old wide caption with the old 8-bit one; one it took
      // and then raised over (in a handler of the change) keeps the new pair.
      if (!sameAnsi && LibraryText(w) != ansi) helper->WideCaption.swap(wide);
      throw;
    }
  }
}

std::wstring WideGetControlHint(ui::TControl* control) {
  if (IsUnicodePlatform)
    if (TWideControlHelper* helper = GetWideControlHelper(control, false))
      return SyncWideText(helper->WideHint, control->GetHint());
  return AnsiToWide(control->GetHint());
}

void WideSetControlHint(ui::TControl* control, const std::wstring& hint) {
  if (!IsUnicodePlatform) {
    control->SetHint(WideToAnsi(hint));
    return;
  }
  TWideControlHelper* helper = GetWideControlHelper(control, true);
  SetSyncedWideText(hint, helper->WideHint, control->GetHint(),
                    [control](const std::string& s) { control->SetHint(s); });
}

std::wstring WideGetHintOfControlOrParent(ui::TControl* control) {
  for (ui::TControl* c = control; c; c = c->GetParent()) {
    std::wstring hint = WideGetControlHint(c);
    if (!hint.empty()) return hint;
  }
  return std::wstring();
}

std::wstring WideGetShortHint(const std::wstring& hint) {
  const size_t bar = hint.find(L'|');
  return bar == std::wstring::npos ? hint : hint.substr(0, bar);
}

std::wstring WideGetLongHint(const std::wstring& hint) {
  const size_t bar = hint.find(L'|');
  return bar == std::wstring::npos ? hint : hint.substr(bar + 1);
}

bool IsWideCaptionStored(ui::TControl* control) {
  ui::TControlActionLink* link = control->ActionLink();
  return !link || !link->IsCaptionLinked();
}

bool IsWideHintStored(ui::TControl* control) {
  ui::TControlActionLink* link = control->ActionLink();
  return !link || !link->IsHintLinked();
}

// ---- wide hints -----------------------------------------------------------------------------

namespace {
constexpr UINT kHintTextFormat = DT_NOPREFIX | DT_WORDBREAK;
}  // namespace

void ProcessWideHintShow(ui::THintInfo* info) {
  if (!IsUnicodePlatform || !info) return;
  const ui::TClass cls = info->HintWindowClass;
  if (cls != &ui::THintWindow::StaticClassInfo && !(cls && cls->InheritsFrom(&TVelCustomHintWindow::StaticClassInfo)))
    return;
  if (cls == &ui::THintWindow::StaticClassInfo) info->HintWindowClass = &TVelCustomHintWindow::StaticClassInfo;
  info->HintData = info;
  markedHintInfo = info;
  info->HintStr = WideToAnsi(WideGetShortHint(WideGetHintOfControlOrParent(info->HintControl)));
}

bool IsWideHintData(const void* data) {
  // Hint data may be anything another hint window class understands: only the record marked last is
  // read through.
  if (!data || data != markedHintInfo) return false;
  const auto* info = static_cast<const ui::THintInfo*>(data);
  return info->HintData == data && info->HintWindowClass &&
         info->HintWindowClass->InheritsFrom(&TVelCustomHintWindow::StaticClassInfo);
}

std::wstring WideHintTextOfData(const ui::THintInfo& info) {
  std::wstring result = AnsiToWide(info.HintStr);
  if (result.empty() || !info.HintControl) return result;
  const std::wstring wide = WideGetShortHint(WideGetHintOfControlOrParent(info.HintControl));
  if (WideToAnsi(wide) == info.HintStr) return wide;
  if (ui::Application && ui::Application->HintShortCuts) {
    auto* action = ui::As<ui::TCustomAction>(info.HintControl->GetAction());
    if (action && action->GetShortCut() != 0 &&
        info.HintStr == ui::Format("%s (%s)", WideToAnsi(wide).c_str(), ui::ShortCutToText(action->GetShortCut()).c_str()))
      result = wide + L" (" + ShortCutToWideText(action->GetShortCut()) + L")";
  }
  return result;
}

void TVelCustomHintWindow::CreateWindowHandle(const ui::TCreateParams& params) {
  CreateUnicodeWindowHandle(this, params, std::wstring());
}

void TVelCustomHintWindow::Paint() {
  if (paintBlocked_) return;
  if (!IsUnicodePlatform) {
    inherited::Paint();
    return;
  }
  RECT r = GetClientRect();
  r.left += 2;
  r.top += 2;
  canvas_->SetFont(font_);
  canvas_->Font()->SetColor(ui::clInfoText);
  canvas_->Brush()->SetStyle(ui::bsClear);
  const std::wstring text = GetCaptionText();
  WideDrawText(canvas_->GetHandle(), text.c_str(), -1, &r, kHintTextFormat | DrawTextBiDiModeFlagsReadingOnly());
}

void TVelCustomHintWindow::ActivateHint(RECT r, const std::string& hint) {
  const bool was = activating_;
  activating_ = true;
  const auto restore = OnScopeEnd([this, was] { activating_ = was; });
  inherited::ActivateHint(r, hint);
}

void TVelCustomHintWindow::ActivateHintData(RECT r, const std::string& hint, void* data) {
  if (!IsUnicodePlatform || !IsWideHintData(data)) {
    inherited::ActivateHintData(r, hint, data);
    return;
  }
  const bool was = activating_;
  paintBlocked_ = true;
  activating_ = true;
  const auto done = OnScopeEnd([this, was] {
    activating_ = was;
    paintBlocked_ = false;
    Invalidate();
  });
  inherited::ActivateHintData(r, hint, data);
  SetCaptionText(WideHintTextOfData(*static_cast<const ui::THintInfo*>(data)));
}

RECT TVelCustomHintWindow::CalcHintRect(int maxWidth, const std::string& hint, void* data) {
  if (!IsUnicodePlatform || !IsWideHintData(data)) return inherited::CalcHintRect(maxWidth, hint, data);
  RECT r{0, 0, maxWidth, 0};
  const std::wstring text = WideHintTextOfData(*static_cast<const ui::THintInfo*>(data));
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font_->GetHandle());
  WideDrawText(dc, text.c_str(), -1, &r, DT_CALCRECT | kHintTextFormat | DrawTextBiDiModeFlagsReadingOnly());
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  r.right += 6;
  r.bottom += 2;
  return r;
}

void TVelCustomHintWindow::WndProc(ui::TMessage& message) {
  if (message.Msg == ui::CM_TEXTCHANGED) {
    // Sized to the wide caption; the library's own sizing measures the 8-bit text.
    if (!activating_) {
      const std::wstring text = GetCaptionText();
      canvas_->SetFont(font_);
      SetBounds(left_, top_, WideCanvasTextWidth(canvas_, text) + 6, WideCanvasTextHeight(canvas_, text) + 6);
    }
    ui::TCustomControl::WndProc(message);
    return;
  }
  inherited::WndProc(message);
}
