// The view's operations failed part-way, at every allocation, platform object, temporary file, handler
// call and progress step they reach, on a vector view holding three layers (one turned, one shown at
// another size) and objects, alone or shown in a window that paints what the operation did (drags by
// the mouse among them): each failed run reports the failure or lets it reach the caller, leaves the
// layers (pixels, alpha, place, size, rotation), the objects, the selection, the zoom, its filter and
// origin, the update and paint locks (and the scroll bars, the mouse capture and any drag of a
// window) and the undo and redo entries as they were, or whole as the operation makes them, and leaves
// nothing held that it took.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "failingalloc.h"
#include "faultsweep.h"
#include "workerwarmup.h"
#include "heldmemory.h"
#include "hostenv.h"
#include "iebitmap.h"
#include "iestreams.h"
#include "ielayer.h"
#include "ielayerstream.h"
#include "ievect.h"
#include "imageryio.h"
#include "imageryproc.h"
#include "picturestate.h"
#include "refusedblockwarmup.h"
#include "scopedvalue.h"
#include "undostate.h"
#include "uiforms.h"
#include "viewstate.h"

namespace {

using tq::TFaultKind;

const std::vector<TFaultKind> kKinds = {TFaultKind::Allocation, TFaultKind::PlatformObject, TFaultKind::TempFile,
                                        TFaultKind::Handler, TFaultKind::Abort};

const wchar_t kLayersFile[] = L"layers.lyr";
const wchar_t kObjectsFile[] = L"objects.iev";

std::string BytesOf(TIEMemoryStream& s) {
  return std::to_string(s.Size()) + " #" +
         std::to_string(tq::HashBytes(2166136261u, static_cast<const uint8_t*>(s.Memory()), size_t(s.Size())));
}

void Pattern(TIEBitmap* b, int seed, bool alpha) {
  for (int y = 0; y < b->GetImageHeight(); ++y)
    for (int x = 0; x < b->GetImageWidth(); ++x) {
      b->SetRGB(x, y, TIERGB{uint8_t(x * 10 + seed), uint8_t(y * 15), uint8_t(x * y + seed)});
      if (alpha) b->SetAlphaAt(x, y, uint8_t(x < 3 ? 0 : 60 + 20 * y));
    }
}

int AddObject(TImageryVect* v, TIEVKind kind, RECT box, int transparency, bool shadow) {
  TIEVObjectRecord t;
  t.Kind = kind;
  t.X1 = box.left, t.Y1 = box.top, t.X2 = box.right, t.Y2 = box.bottom;
  t.PenColor = 0x0000FF;
  t.BrushColor = 0x00FF00;
  t.BrushStyle = 0;  // solid
  t.Transparency = transparency;
  t.Shadow.Enabled = shadow;
  t.Shadow.Radius = 1.5;
  t.Shadow.OffsetX = t.Shadow.OffsetY = 2;
  return v->AddObject(t);
}

// A vector view of 24 x 16 whose picture is held in a platform bitmap (legacy) or in memory, with
// three layers: the picture; an 10 x 8 layer with alpha turned by 30 degrees; an 8 x 6 one shown at
// 12 x 9, half transparent, partly left of the picture. Layer 1 is current. Three objects, one with
// a soft shadow and one translucent; every handler counts and raises at the armed handler point, and
// the progress handler stops the view's I/O component at the armed step.
// Windowed, the view is 200 x 150 on a shown form, painted once before the operation; what its
// window procedure hands the application is counted, not shown.
struct Rig {
  ui::TForm* Form = nullptr;
  TImageryVect* View;
  int Finished = 0, Completed = 0;
  std::string Output;  // what a save wrote, once it returned
  TIEMemoryStream In;  // what a load from a stream reads
  const char* Saved = nullptr;  // the file a save through the view's I/O component writes
  POINT From{}, To{};  // where a drag by the mouse presses and releases, in client pixels

  Rig(bool legacy, bool windowed)
      : Form(windowed ? ui::TCustomForm::CreateNew<ui::TForm>(nullptr) : nullptr),
        View(ui::New<TImageryVect>(Form)) {
    if (Form) {
      Form->SetBounds(40, 40, 260, 200);
      View->SetParent(Form);
      View->SetBounds(5, 5, 200, 150);
      ui::Application->OnException = [](ui::TObject*, const std::exception&) {};
    }
    if (!legacy) View->SetLegacyBitmapValue(false);
    View->GetIEBitmap()->Allocate(24, 16, ie24RGB);
    Pattern(View->GetIEBitmap(), 0, false);
    View->AddLayer();
    View->GetIEBitmap()->Allocate(10, 8, ie24RGB);
    Pattern(View->GetIEBitmap(), 40, true);
    TIELayer* turned = View->GetLayer(1);
    turned->PosX = 5, turned->PosY = 3;
    turned->SetRotation(30);
    View->AddLayer();
    View->GetIEBitmap()->Allocate(8, 6, ie24RGB);
    Pattern(View->GetIEBitmap(), 90, false);
    TIELayer* sized = View->GetLayer(2);
    sized->PosX = -4, sized->PosY = 10;
    sized->Width = 12, sized->Height = 9;
    sized->Transparency = 128;
    View->SetCurrentLayer(1);
    AddObject(View, ievkBOX, RECT{2, 2, 9, 7}, 255, true);
    AddObject(View, ievkLINE, RECT{0, 15, 23, 0}, 255, false);
    AddObject(View, ievkELLIPSE, RECT{12, 4, 21, 13}, 120, false);
    View->UpdateView();
    View->OnViewChange = [](void*, int) { tq::RaiseAtHandlerFault(); };
    View->OnLayerNotify = [](void*, int, TIELayerEvent) { tq::RaiseAtHandlerFault(); };
    View->OnImageChange = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
    View->OnVectorialChanged = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
    View->OnBeforeDrawObject = [](void*, int, TIEBitmap*, const RECT&, bool, bool&) { tq::RaiseAtHandlerFault(); };
    View->SetOnProgressValue([this](void*, int percent) {
      if (percent == 100) ++Completed;
      tq::RaiseAtHandlerFault();
      if (tq::AbortAtProgressFault() && View->HasIO()) View->GetIO()->Aborting = true;
    });
    View->SetOnFinishWorkValue([this](void*) {
      ++Finished;
      tq::RaiseAtHandlerFault();
    });
    if (Form) {
      Form->Show();
      UpdateWindow(View->GetHandle());
      Served();
    }
  }
  ~Rig() {
    if (Form) {
      Form->Free();
      ui::Application->OnException = nullptr;
    } else {
      View->Free();
    }
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // What the operation left to the window: the paint it asked for and the messages it posted.
  void Served() {
    if (!Form) return;
    UpdateWindow(View->GetHandle());
    ui::Application->ProcessMessages();
  }

  // The layers, the objects, the zoom and origin, the undo entries and what a save wrote.
  std::string State() {
    std::string s = tq::LayersOf(View);
    s += " | image " + std::to_string(View->GetImageWidth()) + "x" + std::to_string(View->GetImageHeight());
    s += " | zoom " + std::to_string(View->GetZoomX()) + "," + std::to_string(View->GetZoomY()) + " origin " +
         std::to_string(View->GetViewOriginX()) + "," + std::to_string(View->GetViewOriginY()) + " filter " +
         std::to_string(int(View->GetZoomFilter())) + " locks " + std::to_string(View->GetUpdateLock()) + "," +
         std::to_string(View->GetPaintLock());
    if (Form) {
      HWND h = View->GetHandle();
      s += " scroll bars " + std::to_string(GetScrollPos(h, SB_HORZ)) + "," + std::to_string(GetScrollPos(h, SB_VERT)) +
           (GetCapture() == h ? " captured" : "") +
           (View->GetDragGrip() != 0 ? " grip held" : "") + (View->GetCreateState() != ievkNONE ? " creating" : "");
    }
    if (View->GetSelected())
      s += " | selected " + std::to_string(View->SelectedLeft()) + "," + std::to_string(View->SelectedTop()) + "," +
           std::to_string(View->SelectedRight()) + "," + std::to_string(View->SelectedBottom());
    s += tq::SelectionOf(View);
    TIEMemoryStream objects;
    View->SaveObjectsToStream(objects);
    s += " | objects " + std::to_string(View->ObjectsCount()) + " " + BytesOf(objects);
    s += " | " + tq::UndoStacksOf(View->HasProc() ? View->GetProc() : nullptr, tq::LayerIdsOf(View), tq::ViewUndoStateAfresh) +
         tq::UndoSnapshotsOf(View);
    s += " | wrote " + Output;
    if (Saved && std::string(Saved).find(".png") != std::string::npos) {
      // its pixels are compared by an independent decoder (PNGShortOfMemory below): a writer short of
      // memory for the whole image streams its rows, the same pixels compressed otherwise
      s += std::ifstream(Saved, std::ios::binary) ? " | file written" : " | no file";
    } else if (Saved) {
      std::ifstream f(Saved, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      s += f ? " | file " + std::to_string(bytes.size()) + " #" +
                   std::to_string(tq::HashBytes(2166136261u, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
             : std::string(" | no file");
    }
    return s;
  }

};

// What the loads read: another view's layers (two, of other sizes) and objects (one box).
// The layers' images go in the given format (a file type code), or as the view's own compressed dump.
void WriteOtherView(TIEStream* layers, TIEStream* objects, int format = kIELayersCompressedDump) {
  TImageryVect* other = ui::New<TImageryVect>(nullptr);
  other->SetLegacyBitmapValue(false);
  other->GetIEBitmap()->Allocate(20, 12, ie24RGB);
  Pattern(other->GetIEBitmap(), 7, false);
  other->AddLayer();
  other->GetIEBitmap()->Allocate(6, 5, ie24RGB);
  Pattern(other->GetIEBitmap(), 70, true);
  other->GetLayer(1)->PosX = 3;
  AddObject(other, ievkBOX, RECT{1, 1, 11, 8}, 200, false);
  if (layers) other->SaveLayersToStream(*layers, format);
  if (objects) other->SaveObjectsToStream(*objects);
  other->Free();
}

struct Op {
  const char* name;
  std::function<bool(Rig&)> run;  // false: the operation reported a failure
  bool reportsFailure;            // the operation has a result that says so
  std::function<void(Rig&)> prepare = nullptr;  // un-faulted, before the state is taken
  bool windowed = false;                        // on the view shown in a window, painted after
  bool throughIO = false;                       // the I/O component's finish reports 100 % whatever came
  std::vector<TFaultKind> kinds = kKinds;       // the kinds swept
  bool changes = false;                         // un-faulted, the operation changes the state
  bool outOfMemory = true;                      // also swept with the memory out
  bool inMemoryToo = true;                      // also with the picture in memory, not only in a platform bitmap
};

// A zoom or scroll on the shown view, then the paint and what else it left to the window.
Op Windowed(const char* name, std::function<void(Rig&)> run, std::function<void(Rig&)> prepare = nullptr) {
  return Op{name,
            [run](Rig& r) {
              run(r);
              r.Served();
              return true;
            },
            false, std::move(prepare), true};
}

// A file name made once, outside every fault scope: the caller's own string is not the operation's.
const std::wstring& FileName(const wchar_t* name) {
  static std::vector<std::unique_ptr<std::wstring>> names;
  for (const auto& n : names)
    if (*n == name) return *n;
  names.push_back(std::make_unique<std::wstring>(name));
  return *names.back();
}

// A load or save through the view's I/O component (made before the state is taken, synchronous):
// false when it reports Aborting. A save first removes what an earlier run wrote.
Op ThroughIO(const char* name, std::function<void(TImageryIO&)> run, const char* saved = nullptr,
             std::vector<TFaultKind> kinds = kKinds) {
  return Op{name,
            [run](Rig& r) {
              run(*r.View->GetIO());
              return !r.View->GetIO()->Aborting;
            },
            true,
            [saved](Rig& r) {
              r.View->GetIO()->Asynchronous = false;  // the thread's road is io_asyncview's
              r.Saved = saved;
              if (saved) std::remove(saved);
            },
            false, true, std::move(kinds)};
}

// Zoomed so far into the shown view that both scroll bars show.
void ZoomedIn(Rig& r) {
  r.View->SetZoom(1000);
  r.Served();
}

// A save into a memory stream: what it wrote joins the state once the save returned.
bool Saving(Rig& r, const std::function<void(TIEMemoryStream&)>& save) {
  TIEMemoryStream s;
  save(s);
  r.Output = BytesOf(s);
  return true;
}


// The view's zoom filter, delayed while a button is down, and the handlers a drag passes: the
// application's mouse events, the selection's, the objects' and the layers' (the rig's own raise too).
void ReadyForTheMouse(Rig& r, TIEMouseInteract mode, TIEVectInteract objects) {
  TImageryVect* v = r.View;
  v->SetZoom(400);
  v->SetZoomFilterValue(rfTriangle);
  v->DelayZoomFilter = true;
  v->SetMouseInteractValue(mode);
  v->SetObjectInteract(objects);
  v->ObjAutoUndo = true;
  v->LayerUndo = true;
  v->OnMouseDown = [](ui::TObject*, ui::TMouseButton, int, int, int) { tq::RaiseAtHandlerFault(); };
  v->OnMouseUp = [](ui::TObject*, ui::TMouseButton, int, int, int) { tq::RaiseAtHandlerFault(); };
  v->OnSelectionChange = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
  v->OnSelectionChanging = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
  v->OnSelectObject = ui::TNotifyEvent([](ui::TObject*) { tq::RaiseAtHandlerFault(); });
  v->OnObjectMoveResize = [](void*, int, int, int&, int&) { tq::RaiseAtHandlerFault(); };
  r.Served();
}

POINT ClientOf(Rig& r, int x, int y) { return POINT{r.View->ImageToClientX(x), r.View->ImageToClientY(y)}; }

constexpr int kLastMove = 4;  // the message of a drag that moves the mouse to To

// A press at From, three moves with the button held and the release at To, sent to the view's window
// as the system sends them (numbered from 0, the hover at From, to 5, the release). `through` sends
// each one, given its number.
void SendDrag(Rig& r, const std::function<void(int, const std::function<void()>&)>& through = nullptr) {
  HWND h = r.View->GetHandle();
  const POINT from = r.From, to = r.To;
  int message = 0;
  // what each message is, sent by one function made before the first: the drag's own allocations are
  // the view's alone (a function made for each message would be refused between them)
  struct {
    UINT msg;
    WPARAM keys;
    POINT p;
  } m{};
  const std::function<void()> sent = [h, &m] { SendMessageW(h, m.msg, m.keys, MAKELPARAM(m.p.x, m.p.y)); };
  auto send = [&](UINT msg, WPARAM keys, POINT p) {
    m = {msg, keys, p};
    if (through) through(message, sent);
    else sent();
    ++message;
  };
  send(WM_MOUSEMOVE, 0, from);
  send(WM_LBUTTONDOWN, MK_LBUTTON, from);
  for (int i = 1; i <= 3; ++i)
    send(WM_MOUSEMOVE, MK_LBUTTON, POINT{from.x + (to.x - from.x) * i / 3, from.y + (to.y - from.y) * i / 3});
  send(WM_LBUTTONUP, 0, to);
}

// The drag, then the paint and what else it left to the window.
Op MouseDrag(const char* name, std::function<void(Rig&)> prepare, std::vector<TFaultKind> kinds = kKinds) {
  Op op = Windowed(name, [](Rig& r) { SendDrag(r); }, std::move(prepare));
  op.changes = true;
  op.kinds = std::move(kinds);
  return op;
}

// The drag, with the capture taken away by another window of the display after its second move (its
// rubber band and its layer are part of the way there). Two drags take it: the one whose release must
// end where the mouse was last seen, and the one that makes an object and its undo entry; the other
// drags end through the same release (MouseView's lost-capture tests). What is particular to it is the release the
// lost capture runs: swept where a handler raises or memory is refused (the drag rows above sweep the
// steps' other kinds).
Op MouseDragCaptureLost(const char* name, std::function<void(Rig&)> prepare) {
  Op op = Windowed(name,
                   [](Rig& r) {
                     SendDrag(r, [](int message, const std::function<void()>& send) {
                       if (message == kLastMove) ReleaseCapture();
                       send();
                     });
                   },
                   std::move(prepare));
  op.changes = true;
  op.kinds = {TFaultKind::Handler, TFaultKind::Allocation};
  op.outOfMemory = false;
  op.inMemoryToo = false;  // where the picture is held is the drag rows' concern
  return op;
}

// The first object (a box from 2,2 to 9,7) selected, to be moved or resized by its grips.
void BoxSelected(Rig& r) {
  ReadyForTheMouse(r, 0, IEVI(iviEditObjects));
  r.View->SelectObject(r.View->GetObjectHandle(0));
  r.Served();
}

// The view's drags: where each presses and releases, the view readied for it.
void ObjectMoved(Rig& r) {
  BoxSelected(r);
  r.From = ClientOf(r, 5, 4), r.To = ClientOf(r, 12, 9);
}
void ObjectResized(Rig& r) {
  BoxSelected(r);
  r.From = ClientOf(r, 9, 7), r.To = ClientOf(r, 15, 12);
}
void RectangleSelected(Rig& r) {
  ReadyForTheMouse(r, IEMouseBit(miSelect), 0);
  r.From = ClientOf(r, 3, 3), r.To = ClientOf(r, 15, 10);
}
void LayerMoved(Rig& r) {
  ReadyForTheMouse(r, IEMouseBit(miMoveLayers), 0);
  r.From = ClientOf(r, 0, 14), r.To = ClientOf(r, 6, 12);
}
// the bottom right grip of layer 2, dragged right and up
void LayerResized(Rig& r) {
  r.View->SetCurrentLayer(2);
  ReadyForTheMouse(r, IEMouseBit(miResizeLayers), 0);
  RECT grips[9];
  r.View->GetLayerGripRects(2, grips);
  for (const RECT& g : grips) {
    const POINT c{(g.left + g.right) / 2, (g.top + g.bottom) / 2};
    if (r.View->FindLayerGrip(c.x, c.y) == ieBottomRight) r.From = c;
  }
  r.To = POINT{r.From.x + 24, r.From.y - 12};
}
// The middle vertex of a selected polyline (4,12 10,5 16,12), pressed where the view drew it.
void VertexMoved(Rig& r) {
  ReadyForTheMouse(r, 0, IEVI(iviEditPolylinePoints) | IEVI(iviEditObjects));
  TIEVObjectRecord t;
  t.Kind = ievkPOLYLINE;
  const int h = r.View->AddObject(t);
  for (const POINT& p : {POINT{4, 12}, POINT{10, 5}, POINT{16, 12}}) r.View->AddPolylinePoint(h, p.x, p.y);
  r.View->SelectObject(h);
  r.View->UpdateView();
  r.Served();
  const std::vector<POINT>& drawn = r.View->ObjectRecord(h)->DrawnPoints;
  ASSERT_EQ(drawn.size(), 3u) << "the polyline was not drawn";
  r.From = drawn[1], r.To = POINT{drawn[1].x + 18, drawn[1].y + 21};
}
// The objects' own rubber band from an empty corner (far from every object's grips) round the ellipse.
void ObjectsBanded(Rig& r) {
  ReadyForTheMouse(r, 0, IEVI(iviEditObjects));
  r.From = ClientOf(r, 23, 15), r.To = ClientOf(r, 11, 3);
}
// A box drawn by a drag.
void ObjectDrawn(Rig& r) {
  ReadyForTheMouse(r, 0, IEVI(iviCreateBox));
  r.From = ClientOf(r, 3, 9), r.To = ClientOf(r, 14, 15);
}
void ScrolledByHand(Rig& r) {
  ReadyForTheMouse(r, IEMouseBit(miScroll), 0);
  r.View->SetZoom(1000);
  r.Served();
  r.From = POINT{120, 90}, r.To = POINT{70, 50};
}

// An entry of `kind` stacked on the view's undo, then the state it saved changed: a layer moved and
// its pixels, an object moved, the selection made.
void StackedThenChanged(Rig& r, TIEUndoSource kind) {
  TImageryVect* v = r.View;
  v->ObjUndoMode = ieumShared;
  v->GetProc()->SetUndoLimitValue(4);
  v->GetProc()->PushUndo(kind);
  v->GetLayer(1)->PosX += 3;
  Pattern(v->GetIEBitmap(), 200, true);
  v->MoveObject(v->GetObjectHandle(0), 4, 2);
  v->SelectRect(1, 1, 6, 5, 0);
  v->UpdateView();
}

Op UndoOf(const char* name, TIEUndoSource kind, bool redo) {
  Op op{name,
        [redo](Rig& r) {
          if (redo)
            r.View->GetProc()->Redo();
          else
            r.View->GetProc()->Undo(true);
          return true;
        },
        false, [kind, redo](Rig& r) {
          StackedThenChanged(r, kind);
          if (redo) r.View->GetProc()->Undo(true);
        }};
  op.changes = true;
  return op;
}

const Op kOps[] = {
    {"SetZoom", [](Rig& r) { r.View->SetZoom(250); return true; }, false},
    {"ZoomAt", [](Rig& r) { r.View->ZoomAt(20, 15, 300, false); return true; }, false},
    {"scroll", [](Rig& r) { r.View->SetViewOrigin(30, 12); r.View->ScrollVertical(1, 0); return true; }, false,
     [](Rig& r) { r.View->SetZoom(400); }},
    {"ZoomToFit", [](Rig& r) { r.View->ZoomToFit(); return true; }, false, [](Rig& r) { r.View->SetZoom(400); }},
    {"AddLayer", [](Rig& r) { return r.View->AddLayer() >= 0; }, true},
    {"MergeAllLayers", [](Rig& r) { return r.View->MergeAllLayers(); }, true},
    {"ApplyLayerSizes", [](Rig& r) { r.View->ApplyLayerSizes(-1); return true; }, false},
    {"ApplyLayerSizes, two layers", [](Rig& r) { r.View->ApplyLayerSizes(-1); return true; }, false,
     [](Rig& r) { r.View->GetLayer(1)->Width = 14, r.View->GetLayer(1)->Height = 10; }},
    {"ApplyLayerRotations", [](Rig& r) { r.View->ApplyLayerRotations(-1); return true; }, false},
    // the second turned layer is shown at another size: it is resampled, turned and cropped after the first
    {"ApplyLayerRotations, two layers", [](Rig& r) { r.View->ApplyLayerRotations(-1); return true; }, false,
     [](Rig& r) { r.View->GetLayer(2)->SetRotation(-20); }},
    {"ApplyLayerRotations, antialiased",
     [](Rig& r) {
       r.View->LayersRotationAntialias = true;
       r.View->LayersRotationAntialiasMode = 1;
       r.View->ApplyLayerRotations(1);
       return true;
     },
     false},
    {"SaveLayersToStream, compressed", [](Rig& r) { return Saving(r, [&](TIEMemoryStream& s) { r.View->SaveLayersToStream(s, -1); }); }, false},
    {"SaveLayersToStream, raw", [](Rig& r) { return Saving(r, [&](TIEMemoryStream& s) { r.View->SaveLayersToStream(s, -2); }); }, false},
    {"LoadLayersFromStream",
     [](Rig& r) {
       r.In.SetPosition(0);
       return r.View->LoadLayersFromStream(r.In);
     },
     true, [](Rig& r) { WriteOtherView(&r.In, nullptr); }},
    {"LoadLayersFromStream, bitmap files",
     [](Rig& r) {
       r.In.SetPosition(0);
       return r.View->LoadLayersFromStream(r.In);
     },
     true, [](Rig& r) { WriteOtherView(&r.In, nullptr, iffBMP); }},
    {"LoadLayersFromFile", [](Rig& r) { return r.View->LoadLayersFromFile(kLayersFile); }, true},
    {"RenderObjectsIntoImage", [](Rig& r) { return r.View->RenderObjectsIntoImage(false); }, true},
    {"RenderObjectsIntoImage, antialiased", [](Rig& r) { return r.View->RenderObjectsIntoImage(true); }, true},
    {"RenderObjectsIntoImage, on the picture",
     [](Rig& r) { return r.View->RenderObjectsIntoImage(true); }, true, [](Rig& r) { r.View->SetCurrentLayer(0); }},
    {"SaveObjectsToStream", [](Rig& r) { return Saving(r, [&](TIEMemoryStream& s) { r.View->SaveObjectsToStream(s); }); }, false},
    {"LoadObjectsFromStream",
     [](Rig& r) {
       r.In.SetPosition(0);
       return r.View->LoadObjectsFromStream(r.In);
     },
     true, [](Rig& r) { WriteOtherView(nullptr, &r.In); }},
    {"LoadObjectsFromFile", [](Rig& r) { return r.View->LoadObjectsFromFile(kObjectsFile); }, true},
    ThroughIO("I/O load, layers file", [](TImageryIO& io) { io.LoadByExtension(FileName(kLayersFile)); }),
    ThroughIO("I/O load, objects file", [](TImageryIO& io) { io.LoadByExtension(FileName(kObjectsFile)); }),
    ThroughIO("I/O save, layers file", [](TImageryIO& io) { io.SaveByExtension(FileName(L"saved.lyr")); }, "saved.lyr"),
    // the I/O component has no writer of the view's own files: the whole result is a failure, no file
    ThroughIO("I/O save, objects file", [](TImageryIO& io) { io.SaveByExtension(FileName(L"saved.iev")); }, "saved.iev"),
    ThroughIO("I/O save, PNG of the layers", [](TImageryIO& io) { io.SaveByExtension(FileName(L"saved.png")); },
              "saved.png"),
    Windowed("SetZoom, windowed", [](Rig& r) { r.View->SetZoom(250); }),
    Windowed("ZoomAt, windowed", [](Rig& r) { r.View->ZoomAt(20, 15, 300, false); }),
    Windowed("wheel zoom about the mouse, windowed",
             [](Rig& r) {
               POINT at{60, 40};
               ClientToScreen(r.View->GetHandle(), &at);
               SendMessageW(r.View->GetHandle(), WM_MOUSEWHEEL, MAKEWPARAM(0, -WHEEL_DELTA), MAKELPARAM(at.x, at.y));
             },
             [](Rig& r) { r.View->MouseWheelParams.ZoomPosition = true; }),
    Windowed("ZoomToFit, windowed", [](Rig& r) { r.View->ZoomToFit(); }, ZoomedIn),
    Windowed("SetViewOrigin, windowed", [](Rig& r) { r.View->SetViewOrigin(30, 12); }, ZoomedIn),
    Windowed("scroll bars, windowed",
             [](Rig& r) {
               HWND h = r.View->GetHandle();
               SendMessageW(h, WM_HSCROLL, MAKEWPARAM(SB_LINERIGHT, 0), 0);
               SendMessageW(h, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 7), 0);
             },
             ZoomedIn),
    // what the display sends a shown window at any moment, between or inside another program's
    // operations: losing and getting back the activation and the focus, a move and a paint
    Windowed("the display's own messages, windowed",
             [](Rig& r) {
               HWND form = r.Form->GetHandle(), view = r.View->GetHandle();
               SendMessageW(view, WM_KILLFOCUS, 0, 0);
               SendMessageW(form, WM_NCACTIVATE, FALSE, 0);
               SendMessageW(form, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), 0);
               SendMessageW(form, WM_NCACTIVATE, TRUE, 0);
               SendMessageW(form, WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0), 0);
               SendMessageW(view, WM_SETFOCUS, 0, 0);
               SetWindowPos(form, nullptr, 41, 41, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
               SetWindowPos(form, nullptr, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
               InvalidateRect(view, nullptr, FALSE);
             },
             ZoomedIn),
    MouseDrag("mouse, object moved", ObjectMoved),
    MouseDrag("mouse, object resized by its grip", ObjectResized),
    MouseDrag("mouse, rectangle selected", RectangleSelected),
    MouseDrag("mouse, layer moved", LayerMoved),
    MouseDrag("mouse, layer resized by its grip", LayerResized),
    MouseDrag("mouse, scrolled by hand", ScrolledByHand),
    MouseDragCaptureLost("mouse, scrolled by hand, capture lost", ScrolledByHand),
    MouseDragCaptureLost("mouse, box drawn, capture lost", ObjectDrawn),
    UndoOf("Undo, image", ieuImage, false),
    UndoOf("Undo, layer", ieuLayer, false),
    UndoOf("Undo, full layer", ieuFullLayer, false),
    UndoOf("Undo, selection", ieuSelection, false),
    UndoOf("Redo, image", ieuImage, true),
    UndoOf("Redo, layer", ieuLayer, true),
    UndoOf("Redo, full layer", ieuFullLayer, true),
    UndoOf("Redo, objects", ieuObject, true),
    UndoOf("Undo, objects", ieuObject, false),
    UndoOf("Undo, objects and layers", ieuObjectsAndLayers, false),
    UndoOf("Redo, objects and layers", ieuObjectsAndLayers, true),
};

class ViewOps : public ::testing::TestWithParam<Op> {
 protected:
  static void SetUpTestSuite() {
    // the files the file loads read, written again over what an earlier run left
    std::remove("layers.lyr");
    std::remove("objects.iev");
    TIEWideFileStream layers(kLayersFile, fmCreate);
    TIEWideFileStream objects(kObjectsFile, fmCreate);
    WriteOtherView(&layers, &objects);
    for (const wchar_t* n : {kLayersFile, kObjectsFile, L"saved.lyr", L"saved.iev", L"saved.png"}) FileName(n);
  }
};

TEST_P(ViewOps, EveryFaultKeepsTheStateWhole) {
  const Op& op = GetParam();
  tq::ThrowOnceOnEveryWorker();
  tq::RefuseABlockOnce();
  for (bool legacy : {true, false}) {
    if (!legacy && !op.inMemoryToo) continue;
    const char* holder = legacy ? "platform bitmap" : "memory";
    if (op.changes) {
      // a row that changes nothing would pass whatever the faults did
      Rig rig(legacy, op.windowed);
      op.prepare(rig);
      const std::string before = rig.State();
      op.run(rig);
      ASSERT_NE(rig.State(), before) << holder << ": the operation changed nothing";
    }
    tq::TFaultSweep<Rig> sweep;
    sweep.Make = [&op, legacy] {
      auto rig = std::make_unique<Rig>(legacy, op.windowed);
      if (op.prepare) op.prepare(*rig);
      rig->Finished = rig->Completed = 0;
      return rig;
    };
    sweep.Run = op.run;
    sweep.ReportsFailure = op.reportsFailure;
    if (op.windowed) sweep.SampleUpTo = 10;  // every point makes, shows and paints a window of its own
    sweep.FinishCompletes = op.throughIO;
    const std::string what = std::string(op.name) + ", " + holder;
    if (!sweep.SweepKinds(what, op.kinds)) return;
    if (!op.outOfMemory) continue;
    // memory out, at a sample of the points (the allocation kind walks each of them already): with
    // nothing to fall back on (no row segments, no temporary file), and run out, where only smaller
    // blocks still come, so that the failure's own road finds no memory either
    sweep.SampleUpTo = op.windowed ? 5 : 10;
    {
      tq::ScopedValue<bool> segments(IERowSegmentFallback, false);
      if (!sweep.SweepKinds(what, {TFaultKind::AllocationNoFallback})) return;
    }
    if (!sweep.SweepKinds(what, {TFaultKind::AllocationExhausted})) return;
  }
}

INSTANTIATE_TEST_SUITE_P(View, ViewOps, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<Op>& info) { return tq::FaultTestName(info.param.name); });

}  // namespace

namespace {

// Every PNG of the layers that a save short of memory reports as written holds, as the host's decoder
// reads it, the pixels of the save that had all it asked for.
TEST(PNGShortOfMemory, EveryWrittenFileDecodesAsTheWholeSave) {
  for (bool legacy : {true, false}) {
    SCOPED_TRACE(legacy ? "platform bitmap" : "memory");
    auto save = [legacy](const std::wstring& name, long failing, long* points) {
      Rig rig(legacy, false);
      rig.View->GetIO()->Asynchronous = false;
      DeleteFileW(name.c_str());
      tq::TFaultScope fault(TFaultKind::Allocation, failing);
      try {
        rig.View->GetIO()->SaveByExtension(name);
      } catch (const std::exception&) {
        return false;
      }
      if (points) *points = fault.Points();
      return !rig.View->GetIO()->Aborting;
    };
    long points = 0;
    ASSERT_TRUE(save(L"whole.png", -1, &points));
    std::string names;
    const tq::TFaultSample sample("PNG save", points);
    for (long n : sample) {
      const std::wstring name = L"short-" + std::to_wstring(n) + L".png";
      if (save(name, n, nullptr)) names += " short-" + std::to_string(n) + ".png";
    }
    // a sample (or a share of it) may take only points whose save failed: every point has one that
    // wrote its file
    if (sample.Whole()) {
      ASSERT_FALSE(names.empty()) << "no save short of memory wrote its file";
    }
    if (names.empty()) continue;
    std::string out;
    EXPECT_EQ(tq::RunHost("/usr/bin/python3 -c 'import sys\nfrom PIL import Image\n"
                          "def px(n):\n im = Image.open(n); return im.mode, im.size, im.tobytes()\n"
                          "w = px(\"whole.png\")\n"
                          "bad = [n for n in sys.argv[1:] if px(n) != w]\nprint(*bad)\nsys.exit(1 if bad else 0)'" +
                              names,
                          &out),
              0)
        << "decoded otherwise than the whole save: " << out;
  }
}

}  // namespace

namespace {

// A drag of the view (an object moved or resized by its grip, a polyline's vertex moved, objects taken
// in their rubber band, an object drawn, a layer moved or resized by its grip, a rectangle selected,
// the view scrolled by hand) whose last move is cut short (an allocation refused
// at each of its points in turn, or a handler raising at each of its calls, the application's
// mouse-move handler among them) ends all the same as a drag whose every move came whole: what it
// drags where the release put it, what it stacks on the undo stacked once, the capture given back;
// never part of the way.
struct CutShortDrag {
  const char* name;
  void (*prepare)(Rig&);
};

class DragCutShort : public ::testing::TestWithParam<CutShortDrag> {};

TEST_P(DragCutShort, TheReleaseEndsTheDragWhole) {
  const CutShortDrag& c = GetParam();
  auto made = [&c] {
    auto rig = std::make_unique<Rig>(true, true);
    c.prepare(*rig);
    rig->View->OnMouseMove = [](ui::TObject*, int, int, int) { tq::RaiseAtHandlerFault(); };
    return rig;
  };
  // the rig's state and which objects are selected
  auto stateOf = [](Rig& rig) {
    std::string s = rig.State() + " | objects selected";
    for (int i = 0; i < rig.View->SelectedObjectsCount(); ++i) s += " " + std::to_string(rig.View->SelectedObject(i));
    return s;
  };
  // the last move failed at `point` of `kind` (-1: none); the points it passed
  auto drag = [&](TFaultKind kind, long point, std::string& state) {
    auto rig = made();
    long points = 0;
    SendDrag(*rig, [&](int message, const std::function<void()>& send) {
      if (message != kLastMove) return send();
      tq::TFaultScope fault(kind, point);
      ASSERT_TRUE(fault.Armed());
      send();
      points = fault.Points();
    });
    rig->Served();
    state = stateOf(*rig);
    return points;
  };
  const std::string before = stateOf(*made());
  for (TFaultKind kind : {TFaultKind::Handler, TFaultKind::Allocation}) {
    std::string done;
    const long points = drag(kind, -1, done);
    ASSERT_NE(done, before) << "the drag changed nothing";
    // (a step may allocate nothing: a move may pass no allocation at all)
    if (kind == TFaultKind::Handler) {
      ASSERT_GT(points, 0) << "the last move called no handler";
    }
    const tq::TFaultSample sample(tq::FaultKindName(kind), points);
    for (long n : sample) {
      SCOPED_TRACE(std::string(tq::FaultKindName(kind)) + " " + sample.Trace(n));
      std::string state;
      drag(kind, n, state);
      EXPECT_EQ(state, done);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drags, DragCutShort,
                         ::testing::Values(CutShortDrag{"object moved", ObjectMoved},
                                           CutShortDrag{"object resized by its grip", ObjectResized},
                                           CutShortDrag{"layer moved", LayerMoved},
                                           CutShortDrag{"layer resized by its grip", LayerResized},
                                           CutShortDrag{"rectangle selected", RectangleSelected},
                                           CutShortDrag{"scrolled by hand", ScrolledByHand},
                                           CutShortDrag{"polyline vertex moved", VertexMoved},
                                           CutShortDrag{"objects selected by their rubber band", ObjectsBanded},
                                           CutShortDrag{"object drawn by a drag", ObjectDrawn}),
                         [](const ::testing::TestParamInfo<CutShortDrag>& info) {
                           return tq::FaultTestName(info.param.name);
                         });

// A change notice of the view that raises once the objects file was taken does not undo the load:
// the exception reaches the caller, the objects stay and the load does not report a failure.
TEST(ObjectsFileThroughIO, ANoticeRaisingAfterTheLoadLeavesItStanding) {
  {
    TIEWideFileStream objects(L"notice.iev", fmCreate);
    WriteOtherView(nullptr, &objects);
  }
  for (bool legacy : {true, false}) {
    SCOPED_TRACE(legacy ? "platform bitmap" : "memory");
    Rig rig(legacy, false);
    rig.View->GetIO()->Asynchronous = false;
    rig.View->OnVectorialChanged = ui::TNotifyEvent([](ui::TObject*) { throw std::runtime_error("notice"); });
    rig.Finished = 0;
    EXPECT_THROW(rig.View->GetIO()->LoadByExtension(L"notice.iev"), std::runtime_error);
    EXPECT_FALSE(rig.View->GetIO()->Aborting);
    EXPECT_EQ(rig.View->ObjectsCount(), 1);  // the other view's box
    EXPECT_EQ(rig.Finished, 1);
  }
}

}  // namespace
