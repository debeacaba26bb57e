// Unicode forms, the application's wide title and hint, and the message hook for wide characters.
#include "VelForms.h"

#include <algorithm>
#include <vector>

#include "VelMenus.h"
#include "VelScope.h"
#include "VelStdActns.h"
#include "VelSystem.h"
#include "uifiler.h"
#include "uimenus.h"

// Set by the first module start-up and set to null before it is freed, so the hook and the idle
// code test it for null.
TVelApplication* VelApplication;
HHOOK WideGetMessageHookHandle;

namespace {

// Counts the module objects; only the first construction starts the layer and only the last
// destruction shuts it down.
int velFormsModuleCount;

// The library's message after a control's reading order changed.
constexpr UINT kBiDiModeChanged = 0xB03C;

// The control under the mouse: the library's window there, or its windowless child under the point.
ui::TControl* ControlUnderMouse() {
  POINT p;
  if (!GetCursorPos(&p)) return nullptr;
  HWND h = WindowFromPoint(p);
  ui::TWinControl* w = ui::FindControl(h);
  if (!w) return nullptr;
  // Children's bounds are in the parent's client coordinates, so the screen point is converted to
  // match.
  ScreenToClient(h, &p);
  // Searched from the last child down; windowed children are skipped because WindowFromPoint
  // already finds their own windows.
  for (int i = w->ControlCount(); i-- > 0;) {
    ui::TControl* c = w->Controls(i);
    if (c->Is<ui::TWinControl>() || !c->GetVisible()) continue;
    RECT r = c->BoundsRect();
    if (PtInRect(&r, p)) return c;
  }
  return w;
}

std::wstring HintUnderMouse() {
  ui::TControl* c = ControlUnderMouse();
  return c ? WideGetLongHint(WideGetHintOfControlOrParent(c)) : std::wstring();
}

LRESULT CALLBACK GetMessageHook(int code, WPARAM wParam, LPARAM lParam) {
  // Only a message being removed from the queue is handled, so a message that is only peeked is
  // not processed a second time when it is taken.
  if (code >= HC_ACTION && wParam == PM_REMOVE && VelApplication) {
    MSG* message = reinterpret_cast<MSG*>(lParam);
    try {
      // Handled here: the library's loop gets a message it ignores.
      if (VelApplication->ProcessMessage(*message)) message->message = WM_NULL;
    } catch (...) {
      // An exception must not leave the hook procedure; it goes to the library's exception handler
      // instead.
      if (ui::Application) ui::Application->HandleException(VelApplication);
    }
  }
  // The next hook in the chain is always called, whether or not the message was taken.
  return CallNextHookEx(WideGetMessageHookHandle, code, wParam, lParam);
}

}  // namespace

// The Stored predicates decide whether the wide Caption and Hint are written to the layout.
static std::vector<ui::TPropInfo> VelFormProps() {
  ui::TPropInfo caption = ui::prop::WStr("Caption", &TVelForm::GetCaptionText, &TVelForm::SetCaptionText);
  caption.Stored = [](ui::TObject* o) { return IsWideCaptionStored(static_cast<TVelForm*>(o)); };
  ui::TPropInfo hint = ui::prop::WStr("Hint", &TVelForm::GetHintText, &TVelForm::SetHintText);
  hint.Stored = [](ui::TObject* o) { return IsWideHintStored(static_cast<TVelForm*>(o)); };
  return {caption, hint};
}

UI_IMPLEMENT_CLASS(TVelForm, ui::TForm, ui::DefaultFactory<TVelForm>, VelFormProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelApplication, ui::TComponent, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelAppIdleEventControl, ui::TControl, nullptr, nullptr, nullptr, nullptr)

// ---- TVelForm -------------------------------------------------------------------------------

void TVelForm::Create(ui::TComponent* owner) {
  // Layout loading is switched off for the inherited construction and done afterwards by
  // InitInheritedComponent, except for a plain TVelForm or while designing.
  const bool readLayouts = LoadsLayout();
  SetLoadsLayout(false);
  inherited::Create(owner);
  if (!readLayouts || ClassType() == &TVelForm::StaticClassInfo || InState(ui::csDesigning)) return;
  // The form is still creating (its creation event runs after construction).
  if (!ui::InitInheritedComponent(this, &TVelForm::StaticClassInfo))
    throw ui::EResNotFound(ui::Format(ui::SResNotFound, ClassName().c_str()));
}

// The wide property filers are added after the base ones.
void TVelForm::DefineProperties(ui::TFiler* filer) {
  inherited::DefineProperties(filer);
  DefineWidePropertyFilers(filer, this);
}

TWideCaption TVelForm::GetCaptionText() const { return WideGetControlText(const_cast<TVelForm*>(this)); }
void TVelForm::SetCaptionText(const TWideCaption& caption) { WideSetControlText(this, caption); }
std::wstring TVelForm::GetHintText() const { return WideGetControlHint(const_cast<TVelForm*>(this)); }
void TVelForm::SetHintText(const std::wstring& hint) { WideSetControlHint(this, hint); }

void TVelForm::UpdateActions() {
  inherited::UpdateActions();
  if (VelApplication) VelApplication->UpdateWideHint();
}

void TVelForm::WndProc(ui::TMessage& message) {
  // With a menu, WM_MENUSELECT is answered here and never reaches the inherited handler.
  if (message.Msg == WM_MENUSELECT && GetMenu()) {
    MenuSelect(message);
    return;
  }
  inherited::WndProc(message);
  // Refreshed after the inherited handling, so the move or reading-order change has already taken
  // effect.
  if (message.Msg == WM_WINDOWPOSCHANGING) {
    RefreshMenuStrings(GetMenu());
  } else if (message.Msg == kBiDiModeChanged) {
    for (int i = 0; i < ComponentCount(); ++i)
      if (auto* menu = ui::As<ui::TMenu>(Components(i))) RefreshMenuStrings(menu);
  }
}

// A frame is recognised by its client window; without one, on the 8-bit platform, or before the
// handle exists, the base handler runs.
void TVelForm::DefaultHandler(ui::TMessage& message) {
  HWND client = ClientHandle();
  if (!client || !IsUnicodePlatform || !handle_) {
    inherited::DefaultHandler(message);
    return;
  }
  // The frame sizes its client window itself.
  message.Result = message.Msg == WM_SIZE ? DefWindowProcW(handle_, message.Msg, message.WParam, message.LParam)
                                          : DefFrameProcW(handle_, client, message.Msg, message.WParam, message.LParam);
  // The frame's default processing passes by the trap's default procedure, which takes the trap off.
  if (message.Msg == WM_DESTROY) SendMessageW(handle_, VelDestroyWindowMessage, 0, 0);
}

void TVelForm::MenuSelect(ui::TMessage& message) {
  // Flags 0xFFFF with id 0 mean the menu closed; for a popup the id is the submenu's position in
  // the menu in LParam, so the submenu handle is looked up, otherwise the id is the item's
  // command.
  const UINT flags = HIWORD(message.WParam), id = LOWORD(message.WParam);
  ui::TMenuItem* item = nullptr;
  const bool closing = flags == 0xFFFF && id == 0;
  if (!closing) {
    if (flags & MF_POPUP)
      item = GetMenu()->FindItem(
          reinterpret_cast<UINT_PTR>(GetSubMenu(reinterpret_cast<HMENU>(message.LParam), static_cast<int>(id))), true);
    else
      item = GetMenu()->FindItem(id, false);
  }
  // The hint becomes empty when the menu closed or no item matches.
  if (VelApplication) VelApplication->SetHintText(item ? WideGetLongHint(MenuItemWideHint(item)) : std::wstring());
  message.Result = 0;
}

void TVelForm::CreateWindowHandle(const ui::TCreateParams& params) {
  if (!IsUnicodePlatform) {
    inherited::CreateWindowHandle(params);
    return;
  }
  if (GetFormStyle() != ui::fsMDIChild || InState(ui::csDesigning)) {
    ui::TCreateParams p = params;
    // The layered style is left off at creation; the alpha and colour key are applied again at the
    // end of this method.
    p.ExStyle &= ~static_cast<DWORD>(WS_EX_LAYERED);
    CreateUnicodeWindowHandle(this, p, std::wstring());
    SetFormStateBits(ui::fsCreatedMDIChild, false);
  } else {
    HWND client = ui::MDIClientOfMainForm();
    std::wstring className;
    RegisterUnicodeClass(params, className);
    // Set before creation so messages sent while the child window is made reach DefMDIChildProcW.
    SetDefWndProc(DefMDIChildProcW);
    HWND h = CreateThroughUnicodeHook(this, [&] {
      return CreateMDIWindowW(className.c_str(), nullptr, params.Style, params.X, params.Y, params.Width,
                              params.Height, client, GetModuleHandleW(nullptr), reinterpret_cast<LPARAM>(params.Param));
    });
    if (!h) ui::RaiseLastOSError();
    // The handle is stored before subclassing so the control can be found from its window.
    SetHandleDuringCreation(h);
    SubClassUnicodeControl(this, params.Caption);
    SetFormStateBits(ui::fsCreatedMDIChild, true);
  }
  // Switched off and on again: the layered style and its attributes go onto the new window.
  if (GetAlphaBlend()) {
    SetAlphaBlend(false);
    SetAlphaBlend(true);
  } else if (GetTransparentColor()) {
    SetTransparentColor(false);
    SetTransparentColor(true);
  }
}

void TVelForm::DestroyWindowHandle() {
  if (IsUnicodePlatform && HandleAllocated()) {
    // Looked up by name: the 32-bit import library lacks the flat scroll bar entry points.
    using UninitializeFlatSBProc = HRESULT(WINAPI*)(HWND);
    // Looked up once per process; a null result simply skips the call.
    static const auto uninitialize = reinterpret_cast<UninitializeFlatSBProc>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"comctl32.dll"), "UninitializeFlatSB")));
    if (uninitialize) uninitialize(GetHandle());
  }
  inherited::DestroyWindowHandle();
}

// ---- TVelApplication ------------------------------------------------------------------------

void TVelApplication::Create(ui::TComponent* owner) {
  inherited::Create(owner);
  // The hook is installed only when the library's application object exists.
  if (ui::Application) ui::Application->HookMainWindow(ui::TWindowHook(this, &TVelApplication::MainWindowHook));
}

void TVelApplication::BeforeDestruction() {
  // The idle control is freed and the hook removed before the base teardown, while the library's
  // application is presumably still there.
  if (idleControl_) idleControl_->Free();
  if (ui::Application) ui::Application->UnhookMainWindow(ui::TWindowHook(this, &TVelApplication::MainWindowHook));
  inherited::BeforeDestruction();
}

std::wstring TVelApplication::GetHintText() {
  // When the library's 8-bit hint is the ANSI form of the hint under the mouse, that wide hint
  // becomes hint_ before the two are reconciled, so characters lost in the 8-bit form are
  // recovered.
  const std::wstring hint = HintUnderMouse();
  const std::string current = ui::Application->GetHint();
  if (current == WideToAnsi(hint)) hint_ = hint;
  return SyncWideText(hint_, current);
}

void TVelApplication::SetHintText(const std::wstring& hint) {
  SetSyncedWideText(hint, hint_, ui::Application->GetHint(),
                    [](const std::string& s) { ui::Application->SetHint(s); });
}

void TVelApplication::UpdateWideHint() {
  const std::wstring hint = HintUnderMouse();
  // Only a library hint that is the ANSI form of the mouse hint is replaced, so a hint set
  // elsewhere is kept.
  if (ui::Application->GetHint() == WideToAnsi(hint)) SetHintText(hint);
}

std::wstring TVelApplication::GetTitleText() {
  if (ui::Application->HandleAllocated() && IsUnicodePlatform) {
    HWND h = ui::Application->Handle();
    // The buffer is one longer for the terminator; the copied count is clamped to 0..length, so a
    // failed or short read gives that many characters, e.g. length 5, got 5 gives 5.
    const LRESULT length = DefWindowProcW(h, WM_GETTEXTLENGTH, 0, 0);
    std::wstring title(static_cast<size_t>(std::max<LRESULT>(length, 0)) + 1, L'\0');
    const LRESULT got = DefWindowProcW(h, WM_GETTEXT, title.size(), reinterpret_cast<LPARAM>(&title[0]));
    title.resize(static_cast<size_t>(std::max<LRESULT>(0, std::min(got, length))));
    return title;
  }
  return SyncWideText(title_, ui::Application->GetTitle());
}

void TVelApplication::SetTitleText(const std::wstring& title) {
  if (ui::Application->HandleAllocated() && IsUnicodePlatform) {
    // Nothing is written when the window already shows this title and no title is pending.
    if (GetTitleText() == title && title_.empty()) return;
    // The library keeps its 8-bit title beside the window's (message boxes take it): it gets the
    // ANSI form first, then the window gets the wide title.
    ui::Application->SetTitle(WideToAnsi(title));
    DefWindowProcW(ui::Application->Handle(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(title.c_str()));
    // Any pending title is now applied to the window.
    title_.clear();
    return;
  }
  // Kept until the application window is created.
  SetSyncedWideText(title, title_, ui::Application->GetTitle(),
                    [](const std::string& s) { ui::Application->SetTitle(s); });
}

bool TVelApplication::MainWindowHook(ui::TMessage& message) {
  // A title set before the window existed is reconciled with the library's title, taken off the
  // pending store, then set on the new window.
  if (message.Msg == WM_CREATE && !title_.empty()) {
    const std::wstring title = SyncWideText(title_, ui::Application->GetTitle());
    title_.clear();
    SetTitleText(title);
  }
  if (message.Msg == ui::CM_ACTIONEXECUTE) {
    auto* action = reinterpret_cast<ui::TBasicAction*>(message.LParam);
    // Only the exact THintAction class is replaced, not its descendants.
    if (!action || action->ClassType() != &ui::THintAction::StaticClassInfo) return false;
    const std::wstring hint = GetHintText();
    // A hint that is not the ANSI form of the wide hint is left to the library.
    if (static_cast<ui::THintAction*>(action)->GetHint() != WideToAnsi(hint)) return false;
    // A Result of 1 marks the action as executed.
    message.Result = 1;
    TVelHintAction* wide = ui::New<TVelHintAction>(this);
    // Freed at scope end even when Execute raises.
    const auto release = OnScopeEnd([wide] { wide->Free(); });
    wide->SetHintText(hint);
    wide->Execute();
    return true;
  }
  return false;
}

namespace {
// The largest number of messages between two attempts to attach the idle control.
constexpr int kIdleRetryGapMax = 1024;
}  // namespace

void TVelApplication::AttachIdleControl() {
  if (idleRetryWait_ > 0) {
    --idleRetryWait_;
    return;
  }
  ui::TCustomForm* mainForm = ui::Application->MainForm();
  try {
    // A TVelForm needs no idle control: its UpdateActions already refreshes the wide hint.
    if (!mainForm->Is<TVelForm>()) ui::New<TVelAppIdleEventControl>(mainForm);
  } catch (...) {
    // The gap doubles after each failure, 1, 2, 4, and so on, and stops at 1024 from the eleventh
    // failure on.
    idleRetryGap_ = idleRetryGap_ == 0 ? 1 : std::min(idleRetryGap_ * 2, kIdleRetryGapMax);
    idleRetryWait_ = idleRetryGap_;
    if (idleFailureReported_) return;
    idleFailureReported_ = true;
    // The first failure propagates out of ProcessMessage to the hook's catch, which reports it;
    // later failures only postpone the next try.
    throw;
  }
  // Set after success, including when the main form is a TVelForm, so no further attempts are
  // made.
  mainFormSeen_ = true;
}

bool TVelApplication::ProcessMessage(MSG& message) {
  if (!mainFormSeen_ && ui::Application && ui::Application->MainForm()) AttachIdleControl();
  // Only characters above 255 for Unicode windows are taken over; everything else stays with the
  // library's loop.
  if (message.message != WM_CHAR || message.wParam < 256 || !IsWindowUnicode(message.hwnd)) return false;
  HWND dialog = ui::Application ? ui::Application->DialogHandle : nullptr;
  // A dialog handle whose window no longer exists is ignored.
  if (dialog && !IsWindow(dialog)) dialog = nullptr;
  // An 8-bit dialog window takes its characters through the library's loop.
  if (dialog && !IsWindowUnicode(dialog)) return false;
  // From here the message is taken: a handler that raises is reported once, here, and the library's
  // loop never sees the character again.
  bool handled = false;
  try {
    if (ui::Application) ui::Application->CallMessageHandlers(message, handled);
    if (ui::Application) ui::Application->CancelHint();
    // The library's message handlers get the first chance, then the dialog's keyboard navigation,
    // then the window itself.
    if (!handled && !(dialog && IsDialogMessageW(dialog, &message))) DispatchMessageW(&message);
  } catch (...) {
    if (ui::Application) ui::Application->HandleException(this);
  }
  return true;
}

// ---- TVelAppIdleEventControl ---------------------------------------------------------------

void TVelAppIdleEventControl::Create(ui::TComponent* owner) {
  // The control joins the owner form and stays visible, and its action's idle-time update
  // refreshes the wide hint.
  inherited::Create(owner);
  SetParentFont(false);
  if (auto* form = ui::As<ui::TWinControl>(owner)) SetParent(form);
  SetVisible(true);
  TVelAction* action = ui::New<TVelAction>(this);
  action->OnExecute = ui::TNotifyEvent(this, &TVelAppIdleEventControl::UpdateHint);
  action->OnUpdate = ui::TNotifyEvent(this, &TVelAppIdleEventControl::UpdateHint);
  SetAction(action);
  // Recorded so the application frees it in BeforeDestruction.
  if (VelApplication) VelApplication->idleControl_ = this;
}

void TVelAppIdleEventControl::BeforeDestruction() {
  // The back pointer is cleared only if it still refers to this control.
  if (VelApplication && VelApplication->idleControl_ == this) VelApplication->idleControl_ = nullptr;
  inherited::BeforeDestruction();
}

void TVelAppIdleEventControl::UpdateHint(ui::TObject*) {
  if (VelApplication) VelApplication->UpdateWideHint();
}

// ---- accelerators ---------------------------------------------------------------------------

bool IsWideCharAccel(unsigned charCode, const std::wstring& caption) {
  const std::wstring key = HotKeyOfCaption(caption);
  if (key.empty()) return false;
  // A code above 0xFFFF does not fit in one UTF-16 unit and can never match.
  if (charCode > 0xFFFF) return false;
  const wchar_t pressed = static_cast<wchar_t>(charCode);
  // The locale-aware comparison with NORM_IGNORECASE matches the typed character to the hot key
  // regardless of case.
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, &pressed, 1, key.c_str(), static_cast<int>(key.size())) ==
         CSTR_EQUAL;
}

// ---- module ---------------------------------------------------------------------------------

VelFormsModule::VelFormsModule() {
  // The post-increment sees 0 only on the first construction.
  if (velFormsModuleCount++ != 0) return;
  ui::RegisterClass(&TVelForm::StaticClassInfo);
  // The application object exists before the hook is installed, so the hook finds it from the
  // first message.
  VelApplication = ui::New<TVelApplication>(nullptr);
  if (IsUnicodePlatform) {
    // A hook on the current thread only, not a system-wide one.
    WideGetMessageHookHandle = SetWindowsHookExW(WH_GETMESSAGE, GetMessageHook, nullptr, GetCurrentThreadId());
    if (!WideGetMessageHookHandle) ui::RaiseLastOSError();
  }
}

VelFormsModule::~VelFormsModule() {
  if (--velFormsModuleCount != 0) return;
  if (WideGetMessageHookHandle) {
    UnhookWindowsHookEx(WideGetMessageHookHandle);
    WideGetMessageHookHandle = nullptr;
  }
  TVelApplication* app = VelApplication;
  // Set to null before Free so code that runs during destruction sees no application.
  VelApplication = nullptr;
  if (app) app->Free();
}
