// The view's assignments, objects loads, text edits and magic-wand clicks failed part-way, at a sample
// of the allocations, platform objects, temporary files and handler calls they reach, on a vector
// view whose pictures are kept in a platform bitmap, in memory or in temporary files, holding three
// layers (one with alpha, one a mask), a pixel selection (mask and polygon) and objects with
// application data: each failed run raises or reports the failure and leaves the view as it was
// (every layer, the selection's mask and polygon, the objects whole with their data, the edit), or
// whole as the operation makes it, and holds nothing it took.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "failingalloc.h"
#include "faultsweep.h"
#include "iebitmap.h"
#include "iestreams.h"
#include "ielayer.h"
#include "ievect.h"
#include "imageryio.h"
#include "imageryproc.h"
#include "picturestate.h"
#include "refusedblockwarmup.h"
#include "scopedvalue.h"
#include "undostate.h"
#include "uiforms.h"
#include "../view_vect/vect_teststar.h"
#include "viewstate.h"
#include "workerwarmup.h"

namespace {

using tq::TFaultKind;

// Where the pictures are kept.
enum class THolder { PlatformBitmap, Memory, TempFile };
const char* NameOf(THolder h) {
  return h == THolder::PlatformBitmap ? "platform bitmap" : h == THolder::Memory ? "memory" : "temporary file";
}

void Pattern(TIEBitmap* b, int seed, bool alpha) {
  for (int y = 0; y < b->GetImageHeight(); ++y)
    for (int x = 0; x < b->GetImageWidth(); ++x) {
      // two flat halves, so that a magic wand has a region to find
      const uint8_t v = uint8_t(x < b->GetImageWidth() / 2 ? 40 + seed : 200 - seed);
      b->SetRGB(x, y, TIERGB{v, uint8_t(v + (y & 1)), v});
      if (alpha) b->SetAlphaAt(x, y, uint8_t(x < 3 ? 0 : 60 + 20 * y));
    }
}

// A picture of w x h in the view's current layer, kept as `holder` says.
void Picture(TImageryVect* v, THolder holder, int w, int h, TIEPixelFormat f) {
  TIEBitmap* b = v->GetIEBitmap();
  if (holder == THolder::TempFile) b->SetMemoryThreshold(0);
  b->Allocate(w, h, f);
}

int AddObject(TImageryVect* v, TIEVKind kind, RECT box, const std::string& text, const char* userData) {
  TIEVObjectRecord* t = v->ObjectRecord(IEV_TEMPLATE);
  t->Kind = kind;
  t->X1 = box.left, t->Y1 = box.top, t->X2 = box.right, t->Y2 = box.bottom;
  t->Text = text;
  const int h = v->AddObject(*t);
  t->Text.clear();
  if (userData) {
    const size_t n = std::strlen(userData) + 1;
    void* data = std::malloc(n);
    std::memcpy(data, userData, n);
    v->SetObjUserData(h, data);  // owned by the object: its length is given
    v->SetObjUserDataLength(h, int(n));
  }
  return h;
}

// The other kinds of object, each with what its kind keeps beyond a box: a bitmap with alpha, a memo
// whose characters take two formats, an arc, an angle, a ruler, a line with its label and an
// application's own object.
void AddKinds(TImageryVect* v) {
  TIEBitmap picture;
  picture.Allocate(5, 4, ie24RGB);
  Pattern(&picture, 90, true);
  v->SetObjBitmap(AddObject(v, ievkBITMAP, RECT{3, 10, 8, 14}, "", "bitmap's data"), &picture);
  TIEVObjectRecord* memo = v->ObjectRecord(AddObject(v, ievkMEMO, RECT{14, 8, 23, 15}, "memo", nullptr));
  memo->MemoUniformFormat = false;
  memo->MemoFormats.resize(2);
  memo->MemoFormats[0].FontName = "Arial";
  memo->MemoFormats[0].RefCount = 2;
  memo->MemoFormats[1].FontName = "Courier New";
  memo->MemoFormats[1].FontStyle = 1;
  memo->MemoFormats[1].Color = 0x3050A0;
  memo->MemoFormats[1].RefCount = 2;
  memo->MemoCharFormats = {0, 1, 1, 0, 0};
  TIEVObjectRecord* arc = v->ObjectRecord(AddObject(v, ievkARC, RECT{4, 4, 14, 12}, "", nullptr));
  arc->ArcStart = 0.5, arc->ArcEnd = 2.5;
  TIEVObjectRecord* angle = v->ObjectRecord(AddObject(v, ievkANGLE, RECT{0, 0, 10, 10}, "", nullptr));
  angle->AnglePoints[0] = {2, 12}, angle->AnglePoints[1] = {9, 12}, angle->AnglePoints[2] = {9, 5};
  AddObject(v, ievkRULER, RECT{1, 14, 20, 15}, "", "ruler's data");
  AddObject(v, ievkLINELABEL, RECT{20, 2, 6, 12}, "label", nullptr);
  TIEVObjectRecord* t = v->ObjectRecord(IEV_TEMPLATE);
  auto star = std::make_unique<TestStar>();
  star->Points = 7;
  t->Extended = std::move(star);  // the object takes a copy
  AddObject(v, ievkEXTENDED, RECT{15, 3, 22, 9}, "", nullptr);
  t->Extended.reset();
}

// A vector view of 24 x 16: the picture (layer 0, current), a 10 x 8 layer with alpha and an 8 x 6
// grey mask over it; a selection made of an ellipse and a rectangle added to it; a box and a text
// with application data, a memo and an object of every other kind (AddKinds). Every handler raises at
// the armed handler point and the finish notices are counted. Windowed, the view is shown on a form,
// painted once.
struct Rig {
  ui::TForm* Form = nullptr;
  TImageryVect* View;
  int Finished = 0, Completed = 0;
  TImageryVect* Other = nullptr;  // what an assignment copies, made un-faulted
  TIEMemoryStream In;             // what a load reads
  TIEBitmap External;             // a picture the application lends the view (outlives the view)
  std::map<std::string, int> Told;  // the calls of the handlers counted by name (Tell)

  Rig(THolder holder, bool windowed)
      : Form(windowed ? ui::TCustomForm::CreateNew<ui::TForm>(nullptr) : nullptr),
        View(ui::New<TImageryVect>(Form)) {
    if (Form) {
      Form->SetBounds(40, 40, 260, 200);
      View->SetParent(Form);
      View->SetBounds(5, 5, 200, 150);
      ui::Application->OnException = [](ui::TObject*, const std::exception&) {};
    }
    if (holder != THolder::PlatformBitmap) View->SetLegacyBitmapValue(false);
    Picture(View, holder, 24, 16, ie24RGB);
    Pattern(View->GetIEBitmap(), 0, false);
    View->AddLayer();
    Picture(View, holder, 10, 8, ie24RGB);
    Pattern(View->GetIEBitmap(), 30, true);
    View->GetLayer(1)->PosX = 5, View->GetLayer(1)->PosY = 3;
    View->AddLayer();
    Picture(View, holder, 8, 6, ie8g);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 8; ++x) View->GetIEBitmap()->SetByte(x, y, uint8_t(x * 30 + y));
    View->GetLayer(2)->IsMask = true;
    View->GetLayer(2)->PosX = 6, View->GetLayer(2)->PosY = 4;
    View->SetCurrentLayer(0);
    View->SetSelectionBase(iesbBitmap);
    View->SelectEllipse(8, 8, 5, 4, 0);
    View->SelectRect(14, 2, 20, 6, 1);
    AddObject(View, ievkBOX, RECT{2, 2, 9, 7}, "", "box's own data");
    AddObject(View, ievkTEXT, RECT{1, 9, 20, 14}, "words", "text's data");
    AddObject(View, ievkMEMO, RECT{12, 1, 23, 12}, "a memo", nullptr);
    AddKinds(View);
    View->UpdateView();
    View->OnViewChange = [](void*, int) { tq::RaiseAtHandlerFault(); };
    View->OnLayerNotify = [](void*, int, TIELayerEvent) { tq::RaiseAtHandlerFault(); };
    View->OnImageChange = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
    View->OnVectorialChanged = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
    View->OnSelectionChange = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
    View->OnActivateTextEdit = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
    View->OnDeactivateTextEdit = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
    View->SetOnProgressValue([this](void*, int percent) {
      if (percent == 100) ++Completed;
      tq::RaiseAtHandlerFault();
    });
    View->SetOnFinishWorkValue([this](void*) {
      ++Finished;
      tq::RaiseAtHandlerFault();
    });
    if (Form) {
      Form->Show();
      Served();
    }
  }
  ~Rig() {
    if (Other) Other->Free();
    if (Form) {
      Form->Free();
      ui::Application->OnException = nullptr;
    } else {
      View->Free();
    }
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // A handler counted by name: told, then raising at the armed point.
  void Tell(const char* name) {
    ++Told[name];
    tq::RaiseAtHandlerFault();
  }

  void Served() {
    if (!Form) return;
    UpdateWindow(View->GetHandle());
    ui::Application->ProcessMessages();
  }

  // Every layer, the selection, the objects whole (their stream holds their data; the bitmaps' pixels
  // and alpha and the memos' characters' formats are written out as well, as the stream may keep them
  // otherwise than they are held), the edit.
  std::string State() {
    std::string s = "layers " + std::to_string(View->GetLayerCount()) + " current " +
                    std::to_string(View->GetCurrentLayerIndex());
    for (int i = 0; i < View->GetLayerCount(); ++i) {
      TIELayer* l = View->GetLayer(i);
      s += " " + tq::LayerOf(l, i == View->GetCurrentLayerIndex() ? View->GetIEBitmap() : l->Bitmap);
    }
    s += " | image " + std::to_string(View->GetImageWidth()) + "x" + std::to_string(View->GetImageHeight()) +
         " background " + std::to_string(View->GetBackground()) + " locks " + std::to_string(View->GetUpdateLock()) +
         "," + std::to_string(View->GetPaintLock()) + " zoom " + std::to_string(View->GetZoomX()) + "," +
         std::to_string(View->GetZoomY()) + " origin " + std::to_string(View->GetViewOriginX()) + "," +
         std::to_string(View->GetViewOriginY());
    s += tq::SelectionOf(View);
    TIEMemoryStream objects;
    View->SaveObjectsToStream(objects);
    s += " | objects " + std::to_string(View->ObjectsCount()) + " " + std::to_string(objects.Size()) + " #" +
         std::to_string(tq::HashBytes(2166136261u, static_cast<const uint8_t*>(objects.Memory()), size_t(objects.Size())));
    for (int i = 0; i < View->ObjectsCount(); ++i) {
      const TIEVObjectRecord* r = View->ObjectRecord(View->GetObjectHandle(i));
      if (r->BitmapIndex >= 0)
        if (TIEBitmap* b = View->SharedBitmap(r->BitmapIndex)) s += " [" + std::to_string(i) + " " + tq::PictureOf(b) + "]";
      if (r->MemoCharFormats.empty()) continue;
      s += " [" + std::to_string(i) + " formats " + std::to_string(r->MemoFormats.size()) + ":";
      for (int32_t f : r->MemoCharFormats) s += " " + std::to_string(f);
      s += "]";
    }
    s += " | selected";
    for (int i = 0; i < View->SelectedObjectsCount(); ++i) s += " " + std::to_string(View->SelectedObject(i));
    s += " | editing " + std::to_string(View->GetEditIndex());
    if (const TIETextControl* memo = View->GetTextControl(); View->IsEditingText() && memo->GetVisible())
      s += " caret " + std::to_string(memo->CaretPos) + " selecting " + std::to_string(memo->SelStart) + ".." +
           std::to_string(memo->SelStop);
    s += " | " + tq::UndoStacksOf(View->HasProc() ? View->GetProc() : nullptr, tq::LayerIdsOf(View), tq::ViewUndoStateAfresh);
    if (Form && GetCapture()) s += GetCapture() == View->GetHandle() ? " captured" : " captured by another window";
    if (View->GetCreateState() != ievkNONE) s += " creating";
    return s;
  }
};

// The view another view's objects and picture come from: a 20 x 12 picture, its background, and a
// box and a text with application data.
TImageryVect* OtherView(bool empty) {
  TImageryVect* other = ui::New<TImageryVect>(nullptr);
  other->SetLegacyBitmapValue(false);
  if (empty) {
    other->GetIEBitmap()->FreeStorage(true);
    return other;
  }
  other->GetIEBitmap()->Allocate(20, 12, ie24RGB);
  Pattern(other->GetIEBitmap(), 70, true);
  other->SetBackground(0x102030);
  AddObject(other, ievkBOX, RECT{1, 1, 11, 8}, "", "other box's data");
  AddObject(other, ievkTEXT, RECT{2, 3, 18, 10}, "other words", "other text's data");
  return other;
}

struct Op {
  const char* name;
  std::function<bool(Rig&)> run;  // false: the operation reported a failure
  bool reportsFailure;
  std::function<void(Rig&)> prepare = nullptr;  // un-faulted, before the state is taken
  bool windowed = false;
  bool changes = true;  // un-faulted, the operation changes the state
};

// A text edit opened on an object and closed again, however its start went: the object keeps its text.
bool EditedAndClosed(Rig& r, int index) {
  const int h = r.View->GetObjectHandle(index);
  try {
    r.View->EditText(h);
  } catch (...) {
    r.View->CancelInteract();
    throw;
  }
  r.View->CancelInteract();
  r.Served();
  return true;
}

const Op kOps[] = {
    // operations without a result: a failure is reported by raising
    {"Assign, vector view", [](Rig& r) { r.View->Assign(r.Other); return true; }, true,
     [](Rig& r) { r.Other = OtherView(false); }},
    {"Assign, empty view", [](Rig& r) { r.View->Assign(r.Other); return true; }, true,
     [](Rig& r) { r.Other = OtherView(true); }},
    {"LoadObjectsFromStream, application data",
     [](Rig& r) {
       r.In.SetPosition(0);
       return r.View->LoadObjectsFromStream(r.In);
     },
     true,
     [](Rig& r) {
       TImageryVect* other = OtherView(false);
       other->SaveObjectsToStream(r.In);
       other->Free();
     }},
    // closed at once, an edit changes nothing: a start that failed must not either
    {"EditText, text", [](Rig& r) { return EditedAndClosed(r, 1); }, false, nullptr, true, false},
    {"EditText, memo", [](Rig& r) { return EditedAndClosed(r, 2); }, false, nullptr, true, false},
    {"magic wand, filled into the mask",
     [](Rig& r) {
       r.View->MagicWandMode = 1;
       r.View->SelectMagicWand(18, 10, 0);
       return true;
     },
     true},
    {"magic wand, similar colours added",
     [](Rig& r) {
       r.View->MagicWandMode = 2;
       r.View->SelectMagicWand(2, 12, 1);
       return true;
     },
     true},
    {"magic wand, outline added",
     [](Rig& r) {
       r.View->MagicWandMode = 0;
       r.View->SelectMagicWand(18, 10, 1);
       return true;
     },
     true},
    // the selection's own operations (the rig's selection an ellipse with a rectangle added)
    {"SelectRect", [](Rig& r) { r.View->SelectRect(3, 3, 12, 9, 0); return true; }, true},
    {"SelectRect, added", [](Rig& r) { r.View->SelectRect(1, 10, 6, 15, 1); return true; }, true},
    {"SelectEllipse", [](Rig& r) { r.View->SelectEllipse(15, 9, 6, 5, 0); return true; }, true},
    {"MoveSelectionBy", [](Rig& r) { r.View->MoveSelectionBy(3, 2); return true; }, true},
    {"ZoomSelection", [](Rig& r) { r.View->ZoomSelection(true, false); return true; }, true},
    {"Deselect", [](Rig& r) { r.View->Deselect(); return true; }, true},
    {"SetExternalBitmap", [](Rig& r) { r.View->SetExternalBitmap(&r.External); return true; }, true,
     [](Rig& r) {
       r.External.Allocate(20, 12, ie24RGB);
       Pattern(&r.External, 50, false);
     }},
};

// The processing component's fill of the selection on the picture, with an undo entry of `kind` stacked
// first (its limit room for three), its redo too when asked.
void Filled(Rig& r, TIEUndoSource kind, bool undone) {
  TImageryProc* p = r.View->GetProc();
  p->SetUndoLimitValue(3);
  p->AutoUndo = false;
  p->PushUndo(kind);
  p->Fill(TIERGB{200, 10, 30});
  r.View->MoveObject(r.View->GetObjectHandle(0), 3, 1);
  r.View->GetLayer(1)->PosX += 2;
  if (undone) p->Undo(true);
  r.Finished = r.Completed = 0;
}

const Op kUndoOps[] = {
    {"processing fill of the selection, undo stacked",
     [](Rig& r) {
       r.View->GetProc()->AutoUndo = true;
       r.View->GetProc()->SetUndoLimitValue(3);
       r.View->GetProc()->Fill(TIERGB{200, 10, 30});
       return true;
     },
     false,
     // the component made before: a refused making of it is no fill that failed
     [](Rig& r) { r.View->GetProc(); }},
    {"Undo, image", [](Rig& r) { r.View->GetProc()->Undo(true); return true; }, false,
     [](Rig& r) { Filled(r, ieuImage, false); }},
    {"Redo, image", [](Rig& r) { r.View->GetProc()->Redo(); return true; }, false,
     [](Rig& r) { Filled(r, ieuImage, true); }},
    // the layers restored make the 8 x 6 mask layer current: the selection's mask is brought to its
    // size, which a refusal must not leave half-way (the layers taken, the selection dropped)
    {"Undo, objects and layers", [](Rig& r) { r.View->GetProc()->Undo(true); return true; }, false,
     [](Rig& r) { Filled(r, ieuObjectsAndLayers, false); }},
    {"Redo, objects and layers", [](Rig& r) { r.View->GetProc()->Redo(); return true; }, false,
     [](Rig& r) { Filled(r, ieuObjectsAndLayers, true); }},
    // the selection stacked, the picture made smaller and another selection made: the selection comes
    // back moved inside the smaller picture, or is refused whole
    {"Undo, selection over a smaller picture", [](Rig& r) { r.View->GetProc()->Undo(true); return true; }, true,
     [](Rig& r) {
       TImageryProc* p = r.View->GetProc();
       p->SetUndoLimitValue(3);
       p->AutoUndo = false;
       p->PushUndo(ieuSelection);
       p->ImageResize(12, 8, 0, 0);
       r.View->SelectRect(1, 1, 4, 4, 0);
       r.Finished = r.Completed = 0;
     }},
};

class ViewStates : public ::testing::TestWithParam<Op> {};

TEST_P(ViewStates, EveryFaultKeepsTheStateWhole) {
  const Op& op = GetParam();
  tq::ThrowOnceOnEveryWorker();
  {
    // the locks a first temporary file makes, made before a refused block walks its road
    Rig rig(THolder::TempFile, false);
  }
  tq::RefuseABlockOnce();
  for (THolder holder : {THolder::PlatformBitmap, THolder::Memory, THolder::TempFile}) {
    // an edit does not reach the picture: it is swept once, on the view that paints each point anew
    if (op.windowed && holder != THolder::Memory) continue;
    if (op.changes) {
      // a row that changes nothing would pass whatever the faults did
      Rig rig(holder, op.windowed);
      if (op.prepare) op.prepare(rig);
      const std::string before = rig.State();
      op.run(rig);
      ASSERT_NE(rig.State(), before) << NameOf(holder) << ": the operation changed nothing";
    }
    tq::TFaultSweep<Rig> sweep;
    sweep.Make = [&op, holder] {
      auto rig = std::make_unique<Rig>(holder, op.windowed);
      if (op.prepare) op.prepare(*rig);
      rig->Finished = rig->Completed = 0;
      return rig;
    };
    sweep.Run = op.run;
    sweep.ReportsFailure = op.reportsFailure;
    // each point makes the whole fixture again: a sample keeps the row to seconds, and each holder
    // is swept with the kinds that reach what it holds (memory with the handlers)
    sweep.SampleUpTo = op.windowed ? 8 : 20;
    const TFaultKind kind = holder == THolder::PlatformBitmap ? TFaultKind::PlatformObject
                            : holder == THolder::TempFile     ? TFaultKind::TempFile
                                                              : TFaultKind::Handler;
    const std::string what = std::string(op.name) + ", " + NameOf(holder);
    if (!sweep.SweepKinds(what, {TFaultKind::Allocation, kind})) return;
  }
}

INSTANTIATE_TEST_SUITE_P(View, ViewStates, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<Op>& info) { return tq::FaultTestName(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Undo, ViewStates, ::testing::ValuesIn(kUndoOps),
                         [](const ::testing::TestParamInfo<Op>& info) { return tq::FaultTestName(info.param.name); });

}  // namespace

namespace {

// Where the view shows what: zoom, origin, the zoomed and drawn sizes, the scroll bars, the picture's
// size and every layer's place.
std::string GeometryOf(Rig& r) {
  TImageryVect* v = r.View;
  std::string s = "zoom " + std::to_string(v->GetZoomX()) + "," + std::to_string(v->GetZoomY()) + " origin " +
                  std::to_string(v->GetViewOriginX()) + "," + std::to_string(v->GetViewOriginY()) + " zoomed " +
                  std::to_string(v->GetZoomedWidth()) + "x" + std::to_string(v->GetZoomedHeight()) + " extent " +
                  std::to_string(v->GetExtentWidth()) + "x" + std::to_string(v->GetExtentHeight()) + " centred " +
                  std::to_string(v->GetCenterOffsetX()) + "," + std::to_string(v->GetCenterOffsetY()) + " drawn " +
                  std::to_string(v->GetDrawnWidth()) + "x" + std::to_string(v->GetDrawnHeight()) + " image " +
                  std::to_string(v->GetImageWidth()) + "x" + std::to_string(v->GetImageHeight());
  HWND h = v->GetHandle();
  for (int bar : {SB_HORZ, SB_VERT}) {
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
    GetScrollInfo(h, bar, &si);
    s += " bar " + std::to_string(si.nMin) + ".." + std::to_string(si.nMax) + " page " + std::to_string(si.nPage) +
         " at " + std::to_string(si.nPos);
  }
  s += " current " + std::to_string(v->GetCurrentLayerIndex());
  for (int i = 0; i < v->GetLayerCount(); ++i) {
    TIELayer* l = v->GetLayer(i);
    s += " [" + std::to_string(l->PosX) + "," + std::to_string(l->PosY) + " " + std::to_string(l->Width) + "x" +
         std::to_string(l->Height) + "]";
  }
  return s;
}

// The memo of the rig given two formats, its characters using both, counted as the editor counts them.
void MemoWithFormats(Rig& r) {
  TIEVObjectRecord* m = r.View->ObjectRecord(r.View->GetObjectHandle(2));
  m->MemoFormats.resize(2);
  m->MemoFormats[1].FontStyle = 1;
  m->MemoFormats[1].Color = 0x0000C0;
  m->MemoCharFormats = {0, 1, 1, 0, 0, 1};  // "a memo"
  m->MemoFormats[0].RefCount = 3;
  m->MemoFormats[1].RefCount = 3;
}

// An edit start refused at each of its allocations and platform objects in turn, on a view shown for
// the first time (the editors' windows are made by the start): the start says so, nothing is left
// editing, the editors are hidden, and an end of editing afterwards, or a whole edit later, keeps the
// object's text and formats. (The state sweep samples these points; the ones that matter are few.)
TEST(EditStart, RefusedAtEachPointLeavesNoEdit) {
  tq::ThrowOnceOnEveryWorker();
  {
    // what a first start makes once for the process (classes, fonts), made before levels are taken
    Rig rig(THolder::Memory, true);
    for (int index : {1, 2}) {
      rig.View->EditText(rig.View->GetObjectHandle(index));
      rig.View->CancelInteract();
    }
  }
  struct Outcome {
    bool fired = false, started = false, raised = false, editing = false, shown = false, restarted = false;
    int editIndex = -1;
    std::string before, ended, later;
    tq::THeldLevels held, after;
  };
  // The start refused at point n of `kind`, ended, then started and ended whole.
  auto attempt = [](int index, TFaultKind kind, long n) {
    Outcome o;
    // room for the states had before the level is taken, each copied into it
    for (std::string* state : {&o.before, &o.ended, &o.later}) state->reserve(8192);
    auto keep = [](std::string& into, const std::string& state) { into.assign(state.data(), state.size()); };
    o.held = tq::HeldLevels();
    {
      Rig rig(THolder::Memory, true);
      MemoWithFormats(rig);
      const int h = rig.View->GetObjectHandle(index);
      keep(o.before, rig.State());
      {
        tq::TFaultScope fault(kind, n);
        try {
          o.started = rig.View->EditText(h);
        } catch (const std::exception&) {
          o.raised = true;
        }
        o.fired = fault.Fired();
      }
      o.editing = rig.View->IsEditingText();
      o.editIndex = rig.View->GetEditIndex();
      o.shown = rig.View->GetTextEdit()->GetVisible() || rig.View->GetTextControl()->GetVisible();
      rig.View->CancelInteract();
      rig.Served();
      keep(o.ended, rig.State());
      o.restarted = rig.View->EditText(h);
      rig.View->CancelInteract();
      rig.Served();
      keep(o.later, rig.State());
    }
    // taken before any expectation: a failure recorded holds memory of its own
    o.after = tq::HeldLevels();
    return o;
  };
  for (int index : {1, 2}) {
    for (TFaultKind kind : {TFaultKind::Allocation, TFaultKind::PlatformObject}) {
      SCOPED_TRACE(std::string(index == 1 ? "text, " : "memo, ") + tq::FaultKindName(kind));
      long refused = 0;
      for (long n = 0;; ++n) {
        SCOPED_TRACE("point " + std::to_string(n));
        Outcome o = attempt(index, kind, n);
        if (!o.fired) {
          EXPECT_TRUE(o.started) << "the un-faulted start";
        } else if (o.raised || !o.started) {
          ++refused;
          EXPECT_FALSE(o.editing);
          EXPECT_EQ(o.editIndex, -1);
          EXPECT_FALSE(o.shown) << "an editor left shown";
        }
        EXPECT_EQ(o.ended, o.before) << "after the refused start was ended";
        EXPECT_TRUE(o.restarted) << "a later start";
        EXPECT_EQ(o.later, o.before) << "after a later whole edit";
        EXPECT_EQ(o.after, o.held) << "held after the rig went";
        if (!o.fired || ::testing::Test::HasFailure()) break;
      }
      if (kind == TFaultKind::Allocation) {
        EXPECT_GT(refused, 0) << "no refusal reached the start";
      }
    }
  }
}

// Objects with application data copied into a view: an objects stream read, an object copied from
// another view, a view assigned.
struct DataCopy {
  const char* name;
  bool (*run)(TImageryVect* into, TImageryVect* from, TIEMemoryStream& objects);  // false: reported failure
};
const DataCopy kDataCopies[] = {
    {"objects stream read",
     [](TImageryVect* into, TImageryVect*, TIEMemoryStream& objects) {
       objects.SetPosition(0);
       return into->LoadObjectsFromStream(objects);
     }},
    {"CopyObjectTo",
     [](TImageryVect* into, TImageryVect* from, TIEMemoryStream&) {
       from->CopyObjectTo(from->GetObjectHandle(1), into);
       return true;
     }},
    {"Assign",
     [](TImageryVect* into, TImageryVect* from, TIEMemoryStream&) {
       into->Assign(from);
       return true;
     }},
};

// The objects whole (their stream holds their application data) and the picture's size, kept in `into`.
void ObjectsOf(TImageryVect* v, std::string& into) {
  TIEMemoryStream objects;
  v->SaveObjectsToStream(objects);
  const std::string s = std::to_string(v->ObjectsCount()) + " objects, " + std::to_string(objects.Size()) + " bytes #" +
         std::to_string(tq::HashBytes(2166136261u, static_cast<const uint8_t*>(objects.Memory()), size_t(objects.Size()))) +
         ", image " + std::to_string(v->GetImageWidth()) + "x" + std::to_string(v->GetImageHeight());
  into.assign(s.data(), s.size());  // into the room the caller had before it counted
}

// Each refused at every allocation in turn, the copy of the application data among them: the data is
// had before the object is added, so a refusal is reported and leaves the view's objects as they were,
// holding nothing (an unchecked copy wrote through a null block and ended the process).
TEST(ApplicationData, ACopyRefusedAtEachAllocationKeepsTheObjects) {
  tq::ThrowOnceOnEveryWorker();
  for (const DataCopy& c : kDataCopies) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      bool fired = false, reported = true, raised = false;
      std::string before, after;
      tq::THeldLevels held, left;
    };
    auto attempt = [&c](long n) {
      Outcome o;
      o.before.reserve(256);
      o.after.reserve(256);
      o.held = tq::HeldLevels();
      {
        TImageryVect* into = ui::New<TImageryVect>(nullptr);
        into->SetLegacyBitmapValue(false);
        into->GetIEBitmap()->Allocate(8, 6, ie24RGB);
        AddObject(into, ievkBOX, RECT{1, 1, 6, 5}, "", "box's own data");
        TImageryVect* from = OtherView(false);
        TIEMemoryStream objects;
        from->SaveObjectsToStream(objects);
        ObjectsOf(into, o.before);
        {
          tq::TFaultScope fault(TFaultKind::Allocation, n);
          try {
            o.reported = c.run(into, from, objects);
          } catch (const std::exception&) {
            o.raised = true;
          }
          o.fired = fault.Fired();
        }
        ObjectsOf(into, o.after);
        from->Free();
        into->Free();
      }
      // taken before any expectation: a failure recorded holds memory of its own
      o.left = tq::HeldLevels();
      return o;
    };
    attempt(-1);  // what first use makes (the views' classes and caches), made before levels count
    const Outcome whole = attempt(-1);
    ASSERT_TRUE(whole.reported && !whole.raised) << "the un-faulted copy";
    ASSERT_NE(whole.after, whole.before) << "the un-faulted copy changed nothing";
    EXPECT_EQ(whole.left, whole.held) << "held after the un-faulted copy";
    long refused = 0;
    for (long n = 0;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      const Outcome o = attempt(n);
      if (!o.fired) break;
      if (o.after != whole.after) {
        ++refused;
        EXPECT_TRUE(o.raised || !o.reported) << "a failure reported as success";
        EXPECT_EQ(o.after, o.before) << "neither the old objects nor the whole copy, which is\n" << whole.after;
      }
      EXPECT_EQ(o.left, o.held) << "held after the views went";
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(refused, 0) << "no refusal reached the copy";
  }
}

// ---- every place the library calls an application's handler ----
//
// The sites were found with
//   grep -rnE '(\b|->|\.)On[A-Z][A-Za-z0-9]*\(' imaging/view imaging/proc imaging/io imaging/core gif widectl
// (OnStartingThread left out: it runs work on the view's thread and calls no handler) and with
//   grep -rnE 'Handler\(|->Handler\b|NotifyBitmapChangeHandlers|ReleaseBitmapChangeHandlers' imaging
// for the bitmap-change handlers a caller registers, and with
//   grep -rnE '\bChanged\(\);|\bProgress\(|NotifyChang|EndChanges' gif widectl
// for the notices fired through a helper there, and with
//   grep -rnE '^\s*(ui::)?T\w*Event\s+[A-Z]\w*\s*[,;]' imaging gif widectl --include=*.h | grep -v '\bOn[A-Z]'
// for the handler members not named On... (the GIF painter's and warning events), whose calls are
// then found by their names. A new handler call gets its row here.
//
// Each site tells its handler only once the operation's state is whole, or it holds what the handler
// raised, finishes its remaining steps and raises it then (a "changing" notice told before anything
// changed may refuse the change: the state stays as it was).

// Where the rig's picture stands when an operation starts.
enum class TStart {
  Plain,       // as the rig makes it: 24 x 16 at 100 %
  Scrolled,    // zoomed to 1600 % and scrolled to the end
  Large,       // the picture made 400 x 300 (larger than the view), scrolled to the end
  AutoFit,     // AutoFit on
  AutoShrink,  // the 400 x 300 picture with AutoShrink on
};

const char* NameOf(TStart s) {
  switch (s) {
    case TStart::Plain: return "plain";
    case TStart::Scrolled: return "zoomed and scrolled";
    case TStart::Large: return "large picture scrolled";
    case TStart::AutoFit: return "AutoFit";
    case TStart::AutoShrink: return "AutoShrink";
  }
  return "";
}

void ScrolledToTheEnd(Rig& r) { r.View->SetViewOrigin(1 << 20, 1 << 20); }

void Start(Rig& r, TStart s) {
  switch (s) {
    case TStart::Plain: break;
    case TStart::Scrolled:
      r.View->SetZoom(1600);
      ScrolledToTheEnd(r);
      break;
    case TStart::Large:
    case TStart::AutoShrink:
      r.View->GetProc()->AutoUndo = false;
      r.View->GetProc()->ImageResize(400, 300, 0, 0);
      ScrolledToTheEnd(r);
      if (s == TStart::AutoShrink) r.View->SetAutoShrink(true);
      break;
    case TStart::AutoFit: r.View->SetAutoFit(true); break;
  }
  r.Served();
}

// The handlers the rig leaves untold raise at the armed point too: the ones told before a change
// and those of the objects and the undo.
void EveryHandlerRaises(TImageryVect* v) {
  v->OnViewChanging = [](void*, int, double) { tq::RaiseAtHandlerFault(); };
  v->OnSelectionChanging = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
  v->OnBeforeSelectionChange = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
  v->OnBeforeVectorialChanged = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
  v->OnSelectObject = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
  v->OnZoomIn = [](void*, double&) { tq::RaiseAtHandlerFault(); };
  v->SetOnSaveUndoValue([](void*, TIEUndoSource) { tq::RaiseAtHandlerFault(); });
}

// A navigator for the rig's view, in Other, its own handlers raising at the armed point.
void Navigator(Rig& r) {
  r.Other = ui::New<TImageryVect>(nullptr);
  r.Other->SetLegacyBitmapValue(false);
  r.Other->OnViewChange = [](void*, int) { tq::RaiseAtHandlerFault(); };
  r.Other->OnImageChange = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
  r.Other->OnSelectionChange = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
  EveryHandlerRaises(r.Other);
}

// The link to a navigator as both views hold it.
std::string LinkOf(Rig& r) {
  TImageryVect* n = r.Other;
  std::string s = " | bitmap handlers " + std::to_string(r.View->BitmapChangeHandlerCount());
  if (!n || r.View->GetNavigatorView() != n) return s + (n ? " navigator not linked" : "");
  return s + " navigator " + (n->GetIsNavigator() ? "marked" : "unmarked") +
         (n->GetIEBitmap() == r.View->GetIEBitmap() ? " showing the view's picture" : " showing another") +
         (n->OnSelectionChanging ? " following" : " not following") + (n->GetAutoFit() ? " fitted" : "") +
         " zoom " + std::to_string(n->GetZoomX()) + " options " + std::to_string(n->GetNavigatorOptions());
}

std::string WholeStateOf(Rig& r) { return r.State() + " | " + GeometryOf(r) + LinkOf(r); }

// Notices a later call tells: a zoom, a selection and an object moved.
long LaterNotices(Rig& r) {
  tq::TFaultScope count(TFaultKind::Handler, -1);
  r.View->SetZoom(r.View->GetZoomX() + 37);
  r.View->SelectRect(1, 1, 6, 5, 0);
  r.View->MoveObject(r.View->GetObjectHandle(0), 1, 1);
  r.Served();
  return count.Points();
}

struct HandlerSite {
  const char* where;      // the function that calls it
  const char* handler;
  const char* operation;  // what reaches it; driven below when `run` is given
  TStart start;
  void (*run)(Rig&);
  bool direct;  // called by the caller itself, not from a window message: the raise reaches it
  void (*prepare)(Rig&) = nullptr;
  THolder holder = THolder::Memory;
  bool changes = true;  // un-faulted, the operation changes the state (a paint does not)
  // Handlers counted by name (Rig::Tell) that the operation must tell, un-faulted, once ("Name") or
  // at least once ("Name+"), and as often as that after a raise that leaves the whole result.
  const char* notices = "";
};

void Grey(Rig& r) { r.View->GetProc()->ConvertToGray(); }
void UndoOn(Rig& r) { r.View->GetProc()->AutoUndo = true; }

// The sites of the view, its processing and its input/output, each with an operation that reaches it
// and the state it starts from. Sites painting, the mouse or the keyboard reaches are in kWindowSites,
// the ones no operation of the rig reaches in kUndrivenSites.
const HandlerSite kHandlerSites[] = {
    {"DoViewChanging (SetZoom)", "OnViewChanging", "SetZoom", TStart::Scrolled,
     [](Rig& r) { r.View->SetZoom(350); }, true},
    {"RezoomWith, UpdateView", "OnViewChange", "SetZoom, origin clamped", TStart::Scrolled,
     [](Rig& r) { r.View->SetZoom(120); }, true},
    {"ApplyAutoZoom", "OnViewChanging, OnViewChange", "SetAutoFit", TStart::Large,
     [](Rig& r) { r.View->SetAutoFit(true); }, true},
    {"ApplyAutoZoom", "OnViewChanging, OnViewChange", "SetAutoShrink", TStart::Large,
     [](Rig& r) { r.View->SetAutoShrink(true); }, true},
    {"ApplyAutoZoom", "OnViewChanging, OnViewChange", "ImageResize to a tall picture", TStart::AutoFit,
     [](Rig& r) { r.View->GetProc()->ImageResize(9, 30, 0, 0); }, true},
    {"ApplyAutoZoom", "OnViewChanging, OnViewChange", "ImageResize, shrunk", TStart::AutoShrink,
     [](Rig& r) { r.View->GetProc()->ImageResize(300, 500, 0, 0); }, true},
    {"ApplyAutoZoom", "OnViewChanging, OnViewChange", "Assign", TStart::AutoFit,
     [](Rig& r) { r.View->Assign(r.Other); }, true, [](Rig& r) { r.Other = OtherView(false); }},
    {"ClampOriginAndSetScrollBars", "OnViewChanging, OnViewChange", "ImageResize smaller", TStart::Scrolled,
     [](Rig& r) { r.View->GetProc()->ImageResize(8, 8, 0, 0); }, true},
    {"ClampOriginAndSetScrollBars", "OnViewChanging, OnViewChange", "Assign smaller", TStart::Scrolled,
     [](Rig& r) { r.View->Assign(r.Other); }, true, [](Rig& r) { r.Other = OtherView(false); }},
    {"ClampOriginAndSetScrollBars", "OnViewChanging, OnViewChange", "control resized", TStart::Scrolled,
     [](Rig& r) { r.View->SetBounds(5, 5, 240, 180); }, false},
    {"MoveOrigin", "OnViewChanging, OnViewChange", "SetViewOrigin", TStart::Scrolled,
     [](Rig& r) { r.View->SetViewOrigin(40, 30); }, true},
    {"MoveOrigin", "OnViewChanging, OnViewChange", "scroll bar", TStart::Scrolled,
     [](Rig& r) { SendMessageW(r.View->GetHandle(), WM_HSCROLL, MAKEWPARAM(SB_PAGELEFT, 0), 0); }, false},
    {"ZoomAt", "OnViewChanging, OnViewChange", "ZoomAt", TStart::Scrolled,
     [](Rig& r) { r.View->ZoomAt(20, 15, 600, false); }, true},
    {"ZoomToFit", "OnViewChanging, OnViewChange", "ZoomToFit", TStart::Scrolled,
     [](Rig& r) { r.View->ZoomToFit(); }, true},
    {"ZoomSelection", "OnZoomIn", "ZoomSelection, asked", TStart::Plain,
     [](Rig& r) { r.View->ZoomSelection(true, true); }, true},
    {"UpdateView (layers)", "OnViewChange, OnImageChange", "AddLayer", TStart::AutoFit,
     [](Rig& r) { r.View->AddLayer(); }, true},
    {"UpdateView (layers)", "OnViewChange, OnImageChange", "RemoveLayer", TStart::AutoFit,
     [](Rig& r) { r.View->RemoveLayer(1); }, true},
    {"UpdateView (layers)", "OnViewChange, OnImageChange", "SetCurrentLayer", TStart::AutoFit,
     [](Rig& r) { r.View->SetCurrentLayer(1); }, true},
    {"UpdateView (layers)", "OnViewChange, OnImageChange", "MergeAllLayers", TStart::AutoFit,
     [](Rig& r) { r.View->MergeAllLayers(); }, true},
    {"ImageChange", "OnImageChange", "SetBackground", TStart::Plain,
     [](Rig& r) { r.View->SetBackground(0x204060); }, true},
    {"TImageryProc Progress, FinishWork, EndWork, StackUndo; ImageChange",
     "OnProgress, OnFinishWork, OnSaveUndo, OnImageChange", "ConvertToGray, undo on", TStart::Plain,
     Grey, true, UndoOn},
    {"TImageryProc Progress, FinishWork, EndWork, StackUndo; ImageChange",
     "OnProgress, OnFinishWork, OnSaveUndo, OnImageChange", "ConvertToGray, layers in platform bitmaps", TStart::Plain,
     Grey, true, UndoOn, THolder::PlatformBitmap},
    {"TImageryProc Progress, FinishWork, EndWork, StackUndo; ImageChange",
     "OnProgress, OnFinishWork, OnSaveUndo, OnImageChange", "ConvertToGray of a large picture", TStart::AutoShrink,
     Grey, true, UndoOn},
    {"TImageryProc Progress, FinishWork, EndWork, StackUndo; ImageChange",
     "OnProgress, OnFinishWork, OnSaveUndo, OnImageChange", "Fill of the selection, undo on", TStart::Plain,
     [](Rig& r) { r.View->GetProc()->Fill(TIERGB{9, 99, 199}); }, true, UndoOn},
    {"TImageryProc PushEntry", "OnSaveUndo", "PushUndo, layers", TStart::Plain,
     [](Rig& r) { r.View->GetProc()->PushUndo(ieuFullLayer); }, true},
    {"TImageryProc UndoToPosition; ImageChange", "OnImageChange, OnViewChange", "Undo, image", TStart::AutoFit,
     [](Rig& r) { r.View->GetProc()->Undo(true); }, true, [](Rig& r) { Filled(r, ieuImage, false); }},
    {"StartTextEdit", "OnActivateTextEdit", "EditText", TStart::Scrolled,
     [](Rig& r) { r.View->EditText(r.View->GetObjectHandle(1)); }, true},
    {"EndTextEdit", "OnDeactivateTextEdit, OnVectorialChanged", "the edit ended", TStart::Plain,
     [](Rig& r) { r.View->CancelInteract(); }, true,
     [](Rig& r) { r.View->EditText(r.View->GetObjectHandle(1)); }},
    {"SetNavigator (the navigator's own handlers)", "OnViewChange, OnImageChange, OnSelectionChange",
     "SetNavigator", TStart::Plain, [](Rig& r) { r.View->SetNavigator(r.Other, 1); }, true, Navigator},
};

// ---- sites reached through the view's window: painting, the mouse, the keyboard ----
// The window procedure's trap takes what a handler raises there (no exception leaves it to the sender
// of the message), and the view is as it was or whole as the message leaves it.

// The view's window painted now, whole.
void Painted(Rig& r) {
  InvalidateRect(r.View->GetHandle(), nullptr, TRUE);
  UpdateWindow(r.View->GetHandle());
}

// Every handler a paint tells raises at the armed point; every layer's box is drawn.
void PaintHandlersRaise(Rig& r) {
  TImageryVect* v = r.View;
  v->ShowAllLayerBoxes = true;
  v->OnPaint = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
  v->OnDrawBackBuffer = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
  v->OnDrawCanvas = [](void*, ui::TCanvas*, const RECT&) { tq::RaiseAtHandlerFault(); };
  v->OnDrawBackground = [](void*, ui::TCanvas*, const RECT&, bool&) { tq::RaiseAtHandlerFault(); };
  v->OnDrawPolygon = [](void*, int, int, ui::TCanvas*, int, int) { tq::RaiseAtHandlerFault(); };
  v->OnDrawLayerBox = [](void*, TIEBitmap*, int) { tq::RaiseAtHandlerFault(); };
  v->OnDrawLayerGrip = [](void*, TIEBitmap*, int, int, const RECT&) { tq::RaiseAtHandlerFault(); };
  v->OnBeforeDrawObject = [](void*, int, TIEBitmap*, const RECT&, bool, bool&) { tq::RaiseAtHandlerFault(); };
  v->OnAfterDrawObject = [](void*, int, TIEBitmap*, const RECT&, bool, bool&) { tq::RaiseAtHandlerFault(); };
}

// Every handler the mouse tells raises at the armed point, the mouse doing `mode` and `objects`.
void MouseHandlersRaise(Rig& r, TIEMouseInteract mode, TIEVectInteract objects) {
  TImageryVect* v = r.View;
  v->SetMouseInteractValue(mode);
  v->SetObjectInteract(objects);
  v->OnMouseInSel = ui::TNotifyEvent([&r](ui::TObject*) { r.Tell("OnMouseInSel"); });
  v->OnMouseInResizingGrip = [](void*, int) { tq::RaiseAtHandlerFault(); };
  v->OnUserSelectObject = [&r](void*, int) { r.Tell("OnUserSelectObject"); };
  v->OnUserDeselectObject = [](void*, int) { tq::RaiseAtHandlerFault(); };
  v->OnNewObject = [&r](void*, int) { r.Tell("OnNewObject"); };
  v->OnObjectClick = [&r](void*, int) { r.Tell("OnObjectClick"); };
  v->OnObjectOver = [&r](void*, int) { r.Tell("OnObjectOver"); };
  v->OnObjectMoveResize = [](void*, int, int, int&, int&) { tq::RaiseAtHandlerFault(); };
  v->OnMouseWheel = [](void*, int, int, POINT, bool&) { tq::RaiseAtHandlerFault(); };
  v->OnZoomIn = [](void*, double&) { tq::RaiseAtHandlerFault(); };
  v->OnZoomOut = [](void*, double&) { tq::RaiseAtHandlerFault(); };
  v->OnSpecialKey = [](void*, int, int, bool&) { tq::RaiseAtHandlerFault(); };
  v->OnVirtualKey = [](void*, unsigned, LPARAM, bool) { tq::RaiseAtHandlerFault(); };
}

// A drag with the left button from one pixel of the picture to another, sent as the system sends it
// (the places in the window taken before the first message moves anything).
void Dragged(Rig& r, POINT from, POINT to) {
  HWND h = r.View->GetHandle();
  std::vector<LPARAM> at;
  for (int i = 0; i <= 3; ++i)
    at.push_back(MAKELPARAM(r.View->ImageToClientX(from.x + (to.x - from.x) * i / 3),
                            r.View->ImageToClientY(from.y + (to.y - from.y) * i / 3)));
  SendMessageW(h, WM_MOUSEMOVE, 0, at[0]);
  SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, at[0]);
  for (int i = 1; i <= 3; ++i) SendMessageW(h, WM_MOUSEMOVE, MK_LBUTTON, at[size_t(i)]);
  SendMessageW(h, WM_LBUTTONUP, 0, at[3]);
}

void RectangleDragged(Rig& r) { Dragged(r, POINT{3, 3}, POINT{15, 10}); }
void BoxDragged(Rig& r) { Dragged(r, POINT{5, 4}, POINT{12, 9}); }

// The mouse moved with no button held over pixels of the picture (the places taken before it moves).
void Hovered(Rig& r, std::initializer_list<POINT> pixels) {
  std::vector<LPARAM> at;
  for (POINT p : pixels) at.push_back(MAKELPARAM(r.View->ImageToClientX(p.x), r.View->ImageToClientY(p.y)));
  for (LPARAM a : at) SendMessageW(r.View->GetHandle(), WM_MOUSEMOVE, 0, a);
}

// A click with the left button on a pixel of the picture, `keys` held (MK_SHIFT, MK_CONTROL).
void Clicked(Rig& r, POINT pixel, WPARAM keys) {
  HWND h = r.View->GetHandle();
  const LPARAM at = MAKELPARAM(r.View->ImageToClientX(pixel.x), r.View->ImageToClientY(pixel.y));
  SendMessageW(h, WM_MOUSEMOVE, keys, at);
  SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON | keys, at);
  SendMessageW(h, WM_LBUTTONUP, keys, at);
}

// A double click with the left button on a pixel of the picture, as the system sends it.
void DoubleClicked(Rig& r, POINT pixel) {
  HWND h = r.View->GetHandle();
  const LPARAM at = MAKELPARAM(r.View->ImageToClientX(pixel.x), r.View->ImageToClientY(pixel.y));
  SendMessageW(h, WM_MOUSEMOVE, 0, at);
  SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessageW(h, WM_LBUTTONUP, 0, at);
  SendMessageW(h, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
  SendMessageW(h, WM_LBUTTONUP, 0, at);
}

// The mouse brought from the form onto the view, on to the second view beside it (Other) and back to
// the form, as the application's idle step finds each place, and a raise goes where the idle step
// sends it. The display's one pointer is not moved: the other programs on the display share it, and a
// view's drag there scrolls after it.
void CrossedByTheMouse(Rig& r) {
  for (ui::TControl* over : {static_cast<ui::TControl*>(r.Form), static_cast<ui::TControl*>(r.View),
                             static_cast<ui::TControl*>(r.Other), static_cast<ui::TControl*>(r.Form)}) {
    try {
      ui::Application->MouseOver(over);
    } catch (...) {
      ui::Application->HandleException(ui::Application);
    }
  }
}

// A second view beside the rig's (Other, freed by the rig before the form); the mouse entering and
// leaving each view is counted.
void EnterAndLeaveCounted(Rig& r) {
  r.Other = ui::New<TImageryVect>(nullptr);
  r.Other->SetParent(r.Form);
  r.Other->SetBounds(210, 5, 40, 30);
  r.Other->SetLegacyBitmapValue(false);
  r.View->OnMouseEnter = ui::TNotifyEvent([&r](ui::TObject*) { r.Tell("OnMouseEnter"); });
  r.View->OnMouseLeave = ui::TNotifyEvent([&r](ui::TObject*) { r.Tell("OnMouseLeave"); });
  r.Other->OnMouseEnter = ui::TNotifyEvent([&r](ui::TObject*) { r.Tell("Other.OnMouseEnter"); });
  r.Other->OnMouseLeave = ui::TNotifyEvent([&r](ui::TObject*) { r.Tell("Other.OnMouseLeave"); });
}

// Every handler a measure tells raises at the armed point. (The hint is left to the drags that show
// it: shown for good, it would be told by the paints the selection's timer makes, at moments.)
void MeasuresRaise(Rig& r, TIEMouseInteract mode, TIEVectInteract objects) {
  MouseHandlersRaise(r, mode, objects);
  TImageryVect* v = r.View;
  v->OnDragLenEnd = [&r](void*, double) { r.Tell("OnDragLenEnd"); };
  v->OnMeasureHint = [&r](void*, std::string&, double) { r.Tell("OnMeasureHint"); };
  v->OnPresentMeasure = [&r](void*, std::string&, double, TIEVValType) { r.Tell("OnPresentMeasure"); };
}

// A drag whose measure is shown, and the view painted with what it measured (a paint tells the
// measure too, the rulers' lengths among it).
void MeasuredWhileDragged(Rig& r, POINT from, POINT to) {
  Dragged(r, from, to);
  UpdateWindow(r.View->GetHandle());
}

// The box (object 0) and the text (object 1) selected, the objects edited with the mouse, a press
// beside every object taking none (a hit needs the object under the mouse).
void TwoSelected(Rig& r) {
  MouseHandlersRaise(r, 0, IEVI(iviEditObjects));
  r.View->HitTolerance = 0;
  r.View->SelectObject(r.View->GetObjectHandle(0));
  r.View->SelectObject(r.View->GetObjectHandle(1));
}

void DoubleClickHandlersRaise(Rig& r) {
  MouseHandlersRaise(r, 0, IEVI(iviEditObjects));
  r.View->OnObjectDblClick = [](void*, int) { tq::RaiseAtHandlerFault(); };
}

// The memo (object 2) edited in place, the application told of its keys and caret.
void MemoEdited(Rig& r) {
  r.View->EditText(r.View->GetObjectHandle(2));
  r.View->OnTextKeyDown = [](void*, WORD&, int) { tq::RaiseAtHandlerFault(); };
  r.View->SetOnTextEditCursorMoved(ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); }));
}

// Handlers that write down their names with the message being handled, from the message `From` on,
// and then raise their names when `Raising`.
struct TNamedRaises {
  int Message = 0;
  int From = 0;
  bool Raising = false;
  std::vector<std::pair<int, std::string>> Told;
  std::vector<std::pair<int, std::string>> Reported;  // what reached the application's OnException
  void Tell(const char* name) {
    if (Message < From) return;
    Told.emplace_back(Message, name);
    if (Raising) throw std::runtime_error(name);
  }
};
// An application's object whose mouse methods are handlers that tell by name (a copy tells as its
// original does).
class TTellingStar : public TestStar {
 public:
  explicit TTellingStar(std::function<void(const char*)> tell = nullptr) : tell_(std::move(tell)) {}
  TIEVExtendedObject* Clone() const override { return new TTellingStar(tell_); }
  void MouseDown(int, int, int, int) override { Tell("MouseDown"); }
  void MouseUp(int, int, int, int) override { Tell("MouseUp"); }
  void MouseMove(int, int, int) override { Tell("MouseMove"); }
  void MouseEnter() override { Tell("MouseEnter"); }
  void MouseLeave() override { Tell("MouseLeave"); }

 private:
  void Tell(const char* name) {
    if (tell_) tell_(name);
  }
  std::function<void(const char*)> tell_;
};
const bool kTellingStarRegistered = [] {
  IERegisterExtendedClass("TellingStar", typeid(TTellingStar), [] { return new TTellingStar; });
  return true;
}();

// The application's object (a telling star) over the text, on top of the others.
void TellingStarAdded(TImageryVect* v, std::function<void(const char*)> tell) {
  TIEVObjectRecord* t = v->ObjectRecord(IEV_TEMPLATE);
  t->Extended = std::make_unique<TTellingStar>(std::move(tell));
  AddObject(v, ievkEXTENDED, RECT{16, 11, 22, 15}, "", nullptr);
  t->Extended.reset();
}

const HandlerSite kWindowSites[] = {
    {"Paint, DrawBackBufferToScreen, DrawBackground, DrawLayerBox, DrawPolygonOutline, DrawObject",
     "OnPaint, OnDrawBackBuffer, OnDrawCanvas, OnDrawBackground, OnDrawLayerBox, OnDrawLayerGrip, OnDrawPolygon, "
     "OnBeforeDrawObject, OnAfterDrawObject",
     "WM_PAINT", TStart::Plain, Painted, false, PaintHandlersRaise, THolder::Memory, false},
    {"Paint, DrawBackBufferToScreen, DrawBackground, DrawLayerBox, DrawPolygonOutline, DrawObject",
     "OnPaint, OnDrawBackBuffer, OnDrawCanvas, OnDrawBackground, OnDrawLayerBox, OnDrawLayerGrip, OnDrawPolygon, "
     "OnBeforeDrawObject, OnAfterDrawObject",
     "WM_PAINT", TStart::Scrolled, Painted, false, PaintHandlersRaise, THolder::Memory, false},
    {"Paint, DrawBackBufferToScreen, DrawBackground, DrawLayerBox, DrawPolygonOutline, DrawObject",
     "OnPaint, OnDrawBackBuffer, OnDrawCanvas, OnDrawBackground, OnDrawLayerBox, OnDrawLayerGrip, OnDrawPolygon, "
     "OnBeforeDrawObject, OnAfterDrawObject",
     "WM_PAINT", TStart::AutoShrink, Painted, false, PaintHandlersRaise, THolder::Memory, false},
    {"DoSelectionChanging, DoBeforeSelectionChange, DoSelectionChange, DoMouseInSel",
     "OnSelectionChanging, OnBeforeSelectionChange, OnSelectionChange, OnMouseInSel",
     "a rectangle selected with the mouse", TStart::Plain, RectangleDragged, false,
     [](Rig& r) { MouseHandlersRaise(r, IEMouseBit(miSelect), 0); }},
    {"DoSelectionChanging, DoBeforeSelectionChange, DoSelectionChange, DoMouseInSel",
     "OnSelectionChanging, OnBeforeSelectionChange, OnSelectionChange, OnMouseInSel",
     "a rectangle selected with the mouse", TStart::AutoFit, RectangleDragged, false,
     [](Rig& r) { MouseHandlersRaise(r, IEMouseBit(miSelect), 0); }},
    {"DoLayerNotify", "OnLayerNotify", "a layer dragged with the mouse", TStart::Plain,
     [](Rig& r) { Dragged(r, POINT{14, 10}, POINT{18, 13}); }, false,
     [](Rig& r) { MouseHandlersRaise(r, IEMouseBit(miMoveLayers), 0); }},
    // DragGripTo and StepGripTo tell OnBeforeVectorialChanged before the step moves anything: raised
    // there, the step waits for the next move or the release, which take the objects to the pointer
    {"SelectAtPoint, DoUserSelectObject, DoObjectClick, DoObjectOver, DoObjectMoveResize, SelectObjectNotify, "
     "DragGripTo, StepGripTo",
     "OnSelectObject, OnUserSelectObject, OnObjectClick, OnObjectOver, OnObjectMoveResize, OnBeforeVectorialChanged",
     "an object clicked and dragged", TStart::Plain, BoxDragged, false,
     [](Rig& r) { MouseHandlersRaise(r, 0, IEVI(iviEditObjects)); }, THolder::Memory, true, "OnUserSelectObject"},
    // the press takes the box in place of the memo selected (object 4, its grips away from the
    // press), and drags it by its grip
    {"SelectAtPoint, UnselectObjects, VectMouseDown", "OnSelectObject, OnUserSelectObject, OnObjectClick",
     "an object clicked and dragged, another selected", TStart::Plain, BoxDragged, false,
     [](Rig& r) {
       MouseHandlersRaise(r, 0, IEVI(iviEditObjects));
       r.View->SelectObject(r.View->GetObjectHandle(4));
     },
     THolder::Memory, true, "OnUserSelectObject"},
    // EndCreation tells OnBeforeVectorialChanged before the object is added: raised there, the drawing
    // ends with no new object
    {"DoNewObject, DoUserDeselectObject, UnselectObjects, EndCreation",
     "OnNewObject, OnUserDeselectObject, OnSelectObject, OnBeforeVectorialChanged",
     "a box drawn with the mouse", TStart::Plain, [](Rig& r) { Dragged(r, POINT{3, 9}, POINT{14, 15}); }, false,
     [](Rig& r) { MouseHandlersRaise(r, 0, IEVI(iviCreateBox)); }, THolder::Memory, true, "OnNewObject"},
    // the release ends the drawing and goes on to tell the click although the end raises
    {"EndCreation, VectMouseUp, DoObjectClick", "OnNewObject, OnSelectObject, OnVectorialChanged, OnObjectClick",
     "a box drawn, the objects edited too", TStart::Plain, [](Rig& r) { Dragged(r, POINT{3, 9}, POINT{14, 15}); },
     false, [](Rig& r) { MouseHandlersRaise(r, 0, IEVI(iviCreateBox) | IEVI(iviEditObjects)); }, THolder::Memory,
     true, "OnNewObject OnObjectClick"},
    // the third click ends the angle: listed, selected and reported whole
    {"AngleClick", "OnSelectObject, OnVectorialChanged, OnNewObject", "an angle drawn", TStart::Plain,
     [](Rig& r) {
       for (POINT p : {POINT{3, 12}, POINT{10, 12}, POINT{10, 5}}) Clicked(r, p, 0);
     },
     false, [](Rig& r) { MouseHandlersRaise(r, 0, IEVI(iviCreateAngle)); }, THolder::Memory, true, "OnNewObject"},
    // the double click ends the polyline: listed, selected and reported whole
    {"PolylineClick", "OnSelectObject, OnVectorialChanged, OnNewObject", "a polyline drawn", TStart::Plain,
     [](Rig& r) {
       Clicked(r, POINT{3, 12}, 0);
       Clicked(r, POINT{10, 12}, 0);
       DoubleClicked(r, POINT{10, 5});
     },
     false, [](Rig& r) { MouseHandlersRaise(r, 0, IEVI(iviCreatePolyline)); }, THolder::Memory, true, "OnNewObject"},
    {"HandleMouseWheel, WndProc", "OnMouseWheel, OnZoomIn, OnZoomOut", "WM_MOUSEWHEEL", TStart::Scrolled,
     [](Rig& r) {
       POINT at{60, 40};
       ClientToScreen(r.View->GetHandle(), &at);
       SendMessageW(r.View->GetHandle(), WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), MAKELPARAM(at.x, at.y));
     },
     false,
     [](Rig& r) {
       r.View->MouseWheelParams.ZoomPosition = true;
       MouseHandlersRaise(r, IEMouseBit(miZoom), 0);
     }},
    {"NavigatorMouseWheel", "OnZoomIn, OnZoomOut, OnViewChanging, OnViewChange", "WM_MOUSEWHEEL over the navigator",
     TStart::Scrolled,
     [](Rig& r) {
       POINT at{20, 15};
       ClientToScreen(r.Other->GetHandle(), &at);
       SendMessageW(r.Other->GetHandle(), WM_MOUSEWHEEL, MAKEWPARAM(0, -WHEEL_DELTA), MAKELPARAM(at.x, at.y));
     },
     false,
     [](Rig& r) {
       // a navigator shown beside the view, freed by the rig before the form
       r.Other = ui::New<TImageryVect>(nullptr);
       r.Other->SetParent(r.Form);
       r.Other->SetBounds(210, 5, 40, 30);
       r.Other->SetLegacyBitmapValue(false);
       r.View->SetNavigator(r.Other, 1);
       MouseHandlersRaise(r, IEMouseBit(miScroll), 0);
     }},
    // the object under the mouse double-clicked is selected and told
    {"DoObjectDblClick, DoubleClickEdit", "OnObjectDblClick, OnObjectClick, OnSelectObject",
     "an object double-clicked", TStart::Plain, [](Rig& r) { DoubleClicked(r, POINT{5, 4}); }, false,
     DoubleClickHandlersRaise},
    // the text (object 1) selected alone and edited although a notice on the way raises (the edit's
    // own start, which a raise refuses, is the rows' of EditText above)
    {"DoObjectDblClick, DoubleClickEdit", "OnObjectDblClick, OnSelectObject, OnUserSelectObject",
     "a text double-clicked", TStart::Plain, [](Rig& r) { DoubleClicked(r, POINT{12, 13}); }, false,
     [](Rig& r) {
       DoubleClickHandlersRaise(r);
       r.View->OnActivateTextEdit = nullptr;
       r.View->SelectObject(r.View->GetObjectHandle(0));
     },
     THolder::Memory, true, "OnUserSelectObject"},
    {"TextEditKeyDown, EndTextEdit", "OnTextKeyDown, OnDeactivateTextEdit, OnVectorialChanged",
     "Return in a text edit", TStart::Scrolled,
     [](Rig& r) { SendMessageW(r.View->GetTextEdit()->GetHandle(), WM_KEYDOWN, VK_RETURN, 1); }, false,
     [](Rig& r) {
       r.View->EditText(r.View->GetObjectHandle(1));
       r.View->OnTextKeyDown = [](void*, WORD&, int) { tq::RaiseAtHandlerFault(); };
     }},
    // a key the view leaves to the application: told, and nothing changes
    {"WndProc", "OnSpecialKey, OnVirtualKey", "an arrow key", TStart::Scrolled,
     [](Rig& r) {
       SendMessageW(r.View->GetHandle(), WM_KEYDOWN, VK_LEFT, 1);
       SendMessageW(r.View->GetHandle(), WM_KEYUP, VK_LEFT, LPARAM(0xC0000001));
     },
     false, [](Rig& r) { MouseHandlersRaise(r, IEMouseBit(miScroll), 0); }, THolder::Memory, false},
    // the mouse over the selection's grips and over the selection, the view scrolling smoothly after it
    // (the ellipse of the selection over the text, then the corner the view scrolls to); the objects
    // hear the mouse over them although the view's own notices raise
    {"DoMouseInResizingGrip, DoMouseMove", "OnMouseInResizingGrip, OnMouseInSel, OnObjectOver, OnViewChange",
     "the mouse over the selection", TStart::Scrolled,
     [](Rig& r) {
       Hovered(r, {POINT{12, 9}, POINT{12, 10}, POINT{20, 12}, POINT{23, 15}});
       for (int i = 0; i < 10000 && r.View->IsSmoothScrolling(); ++i) ui::Application->HandleMessage();
     },
     false, [](Rig& r) { MouseHandlersRaise(r, IEMouseBit(miSelect) | IEMouseBit(miMovingScroll), 0); },
     THolder::Memory, true, "OnMouseInSel+ OnObjectOver+"},
    // the view the mouse goes on to hears it enter although the one it leaves raises
    {"TIEView::WndProc, TApplication::DoMouseIdle", "OnMouseEnter, OnMouseLeave", "CM_MOUSEENTER, CM_MOUSELEAVE",
     TStart::Plain, CrossedByTheMouse, false, EnterAndLeaveCounted, THolder::Memory, false,
     "OnMouseEnter OnMouseLeave Other.OnMouseEnter Other.OnMouseLeave"},
    // the application's object hears the mouse enter, move, press, release and leave
    {"TrackExtended, VectMouseDown, VectMouseUp", "TIEVExtendedObject MouseEnter, MouseMove, MouseDown, MouseUp, "
     "MouseLeave; OnObjectOver, OnSelectObject, OnUserSelectObject, OnObjectClick",
     "the application's object hovered and clicked", TStart::AutoFit,
     [](Rig& r) {
       Hovered(r, {POINT{19, 13}});
       Clicked(r, POINT{19, 13}, 0);
       Hovered(r, {POINT{5, 4}});
     },
     false,
     [](Rig& r) {
       MouseHandlersRaise(r, 0, IEVI(iviEditObjects));
       TellingStarAdded(r.View, [&r](const char* name) { r.Tell(name); });
     },
     THolder::Memory, true, "OnUserSelectObject OnObjectClick MouseEnter MouseMove+ MouseDown MouseUp MouseLeave"},
    {"StepBandTo, SelectInRect", "OnSelectObject, OnObjectClick", "objects banded", TStart::AutoFit,
     [](Rig& r) { Dragged(r, POINT{0, 0}, POINT{11, 8}); }, false,
     [](Rig& r) {
       MouseHandlersRaise(r, 0, IEVI(iviEditObjects));
       r.View->HitTolerance = 0;
     }},
    {"SelectAtPoint, DoUserDeselectObject, DeselectObject", "OnUserDeselectObject, OnSelectObject, OnObjectClick",
     "a selected object shift-clicked", TStart::AutoFit, [](Rig& r) { Clicked(r, POINT{2, 6}, MK_SHIFT); }, false,
     TwoSelected},
    {"DragGripTo, StepGripTo", "OnBeforeVectorialChanged, OnObjectMoveResize, OnVectorialChanged",
     "a grip dragged, two objects selected: every object takes each step", TStart::AutoFit,
     [](Rig& r) { Dragged(r, POINT{9, 7}, POINT{13, 10}); }, false, TwoSelected},
    // the hint's own notices are the rows below: here the end of the measure is told among few
    // (a drag that makes something scrolls after the display's pointer, which other programs move:
    // these start where the picture fits, so that nothing can scroll)
    {"EndCreation", "OnDragLenEnd", "a length measured with the mouse", TStart::AutoFit,
     [](Rig& r) { Dragged(r, POINT{14, 10}, POINT{22, 15}); }, false,
     [](Rig& r) {
       MouseHandlersRaise(r, 0, IEVI(iviDragLength));
       r.View->OnDragLenEnd = [&r](void*, double) { r.Tell("OnDragLenEnd"); };
     },
     THolder::Memory, false, "OnDragLenEnd"},
    // the release goes on to tell the click although the end of the measure raises
    {"EndCreation, VectMouseUp, DoObjectClick", "OnDragLenEnd, OnObjectClick",
     "a length measured over objects edited", TStart::AutoFit, [](Rig& r) { Dragged(r, POINT{14, 10}, POINT{18, 11}); },
     false,
     [](Rig& r) {
       MouseHandlersRaise(r, 0, IEVI(iviDragLength) | IEVI(iviEditObjects));
       r.View->OnDragLenEnd = [&r](void*, double) { r.Tell("OnDragLenEnd"); };
     },
     THolder::Memory, false, "OnDragLenEnd OnObjectClick"},
    {"RulerText (the preview and the paint), EndCreation", "OnPresentMeasure, OnNewObject, OnSelectObject",
     "a ruler drawn", TStart::Plain, [](Rig& r) { MeasuredWhileDragged(r, POINT{3, 2}, POINT{15, 6}); }, false,
     [](Rig& r) { MeasuresRaise(r, 0, IEVI(iviCreateRuler)); }, THolder::Memory, true,
     "OnNewObject OnPresentMeasure+"},
    {"DrawMeasureHint, MeasureText, EndCreation", "OnMeasureHint, OnPresentMeasure, OnDragLenEnd",
     "a length measured, its hint shown", TStart::AutoFit,
     [](Rig& r) { MeasuredWhileDragged(r, POINT{3, 3}, POINT{15, 10}); }, false,
     [](Rig& r) { MeasuresRaise(r, 0, IEVI(iviDragLength)); }, THolder::Memory, false,
     "OnMeasureHint+ OnPresentMeasure+ OnDragLenEnd"},
    // the control takes a key first, then the application is told of it
    {"MemoKeyDown", "OnTextKeyDown, OnDeactivateTextEdit, OnVectorialChanged", "Delete and Esc in a memo's edit",
     TStart::AutoFit,
     [](Rig& r) {
       HWND memo = r.View->GetTextControl()->GetHandle();
       SendMessageW(memo, WM_KEYDOWN, VK_DELETE, 1);
       SendMessageW(memo, WM_KEYDOWN, VK_ESCAPE, 1);
     },
     false, MemoEdited},
    // the caret stays before the first character wherever the memo is clicked here
    {"TIETextControl DoMouseDown, WndProc", "OnCursorMoved", "the memo clicked and dragged over", TStart::AutoFit,
     [](Rig& r) {
       HWND memo = r.View->GetTextControl()->GetHandle();
       SendMessageW(memo, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(4, 4));
       SendMessageW(memo, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(85, 90));
       SendMessageW(memo, WM_LBUTTONUP, 0, MAKELPARAM(85, 90));
     },
     false, MemoEdited, THolder::Memory, false},
};

// Sites no operation of the rig reaches, with what a raise there does (kept with the table above so
// that the list stays one).
[[maybe_unused]] const HandlerSite kUndrivenSites[] = {
    {"TImageryIO DoProgress, DoFinishWork", "OnProgress, OnFinishWork", "load and save (io fault tests)",
     TStart::Plain, nullptr, false},
    {"colour reduction, grey and inversion rows, zlib streams", "OnProgress",
     "the processing component's Notify (rows above)", TStart::Plain, nullptr, false},
    // read here, mended and tested elsewhere
    {"TGIFGraphic, TGIFImage Changed, Progress", "the graphic's OnChange, OnProgress",
     "GIF assign, load, frames added (gif tests)", TStart::Plain, nullptr, false},
    // the GIF painter's events, told through TGIFPainter::Fire
    {"TGIFPainter::Execute, drawn synchronously",
     "PaintStartEvent, LoopEvent, PaintEvent, AfterPaintEvent, PaintEndEvent",
     "a draw: the painting stops, PaintEndEvent is still told, and the first raise reaches the caller of the "
     "draw (gif fault tests)",
     TStart::Plain, nullptr, true},
    {"TGIFPainter::Execute, Survive, on its own thread", "PaintStartEvent, LoopEvent, PaintEvent, AfterPaintEvent",
     "an animation: a raise costs its step (a frame keeps its time on the screen and the next one follows) and "
     "a warning \"Animation frame skipped\" (gif painter tests)",
     TStart::Plain, nullptr, false},
    {"TGIFPainter::Execute, Warn, on its own thread", "PaintEndEvent",
     "an animation's end: a warning \"Animation stopped\", and the draw's picture goes so that the next draw "
     "plays again",
     TStart::Plain, nullptr, false},
    {"TGIFImage::ReportWarning (TGIFItem, colour maps, the painter's Warn)", "WarningEvent",
     "load, assign, colour maps: the raise reaches the caller (gif fault tests); a painter's warning that "
     "raises is dropped, there being no one else to tell",
     TStart::Plain, nullptr, true},
    {"TVelStringList NotifyChanged, NotifyChanging", "OnChange, OnChanging", "wide string lists", TStart::Plain,
     nullptr, false},
    {"~WideStringsUpdate (EndChanges)", "OnChange", "Move, SetWholeText, loads, Assign: told from a destructor",
     TStart::Plain, nullptr, false},
    {"TVelCustomListView, TVelMenuItem, TVelOpenDialog", "OnDataFind, OnDrawItem, OnEdited, OnCompare, "
     "OnMeasureItem, OnCanClose, OnIncludeItem", "wide controls' messages", TStart::Plain, nullptr, false},
};

// A progress handler that raises while an operation works on the picture of a view with layers stops
// the operation: the exception reaches the caller, one finish notice is sent, and the picture, its
// alpha, the layers, the selection and the undo stack are as they were.
TEST(HandlerRaising, AProgressHandlerRaisingStopsTheOperationOnAViewWithLayers) {
  struct Case {
    const char* name;
    THolder holder;
    bool selection;
    void (*run)(TImageryProc*);
  };
  const Case kCases[] = {
      {"ConvertToGray, memory", THolder::Memory, false, [](TImageryProc* p) { p->ConvertToGray(); }},
      {"ConvertToGray, platform bitmap", THolder::PlatformBitmap, false, [](TImageryProc* p) { p->ConvertToGray(); }},
      {"ConvertToGray of the selection", THolder::Memory, true, [](TImageryProc* p) { p->ConvertToGray(); }},
      {"Fill of the selection, temporary file", THolder::TempFile, true,
       [](TImageryProc* p) { p->Fill(TIERGB{9, 99, 199}); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.holder, true);
    if (!c.selection) rig.View->Deselect();
    TImageryProc* proc = rig.View->GetProc();
    proc->AutoUndo = true;
    proc->SetUndoLimitValue(3);
    rig.Served();
    const std::string before = rig.State();
    int told = 0;
    rig.View->SetOnProgressValue([&told](void*, int percent) {
      ++told;
      if (percent < 100) throw std::runtime_error("stopped by the application");
    });
    rig.Finished = 0;
    bool raised = false;
    try {
      c.run(proc);
    } catch (const std::runtime_error&) {
      raised = true;
    }
    rig.Served();
    EXPECT_TRUE(raised) << "the handler's exception did not reach the caller";
    EXPECT_EQ(told, 1) << "progress told after the handler raised";
    EXPECT_EQ(rig.Finished, 1) << "finish notices";
    EXPECT_EQ(rig.State(), before);
  }
}

// A text edit whose end raises in the application's handler still ends as every edit does: the
// objects are told as changed (once), and the exception reaches the caller.
TEST(HandlerRaising, AnEditWhoseEndRaisesStillTellsTheChange) {
  Rig rig(THolder::Memory, true);
  int changed = 0;
  rig.View->OnVectorialChanged = ui::TNotifyEvent([&changed](ui::TObject*) { ++changed; });
  rig.View->OnDeactivateTextEdit = ui::TNotifyEvent([](ui::TObject*) { throw std::runtime_error("edit end refused"); });
  ASSERT_TRUE(rig.View->EditText(rig.View->GetObjectHandle(1)));
  changed = 0;
  EXPECT_THROW(rig.View->CancelInteract(), std::runtime_error);
  EXPECT_EQ(changed, 1);
  EXPECT_FALSE(rig.View->IsEditingText());
}

// A vector view freed while a text is edited ends the edit first: a handler that raises there still
// lets the view be taken down, the components attached to it told that it goes, and its exception
// reaches the caller.
TEST(HandlerRaising, AViewFreedWhileEditingGoesWholeWhenTheEditsEndRaises) {
  ui::TForm* form = ui::TCustomForm::CreateNew<ui::TForm>(nullptr);
  form->SetBounds(40, 40, 260, 200);
  TImageryVect* view = ui::New<TImageryVect>(form);
  view->SetParent(form);
  view->SetBounds(5, 5, 200, 150);
  view->GetIEBitmap()->Allocate(24, 16, ie24RGB);
  const int text = AddObject(view, ievkTEXT, RECT{1, 9, 20, 14}, "words", "text's data");
  form->Show();
  ASSERT_TRUE(view->EditText(text));
  view->OnDeactivateTextEdit = ui::TNotifyEvent([](ui::TObject*) { throw std::runtime_error("edit end refused"); });
  TImageryIO io;
  io.SetAttachedImageryValue(view);
  EXPECT_THROW(view->Free(), std::runtime_error);
  EXPECT_EQ(nullptr, io.GetAttachedImagery()) << "the view went without telling the components attached";
  EXPECT_EQ(0, view->BitmapChangeHandlerCount());
  delete view;  // Free gave up before deleting; everything else is released already
  form->Free();
}

void Nothing(Rig&) {}

// The operations that give a view another picture or other layers tell the components that follow
// its bitmap (the bitmap-change handlers a caller registered), then update the view. One of them that
// raises still leaves the view updated as when none raises, AutoFit's zoom and a navigator's included,
// and its exception reaches the caller.
TEST(HandlerRaising, ABitmapChangeHandlerRaisingStillLetsTheViewUpdate) {
  struct Case {
    const char* name;
    void (*prepare)(Rig&);
    void (*run)(Rig&);
    bool navigator;  // the handler is the navigator's (Other), else the view's
  };
  const Case kCases[] = {
      {"AddLayer", Nothing, [](Rig& r) { r.View->AddLayer(); }, false},
      {"RemoveLayer", Nothing, [](Rig& r) { r.View->RemoveLayer(1); }, false},
      {"SetCurrentLayer", Nothing, [](Rig& r) { r.View->SetCurrentLayer(1); }, false},
      {"MergeAllLayers", Nothing, [](Rig& r) { r.View->MergeAllLayers(); }, false},
      {"ClearLayers", Nothing, [](Rig& r) { r.View->ClearLayers(); }, false},
      {"SetLegacyBitmapValue", Nothing, [](Rig& r) { r.View->SetLegacyBitmapValue(true); }, false},
      {"LoadLayersFromStream of another size",
       [](Rig& r) {
         r.Other = OtherView(false);
         r.Other->SaveLayersToStream(r.In, -2);
         r.In.SetPosition(0);
       },
       [](Rig& r) { r.View->LoadLayersFromStream(r.In); }, false},
      {"SetNavigator, linked", [](Rig& r) { r.Other = ui::New<TImageryVect>(nullptr); },
       [](Rig& r) { r.View->SetNavigator(r.Other, 1); }, true},
      {"SetNavigator, unlinked",
       [](Rig& r) {
         r.Other = ui::New<TImageryVect>(nullptr);
         r.View->SetNavigator(r.Other, 1);
       },
       [](Rig& r) { r.View->SetNavigator(nullptr, 0); }, true},
  };
  bool armed = false;  // outlives the rigs, whose end tells the handler too
  // The view's and the navigator's state once the operation ran, and the updates it made.
  auto outcome = [&armed](const Case& c, bool raise, bool& raised) {
    Rig rig(THolder::Memory, true);
    Start(rig, TStart::AutoFit);
    c.prepare(rig);
    TImageryView* told = c.navigator ? rig.Other : rig.View;
    told->AddBitmapChangeHandler([&armed](TIEView*, bool destroying) {
      if (armed && !destroying) throw std::runtime_error("refused by the application");
    });
    rig.Served();
    auto updates = [&rig] { return rig.View->GetUpdateCount() + (rig.Other ? rig.Other->GetUpdateCount() : 0); };
    const int before = updates();
    armed = raise;
    raised = false;
    try {
      c.run(rig);
    } catch (const std::runtime_error&) {
      raised = true;
    }
    armed = false;
    rig.Served();
    std::string s = WholeStateOf(rig) + " | updates " + std::to_string(updates() - before);
    if (rig.Other)
      s += " | other " + std::to_string(rig.Other->GetImageWidth()) + "x" + std::to_string(rig.Other->GetImageHeight()) +
           " zoom " + std::to_string(rig.Other->GetZoomX());
    return s;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool raised = false;
    const std::string whole = outcome(c, false, raised);
    ASSERT_FALSE(raised);
    const std::string after = outcome(c, true, raised);
    EXPECT_TRUE(raised) << "the handler's exception did not reach the caller";
    EXPECT_EQ(after, whole);
  }
}

// What an application's handler raises in the tests below: told apart from a refusal of memory.
struct TApplicationRefusal : std::runtime_error {
  TApplicationRefusal() : std::runtime_error("refused by the application") {}
};

// A navigator linked to the rig's view (in Other), so that every change of the view's geometry moves
// the navigator's rectangle too.
void Linked(Rig& r) {
  r.Other = ui::New<TImageryVect>(nullptr);
  r.Other->SetLegacyBitmapValue(false);
  r.View->SetNavigator(r.Other, 1);
}

// Each handler call raises in turn, and memory is refused at each allocation made after it in turn
// (the steps that finish the operation, the navigator's rectangle and the selection's outline among
// them): what reaches the caller is the handler's exception, the first, and never what a later step
// met.
TEST(HandlerRaising, TheFirstExceptionTravelsOnWhenALaterStepIsRefused) {
  struct Case {
    const char* name;
    TStart start;
    void (*prepare)(Rig&);
    void (*run)(Rig&);
  };
  const Case kCases[] = {
      {"SetViewOrigin", TStart::Scrolled, Linked, [](Rig& r) { r.View->SetViewOrigin(40, 30); }},
      {"SetZoom", TStart::Scrolled, Linked, [](Rig& r) { r.View->SetZoom(350); }},
      {"ZoomAt", TStart::Scrolled, Linked, [](Rig& r) { r.View->ZoomAt(20, 15, 600, false); }},
      {"SetNavigator", TStart::Plain, Navigator, [](Rig& r) { r.View->SetNavigator(r.Other, 1); }},
      {"SetZoom while a text is edited", TStart::Scrolled,
       [](Rig& r) {
         Linked(r);
         r.View->EditText(r.View->GetObjectHandle(1));
       },
       [](Rig& r) { r.View->SetZoom(350); }},
      {"LoadObjectsFromStream", TStart::Plain,
       [](Rig& r) {
         TImageryVect* other = OtherView(false);
         other->SaveObjectsToStream(r.In);
         other->Free();
         r.In.SetPosition(0);
       },
       [](Rig& r) { r.View->LoadObjectsFromStream(r.In); }},
  };
  // Handler call k raises (none when k is -1) and arms the refusal of the n-th allocation after it;
  // what reached the caller, the handler calls made, and how many allocations followed the raise.
  struct Outcome {
    const char* reached = "nothing";  // no allocation while the refusal is armed
    long calls = 0, points = 0;
  };
  auto attempt = [](const Case& c, long k, long n) {
    Outcome o;
    std::unique_ptr<tq::TFaultScope> fault;
    bool running = false;  // only the operation's own calls count
    auto tell = [&o, &fault, &running, k, n] {
      if (!running || o.calls++ != k) return;
      TApplicationRefusal refusal;  // its message had before the refusals count
      fault = std::make_unique<tq::TFaultScope>(TFaultKind::Allocation, n);
      throw refusal;
    };
    Rig rig(THolder::Memory, true);
    Start(rig, c.start);
    c.prepare(rig);
    rig.Served();
    for (TImageryVect* v : {rig.View, rig.Other}) {
      if (!v) continue;
      v->OnViewChanging = [&tell](void*, int, double) { tell(); };
      v->OnViewChange = [&tell](void*, int) { tell(); };
      v->OnImageChange = ui::TNotifyEvent([&tell](ui::TObject*) { tell(); });
      v->OnSelectionChange = ui::TNotifyEvent([&tell](ui::TObject*) { tell(); });
      v->OnVectorialChanged = ui::TNotifyEvent([&tell](ui::TObject*) { tell(); });
    }
    // a handler told from a window message (a text edit ended as its editor loses the focus) raises
    // into the window procedure's trap, which reports it
    ui::Application->OnException = [&o](ui::TObject*, const std::exception& e) {
      if (!std::strcmp(o.reached, "nothing"))
        o.reached = dynamic_cast<const TApplicationRefusal*>(&e) ? "the handler's exception"
                    : dynamic_cast<const std::bad_alloc*>(&e)     ? "a refusal of memory"
                                                                  : "another exception";
    };
    running = true;
    try {
      c.run(rig);
    } catch (const TApplicationRefusal&) {
      o.reached = "the handler's exception";
    } catch (const std::bad_alloc&) {
      o.reached = "a refusal of memory";
    }
    running = false;
    if (fault) {
      o.points = fault->Points();
      fault.reset();
    }
    ui::Application->OnException = [](ui::TObject*, const std::exception&) {};
    rig.View->CancelInteract();
    rig.Served();
    return o;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const long calls = attempt(c, -1, -1).calls;
    ASSERT_GT(calls, 0) << "no handler was told";
    for (long k = 0; k < calls; ++k) {
      SCOPED_TRACE("handler call " + std::to_string(k) + " raising");
      const Outcome whole = attempt(c, k, -1);
      EXPECT_STREQ(whole.reached, "the handler's exception");
      for (long n = 0; n < whole.points; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " after the raise");
        EXPECT_STREQ(attempt(c, k, n).reached, "the handler's exception");
        if (::testing::Test::HasFailure()) break;
      }
      if (::testing::Test::HasFailure()) break;
    }
  }
}

// A navigator's rectangle follows the view it serves and asks for no memory: a SelectRect on it is
// whole new however its drawing goes (a drawing refused memory or a platform object raises once the
// rectangle is whole), never left half made (the polygon without its mask, or none at all).
TEST(NavigatorRectangle, ARefusedDrawingLeavesTheNewRectangleWhole) {
  auto made = [] {
    auto rig = std::make_unique<Rig>(THolder::Memory, true);
    rig->Other = ui::New<TImageryVect>(rig->Form);
    rig->Other->SetParent(rig->Form);
    rig->Other->SetBounds(210, 5, 40, 30);
    rig->Other->SetLegacyBitmapValue(false);
    rig->View->SetNavigator(rig->Other, 1);
    rig->Served();
    return rig;
  };
  auto rectangle = [](Rig& r) { return tq::SelectionOf(r.Other); };
  auto select = [](Rig& r) { r.Other->SelectRect(2, 2, 10, 8, 0); };
  std::string before, done;
  {
    auto rig = made();
    before = rectangle(*rig);
    select(*rig);
    done = rectangle(*rig);
    rig->Other = nullptr;  // the form frees it
  }
  ASSERT_NE(done, before);
  for (TFaultKind kind : {TFaultKind::Allocation, TFaultKind::PlatformObject}) {
    for (long n = 0;; ++n) {
      SCOPED_TRACE(std::string(tq::FaultKindName(kind)) + " " + std::to_string(n));
      auto rig = made();
      bool raised = false, fired;
      {
        tq::TFaultScope fault(kind, n);
        try {
          select(*rig);
        } catch (const std::exception&) {
          raised = true;
        }
        fired = fault.Fired();
      }
      const std::string after = rectangle(*rig);
      rig->Other = nullptr;
      EXPECT_EQ(after, done) << (raised ? "refused" : "not refused");
      if (!fired || ::testing::Test::HasFailure()) break;
    }
  }
}

// A row's name in GoogleTest's messages.
void PrintTo(const HandlerSite& site, std::ostream* os) { *os << site.operation << ", " << NameOf(site.start); }

class HandlerRaising : public ::testing::TestWithParam<HandlerSite> {};

// Each handler call of the operation raises once, in turn: the exception reaches the caller (told from
// a window message, it stays in the window procedure's trap), the view is as it was or whole as the
// operation leaves it (layers, selection, objects, undo, the navigator's link and the geometry, which a
// quiet update afterwards does not move), and a later call tells each notice as often as on a view no
// handler raised in.
// The counts of the site's notices (Rig::Tell), each name marked "+" when the operation may tell it
// more than once.
std::map<std::string, int> NoticesOf(Rig& r, const char* notices) {
  std::map<std::string, int> told;
  std::string names = notices;
  for (size_t at = 0; at < names.size();) {
    const size_t end = std::min(names.find(' ', at), names.size());
    std::string name = names.substr(at, end - at);
    if (!name.empty() && name.back() == '+') name.pop_back();
    if (!name.empty()) told[name] = r.Told[name];
    at = end + 1;
  }
  return told;
}

TEST_P(HandlerRaising, EverySiteLeavesTheViewWhole) {
  const HandlerSite& site = GetParam();
  auto make = [&site] {
    auto rig = std::make_unique<Rig>(site.holder, true);
    Start(*rig, site.start);
    if (site.prepare) site.prepare(*rig);
    EveryHandlerRaises(rig->View);
    rig->Served();
    return rig;
  };
  std::string before, done;
  long points = 0, laterBefore = 0, laterDone = 0;
  std::map<std::string, int> toldDone;
  {
    auto rig = make();
    before = WholeStateOf(*rig);
    laterBefore = LaterNotices(*rig);
  }
  {
    auto rig = make();
    tq::TFaultScope count(TFaultKind::Handler, -1);
    site.run(*rig);
    rig->Served();
    points = count.Points();
    done = WholeStateOf(*rig);
    toldDone = NoticesOf(*rig, site.notices);
    laterDone = LaterNotices(*rig);
  }
  ASSERT_GT(points, 0) << "the operation told no handler";
  for (const auto& [name, n] : toldDone) {
    if (std::strstr(site.notices, (name + "+").c_str()))
      EXPECT_GE(n, 1) << name << " was not told";
    else
      EXPECT_EQ(n, 1) << name << " is not told once";
  }
  if (site.changes) {
    ASSERT_NE(done, before) << "the operation changed nothing";
  } else {
    ASSERT_EQ(done, before) << "the operation changed the view";
  }
  const tq::TFaultSample sample(site.operation, points);
  for (long n : sample) {
    SCOPED_TRACE("handler call " + sample.Trace(n));
    auto rig = make();
    bool raised = false;
    {
      tq::TFaultScope fault(TFaultKind::Handler, n);
      try {
        site.run(*rig);
      } catch (const tq::THandlerFault&) {
        raised = true;
      }
      ASSERT_TRUE(fault.Fired());
    }
    if (site.direct) {
      EXPECT_TRUE(raised) << "the handler's exception did not reach the caller";
    } else {
      EXPECT_FALSE(raised) << "an exception left the window procedure";
    }
    rig->Served();
    const std::string after = WholeStateOf(*rig);
    if (after != done) {
      EXPECT_EQ(after, before) << "neither the old state nor the whole result, which is\n" << done;
    } else {
      EXPECT_EQ(NoticesOf(*rig, site.notices), toldDone) << "the whole result without the notices it tells";
    }
    rig->View->UpdateView();
    rig->Served();
    EXPECT_EQ(WholeStateOf(*rig), after) << "a quiet update moved the view";
    EXPECT_EQ(LaterNotices(*rig), after == done ? laterDone : laterBefore) << "notices of a later call";
    if (::testing::Test::HasFailure()) break;
  }
}

std::string SiteName(const ::testing::TestParamInfo<HandlerSite>& info) {
  return tq::FaultTestName((std::string(info.param.operation) + ", " + NameOf(info.param.start)).c_str());
}
INSTANTIATE_TEST_SUITE_P(View, HandlerRaising, ::testing::ValuesIn(kHandlerSites), SiteName);
INSTANTIATE_TEST_SUITE_P(Window, HandlerRaising, ::testing::ValuesIn(kWindowSites), SiteName);

// ---- the first raise of a mouse message ----

// The objects edited with the mouse, the handlers told after a change telling by name (those told
// before one may refuse it, which is another road), and a telling star on top of the others.
void NamedHandlers(Rig& r, TNamedRaises& n) {
  TImageryVect* v = r.View;
  v->SetMouseInteractValue(0);
  v->SetObjectInteract(IEVI(iviEditObjects));
  v->OnSelectObject = ui::TNotifyEvent([&n](ui::TObject*) { n.Tell("OnSelectObject"); });
  v->OnUserSelectObject = [&n](void*, int) { n.Tell("OnUserSelectObject"); };
  v->OnUserDeselectObject = [&n](void*, int) { n.Tell("OnUserDeselectObject"); };
  v->OnObjectClick = [&n](void*, int) { n.Tell("OnObjectClick"); };
  v->OnObjectOver = [&n](void*, int) { n.Tell("OnObjectOver"); };
  v->OnVectorialChanged = ui::TNotifyEvent([&n](ui::TObject*) { n.Tell("OnVectorialChanged"); });
  v->SetOnSaveUndoValue([&n](void*, TIEUndoSource) { n.Tell("OnSaveUndo"); });
  TellingStarAdded(v, [&n](const char* name) { n.Tell(name); });
}

struct MouseMessage {
  UINT msg;
  WPARAM keys;
  POINT pixel;  // of the picture
};

struct FirstRaiseCase {
  const char* name;
  void (*prepare)(Rig&, TNamedRaises&);
  std::vector<MouseMessage> messages;
  int raiseFrom;  // the first message whose handlers raise
};

std::vector<MouseMessage> ClickAt(POINT p, WPARAM keys) {
  return {{WM_MOUSEMOVE, keys, p}, {WM_LBUTTONDOWN, MK_LBUTTON | keys, p}, {WM_LBUTTONUP, keys, p}};
}

const FirstRaiseCase kFirstRaiseCases[] = {
    {"ABoxPressedTheApplicationsMouseDownRaising",
     [](Rig& r, TNamedRaises& n) {
       NamedHandlers(r, n);
       r.View->OnMouseDown = [&n](ui::TObject*, ui::TMouseButton, int, int, int) { n.Tell("OnMouseDown"); };
     },
     ClickAt(POINT{5, 4}, 0), 1},
    {"ASelectedBoxResizedItsUndoSettledLast",
     [](Rig& r, TNamedRaises& n) {
       NamedHandlers(r, n);
       r.View->ObjAutoUndo = true;
       r.View->SelectObject(r.View->GetObjectHandle(0));
     },
     {{WM_MOUSEMOVE, 0, {9, 7}},
      {WM_LBUTTONDOWN, MK_LBUTTON, {9, 7}},
      {WM_MOUSEMOVE, MK_LBUTTON, {11, 8}},
      {WM_MOUSEMOVE, MK_LBUTTON, {13, 10}},
      {WM_LBUTTONUP, 0, {13, 10}}},
     4},
    {"TheApplicationsObjectClicked", NamedHandlers, ClickAt(POINT{19, 13}, 0), 1},
    {"ASelectedBoxShiftClicked",
     [](Rig& r, TNamedRaises& n) {
       NamedHandlers(r, n);
       r.View->HitTolerance = 0;
       r.View->SelectObject(r.View->GetObjectHandle(0));
       r.View->SelectObject(r.View->GetObjectHandle(1));
     },
     ClickAt(POINT{2, 6}, MK_SHIFT), 0},
    {"TheMouseMovedOntoTheApplicationsObject", NamedHandlers,
     {{WM_MOUSEMOVE, 0, {5, 4}}, {WM_MOUSEMOVE, 0, {19, 13}}, {WM_MOUSEMOVE, 0, {20, 12}}}, 1},
};

class FirstRaise : public ::testing::TestWithParam<FirstRaiseCase> {};

// Every handler a mouse message tells raises: the message still tells each one that it tells when
// none raises and leaves the same state (the capture given back, the undo settled), and the exception
// the window procedure reports is the first one raised.
TEST_P(FirstRaise, TheMessageTakesEveryStepAndReportsTheFirstRaise) {
  const FirstRaiseCase& c = GetParam();
  auto run = [&c](bool raising, std::string& state) {
    TNamedRaises n;
    n.From = c.raiseFrom;
    {
      Rig r(THolder::Memory, true);
      Start(r, TStart::AutoFit);
      c.prepare(r, n);
      r.Served();
      ui::Application->OnException = [&n](ui::TObject*, const std::exception& e) {
        n.Reported.emplace_back(n.Message, e.what());
      };
      HWND h = r.View->GetHandle();
      for (const MouseMessage& m : c.messages) {
        n.Raising = raising && n.Message >= c.raiseFrom;
        SendMessageW(h, m.msg, m.keys,
                     MAKELPARAM(r.View->ImageToClientX(m.pixel.x), r.View->ImageToClientY(m.pixel.y)));
        ++n.Message;
      }
      n.Raising = false;
      r.Served();
      state = r.State();
    }
    return n;
  };
  std::string quietState, raisedState;
  const TNamedRaises quiet = run(false, quietState);
  const TNamedRaises raised = run(true, raisedState);
  ASSERT_FALSE(quiet.Told.empty()) << "no handler was told";
  EXPECT_TRUE(quiet.Reported.empty());
  EXPECT_EQ(raised.Told, quiet.Told) << "a raise cost a step";
  EXPECT_EQ(raisedState, quietState);
  std::vector<std::pair<int, std::string>> firsts;
  for (const auto& told : raised.Told)
    if (firsts.empty() || firsts.back().first != told.first) firsts.push_back(told);
  EXPECT_EQ(raised.Reported, firsts) << "each message reports the first raise of its handlers, of "
                                     << ::testing::PrintToString(raised.Told);
}

// A case's name in GoogleTest's messages.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}
INSTANTIATE_TEST_SUITE_P(Mouse, FirstRaise, ::testing::ValuesIn(kFirstRaiseCases), CaseName<FirstRaiseCase>);

// ---- a small view for the mouse ----

// A vector view of a 24 x 16 picture with a box (2, 2 to 9, 7), shown whole on a form at 100 %.
struct SmallView {
  ui::TForm* Form = ui::TCustomForm::CreateNew<ui::TForm>(nullptr);
  TImageryVect* View = ui::New<TImageryVect>(Form);
  std::vector<std::string> Reported;  // what reached the application's OnException

  SmallView() {
    Form->SetBounds(40, 40, 260, 200);
    View->SetParent(Form);
    View->SetBounds(5, 5, 200, 150);
    View->SetLegacyBitmapValue(false);
    View->GetIEBitmap()->Allocate(24, 16, ie24RGB);
    AddObject(View, ievkBOX, RECT{2, 2, 9, 7}, "", nullptr);
    View->UpdateView();
    ui::Application->OnException = [this](ui::TObject*, const std::exception& e) { Reported.push_back(e.what()); };
    Form->Show();
    ui::Application->ProcessMessages();
  }
  ~SmallView() {
    Form->Free();
    ui::Application->OnException = nullptr;
  }
  SmallView(const SmallView&) = delete;
  SmallView& operator=(const SmallView&) = delete;

  LPARAM At(POINT pixel) { return MAKELPARAM(View->ImageToClientX(pixel.x), View->ImageToClientY(pixel.y)); }
  void Click(POINT pixel, bool twice = false) {
    HWND h = View->GetHandle();
    SendMessageW(h, WM_MOUSEMOVE, 0, At(pixel));
    SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, At(pixel));
    SendMessageW(h, WM_LBUTTONUP, 0, At(pixel));
    if (!twice) return;
    SendMessageW(h, WM_LBUTTONDBLCLK, MK_LBUTTON, At(pixel));
    SendMessageW(h, WM_LBUTTONUP, 0, At(pixel));
  }
  void Drag(POINT from, POINT to) {
    HWND h = View->GetHandle();
    SendMessageW(h, WM_MOUSEMOVE, 0, At(from));
    SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, At(from));
    SendMessageW(h, WM_MOUSEMOVE, MK_LBUTTON, At(to));
    SendMessageW(h, WM_LBUTTONUP, 0, At(to));
  }
  // objects, the selection and what is being made
  std::string State() {
    TIEMemoryStream objects;
    View->SaveObjectsToStream(objects);
    std::string s = "objects " + std::to_string(View->ObjectsCount()) + " #" +
                    std::to_string(tq::HashBytes(2166136261u, static_cast<const uint8_t*>(objects.Memory()),
                                                 size_t(objects.Size()))) +
                    " selected";
    for (int i = 0; i < View->SelectedObjectsCount(); ++i) s += " " + std::to_string(View->SelectedObject(i));
    return s + " creating " + std::to_string(int(View->GetCreateState()));
  }
};

// ---- memory refused while the mouse selects or makes an object ----

struct RefusedSelectCase {
  const char* name;
  TIEVectInteract objects;
  void (*before)(SmallView&);  // clicks that are not refused
  void (*click)(SmallView&);   // the click refused memory in turn
};

const RefusedSelectCase kRefusedSelectCases[] = {
    {"TheBoxClicked", IEVI(iviEditObjects), [](SmallView&) {}, [](SmallView& v) { v.Click(POINT{5, 4}); }},
    {"AnAnglesThirdClick", IEVI(iviCreateAngle),
     [](SmallView& v) {
       v.Click(POINT{3, 12});
       v.Click(POINT{10, 12});
     },
     [](SmallView& v) { v.Click(POINT{10, 9}); }},
    {"APolylineDoubleClicked", IEVI(iviCreatePolyline),
     [](SmallView& v) {
       v.Click(POINT{3, 12});
       v.Click(POINT{10, 12});
     },
     [](SmallView& v) { v.Click(POINT{10, 9}, true); }},
    {"ABoxDrawnByADrag", IEVI(iviCreateBox), [](SmallView&) {},
     [](SmallView& v) { v.Drag(POINT{12, 9}, POINT{20, 14}); }},
};

class RefusedSelect : public ::testing::TestWithParam<RefusedSelectCase> {};

// Each allocation of the click refused in turn: the click leaves the objects as they were or whole as
// it makes them, and the application hears of no object selected or made that is not (an object it
// hears of as selected is selected then; one it hears of as new is listed and selected at the end).
TEST_P(RefusedSelect, NoNoticeNamesAnObjectThatIsNotSelected) {
  const RefusedSelectCase& c = GetParam();
  std::string before, done;
  {
    SmallView v;
    v.View->SetObjectInteract(c.objects);
    c.before(v);
    before = v.State();
    c.click(v);
    done = v.State();
  }
  ASSERT_NE(done, before);
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    SmallView v;
    v.View->SetObjectInteract(c.objects);
    c.before(v);
    std::vector<int> made;
    v.View->OnUserSelectObject = [&v](void*, int h) {
      tq::TFaultPause pause;
      EXPECT_TRUE(v.View->IsSelected(h)) << "told of object " << h << " selected";
    };
    v.View->OnNewObject = [&made](void*, int h) {
      tq::TFaultPause pause;
      made.push_back(h);
    };
    bool fired;
    {
      tq::TFaultScope fault(TFaultKind::Allocation, n);
      c.click(v);
      fired = fault.Fired();
    }
    ui::Application->ProcessMessages();
    const std::string after = v.State();
    if (after != done) {
      EXPECT_EQ(after, before) << "neither the old objects nor the whole result, which is\n" << done;
    }
    for (int h : made) EXPECT_TRUE(v.View->IsSelected(h)) << "object " << h << " reported new, not selected";
    if (!fired || ::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Mouse, RefusedSelect, ::testing::ValuesIn(kRefusedSelectCases), CaseName<RefusedSelectCase>);

// A box drawn where new objects cannot be selected: nobody hears of it as selected (only the
// selection emptied first is told).
TEST(Selecting, ADrawnObjectNotSelectableIsToldOfNobody) {
  SmallView v;
  v.View->SetObjectInteract(IEVI(iviCreateBox));
  v.View->ObjectRecord(IEV_TEMPLATE)->Flags &= ~ievfSelectable;
  std::vector<std::string> told;
  v.View->OnSelectObject = [&told](void*) { told.push_back("OnSelectObject"); };
  v.View->OnUserSelectObject = [&told](void*, int) { told.push_back("OnUserSelectObject"); };
  v.Drag(POINT{12, 9}, POINT{20, 14});
  EXPECT_EQ(v.View->ObjectsCount(), 2);
  EXPECT_EQ(v.View->SelectedObjectsCount(), 0);
  EXPECT_EQ(told, std::vector<std::string>{"OnSelectObject"});
}

// Each allocation of a box drawn by a drag refused in turn, then a box drawn: the application is told
// before each change once, never twice between two changes (a notice told before a refusal stands for
// the next change), and the box drawn afterwards is told as changed.
TEST(Selecting, ARefusedDrawingLeavesTheNextChangeToldBeforehand) {
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    SmallView v;
    v.View->SetObjectInteract(IEVI(iviCreateBox));
    std::string told;  // 'b' before a change, 'c' a change
    v.View->OnBeforeVectorialChanged = [&told](void*) { told += 'b'; };
    v.View->OnVectorialChanged = [&told](void*) { told += 'c'; };
    bool fired;
    {
      tq::TFaultScope fault(TFaultKind::Allocation, n);
      v.Drag(POINT{12, 9}, POINT{20, 14});
      fired = fault.Fired();
    }
    ui::Application->ProcessMessages();
    const int count = v.View->ObjectsCount();
    v.Drag(POINT{3, 10}, POINT{8, 14});
    ASSERT_EQ(v.View->ObjectsCount(), count + 1);
    EXPECT_EQ(told.find("bb"), std::string::npos) << told;
    ASSERT_GE(told.size(), 2u) << told;
    EXPECT_EQ(told.substr(told.size() - 2), "bc") << "the box drawn after the refused one: " << told;
    if (!fired || ::testing::Test::HasFailure()) break;
  }
}

// Each allocation of a release on the application's object refused in turn (the release selects it):
// the object still hears the release.
TEST(Selecting, ARefusedReleaseIsHeardByTheApplicationsObject) {
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    SmallView v;
    v.View->SetObjectInteract(IEVI(iviEditObjects));
    v.View->SelectOnMouseDown = false;
    std::vector<std::string> told;
    TellingStarAdded(v.View, [&told](const char* name) {
      tq::TFaultPause pause;
      told.push_back(name);
    });
    HWND h = v.View->GetHandle();
    SendMessageW(h, WM_MOUSEMOVE, 0, v.At(POINT{19, 13}));
    SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, v.At(POINT{19, 13}));
    told.clear();
    bool fired;
    {
      tq::TFaultScope fault(TFaultKind::Allocation, n);
      SendMessageW(h, WM_LBUTTONUP, 0, v.At(POINT{19, 13}));
      fired = fault.Fired();
    }
    ui::Application->ProcessMessages();
    EXPECT_EQ(told, std::vector<std::string>{"MouseUp"});
    if (!fired || ::testing::Test::HasFailure()) break;
  }
}

// A release on an ellipse, a move over it or a press on it (the lookup of the object under the mouse
// takes memory for it), whose handler raises, each allocation of the message refused in turn: when the
// handler raised before any refusal, its exception is the one the application hears.
TEST(Selecting, AMouseMessageRefusedAfterAHandlerRaisedReportsTheHandlersRaise) {
  enum class TMessage { Release, Move, Press };  // the release of a press; a move with no button; a press
  struct Case {
    const char* what;
    TMessage message;
    TIEVObjectEvent TImageryVect::*handler;
  };
  const Case kCases[] = {{"a release, its click handler raising", TMessage::Release, &TImageryVect::OnObjectClick},
                         {"a move, its over handler raising", TMessage::Move, &TImageryVect::OnObjectOver},
                         {"a press, its select handler raising", TMessage::Press, &TImageryVect::OnUserSelectObject}};
  for (const Case& c : kCases)
    for (long n = 0;; ++n) {
      SCOPED_TRACE(std::string(c.what) + ", allocation " + std::to_string(n));
      SmallView v;
      v.View->SetObjectInteract(IEVI(iviEditObjects));
      AddObject(v.View, ievkELLIPSE, RECT{12, 8, 22, 15}, "", nullptr);
      HWND h = v.View->GetHandle();
      const POINT at{12, 11}, before{14, 3};
      const bool pressed = c.message == TMessage::Release;
      SendMessageW(h, WM_MOUSEMOVE, 0, v.At(pressed ? at : before));
      if (pressed) SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, v.At(at));
      ui::Application->ProcessMessages();
      std::vector<std::string> reported;
      ui::Application->OnException = [&reported](ui::TObject*, const std::exception& e) {
        tq::TFaultPause pause;
        reported.push_back(e.what());
      };
      const tq::TFaultScope* armed = nullptr;
      bool raisedFirst = false;
      v.View->*c.handler = [&](void*, int) {
        tq::TFaultPause pause;
        raisedFirst = armed && !armed->Fired();
        throw std::runtime_error("handler");
      };
      bool fired;
      {
        tq::TFaultScope fault(TFaultKind::Allocation, n);
        armed = &fault;
        if (c.message == TMessage::Release) SendMessageW(h, WM_LBUTTONUP, 0, v.At(at));
        else if (c.message == TMessage::Move) SendMessageW(h, WM_MOUSEMOVE, 0, v.At(at));
        else SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, v.At(at));
        fired = fault.Fired();
        armed = nullptr;
      }
      if (c.message == TMessage::Press) {  // the press's release, heard by no raising handler
        v.View->*c.handler = nullptr;
        SendMessageW(h, WM_LBUTTONUP, 0, v.At(at));
      }
      ui::Application->ProcessMessages();
      if (!fired) EXPECT_TRUE(raisedFirst) << "the handler is told";
      if (raisedFirst) EXPECT_EQ(reported, std::vector<std::string>{"handler"});
      if (!fired || ::testing::Test::HasFailure()) break;
    }
}

// ---- the length dragged ----

// The end of a length drag tells the length to where the mouse was released, as the hint measures it
// (at 100 %, in pixels: the points' differences plus one), also when no move went there: a release
// that follows the press at once, after an earlier drag whose hint showed another length.
TEST(LengthDrag, TheEndTellsTheLengthOfTheDragThatEnded) {
  SmallView v;
  v.View->SetObjectInteract(IEVI(iviDragLength));
  ASSERT_EQ(v.View->GetZoomX(), 100);
  std::vector<double> told, read;
  v.View->OnDragLenEnd = [&told, &read, &v](void*, double length) {
    told.push_back(length);
    read.push_back(v.View->LastMeasure);
  };
  HWND h = v.View->GetHandle();
  SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, v.At(POINT{2, 3}));
  SendMessageW(h, WM_MOUSEMOVE, MK_LBUTTON, v.At(POINT{10, 5}));
  SendMessageW(h, WM_MOUSEMOVE, MK_LBUTTON, v.At(POINT{20, 9}));
  SendMessageW(h, WM_LBUTTONUP, 0, v.At(POINT{20, 9}));
  SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, v.At(POINT{4, 2}));
  SendMessageW(h, WM_LBUTTONUP, 0, v.At(POINT{7, 6}));
  ASSERT_EQ(told.size(), 2u);
  EXPECT_DOUBLE_EQ(told[0], std::hypot(19.0, 7.0));
  EXPECT_DOUBLE_EQ(told[1], std::hypot(4.0, 5.0)) << "the length of the drag before";
  EXPECT_EQ(read, told) << "LastMeasure read in the handler";
}

// Each allocation of a move over the application's object refused in turn while the measure's hint is
// shown: the object still hears the mouse enter and move (the hint changes no object).
TEST(MeasureHint, ARefusedHintLeavesTheApplicationsObjectHearingTheMouse) {
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    SmallView v;
    v.View->SetObjectInteract(IEVI(iviLengthMeasure));
    std::vector<std::string> told;
    TellingStarAdded(v.View, [&told](const char* name) {
      tq::TFaultPause pause;
      told.push_back(name);
    });
    v.View->MeasureHintVisible = true;
    bool fired;
    {
      tq::TFaultScope fault(TFaultKind::Allocation, n);
      SendMessageW(v.View->GetHandle(), WM_MOUSEMOVE, 0, v.At(POINT{19, 13}));
      fired = fault.Fired();
    }
    ui::Application->ProcessMessages();
    EXPECT_EQ(told, (std::vector<std::string>{"MouseEnter", "MouseMove"}));
    if (!fired || ::testing::Test::HasFailure()) break;
  }
}

// ---- the application's idle step ----

// The control the mouse leaves raises in its leave handler: the idle step still runs on (the idle
// handler told), and the raise is reported after it. The control has no window, so that the display's
// pointer, wherever it rests, is never over it.
TEST(IdleStep, ALeaveThatRaisesLetsTheStepRunOnAndIsReportedAfter) {
  TImageryVect* away = ui::New<TImageryVect>(nullptr);
  away->OnMouseLeave = ui::TNotifyEvent([](ui::TObject*) { throw std::runtime_error("leave"); });
  ui::Application->MouseOver(away);
  std::vector<std::string> order;
  ui::Application->OnIdle = [&order](ui::TObject*, bool& done) {
    order.push_back("idle");
    done = false;
  };
  ui::Application->OnException = [&order](ui::TObject*, const std::exception& e) {
    order.push_back(e.what());
    PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);  // an idle step left waiting wakes
  };
  const DWORD start = GetTickCount();
  while (std::find(order.begin(), order.end(), "idle") == order.end() && GetTickCount() - start < 10000)
    ui::Application->HandleMessage();
  ui::Application->OnIdle = nullptr;
  ui::Application->OnException = nullptr;
  EXPECT_NE(ui::Application->MouseControl(), away);
  away->Free();
  EXPECT_EQ(order, (std::vector<std::string>{"idle", "leave"}));
}

// The control the mouse leaves frees, in its leave handler, the one the mouse enters: that one is told
// nothing (freed memory is poisoned while allocations are watched, so a call into it fails).
TEST(IdleStep, ALeaveThatFreesTheControlEnteredTellsItNothing) {
  TImageryVect* away = ui::New<TImageryVect>(nullptr);
  TImageryVect* to = ui::New<TImageryVect>(nullptr);
  bool entered = false;
  to->OnMouseEnter = ui::TNotifyEvent([&entered](ui::TObject*) { entered = true; });
  away->OnMouseLeave = ui::TNotifyEvent([to](ui::TObject*) { to->Free(); });
  ui::Application->MouseOver(away);
  tq::FailAllocationAfter(LONG_MAX);
  ui::Application->MouseOver(to);
  tq::DisarmAllocationFailure();
  EXPECT_EQ(ui::Application->MouseControl(), nullptr);
  EXPECT_FALSE(entered);
  away->OnMouseLeave = nullptr;
  away->Free();
}

}  // namespace
