// Wide controls whose windows are made or made again, or whose captions are set while they have
// windows, while memory or a platform object is refused part-way (an edit's first window and its
// re-created one, a form's border style changed, a wide caption given to either): each failed
// run leaves the form and the edit with their wide captions, and once they have windows again those
// windows show the captions, have the controls' fonts and take every text the controls are given,
// wide or 8-bit. The failure reaches the caller or the application's exception handler.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "VelControls.h"
#include "VelDialogs.h"
#include "VelForms.h"
#include "VelStdCtrls.h"
#include "failingalloc.h"
#include "faultloop.h"
#include "faultsweep.h"
#include "importhook.h"
#include "uidialogs.h"
#include "uiforms.h"

using namespace ui;

namespace {

// An edit whose window the layer makes, of a class of the application's own: it overrides only the
// window's creation, and its window goes down the same road as the layer's own classes.
class TOwnWideEdit : public ui::TEdit {
  UI_DECLARE_CLASS(TOwnWideEdit, ui::TEdit)
 protected:
  void CreateWindowHandle(const ui::TCreateParams& p) override { CreateUnicodeWindowHandle(this, p, L"EDIT"); }
};

}  // namespace

UI_IMPLEMENT_CLASS(TOwnWideEdit, ui::TEdit, nullptr, nullptr, nullptr, nullptr)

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

// A wide form of 300 x 200 holding a wide edit (of the layer's class, or of the application's own),
// both with captions outside the code page; windowed, both have their windows. Exceptions raised under
// the windows' messages go to a handler that counts.
struct Rig {
  TVelForm* Form;
  TWinControl* Edit;
  int Finished = 0, Completed = 0;
  bool CountsHandled = false;  // its state tells the exceptions that reached the application's handler
  int Handled = 0;

  Rig(bool windowed, bool ownEditClass)
      : Form(TCustomForm::CreateNew<TVelForm>(nullptr)),
        Edit(ownEditClass ? static_cast<TWinControl*>(New<TOwnWideEdit>(Form)) : New<TVelEdit>(Form)) {
    Application->OnException = [this](TObject*, const std::exception&) { ++Handled; };
    Form->SetBounds(30, 30, 300, 200);
    WideSetControlText(Form, kFormCaption);
    Edit->SetParent(Form);
    Edit->SetBounds(8, 8, 200, 24);
    WideSetControlText(Edit, kEditCaption);
    if (windowed) Edit->HandleNeeded();
  }
  ~Rig() {
    Form->Free();
    Application->OnException = nullptr;
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Read as the controls are: a control left without its window shows so.
  std::string State() {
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
  bool ownEditClass = false;                    // the edit is of the application's own class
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
    {"a windowed edit given a wide text", true, [](Rig& r) { WideSetControlText(r.Edit, kNewEditText); }},
    {"a windowless edit given a wide text", false, [](Rig& r) { WideSetControlText(r.Edit, kNewEditText); }},
    // A class that only makes its window through the layer has it taken down through the layer too:
    // a refused read of its text reaches the caller, not the application's handler.
    {"an edit of an own class re-created", true, [](Rig& r) { r.Edit->RecreateWnd(); },
     [](Rig& r) { r.CountsHandled = true; }, true},
    {"a form holding an edit of an own class, re-created", true, [](Rig& r) { r.Form->RecreateWnd(); },
     [](Rig& r) { r.CountsHandled = true; }, true},
    {"a windowed form captioned in wide text", true, [](Rig& r) { WideSetControlText(r.Form, kNewFormCaption); }},
};

class WideFaults : public ::testing::TestWithParam<Op> {};

TEST_P(WideFaults, WindowsComeWholeOrNotAtAll) {
  const Op& op = GetParam();
  tq::TFaultSweep<Rig> sweep;
  sweep.Make = [&op] {
    auto rig = std::make_unique<Rig>(op.windowed, op.ownEditClass);
    if (op.prepare) op.prepare(*rig);
    return rig;
  };
  sweep.Run = [&op](Rig& r) {
    op.run(r);
    return true;
  };
  sweep.SampleUpTo = 60;  // every point makes a form and its windows of its own
  sweep.SweepKinds(op.name, {TFaultKind::Allocation, TFaultKind::PlatformObject});
}

INSTANTIATE_TEST_SUITE_P(Wide, WideFaults, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<Op>& info) { return tq::FaultTestName(info.param.name); });

// A wide form freed while memory is refused at any point goes whole: nothing reaches the caller, and
// its window and its edit's are gone.
TEST(WideFaultsFree, AFormFreedShortOfMemoryGoesWhole) {
  struct Windows {
    HWND form, edit;
  };
  auto make = [](Windows& w) {
    auto* form = TCustomForm::CreateNew<TVelForm>(nullptr);
    auto* edit = New<TVelEdit>(form);
    WideSetControlText(form, kFormCaption);
    edit->SetParent(form);
    WideSetControlText(edit, kEditCaption);
    w = {form->GetHandle(), edit->GetHandle()};
    return form;
  };
  Windows w{};
  make(w)->Free();  // the first use of each road
  long points;
  {
    TVelForm* form = make(w);
    tq::TFaultScope count(TFaultKind::Allocation, -1);
    ASSERT_TRUE(count.Armed());
    form->Free();
    points = count.Points();
  }
  const tq::TFaultLoop loop("a wide form freed", points);
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    TVelForm* form = make(w);
    bool raised = false, fired = false;
    {
      tq::TFaultScope fault(TFaultKind::Allocation, n);
      try {
        form->Free();
      } catch (const std::exception&) {
        raised = true;
      }
      fired = fault.Fired();
    }
    EXPECT_FALSE(raised);
    EXPECT_FALSE(IsWindow(w.form));
    EXPECT_FALSE(IsWindow(w.edit));
    if (!fired || raised) break;  // a form half freed cannot be freed again
  }
}

// Stands in for the system's open dialog: the user confirms two files of one folder, read-only, with
// the second filter.
BOOL WINAPI ConfirmTwoFiles(LPOPENFILENAMEW record) {
  static const wchar_t kAnswer[] = L"C:\\\u0434\u0438\u0440 \u263A\0first \u4E2D\u6587.ppt\0second.ppt\0";
  if (sizeof kAnswer / sizeof(wchar_t) > record->nMaxFile) return FALSE;
  std::copy(std::begin(kAnswer), std::end(kAnswer), record->lpstrFile);
  record->nFilterIndex = 2;
  record->Flags |= OFN_READONLY;
  return TRUE;
}

// An open dialog and what its execution may change: both file names, both lists, the options and
// the filter index. With `listHandlers`, both lists tell a handler before and after each change that
// raises at the handler fault and from then on at every call, as a handler left broken does; each
// list's listener keeps what the list held when it last heard of a change, and a list that changed
// since is part of the state.
struct DialogRig {
  TVelOpenDialog* Dialog = New<TVelOpenDialog>(nullptr);
  int Finished = 0, Completed = 0;
  bool Broken = false;
  bool Listening = false;
  std::string HeardWide, HeardNarrow;
  explicit DialogRig(bool listHandlers = false) {
    Dialog->SetOptions(ofAllowMultiSelect | ofEnableSizing);
    Dialog->SetFilterText(L"Decks|*.ppt|All|*.*");
    Dialog->SetFileNameText(L"C:\\\u0441\u0442\u0430\u0440\u044B\u0439 deck.ppt");
    if (!(Listening = listHandlers)) return;
    auto told = [this](TObject*) {
      if (Broken) throw tq::THandlerFault();
      try {
        tq::RaiseAtHandlerFault();
      } catch (...) {
        Broken = true;
        throw;
      }
    };
    HeardWide = WideList();
    HeardNarrow = NarrowList();
    auto* wide = static_cast<TVelStringList*>(Dialog->WideFiles());
    auto* names = static_cast<TStringList*>(Dialog->Files());
    wide->OnChanging = names->OnChanging = told;
    wide->OnChange = [this, told](TObject* sender) {
      HeardWide = WideList();
      told(sender);
    };
    names->OnChange = [this, told](TObject* sender) {
      HeardNarrow = NarrowList();
      told(sender);
    };
  }
  ~DialogRig() { Dialog->Free(); }
  DialogRig(const DialogRig&) = delete;
  DialogRig& operator=(const DialogRig&) = delete;
  std::string WideList() {
    std::string s;
    for (int i = 0; i < Dialog->WideFiles()->Count(); ++i) s += " " + Hex(Dialog->WideFiles()->GetItemAt(i));
    return s;
  }
  std::string NarrowList() {
    std::string s;
    for (int i = 0; i < Dialog->Files()->Count(); ++i) s += " " + Dialog->Files()->Get(i);
    return s;
  }
  std::string State() {
    std::string s = "file " + Hex(Dialog->GetFileNameText()) + " 8-bit " + Dialog->GetFileName() +
                    " | wide list" + WideList() + " | 8-bit list" + NarrowList() + " | options " +
                    std::to_string(Dialog->GetOptions()) + " filter " + std::to_string(Dialog->GetFilterIndex());
    if (Listening && HeardWide != WideList()) s += " | the wide list changed unheard";
    if (Listening && HeardNarrow != NarrowList()) s += " | the 8-bit list changed unheard";
    return s;
  }
};

// The open dialog confirmed, and its result refused part-way (memory refused, or a change handler of
// the lists raising, and raising again while the old state is put back): the file name, both lists,
// the options and the filter index are all the chosen ones or all as before, and each list's
// listener has heard of its last change.
TEST(WideFaultsDialog, AConfirmedOpenDialogTakesItsResultWholeOrNotAtAll) {
  tq::TImportHook hook("GetOpenFileNameW", reinterpret_cast<void*>(&ConfirmTwoFiles));
  ASSERT_TRUE(hook.Active());
  const struct {
    const char* what;
    bool listHandlers;
    TFaultKind kind;
  } rows[] = {
      {"an open dialog confirmed", false, TFaultKind::Allocation},
      {"an open dialog confirmed, its lists' handlers left raising", true, TFaultKind::Handler},
  };
  for (const auto& row : rows) {
    tq::TFaultSweep<DialogRig> sweep;
    sweep.Make = [&] { return std::make_unique<DialogRig>(row.listHandlers); };
    sweep.Run = [](DialogRig& r) { return r.Dialog->Execute(); };
    sweep.ReportsFailure = true;
    sweep.ChangesState = true;
    sweep.SweepKinds(row.what, {row.kind});
  }
}

}  // namespace
