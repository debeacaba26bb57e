// The processing component's operations that change the picture's own pixels (conversions, fills,
// mirrors, a selection put back) and those that scale to the present size, failed part-way over
// pictures of every source format kept in memory, in a temporary file (where every row view is a heap
// block of its own) and in a platform bitmap: each failed run leaves the picture, its alpha and palette
// and the undo and redo stacks as they were, or whole as the operation makes them, and what a handler
// raised reaches the caller.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "faultsample.h"
#include "ierotate.h"
#include "picturestate.h"
#include "procrigs.h"

namespace {

using namespace procfaults;

// Points beyond these many are sampled: the rows below spend their time on many pictures instead,
// fewer points on each source format than on each holder.
constexpr long kHolderPoints = 16;
constexpr long kFormatPoints = 6;

// Each holder, with a 24-bit picture and its alpha channel.
const std::vector<Source> kHolders = {
    {Holder::Memory, ie24RGB, true}, {Holder::TempFile, ie24RGB, true}, {Holder::Platform, ie24RGB, true}};

// The other source formats, kept where a large picture lives: in a temporary file.
const std::vector<Source> kFormats = {
    {Holder::TempFile, ie1g, false},
    {Holder::TempFile, ie8p, false},
    {Holder::Platform, ie8p, false},
    {Holder::TempFile, ie8g, false},
    {Holder::TempFile, ie16g, false},
    {Holder::TempFile, ie32RGB, true},
    {Holder::TempFile, ieCMYK, false},
    // the format gate's conversion with no undo snapshot to restore from
    {Holder::Memory, ie16g, false, false},
    {Holder::TempFile, ieCMYK, true, false},
};

struct Row {
  Op op;
  bool formats;  // swept over every source format too (one row of each road through the format gate)
  bool changes = true;  // un-faulted, the operation changes the picture or its destination
};

// A row's name in GoogleTest's messages.
void PrintTo(const Row& row, std::ostream* os) { *os << row.op.name; }

const Row kInPlaceOps[] = {
    {{"ConvertTo 2", [](Rig& r) { return r.Proc.ConvertTo(2, true); }, true}, false},
    {{"ConvertTo 16", [](Rig& r) { return r.Proc.ConvertTo(16, false); }, true}, true},
    {{"ConvertToPalette 4", [](Rig& r) { return r.Proc.ConvertToPalette(4, kFourColours, false); }, true}, false},
    {{"ConvertToGray", [](Rig& r) { r.Proc.ConvertToGray(); return true; }, false}, true},
    {{"Fill", [](Rig& r) { r.Proc.Fill(TIERGB{1, 2, 3}); return true; }, false}, true},
    {{"Clear", [](Rig& r) { r.Proc.Clear(); return true; }, false}, false},
    {{"Flip, horizontal", [](Rig& r) { return IEFlip(r.Picture(), faHorizontal); }, true}, true},
    {{"Flip, vertical", [](Rig& r) { return IEFlip(r.Picture(), faVertical); }, true}, false},
    // the present size asked for by 0 and by a side kept in proportion: nothing to do
    {{"Resample, present size", [](Rig& r) { return r.Proc.Resample(0, 0, rfTriangle); }, true}, false, false},
    {{"Resample, present size in proportion", [](Rig& r) { return r.Proc.Resample(-1, 16, rfTriangle); }, true}, false,
     false},
    // a copy of the picture into the destination
    {{"ResampleToBitmap, present size",
      [](Rig& r) { r.Proc.ResampleToBitmap(&r.Dest, 0, 0, rfTriangle); return true; }, false}, false},
    // scaled aside: a raising progress handler's exception reaches the caller
    {{"Resample, filtered", [](Rig& r) { return r.Proc.Resample(40, -1, rfTriangle); }, true}, false},
    {{"ResampleToBitmap", [](Rig& r) { r.Proc.ResampleToBitmap(&r.Dest, 11, 7, rfTriangle); return true; }, false}, false},
};

// The un-faulted run on each rig changes the picture or the destination: a row whose operation
// became a no-op would pass whatever the faults did.
void ExpectChangesThePicture(const Op& op, const NamedRigs& rigs) {
  auto picture = [](Rig& r) { return tq::PictureOf(r.Picture()) + " | dest " + tq::PictureOf(&r.Dest); };
  for (const auto& [name, make] : rigs) {
    std::unique_ptr<Rig> rig = make();
    if (op.prepare) op.prepare(*rig);
    const std::string before = picture(*rig);
    op.run(*rig);
    EXPECT_NE(picture(*rig), before) << name << ": the operation changed nothing";
  }
}

class InPlaceOps : public ::testing::TestWithParam<Row> {};

TEST_P(InPlaceOps, EveryFaultKeepsThePictureWhole) {
  const Row& row = GetParam();
  if (row.changes) ExpectChangesThePicture(row.op, BitmapRigs(kHolders));
  SweepAll(row.op, BitmapRigs(kHolders), kHolderPoints);
  if (row.formats && !::testing::Test::HasFailure()) SweepAll(row.op, BitmapRigs(kFormats), kFormatPoints);
}

INSTANTIATE_TEST_SUITE_P(Proc, InPlaceOps, ::testing::ValuesIn(kInPlaceOps),
                         [](const ::testing::TestParamInfo<Row>& info) { return tq::FaultTestName(info.param.op.name); });

// A picture smaller than 2 x 2 is cleared before its canvas grows, as one operation.
TEST(ImageResizeOfOnePixel, EveryFaultKeepsThePictureWhole) {
  std::vector<Source> pictures;
  for (Holder h : {Holder::Memory, Holder::TempFile, Holder::Platform}) {
    Source p{h, ie24RGB, true};
    p.Width = p.Height = 1;
    pictures.push_back(p);
  }
  SweepAll({"ImageResize", [](Rig& r) { r.Proc.ImageResize(30, 12, 1, 2); return true; }, false},
           BitmapRigs(pictures), kHolderPoints);
}

// A selection's box worked on aside and put back, the format gate converting the picture first; the
// selection itself (mask and polygon) stays as it was.

class SelectionOpsOnDisk : public ::testing::TestWithParam<Op> {};

TEST_P(SelectionOpsOnDisk, EveryFaultKeepsThePictureWhole) {
  const NamedRigs rigs = {
      {"temporary file, 24-bit, undo on", [] { return std::unique_ptr<Rig>(new ViewRig(true, ie24RGB, Holder::TempFile)); }},
      {"temporary file, 48-bit, undo off", [] { return std::unique_ptr<Rig>(new ViewRig(false, ieRGB48, Holder::TempFile)); }},
      {"memory, grey 16, undo off", [] { return std::unique_ptr<Rig>(new ViewRig(false, ie16g)); }},
      {"memory, 24-bit, undo on, ellipse and rectangle selected",
       [] { return std::unique_ptr<Rig>(new ViewRig(true, ie24RGB, Holder::Memory, Selection::EllipseAndRectangle)); }}};
  // (grey made grey again is the picture it was: the 24-bit rigs show the work)
  ExpectChangesThePicture(GetParam(), {rigs[0], rigs[3]});
  SweepAll(GetParam(), rigs, kFormatPoints);
}

INSTANTIATE_TEST_SUITE_P(Proc, SelectionOpsOnDisk, ::testing::ValuesIn(kSelectionOps),
                         [](const ::testing::TestParamInfo<Op>& info) { return tq::FaultTestName(info.param.name); });

// A progress handler that lowers the undo limit to 0 while the operation runs: the entry the operation
// took is not stacked, and the entries stacked before go with the limit.
TEST(UndoLimit, LoweredToNothingDuringAnOperation) {
  struct Case {
    const char* name;
    int stacked;  // entries on the stack before
    std::function<void(TImageryProc&)> run;
  };
  const Case kCases[] = {
      {"Fill, empty stack", 0, [](TImageryProc& p) { p.Fill(TIERGB{9, 9, 9}); }},
      {"Fill, two entries", 2, [](TImageryProc& p) { p.Fill(TIERGB{9, 9, 9}); }},
      {"ConvertToGray, one entry", 1, [](TImageryProc& p) { p.ConvertToGray(); }},
      {"Resample, one entry", 1, [](TImageryProc& p) { p.Resample(12, 8, rfTriangle); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TImageryProc proc(true);
    proc.SetUndoLimitValue(3);
    TIEBitmap* b = proc.GetWorkingBitmap();
    b->Allocate(24, 16, ie24RGB);
    Pattern(b);
    for (int i = 0; i < c.stacked; ++i) proc.PushUndoCaptioned("earlier", ieuImage);
    ASSERT_EQ(proc.UndoEntryCount(), c.stacked);
    proc.OnProgress = [&](void*, int) { proc.SetUndoLimitValue(0); };
    c.run(proc);
    EXPECT_EQ(proc.UndoEntryCount(), 0);
  }
}

// A progress handler that raises while the work is under way stops the operation, whether it works on
// the picture itself or makes its result aside: the exception reaches the caller, progress is not told
// again, one finish notice is sent, and the picture, its alpha, the destination and the undo stacks are
// as they were.
struct ProgressStop : std::runtime_error {
  ProgressStop() : std::runtime_error("stopped by the application") {}
};

TEST(ProgressRaising, StopsTheOperationWithThePictureAsItWas) {
  const Op kOps[] = {
      {"ConvertToGray", [](Rig& r) { r.Proc.ConvertToGray(); return true; }, false},
      {"Fill", [](Rig& r) { r.Proc.Fill(TIERGB{1, 2, 3}); return true; }, false},
      {"Resample, nearest", [](Rig& r) { return r.Proc.Resample(13, 9, rfNone); }, true},
      {"Resample, filtered", [](Rig& r) { return r.Proc.Resample(40, -1, rfTriangle); }, true},
      {"Resample, area", [](Rig& r) { return r.Proc.Resample(6, 4, rfBilinear); }, true},
      {"ResampleToBitmap", [](Rig& r) { r.Proc.ResampleToBitmap(&r.Dest, 11, 7, rfTriangle); return true; }, false},
      {"Rotate, right angle", [](Rig& r) { return r.Proc.Rotate(false, 0, -1, 90); }, true},
      {"Rotate, antialiased", [](Rig& r) { return r.Proc.Rotate(true, 1, 0x00FF00, 30); }, true},
      {"Rotate, sheared", [](Rig& r) { return r.Proc.Rotate(true, 0, -1, -17); }, true},
      {"ConvertTo 16", [](Rig& r) { return r.Proc.ConvertTo(16, false); }, true},
      {"ConvertToPalette 4", [](Rig& r) { return r.Proc.ConvertToPalette(4, kFourColours, false); }, true},
  };
  for (const Op& op : kOps)
    for (const Holder where : {Holder::Memory, Holder::TempFile}) {
      SCOPED_TRACE(std::string(op.name) + ", " + HolderName(where));
      BitmapRig rig(Source{where});
      const std::string before = rig.State();
      int told = 0;
      rig.Proc.OnProgress = [&told](void*, int percent) {
        ++told;
        if (percent < 100) throw ProgressStop();
      };
      bool raised = false;
      try {
        op.run(rig);
      } catch (const ProgressStop&) {
        raised = true;
      }
      EXPECT_TRUE(raised) << "the handler's exception did not reach the caller";
      EXPECT_EQ(told, 1) << "progress told after the handler raised";
      EXPECT_EQ(rig.Finished, 1) << "finish notices";
      EXPECT_EQ(rig.State(), before);
    }
}

// The operations whose result is made aside and takes the picture's place.
const Op kTakingOps[] = {
    {"Clear", [](Rig& r) { r.Proc.Clear(); return true; }, false},
    {"Fill", [](Rig& r) { r.Proc.Fill(TIERGB{1, 2, 3}); return true; }, false},
    {"ConvertTo 16", [](Rig& r) { return r.Proc.ConvertTo(16, false); }, true},
    {"Flip", [](Rig& r) { return IEFlip(r.Picture(), faHorizontal); }, true},
    {"Resample", [](Rig& r) { return r.Proc.Resample(40, -1, rfTriangle); }, true},
    {"ImageResize", [](Rig& r) { r.Proc.ImageResize(30, 20, 1, 1); return true; }, false},
    {"Rotate", [](Rig& r) { return r.Proc.Rotate(false, 0, -1, 90); }, true},
};

// A result made in a temporary file still has its last row view to write back when it takes the
// picture's place: a disk that fills then fails the operation with the picture as it was, and never
// raises at a later read of the picture. Every write the operation and the read pass is refused in turn.
TEST(TemporaryFileResult, AFullDiskFailsTheOperationNotALaterRead) {
  const Source picture{Holder::TempFile, ie24RGB, true};
  // the state read through read-only views: only the operation's own writes, and those it left to be
  // done, pass the armed points
  const auto read = [](Rig& r) {
    TIEBitmap* b = r.Picture();
    TIEScopedRowAccess pixels(b, iraRead);
    TIEScopedRowAccess alpha(b->AlphaPresent() ? b->GetAlphaChannel() : nullptr, iraRead);
    return r.State();
  };
  for (const Op& op : kTakingOps) {
    SCOPED_TRACE(op.name);
    std::string old, done;
    long points;
    {
      BitmapRig rig(picture);
      old = read(rig);
      tq::TFaultScope count(TFaultKind::TempWrite, -1);
      ASSERT_TRUE(count.Armed());
      op.run(rig);
      done = read(rig);
      points = count.Points();
    }
    ASSERT_NE(done, old);
    const tq::TFaultSample sample(op.name, points);
    for (long n : sample) {
      SCOPED_TRACE("write " + sample.Trace(n));
      BitmapRig rig(picture);
      bool reported = true, raised = false, readRaised = false;
      std::string state;
      {
        tq::TFaultScope fault(TFaultKind::TempWrite, n);
        try {
          reported = op.run(rig);
        } catch (const std::exception&) {
          raised = true;
        }
        try {
          state = read(rig);
        } catch (const std::exception&) {
          readRaised = true;
        }
      }
      EXPECT_FALSE(readRaised) << "the refused write surfaced at a later read of the picture";
      if (readRaised) break;
      if (state == done) continue;
      EXPECT_EQ(state, old);
      if (op.reportsFailure) EXPECT_TRUE(!reported || raised) << "a failure reported as success";
    }
  }
}

// The picture's own way of turning to 1-bit stays through every operation whose result takes its place.
TEST(TakenResult, KeepsThePicturesBlackWhiteMethod) {
  for (const Source& p : kHolders) {
    for (const Op& op : kTakingOps) {
      SCOPED_TRACE(std::string(op.name) + ", " + p.Name());
      BitmapRig rig(p);
      rig.Picture()->BlackWhiteMethod = 0;
      ASSERT_TRUE(op.run(rig) || !op.reportsFailure);
      EXPECT_EQ(rig.Picture()->BlackWhiteMethod, 0);
    }
  }
}

// Undo from a snapshot kept in memory or in a temporary file, every allocation, file and write refused in
// turn: a restore or redo snapshot refused raises EIEUndoRefused and stacks no redo entry (the undo
// entry is then no redo of anything), the picture and both stacks as they were; a refusal is never
// passed over in silence.
struct UndoRig {
  TImageryProc Proc{true};
  TIEBitmap* Picture;
  int Finished = 0, Completed = 0;
  explicit UndoRig(TIELocation storage) : Picture(Proc.GetWorkingBitmap()) {
    Proc.SetUndoLimitValue(3);
    Proc.UndoStorage = storage;
    Picture->Allocate(24, 16, ie24RGB);
    Pattern(Picture);
    Proc.Fill(TIERGB{9, 8, 7});
    Proc.OnProgress = [this](void*, int percent) { Completed += percent == 100; };
    Proc.OnFinishWork = [this](void*) { ++Finished; };
  }
  // the picture and both stacks whole: each entry's caption and what it restores
  std::string State() { return tq::PictureOf(Picture) + " | " + tq::UndoStacksOf(Proc); }
};

TEST(Undo, ARefusedRestoreIsReportedAndStacksNoRedo) {
  struct Case {
    const char* name;
    TIELocation storage;
    std::vector<TFaultKind> kinds;
  };
  const Case kCases[] = {
      {"memory", ieMemory, {TFaultKind::Allocation, TFaultKind::AllocationNoFallback}},
      {"temporary file", ieTempFile, {TFaultKind::Allocation, TFaultKind::TempWrite, TFaultKind::TempFile}},
  };
  for (const Case& c : kCases) {
    tq::TFaultSweep<UndoRig> sweep;
    sweep.Make = [&c] { return std::make_unique<UndoRig>(c.storage); };
    sweep.Run = [](UndoRig& r) {
      try {
        r.Proc.Undo(true);
      } catch (const EIEUndoRefused&) {
        return false;
      }
      return true;
    };
    sweep.ChangesState = true;
    sweep.ReportsFailure = true;
    sweep.MayRaise = false;  // but as EIEUndoRefused, which Run reports
    sweep.SweepKinds(c.name, c.kinds);
  }
}

// A view's handler told of the result raises: the result and its undo entry stay, the work ends once,
// and the handler's exception reaches the caller.
struct ViewHandlerError : std::runtime_error {
  ViewHandlerError() : std::runtime_error("view handler") {}
};

TEST(ViewHandlerAfterTheResult, ReachesTheCallerWithTheOperationDone) {
  const Op kOps[] = {
      {"Clear", [](Rig& r) { r.Proc.Clear(); return true; }, false},
      {"Fill", [](Rig& r) { r.Proc.Fill(TIERGB{1, 2, 3}); return true; }, false},
      {"ConvertTo 16", [](Rig& r) { return r.Proc.ConvertTo(16, false); }, true},
      {"Resample", [](Rig& r) { return r.Proc.Resample(40, -1, rfTriangle); }, true},
      {"ImageResize", [](Rig& r) { r.Proc.ImageResize(30, 20, 1, 1); return true; }, false},
      {"Rotate", [](Rig& r) { return r.Proc.Rotate(false, 0, -1, 90); }, true},
      {"Crop", [](Rig& r) { return r.Proc.CropRect(TIERect{2, 2, 10, 9}); }, true},
  };
  for (const Op& op : kOps) {
    SCOPED_TRACE(op.name);
    ViewRig plain(true, ie24RGB);
    ASSERT_TRUE(op.run(plain));
    ViewRig rig(true, ie24RGB);
    rig.View->OnImageChange = ui::TNotifyEvent([](ui::TObject*) { throw ViewHandlerError(); });
    EXPECT_THROW(op.run(rig), ViewHandlerError);
    EXPECT_EQ(rig.State(), plain.State());
    EXPECT_EQ(rig.Finished, 1);
  }
}

// The component's own working bitmap handed back to it stays alive and its own.
TEST(AttachedBitmap, TheComponentsOwnBitmapStays) {
  TImageryProc proc;
  TIEBitmap* own = proc.GetWorkingBitmap();
  own->Allocate(24, 16, ie24RGB);
  Pattern(own);
  const std::string before = tq::PictureOf(own);
  proc.SetAttachedIEBitmap(own);
  ASSERT_EQ(proc.GetWorkingBitmap(), own);
  EXPECT_EQ(tq::PictureOf(own), before);
  proc.Fill(TIERGB{5, 6, 7});
  EXPECT_TRUE(IESameRGB(own->GetRGB(3, 3), TIERGB{5, 6, 7}));
}

}  // namespace
