// The view's layers without a window: the layer list and its current-layer rule, hit tests, keeping
// layer sizes in step, the layer's own settings (rotation, user data) and its undo record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "failingalloc.h"
#include "faultloop.h"
#include "faultsample.h"
#include "heldmemory.h"
#include "iebitmap.h"
#include "ielayer.h"
#include "ielayerstream.h"
#include "iemask.h"
#include "imageryio.h"
#include "imageryproc.h"
#include "uibitmap.h"
#include "iestreams.h"
#include "ieutils.h"
#include "imageryview.h"

using namespace ui;

namespace {

// Pixels that differ between two pictures (-1: their sizes differ).
int DifferingPixels(TIEBitmap& before, TIEBitmap& after) {
  if (before.GetImageWidth() != after.GetImageWidth() || before.GetImageHeight() != after.GetImageHeight()) return -1;
  int differ = 0;
  for (int y = 0; y < before.GetImageHeight(); ++y)
    for (int x = 0; x < before.GetImageWidth(); ++x) {
      const TIERGB a = before.GetRGB(x, y), b = after.GetRGB(x, y);
      differ += a.r != b.r || a.g != b.g || a.b != b.b;
    }
  return differ;
}

class Layers : public ::testing::Test {
 protected:
  void SetUp() override {
    view = New<TImageryView>(nullptr);
    // larger than the 50 x 50 viewport of a windowless view: no centring, client = image pixels
    view->GetIEBitmap()->Allocate(100, 80, ie24RGB);
    view->GetIEBitmap()->Fill(double(RGB(10, 20, 30)));
    view->UpdateView();
  }
  void TearDown() override { view->Free(); }
  // A new layer named by its index, so that the list order can be read back.
  int Add(const char* name) {
    const int i = view->AddLayer();
    view->GetLayer(i)->Name = name;
    return i;
  }
  std::string Names() {
    std::string s;
    for (int i = 0; i < view->GetLayerCount(); ++i) s += view->GetLayer(i)->Name.empty() ? "0" : view->GetLayer(i)->Name;
    return s;
  }
  TImageryView* view = nullptr;
};

TEST_F(Layers, AddedLayerIsCurrentAndTheWorkingBitmap) {
  view->SetBackground(RGB(1, 2, 3));
  const int i = view->AddLayer();
  EXPECT_EQ(1, i);
  EXPECT_EQ(1, view->GetCurrentLayerIndex());
  TIELayer* layer = view->GetLayer(1);
  EXPECT_EQ(view->GetIEBitmap(), layer->Bitmap);
  EXPECT_EQ(100, layer->Bitmap->GetImageWidth());
  EXPECT_EQ(80, layer->Bitmap->GetImageHeight());
  EXPECT_EQ(ie24RGB, layer->Bitmap->GetPixelFormat());
  const TIERGB c = layer->Bitmap->GetRGB(5, 5);
  EXPECT_EQ(1, c.r);
  EXPECT_EQ(3, c.b);
  EXPECT_FALSE(layer->Bitmap->AlphaPresent());
  // a new view's layer 0 shows no frame and does not move
  EXPECT_FALSE(view->GetLayer(0)->BoxVisible);
  EXPECT_TRUE(view->GetLayer(0)->Locked);
  EXPECT_TRUE(layer->BoxVisible);
  EXPECT_FALSE(layer->Locked);
  EXPECT_THROW(view->GetLayer(2), std::out_of_range);
}

// A legacy view whose platform refuses the new layer's bitmap holds the layer in memory, with every
// pixel.
TEST_F(Layers, AnAddedLayerTheBitmapIsRefusedForKeepsItsPixelsInMemory) {
  ASSERT_TRUE(view->GetLegacyBitmap());
  ASSERT_EQ(ieTBitmap, view->GetIEBitmap()->GetLocation());
  view->SetBackground(RGB(1, 2, 3));
  ASSERT_TRUE(tq::HeldMemory::RefuseDIBSectionsOver(1000));
  const int i = view->AddLayer();
  tq::HeldMemory::RefuseDIBSectionsOver(-1);
  ASSERT_EQ(1, i);
  TIEBitmap* b = view->GetLayer(1)->Bitmap;
  EXPECT_EQ(ieMemory, b->GetLocation());
  ASSERT_EQ(100, b->GetImageWidth());
  ASSERT_EQ(80, b->GetImageHeight());
  EXPECT_EQ(3, b->GetRGB(99, 79).b);
  EXPECT_EQ(b, view->GetIEBitmap());
}

TEST_F(Layers, RemoveLayerTakesTheMaskAboveAlong) {
  view->RemoveLayer(0);  // the only layer stays
  EXPECT_EQ(1, view->GetLayerCount());
  Add("a");
  Add("m");
  Add("b");
  Add("c");
  view->GetLayer(2)->IsMask = true;
  view->SetCurrentLayer(4);
  view->RemoveLayer(1);  // "a" and its mask "m"
  EXPECT_EQ("0bc", Names());
  EXPECT_EQ(2, view->GetCurrentLayerIndex());  // "c" stays current
  EXPECT_EQ(view->GetLayer(2)->Bitmap, view->GetIEBitmap());

  view->RemoveLayer(2);  // the current layer itself: the one now at its place, or the last
  EXPECT_EQ("0b", Names());
  EXPECT_EQ(1, view->GetCurrentLayerIndex());
  view->RemoveLayer(5);  // out of range: nothing
  EXPECT_EQ("0b", Names());
  view->ClearLayers();
  EXPECT_EQ(1, view->GetLayerCount());
  EXPECT_EQ(view->GetLayer(0)->Bitmap, view->GetIEBitmap());
}

TEST_F(Layers, SetCurrentLayerSkipsLayersThatMayNotBeSelected) {
  Add("a");
  Add("b");
  Add("c");
  view->GetLayer(2)->Selectable = false;
  view->GetLayer(3)->Selectable = false;
  view->GetLayer(1)->Selectable = false;
  struct Case {
    bool selectableOnly;
    int from, to, expected;
  };
  const Case cases[] = {
      {true, 0, 3, 0},   // 3, 2 and 1 pass the choice down to layer 0
      {true, 0, 2, 0},
      {false, 0, 3, 3},  // the flag is honoured only while SelectableLayersOnly is set
      {true, 3, 3, 3},   // already current: nothing
      {true, 3, 9, 3},   // out of range: nothing
  };
  for (const Case& c : cases) {
    view->SelectableLayersOnly = false;
    view->SetCurrentLayer(c.from);
    view->SelectableLayersOnly = c.selectableOnly;
    view->SetCurrentLayer(c.to);
    EXPECT_EQ(c.expected, view->GetCurrentLayerIndex()) << c.from << " -> " << c.to;
    EXPECT_EQ(view->GetLayer(c.expected)->Bitmap, view->GetIEBitmap());
  }
}

TEST_F(Layers, RotationStoresZeroForWholeTurns) {
  struct Case {
    double angle, stored;
  };
  const Case cases[] = {{360, 0}, {-720, 0}, {0, 0}, {360.5, 360.5}, {45, 45}, {-90, -90}, {720.25, 720.25}};
  TIELayer* layer = view->GetLayer(0);
  for (const Case& c : cases) {
    layer->SetRotation(c.angle);
    EXPECT_EQ(c.stored, layer->GetRotation()) << c.angle;
  }
}

TEST_F(Layers, FindLayerAtPassesTransparentPixels) {
  const int i = Add("a");
  TIELayer* layer = view->GetLayer(i);
  layer->Bitmap->Allocate(20, 20, ie24RGB);
  TIEBitmap* alpha = layer->Bitmap->GetAlphaChannel();
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) alpha->SetByte(x, y, x < 10 ? 0 : 255);  // left half transparent
  layer->PosX = 10;
  layer->PosY = 10;
  view->GetLayer(0)->ClientRect = RECT{0, 0, 100, 80};
  layer->ClientRect = RECT{10, 10, 30, 30};
  struct Case {
    int x, y, expected;
  };
  const Case cases[] = {{12, 15, 0}, {25, 15, 1}, {30, 30, 1} /* edges belong to the layer */, {60, 60, 0},
                        {200, 5, -1}};
  for (const Case& c : cases) EXPECT_EQ(c.expected, view->FindLayerAt(c.x, c.y, true)) << c.x << "," << c.y;
  layer->Visible = false;
  EXPECT_EQ(0, view->FindLayerAt(25, 15, true));
  layer->Visible = true;
  layer->Selectable = false;
  EXPECT_EQ(0, view->FindLayerAt(25, 15, true));
  EXPECT_EQ(1, view->FindLayerAt(25, 15, false));
  // asked to, the transparent half is picked as well
  layer->Selectable = true;
  view->SetSelectionOptions(view->GetSelectionOptions() | IESelOpt(iesoSelectTranspLayers));
  EXPECT_EQ(1, view->FindLayerAt(12, 15, true));
}

// A size or rotation that cannot be baked into the layer's pixels raises and leaves the layer as it
// was: its display size, rotation and position stay for the next try.
TEST_F(Layers, FailedBakeKeepsTheLayersGeometry) {
  const int kHuge = 1000000000;  // a display size no storage can hold
  struct Case {
    const char* name;
    int size;            // the layer's display width and height
    double rotation;
    int antialiasMode;   // above 2: no rotation can be made with it
  } cases[] = {{"size beyond any storage", kHuge, 0, 0},
               {"rotation with an unknown quality", 40, 30, 3},
               {"rotation after a size beyond any storage", kHuge, 30, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int i = Add("a");
    TIELayer* layer = view->GetLayer(i);
    layer->Bitmap->Allocate(20, 10, ie24RGB);
    layer->Width = layer->Height = c.size;
    layer->PosX = 7;
    layer->PosY = 9;
    layer->SetRotation(c.rotation);
    view->LayersRotationAntialias = c.antialiasMode != 0;
    view->LayersRotationAntialiasMode = uint8_t(c.antialiasMode);
    if (c.rotation != 0)
      EXPECT_THROW(view->ApplyLayerRotations(i), EIEError);
    else
      EXPECT_THROW(view->ApplyLayerSizes(i), EIEError);
    // a size that could be made is not baked either when the rotation after it fails
    EXPECT_EQ(layer->Width, c.size);
    EXPECT_EQ(layer->Height, c.size);
    EXPECT_EQ(layer->Bitmap->GetImageWidth(), 20);
    EXPECT_EQ(layer->GetRotation(), c.rotation);
    EXPECT_EQ(layer->PosX, 7);
    EXPECT_EQ(layer->PosY, 9);
    view->RemoveLayer(i);
  }
}

// Cropping to the opaque area crops every chosen layer or, when a crop cannot be had, raises and
// leaves every layer as it was: pixels, alpha, place and size. Each allocation on the way is refused in
// turn (and the same block from any other allocator, and temporary files).
TEST_F(Layers, CroppingToOpaqueCropsEveryLayerOrNone) {
  view->SetLegacyBitmapValue(false);
  struct Place {
    int x, y, width;  // width 0: shown at the bitmap's own size
  };
  const Place kPlaces[] = {{7, 9, 0}, {30, 4, 80}};
  auto addLayers = [&] {
    std::vector<TIELayer*> layers;
    for (const Place& p : kPlaces) {
      TIELayer* l = view->GetLayer(Add("l"));
      l->Bitmap->Allocate(40, 30, ie24RGB);
      l->Bitmap->Fill(double(RGB(100, 100, 100)));
      TIEBitmap* alpha = l->Bitmap->GetAlphaChannel();
      alpha->Fill(0);
      for (int y = 5; y < 20; ++y)
        for (int x = 10; x < 30; ++x) alpha->GetRowAddress(y)[x] = 255;
      alpha->IsAll255 = false;
      l->PosX = p.x, l->PosY = p.y, l->Width = p.width, l->Height = p.width ? 60 : 0;
      layers.push_back(l);
    }
    return layers;
  };
  long points;
  {
    addLayers();
    tq::TFaultScope count(tq::TFaultKind::AllocationNoFallback, -1);
    ASSERT_TRUE(count.Armed());
    view->CropLayersToOpaque(-1);
    points = count.Points();
  }
  while (view->GetLayerCount() > 1) view->RemoveLayer(view->GetLayerCount() - 1);
  const tq::TFaultLoop loop("crop", points);
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    const std::vector<TIELayer*> layers = addLayers();
    bool threw = false, fired;
    {
      tq::TFaultScope fault(tq::TFaultKind::AllocationNoFallback, n);
      ASSERT_TRUE(fault.Armed());
      try {
        view->CropLayersToOpaque(-1);
      } catch (const std::exception&) {
        threw = true;
      }
      fired = fault.Fired();
    }
    for (size_t k = 0; k < layers.size(); ++k) {
      SCOPED_TRACE(k);
      TIELayer* l = layers[k];
      const Place& p = kPlaces[k];
      TIEBitmap* alpha = l->Bitmap->GetAlphaChannel();
      if (threw) {
        ASSERT_EQ(l->Bitmap->GetImageWidth(), 40);
        ASSERT_EQ(l->Bitmap->GetImageHeight(), 30);
        EXPECT_EQ(alpha->GetRowAddress(0)[0], 0);
        EXPECT_EQ(alpha->GetRowAddress(5)[10], 255);
        EXPECT_EQ(l->PosX, p.x);
        EXPECT_EQ(l->PosY, p.y);
        EXPECT_EQ(l->Width, p.width);
      } else {
        ASSERT_EQ(l->Bitmap->GetImageWidth(), 20);
        ASSERT_EQ(l->Bitmap->GetImageHeight(), 15);
        EXPECT_EQ(alpha->GetRowAddress(0)[0], 255);
        EXPECT_EQ(alpha->GetRowAddress(14)[19], 255);
        EXPECT_EQ(l->PosX, p.x + (p.width ? 10 * 2 : 10));  // the margin at the layer's display scale
        EXPECT_EQ(l->PosY, p.y + (p.width ? 5 * 2 : 5));
        EXPECT_EQ(l->Width, p.width ? 40 : 0);
      }
      EXPECT_EQ(l->Bitmap->GetRGB(3, 3).r, 100);
    }
    while (view->GetLayerCount() > 1) view->RemoveLayer(view->GetLayerCount() - 1);
    if (!fired) break;
  }
}

// A baked rotation looks as the rotation did: the layers merged before and after ApplyLayerRotations
// are the same pixels, for quarter turns of a layer shown at its own size and at a size of its own.
TEST_F(Layers, ABakedRotationLooksAsTheRotationDid) {
  struct Case {
    double rotation;
    int width, height;  // the display size, 0 the bitmap's own
  };
  const Case kCases[] = {{90, 0, 0}, {180, 0, 0}, {270, 0, 0}, {90, 40, 20}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rotation);
    TIELayer* l = view->GetLayer(Add("turned"));
    l->Bitmap->Allocate(20, 10, ie24RGB);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 20; ++x) *l->Bitmap->GetRGBPixelPtr(x, y) = IEMakeRGB(uint8_t(x * 12), uint8_t(y * 25), 90);
    l->PosX = 30, l->PosY = 25, l->Width = c.width, l->Height = c.height;
    l->SetRotation(c.rotation);
    TIEBitmap before, after;
    ASSERT_TRUE(view->DrawLayersTo(&before));
    view->ApplyLayerRotations(-1);
    EXPECT_EQ(l->GetRotation(), 0);
    ASSERT_TRUE(view->DrawLayersTo(&after));
    EXPECT_EQ(DifferingPixels(before, after), 0);
    view->RemoveLayer(view->GetLayerCount() - 1);
  }
}

// An empty layer has nothing to bake: its size and rotation go without an error, and the layers
// after it are baked.
TEST_F(Layers, AnEmptyLayerBakesAsNothing) {
  view->SetLegacyBitmapValue(false);  // layers of the view's own bitmaps, which can be left empty
  const int empty = Add("empty"), full = Add("full");
  TIEBitmap none;
  view->GetLayer(empty)->Bitmap->Assign(&none);
  view->GetLayer(full)->Bitmap->Allocate(20, 10, ie24RGB);
  for (const int i : {empty, full}) {
    TIELayer* layer = view->GetLayer(i);
    layer->Width = 40;
    layer->Height = 30;
    layer->SetRotation(90);
  }
  ASSERT_EQ(view->GetLayer(empty)->Bitmap->GetImageWidth(), 0);
  EXPECT_NO_THROW(view->ApplyLayerRotations(-1));
  for (const int i : {empty, full}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(view->GetLayer(i)->Width, 0);
    EXPECT_EQ(view->GetLayer(i)->Height, 0);
    EXPECT_EQ(view->GetLayer(i)->GetRotation(), 0);
  }
  EXPECT_EQ(view->GetLayer(full)->Bitmap->GetImageWidth(), 30);  // 40 x 30 turned a quarter
  EXPECT_EQ(view->GetLayer(full)->Bitmap->GetImageHeight(), 40);
  view->GetLayer(empty)->Width = 5;
  EXPECT_NO_THROW(view->ApplyLayerSizes(empty));
  EXPECT_EQ(view->GetLayer(empty)->Width, 0);
}

TEST_F(Layers, SyncLayerSizesPadsSmallerLayersTransparently) {
  const int i = Add("a");
  TIEBitmap* b = view->GetLayer(i)->Bitmap;
  b->Allocate(30, 120, ie24RGB);
  b->Fill(double(RGB(200, 0, 0)));
  view->SyncLayerSizes = true;
  view->SyncLayers();
  EXPECT_EQ(100, view->GetImageWidth());
  EXPECT_EQ(120, view->GetImageHeight());
  for (int k = 0; k < 2; ++k) {
    TIEBitmap* lb = view->GetLayer(k)->Bitmap;
    EXPECT_EQ(100, lb->GetImageWidth());
    EXPECT_EQ(120, lb->GetImageHeight());
  }
  EXPECT_EQ(255, b->GetAlphaAt(29, 119));  // the old pixels stay opaque at the top left
  EXPECT_EQ(200, b->GetRGB(29, 119).r);
  EXPECT_EQ(0, b->GetAlphaAt(30, 0));      // the new area is transparent
  TIEBitmap* b0 = view->GetLayer(0)->Bitmap;
  EXPECT_EQ(255, b0->GetAlphaAt(99, 79));
  EXPECT_EQ(0, b0->GetAlphaAt(99, 80));
}

TEST_F(Layers, UndoRecordIs123BytesBareAndRoundTrips) {
  TIELayer* layer = view->GetLayer(0);
  TIEMemoryStream bare;
  layer->SaveToStream(bare, false);
  ASSERT_EQ(123, bare.GetSize());
  const auto* p = static_cast<const uint8_t*>(bare.Memory());
  EXPECT_EQ(123u, uint32_t(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24));
  EXPECT_EQ(0, std::memcmp(p + 4, &layer->Id, 16));

  const int i = Add("glass");
  TIELayer* a = view->GetLayer(i);
  a->Width = 33;
  a->Height = 44;
  a->Visible = false;
  a->Transparency = 77;
  a->PosX = -5;
  a->PosY = 9;
  a->Magnify = true;
  a->MagnifyFactor = 3.5;
  a->MagnifyShape = 1;
  a->MagnifySource = 0;
  a->BlendOperation = 11;
  a->ResampleFilter = rfLanczos3;
  a->UseResampleFilter = true;
  a->IsMask = true;
  a->DimOutside = true;
  a->SetRotation(30);
  a->RotationCenterX = 0.25;
  a->Bitmap->Allocate(7, 5, ie24RGB);
  a->Bitmap->Fill(double(RGB(1, 2, 3)));
  a->Bitmap->SetRGB(6, 4, IEMakeRGB(9, 8, 7));
  TIEMemoryStream s;
  s.Write("xy", 2);  // a record need not start the stream
  a->SaveToStream(s, true);
  const int64_t end = s.GetPosition();

  const int j = Add("");
  TIELayer* b = view->GetLayer(j);
  s.SetPosition(2);
  b->LoadFromStream(s);
  EXPECT_EQ(end, s.GetPosition());
  EXPECT_EQ(33, b->Width);
  EXPECT_EQ(44, b->Height);
  EXPECT_FALSE(b->Visible);
  EXPECT_EQ(77, b->Transparency);
  EXPECT_EQ(-5, b->PosX);
  EXPECT_EQ(9, b->PosY);
  EXPECT_TRUE(b->Magnify);
  EXPECT_EQ(3.5, b->MagnifyFactor);
  EXPECT_EQ(1, b->MagnifyShape);
  EXPECT_EQ(0, b->MagnifySource);
  EXPECT_EQ(11, b->BlendOperation);
  EXPECT_EQ(rfLanczos3, b->ResampleFilter);
  EXPECT_TRUE(b->UseResampleFilter);
  EXPECT_EQ("glass", b->Name);
  EXPECT_TRUE(b->IsMask);
  EXPECT_TRUE(b->DimOutside);
  EXPECT_EQ(30, b->GetRotation());
  EXPECT_EQ(0.25, b->RotationCenterX);
  ASSERT_EQ(7, b->Bitmap->GetImageWidth());
  EXPECT_EQ(9, b->Bitmap->GetRGB(6, 4).r);
  EXPECT_EQ(1, b->Bitmap->GetRGB(0, 0).r);

  // a record cut short is refused with an exception, not read from beyond its end
  TIEMemoryStream cut;
  cut.Write(static_cast<const uint8_t*>(s.Memory()) + 2, 60);
  cut.SetPosition(0);
  EXPECT_THROW(b->LoadFromStream(cut), ::EStreamError);
}

TEST_F(Layers, OwnedUserDataIsCopiedFreedAndNeverReplacedByAStoredPointer) {
  const int i = Add("a");
  TIELayer* a = view->GetLayer(i);
  const char text[] = "settings";
  a->SetUserData(text, sizeof(text));
  ASSERT_NE(nullptr, a->GetUserData());
  EXPECT_NE(static_cast<const void*>(text), a->GetUserData());

  // Assign gives the copy a block of its own, with the length
  const int j = Add("b");
  TIELayer* b = view->GetLayer(j);
  b->Assign(a);
  EXPECT_EQ(int(sizeof(text)), b->GetUserDataLength());
  EXPECT_NE(a->GetUserData(), b->GetUserData());
  EXPECT_STREQ(text, static_cast<const char*>(b->GetUserData()));
  view->RemoveLayer(i);  // frees a's block; b's stays readable
  b = view->GetLayer(1);
  EXPECT_STREQ(text, static_cast<const char*>(b->GetUserData()));

  // loading an undo record keeps the layer's block
  TIEMemoryStream s;
  b->SaveToStream(s, false);
  s.SetPosition(0);
  const void* before = b->GetUserData();
  b->LoadFromStream(s);
  EXPECT_EQ(before, b->GetUserData());
  EXPECT_EQ(int(sizeof(text)), b->GetUserDataLength());

  // a pointer the application owns is only referred to
  int appData = 5;
  b->SetUserDataPointer(&appData);
  EXPECT_EQ(&appData, b->GetUserData());
  EXPECT_EQ(0, b->GetUserDataLength());

  // the defaults drop the data (an owned block is freed with it)
  b->SetUserData(text, 3);
  b->SetDefaults();
  EXPECT_EQ(nullptr, b->GetUserData());
  EXPECT_EQ(0, b->GetUserDataLength());
}

}  // namespace

// Every road that changes the current layer's size leaves the selection consistent at once, also while
// updates are held: its mask has the new current layer's size (the selection kept with its outline),
// or, where that mask cannot be had, the selection is dropped with its outline. Layer 1 is 20 x 30 at
// (10, 10) and current, with a rectangle or a polygon selected on it.
namespace {
struct SizeRoad {
  const char* name;
  std::function<void(TImageryView*)> prepare;  // before the selection is made
  std::function<void(TImageryView*)> run;
  bool outline = true;  // a kept selection keeps its outline (a carried one is re-anchored without it)
};

std::unique_ptr<TIEMemoryStream>& LayersRead() {
  static std::unique_ptr<TIEMemoryStream> stream;
  return stream;
}

void ResizedWithUndo(TImageryView* v) {
  v->GetProc()->AutoUndo = true;
  v->GetProc()->ImageResize(40, 50, 0, 0);
}

// The 20 x 30 layer shown twice as large, with a transparent margin of 3 around its middle.
void Margins(TImageryView* v) {
  TIEBitmap* alpha = v->GetIEBitmap()->GetAlphaChannel();
  alpha->Fill(0);
  for (int y = 3; y < 27; ++y)
    for (int x = 3; x < 17; ++x) alpha->GetRowAddress(y)[x] = 255;
  alpha->IsAll255 = false;
}

const SizeRoad kSizeRoads[] = {
    {"SetCurrentLayer", nullptr, [](TImageryView* v) { v->SetCurrentLayer(0); }, false},
    {"RemoveLayer", nullptr, [](TImageryView* v) { v->RemoveLayer(1); }},
    {"ClearLayers", nullptr, [](TImageryView* v) { v->ClearLayers(); }},
    {"MergeAllLayers", nullptr, [](TImageryView* v) { v->MergeAllLayers(); }},
    {"ImageResize", nullptr, [](TImageryView* v) { v->GetProc()->ImageResize(40, 50, 0, 0); }},
    {"Undo, image", ResizedWithUndo, [](TImageryView* v) { v->GetProc()->Undo(true); }},
    {"Redo, image",
     [](TImageryView* v) {
       ResizedWithUndo(v);
       v->GetProc()->Undo(true);
     },
     [](TImageryView* v) { v->GetProc()->Redo(); }},
    {"Undo, layer with pixels",
     [](TImageryView* v) {
       v->GetProc()->PushUndo(ieuFullLayer);
       v->GetProc()->AutoUndo = false;
       v->GetProc()->ImageResize(40, 50, 0, 0);
     },
     [](TImageryView* v) { v->GetProc()->Undo(true); }},
    {"ApplyLayerSizes",
     [](TImageryView* v) { v->GetCurrentLayer()->Width = 40, v->GetCurrentLayer()->Height = 60; },
     [](TImageryView* v) { v->ApplyLayerSizes(-1); }},
    {"CropLayersToOpaque", Margins, [](TImageryView* v) { v->CropLayersToOpaque(1); }},
    {"ApplyLayerRotations", [](TImageryView* v) { v->GetCurrentLayer()->SetRotation(90); },
     [](TImageryView* v) { v->ApplyLayerRotations(-1); }},
    // the layer read last becomes current: a 60 x 40 layer 1 read over layer 0 current
    {"LoadLayersFromStream",
     [](TImageryView* v) {
       v->GetLayer(1)->Bitmap->Allocate(60, 40, ie24RGB);
       v->SetCurrentLayer(0);
       LayersRead().reset(new TIEMemoryStream);
       v->SaveLayersToStream(*LayersRead(), kIELayersRawDump);
     },
     [](TImageryView* v) {
       LayersRead()->SetPosition(0);
       v->LoadLayersFromStream(*LayersRead());
     }},
    {"Assign, platform bitmap", nullptr,
     [](TImageryView* v) {
       TBitmap* b = Create<TBitmap>();
       b->SetPixelFormat(pf24bit);
       b->SetSize(70, 45);
       v->Assign(b);
       b->Free();
     }},
};

// The view of the fixture with layer 1 current; `held` runs the road with updates held.
void SelectOnLayer1(TImageryView* v, bool polygon) {
  v->SetSelectionBase(iesbBitmap);
  if (polygon) {
    v->AddSelectionPoint(2, 2);
    v->AddSelectionPoint(15, 3);
    v->AddSelectionPoint(8, 20);
    v->EndSelection();
  } else {
    v->SelectRect(2, 2, 15, 20, 0);
  }
}

// What the selection is right after a road: consistent or not, and why not.
std::string SelectionFault(TImageryView* v, bool outline = true) {
  TIEMask* m = v->GetSelectionMask();
  const int w = v->GetIEBitmap()->GetImageWidth(), h = v->GetIEBitmap()->GetImageHeight();
  if (!v->GetSelected())
    return v->GetSelectionPolygonCount() == 0 ? "" : "dropped, its outline kept";
  if (m->Width != w || m->Height != h)
    return "mask " + std::to_string(m->Width) + "x" + std::to_string(m->Height) + " on a layer of " +
           std::to_string(w) + "x" + std::to_string(h);
  if (outline && v->GetSelectionPolygonCount() == 0) return "kept without its outline";
  if (m->IsEmpty()) return "kept, its mask empty";
  return "";
}

TImageryView* ViewWithSmallerLayer1(const SizeRoad& road, bool polygon) {
  TImageryView* v = New<TImageryView>(nullptr);
  v->GetIEBitmap()->Allocate(100, 80, ie24RGB);
  v->GetIEBitmap()->Fill(double(RGB(10, 20, 30)));
  v->UpdateView();
  v->AddLayer();
  v->GetIEBitmap()->Allocate(20, 30, ie24RGB);
  v->GetIEBitmap()->Fill(double(RGB(200, 20, 30)));
  v->GetCurrentLayer()->PosX = v->GetCurrentLayer()->PosY = 10;
  v->UpdateView();
  if (road.prepare) road.prepare(v);
  SelectOnLayer1(v, polygon);
  return v;
}
}  // namespace

TEST_F(Layers, EveryRoadThatChangesTheLayerSizeLeavesTheSelectionFittedOrDropped) {
  for (const SizeRoad& road : kSizeRoads)
    for (bool polygon : {false, true})
      for (bool held : {false, true}) {
        SCOPED_TRACE(std::string(road.name) + (polygon ? ", polygon" : ", rectangle") + (held ? ", updates held" : ""));
        TImageryView* v = ViewWithSmallerLayer1(road, polygon);
        ASSERT_EQ(SelectionFault(v), "");
        ASSERT_TRUE(v->GetSelected());
        const int w = v->GetIEBitmap()->GetImageWidth(), h = v->GetIEBitmap()->GetImageHeight();
        if (held) v->SuspendUpdates();
        road.run(v);
        EXPECT_TRUE(w != v->GetIEBitmap()->GetImageWidth() || h != v->GetIEBitmap()->GetImageHeight())
            << "the road kept the size";
        EXPECT_EQ(SelectionFault(v, road.outline), "");
        EXPECT_TRUE(v->GetSelected());  // memory enough: the selection stays
        if (held) v->ResumeUpdatesQuietly();
        v->Free();
      }
}

// The same roads with memory refused at each point they reach in turn (updates held, so that no later
// update can mend what the road left): whatever the road gave up, the selection it leaves is fitted
// to the current layer, or dropped with its outline.
TEST_F(Layers, TheRoadsLeaveTheSelectionConsistentWhenMemoryIsRefused) {
  for (const SizeRoad& road : kSizeRoads)
    for (bool polygon : {false, true}) {
      SCOPED_TRACE(std::string(road.name) + (polygon ? ", polygon" : ", rectangle"));
      long points;
      {
        TImageryView* v = ViewWithSmallerLayer1(road, polygon);
        tq::TFaultScope count(tq::TFaultKind::AllocationNoFallback, -1);
        ASSERT_TRUE(count.Armed());
        road.run(v);
        points = count.Points();
        v->Free();
      }
      const tq::TFaultSample sample(std::string("size road ") + road.name + (polygon ? ", polygon" : ""), points, 8);
      for (long n : sample) {
        TImageryView* v = ViewWithSmallerLayer1(road, polygon);
        v->SuspendUpdates();
        {
          tq::TFaultScope fault(tq::TFaultKind::AllocationNoFallback, n);
          try {
            road.run(v);
          } catch (const std::exception&) {
          }
        }
        EXPECT_EQ(SelectionFault(v, road.outline), "") << sample.Trace(n);
        v->ResumeUpdatesQuietly();
        v->Free();
        if (::testing::Test::HasFailure()) break;
      }
    }
}

// Entering rotation mode crops the layers to their opaque area, each staying where it is shown. A
// layer the application turned already, with transparent margins, keeps its place, its bitmap and
// what it shows; a layer not turned is cropped in place.
TEST_F(Layers, EnteringRotationModeLeavesATurnedLayerWhereItIs) {
  auto withMargins = [&](const char* name, double rotation) {
    TIELayer* l = view->GetLayer(Add(name));
    l->Bitmap->Allocate(40, 30, ie24RGB);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) *l->Bitmap->GetRGBPixelPtr(x, y) = IEMakeRGB(uint8_t(x * 6), uint8_t(y * 8), 90);
    TIEBitmap* alpha = l->Bitmap->GetAlphaChannel();
    alpha->Fill(0);
    for (int y = 5; y < 26; ++y)
      for (int x = 10; x < 34; ++x) alpha->GetRowAddress(y)[x] = 255;
    alpha->IsAll255 = false;
    l->PosX = 20, l->PosY = 15;
    l->SetRotation(rotation);
    return l;
  };
  TIELayer* turned = withMargins("turned", 30);
  TIELayer* flat = withMargins("flat", 0);
  flat->PosX = 50;
  TIEBitmap before, after;
  ASSERT_TRUE(view->DrawLayersTo(&before));
  const std::vector<int> outline(turned->DrawInfo + 8, turned->DrawInfo + 16);  // the turned corners
  view->SetMouseInteractValue(IEMouseBit(miRotateLayers));
  EXPECT_EQ(turned->PosX, 20);
  EXPECT_EQ(turned->PosY, 15);
  EXPECT_EQ(turned->Bitmap->GetImageWidth(), 40);
  EXPECT_EQ(turned->Bitmap->GetImageHeight(), 30);
  EXPECT_EQ(turned->GetRotation(), 30);
  EXPECT_EQ(flat->Bitmap->GetImageWidth(), 24);  // the layer not turned is cropped, in place
  EXPECT_EQ(flat->PosX, 60);
  ASSERT_TRUE(view->DrawLayersTo(&after));
  EXPECT_EQ(std::vector<int>(turned->DrawInfo + 8, turned->DrawInfo + 16), outline);
  EXPECT_EQ(DifferingPixels(before, after), 0);
}

// A handler registered before the view's I/O component raises while the current layer changes: the
// I/O component is still told, so it never keeps the bitmap of a layer that was removed or left.
TEST_F(Layers, AHandlerThatRaisesDoesNotKeepTheLaterOnesUntold) {
  struct Case {
    const char* name;
    std::function<void(TImageryView*)> change;
  };
  const Case kCases[] = {
      {"remove the current layer", [](TImageryView* v) { v->RemoveLayer(v->GetCurrentLayerIndex()); }},
      {"switch layer", [](TImageryView* v) { v->SetCurrentLayer(0); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool armed = false;
    TIEViewHandlerRecord* raising = view->AddBitmapChangeHandler([&armed](TIEView*, bool destroying) {
      if (armed && !destroying) throw std::runtime_error("handler");
    });
    TImageryIO* io = view->GetIO();
    const int added = view->AddLayer();
    view->GetIEBitmap()->Allocate(30, 20, ie24RGB);
    ASSERT_EQ(io->GetIEBitmap(), view->GetLayer(added)->Bitmap);
    armed = true;
    EXPECT_THROW(c.change(view), std::runtime_error);
    armed = false;
    EXPECT_EQ(view->GetCurrentLayerIndex(), 0);
    ASSERT_EQ(io->GetIEBitmap(), view->GetIEBitmap());
    EXPECT_EQ(io->GetIEBitmap()->GetImageWidth(), 100);
    EXPECT_EQ(io->GetIEBitmap()->GetImageHeight(), 80);
    view->RemoveBitmapChangeHandler(raising);
    if (view->GetLayerCount() > 1) view->RemoveLayer(1);
  }
}

// A layer copy that cannot be had whole says so and leaves the layer as it was (pixels, size,
// settings, user data); one that goes through is the source's. Kept in memory or in a platform bitmap.
TEST_F(Layers, AnAssignThatIsRefusedLeavesTheLayerAsItWas) {
  struct Case {
    const char* name;
    tq::TFaultKind kind;
    bool platform;
  };
  const Case kCases[] = {
      {"memory refused, layer in memory", tq::TFaultKind::AllocationNoFallback, false},
      {"memory refused, layer in a platform bitmap", tq::TFaultKind::AllocationNoFallback, true},
      {"platform object refused, layer in a platform bitmap", tq::TFaultKind::PlatformObject, true},
  };
  const char sourceData[] = "source data", targetData[] = "target";
  TIELayer* source = view->GetLayer(Add("s"));
  source->Bitmap->Allocate(37, 21, ie24RGB);
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 37; ++x) *source->Bitmap->GetRGBPixelPtr(x, y) = IEMakeRGB(uint8_t(x * 5), uint8_t(y * 9), 200);
  source->Bitmap->GetAlphaChannel()->Fill(128);
  source->Bitmap->GetAlphaChannel()->IsAll255 = false;
  source->PosX = 7, source->Transparency = 90;
  source->SetUserData(sourceData, sizeof sourceData);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto makeTarget = [&]() {
      TIELayer* t = view->GetLayer(Add("t"));
      t->Bitmap->Allocate(12, 9, ie24RGB);
      t->Bitmap->Fill(double(RGB(1, 2, 3)));
      t->PosX = 3, t->Transparency = 255;
      t->SetUserData(targetData, sizeof targetData);
      if (c.platform) EXPECT_TRUE(t->MakePlatformBitmap());
      return t;
    };
    long points;
    {
      TIELayer* t = makeTarget();
      tq::TFaultScope count(c.kind, -1);
      ASSERT_TRUE(count.Armed());
      t->Assign(source);
      points = count.Points();
      view->RemoveLayer(view->GetLayerCount() - 1);
    }
    const tq::TFaultSample sample(std::string("layer assign, ") + c.name, points, 8);
    for (long n : sample) {
      TIELayer* t = makeTarget();
      TIEBitmap before;
      before.Assign(t->Bitmap);
      bool refused = false;
      {
        tq::TFaultScope fault(c.kind, n);
        try {
          t->Assign(source);
        } catch (const std::exception&) {
          refused = true;
        }
      }
      TIELayer* expected = refused ? nullptr : source;
      if (refused) {
        EXPECT_EQ(DifferingPixels(before, *t->Bitmap), 0) << sample.Trace(n);
        EXPECT_EQ(t->PosX, 3) << sample.Trace(n);
        EXPECT_EQ(t->Transparency, 255) << sample.Trace(n);
        ASSERT_EQ(t->GetUserDataLength(), int(sizeof targetData)) << sample.Trace(n);
        EXPECT_EQ(std::memcmp(t->GetUserData(), targetData, sizeof targetData), 0) << sample.Trace(n);
      } else {
        EXPECT_EQ(DifferingPixels(*expected->Bitmap, *t->Bitmap), 0) << sample.Trace(n);
        EXPECT_EQ(t->PosX, 7) << sample.Trace(n);
        EXPECT_EQ(t->Transparency, 90) << sample.Trace(n);
        ASSERT_EQ(t->GetUserDataLength(), int(sizeof sourceData)) << sample.Trace(n);
        EXPECT_EQ(std::memcmp(t->GetUserData(), sourceData, sizeof sourceData), 0) << sample.Trace(n);
      }
      view->RemoveLayer(view->GetLayerCount() - 1);
      if (::testing::Test::HasFailure()) break;
    }
  }
}
