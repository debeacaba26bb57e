/*
 * Implements the top-level window layer: forms, the application object with its message loop and
 * hints, the screen's list of forms and cursors, application-event listeners and timers. A static
 * Startup object creates the global Application and Screen at load time, installs the
 * window-exception hook and the thread wake-up, and frees both at shutdown. Forms add themselves
 * to Screen on Create and leave it on destruction. TApplication::HandleMessage either processes
 * one queued message (user handlers, key routing, dialog handling, then dispatch) or runs an idle
 * step (mouse tracking, hints, idle handlers, synchronised calls, action updates). Hints run
 * through a pause timer and a hide timer on the application window and end in a THintWindow that
 * the application sizes and places.
 */
#include "uiforms.h"

#include <commctrl.h>

#include <algorithm>
#include <atomic>

#include "uiactions.h"
#include "uifiler.h"
#include "uiheldraise.h"
#include "uimenus.h"
#include "uithreads.h"

namespace ui {

// The published properties of a form. Each entry ties a stream name to a getter and setter, and
// events bind to the member callbacks. Where trailing arguments are present they carry a default
// value, such as bsSizeable, 255 or 96.
static std::vector<TPropInfo> FormProps() {
  using T = TCustomForm;
  auto caption = prop::Str("Caption", &T::GetCaption, &T::SetCaption);
  return {caption,
          prop::Enum("BorderStyle", &T::GetBorderStyle, &T::SetBorderStyle,
                     {"bsNone", "bsSingle", "bsSizeable", "bsDialog", "bsToolWindow", "bsSizeToolWin"}, true, bsSizeable),
          prop::Set("BorderIcons", &T::GetBorderIcons, &T::SetBorderIcons, {"biSystemMenu", "biMinimize", "biMaximize", "biHelp"},
                    true, int(biSystemMenu | biMinimize | biMaximize)),
          prop::Enum("Position", &T::GetPosition, &T::SetPosition,
                     {"poDesigned", "poDefault", "poDefaultPosOnly", "poDefaultSizeOnly", "poScreenCenter",
                      "poDesktopCenter", "poMainFormCenter", "poOwnerFormCenter"},
                     true, poDefaultPosOnly),
          prop::Enum("FormStyle", &T::GetFormStyle, &T::SetFormStyle, {"fsNormal", "fsStayOnTop", "fsMDIChild", "fsMDIForm"},
                     true, fsNormal),
          prop::Bool("AlphaBlend", &T::GetAlphaBlend, &T::SetAlphaBlend, false),
          prop::Int("AlphaBlendValue", &T::GetAlphaBlendValue, &T::SetAlphaBlendValue, true, 255),
          prop::Bool("TransparentColor", &T::GetTransparentColor, &T::SetTransparentColor, false),
          prop::Int("TransparentColorValue", &T::GetTransparentColorValue, &T::SetTransparentColorValue, true, 0),
          prop::Enum("WindowState", &T::GetWindowState, &T::SetWindowState, {"wsNormal", "wsMinimized", "wsMaximized"},
                     true, wsNormal),
          prop::Bool("KeyPreview", &T::GetKeyPreview, &T::SetKeyPreview, false),
          prop::Object<T, TWinControl>("ActiveControl", &T::GetActiveControl, &T::SetActiveControl),
          prop::Object<T, TMainMenu>("Menu", &T::GetMenu, &T::SetMenu),
          prop::Int("ClientWidth", &T::GetClientWidthProp, &T::SetClientWidthProp, true, 0),
          prop::Int("ClientHeight", &T::GetClientHeightProp, &T::SetClientHeightProp, true, 0),
          prop::Int("PixelsPerInch", &T::GetPixelsPerInch, &T::SetPixelsPerInch, true, 96),
          prop::Int("ModalResult", &T::GetModalResult, &T::SetModalResult, true, 0),
          prop::Event("OnCreate", &T::OnCreate),
          prop::Event("OnDestroy", &T::OnDestroy),
          prop::Event("OnShow", &T::OnShow),
          prop::Event("OnHide", &T::OnHide),
          prop::Event("OnActivate", &T::OnActivate),
          prop::Event("OnDeactivate", &T::OnDeactivate),
          prop::Event("OnPaint", &T::OnPaint),
          prop::Event("OnClose", &T::OnClose),
          prop::Event("OnCloseQuery", &T::OnCloseQuery)};
}
// Interval is in milliseconds, because UpdateTimer passes it straight to SetTimer.
static std::vector<TPropInfo> TimerProps() {
  using T = TTimer;
  return {prop::Bool("Enabled", &T::GetEnabled, &T::SetEnabled, true),
          prop::Int("Interval", &T::GetInterval, &T::SetInterval, true, 1000), prop::Event("OnTimer", &T::OnTimer)};
}
// Handlers of an application-events component; the component takes part through the appEvents
// list, not through these entries.
static std::vector<TPropInfo> AppEventsProps() {
  using T = TApplicationEvents;
  return {prop::Event("OnException", &T::OnException), prop::Event("OnMessage", &T::OnMessage),
          prop::Event("OnIdle", &T::OnIdle)};
}

// Class records for the types here: each names its base class, a factory (null for TCustomForm,
// TApplication and TScreen) and its property table.
UI_IMPLEMENT_CLASS(TCustomForm, TCustomControl, nullptr, FormProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TForm, TCustomForm, DefaultFactory<TForm>, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TApplication, TComponent, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TScreen, TComponent, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TApplicationEvents, TComponent, DefaultFactory<TApplicationEvents>, AppEventsProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TTimer, TComponent, DefaultFactory<TTimer>, TimerProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(THintWindow, TCustomControl, DefaultFactory<THintWindow>, nullptr, nullptr, nullptr)

TApplication* Application = nullptr;
// Both globals are set by Startup's constructor and set back to null by its destructor; the code
// below checks them before use.
TScreen* Screen = nullptr;

namespace {
// Listeners in creation order. CallMessageHandlers, Idle and HandleException iterate over a copy,
// so a handler may create or free a listener while the loop runs.
std::vector<TApplicationEvents*> appEvents;

// Installed by Startup as the window-exception hook: exceptions caught in window procedures are
// reported by the application. After shutdown clears Application, it does nothing.
void ApplicationExceptionHook(TObject* sender) {
  if (Application) Application->HandleException(sender);
}

// The application window once it exists; threads post to it to wake the loop for their synchronised
// calls (before it exists, to the main thread's queue).
std::atomic<HWND> appWindow{nullptr};
// Installed as WakeMainThread and called from other threads, hence the atomic load. The WM_NULL
// posted to the application window reaches TApplication::WndProc, which runs CheckSynchronize.
// When there is no window yet or the post fails, the message goes to the main thread's queue
// instead, where ProcessMessage handles a window-less WM_NULL the same way.
void WakeApplication() {
  HWND h = appWindow.load();
  if (!h || !PostMessageA(h, WM_NULL, 0, 0)) PostThreadMessageA(MainThreadID(), WM_NULL, 0, 0);
}

// A static object, so its constructor runs during static initialisation, before any form can be
// created.
struct Startup {
  Startup() {
    // Registers the standard and common control window classes before any control window is made.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    // Application is created before Screen; neither gets an owner.
    Application = new TApplication();
    Application->Create(nullptr);
    Screen = new TScreen();
    Screen->Create(nullptr);
    SetWindowExceptionHook(&ApplicationExceptionHook);
    WakeMainThread = &WakeApplication;
    // Makes these three classes known to the class registry so that stored layouts can name them.
    RegisterClasses({&TForm::StaticClassInfo, &TTimer::StaticClassInfo, &TApplicationEvents::StaticClassInfo});
  }
  // Application is freed before Screen on purpose: each form it owns calls Screen->RemoveForm in
  // BeforeDestruction, so Screen must still exist at that point. Exceptions are swallowed because
  // a destructor running at static teardown must not throw.
  ~Startup() {
    // Forms still alive are freed with their owner, the application, while the system still runs.
    try {
      if (Application) Application->Free();
      if (Screen) Screen->Free();
    } catch (...) {
    }
    // Threads can no longer wake a loop whose window has gone, and the cleared globals turn
    // ApplicationExceptionHook and the Screen guards into no-ops.
    WakeMainThread = nullptr;
    Application = nullptr;
    Screen = nullptr;
  }
} startup;

// Window class of the hidden utility windows made by AllocateHWnd; it is registered on first use.
constexpr char kUtilWindowClass[] = "UiUtilWindow";

// The two timers of the hint: the pause before it shows and the time it stays.
constexpr UINT_PTR kHintPauseTimer = 0x4801, kHintHideTimer = 0x4802;
// Command identifiers of the document children that a frame's client window lists in a window menu.
constexpr UINT kFirstMDIChildId = 0xFF00;
}  // namespace

// Message of the EInvalidOperation thrown by MDIClientOfMainForm.
const char* const SNoMDIForm = "Cannot create form. No MDI forms are currently active";

// Returns the client window of the main form. If the main form is an MDI frame, its handle is
// created first, and CreateWnd makes the client window then. Throws when there is no Application
// or main form, or when the main form has no client window, for example because it is not an
// fsMDIForm.
HWND MDIClientOfMainForm() {
  TCustomForm* main = Application ? Application->MainForm() : nullptr;
  if (main && main->GetFormStyle() == fsMDIForm) main->HandleNeeded();
  if (!main || !main->ClientHandle()) throw EInvalidOperation(SNoMDIForm);
  return main->ClientHandle();
}

TCustomForm* GetParentForm(TControl* c) { return static_cast<TCustomForm*>(ParentFormControl(c)); }

// Hints take the form "short|long" and are split at the first bar: "Open|Open a file" gives "Open"
// here and "Open a file" from GetLongHint. A hint without a bar is returned whole by both
// functions.
std::string GetShortHint(const std::string& hint) {
  size_t bar = hint.find('|');
  return bar == std::string::npos ? hint : hint.substr(0, bar);
}

std::string GetLongHint(const std::string& hint) {
  size_t bar = hint.find('|');
  return bar == std::string::npos ? hint : hint.substr(bar + 1);
}

// Walks up the parent chain and returns the first non-empty hint. Returns an empty string when
// none is found or c is null.
std::string GetHintOfControlOrParent(TControl* c) {
  for (; c; c = c->GetParent())
    if (!c->GetHint().empty()) return c->GetHint();
  return std::string();
}

// Maps a screen point to the deepest control this library knows. It walks up from the window under
// the point through its parent windows until FindControl recognises one, and returns null if none
// is found. Windowed children need no check of their own, because WindowFromPoint already found
// them.
TControl* FindControlAtPos(POINT p) {
  TWinControl* w = nullptr;
  for (HWND h = WindowFromPoint(p); h && !w; h = ::GetParent(h)) w = FindControl(h);
  if (!w) return nullptr;
  // A windowless child at that point (the top-most) stands in for its parent.
  POINT c = w->ScreenToClient(p);
  // Children are scanned from last to first because later children sit above earlier ones. The
  // point is in the client coordinates of w, which is what BoundsRect is compared against.
  for (int i = w->ControlCount() - 1; i >= 0; --i) {
    TControl* x = w->Controls(i);
    if (x->Is<TWinControl>() || !x->GetVisible()) continue;
    RECT r = x->BoundsRect();
    if (PtInRect(&r, c)) return x;
  }
  return w;
}

// ---- THintWindow ----

THintWindow::THintWindow() {
  // A hint window starts hidden and does not take colour or font from a parent; it uses the
  // system's info-tip colours.
  visible_ = false;
  parentColor_ = false;
  parentFont_ = false;
  color_ = clInfoBk;
  brush_->SetColor(color_);
  NONCLIENTMETRICSA ncm{};
  ncm.cbSize = sizeof ncm;
  // The font comes from the status font in the system's non-client metrics. If the metrics or the
  // font cannot be had, the default font stays.
  if (SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0)) {
    if (HFONT f = CreateFontIndirectA(&ncm.lfStatusFont)) {
      font_->SetHandle(f);
      DeleteObject(f);
    }
  }
  font_->SetColor(clInfoText);
  parentFont_ = false;
}

// A popup with a thin border. The tool-window style keeps it off the taskbar and topmost keeps it
// above other windows. CS_SAVEBITS lets the system restore the pixels under it when it goes away.
// It is owned by the application window when there is one.
void THintWindow::CreateParams(TCreateParams& p) {
  TCustomControl::CreateParams(p);
  p.Style = WS_POPUP | WS_BORDER;
  p.ExStyle |= WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
  p.WindowClass.style |= CS_SAVEBITS;
  p.WndParent = Application ? Application->Handle() : nullptr;
}

void THintWindow::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_NCHITTEST:
      // The hint never takes the mouse from the control below it.
      m.Result = HTTRANSPARENT;
      return;
    // A caption change made outside ActivateHint resizes the window to the text plus 6 pixels each
    // way: text measuring 40 by 13 gives a 46 by 19 window. ActivateHint sets activating_ so that
    // its own rectangle wins.
    case CM_TEXTCHANGED:
      if (!activating_) {
        std::string t = GetText();
        canvas_->SetFont(font_);
        SetBounds(left_, top_, canvas_->TextWidth(t) + 6, canvas_->TextHeight(t) + 6);
      }
      break;
  }
  TCustomControl::WndProc(m);
}

// Draws the caption inset 2 pixels from the top left with a clear brush, so the background painted
// by the erase stays. It uses the same wrapping flags as CalcHintRect, so the text breaks where it
// was measured.
void THintWindow::Paint() {
  RECT r = GetClientRect();
  r.left += 2;
  r.top += 2;
  canvas_->SetFont(font_);
  canvas_->Font()->SetColor(clInfoText);
  canvas_->Brush()->SetStyle(bsClear);
  std::string t = GetText();
  DrawTextA(canvas_->GetHandle(), t.c_str(), static_cast<int>(t.size()), &r,
            DT_LEFT | DT_NOPREFIX | DT_WORDBREAK | DrawTextBiDiModeFlagsReadingOnly());
}

// Measures the hint with a screen DC and the hint font, wrapping at maxWidth; DT_CALCRECT shrinks
// right and bottom to the text. The extra 6 in width and 2 in height leave room for the border and
// the 2-pixel inset of Paint: text of 120 by 16 gives 0,0,126,18. data is not used here.
RECT THintWindow::CalcHintRect(int maxWidth, const std::string& hint, void* data) {
  (void)data;
  RECT r{0, 0, maxWidth, 0};
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font_->GetHandle());
  DrawTextA(dc, hint.c_str(), static_cast<int>(hint.size()), &r,
            DT_CALCRECT | DT_LEFT | DT_WORDBREAK | DT_NOPREFIX | DrawTextBiDiModeFlagsReadingOnly());
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  r.right += 6;
  r.bottom += 2;
  return r;
}

// Shows the hint at r without activating it. activating_ is saved and restored, also when
// something throws, so nested calls keep the outer value and the CM_TEXTCHANGED resize stays off
// while SetCaption runs.
void THintWindow::ActivateHint(RECT r, const std::string& hint) {
  bool was = activating_;
  activating_ = true;
  try {
    SetCaption(hint);
    // Kept inside the screen: moved left or up rather than cut.
    int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    // Right and bottom are checked before left and top. With a 1920-pixel screen, a rectangle from
    // 1850 to 1976 moves by -56 to 1794..1920. A hint wider than the screen ends up starting at 0.
    if (r.right > sw) OffsetRect(&r, sw - r.right, 0);
    if (r.bottom > sh) OffsetRect(&r, 0, sh - r.bottom);
    if (r.left < 0) OffsetRect(&r, -r.left, 0);
    if (r.top < 0) OffsetRect(&r, 0, -r.top);
    SetWindowPos(GetHandle(), HWND_TOPMOST, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_SHOWWINDOW | SWP_NOACTIVATE);
    visible_ = true;
    Invalidate();
  } catch (...) {
    activating_ = was;
    throw;
  }
  activating_ = was;
}

void THintWindow::ActivateHintData(RECT r, const std::string& hint, void* data) {
  (void)data;
  ActivateHint(r, hint);
}

// Messages after which a visible hint should go: keys, activation changes, commands, every mouse
// message except a plain move (the range starts above WM_MOUSEMOVE), and non-client moves.
// ProcessMessage calls CancelHint for them.
bool THintWindow::IsHintMsg(const MSG& msg) {
  UINT m = msg.message;
  return (m >= WM_KEYFIRST && m <= WM_KEYLAST) || m == CM_ACTIVATE || m == CM_DEACTIVATE || m == WM_COMMAND ||
         (m > WM_MOUSEMOVE && m <= WM_MOUSELAST) || m == WM_NCMOUSEMOVE;
}

// Hiding destroys the window; the next ActivateHint creates it again through GetHandle.
void THintWindow::ReleaseHandle() {
  visible_ = false;
  DestroyHandle();
}

// Creates a hidden top-level window and registers its class once per process; GetClassInfoA tells
// whether the class is already there. With a method, the window procedure is replaced by a thunk
// from MakeObjectInstance that routes messages to that method. Creation failures raise the last OS
// error. Free the window with DeallocateHWnd.
HWND AllocateHWnd(const TWndMethod& method) {
  WNDCLASSA wc{};
  HINSTANCE inst = GetModuleHandleA(nullptr);
  if (!GetClassInfoA(inst, kUtilWindowClass, &wc)) {
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = inst;
    wc.lpszClassName = kUtilWindowClass;
    if (!RegisterClassA(&wc)) RaiseLastOSError();
  }
  // A top-level window that is never shown: message-only windows do not receive broadcasts.
  HWND h = CreateWindowExA(WS_EX_TOOLWINDOW, kUtilWindowClass, "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
  if (!h) RaiseLastOSError();
  if (method) SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(MakeObjectInstance(method)));
  return h;
}

// Null is ignored. The window procedure is read before the window is destroyed, and the thunk is
// freed only after DestroyWindow, because messages sent during destruction still pass through it.
// Windows made without a method keep DefWindowProcA and have no thunk to free.
void DeallocateHWnd(HWND h) {
  if (!h) return;
  auto proc = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(h, GWLP_WNDPROC));
  DestroyWindow(h);
  if (proc != DefWindowProcA) FreeObjectInstance(proc);
}

// ---- TCustomForm ----

TCustomForm::TCustomForm() {
  // A form starts hidden, 320 by 240, in the dialog face colour and dialog font. While fsCreating
  // is set, SetVisible only records the flag; AfterConstruction clears it.
  visible_ = false;
  color_ = clBtnFace;
  parentColor_ = false;
  parentFont_ = false;
  width_ = 320;
  height_ = 240;
  font_->SetName("MS Shell Dlg 2");
  font_->SetHeight(-11);
  brush_->SetColor(color_);
  formState_ = fsCreating;
}

// Adds the form to Screen's list. For classes derived beyond TForm and TCustomForm, with
// loadLayout_ set, it loads their stored layout back to TForm and throws EResNotFound when there
// is none.
void TCustomForm::Create(TComponent* owner) {
  TCustomControl::Create(owner);
  if (Screen) Screen->AddForm(this);
  if (loadLayout_ && ClassType() != &TForm::StaticClassInfo && ClassType() != &TCustomForm::StaticClassInfo) {
    if (!InitInheritedComponent(this, &TForm::StaticClassInfo))
      throw EResNotFound(Format(SResNotFound, ClassName().c_str()));
  }
}

// fsCreating is cleared first so that Show below really shows. OnCreate sees the loaded
// properties. A form marked visible, for example by its layout, is shown now unless it is still
// loading.
void TCustomForm::AfterConstruction() {
  formState_ &= ~fsCreating;
  if (OnCreate) OnCreate(this);
  if (visible_ && !InState(csLoading)) Show();
}

// An exception from OnDestroy is reported instead of propagated, so the form still leaves Screen's
// list and stops being the main form. Without that, Application would keep a pointer to a freed
// form.
void TCustomForm::BeforeDestruction() {
  if (OnDestroy) {
    try {
      OnDestroy(this);
    } catch (...) {
      HandleWindowException(this);
    }
  }
  if (Screen) Screen->RemoveForm(this);
  if (Application && Application->mainForm_ == this) Application->mainForm_ = nullptr;
  TCustomControl::BeforeDestruction();
}

TCustomForm::~TCustomForm() {
  // RemoveForm ignores forms not in the list, so removing the form again after BeforeDestruction
  // does nothing.
  if (Screen) Screen->RemoveForm(this);
}

// Drops references to components being freed. Clearing the menu through SetMenu also detaches it
// from the window.
void TCustomForm::Notification(TComponent* c, TOperation op) {
  TCustomControl::Notification(c, op);
  if (op == opRemove) {
    if (c == activeControl_) activeControl_ = nullptr;
    if (c == menu_) SetMenu(nullptr);
  }
}

// With this form as root, owned components that have no parent, such as menus and timers, are
// handed to proc before the visual children the base class lists.
void TCustomForm::GetChildren(const std::function<void(TComponent*)>& proc, TComponent* root) {
  if (root == this)
    for (int i = 0; i < ComponentCount(); ++i)
      if (!Components(i)->HasParent()) proc(Components(i));
  TCustomControl::GetChildren(proc, root);
}

// The stored ClientWidth and ClientHeight are applied once loading ends; 0 keeps the current
// value. ClientWidth 400 with ClientHeight 0 gives SetClientSize(400, current client height).
void TCustomForm::Loaded() {
  TCustomControl::Loaded();
  if (clientWidth_ > 0 || clientHeight_ > 0) SetClientSize(clientWidth_ ? clientWidth_ : GetClientWidth(),
                                                            clientHeight_ ? clientHeight_ : GetClientHeight());
}

// Turns the control's window styles into top-level ones. The child, visible and tab-stop bits
// inherited from the base class are removed. Minimise and maximise boxes are added only together
// with a system menu.
void TCustomForm::CreateParams(TCreateParams& p) {
  TCustomControl::CreateParams(p);
  p.Style &= ~static_cast<DWORD>(WS_CHILD | WS_VISIBLE | WS_TABSTOP);
  p.Style |= WS_CLIPCHILDREN;
  DWORD icons = 0;
  if (borderIcons_ & biSystemMenu) {
    icons |= WS_SYSMENU;
    if (borderIcons_ & biMinimize) icons |= WS_MINIMIZEBOX;
    if (borderIcons_ & biMaximize) icons |= WS_MAXIMIZEBOX;
  }
  switch (borderStyle_) {
    case bsNone:
      p.Style |= WS_POPUP;
      break;
    case bsSingle:
      p.Style |= WS_CAPTION | WS_BORDER | icons;
      break;
    case bsSizeable:
      p.Style |= WS_CAPTION | WS_THICKFRAME | icons;
      break;
    case bsDialog:
      p.Style |= WS_POPUP | WS_CAPTION | WS_SYSMENU;
      p.ExStyle |= WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE;
      break;
    case bsToolWindow:
      p.Style |= WS_CAPTION | (borderIcons_ & biSystemMenu ? WS_SYSMENU : 0);
      p.ExStyle |= WS_EX_TOOLWINDOW;
      break;
    case bsSizeToolWin:
      p.Style |= WS_CAPTION | WS_THICKFRAME | (borderIcons_ & biSystemMenu ? WS_SYSMENU : 0);
      p.ExStyle |= WS_EX_TOOLWINDOW;
      break;
  }
  // The context-help button is asked for only when neither the minimise box nor the maximise box
  // is.
  if ((borderIcons_ & biHelp) && !(borderIcons_ & (biMinimize | biMaximize))) p.ExStyle |= WS_EX_CONTEXTHELP;
  if (formStyle_ == fsStayOnTop) p.ExStyle |= WS_EX_TOPMOST;
  // The layered style is set at creation. A layered window stays invisible until it has its
  // attributes, which CreateWindowHandle supplies right after the window is made.
  if ((alphaBlend_ || transparentColor_) && !parent_ && formStyle_ != fsMDIChild) p.ExStyle |= WS_EX_LAYERED;
  if (!parent_) {
    // Secondary forms belong to the main form so that they stay above it.
    p.WndParent = parentWindow_;
    // The main form becomes the owner only once its window exists; otherwise the form has no owner
    // window unless parentWindow_ names one.
    if (!p.WndParent && Application && Application->MainForm() && Application->MainForm() != this &&
        Application->MainForm()->HandleAllocated())
      p.WndParent = Application->MainForm()->GetHandle();
    if (position_ == poDefault || position_ == poDefaultPosOnly) {
      p.X = CW_USEDEFAULT;
      p.Y = CW_USEDEFAULT;
    }
  }
  if (windowState_ == wsMaximized) p.Style |= WS_MAXIMIZE;
  if (windowState_ == wsMinimized) p.Style |= WS_MINIMIZE;
  // An MDI child takes the main form's client window as parent. CreateWindowHandle then creates it
  // through CreateMDIWindowA instead of the base path.
  if (formStyle_ == fsMDIChild && !parent_) {
    // The frame's client window makes the child (it adds WS_CHILD itself).
    p.Style &= ~static_cast<DWORD>(WS_POPUP);
    p.ExStyle |= WS_EX_MDICHILD;
    TCustomForm* main = Application ? Application->MainForm() : nullptr;
    p.WndParent = main ? main->ClientHandle() : nullptr;
  }
}

// Outside design time, MDI children are created on the main form's client window, with
// DefMDIChildProcA as their default procedure. fsCreatedMDIChild tells DestroyWindowHandle to ask
// the client window to destroy them. MDIClientOfMainForm throws when there is no frame.
void TCustomForm::CreateWindowHandle(const TCreateParams& p) {
  if (formStyle_ == fsMDIChild && !parent_ && !InState(csDesigning)) {
    HWND client = MDIClientOfMainForm();
    SetDefWndProc(DefMDIChildProcA);
    handle_ = CreateMDIWindowA(p.WinClassName.c_str(), p.Caption.c_str(), p.Style, p.X, p.Y, p.Width, p.Height, client,
                               p.WindowClass.hInstance, reinterpret_cast<LPARAM>(p.Param));
    if (!handle_) RaiseLastOSError();
    formState_ |= fsCreatedMDIChild;
    return;
  }
  TCustomControl::CreateWindowHandle(p);
  formState_ &= ~fsCreatedMDIChild;
  // A layered window stays invisible until it has its attributes.
  if (handle_) UpdateLayeredAttributes();
}

void TCustomForm::DestroyWindowHandle() {
  // MDI children must be destroyed through their client window, so WM_MDIDESTROY goes to the
  // parent. The handle is cleared here instead of by the base class.
  if (handle_ && (formState_ & fsCreatedMDIChild)) {
    SendMessageA(::GetParent(handle_), WM_MDIDESTROY, reinterpret_cast<WPARAM>(handle_), 0);
    handle_ = nullptr;
    formState_ &= ~fsCreatedMDIChild;
    return;
  }
  TCustomControl::DestroyWindowHandle();
}

// Works over a copy of the form list. Afterwards clientHandle_ is cleared, so DefaultHandler stops
// using DefFrameProcA and a recreated frame makes a new client window.
void TCustomForm::DestroyWnd() {
  // The client window takes the children's windows with it: their forms let them go first.
  if (clientHandle_ && Screen)
    for (TCustomForm* f : std::vector<TCustomForm*>(Screen->forms_))
      if (f != this && f->HandleAllocated() && ::GetParent(f->handle_) == clientHandle_) f->DestroyHandle();
  TCustomControl::DestroyWnd();
  clientHandle_ = nullptr;
}

// A frame with a client window needs DefFrameProcA as its default handling, so the client window
// follows sizing, menu commands and child activation.
void TCustomForm::DefaultHandler(TMessage& m) {
  if (clientHandle_ && handle_) {
    m.Result = DefFrameProcA(handle_, clientHandle_, m.Msg, m.WParam, m.LParam);
    return;
  }
  TCustomControl::DefaultHandler(m);
}

// Applies only to a top-level form that is not an MDI child. With both features off, the layered
// style is removed and the whole window is repainted, because the system no longer composes it.
// Otherwise the style is added and the flags choose what applies: AlphaBlend on with 128 and
// TransparentColor off gives LWA_ALPHA at 128, and the key colour is ignored.
void TCustomForm::UpdateLayeredAttributes() {
  if (!handle_ || parent_ || formStyle_ == fsMDIChild) return;
  const LONG_PTR ex = GetWindowLongPtrA(handle_, GWL_EXSTYLE);
  if (!alphaBlend_ && !transparentColor_) {
    if (ex & WS_EX_LAYERED) {
      SetWindowLongPtrA(handle_, GWL_EXSTYLE, ex & ~static_cast<LONG_PTR>(WS_EX_LAYERED));
      RedrawWindow(handle_, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_FRAME | RDW_ALLCHILDREN);
    }
    return;
  }
  if (!(ex & WS_EX_LAYERED)) SetWindowLongPtrA(handle_, GWL_EXSTYLE, ex | WS_EX_LAYERED);
  SetLayeredWindowAttributes(handle_, ColorToRGB(transparentColorValue_), static_cast<BYTE>(alphaBlendValue_),
                             (alphaBlend_ ? LWA_ALPHA : 0) | (transparentColor_ ? LWA_COLORKEY : 0));
}

void TCustomForm::SetAlphaBlend(bool v) {
  if (v == alphaBlend_) return;
  alphaBlend_ = v;
  UpdateLayeredAttributes();
}

void TCustomForm::SetAlphaBlendValue(int v) {
  // Clamped to a byte: 300 becomes 255 and -5 becomes 0.
  v = std::max(0, std::min(v, 255));
  if (v == alphaBlendValue_) return;
  alphaBlendValue_ = v;
  UpdateLayeredAttributes();
}

void TCustomForm::SetTransparentColor(bool v) {
  if (v == transparentColor_) return;
  transparentColor_ = v;
  UpdateLayeredAttributes();
}

void TCustomForm::SetTransparentColorValue(TColor c) {
  if (c == transparentColorValue_) return;
  transparentColorValue_ = c;
  UpdateLayeredAttributes();
}

// Once the window exists, the menu is attached to it. An MDI frame gets its client window, sized
// to the client area. The stored client size is applied again because the new frame may differ.
void TCustomForm::CreateWnd() {
  TCustomControl::CreateWnd();
  if (menu_) {
    menu_->WindowHandle = handle_;
    ::SetMenu(handle_, menu_->GetHandle());
  }
  if (formStyle_ == fsMDIForm && !clientHandle_) {
    // No window-menu handle; child windows get command identifiers from kFirstMDIChildId upward.
    CLIENTCREATESTRUCT ccs{nullptr, kFirstMDIChildId};
    RECT r;
    ::GetClientRect(handle_, &r);
    clientHandle_ = CreateWindowExA(WS_EX_CLIENTEDGE, "MDICLIENT", nullptr,
                                    WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS | WS_HSCROLL | WS_VSCROLL, 0,
                                    0, r.right, r.bottom, handle_, nullptr, GetModuleHandleA(nullptr), &ccs);
    if (!clientHandle_) RaiseLastOSError();
  }
  if (clientWidth_ > 0 || clientHeight_ > 0)
    TWinControl::SetClientSize(clientWidth_ ? clientWidth_ : GetClientWidth(), clientHeight_ ? clientHeight_ : GetClientHeight());
}

// Without a window, the frame size is worked out with AdjustWindowRectEx from the same styles
// CreateParams gives. The qualified call keeps subclass overrides out of it. If the frame takes 16
// pixels across and 39 down, 320 by 240 gives 304 by 201; negative results become 0.
RECT TCustomForm::GetClientRect() {
  if (handle_) return TCustomControl::GetClientRect();
  // Without a window the client area follows from the window style.
  TCreateParams p;
  TCustomForm::CreateParams(p);
  RECT r{0, 0, 0, 0};
  AdjustWindowRectEx(&r, p.Style, menu_ != nullptr, p.ExStyle);
  return RECT{0, 0, std::max(0L, width_ - (r.right - r.left)), std::max(0L, height_ - (r.bottom - r.top))};
}

// The value is stored so that Loaded and CreateWnd can apply it again. While loading, it is only
// stored.
void TCustomForm::SetClientWidthProp(int w) {
  clientWidth_ = w;
  if (!InState(csLoading)) SetClientSize(w, GetClientHeight());
}

void TCustomForm::SetClientHeightProp(int h) {
  clientHeight_ = h;
  if (!InState(csLoading)) SetClientSize(GetClientWidth(), h);
}

// Border style and icons are fixed when the window is created, so a change rebuilds the window.
void TCustomForm::SetBorderStyle(TFormBorderStyle s) {
  if (s == borderStyle_) return;
  borderStyle_ = s;
  RecreateWnd();
}

void TCustomForm::SetBorderIcons(int s) {
  if (s == borderIcons_) return;
  borderIcons_ = s;
  RecreateWnd();
}

// Moving into or out of an MDI role changes how the window is created, so the window is rebuilt.
// Switching between normal and stay-on-top is done in place through the z-order.
void TCustomForm::SetFormStyle(TFormStyle s) {
  if (s == formStyle_) return;
  const bool document = s == fsMDIChild || s == fsMDIForm || formStyle_ == fsMDIChild || formStyle_ == fsMDIForm;
  formStyle_ = s;
  if (document) {
    RecreateWnd();
    return;
  }
  if (handle_)
    SetWindowPos(handle_, s == fsStayOnTop ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// Takes effect at once only on a shown window. Otherwise it is stored for CreateParams and
// SetVisible.
void TCustomForm::SetWindowState(TWindowState s) {
  if (s == windowState_) return;
  windowState_ = s;
  if (handle_ && visible_) ShowWindow(handle_, s == wsMaximized ? SW_SHOWMAXIMIZED : s == wsMinimized ? SW_SHOWMINIMIZED : SW_SHOWNORMAL);
}

// A free notification is asked for so that Notification can clear the menu when it is freed. The
// menu's WindowHandle follows the form's window, and DrawMenuBar redraws the bar after the change.
void TCustomForm::SetMenu(TMainMenu* m) {
  if (m == menu_) return;
  if (menu_) {
    menu_->RemoveFreeNotification(this);
    menu_->WindowHandle = nullptr;
  }
  menu_ = m;
  if (m) {
    m->FreeNotification(this);
    m->WindowHandle = handle_;
  }
  if (handle_) {
    ::SetMenu(handle_, m ? m->GetHandle() : nullptr);
    DrawMenuBar(handle_);
  }
}

// Throws unless c is null or a control on this form other than the form itself. Before the form
// has a window and is active, or while loading, only the field is set. Otherwise the focus is
// moved and the field is not set on this path.
void TCustomForm::SetActiveControl(TWinControl* c) {
  if (c == activeControl_) return;
  if (c && (c == this || GetParentForm(c) != this)) throw EInvalidOperation("Invalid active control");
  if (InState(csLoading) || !handle_ || !active_) {
    activeControl_ = c;
    return;
  }
  if (c) c->SetFocus();
}

// Focus arriving on the form itself is passed to the active control, and the false result tells
// that it went on. For a new control the field changes before DoExit. The check before DoEnter
// skips OnEnter when an OnExit handler has already moved the focus elsewhere.
bool TCustomForm::SetFocusedControl(TWinControl* c) {
  if (c == this) {
    // The form itself got the focus: hand it on to the active control.
    if (activeControl_ && activeControl_->HandleAllocated() && activeControl_->CanFocus()) {
      ::SetFocus(activeControl_->GetHandle());
      return false;
    }
    return true;
  }
  if (c == activeControl_) return true;
  TWinControl* old = activeControl_;
  activeControl_ = c;
  // OnExit of the control left comes before OnEnter of the control entered.
  if (old) old->DoExit();
  if (activeControl_ == c && c) c->DoEnter();
  return true;
}

void TCustomForm::FocusControl(TWinControl* c) { SetActiveControl(c); }

// Only the form's main menu is asked about shortcuts.
bool TCustomForm::IsShortCut(WORD key, int shift) { return menu_ && menu_->IsShortCut(key, shift); }

// Lets actions refresh: first the form, then every item of each menu the form owns (items before
// their parent), then the visible controls, recursively. Hidden controls are skipped together with
// their children.
void TCustomForm::UpdateActions() {
  if (InState(csDesigning | csDestroying)) return;
  InitiateAction();
  std::function<void(TMenuItem*)> items = [&](TMenuItem* item) {
    for (int i = 0; i < item->Count(); ++i) items(item->Items(i));
    item->InitiateAction();
  };
  for (int i = 0; i < ComponentCount(); ++i)
    if (auto* menu = As<TMenu>(Components(i))) items(menu->Items());
  std::function<void(TWinControl*)> walk = [&](TWinControl* w) {
    for (int i = 0; i < w->ControlCount(); ++i) {
      TControl* c = w->Controls(i);
      if (!c->GetVisible()) continue;
      c->InitiateAction();
      if (auto* cw = As<TWinControl>(c)) walk(cw);
    }
  };
  walk(this);
}

// Focuses the active control when it can take focus, else the first tab stop found by
// FindNextControl.
void TCustomForm::SelectFirst() {
  if (activeControl_ && activeControl_->CanFocus()) {
    ::SetFocus(activeControl_->GetHandle());
    return;
  }
  if (TWinControl* c = FindNextControl(nullptr, true, true, false)) ::SetFocus(c->GetHandle());
}

// Runs once per form (positioned_), and only for a top-level form. poScreenCenter with a 1920 by
// 1080 screen and a 320 by 240 form gives 800,420. poOwnerFormCenter falls back to the main form,
// and then to the screen. Other positions return without moving the form.
void TCustomForm::ApplyPosition() {
  if (positioned_ || parent_) return;
  positioned_ = true;
  RECT wa;
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &wa, 0);
  int x = left_, y = top_;
  switch (position_) {
    case poScreenCenter:
    case poDesktopCenter:
      x = (GetSystemMetrics(SM_CXSCREEN) - width_) / 2;
      y = (GetSystemMetrics(SM_CYSCREEN) - height_) / 2;
      break;
    case poMainFormCenter:
    case poOwnerFormCenter: {
      TCustomForm* center = position_ == poOwnerFormCenter ? As<TCustomForm>(Owner()) : nullptr;
      if (!center && Application) center = Application->MainForm();
      if (center && center != this) {
        x = center->GetLeft() + (center->GetWidth() - width_) / 2;
        y = center->GetTop() + (center->GetHeight() - height_) / 2;
      } else {
        x = (GetSystemMetrics(SM_CXSCREEN) - width_) / 2;
        y = (GetSystemMetrics(SM_CYSCREEN) - height_) / 2;
      }
      break;
    }
    default:
      return;
  }
  // Clamped into the work area. The right edge is pulled in first and the left edge wins after it,
  // so a form wider than the work area starts at its left edge.
  x = std::max<int>(wa.left, std::min<int>(x, wa.right - width_));
  y = std::max<int>(wa.top, std::min<int>(y, wa.bottom - height_));
  SetBounds(x, y, width_, height_);
}

void TCustomForm::SetVisible(bool v) {
  // While loading or being created, only the flag is recorded; AfterConstruction shows the form
  // later.
  if (InState(csLoading) || (formState_ & fsCreating)) {
    visible_ = v;
    return;
  }
  // Showing creates the window first, places it once, shows it in its window state and brings it
  // to the foreground unless it is minimised.
  if (v) {
    HandleNeeded();
    ApplyPosition();
    visible_ = true;
    int cmd = windowState_ == wsMaximized ? SW_SHOWMAXIMIZED : windowState_ == wsMinimized ? SW_SHOWMINIMIZED : SW_SHOWNORMAL;
    ShowWindow(handle_, cmd);
    if (windowState_ != wsMinimized) SetForegroundWindow(handle_);
  } else {
    visible_ = false;
    if (handle_) ShowWindow(handle_, SW_HIDE);
  }
}

// BringWindowToTop also raises a form that was already visible.
void TCustomForm::Show() {
  SetVisible(true);
  if (handle_) BringWindowToTop(handle_);
}

void TCustomForm::DoShow() {
  if (OnShow) OnShow(this);
}

void TCustomForm::DoHide() {
  if (OnHide) OnHide(this);
}

void TCustomForm::DoClose(TCloseAction& action) {
  if (OnClose) OnClose(this, action);
}

bool TCustomForm::CloseQuery() {
  bool can = true;
  if (OnCloseQuery) OnCloseQuery(this, can);
  return can;
}

// The form asks OnCloseQuery, then OnClose picks the action, with caHide as default and caNone
// cancelling. Closing the main form ends the application whatever the action. caMinimize minimises
// the form. Any other action releases it.
void TCustomForm::Close() {
  if (formState_ & fsModal) {
    // A modal form closes through its loop: only the result is set here.
    modalResult_ = mrCancel;
    return;
  }
  if (!CloseQuery()) return;
  TCloseAction action = caHide;
  DoClose(action);
  if (action == caNone) return;
  if (Application && Application->MainForm() == this) {
    Application->Terminate();
    Hide();
  } else if (action == caHide) {
    Hide();
  } else if (action == caMinimize) {
    SetWindowState(wsMinimized);
  } else {
    Release();
  }
}

// The modal loop calls this once modalResult_ is set. caNone puts the result back to mrNone so the
// loop goes on; caFree releases the form; caHide and caMinimize keep the result, so the loop ends.
void TCustomForm::CloseModal() {
  TCloseAction action = caNone;
  if (CloseQuery()) {
    action = caHide;
    DoClose(action);
  }
  if (action == caNone) modalResult_ = mrNone;
  else if (action == caFree) Release();
}

// Posting CM_RELEASE defers the free until the current message, possibly one of the form's own
// handlers, has returned. A form without a window is freed at once.
void TCustomForm::Release() {
  if (handle_) PostMessageA(handle_, CM_RELEASE, 0, 0);
  else Free();
}

namespace {
// Records exactly the windows that a modal show disabled, so only they are enabled again
// afterwards.
struct DisabledWindows {
  HWND except;
  std::vector<HWND> list;
};
// Skips the modal form and windows that are hidden or already disabled, so those are not enabled
// when the modal form closes. Returning TRUE continues the enumeration.
BOOL CALLBACK DisableOne(HWND h, LPARAM lp) {
  auto* d = reinterpret_cast<DisabledWindows*>(lp);
  if (h != d->except && IsWindowVisible(h) && IsWindowEnabled(h)) {
    d->list.push_back(h);
    EnableWindow(h, FALSE);
  }
  return TRUE;
}
}  // namespace

// Throws when the form is already visible, disabled or modal. Mouse capture is cancelled. The
// handle is created before the enumeration so that the form's own window is the one left enabled.
// All other visible, enabled windows of this thread are disabled.
int TCustomForm::ShowModal() {
  if (visible_ || !enabled_ || (formState_ & fsModal)) throw EInvalidOperation(SVisibleChanged);
  if (GetCapture()) SendMessageA(GetCapture(), WM_CANCELMODE, 0, 0);
  ReleaseCapture();
  HandleNeeded();
  formState_ |= fsModal;
  DisabledWindows disabled{handle_, {}};
  HWND activeBefore = GetActiveWindow();
  EnumThreadWindows(GetCurrentThreadId(), DisableOne, reinterpret_cast<LPARAM>(&disabled));
  // Enables the windows again, clears fsModal and gives activation back. It runs on both the
  // normal and the exception path.
  auto restore = [&] {
    for (HWND h : disabled.list)
      if (IsWindow(h)) EnableWindow(h, TRUE);
    formState_ &= ~fsModal;
    if (activeBefore && IsWindow(activeBefore)) SetActiveWindow(activeBefore);
  };
  try {
    modalResult_ = mrNone;
    Show();
    SendMessageA(handle_, CM_ACTIVATE, 0, 0);
    // Each pass handles one message or an idle step. Termination of the application turns into
    // mrCancel; any other result set by the code goes through CloseModal, which may put it back to
    // mrNone.
    do {
      Application->HandleMessage();
      if (Application->Terminated()) modalResult_ = mrCancel;
      else if (modalResult_ != mrNone) CloseModal();
    } while (modalResult_ == mrNone);
    SendMessageA(handle_, CM_DEACTIVATE, 0, 0);
    Hide();
  } catch (...) {
    restore();
    if (handle_) Hide();
    throw;
  }
  restore();
  return modalResult_;
}

// Tab moves the focus to the next control, or back with Shift. Ctrl+Tab is left to the controls.
// Enter and Escape are offered first to the direct children (over a copy, since a handler may
// change the list), then to deeper controls in tab order. The parent check skips the children
// already asked.
bool TCustomForm::DialogKey(WORD key, LPARAM keyData) {
  int shift = KeyDataToShiftState(keyData);
  switch (key) {
    case VK_TAB:
      if (shift & ssCtrl) return false;
      SelectNext(activeControl_, !(shift & ssShift), true);
      return true;
    case VK_RETURN:
    case VK_ESCAPE:
      // Buttons answer CM_DIALOGKEY when they are the default (Enter) or cancel (Escape) button.
      for (TControl* c : std::vector<TControl*>(controls_))
        if (c->GetVisible() && c->GetEnabled() && c->Perform(CM_DIALOGKEY, key, keyData)) return true;
      {
        std::vector<TWinControl*> all;
        GetTabOrderList(all);
        for (TWinControl* w : all)
          if (w->GetParent() != this && w->GetVisible() && w->GetEnabled() && w->Perform(CM_DIALOGKEY, key, keyData))
            return true;
      }
      return false;
  }
  return false;
}

// Collects all controls depth-first before offering the accelerator character, so a handler that
// changes the tree does not disturb the walk. The first showing, enabled control that accepts it
// wins.
bool TCustomForm::DialogChar(unsigned charCode) {
  std::vector<TControl*> all;
  std::function<void(TWinControl*)> collect = [&](TWinControl* w) {
    for (int i = 0; i < w->ControlCount(); ++i) {
      TControl* x = w->Controls(i);
      all.push_back(x);
      if (auto* ww = As<TWinControl>(x)) collect(ww);
    }
  };
  collect(this);
  for (TControl* x : all)
    if (x->Showing() && x->GetEnabled() && x->Perform(CM_DIALOGCHAR, charCode, 0)) return true;
  return false;
}

void TCustomForm::Paint() {
  if (OnPaint) OnPaint(this);
}

void TCustomForm::WndProc(TMessage& m) {
  switch (m.Msg) {
    // Closing goes through Close, so OnCloseQuery and OnClose decide instead of the default
    // destroy.
    case WM_CLOSE:
      Close();
      m.Result = 0;
      return;
    // The base handling runs first, then fsVisible and OnShow or OnHide follow the window's real
    // state.
    case WM_SHOWWINDOW:
      TCustomControl::WndProc(m);
      if (m.WParam) {
        formState_ |= fsVisible;
        DoShow();
      } else {
        formState_ &= ~fsVisible;
        DoHide();
      }
      return;
    // A non-zero high word means the form is minimised, so no control is focused then.
    case WM_ACTIVATE:
      TCustomControl::WndProc(m);
      if (LOWORD(m.WParam) != WA_INACTIVE) {
        active_ = true;
        if (OnActivate) OnActivate(this);
        if (!HIWORD(m.WParam)) SelectFirst();
      } else {
        active_ = false;
        if (OnDeactivate) OnDeactivate(this);
      }
      return;
    case WM_COMMAND:
    case WM_INITMENUPOPUP:
    case WM_MENUSELECT:
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
      // Menu commands, sub-menus opening, hints and owner drawing of the form's menu.
      if (DispatchMenuMessage(menu_, m)) return;
      break;
    case CM_DIALOGKEY:
      m.Result = DialogKey(static_cast<WORD>(m.WParam), m.LParam);
      return;
    // Gives 1 when a control ran the action; DispatchAction checks for that value.
    case CM_ACTIONEXECUTE: {
      // The active control first, then every control of the form.
      auto* action = reinterpret_cast<TBasicAction*>(m.LParam);
      m.Result = 0;
      if (activeControl_ && activeControl_->ExecuteAction(action)) {
        m.Result = 1;
        return;
      }
      std::function<bool(TWinControl*)> walk = [&](TWinControl* w) {
        if (w->ExecuteAction(action)) return true;
        for (int i = 0; i < w->ControlCount(); ++i) {
          TControl* c = w->Controls(i);
          if (!c->GetVisible()) continue;
          if (auto* cw = As<TWinControl>(c)) {
            if (walk(cw)) return true;
          } else if (c->ExecuteAction(action)) {
            return true;
          }
        }
        return false;
      };
      m.Result = walk(this) ? 1 : 0;
      return;
    }
    case CM_DIALOGCHAR:
      m.Result = DialogChar(static_cast<unsigned>(m.WParam));
      return;
    case WM_QUERYNEWPALETTE:
    case WM_PALETTECHANGED: {
      // The system sends these to top-level windows only: the form passes them on to every control
      // on it, which realise their palettes (the answer is 1 when one of them did). A change the
      // form's own window caused goes to no one, or realising would start it again.
      m.Result = 0;
      if (m.Msg == WM_PALETTECHANGED && HWND(m.WParam) == handle_) return;
      std::function<void(TWinControl*)> walk = [&](TWinControl* w) {
        for (int i = 0; i < w->ControlCount(); ++i) {
          TControl* c = w->Controls(i);
          if (c->Perform(m.Msg, m.WParam, m.LParam) != 0) m.Result = 1;
          if (auto* cw = As<TWinControl>(c)) walk(cw);
        }
      };
      walk(this);
      return;
    }
    case CM_RELEASE:
      Free();
      return;
    case WM_SETFOCUS:
      // Focus given to the form goes to its active control.
      TCustomControl::WndProc(m);
      return;
    // The MDI client window is kept filling the frame's client area.
    case WM_SIZE:
      TCustomControl::WndProc(m);
      if (clientHandle_) {
        RECT r;
        ::GetClientRect(handle_, &r);
        MoveWindow(clientHandle_, 0, 0, r.right, r.bottom, TRUE);
      }
      return;
  }
  TCustomControl::WndProc(m);
}

// ---- TApplication ----

TApplication::TApplication() : HintWindowClass(&THintWindow::StaticClassInfo) {}

// The main form reference, the hint and the mouse watch are dropped before the base class frees
// owned components. appWindow is cleared before the window goes, so WakeApplication falls back to
// the thread queue.
void TApplication::BeforeDestruction() {
  mainForm_ = nullptr;
  CancelHint();
  SetWatched(mouseControl_, nullptr);
  TComponent::BeforeDestruction();
  if (handle_) {
    appWindow = nullptr;
    DestroyWindow(handle_);
    handle_ = nullptr;
  }
}

// Creates the application window early.
void TApplication::Initialize() { Handle(); }

namespace {
constexpr char kAppWindowClass[] = "TApplication";
}

// Creates the hidden application window on first use and registers its class once per process. The
// caption style lets it carry the title. appWindow is published only after creation succeeds.
HWND TApplication::Handle() {
  if (handle_) return handle_;
  HINSTANCE inst = GetModuleHandleA(nullptr);
  WNDCLASSA wc{};
  if (!GetClassInfoA(inst, kAppWindowClass, &wc)) {
    wc.lpfnWndProc = AppWndProc;
    wc.hInstance = inst;
    wc.hIcon = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
    wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    wc.lpszClassName = kAppWindowClass;
    if (!RegisterClassA(&wc)) RaiseLastOSError();
  }
  // Never shown: it owns the title and sees the hooks; WM_CREATE already reaches the hooks.
  handle_ = CreateWindowExA(0, kAppWindowClass, title_.c_str(), WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU,
                            0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
  if (!handle_) RaiseLastOSError();
  appWindow = handle_;
  return handle_;
}

// Static window procedure of the application window. Hooks from HookMainWindow see each message
// first, and the application's WndProc handles it only if none takes it. Exceptions are reported
// instead of reaching the system.
LRESULT CALLBACK TApplication::AppWndProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  TMessage m{msg, wParam, lParam, 0};
  if (!Application) return DefWindowProcA(h, msg, wParam, lParam);
  if (!Application->handle_) Application->handle_ = h;  // messages sent during CreateWindowExA
  try {
    if (!Application->RunMainWindowHooks(m)) Application->WndProc(m);
  } catch (...) {
    Application->HandleException(Application);
  }
  return m.Result;
}

// WM_NULL is a wake-up from another thread and runs synchronised calls. WM_CLOSE closes the main
// form. Activation events run before the default handling. The two hint timers end here.
void TApplication::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_NULL:
      CheckSynchronize();
      return;
    case WM_CLOSE:
      if (mainForm_) mainForm_->Close();
      return;
    case WM_ACTIVATEAPP:
      if (m.WParam && OnActivate) OnActivate(this);
      if (!m.WParam && OnDeactivate) OnDeactivate(this);
      break;
    case CM_ACTIONEXECUTE:
      m.Result = DispatchAction(m.Msg, reinterpret_cast<TBasicAction*>(m.LParam)) ? 1 : 0;
      return;
    case WM_TIMER:
      if (m.WParam == kHintPauseTimer || m.WParam == kHintHideTimer) {
        HintTimerExpired(m.WParam);
        return;
      }
      break;
  }
  m.Result = DefWindowProcA(handle_, m.Msg, m.WParam, m.LParam);
}

void TApplication::SetTitle(const std::string& t) {
  title_ = t;
  if (handle_) SetWindowTextA(handle_, t.c_str());
}

// Acts only on a change. An OnHint handler takes precedence. Otherwise a short-lived THintAction
// carries the hint, and it is freed also when Execute throws.
void TApplication::SetHint(const std::string& h) {
  if (h == hint_) return;
  hint_ = h;
  if (OnHint) {
    OnHint(this);
    return;
  }
  // Without a handler the hint goes out as a hint action to whatever shows hints.
  THintAction* a = New<THintAction>(this);
  try {
    a->SetHint(h);
    a->Execute();
  } catch (...) {
    a->Free();
    throw;
  }
  a->Free();
}

// hintControl_ and mouseControl_ share one free notification per control, so it is removed only
// when neither field still holds the old control. If both hold X and hintControl_ is cleared, X
// stays watched through mouseControl_.
void TApplication::SetWatched(TControl*& field, TControl* c) {
  if (field == c) return;
  TControl* old = field;
  field = c;
  // The notification stays while the other field still holds the control.
  if (old && old != hintControl_ && old != mouseControl_) old->RemoveFreeNotification(this);
  if (c) c->FreeNotification(this);
}

// Clears whichever references point at the freed component. Losing the hint control also stops its
// timer and hides the hint.
void TApplication::Notification(TComponent* c, TOperation op) {
  TComponent::Notification(c, op);
  if (op != opRemove) return;
  if (c == hintControl_) {
    StopHintTimer();
    if (hintWindow_) hintWindow_->ReleaseHandle();
    hintControl_ = nullptr;
  }
  if (c == mouseControl_) mouseControl_ = nullptr;
  if (c == hintWindow_) hintWindow_ = nullptr;
}

// Turning hints off cancels the current one and frees the hint window.
void TApplication::SetShowHint(bool v) {
  if (v == showHint_) return;
  showHint_ = v;
  if (!v) {
    CancelHint();
    if (hintWindow_) FreeAndNil(hintWindow_);
  }
}

// Only one hint timer runs at a time, and its id tells which kind it is. A delay of 0 becomes 1
// millisecond. hintTimer_ is set only when SetTimer succeeds.
void TApplication::StartHintTimer(int ms, UINT_PTR kind) {
  StopHintTimer();
  if (SetTimer(Handle(), kind, static_cast<UINT>(std::max(ms, 1)), nullptr)) hintTimer_ = kind;
}

void TApplication::StopHintTimer() {
  if (hintTimer_ && handle_) KillTimer(handle_, hintTimer_);
  hintTimer_ = 0;
}

// hintActive_ goes false, so the next hint waits the full HintPause.
void TApplication::CancelHint() {
  StopHintTimer();
  if (hintWindow_) hintWindow_->ReleaseHandle();
  hintActive_ = false;
  SetWatched(hintControl_, nullptr);
}

// Any message other than a move cancels the hint. The position is taken as signed client
// coordinates of control and turned into screen coordinates. The nearest control, or parent, with
// ShowHint becomes the hint control. Further moves over the same control return early, so its
// timer is not restarted.
void TApplication::HintMouseMessage(TControl* control, const TMessage& m) {
  if (!showHint_) return;
  if (m.Msg != WM_MOUSEMOVE) {
    // A click or a wheel turn ends the hint; the mouse must move again to bring it back.
    CancelHint();
    return;
  }
  POINT p{static_cast<short>(LOWORD(m.LParam)), static_cast<short>(HIWORD(m.LParam))};
  p = control->ClientToScreen(p);
  TControl* target = FindControlAtPos(p);
  if (!target) target = control;
  // The nearest control (the target or a parent) that shows hints.
  TControl* hc = target;
  while (hc && !hc->GetShowHint()) hc = hc->GetParent();
  if (!hc || hc->InState(csDesigning)) {
    CancelHint();
    return;
  }
  if (hc == hintControl_) return;
  // If a hint was showing, moving to another control uses HintShortPause, so the next hint appears
  // quickly.
  bool shortPause = hintActive_;
  if (hintWindow_) hintWindow_->ReleaseHandle();
  SetWatched(hintControl_, hc);
  StartHintTimer(shortPause ? HintShortPause : HintPause, kHintPauseTimer);
}

// When the hide timer fires, the window is hidden but hintControl_ stays, so the same control
// shows no new hint until the mouse reaches another one. When the pause timer fires, the hint is
// shown at the cursor.
void TApplication::HintTimerExpired(UINT_PTR kind) {
  StopHintTimer();
  if (kind == kHintHideTimer) {
    if (hintWindow_) hintWindow_->ReleaseHandle();
    return;
  }
  POINT p;
  GetCursorPos(&p);
  if (hintControl_) ActivateHint(p);
}

// Builds the hint description. It is placed below the cursor by half the cursor height plus 4 (20
// pixels for a 32-pixel cursor) and is at most as wide as the screen. The text is the short part
// of the control's or a parent's hint.
void TApplication::ActivateHint(POINT cursorPos) {
  TControl* c = hintControl_;
  if (!c || !showHint_) return;
  THintInfo info;
  info.HintControl = c;
  info.HintWindowClass = HintWindowClass;
  info.HintPos = POINT{cursorPos.x, cursorPos.y + GetSystemMetrics(SM_CYCURSOR) / 2 + 4};
  info.HintMaxWidth = Screen ? Screen->Width() : GetSystemMetrics(SM_CXSCREEN);
  info.HintColor = HintColor;
  info.CursorRect = c->GetClientRect();
  info.CursorPos = c->ScreenToClient(cursorPos);
  info.HideTimeout = HintHidePause;
  info.HintStr = GetShortHint(GetHintOfControlOrParent(c));
  // With HintShortCuts, an action's shortcut is appended: "Save" becomes "Save (Ctrl+S)" when
  // ShortCutToText gives "Ctrl+S".
  if (HintShortCuts) {
    auto* a = As<TCustomAction>(c->GetAction());
    if (a && a->GetShortCut() != 0 && !info.HintStr.empty())
      info.HintStr = Format("%s (%s)", info.HintStr.c_str(), ShortCutToText(a->GetShortCut()).c_str());
  }
  // The control can refuse with a non-zero CM_HINTSHOW result, and OnShowHint can change the text
  // or refuse too. An empty text or a hidden control hides the hint.
  bool canShow = c->Perform(CM_HINTSHOW, 0, reinterpret_cast<LPARAM>(&info)) == 0;
  if (canShow && OnShowHint) OnShowHint(info.HintStr, canShow, info);
  if (hintControl_ != c) return;  // the handlers moved on
  if (!canShow || info.HintStr.empty() || !c->Showing()) {
    if (hintWindow_) hintWindow_->ReleaseHandle();
    hintActive_ = false;
    return;
  }
  // The class may be changed by the handlers, but it must derive from THintWindow. A window of
  // another class is freed and made again.
  TClass cls = info.HintWindowClass ? info.HintWindowClass : &THintWindow::StaticClassInfo;
  if (!cls->InheritsFrom(&THintWindow::StaticClassInfo))
    throw EInvalidOperation(Format("%s is not a hint window class", cls->Name));
  if (hintWindow_ && hintWindow_->ClassType() != cls) FreeAndNil(hintWindow_);
  if (!hintWindow_) {
    hintWindow_ = static_cast<THintWindow*>(NewComponent(cls, this));
    hintWindow_->FreeNotification(this);
  }
  hintWindow_->SetColor(info.HintColor);
  // The hint reads in the order of the control it describes.
  hintWindow_->SetBiDiMode(c->GetBiDiMode());
  RECT r = hintWindow_->CalcHintRect(info.HintMaxWidth, info.HintStr, info.HintData);
  OffsetRect(&r, info.HintPos.x, info.HintPos.y);
  hintWindow_->ActivateHintData(r, info.HintStr, info.HintData);
  hintActive_ = true;
  // A hide timeout of 0 or less keeps the hint until something cancels it.
  if (info.HideTimeout > 0) StartHintTimer(info.HideTimeout, kHintHideTimer);
}

// Controls in design state are treated as no control.
TControl* TApplication::DoMouseIdle() {
  POINT p;
  TControl* c = GetCursorPos(&p) ? FindControlAtPos(p) : nullptr;
  if (c && c->InState(csDesigning)) c = nullptr;
  MouseOver(c);
  return c;
}

void TApplication::MouseOver(TControl* c) {
  if (c != mouseControl_) {
    TControl* old = mouseControl_;
    SetWatched(mouseControl_, c);
    // The new control is already the mouse's: it hears the mouse enter although the old one's
    // leave raises, and the first exception travels on to the idle step that reports it. A leave
    // handler that frees the new control clears it from the field (the free notice): then nobody
    // is told it was entered.
    THeldRaise told;
    if (old) told.Run([&] { old->Perform(CM_MOUSELEAVE, 0, 0); });
    if (c && c == mouseControl_) told.Run([&] { c->Perform(CM_MOUSEENTER, 0, 0); });
    told.Raise();
  }
}

// Without a handler, the result is false.
bool TApplication::ExecuteAction(TBasicAction* action) {
  bool handled = false;
  if (OnActionExecute) OnActionExecute(action, handled);
  return handled;
}

bool TApplication::UpdateAction(TBasicAction* action) {
  bool handled = false;
  if (OnActionUpdate) OnActionUpdate(action, handled);
  return handled;
}

// The active form is asked first, then the main form if it is a different form. A result of 1 from
// its CM_ACTIONEXECUTE handling counts as executed.
bool TApplication::DispatchAction(UINT msg, TBasicAction* action) {
  TCustomForm* form = Screen ? Screen->ActiveForm() : nullptr;
  if (form && form->Perform(msg, 0, reinterpret_cast<LPARAM>(action)) == 1) return true;
  return mainForm_ && mainForm_ != form && mainForm_->Perform(msg, 0, reinterpret_cast<LPARAM>(action)) == 1;
}

// Updates actions only on forms whose window is really visible.
void TApplication::DoActionIdle() {
  if (!Screen) return;
  for (int i = 0; i < Screen->FormCount(); ++i) {
    TCustomForm* f = Screen->Forms(i);
    if (f->HandleAllocated() && f->GetVisible() && IsWindowVisible(f->GetHandle())) f->UpdateActions();
  }
}

// Without a main form it returns at once. Otherwise it shows the main form if ShowMainForm is set
// and loops until terminated.
void TApplication::Run() {
  if (!mainForm_) return;
  if (ShowMainForm) mainForm_->Show();
  while (!terminated_) HandleMessage();
}

// Sets the flag and posts WM_QUIT, so a loop waiting in WaitMessage wakes and ProcessMessage sees
// the quit.
void TApplication::Terminate() {
  terminated_ = true;
  PostQuitMessage(0);
}

namespace {

bool IsCharMessage(UINT message) {
  return message == WM_CHAR || message == WM_DEADCHAR || message == WM_SYSCHAR || message == WM_SYSDEADCHAR;
}

// The key parameter as the message's window takes it: an 8-bit window gets characters in the
// system code page ("?" when it has no byte for one).
WPARAM ControlKeyParam(const MSG& msg) {
  if (!IsCharMessage(msg.message) || IsWindowUnicode(msg.hwnd)) return msg.wParam;
  char byte = 0;
  return CharToAnsiByte(static_cast<unsigned>(msg.wParam), byte) ? static_cast<unsigned char>(byte) : '?';
}

}  // namespace

// Returns true when the key message was consumed. The focused control gets the CN_ form of the
// message first. The form then checks menu shortcuts on key-down, Tab, Enter and Escape as dialog
// keys, and Alt+character as a dialog character.
bool TApplication::IsKeyMsg(MSG& msg) {
  if (msg.message < WM_KEYFIRST || msg.message > WM_KEYLAST) return false;
  TWinControl* c = nullptr;
  for (HWND h = msg.hwnd; h && !c; h = ::GetParent(h)) c = FindControl(h);
  if (!c) return false;
  if (c->Perform(CN_BASE + msg.message, ControlKeyParam(msg), msg.lParam)) return true;
  // Dialog keys and accelerators go to the form when the focused window does not want them.
  TCustomForm* form = GetParentForm(c);
  if (!form) return false;
  if ((msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN) &&
      form->IsShortCut(static_cast<WORD>(msg.wParam), KeyDataToShiftState(msg.lParam)))
    return true;
  if (msg.message == WM_KEYDOWN) {
    // The control answers per key, since it gets the key and the message; a control wanting all
    // keys, or Tab, keeps them.
    LRESULT code = SendMessageA(msg.hwnd, WM_GETDLGCODE, msg.wParam, reinterpret_cast<LPARAM>(&msg));
    if (code & DLGC_WANTALLKEYS) return false;
    if (msg.wParam == VK_TAB && (code & DLGC_WANTTAB)) return false;
    if (msg.wParam == VK_TAB || msg.wParam == VK_RETURN || msg.wParam == VK_ESCAPE)
      return form->Perform(CM_DIALOGKEY, msg.wParam, msg.lParam) != 0;
  } else if (msg.message == WM_SYSCHAR) {
    // The dialog character is UTF-16 whatever the focused window's kind.
    return form->Perform(CM_DIALOGCHAR, msg.wParam, msg.lParam) != 0;
  }
  return false;
}

namespace {

// An Alt + character for an 8-bit window whose code page does not hold the character.
bool IsMenuKeyLostToAnsi(const MSG& msg) {
  // Only Alt+character messages for 8-bit windows with a character of 0x80 or above can be lost,
  // since lower characters exist in every code page. WC_NO_BEST_FIT_CHARS makes a near match count
  // as lost, and a failed conversion counts too.
  if (msg.message != WM_SYSCHAR || !msg.hwnd || IsWindowUnicode(msg.hwnd)) return false;
  if (!(HIWORD(msg.lParam) & KF_ALTDOWN) || msg.wParam < 0x80) return false;
  const wchar_t c = static_cast<wchar_t>(msg.wParam);
  char out[8];
  BOOL lost = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, &c, 1, out, sizeof out, nullptr, &lost);
  return n <= 0 || lost;
}

}  // namespace

// Returns false only when the queue is empty; HandleMessage then runs an idle step. WM_QUIT sets
// terminated_. A WM_NULL without a window is a thread wake-up. The order is user handlers, key
// routing, the dialog of DialogHandle, then translate and dispatch. Exceptions are reported and
// the message still counts as processed.
bool TApplication::ProcessMessage(MSG& msg) {
  // Messages are read in their wide form, also for 8-bit windows: the 8-bit form would carry a
  // character outside the system code page as "?" to the key handling (a wide form's hot keys while
  // an 8-bit control has the focus), and DispatchMessageW gives an 8-bit window its own form anyway.
  if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
  if (msg.message == WM_QUIT) {
    terminated_ = true;
    return true;
  }
  bool handled = false;
  try {
    if (!msg.hwnd && msg.message == WM_NULL) {
      CheckSynchronize();
      return true;
    }
    if (hintWindow_ && hintWindow_->HandleAllocated() && hintWindow_->IsHintMsg(msg)) CancelHint();
    CallMessageHandlers(msg, handled);
    if (!handled && !IsKeyMsg(msg) && !(DialogHandle && IsDialogMessageW(DialogHandle, &msg))) {
      if (IsMenuKeyLostToAnsi(msg)) {
        // Dispatched to an 8-bit window, the character would reach its default handling as "?" and
        // the menu would be asked for "?": the top window's menu gets the UTF-16 character, as a
        // Unicode window's default handling gives it.
        SendMessageW(GetAncestor(msg.hwnd, GA_ROOT), WM_SYSCOMMAND, SC_KEYMENU, static_cast<LPARAM>(msg.wParam));
      } else {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
  } catch (...) {
    HandleException(this);
  }
  return true;
}

// The application's OnMessage runs first, then each listener in turn until one sets handled.
void TApplication::CallMessageHandlers(MSG& msg, bool& handled) {
  if (OnMessage) OnMessage(msg, handled);
  for (TApplicationEvents* e : std::vector<TApplicationEvents*>(appEvents))
    if (!handled && e->OnMessage) e->OnMessage(msg, handled);
}

// Drains the queue without any idle step.
void TApplication::ProcessMessages() {
  MSG msg;
  while (ProcessMessage(msg)) {
  }
}

// done starts true and goes false when synchronised calls ran; only then does WaitMessage stay
// out, so queued calls get another pass. With done true, actions are updated and the thread sleeps
// until the next message.
void TApplication::Idle() {
  bool done = true;
  // A control's enter or leave handler that raises leaves the rest of the step to run (the hint, the
  // idle handlers); the first exception is reported after it.
  THeldRaise raised;
  raised.Run([&] {
    raised.Run([&] { DoMouseIdle(); });
    // the control found is the mouse's although its handler raised (or none, when that freed it)
    TControl* c = mouseControl_;
    if (showHint_ && !c) CancelHint();
    // The status hint is the long part of the hint of the control under the mouse; no control
    // gives an empty hint.
    SetHint(GetLongHint(GetHintOfControlOrParent(c)));
    if (OnIdle) OnIdle(this, done);
    for (TApplicationEvents* e : std::vector<TApplicationEvents*>(appEvents))
      if (e->OnIdle) e->OnIdle(this, done);
    if (CheckSynchronize()) done = false;
    if (done) DoActionIdle();
  });
  try {
    raised.Raise();
  } catch (...) {
    HandleException(this);
  }
  if (done) WaitMessage();
}

// Handles one message, or, when there is none, one idle step.
void TApplication::HandleMessage() {
  MSG msg;
  if (!ProcessMessage(msg)) Idle();
}

// Meant to be called inside a catch handler; with no current exception it returns. EAbort is
// dropped. Every listener with OnException is told. Then the application's OnException runs, or,
// when neither it nor any listener exists, a message box. Exceptions not derived from
// std::exception reach only the application handler or the box.
void TApplication::HandleException(TObject* sender) {
  std::exception_ptr p = std::current_exception();
  if (!p) return;
  try {
    std::rethrow_exception(p);
  } catch (const EAbort&) {
    // Silent by design: an abort is a quiet way out of an operation.
  } catch (const std::exception& e) {
    bool delivered = false;
    for (TApplicationEvents* ev : std::vector<TApplicationEvents*>(appEvents))
      if (ev->OnException) {
        ev->OnException(sender, e);
        delivered = true;
      }
    if (OnException)
      OnException(sender, e);
    else if (!delivered)
      ShowException(e);
  } catch (...) {
    Exception unknown("An unknown error occurred");
    if (OnException)
      OnException(sender, unknown);
    else
      ShowException(unknown);
  }
}

// Adds a full stop when the text does not already end in punctuation: "Disk full" becomes "Disk
// full.". The box uses the application title.
void TApplication::ShowException(const std::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
  MessageBox(text, title_, MB_OK | MB_ICONSTOP);
}

// The box is owned by the active window, or else by the main form's window, so that it stays above
// the application.
int TApplication::MessageBox(const std::string& text, const std::string& caption, UINT flags) {
  HWND owner = GetActiveWindow();
  if (!owner && mainForm_ && mainForm_->HandleAllocated()) owner = mainForm_->GetHandle();
  return ::MessageBoxA(owner, text.c_str(), caption.c_str(), flags);
}

// OnHelp may answer and clear callHelp to stop here. The active form's help file overrides the
// application's. With no file, the handler's result is returned.
bool TApplication::HelpCommand(WORD command, ULONG_PTR data) {
  bool callHelp = true;
  bool result = false;
  if (OnHelp) result = OnHelp(command, data, callHelp);
  if (!callHelp) return result;
  TCustomForm* form = Screen ? Screen->ActiveForm() : nullptr;
  const std::string& file = form && !form->HelpFile.empty() ? form->HelpFile : HelpFile;
  if (file.empty()) return result;
  return WinHelpA(Handle(), file.c_str(), command, data) != FALSE;
}

void TApplication::HookMainWindow(const TWindowHook& hook) { hooks_.push_back(hook); }

// Removes the first hook equal to the one given; an unknown hook is ignored.
void TApplication::UnhookMainWindow(const TWindowHook& hook) {
  auto it = std::find(hooks_.begin(), hooks_.end(), hook);
  if (it != hooks_.end()) hooks_.erase(it);
}

// Newest hooks run first. The size is checked again on each step because a hook may unhook others
// while the loop runs.
bool TApplication::RunMainWindowHooks(TMessage& m) {
  for (size_t i = hooks_.size(); i-- > 0;)
    if (i < hooks_.size() && hooks_[i](m)) return true;
  return false;
}

// Uses the application's title and needs Application to exist.
void ShowMessage(const std::string& text) {
  Application->MessageBox(text, Application->GetTitle(), MB_OK);
}

// ---- TScreen ----

namespace {
// The drag cursor: an arrow carrying a small box, black outlines filled white (no system cursor has it).
HCURSOR MakeDragCursor() {
  // Cursors under 24 pixels fall back to the arrow, because the drawing uses 22 rows and 20
  // columns. Rows are padded to 16 bits: a width of 32 gives (32+15)/16*2 = 4 bytes per row.
  const int w = GetSystemMetrics(SM_CXCURSOR), h = GetSystemMetrics(SM_CYCURSOR);
  if (w < 24 || h < 24) return LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  const int stride = (w + 15) / 16 * 2;
  std::vector<BYTE> andMask(static_cast<size_t>(stride * h), 0xFF), xorMask(static_cast<size_t>(stride * h), 0);
  // A cleared AND bit makes the pixel opaque; the XOR bit then picks white (set) or black (clear).
  // Untouched pixels stay transparent.
  auto put = [&](int x, int y, bool white) {
    size_t i = static_cast<size_t>(y * stride + x / 8);
    BYTE bit = static_cast<BYTE>(0x80 >> (x % 8));
    andMask[i] &= static_cast<BYTE>(~bit);
    if (white) xorMask[i] |= bit;
  };
  // Pixels on the triangle's edges (x = 0, x = y, last row) are black, and the rest inside is
  // white.
  for (int y = 0; y < 12; ++y)  // the arrow: a right triangle
    for (int x = 0; x <= y; ++x) put(x, y, x > 0 && x < y && y < 11);
  for (int y = 14; y < 22; ++y)  // the box
    for (int x = 8; x < 20; ++x) put(x, y, x > 8 && x < 19 && y > 14 && y < 21);
  return CreateCursor(GetModuleHandleA(nullptr), 0, 0, w, h, andMask.data(), xorMask.data());
}
}  // namespace

// Fills the cursor table from the system cursors. crDefault and crNoDrop use the arrow and
// no-entry cursors, and crDrag is drawn by MakeDragCursor.
TScreen::TScreen() {
  static const struct {
    int id;
    LPCSTR res;
  } kStandard[] = {{crArrow, IDC_ARROW}, {crCross, IDC_CROSS}, {crIBeam, IDC_IBEAM}, {crSizeNESW, IDC_SIZENESW},
                   {crSizeNS, IDC_SIZENS}, {crSizeNWSE, IDC_SIZENWSE}, {crSizeWE, IDC_SIZEWE}, {crUpArrow, IDC_UPARROW},
                   {crHourGlass, IDC_WAIT}, {crNo, IDC_NO}, {crAppStart, IDC_APPSTARTING}, {crHelp, IDC_HELP},
                   {crHandPoint, IDC_HAND}, {crSizeAll, IDC_SIZEALL}};
  cursors_[crDefault] = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  for (auto& s : kStandard) cursors_[s.id] = LoadCursorA(nullptr, s.res);
  cursors_[crNoDrop] = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_NO));
  cursors_[crDrag] = MakeDragCursor();
}

// Removes the first match; a form not in the list is ignored.
void TScreen::RemoveForm(TCustomForm* f) {
  auto it = std::find(forms_.begin(), forms_.end(), f);
  if (it != forms_.end()) forms_.erase(it);
}

// Returns null when the active window is not one of the listed forms, for example a message box.
TCustomForm* TScreen::ActiveForm() const {
  HWND a = GetActiveWindow();
  for (TCustomForm* f : forms_)
    if (f->HandleAllocated() && f->GetHandle() == a) return f;
  return nullptr;
}

TWinControl* TScreen::ActiveControl() const {
  TCustomForm* f = ActiveForm();
  return f ? f->GetActiveControl() : nullptr;
}

// An id with no entry gets the default cursor.
HCURSOR TScreen::GetCursors(int id) const {
  auto it = cursors_.find(id);
  return it != cursors_.end() ? it->second : cursors_.at(crDefault);
}

// crDefault is never stored as null, so the fallback in GetCursors has a cursor.
void TScreen::SetCursors(int id, HCURSOR c) {
  if (id == crDefault && !c) c = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  cursors_[id] = c;
}

// Records the id and applies the cursor at once; unknown ids show the default.
void TScreen::SetCursor(int id) {
  cursor_ = id;
  ::SetCursor(id == crDefault ? GetCursors(crDefault) : GetCursors(id));
}

// ---- TApplicationEvents ----

void TApplicationEvents::Create(TComponent* owner) {
  // The listener is added after the base creation and stays in the list until BeforeDestruction
  // removes it, so the loops over appEvents never reach a freed listener.
  TComponent::Create(owner);
  appEvents.push_back(this);
}

void TApplicationEvents::BeforeDestruction() {
  auto it = std::find(appEvents.begin(), appEvents.end(), this);
  if (it != appEvents.end()) appEvents.erase(it);
  TComponent::BeforeDestruction();
}

// ---- TTimer ----

void TTimer::Create(TComponent* owner) {
  // The window must exist before UpdateTimer, since the timer (id 1) belongs to it and its
  // messages reach TimerWndProc.
  TComponent::Create(owner);
  window_ = AllocateHWnd(TWndMethod(this, &TTimer::TimerWndProc));
  UpdateTimer();
}

// The timer is disabled first, then killed before the window and its thunk are freed.
void TTimer::BeforeDestruction() {
  enabled_ = false;
  if (window_) {
    KillTimer(window_, 1);
    DeallocateHWnd(window_);
    window_ = nullptr;
  }
  TComponent::BeforeDestruction();
}

// The timer is killed and started again, so changing the interval restarts the count. Disabled or
// an interval of 0 or less leaves no timer. Failure to start throws EOutOfResources.
void TTimer::UpdateTimer() {
  if (!window_) return;
  KillTimer(window_, 1);
  if (enabled_ && interval_ > 0 && !SetTimer(window_, 1, static_cast<UINT>(interval_), nullptr))
    throw EOutOfResources("Not enough timers available");
}

void TTimer::SetEnabled(bool v) {
  if (v == enabled_) return;
  enabled_ = v;
  UpdateTimer();
}

void TTimer::SetInterval(int ms) {
  if (ms == interval_) return;
  interval_ = ms;
  UpdateTimer();
}

// The enabled_ check drops ticks already queued when the timer was turned off. Exceptions from
// OnTimer are reported through Application instead of leaving the window procedure. Other messages
// get the default handling.
void TTimer::TimerWndProc(TMessage& m) {
  if (m.Msg == WM_TIMER) {
    try {
      if (enabled_ && OnTimer) OnTimer(this);
    } catch (...) {
      if (Application) Application->HandleException(this);
    }
    return;
  }
  m.Result = DefWindowProcA(window_, m.Msg, m.WParam, m.LParam);
}

}  // namespace ui
