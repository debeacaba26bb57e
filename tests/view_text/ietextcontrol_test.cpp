// The rich-text control on a form, driven by real keyboard and mouse input: editing and caret keys,
// selection, formats and their sharing, the clipboard exchange, the dialogs, and the layout engine
// (wrapping, alignment, zoom) checked against widths the platform measures.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "failingalloc.h"
#include "faultloop.h"
#include "heldmemory.h"
#include "iegdiplus.h"
#include "ietextcontrol.h"
#include "uibitmap.h"
#include "uiforms.h"

using namespace ui;

namespace {

void Pump(int rounds = 4) {
  for (int i = 0; i < rounds; ++i) {
    Application->ProcessMessages();
    Sleep(5);
  }
}

void SendKey(WORD vk, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  SendInput(1, &in, sizeof in);
}

// The keys released in messages this thread has taken from its queue (a message hook sees them).
std::vector<WPARAM> releasedKeys;

LRESULT CALLBACK TakeKeyMessage(int code, WPARAM removed, LPARAM msg) {
  const MSG* m = reinterpret_cast<const MSG*>(msg);
  if (code == HC_ACTION && removed == PM_REMOVE && (m->message == WM_KEYUP || m->message == WM_SYSKEYUP))
    releasedKeys.push_back(m->wParam);
  return CallNextHookEx(nullptr, code, removed, msg);
}

// The keys go through the display; the queue is then served until the last one's release has been
// taken, for at most 10 s.
void Press(WORD vk, std::initializer_list<WORD> mods = {}) {
  static HHOOK hook = SetWindowsHookExA(WH_GETMESSAGE, TakeKeyMessage, nullptr, GetCurrentThreadId());
  (void)hook;
  const size_t from = releasedKeys.size();
  for (WORD m : mods) SendKey(m, true);
  SendKey(vk, true);
  SendKey(vk, false);
  for (WORD m : mods) SendKey(m, false);
  const WORD last = mods.size() ? *(mods.end() - 1) : vk;
  const DWORD start = GetTickCount();
  for (;;) {
    Pump(1);
    for (size_t i = from; i < releasedKeys.size(); ++i)
      if (releasedKeys[i] == last) return;
    if (GetTickCount() - start > 10000) break;
  }
  ADD_FAILURE() << "the release of key " << last << " never reached the window";
}

void Type(const std::string& s) {
  for (char c : s) {
    if (c == '\n') Press(VK_RETURN);
    else if (c == ' ') Press(VK_SPACE);
    else if (c >= 'a' && c <= 'z') Press(WORD(c - 'a' + 'A'));
    else if (c >= 'A' && c <= 'Z') Press(WORD(c), {VK_SHIFT});
    else if (c >= '0' && c <= '9') Press(WORD(c));
  }
}

void SendMouse(DWORD flags, POINT p) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = LONG(p.x * 65535.0 / (GetSystemMetrics(SM_CXSCREEN) - 1) + 0.5);
  in.mi.dy = LONG(p.y * 65535.0 / (GetSystemMetrics(SM_CYSCREEN) - 1) + 0.5);
  in.mi.dwFlags = flags | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_MOVE;
  SendInput(1, &in, sizeof in);
}

BOOL CALLBACK PressOkIfDialog(HWND h, LPARAM) {
  char cls[16] = {};
  GetClassNameA(h, cls, sizeof cls);
  if (std::strcmp(cls, "#32770") == 0 && IsWindowVisible(h)) {
    PostMessageA(h, WM_COMMAND, IDOK, 0);
    return FALSE;
  }
  return TRUE;
}

// Presses OK in the first dialog box of this thread; run from a timer while a dialog is modal.
VOID CALLBACK PressOkInDialog(HWND, UINT, UINT_PTR, DWORD) {
  EnumThreadWindows(GetCurrentThreadId(), PressOkIfDialog, 0);
}

// True when the platform draws `face` at `height` with one advance for narrow and wide glyphs alike.
bool DrawsFixedWidth(HDC dc, const char* face, int height) {
  LOGFONTA lf{};
  lf.lfHeight = height;
  lf.lfCharSet = DEFAULT_CHARSET;
  std::strncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
  HFONT font = CreateFontIndirectA(&lf);
  HGDIOBJ old = SelectObject(dc, font);
  int first = -1;
  bool same = true;
  for (char c : std::string("ilW t.")) {
    SIZE s{};
    GetTextExtentPoint32A(dc, &c, 1, &s);
    if (first < 0) first = s.cx;
    same = same && s.cx == first && first > 2;
  }
  SelectObject(dc, old);
  DeleteObject(font);
  return same;
}

int CALLBACK CollectFixedPitchFace(const LOGFONTA* lf, const TEXTMETRICA*, DWORD type, LPARAM faces) {
  if ((type & TRUETYPE_FONTTYPE) && (lf->lfPitchAndFamily & 3) == FIXED_PITCH && lf->lfFaceName[0] != '@')
    reinterpret_cast<std::vector<std::string>*>(faces)->push_back(lf->lfFaceName);
  return 1;
}

// A face whose glyphs all have one width, so that columns of different lines line up. "Courier New"
// is one where it is installed; where the platform stands a proportional face in for it (it does so
// for any name it does not know), an installed fixed-pitch face is taken instead.
std::string FixedWidthFace(int height) {
  HDC dc = GetDC(nullptr);
  std::vector<std::string> faces{"Courier New"};
  LOGFONTA all{};
  all.lfCharSet = DEFAULT_CHARSET;
  EnumFontFamiliesExA(dc, &all, CollectFixedPitchFace, reinterpret_cast<LPARAM>(&faces), 0);
  std::string found;
  for (const std::string& f : faces)
    if (DrawsFixedWidth(dc, f.c_str(), height)) {
      found = f;
      break;
    }
  ReleaseDC(nullptr, dc);
  return found;
}

class TextControl : public ::testing::Test {
 protected:
  void SetUp() override {
    form = TCustomForm::CreateNew<TForm>(nullptr);
    form->SetBounds(30, 30, 500, 400);
    text = New<TIETextControl>(form);
    text->SetParent(form);
    text->SetBounds(10, 10, 300, 200);
    form->Show();
    SetWindowPos(form->GetHandle(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(form->GetHandle());
    text->SetFocus();
    Pump();
  }
  void TearDown() override { form->Free(); }
  // Gives the control a fixed-width face (see FixedWidthFace); false when none is installed.
  bool UseFixedWidthFace() {
    const std::string face = FixedWidthFace(text->TextFont->GetHeight());
    if (face.empty()) return false;
    text->TextFont->SetName(face);
    return true;
  }
  // Sets the text with one format, as the vector editor hands a memo in, and lays it out.
  void SetText(const std::string& s) {
    text->Text = s;
    text->CharFormats.clear();
    text->Formats.clear();
    text->Init();
    text->Repaint();
    Pump();
  }
  POINT ScreenOfChar(int i) {
    POINT p{text->CharX[size_t(i)] + 2, text->CharY[size_t(i)] + 3};
    ClientToScreen(text->GetHandle(), &p);
    return p;
  }
  TForm* form = nullptr;
  TIETextControl* text = nullptr;
};

TEST_F(TextControl, TypedCharactersShareOneFormatUntilTheFormatChanges) {
  Type("ab");
  ASSERT_EQ(text->Text, "ab");
  ASSERT_EQ(text->Formats.size(), 1u);
  EXPECT_EQ(text->Formats[0].RefCount, 2);
  Press(VK_BACK);
  EXPECT_EQ(text->Text, "a");
  EXPECT_EQ(text->Formats[0].RefCount, 1);
  Press('B', {VK_CONTROL});  // no selection: the next character is bold
  Type("c");
  ASSERT_EQ(text->Formats.size(), 2u);
  EXPECT_EQ(text->Formats[size_t(text->CharFormats[1])].FontStyle & 1, 1);
  EXPECT_EQ(text->Formats[size_t(text->CharFormats[0])].FontStyle & 1, 0);
  // Backspace and Left at the start change nothing
  Press(VK_HOME, {VK_CONTROL});
  Press(VK_BACK);
  Press(VK_LEFT);
  EXPECT_EQ(text->Text, "ac");
  EXPECT_EQ(text->CaretPos, 0);
  Press(VK_DELETE);  // the plain character goes; its format stays listed with count 0
  EXPECT_EQ(text->Text, "c");
  ASSERT_EQ(text->Formats.size(), 2u);
  text->PackFormats();
  ASSERT_EQ(text->Formats.size(), 1u);
  EXPECT_EQ(text->CharFormats[0], 0);
  EXPECT_EQ(text->Formats[0].FontStyle & 1, 1);
  // overwrite mode replaces the character at the caret
  Press(VK_INSERT);
  Type("x");
  EXPECT_EQ(text->Text, "x");
}

// A character inserted short of memory at any point is inserted whole or not at all: the text, the
// formats of its characters and their counts, and the layout caches keep one length, and a paint
// lays it out.
TEST_F(TextControl, ACharacterInsertedShortOfMemoryIsInsertedWholeOrNotAtAll) {
  long points;
  {
    SetText("abcdefgh");
    text->CaretPos = 3;
    text->CurrentFormat.FontStyle = 1;
    tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
    ASSERT_TRUE(count.Armed());
    text->InsertChar('x');
    points = count.Points();
  }
  const tq::TFaultLoop loop("insert", points);
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    SetText("abcdefgh");
    text->CaretPos = 3;
    text->CurrentFormat.FontStyle = 1;  // a format of its own: the list grows too
    bool fired = false;
    {
      tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
      ASSERT_TRUE(fault.Armed());
      try {
        text->InsertChar('x');
      } catch (const std::bad_alloc&) {
      }
      fired = fault.Fired();
    }
    const std::string want = text->Text.size() == 9 ? "abcxdefgh" : "abcdefgh";
    EXPECT_EQ(want, text->Text) << n;
    ASSERT_EQ(text->Text.size(), text->CharFormats.size()) << n;
    for (const auto* cache : {&text->CharX, &text->CharY, &text->CacheLineHeight})
      EXPECT_EQ(text->Text.size() + 1, cache->size()) << n;
    EXPECT_EQ(text->Text.size() + 1, text->CacheGlyphWidth.size()) << n;
    EXPECT_EQ(text->Text.size() + 1, text->CacheLeading.size()) << n;
    EXPECT_EQ(text->Text.size() + 1, text->CacheDescent.size()) << n;
    int counted = 0;
    for (const TIETextFormat& f : text->Formats) counted += f.RefCount;
    EXPECT_EQ(int(text->Text.size()), counted) << n;
    text->Repaint();
    Pump();
    EXPECT_GE(text->CharX[text->Text.size()], 0) << n;
    if (!fired) {
      EXPECT_EQ("abcxdefgh", text->Text);
      break;
    }
  }
}

// A caret move short of memory moves whole or not at all: the caret, the selection and the format the
// next character takes are all the new ones or all the old ones, by a key or by a click, and the move is
// told once, only when it was made. The character before the new place has a font name longer than a
// string keeps without a block of its own, so taking its format copies.
TEST_F(TextControl, ACaretMoveShortOfMemoryMovesWholeOrNotAtAll) {
  TIETextFormat wide = text->CurrentFormat;
  wide.FontName = "A font name longer than any short string";
  wide.FontStyle = 2;
  struct Case {
    const char* name;
    int shift;
    bool click;  // on the character after the caret's, instead of the Right key
  };
  const Case kCases[] = {{"right", 0, false}, {"right, selecting", ssShift, false}, {"click", 0, true}};
  int told = 0;
  text->OnCursorMoved = [&](TObject*) { ++told; };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto prepare = [&] {
      SetText("abcdef");
      text->Formats.push_back(wide);
      text->Formats[0].RefCount = 5;
      text->Formats[1].RefCount = 1;
      text->CharFormats[2] = 1;
      text->CaretPos = 2;
      text->ClearSelection();
      // the format the next character takes keeps no room from an earlier move for the longer name
      std::string(text->CurrentFormat.FontName).swap(text->CurrentFormat.FontName);
      told = 0;
    };
    auto state = [&] {
      uint8_t record[TIETextFormat::kRecordSize];
      text->CurrentFormat.WriteRecord(record);
      return std::to_string(text->CaretPos) + " " + std::to_string(text->SelStart) + "-" +
             std::to_string(text->SelStop) + " told " + std::to_string(told) + " " +
             std::string(reinterpret_cast<const char*>(record), sizeof record);
    };
    auto move = [&] {
      if (c.click) {
        text->Perform(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(text->CharX[3] + 1, text->CharY[3] + 3));
        return;
      }
      WORD key = VK_RIGHT;
      text->KeyDown(key, c.shift);
    };
    // the button comes up once the fault scope is over
    auto release = [&] {
      if (c.click) text->Perform(WM_LBUTTONUP, 0, 0);
    };
    prepare();
    const std::string before = state();
    long points;
    {
      tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
      ASSERT_TRUE(count.Armed());
      move();
      points = count.Points();
    }
    release();
    const std::string after = state();
    ASSERT_NE(after, before);
    const tq::TFaultLoop loop(c.name, points);
    for (long n : loop) {
      SCOPED_TRACE(loop.Trace(n));
      prepare();
      bool fired = false, raised = false;
      {
        tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
        try {
          move();
        } catch (const std::bad_alloc&) {
          raised = true;
        }
        fired = fault.Fired();
      }
      release();
      const std::string now = state();
      EXPECT_TRUE(now == (raised ? before : after)) << "neither the old state nor the moved one";
      if (!fired) break;
    }
  }
}

// A paste short of memory at any point pastes everything or nothing, and leaves no clipboard block
// locked.
TEST_F(TextControl, APasteShortOfMemoryPastesAllOrNothing) {
  const std::string copied = "pasted in one piece, or not at all: 40 c";  // the text's room grows meanwhile
  SetText(copied);
  text->SelStart = 0;
  text->SelStop = int(copied.size());
  text->CopyToClipboard();
  auto locks = [] {
    UINT count = 0;
    if (!OpenClipboard(nullptr)) return ~0u;
    for (UINT format : {IETextMemoClipboardFormat, UINT(CF_TEXT)})
      if (HANDLE h = GetClipboardData(format)) count += GlobalFlags(h) & GMEM_LOCKCOUNT;
    CloseClipboard();
    return count;
  };
  ASSERT_EQ(0u, locks());
  long points;
  {
    SetText("abcdefgh");
    text->CaretPos = 2;
    tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
    ASSERT_TRUE(count.Armed());
    text->PasteFromClipboard();
    points = count.Points();
  }
  const tq::TFaultLoop loop("paste", points);
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    SetText("abcdefgh");
    text->CaretPos = 2;
    bool fired = false;
    {
      tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
      ASSERT_TRUE(fault.Armed());
      try {
        text->PasteFromClipboard();
      } catch (const std::bad_alloc&) {
      }
      fired = fault.Fired();
    }
    const bool pasted = text->Text.size() > 8;
    EXPECT_EQ(pasted ? "ab" + copied + "cdefgh" : "abcdefgh", text->Text) << n;
    EXPECT_EQ(pasted ? 2 + int(copied.size()) : 2, text->CaretPos) << n;
    ASSERT_EQ(text->Text.size(), text->CharFormats.size()) << n;
    int counted = 0;
    for (const TIETextFormat& f : text->Formats) counted += f.RefCount;
    EXPECT_EQ(int(text->Text.size()), counted) << n;
    EXPECT_EQ(0u, locks()) << n;
    if (!fired) {
      EXPECT_TRUE(pasted);
      break;
    }
  }
}

// Everything a format change or a typed character may change, as text: the characters, the format
// each points at (or that it points past the list), the formats with their counts, CurrentFormat, the
// caret and the selection.
std::string EditState(const TIETextControl& c) {
  auto describe = [](const TIETextFormat& f) {
    return f.FontName + "/" + std::to_string(f.FontHeight) + "/" + std::to_string(f.FontStyle) + "/" +
           std::to_string(f.BackColor) + "/" + std::to_string(f.Alignment);
  };
  std::string s = "text " + c.Text + " |";
  for (size_t i = 0; i < c.CharFormats.size(); ++i) {
    const int k = c.CharFormats[i];
    s += k >= 0 && k < int(c.Formats.size()) ? " " + describe(c.Formats[size_t(k)]) : " past the list";
  }
  s += " | formats";
  for (const TIETextFormat& f : c.Formats) s += " " + describe(f) + " x" + std::to_string(f.RefCount);
  s += " | current " + describe(c.CurrentFormat) + " caret " + std::to_string(c.CaretPos) + " selection " +
       std::to_string(c.SelStart) + ".." + std::to_string(c.SelStop);
  return s;
}

// A format change or a character typed over a selection, refused for memory at any point, changes
// every character or none: the failure reaches the caller, every character keeps a format of the
// list (also once the unused ones are packed away), and the counts and the selection are the old ones.
TEST_F(TextControl, FormatChangesAndTypingOverASelectionShortOfMemoryAreWholeOrNone) {
  const struct {
    const char* name;
    bool overwrite;
    std::function<void(TIETextControl*)> run;
  } kOps[] = {
      {"bold", false, [](TIETextControl* c) { c->ToggleStyle(0); }},
      {"grow", false, [](TIETextControl* c) { c->GrowFont(); }},
      {"back colour", false, [](TIETextControl* c) { c->SetBackColorOfSelection(0x00FF00); }},
      {"alignment", false, [](TIETextControl* c) { c->SetParagraphAlignment(2); }},
      {"typed over", false, [](TIETextControl* c) { c->HandleChar('x'); }},
      {"typed over, overwriting", true, [](TIETextControl* c) { c->HandleChar('x'); }},
  };
  // Three formats before the change; a format the change makes new goes past them.
  auto prepare = [this](bool overwrite) {
    SetText("abcdefgh");
    for (int i : {0, 1, 2}) {
      text->SelStart = i * 3;
      text->SelStop = i * 3 + 2;
      text->ToggleStyle(i);
    }
    text->PackFormats();
    // no spare room in the list, and a typed character takes a format of its own: the list grows
    text->Formats.shrink_to_fit();
    text->CurrentFormat.FontStyle = 8;
    text->InsertMode = !overwrite;
    text->CaretPos = 5;
    text->SelStart = 1;
    text->SelStop = 5;
  };
  for (const auto& op : kOps) {
    SCOPED_TRACE(op.name);
    prepare(op.overwrite);
    const std::string old = EditState(*text);
    long points;
    {
      tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
      ASSERT_TRUE(count.Armed());
      op.run(text);
      points = count.Points();
    }
    const std::string done = EditState(*text);
    ASSERT_NE(old, done) << "the change did nothing";
    const tq::TFaultLoop loop(std::string("formats, ") + op.name, points);
    for (long n : loop) {
      SCOPED_TRACE(loop.Trace(n));
      prepare(op.overwrite);
      bool fired = false, raised = false;
      {
        tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
        try {
          op.run(text);
        } catch (const std::bad_alloc&) {
          raised = true;
        }
        fired = fault.Fired();
      }
      const std::string state = EditState(*text);
      if (!fired) {
        EXPECT_EQ(done, state);
        break;
      }
      EXPECT_TRUE(raised);
      EXPECT_EQ(old, state);
      text->PackFormats();
      EXPECT_EQ(std::string::npos, EditState(*text).find("past the list"));
    }
  }
}

// The clipboard is emptied only once the copy has its text: a copy refused for memory on the way
// leaves what the clipboard held.
TEST_F(TextControl, ACopyShortOfMemoryLeavesTheClipboardAsItWas) {
  auto clipboardText = [] {
    std::string s = "(none)";
    if (!OpenClipboard(nullptr)) return std::string("(not opened)");
    if (HANDLE h = GetClipboardData(CF_TEXT))
      if (const char* p = static_cast<const char*>(GlobalLock(h))) {
        s = p;
        GlobalUnlock(h);
      }
    CloseClipboard();
    return s;
  };
  auto putEarlier = [] {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 8);
    std::memcpy(GlobalLock(h), "earlier", 8);
    GlobalUnlock(h);
    SetClipboardData(CF_TEXT, h);
    CloseClipboard();
  };
  SetText("copied text");
  text->SelStart = 0;
  text->SelStop = 6;
  long points;
  {
    tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
    ASSERT_TRUE(count.Armed());
    text->CopyToClipboard();
    points = count.Points();
  }
  const tq::TFaultLoop loop("copy", points);
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    putEarlier();
    bool copied = false, fired = false;
    {
      tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
      try {
        copied = text->CopyToClipboard();
      } catch (const std::bad_alloc&) {
      }
      fired = fault.Fired();
    }
    EXPECT_EQ(copied ? "copied" : "earlier", clipboardText());
    if (!fired) {
      EXPECT_TRUE(copied);
      break;
    }
  }
}

namespace {
// The fault armed from inside the colour dialog, once it has been answered: only what follows the
// dialog's OK is refused.
std::optional<tq::TFaultScope> afterDialog;
long afterDialogPoint = 0;
// Runs until the dialog has gone: a refusal the dialog's own code swallows may keep it open.
VOID CALLBACK PressOkThenArm(HWND, UINT, UINT_PTR, DWORD) {
  EnumThreadWindows(GetCurrentThreadId(), PressOkIfDialog, 0);
  if (!afterDialog) afterDialog.emplace(tq::TFaultKind::Allocation, afterDialogPoint);
}
}  // namespace

// The colour dialog of Ctrl+G goes also when what it was answered cannot be applied.
TEST_F(TextControl, TheColourDialogGoesWhenItsColourCannotBeApplied) {
  auto run = [this](long point) {
    SetText("colour");
    text->CurrentFormat.BackColor = 0x123456;  // the dialog's colour, which no character has yet
    text->SelStart = 0;
    text->SelStop = 3;
    text->Formats.shrink_to_fit();  // a new colour makes the list grow
    afterDialogPoint = point;
    const UINT_PTR timer = SetTimer(nullptr, 0, 100, PressOkThenArm);
    bool raised = false;
    const tq::THeldLevels before = tq::HeldLevels();
    WORD key = 'G';
    try {
      text->KeyDown(key, ssCtrl);
    } catch (const std::bad_alloc&) {
      raised = true;
    }
    KillTimer(nullptr, timer);
    const bool fired = afterDialog && afterDialog->Fired();
    afterDialog.reset();
    return std::make_tuple(raised, fired, tq::HeldLevels() == before);
  };
  run(-1);  // the dialog's first use makes what stays
  afterDialog.reset();
  for (long n = 0; n < 20; ++n) {
    SCOPED_TRACE(n);
    const auto [raised, fired, same] = run(n);
    if (!fired) break;
    if (!raised) continue;  // refused inside the dialog's own loop, and handled there
    EXPECT_TRUE(same) << "held after the dialog went";
    return;
  }
  ADD_FAILURE() << "no refusal after the dialog reached the caller";
}

TEST_F(TextControl, CaretKeysAndShiftSelection) {
  struct Case {
    const char* name;
    int start;
    WORD key;
    std::initializer_list<WORD> mods;
    int caret, selStart, selStop;
  };
  // "one two" on line 1, "three" on line 2
  const Case kCases[] = {
      {"Right", 0, VK_RIGHT, {}, 1, 0, 0},
      {"Right at the end", 13, VK_RIGHT, {}, 13, 0, 0},
      {"Ctrl+Right", 0, VK_RIGHT, {VK_CONTROL}, 4, 0, 0},
      {"Ctrl+Left", 10, VK_LEFT, {VK_CONTROL}, 8, 0, 0},
      {"Ctrl+Left across a word", 8, VK_LEFT, {VK_CONTROL}, 4, 0, 0},
      {"Ctrl+End", 2, VK_END, {VK_CONTROL}, 13, 0, 0},
      {"Ctrl+Home", 11, VK_HOME, {VK_CONTROL}, 0, 0, 0},
      {"End of the first line", 2, VK_END, {}, 7, 0, 0},
      {"End of the last line", 9, VK_END, {}, 13, 0, 0},
      {"Home of the second line", 11, VK_HOME, {}, 8, 0, 0},
      {"Up on the first line", 2, VK_UP, {}, 2, 0, 0},
      {"Down at the same column", 1, VK_DOWN, {}, 9, 0, 0},
      {"Up back", 9, VK_UP, {}, 1, 0, 0},
      {"Shift+Right", 1, VK_RIGHT, {VK_SHIFT}, 2, 1, 2},
      {"Shift+Ctrl+End", 4, VK_END, {VK_SHIFT, VK_CONTROL}, 13, 4, 13},
      {"Shift+Left", 4, VK_LEFT, {VK_SHIFT}, 3, 3, 4},
  };
  // a fixed-width font makes the columns of the two lines comparable
  ASSERT_TRUE(UseFixedWidthFace()) << "no fixed-width face is installed";
  for (const Case& c : kCases) {
    SetText("one two\nthree");
    text->CaretPos = c.start;
    Press(c.key, c.mods);
    EXPECT_EQ(text->CaretPos, c.caret) << c.name;
    EXPECT_EQ(text->SelStart, c.selStart) << c.name;
    EXPECT_EQ(text->SelStop, c.selStop) << c.name;
  }
  // growing and shrinking a Shift selection keeps it ordered
  SetText("one two\nthree");
  text->CaretPos = 3;
  Press(VK_RIGHT, {VK_SHIFT});
  Press(VK_RIGHT, {VK_SHIFT});
  Press(VK_LEFT, {VK_SHIFT});
  EXPECT_EQ(text->SelStart, 3);
  EXPECT_EQ(text->SelStop, 4);
  Press(VK_RIGHT);  // a move without Shift clears it
  EXPECT_EQ(text->SelStop, 0);
  // an empty text has no word to move to
  SetText("");
  Press(VK_RIGHT, {VK_CONTROL});
  Press(VK_UP);
  EXPECT_EQ(text->CaretPos, 0);
}

TEST_F(TextControl, StyleAlignmentAndSizeShortcutsChangeTheSelection) {
  SetText("abc\ndef");
  const int h0 = text->Formats[0].FontHeight;
  text->CaretPos = 0;
  Press(VK_RIGHT, {VK_SHIFT});
  Press('B', {VK_CONTROL});  // "a" bold, "bc" still plain
  text->CaretPos = 0;
  text->SelStart = text->SelStop = 0;
  Press(VK_END, {VK_SHIFT});
  ASSERT_EQ(text->SelStop, 3);
  Press('B', {VK_CONTROL});  // the first selected character is bold: the selection becomes plain
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text->FormatOf(i).FontStyle & 1, 0) << i;
  Press('B', {VK_CONTROL});
  Press('I', {VK_CONTROL});
  Press('U', {VK_CONTROL});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text->FormatOf(i).FontStyle, 7) << i;
  EXPECT_EQ(text->FormatOf(4).FontStyle, 0);

  Press(VK_F2, {VK_SHIFT});
  Press(VK_F2, {VK_SHIFT});
  Press(VK_F1, {VK_SHIFT});
  EXPECT_EQ(text->FormatOf(0).FontHeight, h0 < 0 ? h0 - 1 : h0 + 1);
  EXPECT_EQ(text->FormatOf(4).FontHeight, h0);

  struct Case {
    WORD key;
    uint8_t align;
  };
  const Case kCases[] = {{'R', 1}, {'E', 2}, {'J', 3}, {'L', 0}};
  for (const Case& c : kCases) {
    text->CaretPos = 5;  // in the second paragraph
    Press(c.key, {VK_CONTROL});
    EXPECT_EQ(text->FormatOf(4).Alignment, c.align);
    EXPECT_EQ(text->FormatOf(6).Alignment, c.align);
    EXPECT_EQ(text->FormatOf(1).Alignment, 0);
    EXPECT_EQ(text->CurrentFormat.Alignment, c.align);
  }
}

TEST_F(TextControl, GrowAndShrinkNeverReachZero) {
  SetText("a");
  text->Formats[0].FontHeight = -1;
  text->SelStart = 0;
  text->SelStop = 1;
  text->ShrinkFont();  // -1 + 1 = 0 becomes 1
  EXPECT_EQ(text->FormatOf(0).FontHeight, 1);
  text->ShrinkFont();  // 1 - 1 = 0 becomes 1
  EXPECT_EQ(text->FormatOf(0).FontHeight, 1);
  text->GrowFont();
  EXPECT_EQ(text->FormatOf(0).FontHeight, 2);
  // nor pass the largest height drawn, from any height a program set
  struct Case {
    int32_t from;
    bool grow;
    int32_t want;
  };
  for (const Case c : {Case{INT_MAX, true, 4096}, Case{INT_MIN, true, -4096}, Case{INT_MIN, false, -4096},
                       Case{4096, true, 4096}, Case{INT_MAX, false, 4096}}) {
    SetText("a");
    text->Formats[0].FontHeight = c.from;
    text->SelStart = 0;
    text->SelStop = 1;
    c.grow ? text->GrowFont() : text->ShrinkFont();
    EXPECT_EQ(text->FormatOf(0).FontHeight, c.want) << c.from << (c.grow ? " grown" : " shrunk");
  }
}

// A caret and a selection the caller set outside the text are held to it by the next edit: the edit
// acts on the part inside the text, and the text, its formats and their counts stay of one length.
TEST_F(TextControl, CaretAndSelectionOutsideTheTextAreHeldToIt) {
  struct Case {
    const char* name;
    int caret, selStart, selStop;
    std::function<void(TIETextControl*)> edit;
    const char* text;  // after the edit
    int boldFrom, boldTo;  // the characters then bold
  };
  auto key = [](WORD k, int shift = 0) { return [k, shift](TIETextControl* t) { WORD c = k; t->KeyDown(c, shift); }; };
  const Case cases[] = {
      {"bold, selection from below 0", 1, -3, 2, [](TIETextControl* t) { t->ToggleStyle(0); }, "abcd", 0, 2},
      {"bold, selection past the end", 1, 2, 99, [](TIETextControl* t) { t->ToggleStyle(0); }, "abcd", 2, 4},
      {"bold, selection wholly past the end", 1, 50, 80, [](TIETextControl* t) { t->ToggleStyle(0); }, "abcd", 0, 0},
      {"grow, inverted selection", 1, 99, -5, [](TIETextControl* t) { t->GrowFont(); }, "abcd", 0, 0},
      {"delete the selection", 0, -2, 2, [](TIETextControl* t) { t->DeleteSelection(); }, "cd", 0, 0},
      {"character, caret past the end", 40, 0, 0, [](TIETextControl* t) { t->HandleChar('x'); }, "abcdx", 0, 0},
      {"character, caret below 0", -40, 0, 0, [](TIETextControl* t) { t->HandleChar('x'); }, "xabcd", 0, 0},
      {"Delete, caret past the end", 40, 0, 0, key(VK_DELETE), "abcd", 0, 0},
      {"Backspace, caret past the end", 40, 0, 0, key(VK_BACK), "abc", 0, 0},
      {"End, caret past the end", 40, 0, 0, key(VK_END), "abcd", 0, 0},
      {"Up, caret past the end", 40, 0, 0, key(VK_UP), "abcd", 0, 0},
      {"Shift+Left, caret below 0", -9, 0, 0, key(VK_LEFT, ssShift), "abcd", 0, 0},
      {"alignment, caret past the end", 40, 0, 0, [](TIETextControl* t) { t->SetParagraphAlignment(2); }, "abcd", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetText("abcd");
    text->CaretPos = c.caret;
    text->SelStart = c.selStart;
    text->SelStop = c.selStop;
    c.edit(text);
    ASSERT_EQ(text->Text, c.text);
    const int len = int(text->Text.size());
    EXPECT_TRUE(text->CaretPos >= 0 && text->CaretPos <= len) << text->CaretPos;
    EXPECT_TRUE(0 <= text->SelStart && text->SelStart <= text->SelStop && text->SelStop <= len)
        << text->SelStart << ".." << text->SelStop;
    ASSERT_EQ(text->CharFormats.size(), size_t(len));
    int counted = 0;
    for (const TIETextFormat& f : text->Formats) counted += f.RefCount;
    EXPECT_EQ(counted, len);
    for (int i = 0; i < len; ++i) {
      ASSERT_TRUE(text->CharFormats[size_t(i)] >= 0 && text->CharFormats[size_t(i)] < int(text->Formats.size()));
      EXPECT_EQ(text->FormatOf(i).FontStyle & 1, i >= c.boldFrom && i < c.boldTo ? 1 : 0) << i;
    }
    text->Repaint();
    Pump(1);
  }
}

// Both editors answer the special-key query for Tab and the keys 33 to 40 and give such a key, with
// the shift state of its key data, to their key-up handling; other keys are left to the form.
TEST_F(TextControl, TheSpecialKeyQueryPassesTheKeyToKeyUp) {
  TIEEdit* edit = New<TIEEdit>(form);
  edit->SetParent(form);
  edit->SetBounds(10, 220, 200, 24);
  std::vector<std::pair<WORD, int>> seen;
  const TKeyEvent record = [&](TObject*, WORD& key, int shift) { seen.emplace_back(key, shift); };
  text->OnKeyUp = record;
  edit->OnKeyUp = record;
  constexpr LPARAM kAltDown = LPARAM(1) << 29;  // the context bit: Alt held
  struct Case {
    WPARAM key;
    bool wanted;
  };
  const Case cases[] = {{VK_TAB, true}, {VK_PRIOR, true}, {VK_END, true},  {VK_LEFT, true},
                        {VK_DOWN, true}, {'A', false},    {VK_RETURN, false}, {VK_DELETE, false}};
  for (TWinControl* control : {static_cast<TWinControl*>(text), static_cast<TWinControl*>(edit)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.key) + (control == text ? " text control" : " edit"));
      seen.clear();
      EXPECT_EQ(control->Perform(CM_WANTSPECIALKEY, c.key, kAltDown), c.wanted ? 1 : 0);
      if (!c.wanted) {
        EXPECT_TRUE(seen.empty());
        continue;
      }
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].first, WORD(c.key));
      EXPECT_TRUE(seen[0].second & ssAlt);
    }
  }
}

TEST_F(TextControl, CopyPutsTextAndFormatsAndPasteRestoresThem) {
  Type("a");
  Press('B', {VK_CONTROL});
  Type("b");
  Press(VK_RETURN);
  Type("c");
  ASSERT_EQ(text->Text, "ab\nc");
  text->CaretPos = 1;
  text->SelStart = text->SelStop = 0;
  Press(VK_END, {VK_SHIFT, VK_CONTROL});
  ASSERT_EQ(text->SelStart, 1);
  ASSERT_EQ(text->SelStop, 4);
  Press('C', {VK_CONTROL});

  ASSERT_TRUE(OpenClipboard(nullptr));
  HGLOBAL memo = GetClipboardData(IETextMemoClipboardFormat);
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(GlobalSize(memo), 3u * 281 + 1);
  const auto* m = static_cast<const uint8_t*>(GlobalLock(memo));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m), 4), std::string("b\nc\0", 4));
  EXPECT_EQ(m[4 + 264] & 1, 1);                     // "b" bold
  EXPECT_EQ(m[4 + 280 + 264] & 1, 1);               // the line feed typed after it too
  EXPECT_EQ(m[4 + 5], 'A');                         // font name "Arial"
  EXPECT_EQ(m[4 + 4], 5);
  GlobalUnlock(memo);
  HGLOBAL plain = GetClipboardData(CF_TEXT);
  ASSERT_NE(plain, nullptr);
  EXPECT_STREQ(static_cast<const char*>(GlobalLock(plain)), "b\r\nc");
  GlobalUnlock(plain);
  CloseClipboard();

  Press(VK_END, {VK_CONTROL});  // clears the selection
  Press('V', {VK_CONTROL});
  ASSERT_EQ(text->Text, "ab\ncb\nc");
  EXPECT_EQ(text->FormatOf(4).FontStyle & 1, 1);
  EXPECT_EQ(text->FormatOf(6).FontStyle & 1, 1);
  EXPECT_EQ(text->FormatOf(0).FontStyle & 1, 0);
  // cut removes the selection
  text->SelStart = 0;
  text->SelStop = 3;
  Press('X', {VK_CONTROL});
  EXPECT_EQ(text->Text, "cb\nc");
}

// A cut whose copy cannot reach the clipboard (another thread holds it open) keeps the selection;
// with the clipboard free the same cut moves it there.
TEST_F(TextControl, ACutThatCannotReachTheClipboardKeepsTheSelection) {
  SetText("keep this");
  text->SelStart = 0;
  text->SelStop = 4;
  HANDLE held = CreateEventA(nullptr, TRUE, FALSE, nullptr), release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool holding = false;
  std::thread holder([&] {
    // opened for a window of its own: a clipboard opened for no window is open to every thread
    HWND owner = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    holding = owner && OpenClipboard(owner);
    SetEvent(held);
    if (holding) {
      WaitForSingleObject(release, 30000);
      CloseClipboard();
    }
    if (owner) DestroyWindow(owner);
  });
  WaitForSingleObject(held, 30000);
  WORD key = 'X';
  if (holding) text->KeyDown(key, ssCtrl);
  SetEvent(release);
  holder.join();
  CloseHandle(held);
  CloseHandle(release);
  ASSERT_TRUE(holding);
  EXPECT_EQ("keep this", text->Text);
  EXPECT_EQ(0, text->SelStart);
  EXPECT_EQ(4, text->SelStop);

  key = 'X';
  text->KeyDown(key, ssCtrl);
  EXPECT_EQ(" this", text->Text);
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE h = GetClipboardData(CF_TEXT);
  const char* p = h ? static_cast<const char*>(GlobalLock(h)) : nullptr;
  EXPECT_EQ("keep", std::string(p ? p : ""));
  if (p) GlobalUnlock(h);
  CloseClipboard();
}

TEST_F(TextControl, AShortOrUnterminatedMemoBlockIsNotPasted) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // a block claiming three characters with room for one format, and one without its NUL
  const Case kCases[] = {{"formats missing", std::string("xyz\0", 4) + std::string(280, '\0')},
                         {"no terminator", std::string("xyz")}};
  for (const Case& c : kCases) {
    SetText("");
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, c.bytes.size());
    std::memcpy(GlobalLock(h), c.bytes.data(), c.bytes.size());
    GlobalUnlock(h);
    SetClipboardData(IETextMemoClipboardFormat, h);
    CloseClipboard();
    Press('V', {VK_CONTROL});
    EXPECT_EQ(text->Text, "") << c.name;
  }
}

// Ctrl+V over a selection: what the clipboard holds takes the selection's place; a clipboard that
// gives nothing (empty, text of no characters, a block that is not pasted) leaves the selection and
// its text as they were.
TEST_F(TextControl, APasteThatInsertsNothingKeepsTheSelection) {
  auto put = [](UINT format, const std::string& bytes) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    if (format) {
      HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
      std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
      GlobalUnlock(h);
      SetClipboardData(format, h);
    }
    CloseClipboard();
  };
  struct Case {
    const char* name;
    UINT format;
    std::string bytes;
    std::string text;  // after the paste
    int caret, selStart, selStop;
  };
  const Case kCases[] = {
      {"an empty clipboard", 0, "", "hello", 3, 1, 3},
      {"text of no characters", CF_TEXT, std::string(1, '\0'), "hello", 3, 1, 3},
      {"a memo block without its formats", IETextMemoClipboardFormat, std::string("xy\0", 3), "hello", 3, 1, 3},
      {"two characters", CF_TEXT, std::string("XY\0", 3), "hXYlo", 3, 0, 0},
  };
  for (const Case& c : kCases) {
    SetText("hello");
    text->SelStart = 1;
    text->SelStop = 3;
    text->CaretPos = 3;
    put(c.format, c.bytes);
    WORD key = 'V';
    text->KeyDown(key, ssCtrl);
    EXPECT_EQ(text->Text, c.text) << c.name;
    EXPECT_EQ(text->CharFormats.size(), c.text.size()) << c.name;
    EXPECT_EQ(text->CaretPos, c.caret) << c.name;
    EXPECT_EQ(text->SelStart, c.selStart) << c.name;
    EXPECT_EQ(text->SelStop, c.selStop) << c.name;
  }
}

TEST_F(TextControl, FontAndColourDialogsApplyToTheSelection) {
  Type("a");
  Press('B', {VK_CONTROL});
  Type("b");  // caret after the bold "b": the dialogs are preset from its format
  Press(VK_HOME, {VK_SHIFT});
  ASSERT_EQ(text->SelStop, 2);
  ASSERT_FALSE(text->FormatOf(0).SameAs(text->FormatOf(1)));
  const UINT_PTR timer = SetTimer(nullptr, 0, 200, PressOkInDialog);
  // The dialog is preset from the format before the caret; whatever font it then returns (the
  // platform may substitute the face) goes to every selected character.
  Press('F', {VK_CONTROL});
  Pump(20);
  EXPECT_TRUE(text->FormatOf(0).SameAs(text->FormatOf(1)));
  EXPECT_TRUE(text->FormatOf(1).SameAs(text->CurrentFormat));

  text->SetBackColorOfSelection(0x123456);
  text->SelStart = 0;
  text->SelStop = 1;
  text->SetBackColorOfSelection(0x00FF00);
  text->CaretPos = 2;
  text->SelStart = 0;
  text->SelStop = 2;
  text->CurrentFormat = text->FormatOf(1);
  Press('G', {VK_CONTROL});
  Pump(20);
  KillTimer(nullptr, timer);
  EXPECT_EQ(text->FormatOf(0).BackColor, 0x123456);
  EXPECT_EQ(text->FormatOf(1).BackColor, 0x123456);
}

TEST_F(TextControl, DoubleClickSelectsTheWordWithoutTrailingBlanks) {
  SetText("alpha beta  gamma");
  const POINT p = ScreenOfChar(8);  // inside "beta"
  SendMouse(0, p);
  Pump(2);
  SendMouse(MOUSEEVENTF_LEFTDOWN, p);
  SendMouse(MOUSEEVENTF_LEFTUP, p);
  Pump(2);
  SendMouse(MOUSEEVENTF_LEFTDOWN, p);
  SendMouse(MOUSEEVENTF_LEFTUP, p);
  Pump();
  EXPECT_EQ(text->SelStart, 6);
  EXPECT_EQ(text->SelStop, 10);
}

TEST_F(TextControl, ClickPlacesTheCaretAndShiftClickSelects) {
  SetText("alpha beta");
  int moves = 0;
  text->OnCursorMoved = [&](TObject*) { ++moves; };
  POINT p = ScreenOfChar(2);
  SendMouse(MOUSEEVENTF_LEFTDOWN, p);
  SendMouse(MOUSEEVENTF_LEFTUP, p);
  Pump();
  EXPECT_EQ(text->CaretPos, 2);
  p = ScreenOfChar(7);
  SendKey(VK_SHIFT, true);
  SendMouse(MOUSEEVENTF_LEFTDOWN, p);
  SendMouse(MOUSEEVENTF_LEFTUP, p);
  SendKey(VK_SHIFT, false);
  Pump();
  EXPECT_EQ(text->SelStart, 2);
  EXPECT_EQ(text->SelStop, 7);
  EXPECT_EQ(moves, 2);
}

// Keys and a drag that reach the control together, before it paints again, act as they do one by
// one: each is handled on the layout of the text as the one before left it.
TEST_F(TextControl, InputQueuedBeforeAPaintActsOnTheCurrentLayout) {
  // glyphs of one width, wide enough that a point one pixel into a character is on it
  ASSERT_TRUE(UseFixedWidthFace()) << "no fixed-width face is installed";
  HWND w = text->GetHandle();
  auto post = [&](UINT msg, WPARAM wp, LPARAM lp) { PostMessageA(w, msg, wp, lp); };
  auto keys = [&](std::initializer_list<WORD> vks) {
    for (WORD vk : vks) {
      post(WM_KEYDOWN, vk, 1);
      post(WM_KEYUP, vk, LPARAM(0xC0000001));
    }
  };
  struct Case {
    const char* name;
    int start;
    std::initializer_list<WORD> keys;
    int caret;
  };
  // "one two" on line 1, "three" on line 2, "four" on line 3
  const Case kCases[] = {{"Right then Home", 10, {VK_RIGHT, VK_HOME}, 8},
                         {"two Downs", 1, {VK_DOWN, VK_DOWN}, 15},
                         {"Left, Left, End", 11, {VK_LEFT, VK_LEFT, VK_END}, 13}};
  for (const Case& c : kCases) {
    SetText("one two\nthree\nfour");
    text->CaretPos = c.start;
    keys(c.keys);
    Pump();
    EXPECT_EQ(text->CaretPos, c.caret) << c.name;
  }
  // a press on character 1 dragged to character 5, in one burst
  SetText("alpha beta");
  auto at = [&](int i) { return MAKELPARAM(text->CharX[size_t(i)] + 1, text->CharY[size_t(i)] + 3); };
  const LPARAM from = at(1), to = at(5);
  post(WM_LBUTTONDOWN, MK_LBUTTON, from);
  post(WM_MOUSEMOVE, MK_LBUTTON, at(3));
  post(WM_MOUSEMOVE, MK_LBUTTON, to);
  post(WM_LBUTTONUP, 0, to);
  Pump();
  EXPECT_EQ(text->SelStart, 1);
  EXPECT_EQ(text->SelStop, 5);
  EXPECT_EQ(text->CaretPos, 5);
}

// A copy of millions of characters puts their text on the clipboard; their formats, which would take
// gigabytes, are left off rather than written past a block whose size wrapped.
TEST_F(TextControl, AHugeSelectionCopiesItsTextWithoutItsFormats) {
  TIETextControl* big = New<TIETextControl>(nullptr);  // never shown: nothing lays 15 M characters out
  constexpr size_t kCharacters = 15280000;
  big->Text.assign(kCharacters, 'a');
  big->Init();
  big->SelStart = 0;
  big->SelStop = int(kCharacters);
  big->CopyToClipboard();
  ASSERT_TRUE(OpenClipboard(nullptr));
  HGLOBAL h = GetClipboardData(CF_TEXT);
  ASSERT_NE(h, nullptr);
  EXPECT_GE(GlobalSize(h), kCharacters + 1);
  const char* p = static_cast<const char*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 'a');
  EXPECT_EQ(p[kCharacters - 1], 'a');
  EXPECT_EQ(p[kCharacters], 0);
  GlobalUnlock(h);
  EXPECT_FALSE(IsClipboardFormatAvailable(IETextMemoClipboardFormat));
  CloseClipboard();
  big->Free();
}

TEST_F(TextControl, AutoHeightGrowsWithTheTextAndNeverShrinks) {
  text->AutoHeight = true;
  const int h0 = text->GetHeight();
  for (int i = 0; i < 20; ++i) Press(VK_RETURN);
  Type("x");
  text->Repaint();
  Pump();
  const int grown = text->GetHeight();
  EXPECT_GT(grown, h0);
  EXPECT_GE(text->CharY[text->Text.size()] + text->CaretHeight, 0);
  EXPECT_LE(text->CaretY + text->CaretHeight, grown);
  for (int i = 0; i < 21; ++i) Press(VK_BACK);
  EXPECT_EQ(text->Text, "");
  EXPECT_EQ(text->GetHeight(), grown);
}

// ---- layout, drawn into a bitmap ----

// A paragraph ended by a line feed is drawn with the alignment the shortcut gave its characters.
TEST_F(TextControl, AParagraphEndedByALineFeedIsDrawnWithItsAlignment) {
  SetText("abc\ndef");
  const int left = text->CharX[0];
  ASSERT_EQ(text->CharX[4], left);
  int centred = 0;
  for (WORD key : {'E', 'R', 'L'}) {
    text->CaretPos = 1;  // in the first paragraph
    Press(key, {VK_CONTROL});
    text->Repaint();
    Pump();
    EXPECT_EQ(text->CharX[4], left) << char(key);  // the second paragraph keeps its alignment
    if (key == 'E') {
      centred = text->CharX[0];
      EXPECT_GT(centred, left + 50);
    } else if (key == 'R') {
      EXPECT_GT(text->CharX[0], centred + 50);
    } else {
      EXPECT_EQ(text->CharX[0], left);
    }
  }
}

class TextLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    text = New<TIETextControl>(nullptr);
    bitmap = new TBitmap();
    bitmap->SetPixelFormat(pf24bit);
    bitmap->SetSize(400, 300);
  }
  void TearDown() override {
    delete bitmap;
    text->Free();
  }
  void Lay(const std::string& s, int width, int height = 200, uint8_t align = 0) {
    text->Text = s;
    text->CharFormats.clear();
    text->Formats.clear();
    text->Alignment = align;
    text->Init();
    TIECanvas canvas(bitmap->Canvas(), false, false);
    text->DrawText(&canvas, 0, 0, width, height);
  }
  int Width(const std::string& s) {
    TCanvas* c = bitmap->Canvas();
    c->Font()->SetName(text->TextFont->GetName());
    c->Font()->SetHeight(text->TextFont->GetHeight());
    c->Font()->SetStyle(text->TextFont->GetStyle());
    int w = 0;
    for (char ch : s) w += c->TextWidth(std::string(1, ch));
    return w;
  }
  TIETextControl* text = nullptr;
  TBitmap* bitmap = nullptr;
};

TEST_F(TextLayout, WrapsAfterTheLastSpaceAndKeepsItAtTheLineEnd) {
  const std::string s = "aaaa bbbb";
  // room for "aaaa b" but not "aaaa bb": the box is W + 2 wide, W the text width
  const int box = Width("aaaa bb") + 2 + 2 - 1;
  Lay(s, box);
  EXPECT_EQ(text->CharY[4], text->CharY[0]);  // the space ends line 1
  EXPECT_GT(text->CharY[5], text->CharY[4]);  // "bbbb" starts line 2
  EXPECT_EQ(text->CharX[5], 1);               // at the box origin
}

TEST_F(TextLayout, AWordLongerThanTheBoxBreaksBeforeTheCharacterThatDoesNotFit) {
  Lay("abcdefghij", Width("abcd") + 5);
  EXPECT_EQ(text->CharY[3], text->CharY[0]);
  EXPECT_GT(text->CharY[4], text->CharY[3]);
  // a box narrower than any glyph still lays out one character per line
  Lay("abc", 3, 300);
  EXPECT_LT(text->CharY[0], text->CharY[1]);
  EXPECT_LT(text->CharY[1], text->CharY[2]);
}

TEST_F(TextLayout, RightAlignmentAndJustification) {
  const int box = 200, W = box - 2;
  Lay("abc  ", box, 100, 1);  // right: trailing blanks do not count
  EXPECT_EQ(text->CharX[2] + Width("c"), 1 + W - 1);

  const std::string s = "aa bb cc dd ee ff gg hh ii jj kk";
  Lay(s, Width("aa bb cc dd ") + 4, 200, 3);
  int lineEnd = 0;
  while (text->CharY[size_t(lineEnd + 1)] == text->CharY[0]) ++lineEnd;
  // the first line is stretched: its last visible character ends near the right edge
  const int lastVisible = lineEnd - 1;  // the line ends with a space
  EXPECT_GT(text->CharX[size_t(lastVisible)], 1 + Width("aa bb cc d") - 1);
  // the paragraph's last line is not
  const int n = int(s.size());
  EXPECT_EQ(text->CharX[size_t(n - 1)] - text->CharX[size_t(n - 2)], Width("k"));
}

// The gaps that justification opens inside a selection show the selection, at 1:1 and zoomed, also
// where characters of two formats meet: along the middle of the selected line no pixel keeps the white
// of the background.
TEST_F(TextLayout, JustifiedGapsInsideASelectionAreSelected) {
  const std::string s = "aa bb cc dd ee ff gg hh ii jj kk";
  const int box = Width("aa bb cc dd ") + 4;
  for (const double zoom : {1.0, 2.0}) {
    SCOPED_TRACE(zoom);
    text->TextFont->SetColor(clRed);  // selected: cyan on black
    text->TextBrush->SetStyle(bsClear);  // the text itself has no background of its own
    text->Text = s;
    text->CharFormats.clear();
    text->Formats.clear();
    text->Alignment = 3;
    text->ZoomFactor = zoom;
    text->Init();
    // "bb" in a format of its own: the line goes out in runs that meet in the gaps around it
    ASSERT_EQ(text->Formats.size(), 1u);
    text->Formats.push_back(text->Formats[0]);
    text->Formats[1].BackColor = 0x00FF00;
    text->Formats[0].RefCount -= 2;
    text->Formats[1].RefCount = 2;
    text->CharFormats[3] = text->CharFormats[4] = 1;
    int lineEnd = 1;
    {
      TIECanvas canvas(bitmap->Canvas(), false, false);
      text->DrawText(&canvas, 0, 0, box, 200);
      while (text->CharY[size_t(lineEnd)] == text->CharY[0]) ++lineEnd;
    }
    text->SelStart = 0;
    text->SelStop = lineEnd;
    TIECanvas canvas(bitmap->Canvas(), false, false);
    text->DrawText(&canvas, 0, 0, box, 200);
    GdiFlush();
    const int y = text->CharY[0] + text->CacheLineHeight[0] / 2;
    const int from = text->CharX[0], to = text->CharX[size_t(lineEnd - 2)];  // up to the last visible character
    ASSERT_GT(to - from, 20);
    int white = 0;
    for (int x = from; x < to; ++x) white += GetPixel(bitmap->Canvas()->GetHandle(), x, y) == RGB(255, 255, 255);
    EXPECT_EQ(white, 0) << "from " << from << " to " << to << " on row " << y;
  }
}

// Underline and strike-out run unbroken along a stretched line even where the text has no background
// of its own: the gaps justification opens carry them, also where the format changes from one
// character to the next and the line goes out in many runs.
TEST_F(TextLayout, JustifiedGapsCarryUnderlineAndStrikeOut) {
  const std::string s = "aa bb cc dd ee ff gg hh ii jj kk";
  const int box = Width("aa bb cc dd ") + 4;
  struct Case {
    int style;
    double zoom;
  };
  for (const Case c : {Case{fsUnderline, 1.0}, Case{fsUnderline, 2.0}, Case{fsStrikeOut, 1.0}, Case{fsStrikeOut, 2.0}}) {
    SCOPED_TRACE(::testing::Message() << "style " << c.style << " zoom " << c.zoom);
    text->TextFont->SetColor(clBlack);
    text->TextFont->SetStyle(c.style);
    text->TextBrush->SetStyle(bsClear);
    text->BackgroundBrush->SetColor(clWhite);
    text->BackgroundBrush->SetStyle(bsSolid);
    text->Text = s;
    text->CharFormats.clear();
    text->Formats.clear();
    text->Alignment = 3;
    text->ZoomFactor = c.zoom;
    text->Init();
    ASSERT_EQ(text->Formats.size(), 1u);
    ASSERT_EQ(text->Formats[0].BackStyle, uint8_t(bsClear));
    // every other character in a dark blue format of its own
    text->Formats.push_back(text->Formats[0]);
    text->Formats[1].Color = 0x800000;
    text->Formats[1].RefCount = 0;
    for (size_t i = 1; i < s.size(); i += 2) {
      text->CharFormats[i] = 1;
      --text->Formats[0].RefCount;
      ++text->Formats[1].RefCount;
    }
    TIECanvas canvas(bitmap->Canvas(), false, false);
    text->DrawText(&canvas, 0, 0, box, 200);
    GdiFlush();
    int lineEnd = 1;
    while (text->CharY[size_t(lineEnd)] == text->CharY[0]) ++lineEnd;
    const int from = text->CharX[0], to = text->CharX[size_t(lineEnd - 2)];  // up to the last visible character
    ASSERT_GT(to - from, int(20 * c.zoom));
    // some row of the first line is inked from the first glyph to the last: the line's rule
    const HDC dc = bitmap->Canvas()->GetHandle();
    int ruled = -1, longest = 0;
    for (int y = text->CharY[0]; y < text->CharY[0] + text->CacheLineHeight[0] && ruled < 0; ++y) {
      int run = 0;
      for (int x = from; x < to && GetPixel(dc, x, y) != RGB(255, 255, 255); ++x) ++run;
      longest = std::max(longest, run);
      if (run == to - from) ruled = y;
    }
    EXPECT_GE(ruled, 0) << "longest inked run " << longest << " of " << to - from;
  }
}

// FixedColors drops the format's colours, not its background style: a character with a solid
// background is still painted opaque, in the canvas's brush colour (the background brush's).
TEST_F(TextLayout, FixedColorsKeepsASolidBackgroundInTheCanvasColour) {
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed);
    bitmap->Canvas()->Brush()->SetColor(clWhite);
    bitmap->Canvas()->FillRect(RECT{0, 0, 400, 300});
    text->FixedColors = fixed;
    text->TextFont->SetColor(clBlack);
    text->BackgroundBrush->SetColor(0x00FF00);
    text->BackgroundBrush->SetStyle(bsClear);  // the box itself stays unpainted
    text->Text = "a  b";
    text->CharFormats.clear();
    text->Formats.clear();
    text->Init();
    ASSERT_EQ(text->Formats.size(), 1u);
    // the two spaces in a format of their own with a solid red background
    text->Formats.push_back(text->Formats[0]);
    text->Formats[1].BackColor = 0x0000FF;
    text->Formats[1].BackStyle = bsSolid;
    text->Formats[0].RefCount -= 2;
    text->Formats[1].RefCount = 2;
    text->CharFormats[1] = text->CharFormats[2] = 1;
    TIECanvas canvas(bitmap->Canvas(), false, false);
    text->DrawText(&canvas, 0, 0, 200, 100);
    GdiFlush();
    const HDC dc = bitmap->Canvas()->GetHandle();
    const COLORREF want = fixed ? RGB(0, 255, 0) : RGB(255, 0, 0);
    for (const int y : {text->CharY[1] + 1, text->CharY[1] + text->CacheLineHeight[1] - 2})
      for (int x = text->CharX[1]; x < text->CharX[3]; ++x) ASSERT_EQ(GetPixel(dc, x, y), want) << x << "," << y;
  }
}

// Zoomed, the positions come out doubled, however often the text is drawn again unchanged.
TEST_F(TextLayout, ZoomReportsDoubledPositions) {
  Lay("ab\ncd", 200);
  const int x1 = text->CharX[1], y3 = text->CharY[3], height = text->CaretHeight;
  text->ZoomFactor = 2;
  TIECanvas canvas(bitmap->Canvas(), false, false);
  for (int i = 0; i < 10; ++i) {
    text->DrawText(&canvas, 0, 0, 200, 100);
    EXPECT_EQ(text->CharX[1], 2 * x1) << i;
    EXPECT_EQ(text->CharY[3], 2 * y3) << i;
    EXPECT_NEAR(text->CaretHeight, 2 * height, 1) << i;
  }
}

TEST_F(TextLayout, CollectTextStopsAtTheBoxBottom) {
  text->CollectText = true;
  Lay("one\ntwo\nthree\nfour", 200, 10000);
  EXPECT_EQ(text->CollectedText, "one\ntwo\nthree\nfour\n");
  const int lineHeight = text->CacheLineHeight[0];
  text->Text = "one\ntwo";
  text->Init();
  TIECanvas canvas(bitmap->Canvas(), false, false);
  text->DrawText(&canvas, 0, 0, 200, lineHeight + 3);
  EXPECT_EQ(text->CollectedText, "one\n");
}

TEST(TextFormat, RecordIsWrittenFieldByField) {
  TIETextFormat f;
  f.RefCount = 7;
  f.FontName = "Courier";
  f.FontHeight = -13;
  f.FontStyle = 5;
  f.Color = 0x010203;
  f.BackColor = 0x0A0B0C;
  f.BackStyle = 1;
  f.Alignment = 3;
  uint8_t r[280];
  std::memset(r, 0xEE, sizeof r);
  f.WriteRecord(r);
  const uint8_t head[] = {7, 0, 0, 0, 7, 'C', 'o', 'u', 'r', 'i', 'e', 'r'};
  EXPECT_EQ(std::memcmp(r, head, sizeof head), 0);
  const uint8_t tail[] = {0xF3, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 3, 2, 1, 0, 0x0C, 0x0B, 0x0A, 0, 1, 3, 0, 0};
  EXPECT_EQ(std::memcmp(r + 260, tail, sizeof tail), 0);
  TIETextFormat g;
  g.ReadRecord(r);
  EXPECT_TRUE(g.SameAs(f));
  EXPECT_EQ(g.RefCount, 7);
}

}  // namespace

// Drawn alone at a zoom of 200, a text whose format list names fonts of any height (an application
// sets them as it likes) still shows: what a glyph may reach past its line is not taken beyond 32 bits.
TEST_F(TextLayout, ADrawingAtAZoomOf200ShowsItsTextWhateverHeightsItsFormatsName) {
  bitmap->Canvas()->Brush()->SetColor(clWhite);
  bitmap->Canvas()->FillRect(RECT{0, 0, 400, 300});
  TIETextBox box;
  box.Defaults.FontName = "Arial";
  box.Defaults.FontHeight = -1;
  box.Defaults.Color = clBlack;
  box.BackgroundStyle = bsClear;
  box.ZoomFactor = 200;
  std::vector<TIETextFormat> formats{box.Defaults, box.Defaults};
  formats[1].FontHeight = INT_MIN;  // named by no character
  const std::string s = "WWW";
  const std::vector<int32_t> chars(s.size() + 1, 0);
  TIECanvas canvas(bitmap->Canvas(), false, false);
  TIETextLayout layout(s, int(s.size()), chars, formats, formats[0], box.Defaults, box);
  layout.Draw(&canvas, 0, 0, 20, 20);
  GdiFlush();
  const HDC dc = bitmap->Canvas()->GetHandle();
  int inked = 0;
  for (int y = 0; y < 300; y += 2)
    for (int x = 0; x < 400; x += 2) inked += (GetPixel(dc, x, y) & 0xFFFFFF) != 0xFFFFFF;
  EXPECT_GT(inked, 0);
}
