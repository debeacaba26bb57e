/*
 * Implements windowless controls (TControl), window-backed controls (TWinControl), painted
 * controls, size constraints, anchors, drag and dock, bevel frames and input-method handling. Each
 * TWinControl owns an executable stub from MakeObjectInstance that turns the platform's
 * window-procedure call into a call of MainWndProc. Windows are made from a class whose procedure
 * is InitWndProc, which takes the pending control from creationControl, swaps in the stub and tags
 * the window with atom properties so that FindControl can map a window handle back to its control.
 * Messages run WindowProc, then WndProc (the TWinControl part first, then TControl's), then
 * DefaultHandler, which hands a window's message to the class procedure it had before subclassing.
 * Inherited font, colour, bidi mode and 3-D look spread to children through CM_PARENT* messages,
 * and a single process-wide DragEngine state drives the current drag from the capture window's
 * messages.
 */
#include "uicontrols.h"

#include <imm.h>

#include <algorithm>
#include <cstring>

#include "uiactions.h"
#include "uiforms.h"
#include "uimenus.h"
#include "uithemes.h"

namespace ui {

// Property table for TControl; the filer uses the Stored tests to leave out values that an action
// link supplies or that come from the parent.
static std::vector<TPropInfo> ControlProps() {
  using T = TControl;
  // Returns a copy of p whose Stored predicate calls the given member test on the object seen as a
  // TControl.
  auto stored = [](TPropInfo p, bool (T::*test)() const) {
    p.Stored = [test](TObject* o) { return (static_cast<T*>(o)->*test)(); };
    return p;
  };
  return {prop::Int("Left", &T::GetLeft, &T::SetLeft),
          prop::Int("Top", &T::GetTop, &T::SetTop),
          prop::Int("Width", &T::GetWidth, &T::SetWidth),
          prop::Int("Height", &T::GetHeight, &T::SetHeight),
          prop::Enum("Align", &T::GetAlign, &T::SetAlign, {"alNone", "alTop", "alBottom", "alLeft", "alRight", "alClient"},
                     true, alNone),
          prop::Int("Color", &T::GetColor, &T::SetColor),
          prop::Bool("ParentColor", &T::GetParentColor, &T::SetParentColor, true),
          prop::Object<T, TFont>("Font", &T::GetFont, &T::SetFont),
          prop::Bool("ParentFont", &T::GetParentFont, &T::SetParentFont, true),
          stored(prop::Bool("Enabled", &T::GetEnabled, &T::SetEnabled, true), &T::IsEnabledStored),
          stored(prop::Bool("Visible", &T::GetVisible, &T::SetVisible, true), &T::IsVisibleStored),
          stored(prop::Str("Hint", &T::GetHint, &T::SetHint), &T::IsHintStored),
          prop::Object<T, TBasicAction>("Action", &T::GetAction, &T::SetAction),
          prop::Object<T, TPopupMenu>("PopupMenu", &T::GetPopupMenu, &T::SetPopupMenu),
          stored(prop::Bool("ShowHint", &T::GetShowHint, &T::SetShowHint, false), &T::IsShowHintStored),
          prop::Bool("ParentShowHint", &T::GetParentShowHint, &T::SetParentShowHint, true),
          prop::Int("Cursor", &T::GetCursor, &T::SetCursor, true, 0),
          prop::Event("OnClick", &T::OnClick),
          prop::Event("OnDblClick", &T::OnDblClick),
          prop::Event("OnResize", &T::OnResize),
          prop::Event("OnMouseDown", &T::OnMouseDown),
          prop::Event("OnMouseUp", &T::OnMouseUp),
          prop::Event("OnMouseMove", &T::OnMouseMove),
          prop::Set("Anchors", &T::GetAnchors, &T::SetAnchors, {"akLeft", "akTop", "akRight", "akBottom"}, true,
                    kDefaultAnchors),
          prop::Object<T, TSizeConstraints>("Constraints", &T::GetConstraints, nullptr),
          prop::Enum("DragMode", &T::GetDragMode, &T::SetDragMode, {"dmManual", "dmAutomatic"}, true, dmManual),
          prop::Enum("DragKind", &T::GetDragKind, &T::SetDragKind, {"dkDrag", "dkDock"}, true, dkDrag),
          prop::Int("DragCursor", &T::GetDragCursor, &T::SetDragCursor, true, crDrag),
          prop::Enum("BiDiMode", &T::GetBiDiMode, &T::SetBiDiMode,
                     {"bdLeftToRight", "bdRightToLeft", "bdRightToLeftNoAlign", "bdRightToLeftReadingOnly"}, true,
                     bdLeftToRight),
          prop::Bool("ParentBiDiMode", &T::GetParentBiDiMode, &T::SetParentBiDiMode, true),
          prop::Event("OnCanResize", &T::OnCanResize),
          prop::Event("OnConstrainedResize", &T::OnConstrainedResize),
          prop::Event("OnContextPopup", &T::OnContextPopup),
          prop::Event("OnStartDrag", &T::OnStartDrag),
          prop::Event("OnDragOver", &T::OnDragOver),
          prop::Event("OnDragDrop", &T::OnDragDrop),
          prop::Event("OnEndDrag", &T::OnEndDrag),
          prop::Event("OnStartDock", &T::OnStartDock),
          prop::Event("OnEndDock", &T::OnEndDock),
          prop::Event("OnMouseEnter", &T::OnMouseEnter),
          prop::Event("OnMouseLeave", &T::OnMouseLeave)};
}
// Property table for TWinControl; cuts holds the enum names shared by BevelInner and BevelOuter.
static std::vector<TPropInfo> WinControlProps() {
  using T = TWinControl;
  std::vector<std::string> cuts{"bvNone", "bvLowered", "bvRaised", "bvSpace"};
  return {prop::Int("TabOrder", &T::GetTabOrder, &T::SetTabOrder),
          prop::Bool("TabStop", &T::GetTabStop, &T::SetTabStop, false),
          prop::Event("OnEnter", &T::OnEnter),
          prop::Event("OnExit", &T::OnExit),
          prop::Event("OnKeyDown", &T::OnKeyDown),
          prop::Event("OnKeyUp", &T::OnKeyUp),
          prop::Event("OnKeyPress", &T::OnKeyPress),
          prop::Bool("DockSite", &T::GetDockSite, &T::SetDockSite, false),
          prop::Bool("UseDockManager", &T::GetUseDockManager, &T::SetUseDockManager, false),
          prop::Bool("Ctl3D", &T::GetCtl3D, &T::SetCtl3D, true),
          prop::Bool("ParentCtl3D", &T::GetParentCtl3D, &T::SetParentCtl3D, true),
          prop::Bool("ParentBackground", &T::GetParentBackground, &T::SetParentBackground, false),
          prop::Enum("BevelKind", &T::GetBevelKind, &T::SetBevelKind, {"bkNone", "bkTile", "bkSoft", "bkFlat"}, true,
                     bkNone),
          prop::Set("BevelEdges", &T::GetBevelEdges, &T::SetBevelEdges, {"beLeft", "beTop", "beRight", "beBottom"},
                    true, kAllBevelEdges),
          prop::Enum("BevelInner", &T::GetBevelInner, &T::SetBevelInner, cuts, true, bvRaised),
          prop::Enum("BevelOuter", &T::GetBevelOuter, &T::SetBevelOuter, cuts, true, bvLowered),
          prop::Int("BevelWidth", &T::GetBevelWidth, &T::SetBevelWidth, true, 1),
          prop::Int("BorderWidth", &T::GetBorderWidth, &T::SetBorderWidth, true, 0),
          prop::Enum("ImeMode", &T::GetImeMode, &T::SetImeMode,
                     {"imDisable", "imClose", "imOpen", "imDontCare", "imSAlpha", "imAlpha", "imHira", "imSKata",
                      "imKata", "imChinese", "imSHanguel", "imHanguel"},
                     true, imDontCare),
          prop::Str("ImeName", &T::GetImeName, &T::SetImeName),
          prop::Event("OnDockOver", &T::OnDockOver),
          prop::Event("OnDockDrop", &T::OnDockDrop),
          prop::Event("OnUnDock", &T::OnUnDock),
          prop::Event("OnGetSiteInfo", &T::OnGetSiteInfo)};
}
// 0 is the stored default for each limit and means no limit, as CheckNewSize treats it.
static std::vector<TPropInfo> ConstraintsProps() {
  using T = TSizeConstraints;
  return {prop::Int("MaxHeight", &T::GetMaxHeight, &T::SetMaxHeight, true, 0),
          prop::Int("MaxWidth", &T::GetMaxWidth, &T::SetMaxWidth, true, 0),
          prop::Int("MinHeight", &T::GetMinHeight, &T::SetMinHeight, true, 0),
          prop::Int("MinWidth", &T::GetMinWidth, &T::SetMinWidth, true, 0)};
}

// Of these classes only TWinControl gets DefaultFactory, so it is the only one here that can be
// made from its class reference.
UI_IMPLEMENT_CLASS(TSizeConstraints, TPersistent, nullptr, ConstraintsProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TDragObject, TObject, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TDragControlObject, TDragObject, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TDragDockObject, TDragControlObject, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TControl, TComponent, nullptr, ControlProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TWinControl, TControl, DefaultFactory<TWinControl>, WinControlProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TControlCanvas, TCanvas, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TGraphicControl, TControl, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TCustomControl, TWinControl, nullptr, nullptr, nullptr, nullptr)

// ---- object instances ----
//
// Each stub is a few bytes of code in an executable page that calls StdWndProc with the address of
// its method record added as the first argument. x86 (stdcall): the stub re-pushes the return
// address above one extra argument, so StdWndProc (stdcall, five arguments) pops everything. x64:
// the stub makes its own 56-byte frame (keeping the stack 16-byte aligned), shifts the four register
// arguments by one and spills the fourth into the fifth-argument slot. No exception ever crosses the
// stub: StdWndProc catches everything, so the stub needs no unwind information.

namespace {

// One record per stub, allocated on the heap; its address is built into the stub code and also
// kept at the end of the stub slot.
struct InstanceRecord {
  TWndMethod method;
};

// Builds a message with Result 0, runs the bound method and returns whatever Result it left;
// exceptions end here and go to the window exception hook.
LRESULT CALLBACK StdWndProc(InstanceRecord* rec, HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  TMessage m{msg, wParam, lParam, 0};
  try {
    rec->method(m);
  } catch (...) {
    HandleWindowException(nullptr);
  }
  (void)h;
  return m.Result;
}

// Each slot holds the stub code with the record address in its last pointer-sized bytes; a
// 4096-byte page gives 64 slots.
constexpr size_t kStubSize = 64;
constexpr size_t kPageSize = 4096;

// A free list of stub slots: a new executable page is taken only when the list is empty, pages are
// never given back, and returned slots are reused last in, first out.
struct StubPool {
  std::vector<uint8_t*> free;
  uint8_t* Take() {
    if (free.empty()) {
      auto* page = static_cast<uint8_t*>(VirtualAlloc(nullptr, kPageSize, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
      // A failed allocation raises EOutOfResources before anything is taken from the list.
      if (!page) throw EOutOfResources("Out of memory for window procedure stubs");
      // Offsets 0, 64, ..., 4032 give the page's 64 slots.
      for (size_t off = 0; off + kStubSize <= kPageSize; off += kStubSize) free.push_back(page + off);
    }
    uint8_t* p = free.back();
    free.pop_back();
    return p;
  }
};
// Never destroyed: windows and components freed while statics go away (the application's forms, the
// layers' own objects) still give their stubs back.
StubPool& Pool() {
  static StubPool* pool = new StubPool;
  return *pool;
}

// Writes v's bytes in host order and moves p on by the size of a pointer (8 on x64, 4 on x86), the
// width of the immediate fields it fills.
void PutPtr(uint8_t*& p, const void* v) {
  uintptr_t u = reinterpret_cast<uintptr_t>(v);
  std::memcpy(p, &u, sizeof u);
  p += sizeof u;
}

}  // namespace

// The record is made after the slot is taken; the returned pointer is the slot itself, used as the
// window procedure.
WNDPROC MakeObjectInstance(const TWndMethod& method) {
  uint8_t* stub = Pool().Take();
  auto* rec = new InstanceRecord{method};
  uint8_t* p = stub;
  // The record's address sits right after the code so FreeObjectInstance can find it.
#if defined(_M_X64) || defined(__x86_64__)
  static const uint8_t head[] = {0x48, 0x83, 0xEC, 0x38,        // sub rsp, 56
                                 0x4C, 0x89, 0x4C, 0x24, 0x20,  // mov [rsp+32], r9
                                 0x4D, 0x89, 0xC1,              // mov r9, r8
                                 0x49, 0x89, 0xD0,              // mov r8, rdx
                                 0x48, 0x89, 0xCA,              // mov rdx, rcx
                                 0x48, 0xB9};                   // mov rcx, imm64
  std::memcpy(p, head, sizeof head);
  p += sizeof head;
  // The record pointer becomes the immediate loaded as the first argument of StdWndProc.
  PutPtr(p, rec);
  *p++ = 0x48;  // mov rax, imm64
  *p++ = 0xB8;
  // The call target is StdWndProc's address, also written as an immediate.
  PutPtr(p, reinterpret_cast<const void*>(&StdWndProc));
  static const uint8_t tail[] = {0xFF, 0xD0,              // call rax
                                 0x48, 0x83, 0xC4, 0x38,  // add rsp, 56
                                 0xC3};                   // ret
  std::memcpy(p, tail, sizeof tail);
  p += sizeof tail;
#elif defined(_M_IX86) || defined(__i386__)
  *p++ = 0x58;  // pop eax (return address)
  *p++ = 0x68;  // push imm32 (the record)
  PutPtr(p, rec);
  *p++ = 0x50;  // push eax
  *p++ = 0xB8;  // mov eax, imm32
  PutPtr(p, reinterpret_cast<const void*>(&StdWndProc));
  *p++ = 0xFF;  // jmp eax
  *p++ = 0xE0;
#else
#error "window procedure stubs exist for x86 and x64 only"
#endif
  // The record slot is the same whatever the code length: x64 code takes 20+8+2+8+7 = 45 bytes and
  // the address sits at offset 56; x86 code takes 14 bytes and the address sits at offset 60.
  std::memcpy(stub + kStubSize - sizeof(void*), &rec, sizeof rec);
  // A reused slot may still hold older code in the instruction cache, so the cache is flushed
  // after writing.
  FlushInstructionCache(GetCurrentProcess(), stub, kStubSize);
  return reinterpret_cast<WNDPROC>(stub);
}

void FreeObjectInstance(WNDPROC proc) {
  // A null procedure is ignored.
  if (!proc) return;
  auto* stub = reinterpret_cast<uint8_t*>(proc);
  InstanceRecord* rec;
  // The record address is read back from the slot's end, where MakeObjectInstance put it, then the
  // record is deleted and the slot returned.
  std::memcpy(&rec, stub + kStubSize - sizeof(void*), sizeof rec);
  delete rec;
  Pool().free.push_back(stub);
}

// ---- process-wide state ----

namespace {
// With no hook installed, exceptions from window messages are dropped without a report.
TExceptionHook exceptionHook = nullptr;
// Set only around CreateWindowExA so that the first message of the new window, through
// InitWndProc, can find its control.
TWinControl* creationControl = nullptr;
// Global atoms used as window property keys, created on first use and deleted at static
// destruction.
struct Atoms {
  ATOM window = 0, control = 0;
  Atoms() {
    // The names carry the process and the module/thread so that two copies of the library in one
    // process, or two processes, never read each other's window properties.
    char name[64];
    // The process ID is written as 8 hexadecimal digits.
    wsprintfA(name, "UiWindow%.8X", static_cast<unsigned>(GetCurrentProcessId()));
    window = GlobalAddAtomA(name);
    wsprintfA(name, "UiControlOfs%.8X%.8X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr))),
              static_cast<unsigned>(GetCurrentThreadId()));
    control = GlobalAddAtomA(name);
  }
  ~Atoms() {
    if (control) GlobalDeleteAtom(control);
    if (window) GlobalDeleteAtom(window);
  }
};
Atoms& TheAtoms() {
  static Atoms a;
  return a;
}
}  // namespace

ATOM ControlAtom() { return TheAtoms().control; }
ATOM WindowAtom() { return TheAtoms().window; }
TWinControl* CreationControl() { return creationControl; }
void SetCreationControl(TWinControl* c) { creationControl = c; }

void SetWindowExceptionHook(TExceptionHook hook) { exceptionHook = hook; }

void HandleWindowException(TObject* sender) {
  // Called inside a catch block; the hook rethrows to inspect the exception. Nothing may escape.
  try {
    if (exceptionHook) exceptionHook(sender);
  } catch (...) {
  }
}

// Windows of other processes are refused because the property value is a pointer that has meaning
// only in this process; a window without the property gives null.
TWinControl* FindControl(HWND h) {
  if (!h) return nullptr;
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  if (pid != GetCurrentProcessId()) return nullptr;
  return static_cast<TWinControl*>(GetPropA(h, MAKEINTATOM(ControlAtom())));
}

// Runs as the class procedure for the first message of each new window; with no control pending,
// the message goes to DefWindowProcA.
LRESULT CALLBACK InitWndProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  TWinControl* c = creationControl;
  if (!c) return DefWindowProcA(h, msg, wParam, lParam);
  // Cleared before anything else so that windows created while this message is handled are not
  // bound to the same control.
  creationControl = nullptr;
  c->SetHandleDuringCreation(h);
  SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(c->ObjectInstance()));
  // A child window with ID 0 gets its own handle as ID.
  if ((GetWindowLongPtrA(h, GWL_STYLE) & WS_CHILD) && GetWindowLongPtrA(h, GWLP_ID) == 0)
    SetWindowLongPtrA(h, GWLP_ID, reinterpret_cast<LONG_PTR>(h));
  SetPropA(h, MAKEINTATOM(ControlAtom()), c);
  SetPropA(h, MAKEINTATOM(WindowAtom()), c);
  // The first message reaches the control through its stub like every later one.
  return CallWindowProcA(c->ObjectInstance(), h, msg, wParam, lParam);
}

TWinControl* ParentFormControl(TControl* c) {
  while (c && c->GetParent()) c = c->GetParent();
  auto* w = As<TWinControl>(c);
  return w && w->IsFormWindow() ? w : nullptr;
}

int KeyboardShiftState() {
  int s = 0;
  // GetKeyState is negative while the key is held.
  if (GetKeyState(VK_SHIFT) < 0) s |= ssShift;
  if (GetKeyState(VK_CONTROL) < 0) s |= ssCtrl;
  if (GetKeyState(VK_MENU) < 0) s |= ssAlt;
  return s;
}

int MouseShiftState(WPARAM keyFlags) {
  // Mouse key flags carry Shift and Ctrl but not Alt, so Alt comes from the keyboard state.
  int s = GetKeyState(VK_MENU) < 0 ? ssAlt : 0;
  if (keyFlags & MK_SHIFT) s |= ssShift;
  if (keyFlags & MK_CONTROL) s |= ssCtrl;
  return s;
}

int KeyDataToShiftState(LPARAM keyData) {
  // For key messages, Alt comes from the message's own key data rather than the current keyboard
  // state.
  int s = KeyboardShiftState() & ~ssAlt;
  if (keyData & 0x20000000) s |= ssAlt;  // context bit: Alt held
  return s;
}

// ---- drag and drop ----

// The one drag of the process: the source holds the mouse capture (a windowless source through its
// parent's window) and the capture window hands its mouse messages here.
struct DragEngine {
  static void Begin(TControl* source, bool immediate, int threshold, POINT start);
  static void Done(bool drop);
  // True only while a drag is on and h is the window holding the capture.
  static bool RoutesTo(HWND h) { return h && state().source && state().capture == h; }
  static bool HandleMessage(HWND h, TMessage& m);
  // A control going away leaves the drag: as its source the drag ends without events.
  static void Forget(TControl* c);
  // Compares against the current source only; a null control matches when no drag is on.
  static bool IsSource(const TControl* c) { return state().source == c; }

 private:
  struct State {
    TControl* source = nullptr;
    TDragObject* object = nullptr;
    // True when neither OnStartDock nor OnStartDrag supplied an object, so the engine made it and
    // must delete it.
    bool ownsObject = false;
    bool dock = false;
    bool active = false;  // the pointer went past the threshold
    POINT start{0, 0};
    int threshold = 0;
    // The window that holds the mouse capture: the source's own window or its parent's.
    HWND capture = nullptr;
    TControl* target = nullptr;
    // The last answer of the current target's DragOver or DockOver.
    bool accepted = false;
  };
  static State& state() {
    // A function-local static, so the state exists before any drag is begun.
    static State st;
    return st;
  }
  static void MoveTo(POINT screen);
  static bool Notify(TControl* target, POINT screen, TDragState ds);
  static TControl* ControlAt(POINT screen);
  static TWinControl* DockSiteAt(POINT screen);
};

// ---- TControl ----

TControl::TControl() : font_(new TFont), dragCursor_(crDrag) {
  // No destructor runs for a construction that fails: the font goes back here.
  try {
    // constraints_ receives this control as its owner and calls back into its SetBounds when its
    // limits change.
    constraints_ = new TSizeConstraints(this);
  } catch (...) {
    delete font_;
    throw;
  }
  // WindowProc starts as the control's own WndProc; Perform and the stub both go through it.
  WindowProc = TWndMethod(this, &TControl::WndProc);
  // Any edit of the font runs FontChanged, which clears ParentFont and sends CM_FONTCHANGED.
  font_->OnChange = TNotifyEvent(this, &TControl::FontChanged);
}

// The only construction step here is joining the owner.
void TControl::Create(TComponent* owner) { TComponent::Create(owner); }

void TControl::BeforeDestruction() {
  // The subtree is marked destroying, the control leaves any drag and then its parent while still
  // whole, and only then comes the component teardown.
  Destroying();
  DragEngine::Forget(this);
  if (parent_) SetParent(nullptr);
  TComponent::BeforeDestruction();
}

TControl::~TControl() {
  // parent_ is still set only when the control was deleted without Free.
  if (parent_) parent_->RemoveControl(this);
  delete actionLink_;
  delete font_;
  delete constraints_;
}

LRESULT TControl::Perform(UINT msg, WPARAM wParam, LPARAM lParam) {
  // Delivered synchronously through WindowProc, whether or not a window exists; Result starts at
  // 0.
  TMessage m{msg, wParam, lParam, 0};
  WindowProc(m);
  return m.Result;
}

void TControl::WndProc(TMessage& m) {
  // Mouse messages over a control drive the application's hints.
  if (m.Msg >= WM_MOUSEFIRST && m.Msg <= WM_MOUSELAST && Application) Application->HintMouseMessage(this, m);
  switch (m.Msg) {
    case WM_LBUTTONDOWN:
      // At run time a press with automatic drag mode begins a pending drag with the system
      // threshold and returns, so no mouse-down event fires; the coordinates pass through short so
      // that negative client positions stay negative.
      if (dragMode_ == dmAutomatic && !InState(csDesigning)) {
        // The press starts a drag (after the threshold) instead of reaching the control.
        DragEngine::Begin(this, false, -1,
                          ClientToScreen(POINT{static_cast<short>(LOWORD(m.LParam)), static_cast<short>(HIWORD(m.LParam))}));
        return;
      }
      [[fallthrough]];
    // Reached by the right and middle buttons, and by the left button when no automatic drag
    // began.
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN: {
      TMouseButton b = m.Msg == WM_LBUTTONDOWN ? mbLeft : m.Msg == WM_RBUTTONDOWN ? mbRight : mbMiddle;
      // Controls that draw themselves (forms, panels) click on the release, as windowless ones do;
      // the wrappers of system controls click on their notification instead.
      if (b == mbLeft && (!Is<TWinControl>() || Is<TCustomControl>())) mouseCaptured_ = true;
      DoMouseDown(b, MouseShiftState(m.WParam), static_cast<short>(LOWORD(m.LParam)), static_cast<short>(HIWORD(m.LParam)));
      break;
    }
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP: {
      TMouseButton b = m.Msg == WM_LBUTTONUP ? mbLeft : m.Msg == WM_RBUTTONUP ? mbRight : mbMiddle;
      int x = static_cast<short>(LOWORD(m.LParam)), y = static_cast<short>(HIWORD(m.LParam));
      // A click needs the left button both pressed and released on this control, with the release
      // inside: with a width of 80, x = 79 clicks and x = 80 does not.
      bool click = b == mbLeft && mouseCaptured_;
      mouseCaptured_ = false;
      DoMouseUp(b, MouseShiftState(m.WParam), x, y);
      // Windowless controls click on the release inside them; windowed ones click on their notification.
      if (click && x >= 0 && y >= 0 && x < width_ && y < height_) Click();
      break;
    }
    case WM_LBUTTONDBLCLK:
      if (OnDblClick) OnDblClick(this);
      break;
    case WM_CONTEXTMENU: {
      // The point is in screen coordinates, or (-1,-1) when the menu was asked for from the
      // keyboard; handlers get client coordinates or (-1,-1).
      POINT at{static_cast<short>(LOWORD(m.LParam)), static_cast<short>(HIWORD(m.LParam))};
      if (at.x != -1 || at.y != -1) at = ScreenToClient(at);
      bool handled = false;
      DoContextPopup(at, handled);
      if (handled) {
        m.Result = 1;
        return;
      }
    }
      // The auto-popup path is reached after the context handler declined; a disabled control
      // shows no menu.
      if (popupMenu_ && popupMenu_->GetAutoPopup() && enabled_) {
        POINT p{static_cast<short>(LOWORD(m.LParam)), static_cast<short>(HIWORD(m.LParam))};
        // From the keyboard the menu opens at the control's centre, converted to screen
        // coordinates.
        if (p.x == -1 && p.y == -1) p = ClientToScreen(POINT{width_ / 2, height_ / 2});  // from the keyboard
        popupMenu_->PopupComponent = this;
        popupMenu_->Popup(p.x, p.y);
        // Returning skips DefaultHandler, so the default procedure does not also pass the message
        // on.
        m.Result = 1;
        return;
      }
      break;
    // The parent-change messages are fully handled here and never reach DefaultHandler.
    case CM_PARENTFONTCHANGED:
      ParentFontChanged();
      return;
    case CM_PARENTCOLORCHANGED:
      ParentColorChanged();
      return;
    case CM_PARENTBIDIMODECHANGED:
      ParentBiDiModeChanged();
      return;
    case CM_MOUSEENTER:
      if (OnMouseEnter) OnMouseEnter(this);
      break;
    case CM_MOUSELEAVE:
      if (OnMouseLeave) OnMouseLeave(this);
      break;
    case CM_BIDIMODECHANGED:
      Invalidate();
      break;
    case WM_MOUSEMOVE:
      if (OnMouseMove)
        OnMouseMove(this, MouseShiftState(m.WParam), static_cast<short>(LOWORD(m.LParam)), static_cast<short>(HIWORD(m.LParam)));
      break;
  }
  // Every message that only breaks out of the switch still reaches DefaultHandler; for a windowed
  // control that is the class procedure.
  DefaultHandler(m);
}

void TControl::DefaultHandler(TMessage& m) {
  // A windowless control emulates the text messages over text_; any other message leaves Result at
  // 0.
  switch (m.Msg) {
    case WM_GETTEXT: {
      // Copies the stored text into the caller's buffer of WParam bytes, terminated.
      if (m.WParam == 0 || !m.LParam) {
        m.Result = 0;
        break;
      }
      // Copies at most WParam-1 bytes: with a 5-byte buffer and text "hello!", 4 bytes are copied,
      // terminated, and the result is 4.
      size_t n = std::min(text_.size(), static_cast<size_t>(m.WParam) - 1);
      std::memcpy(reinterpret_cast<char*>(m.LParam), text_.data(), n);
      reinterpret_cast<char*>(m.LParam)[n] = 0;
      m.Result = static_cast<LRESULT>(n);
      break;
    }
    case WM_GETTEXTLENGTH:
      m.Result = static_cast<LRESULT>(text_.size());
      break;
    case WM_SETTEXT:
      // A null LParam clears the text.
      text_ = m.LParam ? reinterpret_cast<const char*>(m.LParam) : "";
      m.Result = TRUE;
      break;
  }
}

int TControl::GetTextLen() { return static_cast<int>(Perform(WM_GETTEXTLENGTH, 0, 0)); }

std::string TControl::GetText() {
  // Works for both kinds of control, since the length and text come through Perform.
  int n = GetTextLen();
  if (n <= 0) return std::string();
  std::string s(static_cast<size_t>(n) + 1, '\0');
  int got = static_cast<int>(Perform(WM_GETTEXT, static_cast<WPARAM>(n) + 1, reinterpret_cast<LPARAM>(&s[0])));
  // The count returned is clamped to 0..n, so a shorter read does not leave trailing zero bytes.
  s.resize(static_cast<size_t>(std::max(0, std::min(got, n))));
  return s;
}

void TControl::SetText(const std::string& s) {
  // An unchanged text sends nothing, so CM_TEXTCHANGED fires only on a real change.
  if (GetText() == s) return;
  Perform(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(s.c_str()));
  Perform(CM_TEXTCHANGED, 0, 0);
}

void TControl::SetParent(TWinControl* parent) {
  if (parent == parent_) return;
  // Setting null detaches; the old parent lets go before the new one takes the control.
  if (parent == this) throw EInvalidOperation("A control cannot be its own parent");
  if (parent_) parent_->RemoveControl(this);
  if (parent) {
    parent->InsertControl(this);
    // Inherited settings are copied from the new parent before the anchor rules are recorded
    // against its client area.
    if (parentFont_) ParentFontChanged();
    if (parentColor_) ParentColorChanged();
    if (parentBiDiMode_) ParentBiDiModeChanged();
    UpdateAnchorRules();
  }
}

void TControl::SetParentComponent(TComponent* parent) {
  // Only window controls can be parents; any other component given here is ignored.
  if (auto* w = As<TWinControl>(parent)) SetParent(w);
}

TComponent* TControl::GetParentComponent() const { return parent_; }

void TControl::SetBounds(int left, int top, int width, int height) {
  // Constraints and OnCanResize may change width and height before the comparison, so a request
  // that clamps to the current size does nothing.
  CheckNewSize(width, height);
  if (left == left_ && top == top_ && width == width_ && height == height_) return;
  Invalidate();
  bool sized = width != width_ || height != height_;
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  Invalidate();
  // Moves made by ApplyAnchors (anchoring_) leave the recorded reference bounds alone, so
  // anchoring does not drift.
  if (!anchoring_) UpdateAnchorRules();
  RequestAlign();
  // OnResize fires only when width or height changed, not on a pure move.
  if (sized) Resize();
}

// A windowless control's client area is its whole bounds at the origin.
RECT TControl::GetClientRect() { return RECT{0, 0, width_, height_}; }

void TControl::SetClientSize(int w, int h) {
  RECT r = GetClientRect();
  // Adds the difference between bounds and client area; for a windowless control that difference
  // is zero.
  SetBounds(left_, top_, width_ - r.right + w, height_ - r.bottom + h);
}

POINT TControl::ClientToScreen(POINT p) {
  // A window knows where its client area is; a form's lies inside its frame and caption.
  auto* w = As<TWinControl>(this);
  if (w && w->HandleAllocated()) {
    ::ClientToScreen(w->handle_, &p);
    return p;
  }
  // Without a window, the offsets are summed up the parent chain: a control at (10,20) in a parent
  // whose client origin is at screen (300,400) maps (5,5) to (315,425).
  POINT o{left_, top_};
  if (parent_) o = parent_->ClientToScreen(o);
  return POINT{p.x + o.x, p.y + o.y};
}

POINT TControl::ScreenToClient(POINT p) {
  // The inverse of ClientToScreen through the client origin.
  POINT o = ClientToScreen(POINT{0, 0});
  return POINT{p.x - o.x, p.y - o.y};
}

void TControl::SetVisible(bool v) {
  if (v == visible_) return;
  // Both the old and the new state are invalidated so the area repaints either way; the new value
  // travels in WParam and the parent realigns, since hidden aligned controls take no room.
  VisibleChanging();
  Invalidate();
  visible_ = v;
  Invalidate();
  Perform(CM_VISIBLECHANGED, v, 0);
  RequestAlign();
}

void TControl::SetEnabled(bool v) {
  if (v == enabled_) return;
  enabled_ = v;
  Perform(CM_ENABLEDCHANGED, 0, 0);
  Invalidate();
}

// An explicit colour stops inheriting from the parent.
void TControl::SetColor(TColor c) {
  if (c == color_) return;
  color_ = c;
  parentColor_ = false;
  Perform(CM_COLORCHANGED, 0, 0);
  Invalidate();
}

// Turning inheritance on copies the parent's colour now; turning it off keeps the current colour.
void TControl::SetParentColor(bool v) {
  if (v == parentColor_) return;
  parentColor_ = v;
  if (v) ParentColorChanged();
}

void TControl::SetParentFont(bool v) {
  if (v == parentFont_) return;
  parentFont_ = v;
  if (v) ParentFontChanged();
}

void TControl::ParentFontChanged() {
  // font_->Assign fires FontChanged, which sends CM_FONTCHANGED and invalidates.
  if (parent_ && parentFont_) {
    font_->Assign(parent_->GetFont());
    parentFont_ = true;  // Assign went through FontChanged, which cleared it
  }
}

void TControl::ParentColorChanged() {
  // color_ is set directly, not through SetColor, so parentColor_ stays true.
  if (parent_ && parentColor_) {
    color_ = parent_->GetColor();
    Perform(CM_COLORCHANGED, 0, 0);
    Invalidate();
  }
}

void TControl::FontChanged(TObject*) {
  parentFont_ = false;
  Perform(CM_FONTCHANGED, 0, 0);
  Invalidate();
}

void TControl::SetAlign(TAlign a) {
  if (a == align_) return;
  align_ = a;
  RequestAlign();
}

void TControl::RequestAlign() {
  // Skipped while this control or its parent is loading; Loaded realigns afterwards.
  if (parent_ && !InState(csLoading) && !parent_->InState(csLoading)) parent_->AlignControls();
}

void TControl::Invalidate() {
  // A windowless control invalidates its rectangle in the parent's window; with no parent window,
  // or while hidden, nothing happens.
  if (parent_ && parent_->HandleAllocated() && visible_) {
    RECT r = BoundsRect();
    InvalidateRect(parent_->GetHandle(), &r, TRUE);
  }
}

void TControl::Update() {
  // A windowless control is painted by its parent, so the parent's window is updated.
  if (parent_) parent_->Update();
}

void TControl::Repaint() {
  Invalidate();
  Update();
}

void TControl::BringToFront() {
  if (!parent_) return;
  // The end of controls_ is painted last and hit-tested first; tab order and window z-order are
  // untouched.
  auto& v = parent_->controls_;
  v.erase(std::find(v.begin(), v.end(), this));
  v.push_back(this);
  Invalidate();
}

void TControl::Click() {
  // OnClick takes precedence over the action, and the action runs only outside design mode.
  if (OnClick)
    OnClick(this);
  else if (actionLink_ && !InState(csDesigning))
    actionLink_->Execute();
}

TBasicAction* TControl::GetAction() const { return actionLink_ ? actionLink_->GetAction() : nullptr; }

void TControl::SetAction(TBasicAction* a) {
  if (a == GetAction()) return;
  // When LinkClientToAction returns true, the control takes the action's values; while loading,
  // the check for defaults keeps values the layout has set.
  if (LinkClientToAction(actionLink_, this, GetActionLinkClass(), a, TNotifyEvent(this, &TControl::DoActionChange)))
    ActionChange(a, InState(csLoading));
}

void TControl::DoActionChange(TObject* sender) {
  if (sender == GetAction()) ActionChange(sender, false);
}

void TControl::ActionChange(TObject* sender, bool checkDefaults) {
  auto* a = As<TCustomAction>(sender);
  if (!a) return;
  // With the check on, the caption is replaced only when empty or equal to the name, Enabled and
  // Visible only while true, and Hint only when empty.
  if (!checkDefaults || GetCaption().empty() || GetCaption() == GetName()) SetCaption(a->GetCaption());
  if (!checkDefaults || enabled_) SetEnabled(a->GetEnabled());
  if (!checkDefaults || hint_.empty()) SetHint(a->GetHint());
  if (!checkDefaults || visible_) SetVisible(a->GetVisible());
}

TClass TControl::GetActionLinkClass() { return &TControlActionLink::StaticClassInfo; }

void TControl::InitiateAction() {
  if (actionLink_) actionLink_->Update();
}

void TControl::Notification(TComponent* c, TOperation op) {
  // After the base handling, references to a freed action or popup menu are dropped.
  TComponent::Notification(c, op);
  if (op == opRemove && actionLink_ && c == actionLink_->GetAction()) SetAction(nullptr);
  if (op == opRemove && c == popupMenu_) popupMenu_ = nullptr;
}

void TControl::SetPopupMenu(TPopupMenu* m) {
  if (m == popupMenu_) return;
  // The free-notification link moves with the menu, so freeing the menu clears popupMenu_ through
  // Notification.
  if (popupMenu_) popupMenu_->RemoveFreeNotification(this);
  popupMenu_ = m;
  if (m) m->FreeNotification(this);
}

bool TControl::GetShowHint() const {
  // Inherits recursively up the chain while ParentShowHint is set.
  if (parentShowHint_ && parent_) return parent_->GetShowHint();
  return showHint_;
}

void TControl::SetShowHint(bool v) {
  showHint_ = v;
  parentShowHint_ = false;
}

bool TControl::IsShowHintStored() const { return !parentShowHint_; }

// A value that the action link supplies is not stored.
bool TControl::IsCaptionStored() const { return !actionLink_ || !actionLink_->IsCaptionLinked(); }
bool TControl::IsHintStored() const { return !actionLink_ || !actionLink_->IsHintLinked(); }
bool TControl::IsEnabledStored() const { return !actionLink_ || !actionLink_->IsEnabledLinked(); }
bool TControl::IsVisibleStored() const { return !actionLink_ || !actionLink_->IsVisibleLinked(); }

bool TControl::Showing() const {
  // Every control up the chain must be visible, and the topmost must be a window control with a
  // window or a parent window.
  for (const TControl* c = this; c; c = c->GetParent()) {
    if (!c->visible_) return false;
    if (!c->parent_) {
      auto* w = As<TWinControl>(const_cast<TControl*>(c));
      return w && (w->HandleAllocated() || w->GetParentWindow());
    }
  }
  return false;
}

void TControl::Resize() {
  if (OnResize) OnResize(this);
}

void TControl::DoMouseDown(TMouseButton b, int shift, int x, int y) {
  if (OnMouseDown) OnMouseDown(this, b, shift, x, y);
}

void TControl::DoMouseUp(TMouseButton b, int shift, int x, int y) {
  if (OnMouseUp) OnMouseUp(this, b, shift, x, y);
}

// ---- TWinControl ----

TWinControl::TWinControl() : brush_(new TBrush) {
  // No destructor runs for a construction that fails: the brush goes back here.
  try {
    // Each window control gets its own stub bound to MainWndProc; a failure here frees the brush
    // before the exception goes on.
    objectInstance_ = MakeObjectInstance(TWndMethod(this, &TWinControl::MainWndProc));
  } catch (...) {
    delete brush_;
    throw;
  }
  // The brush starts with the control's colour.
  brush_->SetColor(color_);
}

void TWinControl::BeforeDestruction() {
  Destroying();
  // Our window takes the children's windows with it; their objects go next.
  if (HandleAllocated()) DestroyHandle();
  // A parent frees the controls on it, whoever owns them; each leaves its owner as it goes.
  while (!controls_.empty()) controls_.back()->Free();
  TControl::BeforeDestruction();
}

TWinControl::~TWinControl() {
  // A window is left here only when the control was deleted without Free.
  if (handle_) {
    // Freed without Free(): still take the window down so no message reaches a dead object.
    RemovePropA(handle_, MAKEINTATOM(ControlAtom()));
    RemovePropA(handle_, MAKEINTATOM(WindowAtom()));
    // The class procedure is restored so that messages sent during DestroyWindow do not reach the
    // stub freed below.
    SetWindowLongPtrA(handle_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(defWndProc_ ? defWndProc_ : DefWindowProcA));
    DestroyWindow(handle_);
  }
  // Children that outlive their parent lose the pointer to it.
  for (TControl* c : controls_) c->parent_ = nullptr;
  FreeObjectInstance(objectInstance_);
  delete brush_;
}

HWND TWinControl::GetHandle() {
  // Creates the window on demand, parents first.
  HandleNeeded();
  return handle_;
}

void TWinControl::HandleNeeded() {
  if (handle_) return;
  // The parent's window comes first because a child window needs it; creating it may already
  // create this one through CreateChildHandles, hence the second check.
  if (parent_) parent_->HandleNeeded();
  if (!handle_) CreateHandle();
}

void TWinControl::CreateHandle() {
  if (handle_) return;
  // creatingHandle_ makes AlignControls skip anchoring while the client area is still changing.
  creatingHandle_ = true;
  try {
    CreateWnd();
  } catch (...) {
    creatingHandle_ = false;
    throw;
  }
  creatingHandle_ = false;
  // The client area of a window differs from the bounds that stood for it before: the children keep
  // their places, measured from the new client area.
  for (TControl* c : controls_) c->UpdateAnchorRules();
  SetPropA(handle_, MAKEINTATOM(ControlAtom()), this);
  SetPropA(handle_, MAKEINTATOM(WindowAtom()), this);
  if (parent_) {
    // Keep the window in its tab-order place among its siblings.
    HWND after = HWND_BOTTOM;
    auto& tl = parent_->tabList_;
    auto it = std::find(tl.begin(), tl.end(), this);
    for (auto j = it; it != tl.end() && j != tl.begin();) {
      --j;
      if ((*j)->HandleAllocated()) {
        after = (*j)->handle_;
        break;
      }
    }
    if (after == HWND_BOTTOM) after = HWND_TOP;
    SetWindowPos(handle_, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
  // A failure in a child destroys this window again, and the exception from the child is the one
  // rethrown.
  try {
    CreateChildHandles();
  } catch (...) {
    // A window whose children cannot all have theirs is not kept: no window is left holding a
    // windowless part. The first failure is the one reported.
    try {
      DestroyHandle();
    } catch (...) {
    }
    throw;
  }
}

void TWinControl::CreateChildHandles() {
  // A copy is walked because creating a window can change the tab list.
  for (TWinControl* w : std::vector<TWinControl*>(tabList_))
    if (!w->HandleAllocated()) w->CreateHandle();
}

void TWinControl::CreateParams(TCreateParams& p) {
  // Defaults for a plain child window of the library's own class named after the control class,
  // with DefWindowProcA as its procedure; subclasses change what they need.
  p.Caption = text_;
  p.Style = WS_CHILD | WS_CLIPSIBLINGS;
  if (visible_) p.Style |= WS_VISIBLE;
  if (!enabled_) p.Style |= WS_DISABLED;
  if (tabStop_) p.Style |= WS_TABSTOP;
  if (UseRightToLeftReading()) p.ExStyle |= WS_EX_RTLREADING;
  if (UseRightToLeftScrollBar()) p.ExStyle |= WS_EX_LEFTSCROLLBAR;
  if (UseRightToLeftAlignment()) p.ExStyle |= WS_EX_RIGHT;
  p.X = left_;
  p.Y = top_;
  p.Width = width_;
  p.Height = height_;
  p.WndParent = parent_ ? parent_->GetHandle() : parentWindow_;
  p.WindowClass.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
  p.WindowClass.lpfnWndProc = DefWindowProcA;
  p.WindowClass.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  p.WindowClass.hbrBackground = nullptr;
  p.WindowClass.hInstance = GetModuleHandleA(nullptr);
  p.WinClassName = ClassName();
}

// Bases the class on an existing one: its procedure becomes defWndProc_ through CreateWnd, our
// instance is kept, and the DC-sharing and global styles are removed from the copy.
void TWinControl::CreateSubClass(TCreateParams& p, const char* className) {
  WNDCLASSA wc{};
  // System classes are global: look them up without an instance; some come from comctl32.
  if (!GetClassInfoA(nullptr, className, &wc) && !GetClassInfoA(p.WindowClass.hInstance, className, &wc))
    RaiseLastOSError();
  WNDCLASSA keep = p.WindowClass;
  p.WindowClass = wc;
  p.WindowClass.hInstance = keep.hInstance;
  p.WindowClass.style &= ~static_cast<UINT>(CS_OWNDC | CS_CLASSDC | CS_PARENTDC | CS_GLOBALCLASS);
}

void TWinControl::CreateWindowHandle(const TCreateParams& p) {
  // Only stores the handle; CreateWnd checks it for null.
  handle_ = CreateWindowExA(p.ExStyle, p.WinClassName.c_str(), p.Caption.c_str(), p.Style, p.X, p.Y, p.Width, p.Height,
                            p.WndParent, nullptr, p.WindowClass.hInstance, p.Param);
}

void TWinControl::CreateWnd() {
  TCreateParams p;
  CreateParams(p);
  // A child window cannot exist without a parent window, so that case raises SParentRequired
  // naming the control.
  if ((p.Style & WS_CHILD) && !p.WndParent) throw EInvalidOperation(Format(SParentRequired, GetName().c_str()));
  defWndProc_ = p.WindowClass.lpfnWndProc;
  WNDCLASSA existing{};
  // A class of this name registered with another procedure is unregistered and registered again
  // with InitWndProc.
  bool registered = GetClassInfoA(p.WindowClass.hInstance, p.WinClassName.c_str(), &existing) != 0;
  if (!registered || existing.lpfnWndProc != InitWndProc) {
    if (registered) UnregisterClassA(p.WinClassName.c_str(), p.WindowClass.hInstance);
    WNDCLASSA wc = p.WindowClass;
    wc.lpfnWndProc = InitWndProc;
    wc.lpszClassName = p.WinClassName.c_str();
    if (!RegisterClassA(&wc)) RaiseLastOSError();
  }
  // creationControl is cleared on both paths so that a failed creation leaves no control pending.
  creationControl = this;
  try {
    CreateWindowHandle(p);
  } catch (...) {
    creationControl = nullptr;
    throw;
  }
  creationControl = nullptr;
  if (!handle_) RaiseLastOSError();
  // The control's font is sent to each new window.
  SendMessageA(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(font_->GetHandle()), 0);
}

namespace {
// An optional wrapper around DestroyWnd, installed through SetDestroyWndRoute.
TWinControl::TDestroyWndRoute destroyWndRoute = nullptr;

// The window's text, 8-bit as the library keeps it. A Unicode window is read in its own characters
// and converted once. The lengths the platform gives may exceed the text (it says so for windows of
// mixed character sets): only what a read returns is taken.
std::string ReadWindowText(HWND h) {
  if (IsWindowUnicode(h)) {
    const int n = std::max(0, GetWindowTextLengthW(h));
    std::wstring w(static_cast<size_t>(n) + 1, L'\0');
    w.resize(static_cast<size_t>(std::clamp(GetWindowTextW(h, &w[0], n + 1), 0, n)));
    // The first call measures the converted length and the second fills; a conversion of zero
    // bytes gives an empty string.
    const int bytes = WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(std::max(0, bytes)), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), &s[0], bytes, nullptr, nullptr);
    return s;
  }
  const int n = std::max(0, GetWindowTextLengthA(h));
  std::string s(static_cast<size_t>(n) + 1, '\0');
  s.resize(static_cast<size_t>(std::clamp(GetWindowTextA(h, &s[0], n + 1), 0, n)));
  return s;
}
}  // namespace

void TWinControl::SetDestroyWndRoute(TDestroyWndRoute route) { destroyWndRoute = route; }

bool TWinControl::GoingForGood() const {
  // True when this control or any ancestor is being destroyed.
  for (const TControl* c = this; c; c = c->GetParent())
    if (c->InState(csDestroying)) return true;
  return false;
}

void TWinControl::DestroyWnd() {
  // The window takes the text with it; keep it for the next window. A control on its way out has no
  // next window: its text is not read (a read refused there would leave it half destroyed).
  if (handle_ && !GoingForGood()) text_ = ReadWindowText(handle_);
  DestroyWindowHandle();
}

void TWinControl::DestroyWindowHandle() {
  // A failed DestroyWindow raises before handle_ is cleared, so the control keeps its handle.
  if (handle_ && !DestroyWindow(handle_)) RaiseLastOSError();
  handle_ = nullptr;
}

void TWinControl::DestroyHandle() {
  // The flag stops re-entry while the window goes down.
  if (!handle_ || destroyingHandle_) return;
  destroyingHandle_ = true;
  try {
    // Each child window control tears down its own children before this window goes.
    for (TControl* c : controls_)
      if (auto* w = As<TWinControl>(c)) w->DestroyHandle();
    // The bounds are taken from the window before it goes, so the next window is made in the same
    // place.
    UpdateBoundsFromWindow();
    if (destroyWndRoute)
      destroyWndRoute(this, [this] { DestroyWnd(); });
    else
      DestroyWnd();
  } catch (...) {
    destroyingHandle_ = false;
    throw;
  }
  destroyingHandle_ = false;
}

void TWinControl::RecreateWnd() {
  // Without a window there is nothing to recreate; focus is given back only if the control had it
  // and can still take it.
  if (!handle_) return;
  bool hadFocus = Focused();
  try {
    DestroyHandle();
    HandleNeeded();
  } catch (...) {
    // The children's windows go first: cut short on the way down or up, the controls that lost
    // their windows get them again, so that no window is left with a windowless part. The first
    // failure is the one reported.
    try {
      if (!handle_) HandleNeeded();
      else RestoreChildHandles();
    } catch (...) {
    }
    throw;
  }
  if (hadFocus && CanFocus()) ::SetFocus(handle_);
}

void TWinControl::RestoreChildHandles() {
  // Windowless descendants are created, and ones that have windows are walked for missing
  // descendants.
  for (TWinControl* w : std::vector<TWinControl*>(tabList_)) {
    if (!w->HandleAllocated()) w->CreateHandle();
    else w->RestoreChildHandles();
  }
}

void TWinControl::SetParentWindow(HWND h) {
  // Only a parentless control uses a parent window; a change between two non-null parent windows
  // moves the window, and any other change destroys it so the next HandleNeeded makes it with the
  // new parent.
  if (parent_ || h == parentWindow_) return;
  if (handle_ && parentWindow_ && h) {
    ::SetParent(handle_, h);
  } else if (handle_) {
    DestroyHandle();
  }
  parentWindow_ = h;
}

void TWinControl::MainWndProc(TMessage& m) {
  // The stub's entry point; exceptions go to the hook with this control as sender.
  try {
    WindowProc(m);
  } catch (...) {
    HandleWindowException(this);
  }
}

void TWinControl::UpdateBoundsFromWindow() {
  if (!handle_) return;
  RECT r;
  GetWindowRect(handle_, &r);
  HWND parent = ::GetParent(handle_);
  // The window rectangle is in screen coordinates and is mapped into the parent's client area for
  // child windows: a window at screen (110,220)-(210,250) whose parent's client origin is at
  // (100,200) gives left 10, top 20, 100 by 30.
  if (GetWindowLongPtrA(handle_, GWL_STYLE) & WS_CHILD) MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
  bool sized = r.right - r.left != width_ || r.bottom - r.top != height_;
  bool moved = r.left != left_ || r.top != top_;
  left_ = r.left;
  top_ = r.top;
  width_ = r.right - r.left;
  height_ = r.bottom - r.top;
  // Children are realigned and OnResize fires only on a size change.
  if (sized) {
    AlignControls();
    Resize();
  }
  // A parent that sizes itself to its children follows.
  if ((sized || moved) && parent_ && !parent_->InState(csLoading | csDestroying)) parent_->AdjustSize();
}

bool TWinControl::DoKeyDown(TMessage& m) {
  // A form with key preview sees the key first and can stop it by setting it to 0; the possibly
  // changed key is written back so that the default procedure sees it; true means consumed.
  WORD key = static_cast<WORD>(m.WParam);
  int shift = KeyDataToShiftState(m.LParam);
  TWinControl* fw = ParentFormControl(this);
  if (fw && fw != this && fw->WantsKeyPreview()) {
    if (fw->OnKeyDown) fw->OnKeyDown(fw, key, shift);
    if (key == 0) return true;
  }
  if (OnKeyDown) OnKeyDown(this, key, shift);
  m.WParam = key;
  return key == 0;
}

bool TWinControl::DoKeyUp(TMessage& m) {
  WORD key = static_cast<WORD>(m.WParam);
  int shift = KeyDataToShiftState(m.LParam);
  TWinControl* fw = ParentFormControl(this);
  if (fw && fw != this && fw->WantsKeyPreview()) {
    if (fw->OnKeyUp) fw->OnKeyUp(fw, key, shift);
    if (key == 0) return true;
  }
  if (OnKeyUp) OnKeyUp(this, key, shift);
  m.WParam = key;
  return key == 0;
}

// Same order as DoKeyDown, for the character.
bool TWinControl::DoKeyPress(TMessage& m) {
  char key = static_cast<char>(m.WParam);
  TWinControl* fw = ParentFormControl(this);
  if (fw && fw != this && fw->WantsKeyPreview()) {
    if (fw->OnKeyPress) fw->OnKeyPress(fw, key);
    if (key == 0) return true;
  }
  if (OnKeyPress) OnKeyPress(this, key);
  // Only the low byte is the character; the rest of wParam passes unchanged.
  m.WParam = (m.WParam & ~static_cast<WPARAM>(0xFF)) | static_cast<uint8_t>(key);
  return key == 0;
}

void TWinControl::DoEnter() {
  if (OnEnter) OnEnter(this);
}

void TWinControl::DoExit() {
  if (OnExit) OnExit(this);
}

void TWinControl::WndProc(TMessage& m) {
  // During a drag the capture window's messages go to the drag engine first.
  if (DragEngine::RoutesTo(handle_) && DragEngine::HandleMessage(handle_, m)) return;
  switch (m.Msg) {
    case WM_SETFOCUS:
      // The form may refuse the focus change; the return then skips the default handling.
      if (TWinControl* f = ParentFormControl(this))
        if (!f->SetFocusedControl(this)) return;
      SetIme();
      break;
    case WM_NCCALCSIZE:
      // After the default calculation, the client rectangle shrinks by the bevel on the chosen
      // edges and by the border on all four: bevel width 2 with both cuts gives 4, plus a border
      // of 1 makes 5 per side.
      if (bevelKind_ != bkNone || ncBorderWidth_ > 0) {
        TControl::WndProc(m);
        // Both forms of the message start with the rectangle that becomes the client area.
        auto* r = reinterpret_cast<RECT*>(m.LParam);
        const int e = BevelEdgeSize();
        if (bevelEdges_ & (1u << beLeft)) r->left += e;
        if (bevelEdges_ & (1u << beTop)) r->top += e;
        if (bevelEdges_ & (1u << beRight)) r->right -= e;
        if (bevelEdges_ & (1u << beBottom)) r->bottom -= e;
        InflateRect(r, -ncBorderWidth_, -ncBorderWidth_);
        return;
      }
      break;
    case WM_NCPAINT:
      if (bevelKind_ != bkNone || ncBorderWidth_ > 0) {
        TControl::WndProc(m);
        PaintFrame();
        return;
      }
      break;
    case WM_WINDOWPOSCHANGING: {
      // A size from outside the library (the user's frame drag, SetWindowPos) obeys the same rules.
      auto* pos = reinterpret_cast<WINDOWPOS*>(m.LParam);
      // settingBounds_ is set while SetBounds calls SetWindowPos, whose size was already checked.
      if (!settingBounds_ && !(pos->flags & SWP_NOSIZE) && (pos->cx != width_ || pos->cy != height_)) {
        int w = pos->cx, h = pos->cy;
        CheckNewSize(w, h);
        pos->cx = w;
        pos->cy = h;
      }
      break;
    }
    case WM_GETMINMAXINFO: {
      TControl::WndProc(m);
      auto* info = reinterpret_cast<MINMAXINFO*>(m.LParam);
      int minW = constraints_->GetMinWidth(), minH = constraints_->GetMinHeight();
      int maxW = constraints_->GetMaxWidth(), maxH = constraints_->GetMaxHeight();
      ConstrainedResize(minW, minH, maxW, maxH);
      // A zero limit keeps the system's own track size.
      if (minW > 0) info->ptMinTrackSize.x = minW;
      if (minH > 0) info->ptMinTrackSize.y = minH;
      if (maxW > 0) info->ptMaxTrackSize.x = maxW;
      if (maxH > 0) info->ptMaxTrackSize.y = maxH;
      return;
    }
    case CM_BIDIMODECHANGED:
      // The right-to-left styles are fixed when the window is made.
      RecreateWnd();
      for (TControl* c : std::vector<TControl*>(controls_))
        if (c->GetParentBiDiMode()) c->Perform(CM_PARENTBIDIMODECHANGED, 0, 0);
      break;
    case CM_CTL3DCHANGED:
      Invalidate();
      for (TControl* c : std::vector<TControl*>(controls_))
        if (auto* w = As<TWinControl>(c))
          if (w->parentCtl3D_) w->Perform(CM_PARENTCTL3DCHANGED, 0, 0);
      break;
    case CM_PARENTCTL3DCHANGED:
      // The 3-D look is copied only when it differs, so the messages stop where nothing changes.
      if (parentCtl3D_ && parent_ && parent_->ctl3D_ != ctl3D_) {
        ctl3D_ = parent_->ctl3D_;
        Perform(CM_CTL3DCHANGED, 0, 0);
      }
      return;
    case CM_BORDERCHANGED:
      // SWP_FRAMECHANGED makes the window recalculate its frame through WM_NCCALCSIZE.
      if (handle_)
        SetWindowPos(handle_, nullptr, 0, 0, 0, 0,
                     SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      break;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      if (DoKeyDown(m)) return;
      break;
    case WM_KEYUP:
    case WM_SYSKEYUP:
      if (DoKeyUp(m)) return;
      break;
    case WM_CHAR:
      if (DoKeyPress(m)) return;
      break;
    case CN_KEYDOWN:
    case CN_CHAR:
    case CN_SYSKEYDOWN:
    case CN_SYSCHAR:
      // Not handled here: the message loop lets the window have the key.
      m.Result = 0;
      return;
    case WM_COMMAND:
      // A child window's command arrives at its parent with the child's handle in LParam and is
      // reflected to the child's control as CN_COMMAND.
      if (m.LParam) {
        if (TWinControl* c = FindControl(reinterpret_cast<HWND>(m.LParam))) {
          m.Result = c->Perform(CN_COMMAND, m.WParam, m.LParam);
          return;
        }
      }
      break;
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(m.LParam);
      if (hdr) {
        if (TWinControl* c = FindControl(hdr->hwndFrom)) {
          // A notification from this control's own window is not reflected back to it.
          if (c != this) {
            m.Result = c->Perform(CN_NOTIFY, m.WParam, m.LParam);
            return;
          }
        }
      }
      break;
    }
    case WM_DRAWITEM: {
      auto* di = reinterpret_cast<DRAWITEMSTRUCT*>(m.LParam);
      // Owner-drawn menu items have no control window to reflect to.
      if (di && di->CtlType != ODT_MENU) {
        if (TWinControl* c = FindControl(di->hwndItem)) {
          m.Result = c->Perform(CN_DRAWITEM, m.WParam, m.LParam);
          return;
        }
      }
      break;
    }
    case WM_HSCROLL:
    case WM_VSCROLL:
      if (m.LParam) {
        if (TWinControl* c = FindControl(reinterpret_cast<HWND>(m.LParam))) {
          if (c != this) {
            // CN_BASE plus the message number gives the reflected code that the child control
            // handles.
            m.Result = c->Perform(CN_BASE + m.Msg, m.WParam, m.LParam);
            return;
          }
        }
      }
      break;
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
      if (TWinControl* c = FindControl(reinterpret_cast<HWND>(m.LParam))) {
        m.Result = c->Perform(CN_BASE + m.Msg, m.WParam, m.LParam);
        return;
      }
      break;
    case CN_CTLCOLOREDIT:
    case CN_CTLCOLORSTATIC:
    case CN_CTLCOLORBTN:
    // A reflected colour message is answered with the control's font and brush colours, and the
    // brush handle is the result the platform expects.
    case CN_BASE + WM_CTLCOLORLISTBOX: {
      HDC dc = reinterpret_cast<HDC>(m.WParam);
      SetTextColor(dc, ColorToRGB(font_->GetColor()));
      SetBkColor(dc, ColorToRGB(brush_->GetColor()));
      m.Result = reinterpret_cast<LRESULT>(brush_->GetHandle());
      return;
    }
    case WM_PAINT:
      PaintHandler(m);
      return;
    case WM_ERASEBKGND:
      // With ParentBackground, the theme draws the parent's background; otherwise only windows of
      // the library's own class are filled with the brush, and system classes erase for
      // themselves.
      if (parentBackground_ && ThemeServices().DrawParentBackground(handle_, reinterpret_cast<HDC>(m.WParam), nullptr)) {
        m.Result = 1;
        return;
      }
      if (defWndProc_ == DefWindowProcA) {
        RECT r;
        ::GetClientRect(handle_, &r);
        ::FillRect(reinterpret_cast<HDC>(m.WParam), &r, brush_->GetHandle());
        m.Result = 1;
        return;
      }
      break;
    case WM_WINDOWPOSCHANGED:
      TControl::WndProc(m);
      // The window may have moved or resized from outside, so the fields follow it.
      UpdateBoundsFromWindow();
      return;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MOUSEMOVE:
    case WM_LBUTTONDBLCLK: {
      // Mouse messages over a windowless child go to that child in its own coordinates.
      POINT p{static_cast<short>(LOWORD(m.LParam)), static_cast<short>(HIWORD(m.LParam))};
      // The topmost visible, enabled windowless child under the point gets the message in its own
      // coordinates; the left press takes the capture so the release still arrives outside.
      for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) {
        TControl* c = *it;
        if (c->Is<TWinControl>() || !c->GetVisible() || !c->GetEnabled()) continue;
        RECT r = c->BoundsRect();
        if (PtInRect(&r, p)) {
          c->Perform(m.Msg, m.WParam, MAKELPARAM(p.x - r.left, p.y - r.top));
          if (m.Msg == WM_LBUTTONDOWN) SetCapture(handle_);
          if (m.Msg == WM_LBUTTONUP) ReleaseCapture();
          m.Result = 0;
          return;
        }
      }
      break;
    }
    case CM_ENABLEDCHANGED:
      // The window follows the enabled and visible state; SW_SHOWNA shows it without activating
      // it.
      if (handle_) EnableWindow(handle_, enabled_);
      break;
    case CM_VISIBLECHANGED:
      if (handle_) ShowWindow(handle_, visible_ ? SW_SHOWNA : SW_HIDE);
      break;
    case CM_FONTCHANGED:
      if (handle_) {
        SendMessageA(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(font_->GetHandle()), TRUE);
      }
      // A copy is walked because a handler may change the child list.
      for (TControl* c : std::vector<TControl*>(controls_))
        if (c->GetParentFont()) c->Perform(CM_PARENTFONTCHANGED, 0, 0);
      break;
    case CM_COLORCHANGED:
      ColorChanged();
      break;
  }
  TControl::WndProc(m);
  // Runs after the default processing, when the window is gone.
  if (m.Msg == WM_NCDESTROY) {
    // The window is gone: forget it, so that the control can live on without one.
    RemovePropA(handle_, MAKEINTATOM(ControlAtom()));
    RemovePropA(handle_, MAKEINTATOM(WindowAtom()));
    handle_ = nullptr;
  }
}

void TWinControl::DefaultHandler(TMessage& m) {
  // With a window, the class procedure from before subclassing handles the message; without one,
  // text_ is emulated.
  if (handle_) {
    m.Result = CallWindowProcA(defWndProc_, handle_, m.Msg, m.WParam, m.LParam);
    return;
  }
  TControl::DefaultHandler(m);
}

void TWinControl::ColorChanged() {
  // Children that inherit the colour are told after the brush changes.
  brush_->SetColor(color_);
  for (TControl* c : std::vector<TControl*>(controls_))
    if (c->GetParentColor()) c->Perform(CM_PARENTCOLORCHANGED, 0, 0);
}


void TWinControl::PaintWindow(HDC dc) {
  // The default paint sends WM_PAINT with the DC to the class procedure.
  TMessage m{WM_PAINT, reinterpret_cast<WPARAM>(dc), 0, 0};
  DefaultHandler(m);
}

void TWinControl::PaintControls(HDC dc, TControl* first) {
  // Paints windowless graphic children in list order, from first on, or all when first is null.
  bool started = first == nullptr;
  for (TControl* c : std::vector<TControl*>(controls_)) {
    if (!started) {
      started = c == first;
      if (!started) continue;
    }
    auto* g = As<TGraphicControl>(c);
    if (!g || !g->GetVisible()) continue;
    RECT r = g->BoundsRect();
    if (!RectVisible(dc, &r)) continue;
    int saved = SaveDC(dc);
    POINT org;
    // The current viewport origin is read by moving it to (0,0) and then offset by the child's
    // corner: from (0,0), a child at (10,20) paints with origin (10,20), clipped to its own size.
    SetViewportOrgEx(dc, 0, 0, &org);
    SetViewportOrgEx(dc, org.x + r.left, org.y + r.top, nullptr);
    IntersectClipRect(dc, 0, 0, r.right - r.left, r.bottom - r.top);
    g->PaintTo(dc);
    RestoreDC(dc, saved);
  }
}

void TWinControl::PaintHandler(TMessage& m) {
  PAINTSTRUCT ps;
  HDC dc = reinterpret_cast<HDC>(m.WParam);
  // A DC in WParam (a parent or print request) is used as it is; otherwise BeginPaint supplies
  // one, and EndPaint runs even when painting throws.
  bool own = dc == nullptr;
  if (own) dc = BeginPaint(handle_, &ps);
  try {
    // Children with windows are not painted over: clip them out first.
    int saved = SaveDC(dc);
    for (TControl* c : controls_) {
      auto* w = As<TWinControl>(c);
      if (w && w->HandleAllocated() && w->GetVisible()) {
        RECT r = w->BoundsRect();
        ExcludeClipRect(dc, r.left, r.top, r.right, r.bottom);
      }
    }
    PaintWindow(dc);
    // The clip that excludes child windows is restored before the graphic children are painted.
    RestoreDC(dc, saved);
    PaintControls(dc, nullptr);
  } catch (...) {
    if (own) EndPaint(handle_, &ps);
    throw;
  }
  if (own) EndPaint(handle_, &ps);
  m.Result = 0;
}

void TWinControl::InsertControl(TControl* c) {
  // Room in both lists first: a refusal leaves the control outside, not a child its parent never lists.
  auto* w = As<TWinControl>(c);
  // Without the reserve, a push_back could throw after parent_ was set.
  controls_.reserve(controls_.size() + 1);
  if (w) tabList_.reserve(tabList_.size() + 1);
  c->parent_ = this;
  controls_.push_back(c);
  if (w) {
    tabList_.push_back(w);
    // A window child gets its window now if the parent already has one, unless it is loading.
    if (handle_ && !c->InState(csLoading)) w->HandleNeeded();
  }
  c->Invalidate();
  if (c->GetAlign() != alNone) AlignControls();
}

void TWinControl::RemoveControl(TControl* c) {
  auto w = As<TWinControl>(c);
  if (w) {
    // During the parent's destruction the child's window is left to go down with the parent's
    // window.
    if (w->HandleAllocated() && !InState(csDestroying)) w->DestroyHandle();
    auto it = std::find(tabList_.begin(), tabList_.end(), w);
    if (it != tabList_.end()) tabList_.erase(it);
  }
  c->Invalidate();
  auto it = std::find(controls_.begin(), controls_.end(), c);
  if (it != controls_.end()) controls_.erase(it);
  // The control is removed from controls_, tabList_ and dockClients_.
  auto dc = std::find(dockClients_.begin(), dockClients_.end(), c);
  if (dc != dockClients_.end()) dockClients_.erase(dc);
  c->parent_ = nullptr;
  if (c->GetAlign() != alNone && !InState(csDestroying)) AlignControls();
}

bool TWinControl::ContainsControl(TControl* c) const {
  // A control counts as containing itself.
  for (; c; c = c->GetParent())
    if (c == this) return true;
  return false;
}

int TWinControl::GetTabOrder() const {
  // -1 without a parent; otherwise the position in the parent's tab list.
  if (!parent_) return -1;
  auto& tl = parent_->tabList_;
  auto it = std::find(tl.begin(), tl.end(), this);
  return it == tl.end() ? -1 : static_cast<int>(it - tl.begin());
}

void TWinControl::SetTabOrder(int v) {
  if (!parent_) return;
  auto& tl = parent_->tabList_;
  auto it = std::find(tl.begin(), tl.end(), this);
  if (it == tl.end()) return;
  tl.erase(it);
  // An out-of-range value puts the control last: among 4 siblings, SetTabOrder(10) gives 3; window
  // z-order is not changed.
  if (v < 0 || v > static_cast<int>(tl.size())) v = static_cast<int>(tl.size());
  tl.insert(tl.begin() + v, this);
}

void TWinControl::SetTabStop(bool v) {
  if (v == tabStop_) return;
  tabStop_ = v;
  // An existing window's style is updated in place.
  if (handle_) {
    LONG_PTR s = GetWindowLongPtrA(handle_, GWL_STYLE);
    SetWindowLongPtrA(handle_, GWL_STYLE, v ? (s | WS_TABSTOP) : (s & ~static_cast<LONG_PTR>(WS_TABSTOP)));
  }
}

void TWinControl::GetTabOrderList(std::vector<TWinControl*>& out) {
  // Depth-first, each control followed by its own descendants.
  for (TWinControl* w : tabList_) {
    out.push_back(w);
    w->GetTabOrderList(out);
  }
}

TWinControl* TWinControl::FindNextControl(TWinControl* current, bool forward, bool checkTabStop, bool checkParent) {
  std::vector<TWinControl*> list;
  GetTabOrderList(list);
  if (list.empty()) return nullptr;
  int n = static_cast<int>(list.size());
  int start = -1;
  for (int i = 0; i < n; ++i)
    if (list[static_cast<size_t>(i)] == current) start = i;
  // Without a current control the search starts so that the first step lands on the first control
  // going forward or the last going back: with n = 3, forward, start 2 steps to 0.
  if (start < 0) start = forward ? n - 1 : 0;
  int i = start;
  for (int step = 0; step < n; ++step) {
    i = forward ? (i + 1) % n : (i - 1 + n) % n;
    TWinControl* c = list[static_cast<size_t>(i)];
    // Each control is tried at most once; checkParent accepts only direct children of this control
    // or parentless ones.
    if ((!checkTabStop || c->tabStop_) && (!checkParent || c->parent_ == this || !c->parent_) && c->CanFocus())
      return c;
  }
  return nullptr;
}

void TWinControl::SelectNext(TWinControl* current, bool forward, bool checkTabStop) {
  if (TWinControl* c = FindNextControl(current, forward, checkTabStop, false)) c->SetFocus();
}

bool TWinControl::CanFocus() {
  // This control and every ancestor must be visible and enabled; a window is not required.
  for (TControl* c = this; c; c = c->GetParent())
    if (!c->GetVisible() || !c->GetEnabled()) return false;
  return true;
}

void TWinControl::SetFocus() {
  if (!CanFocus()) throw EInvalidOperation(SCannotFocus);
  ::SetFocus(GetHandle());
}

bool TWinControl::Focused() const { return handle_ && ::GetFocus() == handle_; }

void TWinControl::SetBounds(int left, int top, int width, int height) {
  // With a window outside loading, the change goes through SetWindowPos and the fields follow
  // through WM_WINDOWPOSCHANGED; otherwise they are set directly and the children realigned.
  if (handle_ && !InState(csLoading)) {
    CheckNewSize(width, height);
    if (left != left_ || top != top_ || width != width_ || height != height_) {
      settingBounds_ = true;
      SetWindowPos(handle_, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
      settingBounds_ = false;
    }
    // WM_WINDOWPOSCHANGED brought the new bounds; keep them also when the window ignored the request.
    if (!HandleAllocated()) TControl::SetBounds(left, top, width, height);
    if (!anchoring_) UpdateAnchorRules();
    return;
  }
  TControl::SetBounds(left, top, width, height);
  if (!InState(csLoading)) AlignControls();
}

RECT TWinControl::GetClientRect() {
  // With a window, the real client area; without one, the whole bounds.
  if (handle_) {
    RECT r;
    ::GetClientRect(handle_, &r);
    return r;
  }
  return TControl::GetClientRect();
}

void TWinControl::SetClientSize(int w, int h) {
  if (!handle_) {
    TControl::SetClientSize(w, h);
    return;
  }
  // Adds the window's frame: with bounds 200 by 150 and a client of 184 by 111, SetClientSize(300,
  // 200) asks for 316 by 239.
  RECT c = GetClientRect();
  SetBounds(left_, top_, width_ - c.right + w, height_ - c.bottom + h);
}

void TWinControl::Invalidate() {
  // The control invalidates its whole window instead of a rectangle in the parent's.
  if (handle_) InvalidateRect(handle_, nullptr, TRUE);
}

void TWinControl::SetParent(TWinControl* parent) {
  if (parent == parent_) return;
  // A top-level window cannot become a child in place, so it is destroyed and made again later
  // under the new parent.
  if (parent && handle_ && !parent_) {
    // Moving a top-level window under a control: make a child window instead.
    DestroyHandle();
  }
  // A parent control takes over from any parent window.
  parentWindow_ = nullptr;
  TControl::SetParent(parent);
  if (parent && parentCtl3D_) Perform(CM_PARENTCTL3DCHANGED, 0, 0);
}

void TWinControl::GetChildren(const std::function<void(TComponent*)>& proc, TComponent* root) {
  // Only children owned by root are given to the filer, in list order.
  for (TControl* c : std::vector<TControl*>(controls_))
    if (c->Owner() == root) proc(c);
}

void TWinControl::AlignControls() {
  // Skipped while loading or being destroyed; anchored children are placed first, then aligned
  // children in the order top, bottom, left, right, client, each taking a slice from r.
  if (InState(csLoading | csDestroying)) return;
  RECT r = GetClientRect();
  if (!creatingHandle_)
    for (TControl* c : std::vector<TControl*>(controls_))
      if (c->GetAlign() == alNone && c->GetAnchors() != kDefaultAnchors) c->ApplyAnchors(r.right - r.left, r.bottom - r.top);
  auto place = [&](TAlign a) {
    for (TControl* c : std::vector<TControl*>(controls_)) {
      if (c->GetAlign() != a || !c->GetVisible()) continue;
      int l = c->GetLeft(), t = c->GetTop(), w = c->GetWidth(), h = c->GetHeight();
      switch (a) {
        case alTop:
          l = r.left, t = r.top, w = r.right - r.left;
          r.top += h;
          break;
        case alBottom:
          l = r.left, t = r.bottom - h, w = r.right - r.left;
          r.bottom -= h;
          break;
        case alLeft:
          l = r.left, t = r.top, h = r.bottom - r.top;
          r.left += w;
          break;
        case alRight:
          l = r.right - w, t = r.top, h = r.bottom - r.top;
          r.right -= w;
          break;
        case alClient:
          l = r.left, t = r.top, w = r.right - r.left, h = r.bottom - r.top;
          break;
        default:
          break;
      }
      c->SetBounds(l, t, std::max(0, w), std::max(0, h));
    }
  };
  // With a 300 by 200 client, a top child of height 40 gets (0,0) 300 by 40, a left child of width
  // 60 gets (0,40) 60 by 160, and a client child gets (60,40) 240 by 160.
  for (TAlign a : {alTop, alBottom, alLeft, alRight, alClient}) place(a);
  AdjustSize();
}

TClass TWinControl::GetActionLinkClass() { return &TWinControlActionLink::StaticClassInfo; }

// Alignment skipped during loading runs once here.
void TWinControl::Loaded() {
  TControl::Loaded();
  AlignControls();
}

// ---- canvases and painted controls ----

TControlCanvas::~TControlCanvas() { FreeHandle(); }

void TControlCanvas::FreeHandle() {
  // The canvas lets go of the DC before it is released.
  if (windowDC_) {
    SetHandle(nullptr);
    ReleaseDC(dcWindow_, windowDC_);
    windowDC_ = nullptr;
    dcWindow_ = nullptr;
  }
}

void TControlCanvas::CreateHandle() {
  FreeHandle();
  // A window control draws on its own window DC; a windowless one on its parent's; without a
  // parent no handle is set.
  if (auto* w = As<TWinControl>(control_)) {
    dcWindow_ = w->GetHandle();
    windowDC_ = GetDC(dcWindow_);
  } else if (control_->GetParent()) {
    // A windowless control draws on its parent's window, moved to its own corner and clipped to it.
    dcWindow_ = control_->GetParent()->GetHandle();
    windowDC_ = GetDCEx(dcWindow_, nullptr, DCX_CACHE | DCX_CLIPSIBLINGS);
    RECT r = control_->BoundsRect();
    SetViewportOrgEx(windowDC_, r.left, r.top, nullptr);
    IntersectClipRect(windowDC_, 0, 0, r.right - r.left, r.bottom - r.top);
  }
  if (windowDC_) SetHandle(windowDC_);
}

namespace {
// Lends `dc` to a control's canvas for one paint (its own handle, if any, let go first).
template <class F>
void PaintOnCanvas(TControlCanvas* canvas, HDC dc, F paint) {
  canvas->FreeHandle();
  DrawOnCanvas(canvas, dc, paint);
}
}  // namespace

TGraphicControl::TGraphicControl() : canvas_(new TControlCanvas(this)) {}
TGraphicControl::~TGraphicControl() { delete canvas_; }

// Called by the parent's PaintControls with the viewport and clip already set for this control.
void TGraphicControl::PaintTo(HDC dc) {
  PaintOnCanvas(canvas_, dc, [this] { Paint(); });
}

TCustomControl::TCustomControl() : canvas_(new TControlCanvas(this)) {}
TCustomControl::~TCustomControl() { delete canvas_; }

void TCustomControl::PaintWindow(HDC dc) {
  PaintOnCanvas(canvas_, dc, [this] { Paint(); });
}

// ---- size constraints ----

void TSizeConstraints::Changed() {
  if (OnChange) OnChange(this);
  // The control takes the new bounds at once.
  if (control_) control_->SetBounds(control_->GetLeft(), control_->GetTop(), control_->GetWidth(), control_->GetHeight());
}

void TSizeConstraints::SetMinWidth(int v) {
  // Negative values become 0, meaning no limit; Changed runs only when ChangeField reports a
  // change.
  if (ChangeField(minWidth_, std::max(v, 0))) Changed();
}
void TSizeConstraints::SetMinHeight(int v) {
  if (ChangeField(minHeight_, std::max(v, 0))) Changed();
}
void TSizeConstraints::SetMaxWidth(int v) {
  if (ChangeField(maxWidth_, std::max(v, 0))) Changed();
}
void TSizeConstraints::SetMaxHeight(int v) {
  if (ChangeField(maxHeight_, std::max(v, 0))) Changed();
}

void TSizeConstraints::Assign(TPersistent* source) {
  auto* c = As<TSizeConstraints>(source);
  if (!c) {
    TPersistent::Assign(source);
    return;
  }
  // All four limits are copied before a single Changed.
  minWidth_ = c->minWidth_;
  minHeight_ = c->minHeight_;
  maxWidth_ = c->maxWidth_;
  maxHeight_ = c->maxHeight_;
  Changed();
}

bool TControl::CanResize(int& width, int& height) {
  bool resize = true;
  if (OnCanResize) OnCanResize(this, width, height, resize);
  return resize;
}

void TControl::ConstrainedResize(int& minWidth, int& minHeight, int& maxWidth, int& maxHeight) {
  if (OnConstrainedResize) OnConstrainedResize(this, minWidth, minHeight, maxWidth, maxHeight);
}

bool TControl::CheckNewSize(int& width, int& height) {
  // A refused resize restores the current size and skips the limits.
  if ((width != width_ || height != height_) && !CanResize(width, height)) {
    width = width_;
    height = height_;
    return false;
  }
  int minW = constraints_->GetMinWidth(), minH = constraints_->GetMinHeight();
  int maxW = constraints_->GetMaxWidth(), maxH = constraints_->GetMaxHeight();
  ConstrainedResize(minW, minH, maxW, maxH);
  // The maximum applies before the minimum, so the minimum wins a conflict: min 100, max 80 and
  // width 90 give 80 and then 100.
  if (maxW > 0 && width > maxW) width = maxW;
  if (minW > 0 && width < minW) width = minW;
  if (maxH > 0 && height > maxH) height = maxH;
  if (minH > 0 && height < minH) height = minH;
  return true;
}

// ---- anchors ----

void TControl::SetAnchors(TAnchors a) {
  // Only the four anchor bits are kept.
  a &= 15;
  if (a == anchors_) return;
  anchors_ = a;
  UpdateAnchorRules();
}

void TControl::UpdateAnchorRules() {
  // Without a parent, or while loading, the size (-1,-1) turns anchoring off until the rules are
  // recorded again.
  if (!parent_ || InState(csLoading)) {
    anchorParentSize_ = POINT{-1, -1};
    return;
  }
  RECT r = parent_->GetClientRect();
  anchorParentSize_ = POINT{r.right - r.left, r.bottom - r.top};
  anchorBounds_ = BoundsRect();
}

void TControl::ApplyAnchors(int parentWidth, int parentHeight) {
  // With the parent growing from 300 to 400, left and right anchors widen by 100, a right anchor
  // alone moves by 100, and with neither the centre scales: position 100 and size 50 give
  // 125*400/300, rounded by MulDiv to 167, minus 25, which is 142.
  if (anchorParentSize_.x < 0 || InState(csLoading)) return;
  // Always from the recorded bounds, so that shrinking and growing again gives the bounds back.
  auto place = [](bool nearEdge, bool farEdge, int oldParent, int newParent, int& pos, int& size) {
    const int delta = newParent - oldParent;
    if (nearEdge && farEdge)
      size = std::max(0, size + delta);
    else if (farEdge)
      pos += delta;
    else if (!nearEdge && oldParent > 0)
      pos = MulDiv(pos + size / 2, newParent, oldParent) - size / 2;
  };
  int l = anchorBounds_.left, t = anchorBounds_.top;
  int w = anchorBounds_.right - anchorBounds_.left, h = anchorBounds_.bottom - anchorBounds_.top;
  place(anchors_ & AnchorSet(akLeft), anchors_ & AnchorSet(akRight), anchorParentSize_.x, parentWidth, l, w);
  place(anchors_ & AnchorSet(akTop), anchors_ & AnchorSet(akBottom), anchorParentSize_.y, parentHeight, t, h);
  // anchoring_ keeps SetBounds from recording the new bounds as the reference; it is cleared on
  // both paths.
  anchoring_ = true;
  try {
    SetBounds(l, t, w, h);
  } catch (...) {
    anchoring_ = false;
    throw;
  }
  anchoring_ = false;
}

void TControl::Loaded() {
  TComponent::Loaded();
  // Anchor rules skipped during loading are recorded here.
  UpdateAnchorRules();
}

// ---- right to left ----

void TControl::SetBiDiMode(TBiDiMode v) {
  // An explicit mode stops inheriting even when it equals the current one.
  parentBiDiMode_ = false;
  if (v == biDiMode_) return;
  biDiMode_ = v;
  Perform(CM_BIDIMODECHANGED, 0, 0);
}

void TControl::SetParentBiDiMode(bool v) {
  if (v == parentBiDiMode_) return;
  parentBiDiMode_ = v;
  if (v) ParentBiDiModeChanged();
}

void TControl::ParentBiDiModeChanged() {
  if (!parent_ || !parentBiDiMode_ || parent_->GetBiDiMode() == biDiMode_) return;
  biDiMode_ = parent_->GetBiDiMode();
  Perform(CM_BIDIMODECHANGED, 0, 0);
}

// Inherits the TControl behaviour; the window is recreated when CM_BIDIMODECHANGED arrives in
// WndProc.
void TWinControl::ParentBiDiModeChanged() { TControl::ParentBiDiModeChanged(); }

UINT TControl::DrawTextBiDiModeFlags(UINT flags) const {
  // Right-to-left alignment mirrors the sides: DT_RIGHT becomes left, a left alignment gains
  // DT_RIGHT, and a centred one stays.
  if (UseRightToLeftAlignment()) {
    if (flags & DT_RIGHT)
      flags &= ~static_cast<UINT>(DT_RIGHT);
    else if (!(flags & DT_CENTER))
      flags |= DT_RIGHT;
  }
  if (UseRightToLeftReading()) flags |= DT_RTLREADING;
  return flags;
}

// ---- context menu ----

void TControl::DoContextPopup(POINT mousePos, bool& handled) {
  if (OnContextPopup) OnContextPopup(this, mousePos, handled);
}

// ---- drag and drop ----

int TDragObject::GetDragCursor(bool accepted, int, int) { return accepted ? crDrag : crNoDrop; }

// When the target accepts, the source control's DragCursor is used.
int TDragControlObject::GetDragCursor(bool accepted, int x, int y) {
  return accepted && Control ? Control->GetDragCursor() : TDragObject::GetDragCursor(accepted, x, y);
}

// Handlers see the source control as the sender, or this object when there is none.
TObject* TDragControlObject::EventSource() { return Control ? static_cast<TObject*>(Control) : this; }

void TControl::BeginDrag(bool immediate, int threshold) {
  POINT p;
  GetCursorPos(&p);
  // The drag starts at the cursor; a negative threshold means the system default.
  DragEngine::Begin(this, immediate, threshold, p);
}

void TControl::EndDrag(bool drop) {
  if (DragEngine::IsSource(this)) DragEngine::Done(drop);
}

bool TControl::Dragging() const { return DragEngine::IsSource(this); }

bool TControl::DragOver(TObject* source, int x, int y, TDragState state) {
  // Without a handler the control refuses; with one, acceptance starts true.
  bool accept = false;
  if (OnDragOver) {
    accept = true;
    OnDragOver(this, source, x, y, state, accept);
  }
  return accept;
}

void TControl::DragDrop(TObject* source, int x, int y) {
  if (OnDragDrop) OnDragDrop(this, source, x, y);
}

void TControl::DoStartDrag(TDragObject*& dragObject) {
  if (OnStartDrag) OnStartDrag(this, dragObject);
}

void TControl::DoEndDrag(TObject* target, int x, int y) {
  if (OnEndDrag) OnEndDrag(this, target, x, y);
}

void TControl::DoStartDock(TDragDockObject*& dragObject) {
  if (OnStartDock) OnStartDock(this, dragObject);
}

void TControl::DoEndDock(TObject* target, int x, int y) {
  if (OnEndDock) OnEndDock(this, target, x, y);
}

TWinControl* TControl::HostDockSite() const { return parent_ && parent_->GetDockSite() ? parent_ : nullptr; }

void TControl::ManualDock(TWinControl* site) {
  // The current host may refuse to let go, which ends the call; the dock object lives on the stack
  // and holds the control's current screen rectangle.
  if (!site) throw EInvalidOperation("ManualDock needs a dock site");
  TWinControl* host = HostDockSite();
  if (host && host != site && !host->DoUnDock(site, this)) return;
  TDragDockObject object(this);
  POINT at = ClientToScreen(POINT{0, 0});
  object.DockRect = RECT{at.x, at.y, at.x + width_, at.y + height_};
  POINT c = site->ScreenToClient(at);
  site->DockDrop(&object, c.x, c.y);
}

void DragEngine::Begin(TControl* source, bool immediate, int threshold, POINT start) {
  State& st = state();
  // Only one drag at a time, and a windowless source without a parent cannot capture the mouse.
  if (st.source || !source) return;
  TWinControl* w = As<TWinControl>(source);
  HWND capture = w ? w->GetHandle() : (source->GetParent() ? source->GetParent()->GetHandle() : nullptr);
  if (!capture) return;
  TDragObject* object = nullptr;
  const bool dock = source->GetDragKind() == dkDock;
  if (dock) {
    TDragDockObject* d = nullptr;
    source->DoStartDock(d);
    object = d;
  } else {
    source->DoStartDrag(object);
  }
  // Start handlers may supply an object; when they do not, the engine makes one and deletes it at
  // the end.
  st.ownsObject = object == nullptr;
  if (!object) object = dock ? new TDragDockObject(source) : new TDragControlObject(source);
  st.source = source;
  st.object = object;
  st.dock = dock;
  st.active = immediate;
  st.start = start;
  // The threshold is at least 1 pixel.
  st.threshold = threshold >= 0 ? threshold : std::max(GetSystemMetrics(SM_CXDRAG), 1);
  st.capture = capture;
  st.target = nullptr;
  st.accepted = false;
  object->DragPos = start;
  SetCapture(capture);
  if (immediate) MoveTo(start);
}

bool DragEngine::HandleMessage(HWND h, TMessage& m) {
  // Returns true when the message is consumed by the drag.
  State& st = state();
  auto screenPoint = [&] {
    POINT p{static_cast<short>(LOWORD(m.LParam)), static_cast<short>(HIWORD(m.LParam))};
    ::ClientToScreen(h, &p);
    return p;
  };
  switch (m.Msg) {
    case WM_MOUSEMOVE: {
      POINT p = screenPoint();
      // With threshold 4 and start (100,100), a move to (103,98) is ignored and one to (104,100)
      // activates the drag.
      if (!st.active && std::abs(p.x - st.start.x) < st.threshold && std::abs(p.y - st.start.y) < st.threshold)
        return true;
      st.active = true;
      MoveTo(p);
      return true;
    }
    case WM_LBUTTONUP: {
      if (st.active) MoveTo(screenPoint());
      Done(st.active);
      return true;
    }
    case WM_RBUTTONDOWN:
      Done(false);
      return true;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
      return true;
    case WM_CAPTURECHANGED:
      // Another window took the mouse: the drag cannot go on.
      if (reinterpret_cast<HWND>(m.LParam) != h) Done(false);
      return false;
    case WM_KEYDOWN:
      if (m.WParam == VK_ESCAPE) {
        Done(false);
        return true;
      }
      return false;
  }
  return false;
}

TControl* DragEngine::ControlAt(POINT screen) {
  HWND h = WindowFromPoint(screen);
  TWinControl* w = nullptr;
  while (h && !(w = FindControl(h))) h = GetParent(h);
  if (!w) return nullptr;
  POINT c = screen;
  ScreenToClient(w->handle_, &c);
  // The topmost visible windowless child under the point wins, enabled or not; otherwise the
  // window control itself.
  for (auto it = w->controls_.rbegin(); it != w->controls_.rend(); ++it) {
    TControl* child = *it;
    if (child->Is<TWinControl>() || !child->visible_) continue;
    RECT r = child->BoundsRect();
    if (PtInRect(&r, c)) return child;
  }
  return w;
}

TWinControl* DragEngine::DockSiteAt(POINT screen) {
  TControl* source = state().source;
  auto* sourceWin = As<TWinControl>(source);
  // Climbs from the control under the point and takes the first dock site that is neither the
  // source nor inside it and that accepts the drop.
  for (TControl* c = ControlAt(screen); c; c = c->parent_) {
    auto* site = As<TWinControl>(c);
    if (!site || !site->GetDockSite() || c == source || (sourceWin && sourceWin->ContainsControl(c))) continue;
    if (site->CanDockHere(source, screen)) return site;
  }
  return nullptr;
}

bool DragEngine::Notify(TControl* target, POINT screen, TDragState ds) {
  State& st = state();
  POINT c = target->ScreenToClient(screen);
  if (st.dock) {
    auto* d = static_cast<TDragDockObject*>(st.object);
    // Dock targets come from DockSiteAt, so they are window controls.
    return static_cast<TWinControl*>(target)->DockOver(d, c.x, c.y, ds);
  }
  return target->DragOver(st.object->EventSource(), c.x, c.y, ds);
}

void DragEngine::MoveTo(POINT screen) {
  State& st = state();
  st.object->DragPos = screen;
  if (st.dock) {
    auto* d = static_cast<TDragDockObject*>(st.object);
    // The dock rectangle follows the cursor with the source's size.
    d->DockRect = RECT{screen.x, screen.y, screen.x + st.source->GetWidth(), screen.y + st.source->GetHeight()};
  }
  TControl* t = st.dock ? DockSiteAt(screen) : ControlAt(screen);
  if (t != st.target) {
    // A change of target tells the old one it was left and the new one it was entered; the same
    // target gets a move.
    if (st.target) Notify(st.target, screen, dsDragLeave);
    st.target = t;
    st.object->DragTarget = t;
    // A leave handler may have ended the drag, so the source is checked before the enter call.
    st.accepted = t && st.source && Notify(t, screen, dsDragEnter);
  } else if (t) {
    st.accepted = Notify(t, screen, dsDragMove);
  }
  if (!st.source) return;  // a handler ended the drag
  POINT c = t ? t->ScreenToClient(screen) : screen;
  if (Screen) ::SetCursor(Screen->GetCursors(st.object->GetDragCursor(st.accepted, c.x, c.y)));
}

void DragEngine::Done(bool drop) {
  State& st = state();
  if (!st.source) return;
  const State was = st;
  // Only an active drag has a target, and a drop needs the target's acceptance as well.
  st = State{};  // first, so that losing the capture below does not end the drag twice
  if (GetCapture() == was.capture) ReleaseCapture();
  TDragObject* object = was.object;
  POINT p = object->DragPos;
  TControl* target = was.active ? was.target : nullptr;
  const bool dropped = drop && target && was.accepted;
  // A target that does not get the drop is told the drag left it.
  if (target && !dropped) {
    POINT c = target->ScreenToClient(p);
    if (was.dock)
      static_cast<TWinControl*>(target)->DockOver(static_cast<TDragDockObject*>(object), c.x, c.y, dsDragLeave);
    else
      target->DragOver(object->EventSource(), c.x, c.y, dsDragLeave);
  }
  if (!dropped) target = nullptr;
  POINT c = target ? target->ScreenToClient(p) : was.source->ScreenToClient(p);
  object->DragTarget = target;
  object->Dropped = false;
  try {
    if (target && was.dock) {
      auto* site = static_cast<TWinControl*>(target);
      TWinControl* host = was.source->HostDockSite();
      // The host can refuse to let go, and the end event then reports no target.
      if (host && host != site && !host->DoUnDock(site, was.source)) {
        target = nullptr;
      } else {
        object->Dropped = true;
        site->DockDrop(static_cast<TDragDockObject*>(object), c.x, c.y);
      }
    } else if (target) {
      object->Dropped = true;
      target->DragDrop(object->EventSource(), c.x, c.y);
    }
    // The end event fires whether or not anything dropped, in target coordinates or else the
    // source's.
    if (was.dock)
      was.source->DoEndDock(target, c.x, c.y);
    else
      was.source->DoEndDrag(target, c.x, c.y);
  } catch (...) {
    // An engine-made object is deleted on both paths.
    if (was.ownsObject) delete object;
    throw;
  }
  if (was.ownsObject) delete object;
  if (Screen) ::SetCursor(Screen->GetCursors(crDefault));
}

void DragEngine::Forget(TControl* c) {
  State& st = state();
  if (!st.source) return;
  // The source's drag ends with no events; a vanishing target is only forgotten, and the drag goes
  // on.
  if (st.source == c) {
    HWND capture = st.capture;
    if (st.ownsObject) delete st.object;
    st = State{};
    if (GetCapture() == capture) ReleaseCapture();
  } else if (st.target == c) {
    st.target = nullptr;
    st.object->DragTarget = nullptr;
    st.accepted = false;
  }
}

// ---- docking ----

void TWinControl::SetUseDockManager(bool v) {
  if (v == useDockManager_) return;
  useDockManager_ = v;
  // Turning the manager on arranges the dock clients at once.
  if (v) ArrangeDockClients();
}

bool TWinControl::CanDockHere(TControl* client, POINT mousePos) {
  RECT influence;
  // The area of influence is the window's screen rectangle, or the control's computed bounds; the
  // handler may change both the area and the verdict, and the point must still fall inside.
  if (handle_)
    GetWindowRect(handle_, &influence);
  else {
    POINT o = ClientToScreen(POINT{0, 0});
    influence = RECT{o.x, o.y, o.x + width_, o.y + height_};
  }
  bool canDock = true;
  if (OnGetSiteInfo) OnGetSiteInfo(this, client, influence, mousePos, canDock);
  return canDock && PtInRect(&influence, mousePos);
}

bool TWinControl::DockOver(TDragDockObject* source, int x, int y, TDragState state) {
  // Acceptance starts true, and the handler may withdraw it.
  bool accept = true;
  if (OnDockOver) OnDockOver(this, source, x, y, state, accept);
  return accept;
}

void TWinControl::DockDrop(TDragDockObject* source, int x, int y) {
  TControl* client = source->Control;
  if (client) {
    // The client is placed at the top-left of the dock rectangle in this control's coordinates and
    // takes its size; dockClients_ holds each client once, last dropped last.
    POINT at = ScreenToClient(POINT{source->DockRect.left, source->DockRect.top});
    int w = source->DockRect.right - source->DockRect.left, h = source->DockRect.bottom - source->DockRect.top;
    if (client->GetParent() != this) client->SetParent(this);
    client->SetBounds(at.x, at.y, w, h);
    dockClients_.erase(std::remove(dockClients_.begin(), dockClients_.end(), client), dockClients_.end());
    dockClients_.push_back(client);
    if (useDockManager_) ArrangeDockClients();
  }
  if (OnDockDrop) OnDockDrop(this, source, x, y);
}

bool TWinControl::DoUnDock(TWinControl* newTarget, TControl* client) {
  bool allow = true;
  if (OnUnDock) OnUnDock(this, client, newTarget, allow);
  return allow;
}

void TWinControl::ArrangeDockClients() {
  RECT r = GetClientRect();
  int y = r.top;
  // Visible clients are stacked top to bottom at full width with their own heights: heights 30 and
  // 50 give tops 0 and 30.
  for (TControl* c : std::vector<TControl*>(dockClients_)) {
    if (!c->GetVisible()) continue;
    c->SetBounds(r.left, y, r.right - r.left, c->GetHeight());
    y += c->GetHeight();
  }
}

// ---- 3-D look, background, bevels, input method ----

void TWinControl::SetCtl3D(bool v) {
  // An explicit setting stops inheriting even when it equals the current one.
  parentCtl3D_ = false;
  if (v == ctl3D_) return;
  ctl3D_ = v;
  Perform(CM_CTL3DCHANGED, 0, 0);
}

void TWinControl::SetParentCtl3D(bool v) {
  if (v == parentCtl3D_) return;
  parentCtl3D_ = v;
  if (v) Perform(CM_PARENTCTL3DCHANGED, 0, 0);
}

void TWinControl::SetParentBackground(bool v) {
  if (v == parentBackground_) return;
  parentBackground_ = v;
  Invalidate();
}

void TWinControl::SetBevelKind(TBevelKind v) {
  // Each change makes the window recalculate and repaint its frame.
  if (ChangeField(bevelKind_, v)) Perform(CM_BORDERCHANGED, 0, 0);
}
void TWinControl::SetBevelInner(TBevelCut v) {
  if (ChangeField(bevelInner_, v)) Perform(CM_BORDERCHANGED, 0, 0);
}
void TWinControl::SetBevelOuter(TBevelCut v) {
  if (ChangeField(bevelOuter_, v)) Perform(CM_BORDERCHANGED, 0, 0);
}
void TWinControl::SetBevelWidth(int v) {
  if (ChangeField(bevelWidth_, std::max(v, 0))) Perform(CM_BORDERCHANGED, 0, 0);
}
void TWinControl::SetBorderWidth(int v) {
  if (ChangeField(ncBorderWidth_, std::max(v, 0))) Perform(CM_BORDERCHANGED, 0, 0);
}
void TWinControl::SetBevelEdges(TBevelEdges v) {
  if (ChangeField(bevelEdges_, v & kAllBevelEdges)) Perform(CM_BORDERCHANGED, 0, 0);
}

int TWinControl::BevelEdgeSize() const {
  // The bevel width counts once per cut that is drawn: width 2 with a raised inner and no outer
  // gives 2.
  if (bevelKind_ == bkNone) return 0;
  return (bevelInner_ != bvNone ? bevelWidth_ : 0) + (bevelOuter_ != bvNone ? bevelWidth_ : 0);
}

void TWinControl::PaintFrame() {
  const int e = BevelEdgeSize();
  if (!handle_ || (e <= 0 && ncBorderWidth_ <= 0)) return;
  HDC dc = GetWindowDC(handle_);
  if (!dc) return;
  RECT wr, r;
  // The client rectangle is mapped into window coordinates so that only the non-client frame is
  // painted.
  GetWindowRect(handle_, &wr);
  ::GetClientRect(handle_, &r);
  MapWindowPoints(handle_, nullptr, reinterpret_cast<POINT*>(&r), 2);
  OffsetRect(&r, -wr.left, -wr.top);
  RECT client = r;
  ExcludeClipRect(dc, client.left, client.top, client.right, client.bottom);
  if (ncBorderWidth_ > 0) {
    InflateRect(&r, ncBorderWidth_, ncBorderWidth_);
    FillRect(dc, &r, brush_->GetHandle());
    client = r;
  }
  if (e <= 0) {
    ReleaseDC(handle_, dc);
    return;
  }
  UINT sides = 0;
  // The bevel area grows outward by the edge size on the chosen sides only, and its inner part is
  // clipped out before the fill.
  if (bevelEdges_ & (1u << beLeft)) r.left -= e, sides |= BF_LEFT;
  if (bevelEdges_ & (1u << beTop)) r.top -= e, sides |= BF_TOP;
  if (bevelEdges_ & (1u << beRight)) r.right += e, sides |= BF_RIGHT;
  if (bevelEdges_ & (1u << beBottom)) r.bottom += e, sides |= BF_BOTTOM;
  ExcludeClipRect(dc, client.left, client.top, client.right, client.bottom);
  FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
  const UINT look = bevelKind_ == bkFlat ? BF_FLAT : bevelKind_ == bkSoft ? BF_SOFT : 0;
  auto edge = [](TBevelCut cut, UINT sunken, UINT raised) -> UINT {
    return cut == bvLowered ? sunken : cut == bvRaised ? raised : 0;
  };
  auto shrink = [&](RECT& x) {
    if (sides & BF_LEFT) x.left += bevelWidth_;
    if (sides & BF_TOP) x.top += bevelWidth_;
    if (sides & BF_RIGHT) x.right -= bevelWidth_;
    if (sides & BF_BOTTOM) x.bottom -= bevelWidth_;
  };
  // The outer edge is drawn first, then the rectangle shrinks by the bevel width for the inner
  // edge.
  if (bevelOuter_ != bvNone) {
    if (UINT k = edge(bevelOuter_, BDR_SUNKENOUTER, BDR_RAISEDOUTER)) DrawEdge(dc, &r, k, sides | look);
    shrink(r);
  }
  if (bevelInner_ != bvNone)
    if (UINT k = edge(bevelInner_, BDR_SUNKENINNER, BDR_RAISEDINNER)) DrawEdge(dc, &r, k, sides | look);
  ReleaseDC(handle_, dc);
}

void TWinControl::SetIme() {
  if (!handle_) return;
  // The first keyboard layout whose description equals the name exactly is activated.
  if (!imeName_.empty()) {
    HKL layouts[64];
    int n = GetKeyboardLayoutList(64, layouts);
    for (int i = 0; i < n; ++i) {
      char description[256] = {};
      if (ImmGetDescriptionA(layouts[i], description, sizeof description) > 0 && imeName_ == description) {
        ActivateKeyboardLayout(layouts[i], 0);
        break;
      }
    }
  }
  // imDontCare leaves the input method alone, and imDisable detaches its context from the window.
  if (imeMode_ == imDontCare) return;
  if (imeMode_ == imDisable) {
    ImmAssociateContextEx(handle_, nullptr, 0);
    return;
  }
  ImmAssociateContextEx(handle_, nullptr, IACE_DEFAULT);
  HIMC ctx = ImmGetContext(handle_);
  if (!ctx) return;
  if (imeMode_ == imClose) {
    ImmSetOpenStatus(ctx, FALSE);
  } else {
    ImmSetOpenStatus(ctx, TRUE);
    DWORD mode = 0;
    switch (imeMode_) {
      case imSAlpha: mode = IME_CMODE_ALPHANUMERIC; break;
      case imAlpha: mode = IME_CMODE_ALPHANUMERIC | IME_CMODE_FULLSHAPE; break;
      case imHira: mode = IME_CMODE_NATIVE | IME_CMODE_FULLSHAPE; break;
      case imSKata: mode = IME_CMODE_NATIVE | IME_CMODE_KATAKANA; break;
      case imKata: mode = IME_CMODE_NATIVE | IME_CMODE_KATAKANA | IME_CMODE_FULLSHAPE; break;
      case imChinese: mode = IME_CMODE_NATIVE | IME_CMODE_FULLSHAPE; break;
      case imSHanguel: mode = IME_CMODE_NATIVE; break;
      case imHanguel: mode = IME_CMODE_NATIVE | IME_CMODE_FULLSHAPE; break;
      default: break;
    }
    DWORD conversion = 0, sentence = 0;
    // imOpen only opens the input method; the other modes also set the conversion mode and keep
    // the sentence mode.
    if (imeMode_ != imOpen && ImmGetConversionStatus(ctx, &conversion, &sentence))
      ImmSetConversionStatus(ctx, mode, sentence);
  }
  ImmReleaseContext(handle_, ctx);
}

}  // namespace ui
