// The view's assignments, objects loads, text edits and magic-wand clicks failed part-way, at a sample
// of the allocations, platform objects, temporary files and handler calls they reach, on a vector
// view whose pictures are kept in a platform bitmap, in memory or in temporary files, holding three
// layers (one with alpha, one a mask), a pixel selection (mask and polygon) and objects with
// application data: each failed run raises or reports the failure and leaves the view as it was
// (every layer, the selection's mask and polygon, the objects whole with their data, the edit), or
// whole as the operation makes it, and holds nothing it took.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "failingalloc.h"
#include "faultsweep.h"
#include "iebitmap.h"
#include "iestreams.h"
#include "ielayer.h"
#include "ievect.h"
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
    s += " | editing " + std::to_string(View->GetEditIndex());
    s += " | " + tq::UndoStacksOf(View->HasProc() ? View->GetProc() : nullptr, tq::LayerIdsOf(View), tq::ViewUndoStateAfresh);
    if (Form) s += GetCapture() == View->GetHandle() ? " captured" : "";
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

struct GeometryChange {
  const char* name;
  void (*run)(Rig&);
  void (*prepare)(Rig&);
};

void ZoomedIn(Rig& r) {
  r.View->SetZoom(800);
  r.Served();
}
void Nothing(Rig&) {}

const GeometryChange kGeometryChanges[] = {
    {"SetZoom", [](Rig& r) { r.View->SetZoom(350); }, Nothing},
    {"ZoomAt", [](Rig& r) { r.View->ZoomAt(20, 15, 600, false); }, Nothing},
    {"ZoomToFit", [](Rig& r) { r.View->ZoomToFit(); }, ZoomedIn},
    {"scroll bar", [](Rig& r) { SendMessageW(r.View->GetHandle(), WM_HSCROLL, MAKEWPARAM(SB_PAGERIGHT, 0), 0); },
     ZoomedIn},
    {"control resized", [](Rig& r) { r.View->SetBounds(5, 5, 120, 90); }, ZoomedIn},
    {"AddLayer", [](Rig& r) { r.View->AddLayer(); }, ZoomedIn},
    {"RemoveLayer", [](Rig& r) { r.View->RemoveLayer(1); }, ZoomedIn},
    {"SetCurrentLayer", [](Rig& r) { r.View->SetCurrentLayer(1); }, ZoomedIn},
    {"MergeAllLayers", [](Rig& r) { r.View->MergeAllLayers(); }, ZoomedIn},
    {"ImageResize", [](Rig& r) { r.View->GetProc()->ImageResize(60, 40, 0, 0); }, ZoomedIn},
    {"Assign", [](Rig& r) { r.View->Assign(r.Other); }, [](Rig& r) {
       ZoomedIn(r);
       r.Other = OtherView(false);
     }},
};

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

// An application handler that raises while the view's geometry, layers or picture change leaves the
// view consistent: a quiet UpdateView afterwards moves nothing.
TEST(HandlerRaising, AQuietUpdateAfterwardsMovesNothing) {
  long calls = 0;
  for (const GeometryChange& c : kGeometryChanges) {
    SCOPED_TRACE(c.name);
    long points = 0;
    {
      Rig rig(THolder::Memory, true);
      c.prepare(rig);
      tq::TFaultScope count(TFaultKind::Handler, -1);
      c.run(rig);
      points = count.Points();
    }
    calls += points;  // (a road may call no handler)
    const tq::TFaultSample sample(c.name, points);
    for (long n : sample) {
      SCOPED_TRACE("handler call " + sample.Trace(n));
      Rig rig(THolder::Memory, true);
      c.prepare(rig);
      {
        tq::TFaultScope fault(TFaultKind::Handler, n);
        try {
          c.run(rig);
        } catch (const tq::THandlerFault&) {
        }
      }
      rig.Served();
      const std::string after = GeometryOf(rig);
      rig.View->UpdateView();
      rig.Served();
      EXPECT_EQ(GeometryOf(rig), after);
    }
  }
  EXPECT_GT(calls, 0) << "no handler was called";
}

}  // namespace
