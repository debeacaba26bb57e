// The parameters preview dialog, opened through TImageryIO::DoPreviews and driven from a timer inside
// its modal loop as a user would: picking list entries, typing, clicking check boxes, buttons, tabs
// and colour swatches through the controls' own window messages.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostenv.h"
#include "ieformats.h"
#include "iepalettedialog.h"
#include "iedefs.h"
#include "iestreams.h"
#include "ieutils.h"
#include "imageryio.h"
#include "imageryview.h"
#include "iopreviews.h"
#include "iotest_util.h"

using namespace ui;

namespace {

// Runs the steps one per timer tick while the dialog is showing; cancels it after 20 s.
struct Script {
  // The timer callback gets no user data, so the one live script is reached through this pointer:
  // the constructor sets it and the destructor clears it, which allows one Script at a time.
  static Script* current;
  std::vector<std::function<void()>> steps;
  // Filled in by the fixture's OnIOPreview handler; Tick does nothing while it is null, and Run
  // sets it back to null once DoPreviews returns.
  TfIOPreviews* dlg = nullptr;
  // A step may decrement this to run itself again on the next tick, which is how steps wait for a
  // window that is not up yet.
  size_t next = 0;
  int ticks = 0;
  // Set while a step runs, so a tick that arrives while the step's messages are being dispatched
  // does not start the next step inside it.
  bool busy = false;
  // With no window given, SetTimer picks the id itself, and KillTimer needs it back.
  UINT_PTR id;
  Script() {
    current = this;
    // 40 ms per tick; with the limit of 500 ticks in Tick, that gives about 20 s before the forced
    // cancel.
    id = SetTimer(nullptr, 0, 40, Tick);
  }
  ~Script() {
    KillTimer(nullptr, id);
    current = nullptr;
  }
  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    Script* s = current;
    if (!s || s->busy || !s->dlg) return;
    // Every tick with a dialog set counts, including ticks spent waiting for it to show, so a
    // stuck step also ends here.
    if (++s->ticks > 500) {
      ADD_FAILURE() << "the dialog was still open after its script";
      // Restarting the count reports the failure once per 500 ticks while the cancel takes effect.
      s->ticks = 0;
      // Every form on screen is cancelled, not just the dialog, so a palette dialog open on top of
      // it closes too and the nested modal loops unwind.
      for (int i = 0; i < Screen->FormCount(); ++i) Screen->Forms(i)->SetModalResult(mrCancel);
      return;
    }
    // Once the steps run out, ticks do nothing: the last step must close the dialog itself.
    if (!s->dlg->HandleAllocated() || !IsWindowVisible(s->dlg->GetHandle()) || s->next >= s->steps.size()) return;
    // the first preview ends the dialog's activation
    if (s->dlg->Imagery2->GetIEBitmap()->GetImageWidth() != s->dlg->Imagery1->GetIEBitmap()->GetImageWidth()) return;
    s->busy = true;
    s->steps[s->next++]();
    s->busy = false;
  }
};
Script* Script::current = nullptr;

// ---- the user's actions ----
void Pick(TComboBox* c, int index) {
  // CB_SETCURSEL moves the selection without notifying anyone, so the CBN_SELCHANGE a user's pick
  // would raise is sent to the parent by hand.
  HWND h = c->GetHandle();
  SendMessageA(h, CB_SETCURSEL, WPARAM(index), 0);
  SendMessageA(GetParent(h), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(h), CBN_SELCHANGE), LPARAM(h));
}
// For a single-line edit, WM_SETTEXT also raises EN_CHANGE, so the dialog reacts as it would to
// typing.
void Type(TEdit* e, const char* text) { SendMessageA(e->GetHandle(), WM_SETTEXT, 0, LPARAM(text)); }
// BM_CLICK presses and releases the button and sends BN_CLICKED to its parent; on a check box it
// also toggles the check.
void Press(TButtonControl* b) { SendMessageA(b->GetHandle(), BM_CLICK, 0, 0); }
void Slide(TTrackBar* t, int pos) {
  HWND h = t->GetHandle();
  // TRUE redraws the thumb; TBM_SETPOS raises no notification, so the end of a drag is sent to the
  // parent as WM_HSCROLL with TB_THUMBPOSITION.
  SendMessageA(h, TBM_SETPOS, TRUE, pos);
  SendMessageA(GetParent(h), WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, pos), LPARAM(h));
}
void ShowTab(TfIOPreviews* d, TTabSheet* page) {
  HWND h = d->PageControl1->GetHandle();
  // hwndFrom, idFrom and code, in the order of NMHDR.
  NMHDR nm{h, UINT_PTR(GetDlgCtrlID(h)), UINT(TCN_SELCHANGING)};
  // A nonzero answer to TCN_SELCHANGING vetoes the switch, as it would a user's click, and the tab
  // stays where it was.
  if (SendMessageA(GetParent(h), WM_NOTIFY, nm.idFrom, LPARAM(&nm))) return;
  // TCM_SETCURSEL sends no notification, so TCN_SELCHANGE follows by hand.
  SendMessageA(h, TCM_SETCURSEL, WPARAM(page->TabIndex()), 0);
  nm.code = UINT(TCN_SELCHANGE);
  SendMessageA(GetParent(h), WM_NOTIFY, nm.idFrom, LPARAM(&nm));
}
void ClickControl(TWinControl* c) {  // posted: the click may open a modal window
  // Posting lets the step return at once and clear busy, so later ticks can keep running steps
  // inside the modal loop the click opens; (5, 5) is a client point inside the control.
  PostMessageA(c->GetHandle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  PostMessageA(c->GetHandle(), WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
}
TImageryPaletteDialog* OpenPaletteDialog() {
  // Gives null both before the palette dialog shows and after it closes; steps use either case to
  // retry.
  for (int i = 0; i < Screen->FormCount(); ++i)
    if (auto* p = dynamic_cast<TImageryPaletteDialog*>(Screen->Forms(i)))
      if (p->HandleAllocated() && IsWindowVisible(p->GetHandle())) return p;
  return nullptr;
}

std::vector<std::string> Items(TComboBox* c) {
  std::vector<std::string> v;
  for (int i = 0; i < c->GetItems()->Count(); ++i) v.push_back(c->GetItems()->Get(i));
  return v;
}
std::string Selected(TComboBox* c) {
  const int i = c->GetItemIndex();
  // An index of -1 (nothing selected) gives an empty string.
  return i < 0 ? std::string() : c->GetItems()->Get(i);
}

class PreviewDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCursorPos(0, 0);
    // A 96×64 source picture for every test; a test may replace it.
    iotest::MakePicture(*io.GetIEBitmap(), 96, 64);
    // The Apply button is shown and Lock Preview starts checked.
    io.PreviewsParams = ioppApplyButton | ioppDefaultLockPreview;
    // Full pages; cases that want the simplified ones switch this.
    io.SimplifiedParamsDialogs = false;
    // The dialog reaches the script only through this handler; until it fires, ticks do nothing.
    io.OnIOPreview = [this](void*, TForm* f) { script.dlg = static_cast<TfIOPreviews*>(f); };
  }
  // Opens the dialog on `pages` with `steps`; the dialog must be closed by the last step.
  bool Run(uint16_t pages, std::vector<std::function<void()>> steps) {
    script.steps = std::move(steps);
    script.next = 0;
    script.ticks = 0;
    // This blocks in the dialog's modal loop while the timer runs the steps; tests expect true
    // after OK (Button1) and false after Cancel (Button2).
    const bool ok = io.DoPreviews(pages);
    // A step that closes the dialog early leaves later steps unrun, and this flags it.
    EXPECT_EQ(script.next, script.steps.size()) << "not every step ran";
    script.dlg = nullptr;
    return ok;
  }
  // A reference, so steps read the dialog when they run, not when they are built.
  TfIOPreviews*& d() { return script.dlg; }
  // Declared before script, so the timer starts after io exists and is killed before io is
  // destroyed.
  TImageryIO io;
  Script script;
};

TEST_F(PreviewDialog, PageSets) {
  // Page set 2 for a file type without a page opens nothing.
  io.Params.FileType = iffICO;
  // An empty step list suffices: no dialog opens, so nothing waits on a step.
  EXPECT_FALSE(Run(ieppFileType, {}));

  // A JPEG 2000 file shows only its page; OK stores the code stream type.
  io.Params.FileType = iffJP2;
  std::vector<std::string> visible;
  std::string active;
  // Records the names of the pages whose tabs show, and the active page's name ("" when there is
  // none).
  auto record = [&] {
    visible.clear();
    for (int i = 0; i < d()->PageControl1->PageCount(); ++i)
      if (d()->PageControl1->Pages(i)->GetTabVisible()) visible.push_back(d()->PageControl1->Pages(i)->GetName());
    active = d()->PageControl1->GetActivePage() ? d()->PageControl1->GetActivePage()->GetName() : "";
  };
  // with the striped background picture behind the controls (set by the dialog's name for the byte)
  IEDialogBackgroundStyle = 1;
  // The image sizes start at -1, so comparisons made after a background step that never ran fail.
  int pictureW = 0, pictureH = 0, imageW = -1, imageH = -1;
  std::set<COLORREF> pictureColours;
  auto background = [&] {
    TBitmap* b = d()->Image1->GetPicture()->Bitmap();
    pictureW = b->GetWidth();
    pictureH = b->GetHeight();
    imageW = d()->Image1->GetWidth();
    imageH = d()->Image1->GetHeight();
    // Up to 40 pixels down column 5; more than one colour there shows the stripes.
    for (int y = 0; y < std::min(pictureH, 40); ++y) pictureColours.insert(COLORREF(b->Canvas()->GetPixel(5, y)));
  };
  EXPECT_TRUE(Run(ieppFileType, {record, background, [&] { Press(d()->Button1); }}));
  IEPreviewBackgroundStyle = 0;
  EXPECT_EQ(pictureW, imageW);
  EXPECT_EQ(pictureH, imageH);
  EXPECT_GT(pictureColours.size(), 1u);
  EXPECT_EQ(visible, std::vector<std::string>{"TabSheetJ20001"});
  // Pressing OK on a JP2 file changed the file type to the code stream type.
  EXPECT_EQ(io.Params.FileType, iffJ2K);

  // Page set 1: every page of the mode, the file type's page active.
  struct Case {
    uint16_t pageSet;
    bool simplified;
    int fileType;
    std::vector<std::string> pages;
    const char* active;
  } cases[] = {
      {ieppAll, false, iffPNG,
       {"TabSheetJPEG1", "TabSheetTIFF1", "TabSheetGIF1", "TabSheetBMP1", "TabSheetPCX1", "TabSheetPNG1",
        "TabSheetTGA1", "TabSheetJ20001"},
       "TabSheetPNG1"},
      {ieppAll, true, iffGIF,
       {"TabSheetJPEG2", "TabSheetTIFF2", "TabSheetGIF2", "TabSheetBMP1", "TabSheetPCX1", "TabSheetPNG1",
        "TabSheetTGA1", "TabSheetJ20001"},
       "TabSheetGIF2"},
      // the file type's page is not asked for: the first page asked for shows
      {ieppPCX | ieppTGA, false, iffTIFF, {"TabSheetPCX1", "TabSheetTGA1"}, "TabSheetPCX1"},
  };
  for (const Case& c : cases) {
    io.SimplifiedParamsDialogs = c.simplified;
    io.Params.FileType = c.fileType;
    // Each case is closed with Cancel, so DoPreviews returns false.
    EXPECT_FALSE(Run(c.pageSet, {record, [&] { Press(d()->Button2); }}));
    EXPECT_EQ(visible, c.pages);
    EXPECT_EQ(active, c.active);
  }
}

TEST_F(PreviewDialog, TIFFCompressionList) {
  io.Params.FileType = iffTIFF;
  // With the LZW coder removed, the test expects this value to show as PACKBITS.
  io.Params.TIFFCompression = 5;
  std::vector<std::string> items;
  std::string shown;
  const TIETIFFLZWCompressor coder = IEGlobalTIFFLZWCompressor;
  // Without a global LZW coder, the list offers no LZW entry; the coder is put back right after
  // the run, even if an expectation failed.
  IEGlobalTIFFLZWCompressor = nullptr;
  EXPECT_FALSE(Run(ieppTIFF, {[&] {
                                items = Items(d()->ComboBox2);
                                shown = Selected(d()->ComboBox2);
                                Press(d()->Button2);
                              }}));
  IEGlobalTIFFLZWCompressor = coder;
  EXPECT_EQ(items, (std::vector<std::string>{"UNCOMPRESSED", "CCITT1D", "G3FAX1D", "G3FAX2D", "G4FAX", "JPEG",
                                             "PACKBITS", "ZIP"}));
  EXPECT_EQ(shown, "PACKBITS");

  // Deflate under its second code shows as ZIP; untouched it is written back as it was, and an edit
  // anywhere on the page stores ZIP, which the writer codes the same way.
  io.Params.TIFFCompression = 10;
  io.Params.TIFFPhotometric = 2;
  EXPECT_TRUE(Run(ieppTIFF, {[&] {
                               items = Items(d()->ComboBox2);
                               shown = Selected(d()->ComboBox2);
                               Press(d()->Button1);
                             }}));
  // With the coder back, LZW goes in at index 5, ahead of JPEG, making 9 entries.
  EXPECT_EQ(items.size(), 9u);
  EXPECT_EQ(items[5], "LZW");
  EXPECT_EQ(shown, "ZIP");
  EXPECT_EQ(io.Params.TIFFCompression, 10);
  // Any edit on the page, here the document name, makes OK store the page's choice of compression.
  EXPECT_TRUE(Run(ieppTIFF, {[&] { Type(d()->Edit4, "scan"); }, [&] { Press(d()->Button1); }}));
  EXPECT_EQ(io.Params.TIFFCompression, 9);
  EXPECT_EQ(io.Params.TIFFDocumentName, "scan");
}

TEST_F(PreviewDialog, ApplyCancelAndPageSwitching) {
  io.Params.FileType = iffGIF;
  io.Params.BitsPerSample = 8;
  io.Params.SamplesPerPixel = 3;
  io.Params.JPEGQuality = 80;
  // Each flag starts opposite to what is expected, so a step that never ran fails.
  bool applyAtStart = true, applyAfterChange = false, applyAfterApply = true;
  std::string gifShownAgain;
  const bool ok = Run(ieppAll, {
      [&] {
        applyAtStart = d()->Button4->GetEnabled();
        Pick(d()->ComboBox5, 3);  // 16 colours, not applied
      },
      [&] { ShowTab(d(), d()->TabSheetPNG1); },
      [&] {
        // Returning to the GIF page shows whether the unapplied pick survived leaving it.
        ShowTab(d(), d()->TabSheetGIF1);
        gifShownAgain = Selected(d()->ComboBox5);
      },
      [&] { ShowTab(d(), d()->TabSheetJPEG1); },
      [&] {
        Type(d()->Edit22, "abc");  // no number: quality 50
        applyAfterChange = d()->Button4->GetEnabled();
      },
      [&] {
        Press(d()->Button4);
        // Apply stores the page and disables itself until the next change.
        applyAfterApply = d()->Button4->GetEnabled();
      },
      [&] { Type(d()->Edit22, "20"); },
      [&] { Press(d()->Button2); },
  });
  EXPECT_FALSE(ok);
  EXPECT_FALSE(applyAtStart);
  EXPECT_EQ(gifShownAgain, "256");  // the change was dropped with the page
  EXPECT_TRUE(applyAfterChange);
  EXPECT_FALSE(applyAfterApply);
  EXPECT_EQ(io.Params.JPEGQuality, 50);  // what Apply wrote; Cancel wrote nothing
  // Apply on the JPEG page also stored JPEG as the file type.
  EXPECT_EQ(io.Params.FileType, iffJPEG);
  // The unapplied 16-colour pick on the GIF page left the bits as they were.
  EXPECT_EQ(io.Params.BitsPerSample, 8);
}

// What OK writes after the user's edits on each page, with the coupling between a page's controls.
TEST_F(PreviewDialog, WriteBackPerPage) {
  using Steps = std::vector<std::function<void()>>;
  struct Case {
    const char* name;
    bool simplified;
    int fileType;
    Steps steps;  // OK is pressed after them
    std::function<void(const TIOParamsVals&)> check;
  };
  // Shared by the cases by reference; each case's step overwrites it before its check reads it.
  std::string shown;
  const Case cases[] = {
      {"TIFF palette photometric", false, iffTIFF,
       Steps{[&] {
         // Picking the palette photometric moves the colour list to 256 colours on its own.
         Pick(d()->ComboBox3, 3);
         shown = Selected(d()->ComboBox4);
       }},
       [&](const TIOParamsVals& p) {
         EXPECT_EQ(shown, "256");
         EXPECT_EQ(p.TIFFPhotometric, 3);
         EXPECT_EQ(p.BitsPerSample, 8);
         EXPECT_EQ(p.SamplesPerPixel, 1);
       }},
      {"TIFF black and white", false, iffTIFF,
       Steps{[&] {
         Pick(d()->ComboBox4, 0);
         shown = Selected(d()->ComboBox3);
       }},
       [&](const TIOParamsVals& p) {
         EXPECT_EQ(shown, "BLACKISZERO/Gray");
         EXPECT_EQ(p.TIFFPhotometric, 1);
         EXPECT_EQ(p.BitsPerSample, 1);
         EXPECT_EQ(p.SamplesPerPixel, 1);
       }},
      {"TIFF CMYK", false, iffTIFF, Steps{[&] { Pick(d()->ComboBox3, 5); }},
       [&](const TIOParamsVals& p) {
         EXPECT_EQ(p.TIFFPhotometric, 5);
         EXPECT_EQ(p.SamplesPerPixel, 4);
         EXPECT_EQ(p.BitsPerSample, 8);
       }},
      {"TIFF simplified fax", true, iffTIFF,
       Steps{[&] {
         // Picking a fax compression in the simplified list forces the colour list to 2.
         Pick(d()->ComboBox16, 4);
         shown = Selected(d()->ComboBox17);
       }},
       [&](const TIOParamsVals& p) {
         EXPECT_EQ(shown, "2");
         EXPECT_EQ(p.TIFFCompression, 4);
         EXPECT_EQ(p.TIFFPhotometric, 1);
         EXPECT_EQ(p.BitsPerSample, 1);
       }},
      {"TIFF simplified fax then 256 colours", true, iffTIFF,
       Steps{[&] { Pick(d()->ComboBox16, 4); }, [&] { Pick(d()->ComboBox17, 2); }},
       [&](const TIOParamsVals& p) {
         EXPECT_EQ(p.TIFFCompression, 0);
         EXPECT_EQ(p.BitsPerSample, 8);
         EXPECT_EQ(p.SamplesPerPixel, 1);
       }},
      {"BMP 32-bit entry", false, iffBMP, Steps{[&] { Pick(d()->ComboBox7, 4); }, [&] { Pick(d()->ComboBox6, 1); }},
       [&](const TIOParamsVals& p) {
         EXPECT_EQ(p.BitsPerSample, 8);
         EXPECT_EQ(p.SamplesPerPixel, 3);
         EXPECT_EQ(p.BMPCompression, 1);
         EXPECT_EQ(p.FileType, iffBMP);
       }},
      {"JPEG 2000 grey", false, iffJ2K, Steps{[&] { Pick(d()->ComboBox15, 0); }, [&] { Type(d()->Edit15, "250"); }},
       [&](const TIOParamsVals& p) {
         EXPECT_EQ(p.J2000ColorSpace, 0);
         EXPECT_EQ(p.SamplesPerPixel, 1);
         EXPECT_EQ(p.BitsPerSample, 8);
         EXPECT_DOUBLE_EQ(p.J2000Rate, 0.25);
       }},
      {"GIF keeps the samples", false, iffGIF, Steps{[&] { Pick(d()->ComboBox5, 0); }},
       [&](const TIOParamsVals& p) {
         EXPECT_EQ(p.BitsPerSample, 1);
         EXPECT_EQ(p.SamplesPerPixel, 3);
       }},
      {"TGA texts", false, iffTGA,
       Steps{[&] { Pick(d()->ComboBox14, 1); }, [&] { Type(d()->Edit13, "job"); }, [&] { Press(d()->CheckBox1); }},
       [&](const TIOParamsVals& p) {
         EXPECT_EQ(p.TGAComments, "job");
         EXPECT_EQ(p.BitsPerSample, 8);
         EXPECT_EQ(p.SamplesPerPixel, 1);
         EXPECT_FALSE(p.TGACompressed);
       }},
      {"PNG advanced", false, iffPNG, Steps{[&] { Pick(d()->ComboBox12, 9); }, [&] { Pick(d()->ComboBox11, 2); }},
       [&](const TIOParamsVals& p) {
         EXPECT_EQ(p.PNGCompression, 9);
         EXPECT_EQ(p.PNGFilter, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each case starts from fresh defaults bound to io; the block ends their life right after
      // the copy.
      TIOParamsVals defaults(&io);
      io.Params.Assign(defaults);
    }
    io.Params.FileType = c.fileType;
    io.SimplifiedParamsDialogs = c.simplified;
    // A copy, so the const case's steps stay as they are when a step is added at each end.
    Steps steps = c.steps;
    // the source view shows the component's own bitmap, and no preview changes it
    TIEBitmap before;
    before.Assign(io.GetIEBitmap());
    bool shared = false;
    // Runs first, before any edit, and compares pointers rather than pixels.
    steps.insert(steps.begin(), [&] { shared = d()->Imagery1->GetIEBitmap() == io.GetIEBitmap(); });
    steps.push_back([&] { Press(d()->Button1); });
    EXPECT_TRUE(Run(ieppFileType, steps));
    c.check(io.Params);
    EXPECT_TRUE(shared);
    // The same pixel format and the same bytes in every row: the previews worked on a copy.
    ASSERT_EQ(io.GetIEBitmap()->GetPixelFormat(), before.GetPixelFormat());
    for (int y = 0; y < before.GetImageHeight(); ++y)
      ASSERT_EQ(0, std::memcmp(before.GetRowAddress(y), io.GetIEBitmap()->GetRowAddress(y), size_t(before.GetRowLength())))
          << "row " << y;
  }
}

// With Lock Preview off a colour change is not previewed: the swatch's palette holds the colours of
// the last preview, fewer than the new count asks for, and the dialog offers only those.
TEST_F(PreviewDialog, SwatchNeverReadsPastThePreviewsPalette) {
  // Without ioppDefaultLockPreview, Lock Preview starts unchecked.
  io.PreviewsParams = ioppApplyButton;
  io.Params.FileType = iffGIF;
  // 4 bits gives a preview palette of 16 colours; the swatch's palette stays at those.
  io.Params.BitsPerSample = 4;
  io.Params.GIFFlagTranspColor = true;
  int lastReachable = -1;
  EXPECT_TRUE(Run(ieppFileType, {
      [&] { Pick(d()->ComboBox5, 7); },  // 256 colours, not previewed
      [&] { ClickControl(d()->Panel3); },
      [&] {
        TImageryPaletteDialog* p = OpenPaletteDialog();
        if (!p) {
          // The palette dialog is not up yet, so this step runs again on the next tick.
          --script.next;
          return;
        }
        // The grid has 32 cells of 16 px per row; cell n is at its centre, ((n % 32) × 16 + 8, (n
        // / 32) × 16 + 8), so cell 40 is at (136, 24).
        for (int cell : {15, 16, 40, 255}) SendMessageA(p->GetHandle(), WM_MOUSEMOVE, 0, MAKELPARAM((cell % 32) * 16 + 8, (cell / 32) * 16 + 8));
        lastReachable = p->CurrentCell;
        Press(p->CancelButton);
      },
      [&] {
        // OK is pressed only after the palette dialog has closed.
        if (OpenPaletteDialog()) {
          --script.next;
          return;
        }
        Press(d()->Button1);
      },
  }));
  EXPECT_EQ(lastReachable, 15);
  // OK stored the 256-colour pick even though it was never previewed.
  EXPECT_EQ(io.Params.BitsPerSample, 8);
}

// Records the progress bar's positions.
std::vector<int>* gProgress = nullptr;
HWND gProgressWnd = nullptr;
LRESULT CALLBACK ProgressHook(int code, WPARAM w, LPARAM l) {
  const CWPSTRUCT* m = reinterpret_cast<CWPSTRUCT*>(l);
  // Only sent PBM_SETPOS messages to the bar are kept; wParam is the new position.
  if (code == HC_ACTION && gProgress && m->hwnd == gProgressWnd && m->message == PBM_SETPOS)
    gProgress->push_back(int(m->wParam));
  // The chain is always passed on, so the bar still gets every message.
  return CallNextHookEx(nullptr, code, w, l);
}

TEST_F(PreviewDialog, JPEGPreviewIsTheRealSave) {
  if (!iotest::ToolsPresent()) GTEST_SKIP() << "host tools missing";
  io.Params.FileType = iffJPEG;
  io.Params.JPEGQuality = 75;
  std::string sizeText;
  TIEBitmap result;
  std::vector<int> progress;
  HHOOK hook = nullptr;
  EXPECT_TRUE(Run(ieppFileType, {
      [&] {
        gProgress = &progress;
        gProgressWnd = d()->ProgressBar1->GetHandle();
        // The hook covers only this thread, where the dialog and its preview run.
        hook = SetWindowsHookExA(WH_CALLWNDPROC, ProgressHook, nullptr, GetCurrentThreadId());
        Slide(d()->TrackBar13, 30);
      },
      [&] {
        // The hook is removed before OK, so later progress from other code is not recorded.
        UnhookWindowsHookEx(hook);
        gProgress = nullptr;
        sizeText = d()->Label25->GetCaption();
        result.Assign(d()->Imagery2->GetIEBitmap());
        Press(d()->Button1);
      },
  }));
  EXPECT_EQ(io.Params.JPEGQuality, 30);
  // Run cleared the pointer once the dialog closed.
  EXPECT_EQ(d(), nullptr);

  // The same save through the component: its byte count is the label, its decode by the host's
  // decoder is the result view.
  TIEMemoryStream saved;
  // Saved with the quality that OK stored, which is the save the preview made.
  io.SaveStreamAsFileType(saved, iffJPEG);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(sizeText, std::to_string(saved.GetSize()) + " bytes");
  std::vector<uint8_t> bytes(size_t(saved.GetSize()));
  saved.SetPosition(0);
  // Rewound first, since writing left the position at the end.
  saved.Read(bytes.data(), int32_t(bytes.size()));
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("q30.jpg"), bytes.data(), bytes.size()));
  // The host's decoder, with the integer DCT, gives the reference pixels.
  iotest::Host("djpeg -dct int -outfile q30.ppm q30.jpg");
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(iotest::ReadPPM(tq::WorkFile("q30.ppm"), w, h, rgb));
  ASSERT_EQ(w, result.GetImageWidth());
  ASSERT_EQ(h, result.GetImageHeight());
  // Compares the host's decode with the result view's pixels.
  EXPECT_EQ(iotest::RGBOf(result), rgb);

  // The bar: writing fills the first half, reading the second, and it ends at 0.
  ASSERT_FALSE(progress.empty());
  bool firstHalf = false, secondHalf = false;
  for (int p : progress) {
    EXPECT_GE(p, 0);
    EXPECT_LE(p, 100);
    firstHalf |= p > 0 && p <= 50;
    secondHalf |= p > 50;
  }
  EXPECT_TRUE(firstHalf);
  EXPECT_TRUE(secondHalf);
  // The bar is reset to 0 once the preview is done.
  EXPECT_EQ(progress.back(), 0);
}

TEST_F(PreviewDialog, GIFSixteenColoursAndTheirPalette) {
  io.Params.FileType = iffGIF;
  io.Params.BitsPerSample = 8;
  std::set<uint32_t> colours;
  std::vector<TIERGB> map;
  int cellAt15 = -1, cellPast = -1;
  EXPECT_TRUE(Run(ieppFileType, {
      [&] { Pick(d()->ComboBox5, 3); },
      [&] {
        TIEBitmap* r = d()->Imagery2->GetIEBitmap();
        for (int y = 0; y < r->GetImageHeight(); ++y)
          for (int x = 0; x < r->GetImageWidth(); ++x) {
            const TIERGB c = r->GetPixelRGB(x, y);
            // Packed as 0xRRGGBB, so (1, 2, 3) becomes 0x010203.
            colours.insert(uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b);
          }
        // The palette the preview was made with: the colours the swatch offers.
        map = d()->Imagery2->GetIO()->Params.ColorMap;
        // Turns on the transparent colour, which Panel3's swatch then picks.
        Press(d()->CheckBox4);
      },
      [&] { ClickControl(d()->Panel3); },
      [&] {
        TImageryPaletteDialog* p = OpenPaletteDialog();
        if (!p) {
          --script.next;  // not up yet: this step again
          return;
        }
        // Cell 15 is the last cell of the first row that is offered: x = 15 × 16 + 8 = 248.
        SendMessageA(p->GetHandle(), WM_MOUSEMOVE, 0, MAKELPARAM(15 * 16 + 8, 8));
        cellAt15 = p->CurrentCell;
        SendMessageA(p->GetHandle(), WM_MOUSEMOVE, 0, MAKELPARAM(16 * 16 + 8, 8));  // past the 16 offered
        cellPast = p->CurrentCell;
        // A click past the offered cells takes the current cell, which stays 15.
        PostMessageA(p->GetHandle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(16 * 16 + 8, 8));
        PostMessageA(p->GetHandle(), WM_LBUTTONUP, 0, MAKELPARAM(16 * 16 + 8, 8));
      },
      [&] {
        if (OpenPaletteDialog()) {
          --script.next;
          return;
        }
        Press(d()->Button1);
      },
  }));
  EXPECT_LE(colours.size(), 16u);
  EXPECT_GE(colours.size(), 2u);
  ASSERT_EQ(map.size(), 16u);
  EXPECT_EQ(cellAt15, 15);
  EXPECT_EQ(cellPast, 15);
  EXPECT_EQ(io.Params.BitsPerSample, 4);
  EXPECT_TRUE(io.Params.GIFFlagTranspColor);
  EXPECT_TRUE(io.Params.GIFTranspColor.r == map[15].r && io.Params.GIFTranspColor.g == map[15].g &&
              io.Params.GIFTranspColor.b == map[15].b);
}

TEST_F(PreviewDialog, ResultFollowsTheSource) {
  // Larger than the view, so it opens zoomed down and can be scrolled.
  iotest::MakePicture(*io.GetIEBitmap(), 400, 300);
  io.Params.FileType = iffBMP;
  std::vector<std::string> mismatches;
  auto compare = [&](const char* what) {
    TImageryView *a = d()->Imagery1, *b = d()->Imagery2;
    if (a->GetZoom() != b->GetZoom() || a->GetViewOriginX() != b->GetViewOriginX() ||
        a->GetViewOriginY() != b->GetViewOriginY())
      mismatches.push_back(std::string(what) + ": zoom " + std::to_string(a->GetZoom()) + "/" +
                           std::to_string(b->GetZoom()) + " origin " + std::to_string(a->GetViewOriginX()) + "," +
                           std::to_string(a->GetViewOriginY()) + "/" + std::to_string(b->GetViewOriginX()) + "," +
                           std::to_string(b->GetViewOriginY()));
  };
  double fitZoom = 0, zoomed = 0;
  int scrolledX = 0;
  TIEMouseInteract interact = 0;
  EXPECT_FALSE(Run(ieppFileType, {
      [&] {
        compare("fit");
        interact = d()->Imagery1->GetMouseInteract();
      },
      [&] {
        fitZoom = d()->Imagery1->GetZoom();
        HWND h = d()->Imagery1->GetHandle();
        POINT c{90, 60};
        // WM_MOUSEWHEEL carries screen coordinates.
        ClientToScreen(h, &c);
        for (int i = 0; i < 12; ++i)  // the view zooms in as the wheel turns back
          SendMessageA(h, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(-WHEEL_DELTA)), MAKELPARAM(c.x, c.y));
        // Read from the result view, which followed the source.
        zoomed = d()->Imagery2->GetZoom();
        compare("wheel");
      },
      [&] {
        SendMessageA(d()->Imagery1->GetHandle(), WM_HSCROLL, MAKEWPARAM(SB_PAGERIGHT, 0), 0);
        scrolledX = d()->Imagery2->GetViewOriginX();
        compare("page right");
      },
      [&] {
        SendMessageA(d()->Imagery1->GetHandle(), WM_VSCROLL, MAKEWPARAM(SB_LINEDOWN, 0), 0);
        compare("line down");
      },
      [&] {
        d()->Imagery1->SetZoom(150);
        compare("zoom out");
      },
      [&] {
        Pick(d()->ComboBox7, 0);  // a new preview keeps following
        compare("preview");
        Press(d()->Button2);
      },
  }));
  // The source view allows zoom and scroll by mouse.
  EXPECT_EQ(interact, IEMouseBit(miZoom) | IEMouseBit(miScroll));  // the source's, by mouse
  EXPECT_GT(zoomed, fitZoom * 2);
  EXPECT_GT(scrolledX, 0);
  // The message is streamed only when the expectation fails, so front() is never reached on an
  // empty list.
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
}

// The captions of Localize: one row per control (control, word slot, suffix; "  " marks a group box).
TEST(PreviewDialogWords, GermanCaptions) {
  // Created without an owner, so it is freed by hand at the end.
  TfIOPreviews* f = TCustomForm::CreateNew<TfIOPreviews>(nullptr);
  f->Localize(msGerman);
  auto ansi = [](const std::wstring& w) {
    // The first call gives the length, the second converts; an empty word skips the second call.
    std::string s(size_t(WideCharToMultiByte(CP_ACP, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr)), 0);
    if (!s.empty()) WideCharToMultiByte(CP_ACP, 0, w.c_str(), int(w.size()), &s[0], int(s.size()), nullptr, nullptr);
    return s;
  };
  struct Row {
    TControl* control;
    uint8_t slot;
    const char* suffix;
  } rows[] = {
      {f, 37, ""},              {f->Button3, 0, ""},         {f->Label1, 1, ":"},        {f->Label2, 2, ":"},
      {f->Button1, 3, ""},      {f->Button2, 4, ""},         {f->chkLockPreview, 5, ""}, {f->Button4, 120, ""},
      {f->Label72, 38, ":"},    {f->Label26, 39, ":"},       {f->Label27, 40, ":"},      {f->CheckBox2, 42, ""},
      {f->CheckBox3, 46, ""},   {f->Label58, 43, ":"},       {f->Label69, 44, ":"},      {f->GroupBox3, 45, "  "},
      {f->CheckBox1, 47, ":"},  {f->Label20, 48, ":"},       {f->Label71, 49, ":"},      {f->GroupBox1, 50, "  "},
      {f->Label64, 51, ":"},    {f->Label65, 52, ":"},       {f->Label14, 53, ":"},      {f->Label15, 54, ":"},
      {f->Label16, 55, ""},     {f->Label8, 56, ":"},        {f->Label10, 57, ":"},      {f->Label87, 58, ":"},
      {f->CheckBox4, 59, ""},   {f->Label34, 60, ":"},       {f->CheckBox5, 61, ":"},    {f->CheckBox6, 61, ""},
      {f->Label63, 62, ":"},    {f->Label31, 63, ":"},       {f->Label32, 64, ":"},      {f->Label33, 65, ":"},
      {f->Label55, 66, ":"},    {f->Label66, 123, ":"},
  };
  for (const Row& r : rows) {
    const std::string word = ansi(IEGetLocalizedWord(r.slot, msGerman));
    // A group box caption is padded with one space on each side; any other caption is the word
    // followed by its suffix.
    const std::string want = std::string(r.suffix) == "  " ? " " + word + " " : word + r.suffix;
    EXPECT_EQ(r.control->GetCaption(), want) << "slot " << int(r.slot);
  }
  EXPECT_EQ(f->Button2->GetCaption(), "Abbrechen");
  EXPECT_EQ(f->Label1->GetCaption(), "Original:");
  EXPECT_EQ(f->CancelCaption, L"&Abbrechen");
  // fixed texts stay
  EXPECT_EQ(f->TabSheetJ20001->GetCaption(), "JPEG2000");
  EXPECT_EQ(f->Label36->GetCaption(), "1/100 s");
  f->Free();
}

TEST(PreviewDialogOpener, AHandledReplacementShowsNothing) {
  TImageryIO io;
  io.GetIEBitmap()->Allocate(8, 8, ie8g);
  bool called = false;
  io.OnDoPreviews = [&](void*, bool& handled) {
    called = true;
    handled = true;
  };
  // A handled replacement counts as a success, and the dialog never opens.
  EXPECT_TRUE(io.DoPreviews(ieppAll));
  EXPECT_TRUE(called);
  EXPECT_EQ(io.GetIEBitmap()->GetPixelFormat(), ie8g);  // not converted when handled
}

}  // namespace
