// The wide open dialog driven by a timer that fills in and confirms (or cancels) the system
// dialog; the wide message boxes found and closed from a timer; the wide clipboard.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VelClipBrd.h"
#include "VelDialogs.h"
#include "VelExtCtrls.h"
#include "VelForms.h"
#include "VistaAltFixUnit.h"
#include "hostenv.h"
#include "importhook.h"

using namespace ui;

namespace {

const wchar_t kTitle[] = L"Quill \u263A \u4E2D\u6587";

// Runs `step` from a thread timer every 100 ms (inside whatever modal loop is running) until it
// answers true; after 10 s it runs `giveUp` instead, which must end the modal loop.
class TimerDriver {
 public:
  explicit TimerDriver(std::function<bool()> step, std::function<void()> giveUp = nullptr)
      : step_(std::move(step)), giveUp_(std::move(giveUp)) {
    current_ = this;
    id_ = SetTimer(nullptr, 0, 100, Tick);
  }
  ~TimerDriver() {
    KillTimer(nullptr, id_);
    current_ = nullptr;
  }
  int ticks = 0;

 private:
  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    if (!current_ || current_->done_) return;
    ++current_->ticks;
    if (current_->ticks > 100) {  // never hang the test run
      current_->done_ = true;
      ADD_FAILURE() << "the dialog was not driven within 10 s";
      if (current_->giveUp_) current_->giveUp_();
      return;
    }
    current_->done_ = current_->step_();
  }
  static TimerDriver* current_;
  std::function<bool()> step_;
  std::function<void()> giveUp_;
  UINT_PTR id_;
  bool done_ = false;
};
TimerDriver* TimerDriver::current_ = nullptr;

BOOL CALLBACK FindVisibleDialog(HWND h, LPARAM found) {
  wchar_t cls[32] = {};
  GetClassNameW(h, cls, 32);
  if (std::wstring(cls) == L"#32770" && IsWindowVisible(h)) {
    *reinterpret_cast<HWND*>(found) = h;
    return FALSE;
  }
  return TRUE;
}

// The visible system file dialog of this thread, or null.
HWND FindFileDialog() {
  HWND found = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), FindVisibleDialog, reinterpret_cast<LPARAM>(&found));
  return found;
}

// Types `name` into the dialog's file-name box and presses OK.
bool FillAndConfirm(const std::wstring& name) {
  HWND dialog = FindFileDialog();
  if (!dialog) return false;
  HWND box = GetDlgItem(dialog, 0x47C);  // cmb13: the file-name combo box
  if (!box) box = GetDlgItem(dialog, 0x480);  // edt1
  if (!box) return false;
  SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name.c_str()));
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
  return true;
}

void CancelFileDialog() {
  if (HWND dialog = FindFileDialog()) PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

// A timer step that confirms `name` until `seen` (counted by the confirmation handler) is no longer
// 0, then cancels the dialog.
std::function<bool()> ConfirmThenCancel(const std::wstring& name, const int& seen) {
  return [name, &seen] {
    if (seen == 0) {
      FillAndConfirm(name);
      return false;
    }
    CancelFileDialog();
    return true;
  };
}

class OpenDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    GetCurrentDirectoryW(MAX_PATH, saved_);
    folder = AnsiToWide(tq::WorkDir()) + L"\\\u6587\u4EF6 \u03B1";
    CreateDirectoryW(folder.c_str(), nullptr);
    file = folder + L"\\Pr\u00E4sentation \u263A.ppt";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(h);
    dialog = New<TVelOpenDialog>(nullptr);
    dialog->SetFilterText(L"PowerPoint Presentation files|*.ppt;*.pptx");
    dialog->SetDefaultExtText(L"ppt");
    dialog->SetOptions(ofHideReadOnly | ofPathMustExist | ofEnableSizing);
    dialog->SetInitialDirText(folder + L"\\");
  }
  void TearDown() override {
    dialog->Free();
    SetCurrentDirectoryW(saved_);  // the dialog moves the current folder
  }
  wchar_t saved_[MAX_PATH] = {};
  std::wstring folder, file;
  TVelOpenDialog* dialog = nullptr;
};

TEST_F(OpenDialog, ReturnsTheChosenWidePath) {
  EXPECT_EQ(dialog->GetInitialDirText(), folder);  // stored without its trailing backslash
  int shows = 0, closes = 0;
  dialog->OnShow = [&](TObject*) { ++shows; };
  dialog->OnClose = [&](TObject*) { ++closes; };
  // The first confirmation is refused: the dialog stays open and the timer confirms again.
  int queries = 0;
  std::wstring asked;
  dialog->OnCanClose = [&](TObject*, bool& canClose) {
    asked = dialog->GetFileNameText();
    canClose = ++queries > 1;
  };
  // The dialog opens in the initial folder: the name alone is typed.
  TimerDriver driver([&] { return FillAndConfirm(WideFileNameOfPath(file)) && queries > 1; }, CancelFileDialog);
  ASSERT_TRUE(dialog->Execute());
  EXPECT_EQ(queries, 2);
  EXPECT_EQ(asked, file);
  EXPECT_EQ(dialog->GetFileNameText(), file);
  ASSERT_EQ(dialog->WideFiles()->Count(), 1);
  EXPECT_EQ(dialog->WideFiles()->GetItemAt(0), file);
  EXPECT_EQ(dialog->Files()->Get(0), WideToAnsi(file));
  EXPECT_EQ(dialog->GetFileName(), WideToAnsi(file));
  EXPECT_EQ(dialog->GetFilterIndex(), 1);
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(closes, 1);
}

TEST_F(OpenDialog, CancelKeepsTheFileName) {
  dialog->SetFileNameText(L"before \u263A.ppt");
  TimerDriver driver([] {
    HWND dialog = FindFileDialog();
    if (!dialog) return false;
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return true;
  }, CancelFileDialog);
  EXPECT_FALSE(dialog->Execute());
  EXPECT_EQ(dialog->GetFileNameText(), L"before \u263A.ppt");
}

TEST_F(OpenDialog, RefusedThenCancelledKeepsTheFileName) {
  dialog->SetFileNameText(L"before \u263A.ppt");
  int queries = 0;
  dialog->OnCanClose = [&](TObject*, bool& canClose) {
    ++queries;
    canClose = false;
  };
  TimerDriver driver(ConfirmThenCancel(WideFileNameOfPath(file), queries), CancelFileDialog);
  EXPECT_FALSE(dialog->Execute());
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(dialog->GetFileNameText(), L"before \u263A.ppt");
  EXPECT_EQ(dialog->GetFileName(), WideToAnsi(L"before \u263A.ppt"));
}

TEST_F(OpenDialog, AFailingConfirmationKeepsTheDialogOpen) {
  dialog->SetFileNameText(L"before.ppt");
  int failures = 0, reported = 0;
  dialog->OnCanClose = [&](TObject*, bool&) {
    ++failures;
    throw Exception("cannot check the file");
  };
  Application->OnException = [&](TObject*, const std::exception&) { ++reported; };
  TimerDriver driver(ConfirmThenCancel(WideFileNameOfPath(file), failures), CancelFileDialog);
  const bool confirmed = dialog->Execute();
  Application->OnException = nullptr;
  EXPECT_FALSE(confirmed);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(reported, 1);
  EXPECT_EQ(dialog->GetFileNameText(), L"before.ppt");
}

TEST_F(OpenDialog, OldStyleDialogAnswersFileNameItself) {
  dialog->SetOptions(dialog->GetOptions() | ofOldStyleDialog);
  dialog->SetFileNameText(L"before \u263A.ppt");
  std::wstring seen = L"unread";
  TimerDriver driver([&] {
    if (!FindFileDialog()) return false;
    seen = dialog->GetFileNameText();
    CancelFileDialog();
    return true;
  }, CancelFileDialog);
  EXPECT_FALSE(dialog->Execute());
  EXPECT_EQ(seen, L"before \u263A.ppt");
}

TEST_F(OpenDialog, MultipleChoiceGivesOneFullPathPerFile) {
  const std::wstring second = folder + L"\\\u4E2D second.ppt";
  CloseHandle(CreateFileW(second.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  dialog->SetOptions(dialog->GetOptions() | ofAllowMultiSelect);
  TimerDriver driver([&] {
    return FillAndConfirm(L"\"" + WideFileNameOfPath(file) + L"\" \"" + WideFileNameOfPath(second) + L"\"");
  }, CancelFileDialog);
  ASSERT_TRUE(dialog->Execute());
  ASSERT_EQ(dialog->WideFiles()->Count(), 2);
  std::vector<std::wstring> chosen = {dialog->WideFiles()->GetItemAt(0), dialog->WideFiles()->GetItemAt(1)};
  std::sort(chosen.begin(), chosen.end());
  std::vector<std::wstring> expected = {file, second};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(chosen, expected);
  EXPECT_EQ(dialog->GetFileNameText(), dialog->WideFiles()->GetItemAt(0));
  ASSERT_EQ(dialog->Files()->Count(), 2);
  EXPECT_EQ(dialog->Files()->Get(1), WideToAnsi(dialog->WideFiles()->GetItemAt(1)));
}

// With include notifications asked for, the dialog asks OnIncludeItem about the items it lists, with
// the wide record of this execution.
TEST_F(OpenDialog, AsksOnIncludeItemAboutTheListedItems) {
  dialog->SetOptions(dialog->GetOptions() | ofEnableIncludeNotify);
  int asked = 0;
  std::wstring filter;
  dialog->OnIncludeItem = [&](const OFNOTIFYEXW& notify, bool& include) {
    ++asked;
    EXPECT_EQ(notify.hdr.code, static_cast<UINT>(CDN_INCLUDEITEM));
    if (notify.lpOFN && notify.lpOFN->lpstrFilter) filter = notify.lpOFN->lpstrFilter;
    include = true;
  };
  TimerDriver driver([&] {
    if (!FindFileDialog() || asked == 0) return false;
    CancelFileDialog();
    return true;
  }, CancelFileDialog);
  EXPECT_FALSE(dialog->Execute());
  EXPECT_GT(asked, 0);
  EXPECT_EQ(filter, L"PowerPoint Presentation files");
}

namespace {

// Stands in for the system dialog: keeps the default extension it was given and answers with the
// names in `answer` (zero-separated, as an explorer dialog gives a multiple choice).
struct TFakeOpenDialog {
  static std::wstring& Answer() {
    static std::wstring answer;
    return answer;
  }
  static std::wstring& DefaultExt() {
    static std::wstring ext;
    return ext;
  }
  static BOOL WINAPI Run(LPOPENFILENAMEW record) {
    DefaultExt() = record->lpstrDefExt ? record->lpstrDefExt : L"(none)";
    if (Answer().size() + 1 > record->nMaxFile) return FALSE;
    std::copy(Answer().begin(), Answer().end(), record->lpstrFile);
    record->lpstrFile[Answer().size()] = L'\0';
    return TRUE;
  }
};

std::vector<std::wstring> WideFileList(TVelOpenDialog* dialog) {
  std::vector<std::wstring> names;
  for (int i = 0; i < dialog->WideFiles()->Count(); ++i) names.push_back(dialog->WideFiles()->GetItemAt(i));
  return names;
}

}  // namespace

// The names of a multiple choice: the folder first, then each file, joined to it unless already a
// full path; one name alone is a full path; the 8-bit list and FileName follow the wide list.
TEST(OpenDialogResults, MultipleChoiceNames) {
  tq::TImportHook hook("GetOpenFileNameW", reinterpret_cast<void*>(&TFakeOpenDialog::Run));
  ASSERT_TRUE(hook.Active());
  auto* dialog = New<TVelOpenDialog>(nullptr);
  dialog->SetOptions(ofAllowMultiSelect | ofEnableSizing);
  struct Case {
    std::wstring answer;  // L'|' stands for a zero character
    std::vector<std::wstring> names;
  };
  const Case kCases[] = {
      {L"C:\\d\u00E4|a \u263A.ppt|b.ppt||", {L"C:\\d\u00E4\\a \u263A.ppt", L"C:\\d\u00E4\\b.ppt"}},
      {L"C:\\|a.ppt|b.ppt||", {L"C:\\a.ppt", L"C:\\b.ppt"}},
      {L"C:\\d|D:\\e\\x.ppt|\\\\srv\\y.ppt|C:\\|z.ppt||",
       {L"D:\\e\\x.ppt", L"\\\\srv\\y.ppt", L"C:\\d\\C:\\", L"C:\\d\\z.ppt"}},
      {L"C:\\d\\only \u4E2D.ppt||", {L"C:\\d\\only \u4E2D.ppt"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.answer));
    std::wstring answer = c.answer;
    std::replace(answer.begin(), answer.end(), L'|', L'\0');
    TFakeOpenDialog::Answer() = answer;
    ASSERT_TRUE(dialog->Execute());
    EXPECT_EQ(WideFileList(dialog), c.names);
    EXPECT_EQ(dialog->GetFileNameText(), c.names[0]);
    ASSERT_EQ(dialog->Files()->Count(), int(c.names.size()));
    for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(dialog->Files()->Get(int(i)), WideToAnsi(c.names[i]));
  }
  dialog->Free();
}

// Without a default extension, a dialog of the old style takes the one of the file name it starts
// with; an explorer dialog is given none, and a default extension of its own always goes.
TEST(OpenDialogResults, DefaultExtensionFromTheFileName) {
  tq::TImportHook hook("GetOpenFileNameW", reinterpret_cast<void*>(&TFakeOpenDialog::Run));
  ASSERT_TRUE(hook.Active());
  TFakeOpenDialog::Answer() = L"C:\\x.doc";
  auto* dialog = New<TVelOpenDialog>(nullptr);
  struct Case {
    uint32_t options;
    const wchar_t* defaultExt;
    const wchar_t* fileName;
    const wchar_t* given;
  };
  const Case kCases[] = {{ofOldStyleDialog, L"", L"C:\\a.b\\deck.\u263Appt", L"\u263Appt"},
                         {ofOldStyleDialog, L"", L"deck", L"(none)"},
                         {ofOldStyleDialog, L"pdf", L"deck.ppt", L"pdf"},
                         {0, L"", L"deck.ppt", L"(none)"},
                         {0, L"ppt", L"deck.doc", L"ppt"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.fileName)));
    dialog->SetOptions(c.options);
    dialog->SetDefaultExtText(c.defaultExt);
    dialog->SetFileNameText(c.fileName);
    ASSERT_TRUE(dialog->Execute());
    EXPECT_EQ(TFakeOpenDialog::DefaultExt(), c.given);
    EXPECT_EQ(dialog->GetFileNameText(), L"C:\\x.doc");
  }
  dialog->Free();
}

TEST(OpenDialogProperties, InitialFolderAndTextSync) {
  auto* dialog = New<TVelOpenDialog>(nullptr);
  struct Case {
    const wchar_t* value;
    const wchar_t* stored;
  };
  const Case kCases[] = {{L"C:\\", L"C:\\"}, {L"\\", L"\\"}, {L"C:\\a\\", L"C:\\a"}, {L"C:\\a\\\\", L"C:\\a\\"},
                         {L"\u263A\\", L"\u263A"}};
  for (const Case& c : kCases) {
    dialog->SetInitialDirText(c.value);
    EXPECT_EQ(dialog->GetInitialDirText(), c.stored) << testing::PrintToString(std::wstring(c.value));
  }
  // A value set through the base is seen through the wide property.
  dialog->SetTitleText(L"\u263A");
  dialog->SetTitle("Open");
  EXPECT_EQ(dialog->GetTitleText(), L"Open");
  dialog->Free();
}

// ---- Message boxes --------------------------------------------------------------------------

TVelMessageForm* ShownMessageForm() {
  for (int i = 0; i < Screen->FormCount(); ++i)
    if (auto* f = dynamic_cast<TVelMessageForm*>(Screen->Forms(i)))
      if (f->HandleAllocated() && IsWindowVisible(f->GetHandle())) return f;
  return nullptr;
}

std::wstring ClipboardUnicodeText() {
  std::wstring text;
  if (!OpenClipboard(nullptr)) return text;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    text = static_cast<const wchar_t*>(GlobalLock(h));
    GlobalUnlock(h);
  }
  CloseClipboard();
  return text;
}

void SetModifierKeys(bool ctrl, bool shift) {
  BYTE keys[256];
  GetKeyboardState(keys);
  keys[VK_CONTROL] = ctrl ? 0x80 : 0;
  keys[VK_SHIFT] = shift ? 0x80 : 0;
  SetKeyboardState(keys);
}

// Ctrl+C posted to the focused button reaches the message form through its key preview and copies the
// box; Ctrl+Shift+C copies nothing.
TEST(MessageDialogs, CtrlCThroughTheKeyLoopCopiesAndCtrlShiftCDoesNot) {
  VelApplication->SetTitleText(kTitle);
  for (bool shift : {false, true}) {
    SCOPED_TRACE(shift ? "Ctrl+Shift+C" : "Ctrl+C");
    if (OpenClipboard(nullptr)) {
      EmptyClipboard();
      CloseClipboard();
    }
    int phase = 0;
    std::wstring copied;
    HWND focus = nullptr;
    TimerDriver driver([&] {
      TVelMessageForm* form = ShownMessageForm();
      if (!form) return false;
      if (phase++ == 0) {
        focus = GetFocus();
        SetModifierKeys(true, shift);
        PostMessageW(focus, WM_KEYDOWN, 'C', 0x002E0001);
        return false;
      }
      SetModifierKeys(false, false);
      copied = ClipboardUnicodeText();
      form->SetModalResult(mrOk);
      return true;
    }, [] {
      SetModifierKeys(false, false);
      if (TVelMessageForm* form = ShownMessageForm()) form->SetModalResult(mrAbort);
    });
    EXPECT_EQ(ShowWideMessage(L"m\u00E9ssage \u263A"), mrOk);
    if (shift) {
      EXPECT_EQ(copied, L"");
    } else {
      EXPECT_NE(copied.find(L"m\u00E9ssage \u263A\r\n"), std::wstring::npos) << WideToUtf8(copied);
    }
  }
}

// Two message boxes in a row (the second made where the first was freed, as a rule) are each
// watched by the Alt-key fix: Alt in either repaints its button at the next idle moment.
TEST(MessageDialogs, TwoBoxesInARowAreBothRepaintedAfterAlt) {
  auto* fix = New<TVistaAltFix>(nullptr);
  ASSERT_TRUE(fix->Active());
  const void* places[2] = {};
  for (int box = 0; box < 2; ++box) {
    SCOPED_TRACE(box);
    int phase = 0, paints = 0;
    bool repainted = false;
    TimerDriver driver([&] {
      TVelMessageForm* form = ShownMessageForm();
      if (!form) return false;
      places[box] = form;
      TVelButton* ok = nullptr;
      for (int i = 0; i < form->ComponentCount() && !ok; ++i) ok = dynamic_cast<TVelButton*>(form->Components(i));
      if (!ok) return false;
      switch (phase++) {
        case 0: {  // shown: the fix hooks the form at an idle step before the next tick
          const TWndMethod previous = ok->WindowProc;
          ok->WindowProc = [&paints, previous](TMessage& m) {
            if (m.Msg == WM_PAINT) ++paints;
            previous(m);
          };
          return false;
        }
        case 1:
          paints = 0;
          SendMessageW(form->GetHandle(), WM_UPDATEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEACCEL), 0);
          return false;
        default:
          repainted = paints > 0;
          if (!repainted && phase < 10) return false;
          form->SetModalResult(mrOk);
          return true;
      }
    }, [] {
      if (TVelMessageForm* form = ShownMessageForm()) form->SetModalResult(mrAbort);
    });
    EXPECT_EQ(ShowWideMessage(L"box " + std::to_wstring(box)), mrOk);
    EXPECT_TRUE(repainted);
  }
  if (places[0] != places[1]) std::printf("note: the second box was made at another address\n");
  fix->Free();
}

TEST(MessageDialogs, ShowWideMessageShowsOneOkButtonUnderTheApplicationTitle) {
  VelApplication->SetTitleText(kTitle);
  const std::wstring message = L"C:\\\u6587\u4EF6\\a.ppt was opened by other application, please close it!";
  std::wstring windowTitle, labelText, copied;
  int buttons = 0, images = 0;
  HWND okButton = nullptr;
  bool isDefault = false, isCancel = false, centred = false;
  TimerDriver driver([&] {
    TVelMessageForm* form = ShownMessageForm();
    if (!form) return false;
    wchar_t title[128] = {};
    GetWindowTextW(form->GetHandle(), title, 128);
    windowTitle = title;
    labelText = form->Message->GetCaptionText();
    for (int i = 0; i < form->ComponentCount(); ++i) {
      if (auto* b = dynamic_cast<TVelButton*>(form->Components(i))) {
        ++buttons;
        isDefault = b->GetDefault() && b->GetCaptionText() == L"OK" && b->GetName() == "OK";
        isCancel = b->GetCancel();
        okButton = b->GetHandle();
      }
      images += dynamic_cast<TVelImage*>(form->Components(i)) != nullptr;
    }
    RECT r;
    GetWindowRect(form->GetHandle(), &r);
    centred = std::abs((r.left + r.right) / 2 - GetSystemMetrics(SM_CXSCREEN) / 2) <= 2 &&
              std::abs((r.top + r.bottom) / 2 - GetSystemMetrics(SM_CYSCREEN) / 2) <= 2;
    WORD key = 'C';
    form->OnKeyDown(form, key, ssCtrl);
    copied = ClipboardUnicodeText();
    // Esc presses the cancel button, here the OK button.
    PostMessageW(okButton, WM_KEYDOWN, VK_ESCAPE, 0);
    return true;
  }, [] {
    if (TVelMessageForm* form = ShownMessageForm()) form->SetModalResult(mrAbort);
  });
  EXPECT_EQ(ShowWideMessage(message), mrOk);
  EXPECT_EQ(windowTitle, kTitle);
  EXPECT_EQ(labelText, message);
  EXPECT_EQ(buttons, 1);
  EXPECT_EQ(images, 0);
  EXPECT_TRUE(isDefault);
  EXPECT_TRUE(isCancel);
  EXPECT_TRUE(centred);
  const std::wstring divider = std::wstring(27, L'-') + L"\r\n";
  EXPECT_EQ(copied, divider + kTitle + L"\r\n" + divider + message + L"\r\n" + divider + L"OK   \r\n" + divider);
  EXPECT_EQ(ShownMessageForm(), nullptr);  // freed
}

TEST(MessageDialogs, LayoutFollowsMessageAndButtons) {
  // A long message wraps at half the screen's width.
  const std::wstring longMessage(400, L'\u4E2D');
  TVelMessageForm* wide = CreateWideMessageDialog(longMessage, mtWarning, MsgDlgButton(mbOK), mbOK);
  EXPECT_LE(wide->Message->GetWidth(), GetSystemMetrics(SM_CXSCREEN) / 2);
  EXPECT_GT(wide->Message->GetHeight(), wide->Message->GetWidth() / 40);
  EXPECT_EQ(wide->GetCaptionText(), L"Warning");
  EXPECT_NE(wide->FindComponent("Image"), nullptr);
  wide->Free();

  // Many buttons: the box is as wide as the row plus margins, buttons in table order.
  const TMsgDlgButtons all = 0x7FF;
  TVelMessageForm* many = CreateWideMessageDialog(L"x", mtConfirmation, all, mbYes);
  auto* yes = dynamic_cast<TVelButton*>(many->FindComponent("Yes"));
  auto* help = dynamic_cast<TVelButton*>(many->FindComponent("Help"));
  ASSERT_TRUE(yes && help);
  EXPECT_EQ(yes->GetLeft(), many->GetClientWidth() - (help->GetLeft() + help->GetWidth()));
  EXPECT_TRUE(yes->GetDefault());
  EXPECT_TRUE(dynamic_cast<TVelButton*>(many->FindComponent("Cancel"))->GetCancel());
  EXPECT_EQ(dynamic_cast<TVelButton*>(many->FindComponent("NoToAll"))->GetModalResult(), mrNoToAll);
  many->Free();

  // The parts stand where the dialog units of the box's font put them (quarters of the average
  // character width, eighths of its height): icon and message at the margins, the message beside
  // the icon, the button row below the taller of the two, the client area around them all.
  struct Case {
    const char* name;
    TMsgDlgType type;
    bool icon;
    std::wstring text;
  };
  const Case kCases[] = {
      {"icon, one line", mtInformation, true, L"Short \u263A"},
      {"icon, wrapped", mtError, true, std::wstring(300, L'\u0416')},
      {"no icon", mtCustom, false, L"Plain text"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TVelMessageForm* box = CreateWideMessageDialog(c.text, c.type, MsgDlgButton(mbOK) | MsgDlgButton(mbCancel), mbOK);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ oldFont = SelectObject(dc, box->GetFont()->GetHandle());
    SIZE alphabet = {};
    GetTextExtentPoint32W(dc, L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &alphabet);
    TEXTMETRICW metrics = {};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, oldFont);
    DeleteDC(dc);
    const int unitX = (alphabet.cx / 26 + 1) / 2, unitY = metrics.tmHeight;
    const int marginX = MulDiv(8, unitX, 4), marginY = MulDiv(8, unitY, 8);
    const int spacingX = MulDiv(10, unitX, 4), spacingY = MulDiv(10, unitY, 8);

    TVelLabel* label = box->Message;
    ASSERT_NE(label, nullptr);
    auto* image = dynamic_cast<TControl*>(box->FindComponent("Image"));
    ASSERT_EQ(image != nullptr, c.icon);
    if (image) {
      EXPECT_EQ(image->GetLeft(), marginX);
      EXPECT_EQ(image->GetTop(), marginY);
      EXPECT_EQ(image->GetWidth(), 32);
      EXPECT_EQ(image->GetHeight(), 32);
    }
    const int textLeft = marginX + (c.icon ? 32 + spacingX : 0);
    EXPECT_EQ(label->GetLeft(), textLeft);
    EXPECT_EQ(label->GetTop(), marginY);
    const int textHeight = std::max(label->GetHeight(), c.icon ? 32 : 0);

    auto* ok = dynamic_cast<TVelButton*>(box->FindComponent("OK"));
    auto* cancel = dynamic_cast<TVelButton*>(box->FindComponent("Cancel"));
    ASSERT_TRUE(ok && cancel);
    for (TVelButton* b : {ok, cancel}) {
      EXPECT_EQ(b->GetTop(), marginY + textHeight + spacingY);
      EXPECT_EQ(b->GetHeight(), MulDiv(14, unitY, 8));
      EXPECT_EQ(b->GetWidth(), ok->GetWidth());
      EXPECT_GE(b->GetWidth(), MulDiv(50, unitX, 4));
    }
    EXPECT_EQ(cancel->GetLeft() - (ok->GetLeft() + ok->GetWidth()), MulDiv(4, unitX, 4));
    const int row = cancel->GetLeft() + cancel->GetWidth() - ok->GetLeft();
    EXPECT_EQ(box->GetClientWidth(), std::max(textLeft - marginX + label->GetWidth(), row) + 2 * marginX);
    EXPECT_EQ(box->GetClientHeight(), textHeight + MulDiv(14, unitY, 8) + spacingY + 2 * marginY);
    EXPECT_EQ(ok->GetLeft(), (box->GetClientWidth() - row) / 2);
    box->Free();
  }
}

// Which pixels of a client rectangle differ from its top-left pixel (the background).
std::vector<bool> InkMask(HDC source, const RECT& r) {
  const int w = r.right - r.left, h = r.bottom - r.top;
  HDC memory = CreateCompatibleDC(source);
  HBITMAP bmp = CreateCompatibleBitmap(source, w, h);
  HGDIOBJ old = SelectObject(memory, bmp);
  BitBlt(memory, 0, 0, w, h, source, r.left, r.top, SRCCOPY);
  std::vector<bool> mask(static_cast<size_t>(w) * h);
  const COLORREF background = GetPixel(memory, 0, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) mask[static_cast<size_t>(y) * w + x] = GetPixel(memory, x, y) != background;
  SelectObject(memory, old);
  DeleteObject(bmp);
  DeleteDC(memory);
  return mask;
}

// The platform's own drawing of `text` in `font` with `flags`, over a plain rectangle of r's size.
std::vector<bool> ReferenceInk(HFONT font, const std::wstring& text, const RECT& r, UINT flags) {
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  RECT local = {0, 0, r.right - r.left, r.bottom - r.top};
  HBITMAP bmp = CreateCompatibleBitmap(screen, local.right, local.bottom);
  HGDIOBJ oldBmp = SelectObject(memory, bmp);
  HGDIOBJ oldFont = SelectObject(memory, font);
  FillRect(memory, &local, GetSysColorBrush(COLOR_BTNFACE));
  SetBkMode(memory, TRANSPARENT);
  SetTextColor(memory, GetSysColor(COLOR_WINDOWTEXT));
  DrawTextW(memory, text.c_str(), -1, &local, flags | DT_EXPANDTABS | DT_WORDBREAK);
  std::vector<bool> mask = InkMask(memory, local);
  SelectObject(memory, oldFont);
  SelectObject(memory, oldBmp);
  DeleteObject(bmp);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return mask;
}

// Under an application set right to left the message reads right to left from the box's right
// margin, as the platform draws the same text with its right-to-left reading; a left-to-right
// application keeps the plain left-aligned box. The button row is wider than the message, so a label
// left unmirrored sits apart from the reference too. With an icon, the icon moves to the right and
// the text stays clear of it.
TEST(MessageDialogs, MessageReadsInTheApplicationsDirection) {
  struct Case {
    TBiDiMode mode;
    UINT flags;
  };
  const Case kCases[] = {{bdLeftToRight, DT_LEFT}, {bdRightToLeft, DT_RIGHT | DT_RTLREADING}};
  const std::wstring message = L"abc, (1)!";
  const TMsgDlgButtons buttons = MsgDlgButton(mbYes) | MsgDlgButton(mbNo) | MsgDlgButton(mbCancel);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode == bdRightToLeft ? "right to left" : "left to right");
    Application->SetBiDiMode(c.mode);
    TVelMessageForm* form = CreateWideMessageDialog(message, mtCustom, buttons, mbYes);
    form->Show();
    // The strip between the margins that holds the message line.
    const int marginX = form->Message->GetLeft() < form->GetClientWidth() / 2
                            ? form->Message->GetLeft()
                            : form->GetClientWidth() - form->Message->GetLeft() - form->Message->GetWidth();
    const RECT strip = {marginX, form->Message->GetTop(), form->GetClientWidth() - marginX,
                        form->Message->GetTop() + form->Message->GetHeight()};
    const std::vector<bool> expected = ReferenceInk(form->GetFont()->GetHandle(), message, strip, c.flags);
    std::vector<bool> shown;
    for (DWORD deadline = GetTickCount() + 5000; GetTickCount() < deadline;) {
      Application->ProcessMessages();
      HDC dc = GetDC(form->GetHandle());
      shown = InkMask(dc, strip);
      ReleaseDC(form->GetHandle(), dc);
      if (shown == expected) break;
      Sleep(20);
    }
    EXPECT_TRUE(std::count(expected.begin(), expected.end(), true) > 0);
    EXPECT_TRUE(shown == expected);
    EXPECT_EQ(form->Message->UseRightToLeftReading(), c.mode == bdRightToLeft);
    form->Free();

    TVelMessageForm* warning = CreateWideMessageDialog(message, mtWarning, MsgDlgButton(mbOK), mbOK);
    auto* image = dynamic_cast<TControl*>(warning->FindComponent("Image"));
    ASSERT_NE(image, nullptr);
    const bool labelRightOfIcon = warning->Message->GetLeft() >= image->GetLeft() + image->GetWidth();
    const bool labelLeftOfIcon = warning->Message->GetLeft() + warning->Message->GetWidth() <= image->GetLeft();
    EXPECT_TRUE(c.mode == bdRightToLeft ? labelLeftOfIcon : labelRightOfIcon);
    warning->Free();
  }
  // The reading order shows in this environment: the same text right-aligned without it differs.
  Application->SetBiDiMode(bdLeftToRight);
  HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  const RECT r = {0, 0, 200, 20};
  EXPECT_FALSE(ReferenceInk(font, message, r, DT_RIGHT) == ReferenceInk(font, message, r, DT_RIGHT | DT_RTLREADING));
}

// The Help button asks the application for help at the box's topic, with the box's own help file in
// force while it is active; the box stays open. Without a handler or a help file nothing takes it.
TEST(MessageDialogs, HelpButtonOpensTheApplicationsHelpAtTheTopic) {
  EXPECT_FALSE(Application->HelpContext(7));  // no handler, no file
  std::vector<std::pair<WORD, ULONG_PTR>> requests;
  std::string fileInForce;
  Application->OnHelp = [&](WORD command, ULONG_PTR data, bool& callHelp) {
    requests.emplace_back(command, data);
    TCustomForm* active = Screen->ActiveForm();
    fileInForce = active ? active->HelpFile : std::string();
    callHelp = false;  // the test has no help viewer to open
    return true;
  };
  int phase = 0;
  TimerDriver driver([&] {
    TVelMessageForm* form = ShownMessageForm();
    if (!form) return false;
    auto* help = dynamic_cast<TVelButton*>(form->FindComponent("Help"));
    auto* ok = dynamic_cast<TVelButton*>(form->FindComponent("OK"));
    if (!help || !ok) return false;
    if (phase++ == 0) {
      SendMessageW(help->GetHandle(), BM_CLICK, 0, 0);
      return false;
    }
    SendMessageW(ok->GetHandle(), BM_CLICK, 0, 0);
    return true;
  }, [] {
    if (TVelMessageForm* form = ShownMessageForm()) form->SetModalResult(mrAbort);
  });
  EXPECT_EQ(ShowWideMessageDialogPosHelp(L"Help?", mtInformation, MsgDlgButton(mbOK) | MsgDlgButton(mbHelp), 42, -1,
                                         -1, L"guide.hlp"),
            mrOk);
  Application->OnHelp = nullptr;
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, HELP_CONTEXT);
  EXPECT_EQ(requests[0].second, 42u);
  EXPECT_EQ(fileInForce, "guide.hlp");
}

TEST(MessageDialogs, CaptionTables) {
  struct Case {
    unsigned value;
    const wchar_t* caption;
  };
  const Case kTypes[] = {{mtWarning, L"Warning"}, {mtError, L"Error"}, {mtInformation, L"Information"},
                         {mtConfirmation, L"Confirm"}, {mtCustom, L""}, {0x80 | mtError, L"Error"}};
  for (const Case& c : kTypes) EXPECT_EQ(GetMessageCaption(c.value), c.caption);
  const Case kButtons[] = {{mbYes, L"&Yes"}, {mbOK, L"OK"}, {mbNoToAll, L"N&o to All"}, {mbHelp, L"&Help"}};
  for (const Case& c : kButtons) EXPECT_EQ(GetButtonCaption(c.value), c.caption);
  EXPECT_THROW(GetMessageCaption(5), EVelInternalError);
  EXPECT_THROW(GetButtonCaption(11), EVelInternalError);
  // The dialog takes the types themselves, not their low 7 bits; a refused type leaves no form behind.
  const int before = Application->ComponentCount();
  for (unsigned type : {7u, 0x80u, 0x81u, 0x82u, 0x83u, 0x84u})
    EXPECT_THROW(CreateWideMessageDialog(L"x", static_cast<TMsgDlgType>(type), MsgDlgButton(mbOK), mbOK),
                 EVelInternalError)
        << type;
  EXPECT_EQ(Application->ComponentCount(), before);
}

TEST(WideClipboard, PutsBothTextForms) {
  const std::wstring text = L"\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC \u263A abc";
  VelClipboardInstance()->SetAsWideText(text);
  EXPECT_EQ(ClipboardUnicodeText(), text);
  EXPECT_EQ(VelClipboardInstance()->GetAsText(), WideToAnsi(text));

  VelClipboardInstance()->SetAsWideText(L"");
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE h = GetClipboardData(CF_UNICODETEXT);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 2u);
  CloseClipboard();
}

}  // namespace
