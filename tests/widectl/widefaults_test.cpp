// Wide controls whose windows are made or made again, or whose captions are set while they have
// windows, while memory or a platform object is refused part-way (an edit's first window and its
// re-created one, a form's border style changed, a wide caption given to either): each failed
// run leaves the form and the edit with their wide captions, and once they have windows again those
// windows show the captions, have the controls' fonts and take every text the controls are given,
// wide or 8-bit. The failure reaches the caller or the application's exception handler.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "VelControls.h"
#include "VelForms.h"
#include "VelStdCtrls.h"
#include "failingalloc.h"
#include "faultsweep.h"
#include "uiforms.h"

using namespace ui;

namespace {

using tq::TFaultKind;

// Longer than a string holds without an allocation of its own, so that every copy of them is a fault
// point.
const wchar_t kFormCaption[] = L"\u0424\u043E\u0440\u043C\u0430 \u263A of the wide controls, swept";
const wchar_t kEditCaption[] = L"\u0416\u0443\u043A \u4E2D\u6587 in an edit whose window goes and comes";
const wchar_t kNewFormCaption[] = L"\u263A\u0424\u043E\u0440\u043C\u0430 captioned anew while its window is there";
const wchar_t kNewEditText[] = L"\u4E2D\u6587\u0416\u0443\u043A given anew to an edit while its window is there";

std::wstring WindowText(HWND h) {
  wchar_t buffer[256] = {};
  SendMessageW(h, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(buffer));
  return buffer;
}

std::string Hex(const std::wstring& text) {
  std::ostringstream s;
  s << std::hex;
  for (wchar_t c : text) s << unsigned(c) << ".";
  return s.str();
}

// What a control shows: its wide caption, and with a window what the window shows, whether it has the
// control's font, and whether a wide and an 8-bit text given to the control reach the window (the
// caption is given back after).
std::string ControlState(TWinControl* control) {
  std::string s = "caption " + Hex(WideGetControlText(control));
  if (!control->HandleAllocated()) return s + " no window";
  HWND h = control->GetHandle();
  s += " window " + Hex(WindowText(h));
  const HFONT font = reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0));
  s += font == control->GetFont()->GetHandle() ? " its font" : " another font";
  const std::wstring caption = WideGetControlText(control);
  WideSetControlText(control, L"wide \u0429");
  s += WindowText(h) == L"wide \u0429" ? " takes wide text" : " refuses wide text";
  control->SetText("plain");
  s += WindowText(h) == L"plain" ? " takes 8-bit text" : " refuses 8-bit text";
  WideSetControlText(control, caption);
  return s;
}

// A wide form of 300 x 200 holding a wide edit, both with captions outside the code page; windowed,
// both have their windows. Exceptions raised under the windows' messages go to a handler that counts.
struct Rig {
  TVelForm* Form;
  TVelEdit* Edit;
  int Finished = 0, Completed = 0;
  bool Ran = false;  // the operation ran: what it left without windows is given windows to be read
  bool CountsHandled = false;  // its state tells the exceptions that reached the application's handler
  int Handled = 0;

  explicit Rig(bool windowed) : Form(TCustomForm::CreateNew<TVelForm>(nullptr)), Edit(New<TVelEdit>(Form)) {
    Application->OnException = [this](TObject*, const std::exception&) { ++Handled; };
    Form->SetBounds(30, 30, 300, 200);
    WideSetControlText(Form, kFormCaption);
    Edit->SetParent(Form);
    Edit->SetBounds(8, 8, 200, 24);
    Edit->SetText(kEditCaption);
    if (windowed) Edit->HandleNeeded();
  }
  ~Rig() {
    Form->Free();
    Application->OnException = nullptr;
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  std::string State() {
    if (Ran && !Edit->HandleAllocated()) Edit->HandleNeeded();
    std::string s = "form: " + ControlState(Form) + " | edit: " + ControlState(Edit);
    if (CountsHandled) s += " | handled by the application: " + std::to_string(Handled);
    return s;
  }
};

struct Op {
  const char* name;
  bool windowed;
  std::function<void(Rig&)> run;
  std::function<void(Rig&)> prepare = nullptr;  // more state the fixture is given before the run
};

// Captions outside the code page given to the form and the edit while they have windows: the window
// holds them, the failure of a re-creation must not go back to older ones or to their 8-bit forms, and
// reaches the caller of the re-creation.
void CaptionsOnTheWindows(Rig& r) {
  WideSetControlText(r.Form, L"\u0424\u043E\u0440\u043C\u0430 \u263A captioned again while it has a window");
  WideSetControlText(r.Edit, L"\u4E2D\u6587 \u0416\u0443\u043A captioned again while it has a window");
  r.CountsHandled = true;
}

// A hook of the application's put on the edit after its trap: the trap stays in the edit's message
// chain behind it, also while the edit has no window.
void HookTheEdit(Rig& r) {
  const TWndMethod previous = r.Edit->WindowProc;
  r.Edit->WindowProc = [previous](TMessage& m) { previous(m); };
}

const Op kOps[] = {
    {"an edit's first window", false, [](Rig& r) { r.Edit->HandleNeeded(); }},
    {"an edit's window re-created", true, [](Rig& r) { r.Edit->RecreateWnd(); }},
    {"a form's border style", true, [](Rig& r) { r.Form->SetBorderStyle(bsSingle); }},
    {"a form captioned while it has its windows, re-created", true, [](Rig& r) { r.Form->RecreateWnd(); },
     CaptionsOnTheWindows},
    // Destroyed behind the library's back, the window's text is read as the window goes.
    {"a hooked edit's window destroyed by the system", true, [](Rig& r) { DestroyWindow(r.Edit->GetHandle()); },
     HookTheEdit},
    // A caption given while the window is there: the window takes the new one, or the control and its
    // window both keep the old one whole.
    {"a windowed edit given a wide text", true, [](Rig& r) { r.Edit->SetText(kNewEditText); }},
    {"a windowed form captioned in wide text", true, [](Rig& r) { WideSetControlText(r.Form, kNewFormCaption); }},
};

class WideFaults : public ::testing::TestWithParam<Op> {};

TEST_P(WideFaults, WindowsComeWholeOrNotAtAll) {
  const Op& op = GetParam();
  tq::TFaultSweep<Rig> sweep;
  sweep.Make = [&op] {
    auto rig = std::make_unique<Rig>(op.windowed);
    if (op.prepare) op.prepare(*rig);
    return rig;
  };
  sweep.Run = [&op](Rig& r) {
    r.Ran = true;
    op.run(r);
    return true;
  };
  sweep.SampleUpTo = 60;  // every point makes a form and its windows of its own
  sweep.SweepKinds(op.name, {TFaultKind::Allocation, TFaultKind::PlatformObject});
}

INSTANTIATE_TEST_SUITE_P(Wide, WideFaults, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<Op>& info) { return tq::FaultTestName(info.param.name); });

}  // namespace
