// The view's operations failed part-way, at every allocation, platform object and handler call they
// reach, on a vector view holding three layers (one turned, one shown at another size) and objects:
// each failed run reports the failure or lets it reach the caller, leaves the layers (pixels, alpha,
// place, size, rotation), the objects, the zoom and origin and the undo entries as they were, or
// whole as the operation makes them, and leaves nothing held that it took.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "failingalloc.h"
#include "faultsweep.h"
#include "heldmemory.h"
#include "iebitmap.h"
#include "iestreams.h"
#include "ielayer.h"
#include "ievect.h"
#include "imageryproc.h"
#include "picturestate.h"

namespace {

using tq::TFaultKind;

const std::vector<TFaultKind> kKinds = {TFaultKind::Allocation, TFaultKind::PlatformObject, TFaultKind::Handler};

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
// a soft shadow and one translucent; every handler counts and raises at the armed handler point.
struct Rig {
  TImageryVect* View;
  int Finished = 0, Completed = 0;
  std::string Output;  // what a save wrote, once it returned
  TIEMemoryStream In;  // what a load from a stream reads

  explicit Rig(bool legacy) : View(ui::New<TImageryVect>(nullptr)) {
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
    });
    View->SetOnFinishWorkValue([this](void*) {
      ++Finished;
      tq::RaiseAtHandlerFault();
    });
  }
  ~Rig() { View->Free(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The layers, the objects, the zoom and origin, the undo entries and what a save wrote.
  std::string State() {
    std::string s = "layers " + std::to_string(View->GetLayerCount()) + " current " +
                    std::to_string(View->GetCurrentLayerIndex());
    for (int i = 0; i < View->GetLayerCount(); ++i) {
      TIELayer* l = View->GetLayer(i);
      TIEBitmap* b = i == View->GetCurrentLayerIndex() ? View->GetIEBitmap() : l->Bitmap;
      s += " [" + tq::PictureOf(b) + " at " + std::to_string(l->PosX) + "," + std::to_string(l->PosY) + " size " +
           std::to_string(l->Width) + "x" + std::to_string(l->Height) + " turned " + std::to_string(l->GetRotation()) +
           " opacity " + std::to_string(l->Transparency) + "]";
    }
    s += " | image " + std::to_string(View->GetImageWidth()) + "x" + std::to_string(View->GetImageHeight());
    s += " | zoom " + std::to_string(View->GetZoomX()) + "," + std::to_string(View->GetZoomY()) + " origin " +
         std::to_string(View->GetViewOriginX()) + "," + std::to_string(View->GetViewOriginY());
    TIEMemoryStream objects;
    View->SaveObjectsToStream(objects);
    s += " | objects " + std::to_string(View->ObjectsCount()) + " " + BytesOf(objects);
    s += " | undo " + std::to_string(View->HasProc() ? View->GetProc()->UndoEntryCount() : 0) + " snapshots " +
         std::to_string(View->UndoSnapshotCount());
    s += " | wrote " + Output;
    return s;
  }
};

// What the loads read: another view's layers (two, of other sizes) and objects (one box).
void WriteOtherView(TIEStream* layers, TIEStream* objects) {
  TImageryVect* other = ui::New<TImageryVect>(nullptr);
  other->SetLegacyBitmapValue(false);
  other->GetIEBitmap()->Allocate(20, 12, ie24RGB);
  Pattern(other->GetIEBitmap(), 7, false);
  other->AddLayer();
  other->GetIEBitmap()->Allocate(6, 5, ie24RGB);
  Pattern(other->GetIEBitmap(), 70, true);
  other->GetLayer(1)->PosX = 3;
  AddObject(other, ievkBOX, RECT{1, 1, 11, 8}, 200, false);
  if (layers) other->SaveLayersToStream(*layers, -1);
  if (objects) other->SaveObjectsToStream(*objects);
  other->Free();
}

struct Op {
  const char* name;
  std::function<bool(Rig&)> run;  // false: the operation reported a failure
  bool reportsFailure;            // the operation has a result that says so
  std::function<void(Rig&)> prepare = nullptr;  // un-faulted, before the state is taken
};

// A save into a memory stream: what it wrote joins the state once the save returned.
bool Saving(Rig& r, const std::function<void(TIEMemoryStream&)>& save) {
  TIEMemoryStream s;
  save(s);
  r.Output = BytesOf(s);
  return true;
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
    {"ApplyLayerRotations", [](Rig& r) { r.View->ApplyLayerRotations(-1); return true; }, false},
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
  }
};

TEST_P(ViewOps, EveryFaultKeepsTheStateWhole) {
  const Op& op = GetParam();
  for (bool legacy : {true, false}) {
    const char* holder = legacy ? "platform bitmap" : "memory";
    tq::TFaultSweep<Rig> sweep;
    sweep.Make = [&op, legacy] {
      auto rig = std::make_unique<Rig>(legacy);
      if (op.prepare) op.prepare(*rig);
      rig->Finished = rig->Completed = 0;
      return rig;
    };
    sweep.Run = op.run;
    sweep.ReportsFailure = op.reportsFailure;
    if (!sweep.SweepKinds(std::string(op.name) + ", " + holder, kKinds)) return;
  }
}

INSTANTIATE_TEST_SUITE_P(View, ViewOps, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<Op>& info) { return tq::FaultTestName(info.param.name); });

}  // namespace
