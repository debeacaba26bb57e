// Buttons, dialog keys, glyph buttons, images, the default exception handler and the round trip of a
// form with controls through the layout writer and reader.
#include <windows.h>

#include <gtest/gtest.h>
#include <imm.h>

#include "failingalloc.h"
#include "formfixture.h"

#include "uibuttons.h"
#include "uicomctrls.h"
#include "uifiler.h"
#include "uiforms.h"
#include "uimenus.h"
#include "uithemes.h"

using namespace ui;

namespace {

// Callbacks of the system use its calling convention, which lambdas do not have on x86.
std::string boxText;
// Callback for EnumChildWindows: it reads each child's text into a zero-filled 256-byte buffer and
// keeps the one that contains "not a number". It returns TRUE, so the enumeration goes on over
// every child. Text longer than the buffer is cut short.
BOOL CALLBACK ReadBoxText(HWND h, LPARAM) {
  char text[256] = {};
  GetWindowTextA(h, text, sizeof text);
  if (strstr(text, "not a number")) boxText = text;
  return TRUE;
}
// Thread timer callback, run by the message box's own modal loop while BM_CLICK is still blocked
// inside SendMessageA. If the box is not up yet, it returns with the timer alive and tries again
// on the next tick. Once the box is found, it reads the text, kills its own timer by id and posts
// IDOK so the box's loop closes it.
void CALLBACK CloseMessageBox(HWND, UINT, UINT_PTR id, DWORD) {
  HWND box = VisibleDialogBox();
  if (!box) return;
  EnumChildWindows(box, ReadBoxText, 0);
  KillTimer(nullptr, id);
  PostMessageA(box, WM_COMMAND, IDOK, 0);
}

using ControlsTest = FormFixture;

// The character is UTF-16 at every value, the caption is in the system code page.
TEST(Accelerators, CharacterIsReadAsUtf16) {
  // One call to IsAccel: the character value, the caption with its '&' marker, and whether the
  // test expects a match.
  struct Case {
    unsigned code;
    const char* caption;
    bool accel;
  };
  // Under code page 1252, 0x20AC converts to byte 0x80 and matches "&\x80". A bare 0x80 read as
  // UTF-16 is a different character and must not match. 0x0436 has no byte in 1252, so it never
  // matches "&6". 0xE9 converts to byte 0xE9 and matches.
  const Case kCases[] = {{'f', "&File", true},       {'F', "&file", true},      {'x', "&File", false},
                         {0x20AC, "&\x80 sign", true}, {0x80, "&\x80 sign", false}, {0x0436, "&6 six", false},
                         {0xE9, "&\xE9t\xE9", true}};
  if (GetACP() != 1252) GTEST_SKIP() << "captions written in the Western code page";
  // Streaming c.code names the failing case in the test output.
  for (const Case& c : kCases) EXPECT_EQ(IsAccel(c.code, c.caption), c.accel) << c.code;
}

TEST_F(ControlsTest, EnterPressesTheDefaultButtonAndEscapeTheCancelButton) {
  // The edit takes the focus, so Enter and Escape go to a control that is neither button. The form
  // has to route them to the default and cancel buttons.
  TEdit* edit = Add<TEdit>(8, 8, 100, 21);
  TButton* ok = Add<TButton>(8, 40, 75, 25);
  TButton* cancel = Add<TButton>(90, 40, 75, 25);
  ok->SetDefault(true);
  cancel->SetCancel(true);
  std::vector<std::string> clicks;
  ok->OnClick = [&](TObject*) { clicks.push_back("ok"); };
  cancel->OnClick = [&](TObject*) { clicks.push_back("cancel"); };
  form->Show();
  edit->SetFocus();
  Pump();
  // Posted rather than sent, so the key goes through the application's message loop in Pump, where
  // dialog keys are handled. An lParam of 1 is a repeat count of one.
  PostMessageA(edit->GetHandle(), WM_KEYDOWN, VK_RETURN, 1);
  Pump();
  PostMessageA(edit->GetHandle(), WM_KEYDOWN, VK_ESCAPE, 1);
  Pump();
  // Enter clicks the default button first, then Escape clicks the cancel button, in that order.
  EXPECT_EQ((std::vector<std::string>{"ok", "cancel"}), clicks);
  // A real click on the button's window.
  SendMessageA(ok->GetHandle(), BM_CLICK, 0, 0);
  // BM_CLICK goes straight to the button window, bypassing the key path, and adds a third click.
  EXPECT_EQ(3u, clicks.size());
}

// The loop reads every message in its wide form: an 8-bit control still gets its characters in the
// system code page, as the loop's notification and as its window's own character.
TEST_F(ControlsTest, LoopGivesAnEightBitControlCodePageCharacters) {
  if (GetACP() != 1252) GTEST_SKIP() << "the euro sign's byte is the Western code page's";
  TEdit* edit = Add<TEdit>(8, 8, 100, 21);
  std::string notified, typed;
  edit->OnKeyPress = [&](TObject*, char& key) { typed += key; };
  // The previous WindowProc is kept so the hook can chain to it. It is put back before the locals
  // that the lambda captures by reference go out of scope.
  const TWndMethod previous = edit->WindowProc;
  edit->WindowProc = TWndMethod([&](TMessage& m) {
    // For CN_CHAR the character arrives in WParam, already converted to a code page byte.
    if (m.Msg == CN_CHAR) notified += static_cast<char>(m.WParam);
    previous(m);
  });
  form->Show();
  // The edit's window must be an ANSI window, or no wide-to-code-page conversion would be
  // exercised.
  ASSERT_FALSE(IsWindowUnicode(edit->GetHandle()));
  // Sent as wide characters: the euro sign should become byte 0x80, 'a' stays 'a', and 0x0436 has
  // no 1252 byte, so the test expects '?'.
  for (wchar_t c : {L'\u20AC', L'a', L'\u0436'}) PostMessageW(edit->GetHandle(), WM_CHAR, c, 1);
  Pump();
  edit->WindowProc = previous;
  // The notification, the key event and the edit's own text must all agree, byte for byte.
  EXPECT_EQ(notified, "\x80" "a?");
  EXPECT_EQ(typed, "\x80" "a?");
  EXPECT_EQ(edit->GetText(), "\x80" "a?");
}

TEST_F(ControlsTest, ButtonModalResultEndsTheModalLoop) {
  // The dialog is owned by the fixture's form, so the fixture's teardown reaches it too.
  TForm* dlg = TCustomForm::CreateNew<TForm>(form);
  TButton* b = New<TButton>(dlg);
  b->SetParent(dlg);
  b->SetModalResult(mrOk);
  // The timer is owned by the dialog and fires every 20 ms while ShowModal's loop runs.
  TTimer* t = New<TTimer>(dlg);
  t->SetInterval(20);
  t->OnTimer = [&](TObject*) {
    // The timer is disabled first, so a later tick cannot click again after the dialog has begun
    // closing.
    t->SetEnabled(false);
    SendMessageA(b->GetHandle(), BM_CLICK, 0, 0);
  };
  // ShowModal returns whatever modal result the clicked button carries; here that is mrOk.
  EXPECT_EQ(mrOk, dlg->ShowModal());
}

TEST_F(ControlsTest, KeyHandlerCanChangeOrSwallowTheKey) {
  TEdit* edit = Add<TEdit>(8, 8, 100, 21);
  edit->OnKeyPress = [](TObject*, char& key) {
    // Writing to key replaces the character, and writing zero swallows it.
    if (key == 'a') key = 'b';
    if (key == 'x') key = 0;
  };
  form->Show();
  // The characters are sent directly, so each one is handled before SendMessageA returns and no
  // Pump is needed.
  SendMessageA(edit->GetHandle(), WM_CHAR, 'a', 1);
  SendMessageA(edit->GetHandle(), WM_CHAR, 'x', 1);
  SendMessageA(edit->GetHandle(), WM_CHAR, 'c', 1);
  // 'a' was replaced by 'b', 'x' was dropped and 'c' passed through unchanged.
  EXPECT_EQ("bc", edit->GetText());
  // The form sees keys first when it asks for them.
  int previewed = 0;
  form->SetKeyPreview(true);
  form->OnKeyPress = [&](TObject*, char& key) {
    ++previewed;
    // With KeyPreview on, the form's handler runs before the edit's. Zeroing 'q' here should keep
    // it out of the text.
    if (key == 'q') key = 0;
  };
  SendMessageA(edit->GetHandle(), WM_CHAR, 'q', 1);
  EXPECT_EQ(1, previewed);
  EXPECT_EQ("bc", edit->GetText());
}

TEST_F(ControlsTest, DefaultHandlerShowsTheErrorTextInAMessageBox) {
  TButton* b = Add<TButton>(8, 8, 75, 25);
  // The exception leaves the OnClick handler and reaches the application's default handling.
  b->OnClick = [](TObject*) { throw EConvertError("'abc' is not a number"); };
  b->SetCaption("Throw");
  form->Show();
  // The message box is modal: a timer of this thread finds it and reads and closes it.
  boxText.clear();
  // A thread timer with no window, so its ticks are dispatched by any loop on this thread,
  // including the message box's. The 50 ms period gives the box time to appear.
  UINT_PTR timer = SetTimer(nullptr, 0, 50, CloseMessageBox);
  SendMessageA(b->GetHandle(), BM_CLICK, 0, 0);
  // The timer is killed again in case the callback never found a box.
  KillTimer(nullptr, timer);
  // The expected text ends in a period that the thrown message does not have.
  EXPECT_EQ("'abc' is not a number.", boxText);
  // An abort is silent: no box, no handler call.
  int calls = 0;
  // The handler is set only now, so the first exception above went to the default message box.
  Application->OnException = [&](TObject*, const std::exception&) { ++calls; };
  // Abort raises the silent exception, which must reach neither the box nor OnException.
  b->OnClick = [](TObject*) { Abort(); };
  SendMessageA(b->GetHandle(), BM_CLICK, 0, 0);
  EXPECT_EQ(0, calls);
}

TEST_F(ControlsTest, SpeedButtonClicksAndPaintsItsGlyph) {
  TSpeedButton* sb = Add<TSpeedButton>(10, 10, 40, 30);
  // The glyph is 16x16, with a red square from 2 to 14 on each axis. The rest keeps the bitmap's
  // initial fill.
  sb->GetGlyph()->SetPixelFormat(pf24bit);
  sb->GetGlyph()->SetWidth(16);
  sb->GetGlyph()->SetHeight(16);
  sb->GetGlyph()->Canvas()->Brush()->SetColor(clRed);
  sb->GetGlyph()->Canvas()->FillRect(RECT{2, 2, 14, 14});
  int clicks = 0;
  sb->OnClick = [&](TObject*) { ++clicks; };
  form->Show();
  Pump();
  // Mouse messages on the parent reach the windowless button.
  SendMessageA(form->GetHandle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(20, 20));
  SendMessageA(form->GetHandle(), WM_LBUTTONUP, 0, MAKELPARAM(20, 20));
  EXPECT_EQ(1, clicks);
  // Paint into a bitmap through the same code the parent uses.
  TBitmap shot;
  shot.SetPixelFormat(pf24bit);
  shot.SetWidth(40);
  shot.SetHeight(30);
  // The bitmap is the button's own size, 40x30, so PaintTo draws it at the origin.
  sb->PaintTo(shot.Canvas()->GetHandle());
  // If the glyph is centred it starts at ((40-16)/2, (30-16)/2) = (12, 7). Its red square then
  // covers 14..26 by 9..21, which contains (20, 15).
  EXPECT_EQ(RGB(255, 0, 0), static_cast<COLORREF>(shot.Canvas()->GetPixel(20, 15)));  // glyph centred
  EXPECT_NE(RGB(255, 0, 0), static_cast<COLORREF>(shot.Canvas()->GetPixel(1, 1)));    // frame
}

TEST_F(ControlsTest, ImageDrawsItsPictureStretched) {
  TImage* img = Add<TImage>(0, 0, 40, 20);
  TBitmap* b = img->GetPicture()->Bitmap();
  b->SetPixelFormat(pf24bit);
  b->SetWidth(4);
  b->SetHeight(2);
  // Only the bottom-right source pixel, (3, 1), is blue.
  b->Canvas()->SetPixel(3, 1, RGB(0, 0, 255));
  // Stretching 4x2 onto 40x20 makes each source pixel a 10x10 block. Target (39, 19) then maps
  // back to source (3, 1), and (0, 0) maps to the untouched pixel (0, 0).
  img->SetStretch(true);
  TBitmap shot;
  shot.SetPixelFormat(pf24bit);
  shot.SetWidth(40);
  shot.SetHeight(20);
  img->PaintTo(shot.Canvas()->GetHandle());
  EXPECT_EQ(RGB(0, 0, 255), static_cast<COLORREF>(shot.Canvas()->GetPixel(39, 19)));
  // The test expects an untouched pixel of the new bitmap to read white.
  EXPECT_EQ(RGB(255, 255, 255), static_cast<COLORREF>(shot.Canvas()->GetPixel(0, 0)));
}

TEST_F(ControlsTest, BitBtnKindAndOwnerDraw) {
  TBitBtn* bb = Add<TBitBtn>(10, 10, 90, 30);
  // The kind alone is expected to set the caption, the modal result and the Cancel flag.
  bb->SetKind(bkCancel);
  EXPECT_EQ("Cancel", bb->GetCaption());
  EXPECT_EQ(mrCancel, bb->GetModalResult());
  EXPECT_TRUE(bb->GetCancel());
  form->Show();
  // BS_TYPEMASK keeps only the button-type bits of the style, which must say owner-drawn.
  EXPECT_EQ(BS_OWNERDRAW, GetWindowLongPtrA(bb->GetHandle(), GWL_STYLE) & BS_TYPEMASK);
  int clicks = 0;
  bb->OnClick = [&](TObject*) { ++clicks; };
  SendMessageA(bb->GetHandle(), BM_CLICK, 0, 0);
  EXPECT_EQ(1, clicks);
  // The owner-draw paint path runs at once, with no assertion: it only has to complete.
  RedrawWindow(bb->GetHandle(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  (void)ThemeServices().ThemesEnabled();  // answers without a theme library too
}

TEST_F(ControlsTest, ChildrenFollowTheirParentsFontAndColourUntilGivenTheirOwn) {
  TPanel* panel = Add<TPanel>(0, 0, 200, 100);
  // The label is owned by the form but parented by the panel. Font and colour follow the parent,
  // not the owner.
  TLabel* label = New<TLabel>(form);
  label->SetParent(panel);
  TEdit* edit = New<TEdit>(form);
  edit->SetParent(panel);
  form->Show();
  // These are changed after Show, so the change must also reach windows that already exist.
  form->GetFont()->SetName("Courier New");
  form->SetColor(clYellow);
  EXPECT_EQ("Courier New", panel->GetFont()->GetName());
  EXPECT_EQ("Courier New", label->GetFont()->GetName());
  EXPECT_EQ("Courier New", edit->GetFont()->GetName());
  // The edit's window must hold the same HFONT that the control's font object reports.
  EXPECT_EQ(edit->GetFont()->GetHandle(), reinterpret_cast<HFONT>(SendMessageA(edit->GetHandle(), WM_GETFONT, 0, 0)));
  EXPECT_EQ(clYellow, panel->GetColor());
  EXPECT_EQ(clYellow, label->GetColor());
  EXPECT_NE(clYellow, edit->GetColor());  // edits keep the window colour
  // Giving the label its own font clears ParentFont. Later changes to the form's font then pass it
  // by, while the edit keeps following.
  label->GetFont()->SetName("Arial");
  EXPECT_FALSE(label->GetParentFont());
  form->GetFont()->SetName("Times New Roman");
  EXPECT_EQ("Arial", label->GetFont()->GetName());
  EXPECT_EQ("Times New Roman", edit->GetFont()->GetName());
}

TEST_F(ControlsTest, FormWithControlsRoundTripsThroughTheWriter) {
  // The reader needs the form's class registered to create the root object named in the stream.
  RegisterClass(&TForm::StaticClassInfo);
  TEdit* e = Add<TEdit>(5, 6, 70, 21);
  e->SetName("Edit1");
  e->SetText("text");
  e->SetMaxLength(12);
  TListView* lv = Add<TListView>(5, 40, 200, 100);
  lv->SetName("List1");
  lv->SetViewStyle(vsReport);
  lv->GetColumns()->Add()->SetCaption("One");
  TListItem* it = lv->GetItems()->Add();
  it->SetCaption("row");
  it->SubItems()->Add("sub");
  TUpDown* ud = Add<TUpDown>(80, 6, 17, 21);
  ud->SetName("Up1");
  // The associate is a reference to another component, which must be resolved to the copy's edit
  // when the stream is read.
  ud->SetAssociate(e);
  TMainMenu* menu = New<TMainMenu>(form);
  menu->SetName("Menu1");
  // The menu item is owned by the form and named, so it is written as a component in its own
  // right.
  TMenuItem* file = New<TMenuItem>(form);
  file->SetName("File1");
  file->SetCaption("&File");
  menu->Items()->Add(file);
  form->SetMenu(menu);
  TTimer* timer = New<TTimer>(form);
  timer->SetName("Timer1");
  timer->SetInterval(250);
  timer->SetEnabled(false);
  TSpeedButton* sb = Add<TSpeedButton>(120, 6, 23, 22);
  sb->SetName("Speed1");
  sb->GetGlyph()->SetPixelFormat(pf24bit);
  sb->GetGlyph()->SetWidth(16);
  sb->GetGlyph()->SetHeight(16);
  // One distinct pixel shows that the glyph's pixel data, and not only its size, goes through the
  // stream.
  sb->GetGlyph()->Canvas()->SetPixel(5, 6, RGB(9, 8, 7));
  form->SetName("RoundForm");
  form->SetCaption("Round");
  TMemoryStream ms;
  WriteComponentToStream(&ms, form);
  // The stream is rewound so the reader starts at the data the writer produced.
  ms.SetPosition(0);
  auto* copy = static_cast<TForm*>(ReadComponentFromStream(&ms, nullptr));
  ASSERT_TRUE(copy->Is<TForm>());
  auto* e2 = As<TEdit>(copy->FindComponent("Edit1"));
  auto* lv2 = As<TListView>(copy->FindComponent("List1"));
  auto* ud2 = As<TUpDown>(copy->FindComponent("Up1"));
  ASSERT_TRUE(e2 && lv2 && ud2);
  // The copy's controls must be parented by the copy, not by the fixture's form.
  EXPECT_EQ(copy, e2->GetParent());
  EXPECT_EQ("text", e2->GetText());
  EXPECT_EQ(12, e2->GetMaxLength());
  EXPECT_EQ(70, e2->GetWidth());
  EXPECT_EQ(vsReport, lv2->GetViewStyle());
  ASSERT_EQ(1, lv2->GetColumns()->Count());
  EXPECT_EQ("One", lv2->GetColumns()->Items(0)->GetCaption());
  ASSERT_EQ(1, lv2->GetItems()->Count());
  EXPECT_EQ("sub", lv2->GetItems()->Item(0)->SubItems()->Get(0));
  // The link must point at the copy's edit, e2, and not at the original e.
  EXPECT_EQ(e2, ud2->GetAssociate());
  EXPECT_EQ("Round", copy->GetCaption());
  auto* menu2 = As<TMainMenu>(copy->FindComponent("Menu1"));
  auto* timer2 = As<TTimer>(copy->FindComponent("Timer1"));
  ASSERT_TRUE(menu2 && timer2);
  EXPECT_EQ(menu2, copy->GetMenu());
  ASSERT_EQ(1, menu2->Items()->Count());
  EXPECT_EQ("&File", menu2->Items()->Items(0)->GetCaption());
  EXPECT_EQ(250, timer2->GetInterval());
  auto* sb2 = As<TSpeedButton>(copy->FindComponent("Speed1"));
  ASSERT_TRUE(sb2);
  ASSERT_EQ(16, sb2->GetGlyph()->GetWidth());
  EXPECT_EQ(RGB(9, 8, 7), static_cast<COLORREF>(sb2->GetGlyph()->Canvas()->GetPixel(5, 6)));
  EXPECT_FALSE(timer2->GetEnabled());
  // The copy was made by the reader in this test, so the test frees it here.
  copy->Free();
}

}  // namespace

// ---- anchors, constraints, drag and drop, docking, window styles ----

namespace {

// Sends a mouse message to `target` at the screen point `screen`.
void MouseAt(HWND target, UINT msg, POINT screen) {
  // Mouse messages carry client coordinates, so the screen point is first mapped into the target's
  // client area. wParam reports the left button held, except on button-up.
  ScreenToClient(target, &screen);
  SendMessageA(target, msg, msg == WM_LBUTTONUP ? 0 : MK_LBUTTON, MAKELPARAM(screen.x, screen.y));
}

std::string Describe(TObject* o, TControl* a, TControl* b) {
  // Turns an event's object into a short name for the log: "a", "b", "other" for an unknown
  // non-null object, or "none".
  return o == a ? "a" : o == b ? "b" : o ? "other" : "none";
}

}  // namespace

TEST_F(ControlsTest, AnchoredControlsFollowTheEdgesTheyAreAnchoredTo) {
  const TAnchors L = AnchorSet(akLeft), T = AnchorSet(akTop), R = AnchorSet(akRight), B = AnchorSet(akBottom);
  struct Case {
    TAnchors anchors;
    const char* name;
  } const kCases[] = {{L | T, "left top"}, {L | T | R, "left right"}, {T | R, "right"}, {T, "neither"}, {L | B, "bottom"}};
  std::vector<TEdit*> edits;
  for (const Case& c : kCases) {
    // Each edit is 100 wide at x = 110, stacked 30 pixels apart.
    TEdit* e = Add<TEdit>(110, 10 + 30 * static_cast<int>(edits.size()), 100, 21);
    e->SetAnchors(c.anchors);
    edits.push_back(e);
  }
  form->Show();
  Pump();
  const RECT before = form->GetClientRect();
  std::vector<RECT> start;
  for (TEdit* e : edits) start.push_back(e->BoundsRect());
  form->SetBounds(form->GetLeft(), form->GetTop(), form->GetWidth() + 100, form->GetHeight() + 40);
  Pump();
  const RECT after = form->GetClientRect();
  const int dw = after.right - before.right, dh = after.bottom - before.bottom;
  ASSERT_EQ(100, dw);
  for (size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    const RECT s = start[i], now = edits[i]->BoundsRect();
    const TAnchors a = kCases[i].anchors;
    // Anchored right: the right edge moves with the form. Left only: it stays. Neither: the width
    // of 100 is kept from the new left edge.
    const int right = (a & R) ? s.right + dw : ((a & L) ? s.right : now.left + 100);
    // With neither horizontal anchor, the centre at 160 scales with the client width. For example,
    // a client width going from 300 to 400 gives MulDiv(160, 400, 300) = 213, so left = 213 - 50 =
    // 163.
    EXPECT_EQ((a & R) && !(a & L) ? s.left + dw : (a & L) ? s.left : MulDiv(160, after.right, before.right) - 50, now.left);
    EXPECT_EQ(right, now.right);
    // The "bottom" case has no top anchor, so it moves down by dh. Every other case keeps its top.
    EXPECT_EQ((a & B) ? s.top + dh : s.top, now.top);
    // The window itself is where the control says.
    RECT w;
    GetWindowRect(edits[i]->GetHandle(), &w);
    // The window rectangle is in screen coordinates. Mapping its two corners into the form's
    // client area makes it comparable with BoundsRect.
    MapWindowPoints(nullptr, form->GetHandle(), reinterpret_cast<POINT*>(&w), 2);
    EXPECT_EQ(now.right, w.right);
  }
  // The right distance of the edit anchored on both sides is kept exactly.
  EXPECT_EQ(before.right - start[1].right, after.right - edits[1]->BoundsRect().right);
  // Shrinking back gives the first bounds again.
  form->SetBounds(form->GetLeft(), form->GetTop(), form->GetWidth() - 100, form->GetHeight() - 40);
  for (size_t i = 0; i < edits.size(); ++i) {
    const RECT s = start[i], now = edits[i]->BoundsRect();
    EXPECT_TRUE(EqualRect(&s, &now)) << kCases[i].name;
  }
}

TEST_F(ControlsTest, ConstrainedPanelStopsAtItsLimitsWhicheverWayItIsSized) {
  TPanel* p = Add<TPanel>(10, 10, 100, 50);
  p->SetAnchors(AnchorSet(akLeft) | AnchorSet(akTop) | AnchorSet(akRight));
  p->GetConstraints()->SetMaxWidth(200);
  p->GetConstraints()->SetMinHeight(40);
  form->Show();
  // The setter clamps 300 to the maximum width of 200.
  p->SetWidth(300);
  EXPECT_EQ(200, p->GetWidth());
  // A size from outside the library.
  SetWindowPos(p->GetHandle(), nullptr, 0, 0, 350, 20, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT w;
  GetWindowRect(p->GetHandle(), &w);
  EXPECT_EQ(200, w.right - w.left);
  EXPECT_EQ(40, w.bottom - w.top);
  EXPECT_EQ(40, p->GetHeight());
  // Growing the form pulls the anchored panel only up to its maximum.
  p->SetWidth(150);
  // The right anchor alone would stretch the panel to 150 + 300. The maximum width holds it at
  // 200.
  form->SetWidth(form->GetWidth() + 300);
  EXPECT_EQ(200, p->GetWidth());
  // The events can refuse a size or move the limits.
  int asked = 0;
  p->OnCanResize = [&](TObject*, int&, int& h, bool& resize) {
    ++asked;
    // Only heights up to 100 are allowed, so the request for 120 is refused and the height stays
    // at 40.
    resize = h <= 100;
  };
  p->SetHeight(120);
  EXPECT_EQ(40, p->GetHeight());
  EXPECT_EQ(1, asked);
  // The event raises the maximum width to 250 for this resize only.
  p->OnConstrainedResize = [](TObject*, int&, int&, int& maxW, int&) { maxW = 250; };
  p->SetWidth(300);
  EXPECT_EQ(250, p->GetWidth());
  // A new limit applies at once.
  p->OnConstrainedResize = nullptr;
  p->GetConstraints()->SetMaxWidth(180);
  EXPECT_EQ(180, p->GetWidth());
}

TEST_F(ControlsTest, DragFromOneControlToAnotherRunsTheEventsInOrder) {
  TEdit* a = Add<TEdit>(10, 10, 100, 21);
  a->SetDragMode(dmAutomatic);
  TPanel* b = Add<TPanel>(150, 60, 120, 80);
  TLabel* refusing = Add<TLabel>(10, 150, 100, 30);
  // AutoSize off keeps the label 100x30, so the point (5, 5) used later surely lands on it.
  refusing->SetAutoSize(false);
  refusing->OnDragOver = [](TObject*, TObject*, int, int, TDragState, bool& accept) { accept = false; };
  std::vector<std::string> log;
  HCURSOR overB = nullptr, overRefusing = nullptr;
  a->OnStartDrag = [&](TObject* sender, TDragObject*&) { log.push_back("start " + Describe(sender, a, b)); };
  b->OnDragOver = [&](TObject*, TObject* source, int x, int y, TDragState state, bool& accept) {
    // Indexed by the TDragState value, so the names must follow the enum's order.
    static const char* kState[] = {"enter", "leave", "move"};
    log.push_back(std::string("over ") + kState[state] + " " + Describe(source, a, b) + " " + std::to_string(x) + "," +
                  std::to_string(y));
    accept = true;
  };
  b->OnDragDrop = [&](TObject* sender, TObject* source, int x, int y) {
    log.push_back("drop on " + Describe(sender, a, b) + " from " + Describe(source, a, b) + " " + std::to_string(x) +
                  "," + std::to_string(y));
  };
  a->OnEndDrag = [&](TObject* sender, TObject* target, int x, int y) {
    log.push_back("end " + Describe(sender, a, b) + " on " + Describe(target, a, b) + " " + std::to_string(x) + "," +
                  std::to_string(y));
  };
  form->Show();
  Pump();
  HWND h = a->GetHandle();
  MouseAt(h, WM_LBUTTONDOWN, a->ClientToScreen(POINT{5, 5}));
  EXPECT_TRUE(a->Dragging());
  MouseAt(h, WM_MOUSEMOVE, a->ClientToScreen(POINT{6, 6}));  // within the threshold: nothing yet
  MouseAt(h, WM_MOUSEMOVE, b->ClientToScreen(POINT{20, 30}));
  // GetCursor reads the cursor that the drag has just set over an accepting target.
  overB = GetCursor();
  MouseAt(h, WM_MOUSEMOVE, refusing->ClientToScreen(POINT{5, 5}));
  overRefusing = GetCursor();
  MouseAt(h, WM_MOUSEMOVE, b->ClientToScreen(POINT{22, 31}));
  MouseAt(h, WM_LBUTTONUP, b->ClientToScreen(POINT{22, 31}));
  EXPECT_FALSE(a->Dragging());
  // The leave entry carries the point over the label, given in b's client coordinates.
  const POINT left = b->ScreenToClient(refusing->ClientToScreen(POINT{5, 5}));
  // Every event reports client coordinates of the target. Returning to b gives a new enter before
  // the move.
  const std::vector<std::string> expected{"start a",
                                          "over enter a 20,30",
                                          "over leave a " + std::to_string(left.x) + "," + std::to_string(left.y),
                                          "over enter a 22,31",
                                          "over move a 22,31",
                                          "drop on b from a 22,31",
                                          "end a on b 22,31"};
  EXPECT_EQ(expected, log);
  // Over a target that accepts, the drag cursor is shown; over one that refuses, the no-drop
  // cursor.
  EXPECT_EQ(Screen->GetCursors(crDrag), overB);
  EXPECT_EQ(Screen->GetCursors(crNoDrop), overRefusing);

  // Released where nobody accepts: no drop, the source hears of no target.
  log.clear();
  MouseAt(h, WM_LBUTTONDOWN, a->ClientToScreen(POINT{5, 5}));
  MouseAt(h, WM_MOUSEMOVE, refusing->ClientToScreen(POINT{5, 5}));
  MouseAt(h, WM_LBUTTONUP, refusing->ClientToScreen(POINT{5, 5}));
  // With no target, the end event reports the release point in the source's own client
  // coordinates.
  const POINT onSource = a->ScreenToClient(refusing->ClientToScreen(POINT{5, 5}));
  EXPECT_EQ((std::vector<std::string>{"start a", "end a on none " + std::to_string(onSource.x) + "," +
                                                     std::to_string(onSource.y)}),
            log);
}

TEST_F(ControlsTest, ControlDocksIntoADockSiteAndItsOldSiteMayKeepIt) {
  TPanel* site1 = Add<TPanel>(10, 10, 120, 150);
  site1->SetDockSite(true);
  TPanel* site2 = Add<TPanel>(170, 10, 120, 150);
  site2->SetDockSite(true);
  site2->SetUseDockManager(true);
  TButton* client = New<TButton>(form);
  client->SetParent(site1);
  client->SetBounds(5, 5, 80, 25);
  // Dock kind makes the automatic drag a docking drag rather than a plain drag and drop.
  client->SetDragKind(dkDock);
  client->SetDragMode(dmAutomatic);
  std::vector<std::string> log;
  bool allowUnDock = true;
  // The old site decides whether it lets the client go. allowUnDock switches that between the two
  // drags.
  site1->OnUnDock = [&](TObject*, TControl* c, TWinControl* target, bool& allow) {
    log.push_back(std::string("undock ") + (c == client ? "client" : "?") + (target == site2 ? " to site2" : " ?"));
    allow = allowUnDock;
  };
  site2->OnGetSiteInfo = [&](TObject*, TControl* c, RECT&, POINT, bool& canDock) {
    // site2 offers docking only to this button.
    canDock = c == client;
  };
  site2->OnDockOver = [&](TObject*, TDragDockObject* source, int, int, TDragState state, bool& accept) {
    if (state == dsDragEnter) log.push_back(source->Control == client ? "enter site2" : "?");
    accept = true;
  };
  site2->OnDockDrop = [&](TObject*, TDragDockObject* source, int x, int y) {
    // "inside" records whether the client is already parented by site2 when OnDockDrop runs.
    log.push_back("dropped " + std::to_string(x) + "," + std::to_string(y) + (source->Control->GetParent() == site2 ? " inside" : ""));
  };
  client->OnStartDock = [&](TObject*, TDragDockObject*&) { log.push_back("start"); };
  client->OnEndDock = [&](TObject*, TObject* target, int, int) {
    log.push_back(std::string("end on ") + (target == site2 ? "site2" : target ? "?" : "none"));
  };
  form->Show();
  Pump();
  // One move, from the press straight to the target, followed by a release at the same point.
  auto drag = [&](POINT to) {
    HWND h = client->GetHandle();
    MouseAt(h, WM_LBUTTONDOWN, client->ClientToScreen(POINT{3, 3}));
    MouseAt(h, WM_MOUSEMOVE, to);
    MouseAt(h, WM_LBUTTONUP, to);
  };
  // Refused by the old site: the client stays.
  allowUnDock = false;
  // The old site refuses: the log has no drop, and the end event sees no target.
  drag(site2->ClientToScreen(POINT{30, 40}));
  EXPECT_EQ(site1, client->GetParent());
  EXPECT_EQ((std::vector<std::string>{"start", "enter site2", "undock client to site2", "end on none"}), log);
  log.clear();
  allowUnDock = true;
  drag(site2->ClientToScreen(POINT{30, 40}));
  EXPECT_EQ(site2, client->GetParent());
  EXPECT_EQ(site2, client->HostDockSite());
  EXPECT_EQ((std::vector<std::string>{"start", "enter site2", "undock client to site2", "dropped 30,40 inside", "end on site2"}),
            log);
  // The dock manager stacks its clients from the top, across the site.
  ASSERT_EQ(1, site2->DockClientCount());
  const RECT inside = site2->GetClientRect();
  EXPECT_EQ(inside.left, client->GetLeft());
  EXPECT_EQ(inside.top, client->GetTop());
  EXPECT_EQ(inside.right - inside.left, client->GetWidth());
  EXPECT_EQ(25, client->GetHeight());
}

TEST_F(ControlsTest, RightToLeftThreeDAndBevelSettingsReachTheWindow) {
  TPanel* host = Add<TPanel>(10, 10, 280, 180);
  TEdit* follows = New<TEdit>(form);
  follows->SetParent(host);
  follows->SetBounds(10, 10, 120, 24);
  TEdit* own = New<TEdit>(form);
  own->SetParent(host);
  own->SetBounds(10, 50, 120, 24);
  // An explicit mode stops the edit from following its parent, so its RTL styles stay clear in
  // every case below.
  own->SetBiDiMode(bdLeftToRight);  // its own mode: no longer the parent's
  form->Show();
  auto ex = [](TWinControl* c) { return static_cast<DWORD>(GetWindowLongPtrA(c->GetHandle(), GWL_EXSTYLE)); };
  // Mask of the three extended styles that the BiDi modes set.
  const DWORD rtl = WS_EX_RTLREADING | WS_EX_RIGHT | WS_EX_LEFTSCROLLBAR;
  struct Case {
    TBiDiMode mode;
    DWORD styles;
  } const kCases[] = {{bdRightToLeft, rtl},
                      {bdRightToLeftNoAlign, WS_EX_RTLREADING | WS_EX_LEFTSCROLLBAR},
                      {bdRightToLeftReadingOnly, WS_EX_RTLREADING},
                      {bdLeftToRight, 0}};
  // Each mode set on the host must reach the edit that follows it, both as the property and as the
  // window's styles.
  for (const Case& c : kCases) {
    host->SetBiDiMode(c.mode);
    EXPECT_EQ(c.mode, follows->GetBiDiMode());
    EXPECT_EQ(c.styles, ex(follows) & rtl) << c.mode;
    EXPECT_EQ(0u, ex(own) & rtl) << c.mode;
  }
  host->SetBiDiMode(bdRightToLeft);
  // In right-to-left mode the alignment flag is swapped and RTL reading is added. Left becomes
  // right, and right becomes left.
  EXPECT_EQ(static_cast<UINT>(DT_RIGHT | DT_RTLREADING), follows->DrawTextBiDiModeFlags(DT_LEFT));
  EXPECT_EQ(static_cast<UINT>(DT_LEFT | DT_RTLREADING), follows->DrawTextBiDiModeFlags(DT_RIGHT));

  // Ctl3D: a sunken edge, or a thin flat border once the parent goes flat.
  auto frame = [](TWinControl* c) {
    RECT w, cl;
    GetWindowRect(c->GetHandle(), &w);
    GetClientRect(c->GetHandle(), &cl);
    // The window width minus the client width is the total border across both sides.
    return (w.right - w.left) - cl.right;
  };
  EXPECT_TRUE(ex(follows) & WS_EX_CLIENTEDGE);
  const int sunken = frame(follows);
  // The following edit takes the parent's Ctl3D. Its client edge must go, and its border must get
  // thinner.
  host->SetCtl3D(false);
  EXPECT_FALSE(follows->GetCtl3D());
  EXPECT_FALSE(ex(follows) & WS_EX_CLIENTEDGE);
  EXPECT_LT(frame(follows), sunken);

  // A frame bevel takes its width from the client area on the chosen edges only.
  RECT plain, bevelled, leftOnly;
  GetClientRect(own->GetHandle(), &plain);
  own->SetBevelKind(bkFlat);  // inner raised + outer lowered, 1 pixel each
  GetClientRect(own->GetHandle(), &bevelled);
  // The edges are a bit mask; 1u << beLeft keeps only the left edge.
  own->SetBevelEdges(1u << beLeft);
  GetClientRect(own->GetHandle(), &leftOnly);
  // bkFlat takes 2 pixels on each bevelled edge, so 4 per axis. With the left edge only, the width
  // loses 2 and the height nothing.
  EXPECT_EQ(plain.right - 4, bevelled.right);
  EXPECT_EQ(plain.bottom - 4, bevelled.bottom);
  EXPECT_EQ(plain.right - 2, leftOnly.right);
  EXPECT_EQ(plain.bottom, leftOnly.bottom);
}

TEST_F(ControlsTest, ContextPopupHandlerGetsClientPointAndCanKeepTheMenuAway) {
  TPanel* p = Add<TPanel>(20, 20, 100, 60);
  TPopupMenu* menu = New<TPopupMenu>(form);
  int popups = 0;
  menu->OnPopup = [&](TObject*) { ++popups; };
  menu->Items()->Add(New<TMenuItem>(form));
  p->SetPopupMenu(menu);
  // The sentinel shows whether the handler ran at all.
  POINT at{-99, -99};
  bool handle = true;
  p->OnContextPopup = [&](TObject*, POINT pos, bool& handled) {
    at = pos;
    handled = handle;
  };
  form->Show();
  POINT screen = p->ClientToScreen(POINT{7, 9});
  // WM_CONTEXTMENU carries screen coordinates. The handler must get them back as the client point
  // (7, 9).
  SendMessageA(p->GetHandle(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(p->GetHandle()), MAKELPARAM(screen.x, screen.y));
  EXPECT_EQ(7, at.x);
  EXPECT_EQ(9, at.y);
  // The handler set handled, so the menu was kept away and OnPopup never ran. handle stays true
  // for both sends.
  EXPECT_EQ(0, popups);
  // From the keyboard: (-1, -1).
  SendMessageA(p->GetHandle(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(p->GetHandle()), MAKELPARAM(-1, -1));
  EXPECT_EQ(-1, at.x);
  EXPECT_EQ(-1, at.y);
}

TEST_F(ControlsTest, DisabledInputMethodLeavesTheControlWithoutContext) {
  TEdit* plain = Add<TEdit>(10, 10, 100, 21);
  TEdit* noIme = Add<TEdit>(10, 40, 100, 21);
  noIme->SetImeMode(imDisable);
  form->Show();
  // Bringing the form to the foreground lets SetFocus take effect.
  SetForegroundWindow(form->GetHandle());
  plain->SetFocus();
  HIMC before = ImmGetContext(plain->GetHandle());
  // Every context obtained from ImmGetContext is released again.
  if (before) ImmReleaseContext(plain->GetHandle(), before);
  noIme->SetFocus();
  HIMC ctx = ImmGetContext(noIme->GetHandle());
  EXPECT_EQ(nullptr, ctx);
  if (ctx) ImmReleaseContext(noIme->GetHandle(), ctx);
  // Checked last, so the main expectation still runs. The message explains a failure on a system
  // that gives no input contexts at all.
  EXPECT_NE(nullptr, before) << "the system gives windows no input context here";
}

TEST_F(ControlsTest, NewControlPropertiesRoundTripThroughTheLayoutStream) {
  TEdit* e = Add<TEdit>(5, 6, 70, 21);
  e->SetName("Edit1");
  e->SetAnchors(AnchorSet(akLeft) | AnchorSet(akRight));
  e->GetConstraints()->SetMaxWidth(90);
  e->SetDragMode(dmAutomatic);
  e->SetDragKind(dkDock);
  e->SetBiDiMode(bdRightToLeftNoAlign);
  e->SetBevelKind(bkSoft);
  // Bits 0 and 1 of the edge mask are set.
  e->SetBevelEdges(3);
  e->SetImeMode(imClose);
  e->SetImeName("Input");
  e->SetOEMConvert(true);
  e->SetCtl3D(false);
  TPanel* p = Add<TPanel>(5, 40, 100, 50);
  p->SetName("Panel1");
  p->SetDockSite(true);
  p->SetUseDockManager(true);
  p->SetFullRepaint(false);
  p->SetParentBackground(true);
  form->SetName("RoundForm");
  TMemoryStream ms;
  WriteComponentToStream(&ms, form);
  ms.SetPosition(0);
  // Registration only has to happen before the read; the writer does not need it.
  RegisterClass(&TForm::StaticClassInfo);
  auto* copy = static_cast<TForm*>(ReadComponentFromStream(&ms, nullptr));
  auto* e2 = As<TEdit>(copy->FindComponent("Edit1"));
  auto* p2 = As<TPanel>(copy->FindComponent("Panel1"));
  ASSERT_TRUE(e2 && p2);
  EXPECT_EQ(e->GetAnchors(), e2->GetAnchors());
  EXPECT_EQ(90, e2->GetConstraints()->GetMaxWidth());
  EXPECT_EQ(dmAutomatic, e2->GetDragMode());
  EXPECT_EQ(dkDock, e2->GetDragKind());
  EXPECT_EQ(bdRightToLeftNoAlign, e2->GetBiDiMode());
  // Reading an explicit BiDi mode must also leave ParentBiDiMode off.
  EXPECT_FALSE(e2->GetParentBiDiMode());
  EXPECT_EQ(bkSoft, e2->GetBevelKind());
  EXPECT_EQ(3u, e2->GetBevelEdges());
  EXPECT_EQ(imClose, e2->GetImeMode());
  EXPECT_EQ("Input", e2->GetImeName());
  EXPECT_TRUE(e2->GetOEMConvert());
  EXPECT_FALSE(e2->GetCtl3D());
  EXPECT_TRUE(p2->GetDockSite());
  EXPECT_TRUE(p2->GetUseDockManager());
  EXPECT_FALSE(p2->GetFullRepaint());
  EXPECT_TRUE(p2->GetParentBackground());
  copy->Free();
}

TEST_F(ControlsTest, EditHeightFollowsItsFontPanelHoldsItsChildrenAndBorderWidthFramesTheClient) {
  TEdit* e = Add<TEdit>(10, 10, 100, 50);
  TPanel* p = Add<TPanel>(10, 60, 50, 30);
  p->SetAutoSize(true);
  TButton* b = New<TButton>(form);
  b->SetParent(p);
  b->SetBounds(4, 4, 120, 40);
  form->Show();
  // The requested height of 50 is expected to shrink to fit the font.
  const int small = e->GetHeight();
  EXPECT_LT(small, 50);
  // A negative height is a character height in pixels, here 30, so the edit must grow by more than
  // 10 and its client area must be at least 30 tall.
  e->GetFont()->SetHeight(-30);
  EXPECT_GT(e->GetHeight(), small + 10);
  RECT client;
  GetClientRect(e->GetHandle(), &client);
  EXPECT_GE(client.bottom, 30);
  // The panel (bevel 1) ends one bevel past its child.
  EXPECT_EQ(4 + 120 + 1, p->GetWidth());
  EXPECT_EQ(4 + 40 + 1, p->GetHeight());
  // Growing the child re-sizes the panel again, to 205.
  b->SetWidth(200);
  EXPECT_EQ(4 + 200 + 1, p->GetWidth());

  RECT before, after;
  TListView* lv = Add<TListView>(10, 120, 100, 80);
  GetClientRect(lv->GetHandle(), &before);
  // A border width of 5 on each side takes 10 from each axis of the client area.
  lv->SetBorderWidth(5);
  GetClientRect(lv->GetHandle(), &after);
  EXPECT_EQ(before.right - 10, after.right);
  EXPECT_EQ(before.bottom - 10, after.bottom);
}

// A child whose parent cannot make room for it in its lists stays outside: it never names a parent
// that does not list it (freeing either would then leave the other pointing at freed memory).
TEST_F(ControlsTest, AChildThePanelHasNoRoomForStaysOutside) {
  TPanel* panel = Add<TPanel>(0, 0, 200, 100);
  form->Show();
  long refusals = 0;
  // n is the allocation to fail, counted from the start of SetParent. The loop ends at the first n
  // where no fault fires, which means SetParent completed on its own.
  for (long n = 0;; ++n) {
    TButton* button = New<TButton>(form);
    bool fired;
    {
      // The fault scope closes before the checks, so the checks' own allocations are not failed.
      tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
      ASSERT_TRUE(fault.Armed());
      try {
        // Only bad_alloc is caught; any other exception fails the test.
        button->SetParent(panel);
      } catch (const std::bad_alloc&) {
      }
      fired = fault.Fired();
    }
    int listed = 0;
    for (int i = 0; i < panel->ControlCount(); ++i) listed += panel->Controls(i) == button;
    // Invariant under every failure: the button names the panel as parent exactly when the panel
    // lists it once.
    EXPECT_EQ(listed, button->GetParent() == panel ? 1 : 0) << "refused at allocation " << n;
    button->Free();
    // Freeing the button must leave the panel with no controls, whichever path SetParent took.
    EXPECT_EQ(panel->ControlCount(), 0) << "refused at allocation " << n;
    if (!fired) break;
    ++refusals;
  }
  // At least one allocation must have been failed, or the refusal path was never exercised.
  EXPECT_GT(refusals, 0);
}
