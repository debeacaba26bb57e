// The vector editor's object model: handles and their special values, the record template, shared
// bitmaps with reference counts, polylines, selection, copying and assignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>
#include <vector>

#include "failingalloc.h"
#include "faultloop.h"
#include "iebitmap.h"
#include "iestreams.h"
#include "ievect.h"
#include "ievectglobals.h"
#include "imageryproc.h"

using namespace ui;

namespace {

TIEBitmap* MakeBitmap(TIEBitmap& b, int w, int h, uint8_t value) {
  b.Allocate(w, h, ie24RGB);
  b.Fill(value);
  return &b;
}

class Vect : public ::testing::Test {
 protected:
  void SetUp() override { view = New<TImageryVect>(nullptr); }
  void TearDown() override { view->Free(); }
  int Add(TIEVKind kind, int x1 = 0, int y1 = 0, int x2 = 10, int y2 = 10) {
    TIEVObjectRecord* t = view->ObjectRecord(IEV_TEMPLATE);
    t->Kind = kind;
    t->X1 = x1;
    t->Y1 = y1;
    t->X2 = x2;
    t->Y2 = y2;
    return view->AddObject(*t);
  }
  TImageryVect* view = nullptr;
};

TEST_F(Vect, ANewViewHasNoObjectsAndTheErrorIconAsTemplateBitmap) {
  EXPECT_EQ(view->ObjectsCount(), 0);
  const RECT e = view->GetObjectsExtent();
  EXPECT_EQ(e.right, 0);
  EXPECT_EQ(e.bottom, 0);
  TIEVObjectRecord* t = view->ObjectRecord(IEV_TEMPLATE);
  TIEBitmap* icon = view->SharedBitmap(t->BitmapIndex);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->GetImageWidth(), 64);
  EXPECT_EQ(icon->GetImageHeight(), 64);
  ASSERT_TRUE(t->Font);
  EXPECT_STREQ(t->Font->lfFaceName, "Arial");
  EXPECT_EQ(t->Flags, 15);
  EXPECT_EQ(t->BrushStyle, 1);
}

TEST_F(Vect, HandlesAreRecordIndexesAndBadOnesAreRefused) {
  EXPECT_THROW(view->ObjectRecord(IEV_LAST), EIEVectError);  // no object created yet
  const int a = Add(ievkBOX), b = Add(ievkLINE), c = Add(ievkELLIPSE, 20, 30, 5, 8);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 2);
  EXPECT_EQ(view->ObjectRecord(IEV_LAST), view->ObjectRecord(2));
  EXPECT_EQ(view->ObjectRecord(IEV_ALL), nullptr);
  EXPECT_EQ(view->ObjectRecord(IEV_NONE), nullptr);
  for (int bad : {3, 100, -5, -1000}) EXPECT_THROW(view->ObjectRecord(bad), EIEVectError) << bad;
  EXPECT_THROW(view->SelectObject(7), EIEVectError);
  // a box is put in order, a line keeps its end points
  const TIEVObjectRecord* e = view->ObjectRecord(c);
  EXPECT_EQ(e->X1, 5);
  EXPECT_EQ(e->Y1, 8);
  EXPECT_EQ(e->X2, 20);
  TIEVObjectRecord* t = view->ObjectRecord(IEV_TEMPLATE);
  t->Kind = ievkLINE;
  t->X1 = 9;
  t->X2 = 1;
  EXPECT_EQ(view->ObjectRecord(view->AddObject(*t))->X1, 9);
  const RECT ext = view->GetObjectsExtent();
  EXPECT_EQ(ext.right, 21);
  EXPECT_EQ(ext.bottom, 31);
  view->RemoveAllObjects();
  EXPECT_EQ(view->ObjectsCount(), 0);
  EXPECT_EQ(Add(ievkBOX), 0);  // numbering starts again
}

TEST_F(Vect, SharedBitmapsAreCountedReleasedAndCompacted) {
  TIEBitmap img, other;
  MakeBitmap(img, 8, 8, 40);
  MakeBitmap(other, 4, 4, 90);
  const int templSlot = view->ObjectRecord(IEV_TEMPLATE)->BitmapIndex;
  ASSERT_EQ(templSlot, 0);
  const int a = Add(ievkBITMAP), b = Add(ievkBITMAP);
  // objects made from the template share its bitmap
  EXPECT_EQ(view->SharedBitmapRefCount(templSlot), 3);
  view->SetObjBitmap(a, &img);
  view->SetObjBitmap(b, &img);
  const int slot = view->ObjectRecord(a)->BitmapIndex;
  EXPECT_EQ(view->ObjectRecord(b)->BitmapIndex, slot);
  EXPECT_EQ(view->SharedBitmapRefCount(slot), 2);
  EXPECT_EQ(view->SharedBitmapRefCount(templSlot), 1);
  const int c = Add(ievkBITMAP);
  view->SetObjBitmap(c, &other);
  const int otherSlot = view->ObjectRecord(c)->BitmapIndex;
  EXPECT_GT(otherSlot, slot);

  view->SetObjBitmap(a, nullptr);
  EXPECT_EQ(view->ObjectRecord(a)->BitmapIndex, -1);
  EXPECT_EQ(view->SharedBitmapRefCount(slot), 1);
  view->SetObjBitmap(b, nullptr);
  EXPECT_EQ(view->SharedBitmapRefCount(slot), 0);
  EXPECT_EQ(view->SharedBitmap(slot), nullptr);
  const int before = view->SharedBitmapsCount();
  view->CompactSharedBitmaps();
  EXPECT_EQ(view->SharedBitmapsCount(), before - 1);
  EXPECT_EQ(view->ObjectRecord(c)->BitmapIndex, otherSlot - 1);
  EXPECT_EQ(view->SharedBitmap(otherSlot - 1)->GetImageWidth(), 4);
  EXPECT_EQ(view->ObjectRecord(IEV_TEMPLATE)->BitmapIndex, templSlot);

  // bad indexes are errors, not reads past the table
  EXPECT_THROW(view->SetObjBitmapIndex(c, 99), EIEVectError);
  EXPECT_THROW(view->SharedBitmap(99), EIEVectError);
  view->SetObjBitmapIndex(a, otherSlot - 1);
  EXPECT_EQ(view->SharedBitmapRefCount(otherSlot - 1), 2);
}

TEST_F(Vect, WithoutSharingEveryObjectOwnsItsSlot) {
  view->SetShareBitmaps(false);
  TIEBitmap img;
  MakeBitmap(img, 8, 8, 40);
  const int a = Add(ievkBITMAP), b = Add(ievkBITMAP);
  view->SetObjBitmap(a, &img);
  view->SetObjBitmap(b, &img);
  EXPECT_NE(view->ObjectRecord(a)->BitmapIndex, view->ObjectRecord(b)->BitmapIndex);
  EXPECT_EQ(view->SharedBitmapRefCount(view->ObjectRecord(a)->BitmapIndex), 1);
  view->SetObjBitmapIndex(a, view->ObjectRecord(b)->BitmapIndex);  // a copy in a new slot
  EXPECT_NE(view->ObjectRecord(a)->BitmapIndex, view->ObjectRecord(b)->BitmapIndex);
}

TEST_F(Vect, RemovingAllObjectsKeepsTheTemplateBitmap) {
  TIEBitmap img;
  MakeBitmap(img, 8, 8, 40);
  view->SetObjBitmap(Add(ievkBITMAP), &img);
  view->RemoveAllObjects();
  EXPECT_EQ(view->SharedBitmapsCount(), 1);
  TIEBitmap* t = view->SharedBitmap(view->ObjectRecord(IEV_TEMPLATE)->BitmapIndex);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetImageWidth(), 64);
  EXPECT_EQ(view->SharedBitmapRefCount(0), 1);
}

// With ObjAutoUndo, removing every object first keeps them as an undo snapshot (the view's
// OnSaveUndo told of it), within ObjUndoLimit, oldest dropped first; without it, or with a limit of 0,
// nothing is kept or told. Loading objects replaces the old ones without a snapshot.
TEST_F(Vect, RemovingAllObjectsKeepsASnapshotForUndo) {
  struct Case {
    const char* what;
    bool autoUndo;
    int limit;
    int removals;
    int kept;  // snapshots after the removals
  };
  const Case kCases[] = {{"off", false, 3, 2, 0},
                         {"limit 0", true, 0, 2, 0},
                         {"within the limit", true, 3, 2, 2},
                         {"past the limit", true, 2, 3, 2}};
  for (const Case& c : kCases) {
    view->ObjAutoUndo = false;
    view->RemoveAllObjects();
    view->ClearUndoSnapshots();
    view->ObjAutoUndo = c.autoUndo;
    view->ObjUndoLimit = c.limit;
    std::vector<TIEUndoSource> told;
    view->SetOnSaveUndoValue([&](void*, TIEUndoSource s) { told.push_back(s); });
    for (int i = 1; i <= c.removals; ++i) {
      for (int k = 0; k < i; ++k) Add(ievkBOX, k, k, 10 + k, 10 + k);  // removal i removes i objects
      view->RemoveAllObjects();
      EXPECT_EQ(view->ObjectsCount(), 0) << c.what;
    }
    view->SetOnSaveUndoValue(nullptr);
    ASSERT_EQ(view->UndoSnapshotCount(), c.kept) << c.what;
    EXPECT_EQ(told, std::vector<TIEUndoSource>(size_t(c.kept == 0 ? 0 : c.removals), ieuObject)) << c.what;
    // the newest snapshot holds what the last removal removed, the one before it the removal before
    for (int k = 0; k < c.kept; ++k) {
      const std::vector<uint8_t>& snap = view->UndoSnapshot(c.kept - 1 - k);
      TImageryVect* back = New<TImageryVect>(nullptr);
      TIEMemStream in(snap.data(), int64_t(snap.size()));
      ASSERT_TRUE(back->LoadObjectsFromStream(in)) << c.what;
      EXPECT_EQ(back->ObjectsCount(), c.removals - k) << c.what << " snapshot " << k;
      back->Free();
    }
  }
  // a load replaces the objects without taking a snapshot of them
  view->ObjAutoUndo = false;
  Add(ievkBOX);
  TIEMemoryStream objects;
  view->SaveObjectsToStream(objects);
  view->ObjAutoUndo = true;
  view->ObjUndoLimit = 5;
  view->ClearUndoSnapshots();
  objects.SetPosition(0);
  ASSERT_TRUE(view->LoadObjectsFromStream(objects));
  EXPECT_EQ(view->UndoSnapshotCount(), 0);
  EXPECT_TRUE(view->ObjAutoUndo);
}

// With ObjAutoUndo, an assignment whose picture (or anything else) is refused part-way stacks no undo
// entry, in the view's list or on the processing component's stack; one that stands stacks one.
TEST_F(Vect, AFailedAssignmentStacksNoUndoEntry) {
  TImageryVect* source = New<TImageryVect>(nullptr);
  MakeBitmap(*source->GetIEBitmap(), 30, 20, 90);
  TIEVObjectRecord* t = source->ObjectRecord(IEV_TEMPLATE);
  t->Kind = ievkELLIPSE;
  source->AddObject(*t);
  source->AddObject(*t);
  struct Case {
    const char* what;
    TIEVUndoMode mode;
  };
  for (const Case& c : {Case{"separated", ieumSeparated}, Case{"shared", ieumShared}}) {
    auto prepare = [&] {
      view->ObjAutoUndo = false;
      view->Assign(nullptr);
      view->ClearUndoSnapshots();
      view->GetProc()->DiscardUndoStack();
      view->GetProc()->SetUndoLimitValue(4);
      MakeBitmap(*view->GetIEBitmap(), 12, 10, 200);
      Add(ievkBOX);
      view->ObjUndoMode = c.mode;
      view->ObjUndoLimit = 4;
      view->ObjAutoUndo = true;
    };
    auto undo = [&] { return view->UndoSnapshotCount() + 10 * view->GetProc()->UndoEntryCount(); };
    for (tq::TFaultKind kind : {tq::TFaultKind::PlatformObject, tq::TFaultKind::Allocation}) {
      long points = 0;
      prepare();
      {
        tq::TFaultScope count(kind, -1);
        ASSERT_TRUE(count.Armed());
        view->Assign(source);
        points = count.Points();
      }
      ASSERT_EQ(undo(), c.mode == ieumShared ? 10 : 1) << c.what;
      int refused = 0;
      const tq::TFaultSample sample(std::string(c.what) + ", " + tq::FaultKindName(kind), points);
      for (long n : sample) {
        SCOPED_TRACE(sample.Trace(n));
        prepare();
        bool raised = false;
        {
          tq::TFaultScope fault(kind, n);
          try {
            view->Assign(source);
          } catch (const std::exception&) {
            raised = true;
          }
        }
        if (!raised) continue;
        ++refused;
        EXPECT_EQ(undo(), 0) << c.what << ", " << tq::FaultKindName(kind) << " " << n;
        EXPECT_EQ(view->ObjectsCount(), 1) << c.what << ", " << tq::FaultKindName(kind) << " " << n;
        EXPECT_EQ(view->GetIEBitmap()->GetImageWidth(), 12) << c.what << ", " << tq::FaultKindName(kind) << " " << n;
        if (HasFailure()) break;
      }
      EXPECT_GT(refused, 0) << c.what << ", " << tq::FaultKindName(kind);
    }
  }
  view->ObjAutoUndo = false;
  source->Free();
}

TEST_F(Vect, PolylineVerticesDropRepeatsAndExtendTheBox) {
  const int h = Add(ievkPOLYLINE);
  struct Step {
    int x, y;
    int count;
  };
  const Step kSteps[] = {{5, 5, 1}, {5, 5, 1}, {9, 5, 2}, {9, 2, 3}, {9, 2, 3}, {1, 7, 4}};
  for (const Step& s : kSteps) {
    view->AddPolylinePoint(h, s.x, s.y);
    EXPECT_EQ(view->ObjectRecord(h)->PolyCount(), s.count) << s.x << "," << s.y;
  }
  const TIEVObjectRecord* r = view->ObjectRecord(h);
  EXPECT_EQ(r->X1, 1);
  EXPECT_EQ(r->Y1, 2);
  EXPECT_EQ(r->X2, 9);
  EXPECT_EQ(r->Y2, 7);
  EXPECT_EQ(r->PolyBounds.left, 1);
  EXPECT_EQ(r->PolyBounds.bottom, 7);
}

TEST_F(Vect, SelectionHonoursTheSelectableBitAndNeverDuplicates) {
  const int a = Add(ievkBOX, 0, 0, 10, 10), b = Add(ievkBOX, 5, 5, 50, 50), c = Add(ievkBOX, 2, 2, 4, 4);
  view->ObjectRecord(c)->Flags &= ~ievfSelectable;
  int events = 0;
  view->OnSelectObject = [&](TObject*) { ++events; };
  view->SelectObject(c);
  EXPECT_EQ(view->SelectedObjectsCount(), 0);
  view->SelectInRect(IEV_ALL, 20, 20, 0, 0);  // a and c lie inside; c cannot be selected
  view->SelectInRect(IEV_ALL, 0, 0, 20, 20);
  view->SelectInRect(a, 0, 0, 10, 10);  // bounds are inclusive
  EXPECT_EQ(view->SelectedObjectsCount(), 1);
  EXPECT_TRUE(view->IsSelected(a));
  EXPECT_FALSE(view->IsSelected(b));
  EXPECT_EQ(events, 0);
  view->SelectObjectNotify(IEV_LAST);  // the last created: c, not selectable
  EXPECT_EQ(events, 1);
  view->DeselectObject(b);  // not selected: nothing
  EXPECT_EQ(events, 1);
  view->DeselectObject(a);
  EXPECT_EQ(view->SelectedObjectsCount(), 0);
  EXPECT_EQ(events, 2);
  // all objects (-3) and none (-4)
  view->SelectObject(IEV_NONE);
  EXPECT_FALSE(view->IsSelected(IEV_NONE));
  EXPECT_EQ(view->SelectedObjectsCount(), 0);
  view->SelectObject(a);
  view->SelectObject(a);  // selected already: once
  EXPECT_EQ(view->SelectedObjectsCount(), 1);
  view->SelectObject(IEV_ALL);  // every selectable one, none twice
  EXPECT_EQ(view->SelectedObjectsCount(), 2);
  EXPECT_FALSE(view->IsSelected(IEV_ALL)) << "c cannot be selected";
  view->ObjectRecord(c)->Flags |= ievfSelectable;
  view->SelectObject(IEV_ALL);
  EXPECT_TRUE(view->IsSelected(IEV_ALL));
  view->DeselectObject(IEV_NONE);
  EXPECT_EQ(view->SelectedObjectsCount(), 3);
  view->DeselectObject(IEV_ALL);
  EXPECT_EQ(view->SelectedObjectsCount(), 0);
  EXPECT_EQ(events, 3);
}

namespace {
// An extended object that cannot take its handle: the last step of adding it fails.
struct TRefusingObject : TIEVExtendedObject {
  void SetHandle(int) override { throw EIEVectError("refused"); }
  void SaveToStream(TIEStream&) override {}
  void LoadFromStream(TIEStream&) override {}
  TIEVExtendedObject* Clone() const override { return new TRefusingObject; }
  void Draw(ui::TBitmap*, int, int, int, int, double, double, bool) override {}
};
}  // namespace

// An object whose making fails at its last step is not listed: the next one takes its handle.
TEST_F(Vect, AFailedAddLeavesNoObjectBehind) {
  const int a = Add(ievkBOX);
  TIEVObjectRecord t;
  t.Kind = ievkEXTENDED;
  t.Extended = std::make_unique<TRefusingObject>();
  EXPECT_THROW(view->AddObject(t), EIEVectError);
  EXPECT_EQ(view->ObjectsCount(), 1);
  EXPECT_THROW(view->ObjectRecord(a + 1), EIEVectError);
  EXPECT_EQ(Add(ievkLINE), a + 1);
  EXPECT_EQ(view->ObjectsCount(), 2);
}

// While it lives freed blocks are poisoned and kept, so that a read of a freed object shows.
struct PoisonFreedBlocks {
  PoisonFreedBlocks() { tq::FailAllocationAfter(LONG_MAX); }
  ~PoisonFreedBlocks() { tq::DisarmAllocationFailure(); }
};

// Copying the objects into the view itself copies those present at the start, once each, in order,
// though every copy lengthens (and moves) the list; a copy refused part-way adds nothing.
TEST_F(Vect, CopyingObjectsIntoTheViewItselfCopiesThoseItHadOnce) {
  TIEBitmap img;
  MakeBitmap(img, 8, 8, 40);
  for (int i = 0; i < 4; ++i) Add(i == 2 ? ievkBITMAP : ievkBOX, 10 * i, 0, 10 * i + 5, 5);
  view->SetObjBitmap(2, &img);
  const int slot = view->ObjectRecord(2)->BitmapIndex;
  {
    PoisonFreedBlocks poison;
    view->CopyObjectsTo(view);
  }
  ASSERT_EQ(view->ObjectsCount(), 8);
  for (int i = 0; i < 8; ++i) {
    const TIEVObjectRecord* r = view->ObjectRecord(view->GetObjectHandle(i));
    EXPECT_EQ(r->X1, 10 * (i % 4)) << i;
    EXPECT_EQ(r->Kind, i % 4 == 2 ? ievkBITMAP : ievkBOX) << i;
  }
  const int copySlot = view->ObjectRecord(view->GetObjectHandle(6))->BitmapIndex;
  EXPECT_NE(copySlot, slot);
  EXPECT_EQ(view->SharedBitmap(copySlot)->GetImageWidth(), 8);

  const int shared = view->SharedBitmapsCount();
  for (long n = 0;; ++n) {
    bool failed;
    try {
      tq::FailAllocationAfter(n);
      view->CopyObjectsTo(view);
      failed = false;
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    tq::DisarmAllocationFailure();
    if (!failed) break;
    ASSERT_EQ(view->ObjectsCount(), 8) << n;
    EXPECT_EQ(view->SharedBitmapRefCount(slot), 1) << n;
    for (int i = shared; i < view->SharedBitmapsCount(); ++i) EXPECT_EQ(view->SharedBitmap(i), nullptr) << n;
  }
  EXPECT_EQ(view->ObjectsCount(), 16);
}

// An object given its own bitmap keeps it, when nothing else holds it too; a copy that cannot be
// had leaves the object its old bitmap. The same holds when the bitmap comes by its index.
TEST_F(Vect, AnObjectGivenItsOwnBitmapOrARefusedOneKeepsItsBitmap) {
  TIEBitmap img, other;
  MakeBitmap(img, 8, 8, 40);
  MakeBitmap(other, 6, 6, 90);
  for (bool share : {true, false}) {
    view->SetShareBitmaps(share);
    const int a = Add(ievkBITMAP);
    view->SetObjBitmap(a, &img);
    ASSERT_EQ(view->SharedBitmapRefCount(view->ObjectRecord(a)->BitmapIndex), 1);
    {
      PoisonFreedBlocks poison;
      view->SetObjBitmap(a, view->SharedBitmap(view->ObjectRecord(a)->BitmapIndex));
    }
    TIEBitmap* own = view->SharedBitmap(view->ObjectRecord(a)->BitmapIndex);
    ASSERT_NE(own, nullptr) << share;
    EXPECT_TRUE(IEBitmapsEqual(own, &img)) << share;
    EXPECT_EQ(view->SharedBitmapRefCount(view->ObjectRecord(a)->BitmapIndex), 1) << share;

    view->SetObjBitmapIndex(a, view->ObjectRecord(a)->BitmapIndex);
    EXPECT_TRUE(IEBitmapsEqual(view->SharedBitmap(view->ObjectRecord(a)->BitmapIndex), &img)) << share;
    EXPECT_EQ(view->SharedBitmapRefCount(view->ObjectRecord(a)->BitmapIndex), 1) << share;

    const int slot = view->ObjectRecord(a)->BitmapIndex;
    for (long n = 0;; ++n) {
      bool failed;
      try {
        tq::FailAllocationAfter(n);
        view->SetObjBitmap(a, &other);
        failed = false;
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      tq::DisarmAllocationFailure();
      if (!failed) break;
      ASSERT_EQ(view->ObjectRecord(a)->BitmapIndex, slot) << share << n;
      EXPECT_EQ(view->SharedBitmapRefCount(slot), 1) << share << n;
      EXPECT_TRUE(IEBitmapsEqual(view->SharedBitmap(slot), &img)) << share << n;
    }
    EXPECT_TRUE(IEBitmapsEqual(view->SharedBitmap(view->ObjectRecord(a)->BitmapIndex), &other)) << share;
    view->RemoveAllObjects();
  }
}

TEST_F(Vect, AssignCopiesObjectsFromAVectorViewOnly) {
  TImageryVect* source = New<TImageryVect>(nullptr);
  TIEVObjectRecord* t = source->ObjectRecord(IEV_TEMPLATE);
  t->Kind = ievkMEMO;
  t->Text = "memo";
  t->MemoFormats.resize(1);
  t->MemoFormats[0].FontName = "Courier New";
  t->MemoCharFormats.assign(5, 0);
  const int m = source->AddObject(*t);
  TIEBitmap img;
  MakeBitmap(img, 8, 8, 40);
  t->Kind = ievkBITMAP;
  const int b = source->AddObject(*t);
  source->SetObjBitmap(b, &img);
  source->ObjectRecord(b)->Text = "caption";  // a bitmap object's own text, kept by the copies too
  source->ObjectRecord(m)->UserData = std::malloc(3);
  source->ObjectRecord(m)->UserDataLength = 3;
  std::memcpy(source->ObjectRecord(m)->UserData, "abc", 3);
  source->SetMeasureScale(2.5);

  Add(ievkBOX);
  view->Assign(source);
  ASSERT_EQ(view->ObjectsCount(), 2);
  const TIEVObjectRecord* memo = view->ObjectRecord(0);
  EXPECT_EQ(memo->Kind, ievkMEMO);
  EXPECT_EQ(memo->Text, "memo");
  ASSERT_EQ(memo->MemoFormats.size(), 1u);
  EXPECT_EQ(memo->MemoFormats[0].FontName, "Courier New");
  ASSERT_EQ(memo->UserDataLength, 3);
  EXPECT_NE(memo->UserData, source->ObjectRecord(m)->UserData);
  EXPECT_EQ(std::memcmp(memo->UserData, "abc", 3), 0);
  TIEBitmap* copied = view->SharedBitmap(view->ObjectRecord(1)->BitmapIndex);
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied, source->SharedBitmap(source->ObjectRecord(1)->BitmapIndex));
  EXPECT_EQ(view->SharedBitmapRefCount(view->ObjectRecord(1)->BitmapIndex), 1);
  EXPECT_EQ(view->ObjectRecord(1)->Text, "caption");
  EXPECT_EQ(view->GetMeasureScale(), 2.5);

  TImageryView* plain = New<TImageryView>(nullptr);
  view->Assign(plain);
  EXPECT_EQ(view->ObjectsCount(), 2);
  view->Assign(nullptr);
  EXPECT_EQ(view->ObjectsCount(), 0);
  EXPECT_EQ(view->ObjectRecord(source->CopyObjectTo(b, view))->Text, "caption");
  plain->Free();
  source->Free();
}

TEST_F(Vect, FontStylesComeFromTheFontRecord) {
  TFont f;
  f.SetName("Arial");
  f.SetStyle(fsBold | fsUnderline);
  f.SetColor(0x123456);
  const int h = Add(ievkTEXT);
  view->SetObjFont(h, &f);
  EXPECT_EQ(view->GetObjFontStyles(h), fsBold | fsUnderline);
  EXPECT_EQ(view->ObjectRecord(h)->PenColor, 0x123456);
  EXPECT_EQ(view->GetObjFontStyles(Add(ievkBOX)), 0);  // a box copies no font
}

TEST(VectStartUp, TheClipboardFormatHasOneIdAcrossProcessesAndTheRegistryStartsEmpty) {
  ASSERT_NE(IEVectClipboardFormat, 0u);
  EXPECT_EQ(RegisterClipboardFormatA("ZODUROV EDIV"), IEVectClipboardFormat);
  char name[64] = {};
  GetClipboardFormatNameA(IEVectClipboardFormat, name, sizeof name);
  EXPECT_STREQ(name, "ZODUROV EDIV");
  EXPECT_EQ(CreateExtendedObject("Anything"), nullptr);
  EXPECT_EQ(ExtendedClassName(typeid(int)), "");
  EXPECT_EQ(IEVectShortcuts[iescBold], 0x4000 | 'B');
}

}  // namespace

namespace {

// Run as a child of the test below: prints the identifier this process got at start-up.
TEST(VectStartUp, ChildReportsItsClipboardFormatId) {
  if (!GetEnvironmentVariableA("TQ_REPORT_VECT_CLIPBOARD_ID", nullptr, 0)) GTEST_SKIP() << "a child of the test below";
  std::printf("CLIPBOARD ID %u\n", IEVectClipboardFormat);
  std::fflush(stdout);
}

TEST(VectStartUp, AnotherProcessGetsTheSameClipboardFormatId) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=VectStartUp.ChildReportsItsClipboardFormatId";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &sa, 0));
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  SetEnvironmentVariableA("TQ_REPORT_VECT_CLIPBOARD_ID", "1");
  const BOOL started = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableA("TQ_REPORT_VECT_CLIPBOARD_ID", nullptr);
  CloseHandle(writeEnd);
  ASSERT_TRUE(started);
  std::string out;
  char buf[512];
  DWORD got = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  WaitForSingleObject(pi.hProcess, 30000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(readEnd);
  const size_t at = out.find("CLIPBOARD ID ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(std::strtoul(out.c_str() + at + 13, nullptr, 10), IEVectClipboardFormat);
}

}  // namespace

// A line label is hit where its text was last drawn, and nowhere else: not at the image origin
// before it was ever drawn, and not where its text was once it draws no text.
TEST_F(Vect, ALineLabelIsHitOnlyWhereItsTextWasDrawn) {
  view->GetIEBitmap()->Allocate(300, 200, ie24RGB);
  view->GetIEBitmap()->Fill(double(RGB(255, 255, 255)));
  view->UpdateView();
  view->HitTolerance = 3;
  const int label = Add(ievkLINELABEL, 40, 40, 90, 70);
  view->ObjectRecord(label)->Text = "a rather long label text";
  view->ObjectRecord(label)->LabelAtEnd = 1;
  // never drawn: nothing at the origin, neither the object nor its label grip
  EXPECT_EQ(view->HitTest(0, 0, false), -3);
  view->SelectObject(label);
  EXPECT_EQ(view->FindGrip(view->ImageToClientX(0), view->ImageToClientY(0)), 0);
  view->UnselectObjects();
  // drawn: its far corner is hit
  TIEBitmap canvas;
  canvas.Allocate(300, 200, ie24RGB);
  ASSERT_TRUE(view->DrawObjectsToBitmap(&canvas, false));
  const RECT box = view->ObjectRecord(label)->LabelBox;
  ASSERT_GT(box.right - box.left, 20);
  const int fx = std::max(box.left, box.right) - 2, fy = std::max(box.top, box.bottom) - 2;
  EXPECT_EQ(view->HitTest(fx, fy, false), label);
  // drawn again without text: that place is empty now
  view->ObjectRecord(label)->Text.clear();
  ASSERT_TRUE(view->DrawObjectsToBitmap(&canvas, false));
  EXPECT_EQ(view->HitTest(fx, fy, false), -3);
}
