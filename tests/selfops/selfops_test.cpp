// Operations handed their own object, or a part of it (its composite, a frame, a layer's bitmap, its
// alpha channel, its own parameters, its 8-bit view): each works as if it had been handed a copy, or
// refuses with an error and stays as it was. None crashes or reads freed memory: while a row runs,
// freed blocks are filled with 0xDD and kept, so a read of one finds garbage.
//
// The rows are every operation of the library that takes an object of the library as its argument,
// found with
//   grep -nE '\b(Assign\w*|AddFrame|Insert\w*|Copy\w*|Draw\w*To\w*|Stretch\w*|Merge\w*|Combine\w*|
//     AddAllFrom|Render\w*Into\w*|Resample\w*Into|Attach\w*|Take\w*From|SetExternalBitmap)\s*\((const )?
//     (ui::)?T(IE|Imagery|IO|GIF|Wide|Vel)\w*\s*[*&]' imaging/*/*.h gif/*.h widectl/*.h
// (one line), the objects' own takers found with
//   grep -nE '\b(SetObj\w*|AddObject)\s*\(' imaging/view/ievect.h
// and the overrides of Assign(ui::TPersistent*) in those folders (the view's takes the platform
// bitmap behind its picture too), each handed the target and every part of it that a caller can reach
// (its platform bitmap, its alpha channel's, an object's bitmap). An operation added to those lists
// gets its row here.
// A stream's copy (CopyFrom, found by the grep, and IECopyStream, which goes through it) is handed the
// stream itself, a view of its block, its handle, its file opened again and a stream reading or
// writing through it: the stream classes of imaging/core and imaging/codecs (grep 'public TIE\w*Stream').
// The platform's streams copy with ui::TStream::CopyFrom, which their own classes and the wide file
// stream inherit; found with
//   grep -nE '\b(CopyFrom|LoadFromStream|SaveToStream)\s*\((ui::)?TStream\s*\*' platform/ui/uistreams.h
//   grep -nE 'public (ui::)?T\w*Stream\b' platform/ui/*.h widectl/*.h app/*.h
// its memory stream (and a view of its block) and the wide file stream have rows (the latter in
// selfops_wide_test.cpp); the plain and the program's file streams are the same handle code.
// Not here: the operations that take a bitmap over by design and say so (MoveStorageTo, AttachTBitmap,
// AttachBitmap, SetAttachedIEBitmap), the ones that take only a mask, a DIB or tables the caller keeps
// (CopyFromMask, TakeFromDIB, the mask's own copies, RenderZoomedInto's tables), the private helpers
// the grep also finds, and the list view's sub-items, whose self-assignment is tested with the list
// view (widectl).
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failingalloc.h"
#include "gifgraphic.h"
#include "gifimage.h"
#include "hostenv.h"
#include "selfops_rows.h"
#include "iebitmap.h"
#include "iedicomtags.h"
#include "iefilebuffer.h"
#include "ieicc.h"
#include "ieimagingannot.h"
#include "ielayer.h"
#include "ieiptcinfolist.h"
#include "iemarkerlist.h"
#include "ielists.h"
#include "iemask.h"
#include "iestreams.h"
#include "ietagshandler.h"
#include "iezlib.h"
#include "ievect.h"
#include "imageryproc.h"
#include "imageryview.h"
#include "ioparams.h"
#include "uibitmap.h"
#include "uistreams.h"

using namespace selfops;

namespace {

// ---- pixel buffers --------------------------------------------------------------------------------

std::string BitmapState(TIEBitmap& b) {
  std::string s = std::to_string(b.GetImageWidth()) + "x" + std::to_string(b.GetImageHeight()) + " f" +
                  std::to_string(int(b.GetPixelFormat())) + " p" + std::to_string(b.GetPaletteCount()) + ":";
  if (!b.IsEmpty())
    for (int y = 0; y < b.GetImageHeight(); ++y)
      for (int x = 0; x < b.GetImageWidth(); ++x) {
        const TIERGB c = b.GetPixelRGB(x, y);
        s += Hex(&c, sizeof c);
      }
  if (b.AlphaPresent()) s += " alpha " + BitmapState(*b.GetAlphaChannel());
  return s;
}

// 5 x 3, 24-bit, every pixel its own colour, with an alpha channel of as many values.
void FillPicture(TIEBitmap& b) {
  b.Allocate(5, 3, ie24RGB);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      b.SetRGB(x, y, TIERGB{uint8_t(40 * x), uint8_t(60 * y), uint8_t(x + 7 * y)});
      b.SetAlphaAt(x, y, uint8_t(200 - 10 * x - 30 * y));
    }
}

TMade<TIEBitmap> MakePicture() {
  auto b = std::make_shared<TIEBitmap>();
  FillPicture(*b);
  return b;
}

std::string Answer(bool b) { return b ? "true" : "false"; }

TEST(SelfOperations, PixelBuffer) {
  using B = TIEBitmap;
  const std::vector<TRow<B>> rows = {
      {"Assign(itself)", TRole::Target, [](B& t, B& o) { t.Assign(&o); return std::string(); }},
      {"Assign(its alpha channel)", TRole::Target, [](B& t, B& o) { t.Assign(o.GetAlphaChannel()); return std::string(); }},
      {"CopyWhole(itself)", TRole::Target, [](B& t, B& o) { return Answer(t.CopyWhole(&o)); }},
      {"CopyWhole(its alpha channel)", TRole::Target, [](B& t, B& o) { return Answer(t.CopyWhole(o.GetAlphaChannel())); }},
      {"CopyImageFrom(itself)", TRole::Target, [](B& t, B& o) { t.CopyImageFrom(&o); return std::string(); }},
      {"CopyImageFrom(its alpha channel)", TRole::Target,
       [](B& t, B& o) { t.CopyImageFrom(o.GetAlphaChannel()); return std::string(); }},
      {"ConvertFrom(itself)", TRole::Target, [](B& t, B& o) { return Answer(t.ConvertFrom(&o)); }},
      {"ConvertFrom(its alpha channel)", TRole::Target, [](B& t, B& o) { return Answer(t.ConvertFrom(o.GetAlphaChannel())); }},
      {"CopyRectTo(itself), overlapping", TRole::Argument,
       [](B& t, B& o) { t.CopyRectTo(&o, 0, 0, 1, 1, 4, 2); return std::string(); }},
      {"CopyRectTo(its alpha channel)", TRole::Argument,
       [](B& t, B& o) { t.CopyRectTo(o.GetAlphaChannel(), 0, 0, 1, 1, 4, 2); return std::string(); }},
      {"CombineAlphaRectTo(itself)", TRole::Argument,
       [](B& t, B& o) { t.CombineAlphaRectTo(&o, 0, 0, 1, 1, 4, 2); return std::string(); }},
      {"RenderInto(itself)", TRole::Argument,
       [](B& t, B& o) { t.RenderInto(&o, 0, 0, 5, 3, 1, 0, 3, 2, 255, rfNone, ieboNormal); return std::string(); }},
      {"ResampleRectInto(itself)", TRole::Argument,
       [](B& t, B& o) { t.ResampleRectInto(&o, 0, 0, 5, 3, 1, 0, 3, 2, rfNone, 255); return std::string(); }},
      {"TakeImageFrom(itself)", TRole::Target, [](B& t, B& o) {
         // With another picture the one handed over is taken whole; with itself there is nothing to take.
         if (&t != &o) FillPicture(o);
         return Answer(t.TakeImageFrom(o));
       }},
      {"AssignTBitmap(its platform bitmap)", TRole::Target,
       [](B& t, B& o) { t.AssignTBitmap(o.GetTBitmap()); return std::string(); }},
      {"AssignTBitmap(its alpha channel's platform bitmap)", TRole::Target,
       [](B& t, B& o) { t.AssignTBitmap(o.GetAlphaChannel()->GetTBitmap()); return std::string(); }},
      {"TakePlatformImageFrom(itself)", TRole::Target, [](B& t, B& o) {
         t.GetTBitmap();  // held in a platform bitmap, which the image is exchanged into
         return Answer(t.TakePlatformImageFrom(o));
       }},
      {"RenderIntoPlatformBitmap(its platform bitmap)", TRole::Argument, [](B& t, B& o) {
         t.RenderIntoPlatformBitmap(o.GetTBitmap(), 0, 0, 5, 3, 1, 0, 3, 2, 255, rfNone, ieboNormal);
         return std::string();
       }},
      {"AttachAlphaChannel(its alpha channel)", TRole::Target, [](B& t, B& o) {
         // Another picture's alpha is taken over (detached first); its own is attached as it is.
         TIEBitmap* alpha = &t == &o ? o.GetAlphaChannel() : o.DetachAlphaChannel();
         std::unique_ptr<TIEBitmap> previous(t.AttachAlphaChannel(alpha));
         return std::string();
       }},
  };
  CheckRows<B>(MakePicture, BitmapState, rows);
}

// Drawn into the platform bitmap it is held in, a picture draws from a copy of itself: with no memory
// (nor temporary file) for the copy it draws nothing and says so.
TEST(SelfOperations, RenderIntoItsOwnPlatformBitmapWithNoMemoryForTheCopy) {
  constexpr int kWidth = 300, kHeight = 200;  // 180000 bytes of pixels
  TIEBitmap b;
  b.Allocate(kWidth, kHeight, ie24RGB);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) b.SetRGB(x, y, TIERGB{uint8_t(x), uint8_t(y), uint8_t(x ^ y)});
  TIEPlatformBitmap* own = b.GetTBitmap();
  const size_t before = std::hash<std::string>()(BitmapState(b));
  std::string outcome = "drawn";
  {
    struct TBack {
      ~TBack() { tq::HeldMemory::LimitHeldTo(-1); }
    } back;
    tq::TFaultScope noTempFile(tq::TFaultKind::TempFile, 0);
    ASSERT_TRUE(noTempFile.Armed());
    ASSERT_TRUE(tq::HeldMemory::LimitHeldTo(kWidth * kHeight));
    try {
      b.RenderIntoPlatformBitmap(own, 0, 0, kWidth / 2, kHeight / 2, 0, 0, kWidth, kHeight, 255, rfNone, ieboNormal);
    } catch (const std::bad_alloc&) {
      outcome = "refused";
    }
  }
  EXPECT_EQ(outcome, "refused");
  EXPECT_EQ(std::hash<std::string>()(BitmapState(b)), before) << "the picture changed";
}

TEST(SelfOperations, SelectionMask) {
  const auto make = [] {
    auto m = std::make_shared<TIEMask>();
    m->Allocate(9, 4, 1);
    m->SetPixel(2, 1, 1);
    m->SetPixel(7, 3, 1);
    return m;
  };
  const auto state = [](TIEMask& m) {
    std::string s = std::to_string(m.Width) + "x" + std::to_string(m.Height) + " d" + std::to_string(m.MaskBitDepth) +
                    " box " + std::to_string(m.BoxX1) + "," + std::to_string(m.BoxY1) + "," +
                    std::to_string(m.BoxX2) + "," + std::to_string(m.BoxY2) + ":";
    for (int y = 0; y < m.Height; ++y)
      for (int x = 0; x < m.Width; ++x) s += m.IsSelected(x, y) ? '1' : '0';
    return s;
  };
  const std::vector<TRow<TIEMask>> rows = {
      {"TIEMask::CopyFrom(itself)", TRole::Target, [](TIEMask& t, TIEMask& o) { return Answer(t.CopyFrom(o)); }},
  };
  CheckRows<TIEMask>(make, state, rows);
}

// ---- parameters and their metadata ------------------------------------------------------------------

TEST(SelfOperations, Parameters) {
  using P = TIOParamsVals;
  const auto make = [] {
    auto p = std::make_shared<P>(nullptr);
    p->FileName = L"picture.jpg";
    p->Width = 33;
    p->DpiX = 72;
    p->JPEGMarkerList.AddMarker(0xFE, "note", 4);
    p->IPTCInfo.AddRecord(2, 120, "caption", 7);
    // the list takes the value over and frees it: a heap block of its bytes and a closing zero
    void* value = std::malloc(5);
    if (!value) throw std::bad_alloc();
    std::memcpy(value, "\1\2\3\4", 5);
    p->DICOMTags.AddTag(0x10, 0x10, "PN", value, 4);
    return p;
  };
  const auto state = [](P& p) {
    std::string s = std::to_string(p.FileName.size()) + " " + std::to_string(p.Width) + " " + std::to_string(p.DpiX);
    for (int i = 0; i < p.JPEGMarkerList.Count(); ++i)
      s += " m" + Hex(p.JPEGMarkerList.GetMarkerData(i), size_t(p.JPEGMarkerList.GetMarkerLength(i)));
    for (int i = 0; i < p.IPTCInfo.Count(); ++i) s += " i" + Hex(p.IPTCInfo.GetData(i), size_t(p.IPTCInfo.GetLength(i)));
    for (int i = 0; i < p.DICOMTags.Count(); ++i)
      s += " d" + Hex(p.DICOMTags.GetTag(i).Data, size_t(p.DICOMTags.GetTag(i).DataLen));
    s += " icc" + std::to_string(p.InputICCProfile.Raw().size());
    return s;
  };
  const std::vector<TRow<P>> rows = {
      {"TIOParamsVals::Assign(itself)", TRole::Target, [](P& t, P& o) { t.Assign(o); return std::string(); }},
      {"TIEMarkerList::Assign(itself)", TRole::Target,
       [](P& t, P& o) { t.JPEGMarkerList.Assign(&o.JPEGMarkerList); return std::string(); }},
      {"TIEIPTCInfoList::Assign(itself)", TRole::Target,
       [](P& t, P& o) { t.IPTCInfo.Assign(&o.IPTCInfo); return std::string(); }},
      {"TIEDICOMTags::Assign(itself)", TRole::Target,
       [](P& t, P& o) { t.DICOMTags.Assign(o.DICOMTags); return std::string(); }},
      {"TIEICC::Assign(itself)", TRole::Target,
       [](P& t, P& o) { t.InputICCProfile.Assign(&o.InputICCProfile); return std::string(); }},
  };
  CheckRows<P>(make, state, rows);
}

// ---- small containers: lists, annotation marks, a maker note, a pixel store ---------------------------

struct SmallData {
  TIEDoubleList doubles;
  TIEIntegerList integers;
  TIERecordList records{6};
  TIEImagingAnnot marks;
  TIETagsHandler note;
  TIEFileBuffer store;
};

constexpr int kStoreBytes = 4096;

TMade<SmallData> MakeSmallData() {
  auto d = std::make_shared<SmallData>();
  for (int i = 0; i < 5; ++i) {
    d->doubles.Add(i * 1.5);
    d->integers.Add(i * 7 - 3);
    const uint8_t record[6] = {uint8_t(i), 1, 2, 3, 4, uint8_t(9 - i)};
    d->records.AddRecord(record);
  }
  d->doubles.Values[2] = 4.25;
  d->integers.Values[1] = 11;
  for (int i = 0; i < 2; ++i) {
    TIEImagingObject& m = d->marks.AddObject();
    m.Attributes[0] = uint8_t(3 + 4 * i);
    m.Points = {1, 2, 30 + i, 40};
    m.Text = i ? "second" : "first";
  }
  // a directory of two entries, as the reader leaves it
  const uint8_t directory[] = {2, 0, 1, 0, 3, 0, 1, 0, 0, 0, 7, 0, 0, 0, 2, 0, 4, 0, 1, 0, 0, 0, 9, 9, 0, 0};
  d->note.InternalStream().WriteBuffer(directory, sizeof directory);
  d->note.LoadEntries();
  if (!d->store.AllocateFile("selfops", false, kStoreBytes)) throw std::bad_alloc();
  auto* view = static_cast<uint8_t*>(d->store.MapView(iraWrite, kStoreBytes, 0));
  for (int i = 0; i < kStoreBytes; ++i) view[i] = uint8_t(i * 31 + 5);
  d->store.ReleaseView(view);
  return d;
}

std::string ListState(const TIEList& l) {
  return std::to_string(l.Count()) + "x" + std::to_string(l.ItemSize()) + ":" +
         Hex(l.GetItemPtr(0), size_t(l.Count()) * size_t(l.ItemSize()));
}

std::string SmallDataState(SmallData& d) {
  std::string s = "d " + ListState(d.doubles) + " " + Hex(d.doubles.Values, sizeof d.doubles.Values) + " i " +
                  ListState(d.integers) + " " + Hex(d.integers.Values, sizeof d.integers.Values) + " r " +
                  ListState(d.records) + " marks";
  for (int i = 0; i < d.marks.Count(); ++i) {
    TIEImagingObject& m = d.marks.Object(i);
    s += " " + Hex(m.Attributes, 4) + "," + Hex(m.Points.data(), m.Points.size() * sizeof(int32_t)) + "," + m.Text;
  }
  s += " note " + std::to_string(d.note.EntriesCount()) + " " + StreamState(d.note.InternalStream());
  std::vector<uint8_t> stored(kStoreBytes);
  d.store.Read(0, stored.data(), kStoreBytes);
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : stored) h = (h ^ b) * 1099511628211ull;
  return s + " store #" + Hex(&h, sizeof h);
}

TEST(SelfOperations, SmallContainers) {
  using D = SmallData;
  const std::vector<TRow<D>> rows = {
      {"TIEList::Assign(itself)", TRole::Target, [](D& t, D& o) { t.records.Assign(&o.records); return std::string(); }},
      {"TIEDoubleList::Assign(itself)", TRole::Target,
       [](D& t, D& o) { t.doubles.Assign(&o.doubles); return std::string(); }},
      {"TIEIntegerList::Assign(itself)", TRole::Target,
       [](D& t, D& o) { t.integers.Assign(&o.integers); return std::string(); }},
      {"TIEImagingAnnot::Assign(itself)", TRole::Target, [](D& t, D& o) { t.marks.Assign(&o.marks); return std::string(); }},
      {"TIETagsHandler::Assign(itself)", TRole::Target, [](D& t, D& o) { t.note.Assign(&o.note); return std::string(); }},
      {"TIEFileBuffer::CopyTo(itself)", TRole::Argument,
       [](D& t, D& o) { t.store.CopyTo(o.store, kStoreBytes, 0); return std::string(); }},
  };
  CheckRows<D>(MakeSmallData, SmallDataState, rows);
}

// ---- the view, its layers, its processing and its objects -------------------------------------------

// A 6 x 4 picture with a second layer of its own colours, the picture's layer current.
TMade<TImageryVect> MakeView() {
  TMade<TImageryVect> v(ui::New<TImageryVect>(nullptr), [](TImageryVect* p) { p->Free(); });
  TIEBitmap* b = v->GetIEBitmap();
  b->Allocate(6, 4, ie24RGB);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) b->SetRGB(x, y, TIERGB{uint8_t(30 * x), uint8_t(50 * y), 9});
  v->UpdateView();
  v->AddLayer();
  TIEBitmap* top = v->GetLayer(1)->Bitmap;
  for (int y = 0; y < top->GetImageHeight(); ++y)
    for (int x = 0; x < top->GetImageWidth(); ++x) top->SetRGB(x, y, TIERGB{7, uint8_t(20 * x), uint8_t(40 * y)});
  v->GetLayer(1)->PosX = 2;
  v->SetCurrentLayer(0);
  TIEVObjectRecord* t = v->ObjectRecord(IEV_TEMPLATE);
  t->Kind = ievkBOX;
  t->X1 = 1;
  t->Y1 = 1;
  t->X2 = 4;
  t->Y2 = 3;
  v->AddObject(*t);
  // a bitmap object, its picture one of the view's shared bitmaps
  TIEBitmap picture;
  FillPicture(picture);
  t->Kind = ievkBITMAP;
  t->X1 = 2;
  const int h = v->AddObject(*t);
  v->SetObjBitmap(h, &picture);
  t->Kind = ievkBOX;
  return v;
}

// The bitmap object's picture.
TIEBitmap* ObjectPicture(TImageryVect& v) { return v.SharedBitmap(v.ObjectRecord(v.GetObjectHandle(1))->BitmapIndex); }

std::string ViewState(TImageryVect& v) {
  std::string s = "current " + std::to_string(v.GetCurrentLayerIndex());
  for (int i = 0; i < v.GetLayerCount(); ++i) {
    TIELayer* l = v.GetLayer(i);
    s += " L(" + std::to_string(l->PosX) + "," + std::to_string(l->PosY) + " " + BitmapState(*l->Bitmap) + ")";
  }
  for (int i = 0; i < v.ObjectsCount(); ++i) {
    const TIEVObjectRecord* r = v.ObjectRecord(v.GetObjectHandle(i));
    s += " O" + std::to_string(int(r->Kind)) + "(" + std::to_string(r->X1) + "," + std::to_string(r->Y1) + "," +
         std::to_string(r->X2) + "," + std::to_string(r->Y2) + ")";
    if (r->BitmapIndex >= 0)
      if (TIEBitmap* b = v.SharedBitmap(r->BitmapIndex)) s += "[" + BitmapState(*b) + "]";
  }
  return s;
}

TEST(SelfOperations, ViewLayersAndObjects) {
  using V = TImageryVect;
  const std::vector<TRow<V>> rows = {
      {"TImageryView::Assign(itself)", TRole::Target, [](V& t, V& o) { t.Assign(&o); return std::string(); }},
      {"TIELayer::Assign(itself)", TRole::Target,
       [](V& t, V& o) { t.GetLayer(1)->Assign(o.GetLayer(1)); return std::string(); }},
      {"DrawLayersTo(its working bitmap)", TRole::Argument,
       [](V& t, V& o) { return Answer(t.DrawLayersTo(o.GetIEBitmap())); }},
      {"DrawLayersTo(a layer's bitmap)", TRole::Argument,
       [](V& t, V& o) { return Answer(t.DrawLayersTo(o.GetLayer(1)->Bitmap)); }},
      {"DrawObjectsToBitmap(its working bitmap)", TRole::Argument,
       [](V& t, V& o) { return Answer(t.DrawObjectsToBitmap(o.GetIEBitmap(), false)); }},
      {"CopyObjectTo(an object, itself)", TRole::Argument,
       [](V& t, V& o) { return std::to_string(t.CopyObjectTo(t.GetObjectHandle(0), &o) >= 0); }},
      {"CopyObjectsTo(itself)", TRole::Argument, [](V& t, V& o) { t.CopyObjectsTo(&o); return std::string(); }},
      {"CopyObjectTo(the bitmap object, itself)", TRole::Argument,
       [](V& t, V& o) { return std::to_string(t.CopyObjectTo(t.GetObjectHandle(1), &o) >= 0); }},
      {"AddObject(its own object)", TRole::Target,
       [](V& t, V& o) { return std::to_string(t.AddObject(*o.ObjectRecord(o.GetObjectHandle(0))) >= 0); }},
      {"SetObjBitmap(the object's own bitmap)", TRole::Target,
       [](V& t, V& o) { t.SetObjBitmap(t.GetObjectHandle(1), ObjectPicture(o)); return std::string(); }},
      {"SetObjBitmap(its working bitmap)", TRole::Target,
       [](V& t, V& o) { t.SetObjBitmap(t.GetObjectHandle(1), o.GetIEBitmap()); return std::string(); }},
      {"SetObjBitmap(a layer's bitmap)", TRole::Target,
       [](V& t, V& o) { t.SetObjBitmap(t.GetObjectHandle(0), o.GetLayer(1)->Bitmap); return std::string(); }},
      {"DrawObjectsToBitmap(an object's bitmap)", TRole::Argument,
       [](V& t, V& o) { return Answer(t.DrawObjectsToBitmap(ObjectPicture(o), false)); }},
      {"DrawObjectsTo(its working bitmap, in a platform bitmap)", TRole::Argument, [](V& t, V& o) {
         o.GetIEBitmap()->GetTBitmap();
         t.DrawObjectsTo(o.GetIEBitmap(), true, IEV_ALL, false);
         return std::string();
       }},
      {"DrawObjectsTo(an object's bitmap, in a platform bitmap)", TRole::Argument, [](V& t, V& o) {
         ObjectPicture(o)->GetTBitmap();
         t.DrawObjectsTo(ObjectPicture(o), true, IEV_ALL, false);
         return std::string();
       }},
      {"TImageryView::Assign(the platform bitmap behind its picture)", TRole::Target, [](V& t, V& o) {
         ui::TBitmap* b = o.GetBitmap();
         if (!b) return std::string("no platform bitmap");
         t.Assign(b);
         return std::string();
       }},
      {"TImageryProc::ResampleToBitmap(its working bitmap)", TRole::Argument,
       [](V& t, V& o) { t.GetProc()->ResampleToBitmap(o.GetIEBitmap(), 3, 2, rfNone); return std::string(); }},
      {"TImageryProc::ResampleToBitmap(a layer's bitmap)", TRole::Argument,
       [](V& t, V& o) { t.GetProc()->ResampleToBitmap(o.GetLayer(1)->Bitmap, 3, 2, rfNone); return std::string(); }},
  };
  CheckRows<V>(MakeView, ViewState, rows);
}

// Handed its own picture as one from outside, the view keeps owning it: nothing else would free it.
// (Not a row of the table: there the view of the copy run would outlive the picture it was handed.)
TEST(SelfOperations, ExternalBitmapThatIsTheViewsOwn) {
  for (int layer : {0, 1}) {
    SCOPED_TRACE(layer);
    TMade<TImageryVect> v = MakeView();
    v->SetCurrentLayer(layer);
    const std::string before = ViewState(*v);
    v->SetExternalBitmap(v->GetLayer(layer)->Bitmap);
    EXPECT_TRUE(v->GetLayer(layer)->OwnsBitmap);
    EXPECT_EQ(v->GetIEBitmap(), v->GetLayer(layer)->Bitmap);
    EXPECT_EQ(ViewState(*v), before);
  }
}

// ---- streams ---------------------------------------------------------------------------------------

TEST(SelfOperations, MemoryStream) {
  using S = TIEMemoryStream;
  const auto make = [] {
    auto s = std::make_shared<S>();
    FillStream(*s);
    return s;
  };
  const std::vector<TRow<S>> rows = {
      {"CopyFrom(itself), all of it", TRole::Target, [](S& t, S& o) { return std::to_string(t.CopyFrom(o, 0)); }},
      {"CopyFrom(itself), from its position", TRole::Target,
       [](S& t, S& o) { return std::to_string(t.CopyFrom(o, kStreamBytes - kStreamPosition)); }},
      {"IECopyStream(itself)", TRole::Target, [](S& t, S& o) { return std::to_string(IECopyStream(t, o, 0)); }},
      {"CopyFrom(a view of its block)", TRole::Target, [](S& t, S& o) {
         TIEMemStream view(o.Memory(), o.Size());
         return std::to_string(t.CopyFrom(view, 0));
       }},
      {"CopyFrom(a reader buffered over it)", TRole::Target, [](S& t, S& o) {
         TIEBufferedReadStream reader(o, 4096, false);
         t.SetPosition(kStreamPosition);  // where it stood before the reader read ahead
         return std::to_string(t.CopyFrom(reader, 0));
       }},
      {"a compressing stream into it, CopyFrom(itself)", TRole::Target, [](S& t, S& o) {
         TZCompressionStream z(t, zcFastest);
         const int64_t n = z.CopyFrom(o, 0);
         z.Finish();
         return std::to_string(n);
       }},
  };
  CheckRows<S>(make, StreamState<S>, rows);
}

// A read-only stream over a caller's block, as a program's own memory stream class would be.
class TBlockView : public ui::TCustomMemoryStream {
 public:
  TBlockView(void* block, int64_t size) { SetPointer(block, size); }
  int32_t Write(const void*, int32_t) override { return 0; }
};

TEST(SelfOperations, PlatformMemoryStream) {
  using S = ui::TMemoryStream;
  const auto make = [] {
    auto s = std::make_shared<S>();
    FillStream(*s);
    return s;
  };
  const std::vector<TRow<S>> rows = {
      {"ui::TStream::CopyFrom(itself), all of it", TRole::Target, [](S& t, S& o) { return std::to_string(t.CopyFrom(&o, 0)); }},
      {"ui::TStream::CopyFrom(itself), from its position", TRole::Target,
       [](S& t, S& o) { return std::to_string(t.CopyFrom(&o, kStreamBytes - kStreamPosition)); }},
      {"ui::TStream::CopyFrom(a view of its block)", TRole::Target, [](S& t, S& o) {
         TBlockView view(o.Memory(), o.GetSize());
         return std::to_string(t.CopyFrom(&view, 0));
       }},
      {"ui::TMemoryStream::LoadFromStream(itself)", TRole::Target, [](S& t, S& o) { t.LoadFromStream(&o); return std::string(); }},
      {"ui::TMemoryStream::LoadFromStream(a view of its block)", TRole::Target, [](S& t, S& o) {
         TBlockView view(o.Memory(), o.GetSize());
         t.LoadFromStream(&view);
         return std::string();
       }},
      {"ui::TCustomMemoryStream::SaveToStream(itself), at its end", TRole::Argument, [](S& t, S& o) {
         // the block grows past where it can stay: the write moves it
         o.SetPosition(o.GetSize());
         t.SaveToStream(&o);
         return std::string();
       }},
  };
  CheckRows<S>(make, StreamState<S>, rows);
}

TEST(SelfOperations, FileStream) {
  using F = TFileOf<TIEWideFileStream>;
  const std::vector<TRow<F>> rows = {
      {"CopyFrom(itself)", TRole::Target, [](F& t, F& o) { return std::to_string(t.stream->CopyFrom(*o.stream, 0)); }},
      {"CopyFrom(a stream over its handle)", TRole::Target, [](F& t, F& o) {
         TIEHandleStream handle(o.stream->Handle());
         return std::to_string(t.stream->CopyFrom(handle, 0));
       }},
      {"CopyFrom(its file opened again)", TRole::Target, [](F& t, F& o) {
         TIEWideFileStream again(o.name, fmOpenRead | fmShareDenyNone);
         return std::to_string(t.stream->CopyFrom(again, 0));
       }},
      {"CopyFrom(its file opened again), appended at its end", TRole::Target, [](F& t, F& o) {
         // nothing read is written over: the copy goes in transfers, holding less than the file
         TIEWideFileStream again(o.name, fmOpenRead | fmShareDenyNone);
         t.stream->SetPosition(t.stream->GetSize());
         return CopiedWithHeldBelow(kBelowStreamBytes, [&] { return t.stream->CopyFrom(again, 0); });
       }},
  };
  CheckRows<F>([] { return MakeFileOf<TIEWideFileStream>("iestream"); }, [](F& f) { return StreamState(*f.stream); },
               rows);
}

// ---- GIF ------------------------------------------------------------------------------------------------

// Two 4 x 3 frames on a 6 x 3 screen: a global map of three colours, the second frame with a local
// map of its own at left 2.
TMade<TGIFImage> MakeGif() {
  auto gif = std::make_shared<TGIFImage>();
  gif->GlobalColorMap().LoadFromPalette({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}});
  for (int i = 0; i < 2; ++i) {
    auto frame = std::make_unique<TGIFSubImage>(gif.get());
    frame->SetFrameBounds(2 * i, 0, 4, 3);
    for (size_t p = 0; p < frame->Pixels().size(); ++p) frame->Pixels()[p] = uint8_t((p + size_t(i)) % 3);
    if (i == 1) frame->ColorMap().LoadFromPalette({{10, 20, 30}, {40, 50, 60}, {70, 80, 90}});
    gif->AddFrame(std::move(frame));
  }
  return gif;
}

std::string GifState(TGIFImage& gif) {
  std::string s = std::to_string(gif.Width()) + "x" + std::to_string(gif.Height()) + " g" +
                  Hex(gif.GlobalColorMap().Entries().data(), gif.GlobalColorMap().Entries().size() * sizeof(TGIFColor));
  for (int i = 0; i < gif.Images().Count(); ++i) {
    TGIFSubImage& f = gif.Images()[i];
    s += " F(" + std::to_string(f.Left()) + "," + std::to_string(f.Top()) + "," + std::to_string(f.Width()) + "," +
         std::to_string(f.Height()) + " ";
    // Pixels as colours: a frame whose map was rebuilt (sorted) shows the same picture.
    const TGIFPalette& colors = f.ActiveColorMap().Entries();
    for (uint8_t p : f.Pixels()) s += p < colors.size() ? Hex(&colors[p], sizeof(TGIFColor)) : "--";
    s += ")";
  }
  return s;
}

TEST(SelfOperations, Gif) {
  using G = TGIFImage;
  const std::vector<TRow<G>> rows = {
      {"TGIFImage::AddFrame(its composite)", TRole::Target,
       [](G& t, G& o) { return std::to_string(t.AddFrame(o.CompositeBitmap())); }},
      {"TGIFImage::Assign(its composite)", TRole::Target,
       [](G& t, G& o) { t.Assign(o.CompositeBitmap()); return std::string(); }},
      {"TGIFImage::Assign(itself)", TRole::Target, [](G& t, G& o) { t.Assign(static_cast<ui::TPersistent*>(&o)); return std::string(); }},
      {"TGIFSubImage::Assign(its image's composite)", TRole::Target,
       [](G& t, G& o) { t.Images()[1].Assign(static_cast<ui::TGraphic*>(o.CompositeBitmap())); return std::string(); }},
      {"TGIFSubImage::Assign(its image)", TRole::Target,
       [](G& t, G& o) { t.Images()[1].Assign(static_cast<ui::TGraphic*>(&o)); return std::string(); }},
      {"TGIFSubImage::Assign(itself)", TRole::Target,
       [](G& t, G& o) { t.Images()[1].Assign(o.Images()[1]); return std::string(); }},
      {"TGIFHeader::Assign(itself)", TRole::Target, [](G& t, G& o) { t.Header().Assign(o.Header()); return std::string(); }},
      {"TGIFHeader::Assign(its global map)", TRole::Target,
       [](G& t, G& o) { t.Header().Assign(static_cast<const TGIFColorMap&>(o.GlobalColorMap())); return std::string(); }},
      {"TGIFColorMap::Assign(itself)", TRole::Target,
       [](G& t, G& o) { t.Images()[1].ColorMap().Assign(o.Images()[1].ColorMap()); return std::string(); }},
  };
  CheckRows<G>(MakeGif, GifState, rows);
}

}  // namespace
