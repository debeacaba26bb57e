// The fixtures of the processing component's fault sweeps: a component over a picture kept in memory,
// in a temporary file or in a platform bitmap, of any source format, or over a view with a selection;
// its handlers count what they see and raise at the armed handler point.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "failingalloc.h"
#include "faultsweep.h"
#include "iebitmap.h"
#include "ieplatformbitmap.h"
#include "ieutils.h"
#include "imageryproc.h"
#include "imageryview.h"
#include "picturestate.h"
#include "refusedblockwarmup.h"
#include "scopedvalue.h"
#include "undostate.h"
#include "../view_faults/viewstate.h"
#include "uibitmap.h"
#include "workerwarmup.h"

namespace procfaults {

using tq::TFaultKind;

inline const std::vector<TFaultKind> kKinds = {TFaultKind::Allocation, TFaultKind::PlatformObject,
                                               TFaultKind::TempFile, TFaultKind::Handler};

// Where the working bitmap keeps its pixels. Platform: a bitmap of the user-interface library, which
// exchanges its pixels with a result whole; FixedPlatform: a plain DIB section, which cannot, and so
// takes a result by copying it in.
enum class Holder { Memory, TempFile, Platform, FixedPlatform };

inline const char* HolderName(Holder h) {
  return h == Holder::Memory     ? "memory"
         : h == Holder::TempFile ? "temporary file"
         : h == Holder::Platform ? "platform bitmap"
                                 : "platform bitmap that copies results in";
}

inline const char* FormatName(TIEPixelFormat f) {
  switch (f) {
    case ie1g: return "1-bit";
    case ie8p: return "palette";
    case ie8g: return "grey 8";
    case ie16g: return "grey 16";
    case ie24RGB: return "24-bit";
    case ie32RGB: return "32-bit";
    case ieCMYK: return "CMYK";
    case ieRGB48: return "48-bit";
    default: return "other";
  }
}

// A processing component with handlers that count what they see and raise at the armed handler point.
struct Rig {
  TImageryProc Proc;
  TIEBitmap Dest;  // ResampleToBitmap's destination, with a picture of its own
  int Finished = 0, Completed = 0;
  bool HandlerRaised = false;  // a handler raised at the armed point

  explicit Rig(bool undo) : Proc(undo) {
    Dest.Allocate(5, 4, ie24RGB);
    Dest.Fill(0x00336699);
    Proc.SetUndoLimitValue(3);
    Proc.UndoStorage = ieMemory;
    Proc.OnProgress = [this](void*, int percent) {
      if (percent == 100) ++Completed;
      Raise();
    };
    Proc.OnFinishWork = [this](void*) {
      ++Finished;
      Raise();
    };
    Proc.OnSaveUndo = [this](void*, TIEUndoSource) { Raise(); };
  }
  virtual ~Rig() = default;
  virtual TIEBitmap* Picture() = 0;

  void Raise() {
    try {
      tq::RaiseAtHandlerFault();
    } catch (const tq::THandlerFault&) {
      HandlerRaised = true;
      throw;
    }
  }

  // The picture (pixels, palette, alpha), ResampleToBitmap's destination and both stacks (kinds,
  // captions and what each entry restores).
  virtual std::string State() {
    return tq::PictureOf(Picture()) + " | dest " + tq::PictureOf(&Dest) + " | " + tq::UndoStacksOf(Proc);
  }
};

// A pattern of colours with an alpha channel that is opaque on the left and varies on the right.
inline void Pattern(TIEBitmap* b) {
  for (int y = 0; y < b->GetImageHeight(); ++y)
    for (int x = 0; x < b->GetImageWidth(); ++x) {
      b->SetRGB(x, y, TIERGB{uint8_t(x * 10), uint8_t(y * 15), uint8_t(x * y)});
      b->SetAlphaAt(x, y, uint8_t(x < 12 ? 255 : 40 + 8 * y));
    }
}

// The picture a rig starts from: where it is kept, its format, its alpha channel, its size.
struct Source {
  Holder Where = Holder::Memory;
  TIEPixelFormat Format = ie24RGB;
  bool Alpha = true;
  bool Undo = true;  // AutoUndo, with one entry stacked
  int Width = 24, Height = 16;

  std::string Name() const {
    std::string n = std::string(HolderName(Where)) + ", " + FormatName(Format);
    if (Alpha) n += " with alpha";
    if (Width != 24 || Height != 16) n += ", " + std::to_string(Width) + " x " + std::to_string(Height);
    return n + (Undo ? "" : ", undo off");
  }
};

// The pattern in `p`'s format (and alpha when asked for), in memory.
inline void PatternIn(TIEBitmap& b, const Source& p) {
  b.Allocate(p.Width, p.Height, ie24RGB);
  Pattern(&b);
  if (!p.Alpha) b.DiscardAlphaChannel(false);
  if (p.Format != ie24RGB) b.SetPixelFormat(p.Format);
}

// Over a caller's bitmap with the pattern, kept where `p` says (a platform bitmap as a default view
// keeps its picture), undo as it says with one entry stacked.
struct BitmapRig : Rig {
  ui::TBitmap* Shown = nullptr;
  std::unique_ptr<TIETBitmapAdapter> Adapter;
  std::unique_ptr<TIEDIBSectionBitmap> Section;
  TIEBitmap Bitmap;

  explicit BitmapRig(const Source& p) : Rig(p.Undo) {
    if (p.Where == Holder::Platform) {
      Shown = new ui::TBitmap();
      Adapter.reset(new TIETBitmapAdapter(Shown));
      Adapter->SetPixelFormat(iepf24bit);
      Adapter->SetSize(p.Width, p.Height);
      Bitmap.AttachTBitmap(Adapter.get(), true);
    } else if (p.Where == Holder::FixedPlatform) {
      Section.reset(new TIEDIBSectionBitmap());
      Section->SetPixelFormat(iepf24bit);
      Section->SetSize(p.Width, p.Height);
      Bitmap.AttachTBitmap(Section.get(), true);
    } else if (p.Where == Holder::TempFile) {
      Bitmap.SetMemoryThreshold(0);
    }
    if (p.Format == ie24RGB && p.Alpha && p.Where != Holder::TempFile) {
      // drawn in place, where it is kept
      if (p.Where == Holder::Memory) Bitmap.Allocate(p.Width, p.Height, ie24RGB);
      Pattern(&Bitmap);
    } else {
      TIEBitmap source;
      PatternIn(source, p);
      Bitmap.Assign(&source);
    }
    EXPECT_EQ(Bitmap.GetLocation(), p.Where == Holder::Memory     ? ieMemory
                                     : p.Where == Holder::TempFile ? ieTempFile
                                                                   : ieTBitmap);
    EXPECT_EQ(Bitmap.GetImageWidth(), p.Width);
    EXPECT_EQ(Bitmap.AlphaPresent(), p.Alpha);
    EXPECT_EQ(Bitmap.PlatformImageExchanges(), p.Where == Holder::Platform);
    Proc.SetAttachedIEBitmap(&Bitmap);
    Proc.PushUndoCaptioned("earlier", ieuImage);
  }
  ~BitmapRig() override {
    Proc.SetAttachedIEBitmap(nullptr);
    Bitmap.FreeStorage(true);
    Adapter.reset();
    Section.reset();
    if (Shown) Shown->Free();
  }
  TIEBitmap* Picture() override { return &Bitmap; }
};

// The selection a view rig holds: a rectangle, or an ellipse (a polygon of many points) with a
// rectangle added to it as a second polygon.
enum class Selection { Rectangle, EllipseAndRectangle };

// Over a view with a selection, its picture in memory or in a temporary file (a view keeps its pixels
// in memory or on disk, not in a platform bitmap); undo as asked, the picture in `format`.
struct ViewRig : Rig {
  TImageryView* View;

  ViewRig(bool undo, TIEPixelFormat format, Holder where = Holder::Memory, Selection selection = Selection::Rectangle)
      : Rig(undo), View(ui::New<TImageryView>(nullptr)) {
    View->SetLegacyBitmapValue(false);
    TIEBitmap* b = View->GetIEBitmap();
    if (where == Holder::TempFile) b->SetMemoryThreshold(0);
    b->Allocate(24, 16, ie24RGB);
    Pattern(b);
    if (format != ie24RGB) b->SetPixelFormat(format);
    EXPECT_EQ(b->GetLocation(), where == Holder::TempFile ? ieTempFile : ieMemory);
    View->UpdateView();
    View->SetSelectionBase(iesbBitmap);
    if (selection == Selection::Rectangle) {
      View->SelectRect(3, 2, 15, 10, 0);
    } else {
      View->SelectEllipse(9, 8, 6, 5, 0);
      View->SelectRect(17, 1, 22, 6, 1);
    }
    Proc.SetAttachedImageryValue(View);
  }
  // with the selection's mask and polygon, which an operation on the selection must keep
  std::string State() override { return Rig::State() + tq::SelectionOf(View); }
  ~ViewRig() override {
    Proc.SetAttachedImageryValue(nullptr);
    View->Free();
  }
  TIEBitmap* Picture() override { return View->GetIEBitmap(); }
};

struct Op {
  const char* name;
  std::function<bool(Rig&)> run;  // false: the operation reported a failure
  bool reportsFailure;            // the operation has a result that says so
  std::function<void(Rig&)> prepare = nullptr;  // un-faulted, before the state is taken
};

// A row's name in GoogleTest's messages.
inline void PrintTo(const Op& op, std::ostream* os) { *os << op.name; }

using MakeRig = std::function<std::unique_ptr<Rig>()>;
using NamedRigs = std::vector<std::pair<std::string, MakeRig>>;

// A palette of four colours, for ConvertToPalette.
inline TIERGB kFourColours[] = {{0, 0, 0}, {255, 255, 255}, {200, 30, 30}, {20, 40, 220}};

// The operations on a view's selection: the work copy of the selected box, and the format gate that
// converts the whole picture before it.
inline const Op kSelectionOps[] = {
    {"ConvertToGray", [](Rig& r) { r.Proc.ConvertToGray(); return true; }, false},
    {"Fill", [](Rig& r) { r.Proc.Fill(TIERGB{200, 10, 30}); return true; }, false},
};

// Rigs over each picture.
inline NamedRigs BitmapRigs(const std::vector<Source>& pictures) {
  NamedRigs rigs;
  for (const Source& p : pictures) rigs.push_back({p.Name(), [p] { return std::unique_ptr<Rig>(new BitmapRig(p)); }});
  return rigs;
}

// The sweep of op over one rig. Beyond what the sweep compares, what a handler raised at the armed
// point reaches the caller: an operation never turns it into a plain failure.
inline tq::TFaultSweep<Rig> SweepOf(const Op& op, const MakeRig& make) {
  tq::TFaultSweep<Rig> sweep;
  sweep.Make = [&op, make] {
    std::unique_ptr<Rig> rig = make();
    if (op.prepare) op.prepare(*rig);
    rig->Finished = rig->Completed = 0;
    return rig;
  };
  sweep.Run = [&op](Rig& r) {
    bool ok;
    try {
      ok = op.run(r);
    } catch (const tq::THandlerFault&) {
      throw;
    } catch (...) {
      EXPECT_FALSE(r.HandlerRaised) << "a handler's exception was replaced by another";
      throw;
    }
    EXPECT_FALSE(r.HandlerRaised) << "a handler's exception was lost";
    return ok;
  };
  sweep.ReportsFailure = op.reportsFailure;
  return sweep;
}

// Runs every fault kind over op on each rig (points beyond sampleUpTo sampled); the fault points
// reached are recorded per kind.
inline void SweepAll(const Op& op, const NamedRigs& rigs, long sampleUpTo = tq::kFaultPointsPerSweep) {
  {
    // a refused block falls back to a temporary file: the names' generator is made on first use
    TIEBitmap file;
    file.SetMemoryThreshold(0);
    file.Allocate(4, 4, ie24RGB);
    file.GetRowAddress(0);
    // and a block of global memory given back takes the lock of the block kept for reuse
    IEAutoFree(IEAutoAlloc(uint64_t(2) << 20));
  }
  tq::ThrowOnceOnEveryWorker();
  tq::RefuseABlockOnce();
  for (const auto& [name, make] : rigs) {
    tq::TFaultSweep<Rig> sweep = SweepOf(op, make);
    sweep.SampleUpTo = sampleUpTo;
    const std::string what = std::string(op.name) + ", " + name;
    if (!sweep.SweepKinds(what, kKinds)) return;
    // memory out with nothing to fall back on: a pixel block refused is not had in row segments or on disk
    tq::ScopedValue<bool> segments(IERowSegmentFallback, false);
    if (!sweep.SweepKinds(what, {TFaultKind::AllocationNoFallback})) return;
  }
}

}  // namespace procfaults
