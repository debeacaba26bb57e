// What is saved comes back as it was: every object kind (with per-character formats and user data
// where the kind has them) and a view with layers and a selection are saved, loaded into a shown view,
// painted, edited and saved again, and the second stream is the first byte for byte. Saving and taking
// an undo snapshot leave the selection where it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hostenv.h"
#include "iebitmap.h"
#include "ielayer.h"
#include "ielayerstream.h"
#include "iemask.h"
#include "iestreams.h"
#include "ievect.h"
#include "ievectglobals.h"
#include "ieviewglobals.h"
#include "imageryio.h"
#include "imageryproc.h"
#include "uiforms.h"
#include "vect_teststar.h"
#include "vect_window.h"

using namespace ui;

namespace {

std::string Bytes(TIEMemoryStream& s) { return std::string(static_cast<const char*>(s.Memory()), size_t(s.GetSize())); }

// The set pixels of the selection mask and the points of its outline.
struct Selection {
  long long pixels = 0;
  int points = 0;
  bool operator==(const Selection& o) const { return pixels == o.pixels && points == o.points; }
};
Selection SelectionOf(TImageryView* v) {
  Selection s;
  TIEMask* m = v->GetSelectionMask();
  if (v->GetSelected() && m)
    for (int y = 0; y < m->Height; ++y)
      for (int x = 0; x < m->Width; ++x) s.pixels += m->GetPixel(x, y) != 0;
  s.points = v->GetSelectionPolygonCount();
  return s;
}
// "same", or where two streams part (a whole stream is too long for a message).
std::string Difference(const std::string& a, const std::string& b) {
  if (a == b) return "same";
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at byte " +
         std::to_string(i);
}
std::ostream& operator<<(std::ostream& o, const Selection& s) {
  return o << s.pixels << " pixels, " << s.points << " outline points";
}

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    form = TCustomForm::CreateNew<TForm>(nullptr);
    form->SetBounds(40, 40, 420, 420);
    view = New<TImageryVect>(form);
    view->SetParent(form);
    view->SetBorderStyleValue(bsNone);
    view->SetBounds(0, 0, 300 + IEScrollBarX, 300 + IEScrollBarY);
    view->GetIEBitmap()->Allocate(200, 150, ie24RGB);
    view->GetIEBitmap()->Fill(0xFFFFFF);
    view->SetSelectionBase(iesbBitmap);  // selections in image pixels
    view->UpdateView();
    view->OnAfterDrawObject = [this](void*, int, TIEBitmap*, const RECT&, bool, bool&) { ++drawn; };
    form->Show();
    Pump();
  }
  void TearDown() override { form->Free(); }

  TIEVObjectRecord* Template() { return view->ObjectRecord(IEV_TEMPLATE); }
  // A new object of `kind` from the template, with a few bytes of application data.
  int Add(TIEVKind kind, int x1 = 10, int y1 = 10, int x2 = 120, int y2 = 80) {
    TIEVObjectRecord* t = Template();
    t->Kind = kind;
    t->X1 = x1, t->Y1 = y1, t->X2 = x2, t->Y2 = y2;
    t->PenColor = 0x203040;
    t->Name = "object";
    const int h = view->AddObject(*t);
    TIEVObjectRecord* r = view->ObjectRecord(h);
    r->UserData = std::malloc(3);
    std::memcpy(r->UserData, "u\0d", 3);
    r->UserDataLength = 3;
    return h;
  }
  // A memo "abcd" whose middle two characters are bold.
  int AddFormattedMemo(int countOfEach) {
    const int h = Add(ievkMEMO);
    TIEVObjectRecord* m = view->ObjectRecord(h);
    m->Text = "abcd";
    m->MemoUniformFormat = false;
    m->MemoFormats.resize(2);
    for (TIETextFormat& f : m->MemoFormats) {
      f.FontName = "Arial";
      f.FontHeight = -14;
      f.RefCount = countOfEach;
    }
    m->MemoFormats[1].FontStyle = 1;
    m->MemoCharFormats = {0, 1, 1, 0};
    return h;
  }
  std::string Save() {
    TIEMemoryStream s;
    view->SaveLayersAndObjectsToStream(s, kIELayersRawDump);
    return Bytes(s);
  }
  void Load(const std::string& bytes) {
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    ASSERT_TRUE(view->LoadLayersAndObjectsFromStream(s));
  }
  // The view repaints at once, objects and all.
  void Paint() {
    drawn = 0;
    view->Invalidate();
    view->Update();
    Pump();
  }
  // Every text and memo is opened in its editor and closed again with nothing typed, as Esc does.
  void EditEachText() {
    for (int i = 0; i < view->ObjectsCount(); ++i) {
      const int h = view->GetObjectHandle(i);
      const TIEVKind k = view->ObjectRecord(h)->Kind;
      if (k != ievkTEXT && k != ievkMEMO) continue;
      ASSERT_TRUE(view->EditText(h)) << i;
      Pump();
      view->CancelInteract();
      EXPECT_FALSE(view->IsEditingText());
    }
  }

  TForm* form = nullptr;
  TImageryVect* view = nullptr;
  int drawn = 0;
};

}  // namespace

TEST_F(RoundTrip, SaveLoadPaintEditAndSaveAgainGiveTheSameBytes) {
  struct Case {
    const char* name;
    std::function<void()> fill;
  };
  const Case kCases[] = {
      {"line", [&] { view->ObjectRecord(Add(ievkLINE))->EndShape = 2; }},
      {"box", [&] { Add(ievkBOX); }},
      {"highlighted box with a wide pen",
       [&] {
         TIEVObjectRecord* r = view->ObjectRecord(Add(ievkBOX));
         r->Highlight = true;
         r->PenWidth = 4;
         r->BrushColor = 0x00FFFF;
       }},
      {"ellipse", [&] { Add(ievkELLIPSE); }},
      {"arc", [&] { view->ObjectRecord(Add(ievkARC))->ArcEnd = 2.5; }},
      {"bitmap",
       [&] {
         TIEBitmap img;
         img.Allocate(8, 6, ie24RGB);
         img.Fill(0x336699);
         img.GetAlphaChannel()->Fill(120);
         view->SetObjBitmap(Add(ievkBITMAP), &img);
       }},
      {"text",
       [&] {
         TIEVObjectRecord* r = view->ObjectRecord(Add(ievkTEXT));
         r->Text = "Hello";
       }},
      {"text along a curve",
       [&] {
         TIEVObjectRecord* r = view->ObjectRecord(Add(ievkTEXT));
         r->Text = "Curve";
         r->CurvePoints = {{0.0, 0.5}, {0.5, 0.0}, {1.0, 0.5}};
       }},
      {"ruler", [&] { view->ObjectRecord(Add(ievkRULER, 10, 40, 150, 40))->RulerType = 2; }},
      {"polyline",
       [&] {
         const int h = Add(ievkPOLYLINE);
         view->AddPolylinePoint(h, 3, 4);
         view->AddPolylinePoint(h, 60, 9);
         view->AddPolylinePoint(h, 20, 70);
       }},
      {"angle",
       [&] {
         TIEVObjectRecord* r = view->ObjectRecord(Add(ievkANGLE));
         r->AnglePoints[0] = POINT{10, 10};
         r->AnglePoints[1] = POINT{60, 60};
         r->AnglePoints[2] = POINT{120, 20};
       }},
      {"memo with per-character formats", [&] { AddFormattedMemo(2); }},
      {"line label", [&] { view->ObjectRecord(Add(ievkLINELABEL))->Text = "label"; }},
      {"extended",
       [&] {
         Template()->Extended.reset(new TestStar);
         static_cast<TestStar*>(Template()->Extended.get())->Points = 7;
         Add(ievkEXTENDED);
         Template()->Extended.reset();
       }},
      {"layers, a selection and objects",
       [&] {
         Add(ievkBOX);
         AddFormattedMemo(2);
         view->AddLayer();
         view->GetIEBitmap()->Allocate(20, 20, ie24RGB);
         view->GetIEBitmap()->Fill(0x0000FF);
         view->GetCurrentLayer()->PosX = 30;
         view->SetCurrentLayer(0);
         view->SelectRect(10, 10, 90, 90, 0);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    view->RemoveAllObjects();
    while (view->GetLayerCount() > 1) view->RemoveLayer(1);
    view->Deselect();
    c.fill();
    view->UpdateView();
    const Selection selected = SelectionOf(view);
    const std::string first = Save();
    EXPECT_EQ(SelectionOf(view), selected) << "after the save";
    view->GetProc()->PushUndo(ieuObjectsAndLayers);
    EXPECT_EQ(SelectionOf(view), selected) << "after the undo snapshot";

    Load(first);
    Paint();
    EXPECT_GT(drawn, 0) << "the view painted no object";
    EditEachText();
    Paint();
    view->GetProc()->PushUndo(ieuObjectsAndLayers);
    EXPECT_EQ(Difference(Save(), first), "same");
  }
}

// The selection of the view in the rows above, in numbers: a save or a snapshot takes each layer's
// pixels as they are, the current layer's selection whole with its outline.
TEST_F(RoundTrip, LayersSaveAndSnapshotKeepTheSelectionAndItsOutline) {
  view->GetIEBitmap()->Allocate(100, 100, ie24RGB);
  view->AddLayer();
  view->GetIEBitmap()->Allocate(20, 20, ie24RGB);
  view->SetCurrentLayer(0);
  view->SelectRect(10, 10, 90, 90, 0);
  view->GetProc()->SetUndoLimitValue(4);
  const Selection whole{6400, 4};
  ASSERT_EQ(SelectionOf(view), whole);
  for (int formatCode : {kIELayersRawDump, kIELayersCompressedDump, int(iffBMP)}) {
    TIEMemoryStream s;
    view->SaveLayersToStream(s, formatCode);
    EXPECT_EQ(SelectionOf(view), whole) << formatCode;
    EXPECT_EQ(view->GetCurrentLayerIndex(), 0);
  }
  view->GetProc()->PushUndo(ieuObjectsAndLayers);
  EXPECT_EQ(SelectionOf(view), whole);
  // the snapshot holds both layers: taking it back restores the small one
  view->GetLayer(1)->Bitmap->Allocate(5, 5, ie24RGB);
  view->GetProc()->Undo(false);
  EXPECT_EQ(view->GetLayer(1)->Bitmap->GetImageWidth(), 20);
}

// Format records filled by an application carry the count 0; opening the memo's editor and closing it
// with Esc keeps every character's format.
TEST_F(RoundTrip, AMemoWhoseFormatsCountNothingKeepsThemThroughAnEdit) {
  const int h = AddFormattedMemo(0);
  Paint();
  TIEVObjectRecord* m = view->ObjectRecord(h);
  ASSERT_TRUE(view->EditText(h));
  Pump();
  view->CancelInteract();
  ASSERT_GE(m->MemoCharFormats.size(), 4u);
  EXPECT_EQ(std::vector<int32_t>(m->MemoCharFormats.begin(), m->MemoCharFormats.begin() + 4),
            (std::vector<int32_t>{0, 1, 1, 0}));
  ASSERT_EQ(m->MemoFormats.size(), 2u);
  EXPECT_EQ(m->MemoFormats[1].FontStyle, 1);
  EXPECT_EQ(m->MemoFormats[0].RefCount, 2);  // counted by the editor
  EXPECT_EQ(m->MemoFormats[1].RefCount, 2);
}

// A shared bitmap with an alpha channel is stored as a PNG whose transparency an independent decoder
// reads pixel for pixel, and a load gives the slot the same alpha back.
TEST_F(RoundTrip, ASharedBitmapKeepsItsAlphaThroughTheStream) {
  TIEBitmap img;
  img.Allocate(7, 5, ie24RGB);
  img.Fill(0x102030);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) img.GetAlphaChannel()->SetByte(x, y, uint8_t(x * 40 + y * 3));
  const int h = Add(ievkBITMAP);
  view->SetObjBitmap(h, &img);
  TIEMemoryStream s;
  view->SaveObjectsToStream(s);
  const std::string bytes = Bytes(s);
  ASSERT_EQ(bytes.substr(0, 4), "IEVR");
  const std::string file = tq::WorkFile("alpha.iev");
  ASSERT_TRUE(tq::WriteFileBytes(file, bytes.data(), bytes.size()));
  std::string decoded;
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 -c 'import sys,io; from PIL import Image; d=open(sys.argv[1],\"rb\").read(); "
                        "i=Image.open(io.BytesIO(d[d.index(b\"\\x89PNG\"):])).convert(\"RGBA\"); "
                        "print(\" \".join(str(i.getpixel((x,y))[3]) for y in range(i.height) for x in range(i.width)))' " +
                            tq::ShellQuote(tq::UnixPath(file)),
                        &decoded),
            0)
      << decoded;
  std::string want;
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) want += (want.empty() ? "" : " ") + std::to_string(x * 40 + y * 3);
  EXPECT_EQ(decoded, want + "\n");

  view->RemoveAllObjects();
  TIEMemStream in(bytes.data(), int64_t(bytes.size()));
  ASSERT_TRUE(view->LoadObjectsFromStream(in));
  TIEBitmap* back = view->SharedBitmap(view->ObjectRecord(view->GetObjectHandle(0))->BitmapIndex);
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(back->AlphaPresent());
  int differing = 0;
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) differing += back->GetAlphaChannel()->GetByte(x, y) != uint8_t(x * 40 + y * 3);
  EXPECT_EQ(differing, 0);
}
