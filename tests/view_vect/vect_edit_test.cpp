// Editing text and memo objects in place with real input: opening the editor, Enter and Esc, AutoSize,
// F2, objects that may not be edited, memo formats, and the editors' charset on a Greek system.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "failingalloc.h"
#include "heldmemory.h"
#include "faultloop.h"
#include "iestreams.h"
#include "imageryproc.h"
#include "pixelgrab.h"
#include "vect_window.h"

using namespace ui;

namespace {

class VectEdit : public VectWindow {
 protected:
  void Tap(WORD vk) {
    Key(vk, false);
    Key(vk, true);
  }
  void Type(const std::string& letters) {
    for (char c : letters) Tap(WORD(toupper(static_cast<unsigned char>(c))));
  }
  void DoubleClick(POINT c) {
    Mouse(0, c);
    for (int i = 0; i < 2; ++i) {
      Mouse(MOUSEEVENTF_LEFTDOWN, c);
      Mouse(MOUSEEVENTF_LEFTUP, c);
    }
  }
  bool Editing() {
    return PumpUntil([this] { return view->IsEditingText(); });
  }
  bool EditingEnded() {
    return PumpUntil([this] { return !view->IsEditingText(); });
  }
  bool EditorHolds(const std::string& text) {
    return PumpUntil([this, &text] { return view->GetTextEdit()->GetText() == text; });
  }
  // An objects stream of two texts, "first" and "second"; the view is left without objects.
  std::string TwoTextsSaved() {
    AddText(ievkTEXT, "first", 10, 10, 90, 30);
    AddText(ievkTEXT, "second", 10, 50, 90, 70);
    TIEMemoryStream saved;
    view->SaveObjectsToStream(saved);
    view->RemoveAllObjects();
    return std::string(static_cast<const char*>(saved.Memory()), size_t(saved.Size()));
  }
  const std::string prefix = "abc";  // a load starts inside its stream, after these bytes
  int AddText(TIEVKind kind, const std::string& text, int x1 = 100, int y1 = 100, int x2 = 250, int y2 = 130) {
    TIEVObjectRecord* t = view->ObjectRecord(IEV_TEMPLATE);
    t->Kind = kind;
    t->X1 = x1, t->Y1 = y1, t->X2 = x2, t->Y2 = y2;
    t->Text = text;
    const int h = view->AddObject(*t);
    t->Text.clear();
    view->UpdateView();
    Pump();
    return h;
  }
};

TEST_F(VectEdit, DoubleClickOpensTheEditorOnTheBoxAndEnterStoresTheText) {
  view->SetZoom(200);
  view->SetViewOrigin(0, 0);
  const int h = AddText(ievkTEXT, "", 50, 50, 120, 70);
  view->SetObjectInteract(IEVI(iviEditObjects));
  int changed = 0, activated = 0, deactivated = 0;
  view->OnVectorialChanged = ui::TNotifyEvent([&](TObject*) { ++changed; });
  view->OnActivateTextEdit = ui::TNotifyEvent([&](TObject*) { ++activated; });
  view->OnDeactivateTextEdit = ui::TNotifyEvent([&](TObject*) { ++deactivated; });
  DoubleClick(POINT{150, 120});
  ASSERT_TRUE(Editing());
  EXPECT_EQ(view->GetEditIndex(), h);
  EXPECT_EQ(activated, 1);
  TIEEdit* e = view->GetTextEdit();
  EXPECT_TRUE(e->GetVisible());
  // the object's box in client pixels at 200 %
  EXPECT_EQ(e->GetLeft(), 100);
  EXPECT_EQ(e->GetTop(), 100);
  EXPECT_EQ(e->GetWidth(), 140);
  EXPECT_EQ(e->GetHeight(), 40);
  Type("abc");
  Tap(VK_RETURN);
  ASSERT_TRUE(EditingEnded());
  EXPECT_FALSE(e->GetVisible());
  EXPECT_EQ(view->ObjectRecord(h)->Text, "abc");
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(deactivated, 1);
}

TEST_F(VectEdit, EscBringsBackTheTextOfTheStartAfterSeveralEdits) {
  const int h = AddText(ievkTEXT, "orig");
  view->SelectObject(h);
  view->SetFocus();
  Pump();
  Tap(VK_F2);
  ASSERT_TRUE(Editing());
  Tap(VK_END);
  Type("abc");
  Tap(VK_LEFT);  // a second edit operation of the control
  Type("d");
  EXPECT_TRUE(EditorHolds("origabdc")) << view->GetTextEdit()->GetText();
  Tap(VK_ESCAPE);
  ASSERT_TRUE(EditingEnded());
  EXPECT_EQ(view->ObjectRecord(h)->Text, "orig");
}

TEST_F(VectEdit, AutoSizeGrowsByAnMWhileTypingAndEndsAtTheTextWidth) {
  const int h = AddText(ievkTEXT, "", 100, 100, 110, 130);
  view->ObjectRecord(h)->AutoSize = true;
  ASSERT_TRUE(view->EditText(h));
  Type("ab");
  ASSERT_TRUE(EditorHolds("ab")) << view->GetTextEdit()->GetText();
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, view->GetTextEdit()->GetFont()->GetHandle());
  SIZE ab{}, m{};
  GetTextExtentPoint32A(dc, "ab", 2, &ab);
  GetTextExtentPoint32A(dc, "M", 1, &m);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  ASSERT_GT(ab.cx, 0);
  EXPECT_EQ(view->ObjectRecord(h)->X2, 100 + ab.cx + m.cx);
  Tap(VK_RETURN);
  ASSERT_TRUE(EditingEnded());
  EXPECT_EQ(view->ObjectRecord(h)->X2, 100 + ab.cx);
}

// An AutoSize object whose corner a program set past what drawing carries is sized from the nearest
// corner drawing carries, while typing and when the edit ends: its far edge is the farthest
// coordinate, never one that wrapped round.
TEST_F(VectEdit, AnAutoSizeObjectAtTheEndOfTheRangeEndsAtTheFarthestCoordinate) {
  struct Case {
    TIEVKind kind;
    int32_t TIEVObjectRecord::*corner;
    int32_t TIEVObjectRecord::*edge;
  };
  for (const Case& c : {Case{ievkTEXT, &TIEVObjectRecord::X1, &TIEVObjectRecord::X2},
                        Case{ievkMEMO, &TIEVObjectRecord::Y1, &TIEVObjectRecord::Y2}}) {
    SCOPED_TRACE(int(c.kind));
    view->RemoveAllObjects();
    const int h = AddText(c.kind, "a", 100, 100, 300, 130);
    view->ObjectRecord(h)->AutoSize = true;
    view->ObjectRecord(h)->*c.corner = INT_MAX;
    ASSERT_TRUE(view->EditText(h));
    Tap(VK_END);
    if (c.kind == ievkMEMO)
      for (int i = 0; i < 3; ++i) Tap(VK_RETURN);
    Type("bc");
    ASSERT_TRUE(PumpUntil([&] { return c.kind == ievkTEXT ? EditorHolds("abc") : view->GetTextControl()->Text.size() == 6; }));
    if (c.kind == ievkTEXT) {
      EXPECT_EQ(view->ObjectRecord(h)->*c.edge, 1 << 20) << "while typing";
    }
    Tap(c.kind == ievkTEXT ? VK_RETURN : VK_ESCAPE);
    ASSERT_TRUE(EditingEnded());
    EXPECT_EQ(view->ObjectRecord(h)->*c.edge, 1 << 20);
  }
}

// Editing an AutoSize memo without typing leaves its box as it was, however many times in a row.
TEST_F(VectEdit, EditingAnAutoSizeMemoTenTimesLeavesItsBox) {
  const int h = AddText(ievkMEMO, "hello", 100, 100, 300, 200);
  view->ObjectRecord(h)->AutoSize = true;
  view->SelectObject(h);
  for (int i = 0; i < 10; ++i) {
    view->SetFocus();
    Pump();
    Tap(VK_F2);
    ASSERT_TRUE(Editing()) << i;
    Tap(VK_ESCAPE);
    ASSERT_TRUE(EditingEnded()) << i;
    const TIEVObjectRecord* r = view->ObjectRecord(h);
    ASSERT_EQ(r->Y2, 200) << "after edit " << i + 1;
    ASSERT_EQ(r->X2, 300) << "after edit " << i + 1;
  }
}

// What a memo's editor shows is what the view draws of the memo: the same text ink in the same
// place (font, size at the zoom, alignment, margins), the same background and border colours.
TEST_F(VectEdit, TheMemoEditorShowsTheMemoAsTheViewDrawsIt) {
  struct Look {
    int ink = 0, inkLeft = INT_MAX, inkTop = INT_MAX, inkRight = -1, inkBottom = -1, border = 0, background = 0;
  };
  // Text ink is the red to purple pixels (red text smoothed over the blue background); the caret, an
  // inversion, is not.
  auto look = [this](RECT r) {
    POINT o{r.left, r.top};
    ClientToScreen(view->GetHandle(), &o);
    const tq::TPixelGrab shot = tq::GrabScreen(RECT{o.x, o.y, o.x + r.right - r.left, o.y + r.bottom - r.top});
    Look l;
    for (int y = 0; y < shot.Height(); ++y)
      for (int x = 0; x < shot.Width(); ++x) {
        const uint32_t c = shot.At(x, y);
        const int red = (c >> 16) & 255, green = (c >> 8) & 255, blue = c & 255;
        if (red > 100 && green < 90) {
          ++l.ink;
          l.inkLeft = std::min(l.inkLeft, x), l.inkTop = std::min(l.inkTop, y);
          l.inkRight = std::max(l.inkRight, x), l.inkBottom = std::max(l.inkBottom, y);
        }
        if (red < 40 && green > 120 && blue < 40) ++l.border;
        if (red < 40 && green < 40 && blue > 120) ++l.background;
      }
    return l;
  };
  struct Case {
    double zoom;
    uint8_t align;
    double leftMargin;
  };
  const Case kCases[] = {{100, 0, 0}, {200, 1, 0}, {200, 2, 10}, {150, 0, 20}};
  for (const Case& c : kCases) {
    view->CancelInteract();
    view->RemoveAllObjects();
    view->SetZoom(c.zoom);
    view->SetViewOrigin(0, 0);
    const int h = AddText(ievkMEMO, "Wide lag", 40, 30, 160, 90);
    TIEVObjectRecord* r = view->ObjectRecord(h);
    r->Font->lfHeight = -14;
    r->PenColor = RGB(220, 0, 0);
    r->BrushColor = RGB(0, 0, 170);
    r->BrushStyle = bsSolid;
    r->MemoBorderColor = RGB(0, 170, 0);
    r->MemoBorderStyle = psSolid;
    r->TextAlign = c.align;
    r->MemoMargins[0] = c.leftMargin;
    view->UpdateView();
    UpdateWindow(view->GetHandle());
    Pump();
    const RECT area{view->ImageToClientX(40) - 3, view->ImageToClientY(30) - 3, view->ImageToClientX(161) + 3,
                    view->ImageToClientY(91) + 3};
    const Look drawn = look(area);
    ASSERT_GT(drawn.ink, 20) << c.zoom;
    ASSERT_TRUE(view->EditText(h));
    TIETextControl* editor = view->GetTextControl();
    UpdateWindow(editor->GetHandle());
    Pump();
    const Look shown = look(area);
    const std::string what = "zoom " + std::to_string(c.zoom) + " alignment " + std::to_string(c.align);
    EXPECT_NEAR(shown.inkLeft, drawn.inkLeft, 1) << what;
    EXPECT_NEAR(shown.inkRight, drawn.inkRight, 1) << what;
    EXPECT_NEAR(shown.inkTop, drawn.inkTop, 1) << what;
    EXPECT_NEAR(shown.inkBottom, drawn.inkBottom, 1) << what;
    EXPECT_NEAR(shown.ink, drawn.ink, drawn.ink / 10) << what;
    EXPECT_NEAR(shown.border, drawn.border, drawn.border / 10 + 4) << what;
    EXPECT_GT(drawn.border, 0) << what;
    EXPECT_NEAR(shown.background, drawn.background, drawn.background / 20) << what;
  }
}

TEST_F(VectEdit, F2EditsTheFirstSelectedUnlessItIsNotEditable) {
  const int a = AddText(ievkTEXT, "one");
  const int b = AddText(ievkTEXT, "two", 100, 200, 250, 230);
  view->SelectObject(b);
  view->SelectObject(a);
  view->SetFocus();
  Pump();
  Tap(VK_F2);
  ASSERT_TRUE(Editing());
  EXPECT_EQ(view->GetEditIndex(), b);
  Tap(VK_ESCAPE);
  ASSERT_TRUE(EditingEnded());

  view->ObjectRecord(b)->TextEditable = false;
  view->SetFocus();
  Pump();
  Tap(VK_F2);
  EXPECT_FALSE(view->IsEditingText());
  EXPECT_FALSE(view->GetTextEdit()->GetVisible());
  view->SetObjectInteract(IEVI(iviEditObjects));
  DoubleClick(POINT{150, 215});
  EXPECT_FALSE(view->IsEditingText());
}

TEST_F(VectEdit, TheEditorFollowsTheObjectWhenTheViewScrolls) {
  const int h = AddText(ievkTEXT, "moving");
  ASSERT_TRUE(view->EditText(h));
  EXPECT_EQ(view->GetTextEdit()->GetLeft(), 100);
  view->SetViewOrigin(30, 20);
  Pump();
  EXPECT_EQ(view->GetTextEdit()->GetLeft(), 70);
  EXPECT_EQ(view->GetTextEdit()->GetTop(), 80);
}

TEST_F(VectEdit, AnObjectWithoutAFontRecordIsNotEdited) {
  const int h = AddText(ievkTEXT, "plain");
  view->ObjectRecord(h)->Font.reset();
  EXPECT_FALSE(view->EditText(h));
  EXPECT_FALSE(view->IsEditingText());
  EXPECT_FALSE(view->GetTextEdit()->GetVisible());
  EXPECT_EQ(view->ObjectRecord(h)->Text, "plain");
}

TEST_F(VectEdit, NonUniformMemoKeepsItsCtrlBFormatsPacked) {
  const int h = AddText(ievkMEMO, "hello", 100, 100, 300, 200);
  view->ObjectRecord(h)->MemoUniformFormat = false;
  ASSERT_TRUE(view->EditText(h));
  EXPECT_TRUE(view->GetTextControl()->GetVisible());
  EXPECT_EQ(view->GetTextControl()->Text, "hello");
  // the object keeps its own text while the control edits a copy
  EXPECT_EQ(view->ObjectRecord(h)->Text, "hello");
  Tap(VK_HOME);
  Key(VK_SHIFT, false);
  Tap(VK_RIGHT);
  Tap(VK_RIGHT);
  Key(VK_SHIFT, true);
  Key(VK_CONTROL, false);
  Tap('B');
  Key(VK_CONTROL, true);
  Tap(VK_ESCAPE);
  ASSERT_TRUE(EditingEnded());
  const TIEVObjectRecord* r = view->ObjectRecord(h);
  EXPECT_EQ(r->Text, "hello");
  ASSERT_GE(r->MemoCharFormats.size(), 5u);
  ASSERT_EQ(r->MemoFormats.size(), 2u);  // packed: the plain and the bold one only
  const TIETextFormat& first = r->MemoFormats[size_t(r->MemoCharFormats[0])];
  const TIETextFormat& last = r->MemoFormats[size_t(r->MemoCharFormats[4])];
  EXPECT_EQ(r->MemoCharFormats[0], r->MemoCharFormats[1]);
  EXPECT_TRUE(first.FontStyle & 1);
  EXPECT_FALSE(last.FontStyle & 1);
  EXPECT_TRUE(view->GetTextControl()->Text.empty());
}

// The editors take the object's look at the view's zoom: the text editor its colours, its font's
// face, style and height at the zoom; the memo control its font, brushes, layout settings and zoom.
TEST_F(VectEdit, TheEditorsTakeTheObjectsStyleAtTheZoom) {
  view->SetZoom(200);
  view->SetViewOrigin(0, 0);
  const int text = AddText(ievkTEXT, "styled", 20, 20, 120, 45);
  TIEVObjectRecord* r = view->ObjectRecord(text);
  r->PenColor = RGB(200, 10, 10);
  r->BrushColor = RGB(10, 10, 200);
  r->BrushStyle = bsSolid;
  r->Font->lfHeight = -15;
  r->Font->lfWeight = FW_BOLD;
  ASSERT_TRUE(view->EditText(text));
  TIEEdit* e = view->GetTextEdit();
  EXPECT_EQ(e->GetFont()->GetColor(), TColor(RGB(200, 10, 10)));
  EXPECT_EQ(e->GetColor(), TColor(RGB(10, 10, 200)));
  EXPECT_EQ(e->GetFont()->GetHeight(), -30);
  EXPECT_TRUE(e->GetFont()->GetStyle() & fsBold);
  EXPECT_EQ(e->GetFont()->GetName(), std::string(r->Font->lfFaceName));
  view->CancelInteract();
  r->BrushStyle = bsClear;  // a clear brush shows the view's background
  ASSERT_TRUE(view->EditText(text));
  EXPECT_EQ(e->GetColor(), view->GetBackground());
  view->CancelInteract();

  const int memo = AddText(ievkMEMO, "memo", 20, 60, 120, 120);
  TIEVObjectRecord* m = view->ObjectRecord(memo);
  m->PenColor = RGB(0, 120, 0);
  m->TextAlign = 2;
  m->MemoLineSpacing = 3;
  m->MemoLineHeight = 17;
  m->MemoUniformFormat = false;
  m->MemoMargins[1] = 7.5;
  ASSERT_TRUE(view->EditText(memo));
  TIETextControl* c = view->GetTextControl();
  EXPECT_EQ(c->TextFont->GetColor(), TColor(RGB(0, 120, 0)));
  EXPECT_EQ(c->Alignment, 2);
  EXPECT_EQ(c->LineSpacing, 3);
  EXPECT_EQ(c->FixedLineHeight, 17);
  EXPECT_FALSE(c->GetUniformFormat());
  EXPECT_EQ(c->MarginTop, 7.5);
  EXPECT_EQ(c->ZoomFactor, 2.0);
  EXPECT_EQ(c->GetLeft(), 40);
  EXPECT_EQ(c->GetTop(), 120);
  view->CancelInteract();
}

// While a memo is edited, the view that takes the focus hands it to the memo's control: the keys
// typed then go into the memo.
TEST_F(VectEdit, TheViewHandsTheFocusToTheMemoBeingEdited) {
  const int h = AddText(ievkMEMO, "", 100, 100, 300, 200);
  ASSERT_TRUE(view->EditText(h));
  Pump();
  ::SetFocus(form->GetHandle());  // the focus leaves the editor, then comes back to the view
  Pump();
  view->SetFocus();
  EXPECT_TRUE(PumpUntil([&] { return GetFocus() == view->GetTextControl()->GetHandle(); }));
  Type("ok");
  EXPECT_TRUE(PumpUntil([&] { return view->GetTextControl()->Text == "ok"; })) << view->GetTextControl()->Text;
  Tap(VK_ESCAPE);
  ASSERT_TRUE(EditingEnded());
  EXPECT_EQ(view->ObjectRecord(h)->Text, "ok");
}

// On a form with a default and a cancel button, the keys an editor lives by stay with it: Enter (a
// text's end, a memo's new line), Esc (a text's old text back, a memo's end), Tab and the arrows never
// press a button or move the focus on. The view itself wants the arrows and every key.
TEST_F(VectEdit, TheEditorsKeepTheirKeysFromTheFormsButtons) {
  ui::TButton* ok = ui::New<ui::TButton>(form);
  ok->SetParent(form);
  ok->SetBounds(580, 10, 60, 25);
  ok->SetDefault(true);
  ui::TButton* cancel = ui::New<ui::TButton>(form);
  cancel->SetParent(form);
  cancel->SetBounds(580, 40, 60, 25);
  cancel->SetCancel(true);
  int clicks = 0;
  ok->OnClick = [&](TObject*) { ++clicks; };
  cancel->OnClick = [&](TObject*) { ++clicks; };
  const int text = AddText(ievkTEXT, "t", 50, 50, 250, 80);
  const int memo = AddText(ievkMEMO, "", 50, 150, 300, 250);
  EXPECT_EQ(SendMessageA(view->GetHandle(), WM_GETDLGCODE, 0, 0), DLGC_WANTARROWS | DLGC_WANTALLKEYS);
  const LRESULT wanted = DLGC_WANTARROWS | DLGC_WANTTAB | DLGC_WANTALLKEYS | DLGC_WANTCHARS;
  auto editsWithFocus = [&](ui::TWinControl* editor) {
    EXPECT_TRUE(PumpUntil([&] { return GetFocus() == editor->GetHandle(); })) << "the editor has no focus";
    EXPECT_EQ(SendMessageA(editor->GetHandle(), WM_GETDLGCODE, 0, 0) & wanted, wanted);
  };

  // Tab stays in the text's editor and is swallowed; Enter stores the text, Esc brings back the old one
  struct Ending {
    WORD key;
    const char* typed;   // after the text, at its end
    const char* holds;   // the editor, before the key
    const char* stored;  // the object, after it
  };
  for (const Ending& e : {Ending{VK_RETURN, "x", "tx", "tx"}, Ending{VK_ESCAPE, "y", "txy", "tx"}}) {
    SCOPED_TRACE(e.key);
    ASSERT_TRUE(view->EditText(text));
    editsWithFocus(view->GetTextEdit());
    Tap(VK_END);
    Tap(VK_TAB);
    Type(e.typed);
    EXPECT_TRUE(EditorHolds(e.holds)) << view->GetTextEdit()->GetText();
    Tap(e.key);
    ASSERT_TRUE(EditingEnded());
    EXPECT_EQ(view->ObjectRecord(text)->Text, e.stored);
  }

  ASSERT_TRUE(view->EditText(memo));
  editsWithFocus(view->GetTextControl());
  Type("a");
  Tap(VK_RETURN);
  Type("b");
  Tap(VK_TAB);
  Tap(VK_LEFT);
  Type("c");
  EXPECT_TRUE(PumpUntil([&] { return view->GetTextControl()->Text == "a\ncb"; })) << view->GetTextControl()->Text;
  Tap(VK_ESCAPE);
  ASSERT_TRUE(EditingEnded());
  EXPECT_EQ(view->ObjectRecord(memo)->Text, "a\ncb");
  EXPECT_EQ(clicks, 0) << "a key of the editors pressed a button";
}

// An AutoSize memo whose text outgrows its box while it is edited ends as high as the text.
TEST_F(VectEdit, AnAutoSizeMemoGrowsWithItsText) {
  const int h = AddText(ievkMEMO, "a", 100, 100, 300, 130);
  view->ObjectRecord(h)->AutoSize = true;
  ASSERT_TRUE(view->EditText(h));
  Tap(VK_END);
  for (int i = 0; i < 8; ++i) Tap(VK_RETURN);
  Type("z");
  ASSERT_TRUE(PumpUntil([&] { return view->GetTextControl()->Text.size() == 10; }));
  view->GetTextControl()->Repaint();
  Pump();
  const int grown = view->GetTextControl()->GetClientHeight();
  EXPECT_GT(grown, 31);
  Tap(VK_ESCAPE);
  ASSERT_TRUE(EditingEnded());
  const TIEVObjectRecord* r = view->ObjectRecord(h);
  EXPECT_EQ(r->Text, "a\n\n\n\n\n\n\n\nz");
  EXPECT_EQ(r->Y2 - r->Y1 + 1, grown);  // at 100 %
}

TEST_F(VectEdit, NewTextEntersEditingAndReportsTheChangeWhenItEnds) {
  view->SetObjectInteract(IEVI(iviCreateText));
  int changed = 0;
  view->OnVectorialChanged = ui::TNotifyEvent([&](TObject*) { ++changed; });
  Mouse(0, POINT{100, 100});
  Mouse(MOUSEEVENTF_LEFTDOWN, POINT{100, 100});
  for (int i = 1; i <= 4; ++i) Mouse(0, POINT{100 + 30 * i, 100 + 8 * i});
  Mouse(MOUSEEVENTF_LEFTUP, POINT{220, 132});
  ASSERT_TRUE(Editing());
  ASSERT_EQ(view->ObjectsCount(), 1);
  EXPECT_EQ(changed, 0);
  Type("x");
  Tap(VK_RETURN);
  ASSERT_TRUE(EditingEnded());
  EXPECT_EQ(view->ObjectRecord(0)->Text, "x");
  EXPECT_EQ(changed, 2);
}

// The entry taken at the press that opens a text edit stays, in both undo modes: Undo after the edit
// brings back the text before it.
TEST_F(VectEdit, UndoAfterATextEditOpenedByDoubleClickBringsBackTheOldText) {
  for (TIEVUndoMode mode : {ieumSeparated, ieumShared}) {
    view->RemoveAllObjects();
    view->ClearUndoSnapshots();
    view->GetProc()->DiscardUndoStack();
    const int h = AddText(ievkTEXT, "orig");
    view->SetObjectInteract(IEVI(iviEditObjects));
    view->ObjAutoUndo = true;
    view->ObjUndoMode = mode;
    DoubleClick(POINT{150, 115});
    ASSERT_TRUE(Editing()) << mode;
    Tap(VK_END);
    Type("abc");
    Tap(VK_RETURN);
    ASSERT_TRUE(EditingEnded()) << mode;
    ASSERT_EQ(view->ObjectRecord(h)->Text, "origabc") << mode;
    UndoTheOneObjectsEntry(mode);
    if (HasFatalFailure()) return;
    ASSERT_EQ(view->ObjectsCount(), 1) << mode;
    EXPECT_EQ(view->ObjectRecord(0)->Text, "orig") << mode;
    view->ObjAutoUndo = false;
    NextPressIsAClickOfItsOwn();
  }
}

// A double-click edit that changes nothing stacks no entry, in either undo mode: Undo then takes back
// the change before it, not nothing. An AutoSize box that the end of the edit fits to the same text
// has changed, and its entry brings the box back.
TEST_F(VectEdit, ADoubleClickEditStacksAnUndoOnlyWhenItChangesTheObject) {
  for (const bool autoSize : {false, true}) {
    for (TIEVUndoMode mode : {ieumSeparated, ieumShared}) {
      SCOPED_TRACE(testing::Message() << "AutoSize " << autoSize << ", mode " << mode);
      view->RemoveAllObjects();
      view->ClearUndoSnapshots();
      view->GetProc()->DiscardUndoStack();
      AddText(ievkTEXT, "same");
      view->ObjectRecord(0)->AutoSize = autoSize;
      view->SetObjectInteract(IEVI(iviEditObjects));
      view->ObjAutoUndo = true;
      view->ObjUndoMode = mode;
      DoubleClick(POINT{150, 115});
      ASSERT_TRUE(Editing());
      Tap(VK_RETURN);
      ASSERT_TRUE(EditingEnded());
      EXPECT_EQ(view->ObjectRecord(0)->Text, "same");
      EXPECT_EQ(view->ObjectRecord(0)->X2 != 250, autoSize);
      EXPECT_EQ(mode == ieumShared ? view->GetProc()->UndoEntryCount() : view->UndoSnapshotCount(), autoSize ? 1 : 0);
      view->ObjAutoUndo = false;
      NextPressIsAClickOfItsOwn();
    }
  }
}

// The end of an edit whose read of the editor's text is refused for memory keeps the edit open: the
// editor shown with what was typed, the object's text as it was, and the failure told to the caller.
// The end that is not refused stores the typed text and hides the editor.
TEST_F(VectEdit, AnEndOfEditShortOfMemoryKeepsTheEditOpen) {
  const std::string typed = "typed into the editor, longer than a short string";
  const int h = AddText(ievkTEXT, "before");
  auto open = [&] {
    ASSERT_TRUE(view->EditText(h));
    view->GetTextEdit()->SetText(typed);
  };
  long points;
  {
    open();
    tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
    ASSERT_TRUE(count.Armed());
    view->CancelInteract();
    points = count.Points();
  }
  const tq::TFaultLoop loop("end of edit", points);
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    view->ObjectRecord(h)->Text = "before";
    open();
    if (HasFatalFailure()) return;
    bool fired = false, raised = false;
    {
      tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
      try {
        view->CancelInteract();
      } catch (const std::bad_alloc&) {
        raised = true;
      }
      fired = fault.Fired();
    }
    const bool editing = view->IsEditingText();
    EXPECT_EQ(editing, view->GetTextEdit()->GetVisible());
    EXPECT_EQ(typed, editing ? view->GetTextEdit()->GetText() : view->ObjectRecord(h)->Text);
    if (editing) {
      EXPECT_TRUE(raised);
      EXPECT_EQ("before", view->ObjectRecord(h)->Text);
      view->CancelInteract();
    }
    if (!fired) {
      EXPECT_FALSE(editing);
      break;
    }
  }
}

// Run as its own program under LANG=el_GR.UTF-8 (test view_vectedit_greek).
TEST_F(VectEdit, GreekCharset) {
  if (!std::getenv("TQ_EXPECT_GREEK")) GTEST_SKIP() << "runs under a Greek locale only";
  EXPECT_EQ(LANGIDFROMLCID(GetThreadLocale()), 0x0408);
  const int t = AddText(ievkTEXT, "a");
  ASSERT_TRUE(view->EditText(t));
  EXPECT_EQ(view->GetTextEdit()->GetFont()->GetCharset(), GREEK_CHARSET);
  view->CancelInteract();
  const int m = AddText(ievkMEMO, "b", 100, 200, 300, 300);
  ASSERT_TRUE(view->EditText(m));
  EXPECT_EQ(view->GetTextControl()->TextFont->GetCharset(), GREEK_CHARSET);
}

// A load of objects that fails leaves the open edit as it was, its text not stored, and the stream
// where it was found; a load that succeeds ends the edit.
TEST_F(VectEdit, AFailedObjectsLoadKeepsTheEditAndTheStreamPosition) {
  const int h = AddText(ievkTEXT, "old");
  TIEMemoryStream saved;
  view->SaveObjectsToStream(saved);
  const std::string objects(static_cast<const char*>(saved.Memory()), size_t(saved.Size()));
  ASSERT_GT(objects.size(), 40u);
  std::string badHead = objects;
  badHead[2] = 'x';
  const struct {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"head damaged", badHead},
      {"cut after the head", objects.substr(0, 6)},
      {"cut in the records", objects.substr(0, objects.size() - 12)},
  };
  int deactivated = 0;
  view->OnDeactivateTextEdit = ui::TNotifyEvent([&](TObject*) { ++deactivated; });
  ASSERT_TRUE(view->EditText(h));
  view->GetTextEdit()->SetText("typed");
  for (const auto& row : rows) {
    const std::string bytes = prefix + row.bytes;
    TIEMemStream in(bytes.data(), int64_t(bytes.size()));
    in.SetPosition(int64_t(prefix.size()));
    bool loaded = false;
    try {
      loaded = view->LoadObjectsFromStream(in);
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(loaded) << row.what;
    EXPECT_EQ(int64_t(prefix.size()), in.GetPosition()) << row.what;
    EXPECT_EQ(h, view->GetEditIndex()) << row.what;
    EXPECT_TRUE(view->GetTextEdit()->GetVisible()) << row.what;
    EXPECT_EQ("typed", view->GetTextEdit()->GetText()) << row.what;
    EXPECT_EQ("old", view->ObjectRecord(h)->Text) << row.what;
  }
  EXPECT_EQ(0, deactivated);
  TIEMemStream whole(objects.data(), int64_t(objects.size()));
  ASSERT_TRUE(view->LoadObjectsFromStream(whole));
  EXPECT_FALSE(view->IsEditingText());
  EXPECT_FALSE(view->GetTextEdit()->GetVisible());
  EXPECT_EQ(1, deactivated);
  EXPECT_EQ(int64_t(objects.size()), whole.GetPosition());
  ASSERT_EQ(1, view->ObjectsCount());
  EXPECT_EQ("old", view->ObjectRecord(view->GetObjectHandle(0))->Text);
}

// An objects load short of memory at any point (the template's bitmap copied first) keeps the open
// edit and the stream's position, or stands whole with the edit ended.
TEST_F(VectEdit, AnObjectsLoadShortOfMemoryKeepsTheEditOrStandsWhole) {
  const std::string bytes = prefix + TwoTextsSaved();
  TIEBitmap stamp;
  stamp.Allocate(8, 8, ie24RGB);
  view->SetObjBitmap(IEV_TEMPLATE, &stamp);
  int h = AddText(ievkTEXT, "old");
  long points;
  {
    ASSERT_TRUE(view->EditText(h));
    view->GetTextEdit()->SetText("typed");
    TIEMemStream in(bytes.data(), int64_t(bytes.size()));
    in.SetPosition(int64_t(prefix.size()));
    tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
    ASSERT_TRUE(count.Armed());
    ASSERT_TRUE(view->LoadObjectsFromStream(in));
    points = count.Points();
  }
  view->RemoveAllObjects();
  h = AddText(ievkTEXT, "old");
  const tq::TFaultLoop loop("load", points);
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    if (!view->IsEditingText()) {
      ASSERT_TRUE(view->EditText(h));
    }
    view->GetTextEdit()->SetText("typed");
    TIEMemStream in(bytes.data(), int64_t(bytes.size()));
    in.SetPosition(int64_t(prefix.size()));
    bool loaded = false, fired = false;
    {
      tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
      ASSERT_TRUE(fault.Armed());
      try {
        loaded = view->LoadObjectsFromStream(in);
      } catch (const std::exception&) {
      }
      fired = fault.Fired();
    }
    if (view->ObjectsCount() == 2) {  // the load stood (a fault after it may have been reported)
      EXPECT_FALSE(view->IsEditingText()) << n;
      EXPECT_EQ(int64_t(bytes.size()), in.GetPosition()) << n;
      if (!fired) {
        EXPECT_TRUE(loaded);
        break;
      }
      // back to the old objects for the next point
      view->RemoveAllObjects();
      h = AddText(ievkTEXT, "old");
      continue;
    }
    EXPECT_FALSE(loaded) << n;
    ASSERT_EQ(1, view->ObjectsCount()) << n;
    EXPECT_EQ(h, view->GetEditIndex()) << n;
    EXPECT_TRUE(view->GetTextEdit()->GetVisible()) << n;
    EXPECT_EQ("typed", view->GetTextEdit()->GetText()) << n;
    EXPECT_EQ("old", view->ObjectRecord(h)->Text) << n;
    EXPECT_EQ(int64_t(prefix.size()), in.GetPosition()) << n;
    ASSERT_TRUE(fired) << n;
  }
}

// A load that succeeds stands when the handler of the edit's end raises: the view holds the objects
// read, the stream is past them, the edit has ended once, and the exception reaches the caller.
TEST_F(VectEdit, AnEditEndHandlerThatRaisesLeavesTheLoadStanding) {
  const std::string bytes = prefix + TwoTextsSaved();
  const int h = AddText(ievkTEXT, "old");
  int deactivated = 0;
  view->OnDeactivateTextEdit = ui::TNotifyEvent([&](TObject*) {
    ++deactivated;
    throw std::runtime_error("handler");
  });
  ASSERT_TRUE(view->EditText(h));
  view->GetTextEdit()->SetText("typed");
  TIEMemStream in(bytes.data(), int64_t(bytes.size()));
  in.SetPosition(int64_t(prefix.size()));
  EXPECT_THROW(view->LoadObjectsFromStream(in), std::runtime_error);
  EXPECT_EQ(1, deactivated);
  EXPECT_FALSE(view->IsEditingText());
  EXPECT_FALSE(view->GetTextEdit()->GetVisible());
  EXPECT_EQ(int64_t(bytes.size()), in.GetPosition());
  ASSERT_EQ(2, view->ObjectsCount());
  EXPECT_EQ("first", view->ObjectRecord(view->GetObjectHandle(0))->Text);
  EXPECT_EQ("second", view->ObjectRecord(view->GetObjectHandle(1))->Text);
  view->OnDeactivateTextEdit = nullptr;
}

}  // namespace

// The memo editor keeps a copy of the text with a format and a layout for every character: a memo
// longer than it takes is shown, not edited, and asking to edit it holds nothing of its length.
TEST_F(VectEdit, AMemoLongerThanTheEditorTakesIsShownNotEdited) {
  constexpr size_t kLongestEdited = size_t(1) << 20;
  const int h = AddText(ievkMEMO, std::string(kLongestEdited + 1, 'a'), 100, 100, 300, 200);
  ASSERT_TRUE(tq::HeldMemory::Install());
  const int64_t before = tq::HeldMemory::Now();
  tq::HeldMemory::ResetPeak();
  EXPECT_FALSE(view->EditText(h));
  EXPECT_LT(tq::HeldMemory::Peak() - before, int64_t(1) << 20);
  EXPECT_FALSE(view->IsEditingText());
  EXPECT_FALSE(view->GetTextControl()->GetVisible());
  EXPECT_EQ(view->ObjectRecord(h)->Text.size(), kLongestEdited + 1);
}
