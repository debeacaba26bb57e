// The slide loop failed part-way, at every allocation, platform object, temporary file, write to it,
// handler call and cancel it reaches, and with the presentation application failing a slide's export:
// each failed run reaches the caller as an error or a cancel (the window then reports no success),
// leaves every slide it did not finish with its earlier run's bytes and every slide before with the
// whole new file, shows no progress for a slide whose file is not in place, leaves no temporary file
// and holds nothing it took.
#include <gtest/gtest.h>

#include <cstdio>

#include "slideloop_sweep.h"

using namespace app_test;

namespace {

// A raster format through the output file and the platform's encoder, one through the image
// library's own replacing writer, and both metafiles the application exports.
const Format kFormats[] = {{"PNG", ".png"}, {"TGA", ".tga"}, {"EMF", ".emf"}, {"WMF", ".wmf"}};


TEST_F(SlideLoopFaults, EveryFaultPointLeavesEachSlideOldOrWhole) {
  const TFaultKind kinds[] = {TFaultKind::Allocation, TFaultKind::PlatformObject, TFaultKind::TempFile,
                              TFaultKind::TempWrite,  TFaultKind::Handler,        TFaultKind::Abort};
  for (const Format& f : kFormats) {
    Use(f);
    ASSERT_EQ(whole_.size(), size_t(kSlides));
    for (int i = 0; i < kSlides; ++i) ASSERT_GT(whole_[size_t(i)].size(), 8u) << f.key << " slide " << i + 1;
    for (TFaultKind kind : kinds) {
      int found = 0;
      const long points = Sweep(kind, found);
      ASSERT_GE(points, 0) << "the fault harness could not be installed";
      ::testing::Test::RecordProperty(std::string(f.key) + ", " + tq::FaultKindName(kind), int(points));
      std::fprintf(stderr, "## %s, %s: %ld points\n", f.key, tq::FaultKindName(kind), points);
      if (found > 3) return;
    }
  }
}

// JPEG and TIFF slides, whose encoders are the platform's, with the output file cut short at its
// writes (a full disk) and memory refused at its allocations: the platform's encoders never see
// the failing file, and the run fails in the program with the rule kept.
TEST_F(SlideLoopFaults, PlatformEncodedSlidesCutShortLeaveEachSlideOldOrWhole) {
  const Format formats[] = {{"TIFF", ".tif"}, {"JPEG", ".jpg"}};
  const TFaultKind kinds[] = {TFaultKind::TempWrite, TFaultKind::Allocation};
  for (const Format& f : formats) {
    Use(f);
    for (int i = 0; i < kSlides; ++i) ASSERT_GT(whole_[size_t(i)].size(), 8u) << f.key << " slide " << i + 1;
    for (TFaultKind kind : kinds) {
      int found = 0;
      const long points = Sweep(kind, found);
      ASSERT_GE(points, 0) << "the fault harness could not be installed";
      EXPECT_GT(points, 0) << f.key << ", " << tq::FaultKindName(kind) << ": no point reached";
      std::fprintf(stderr, "## %s, %s: %ld points\n", f.key, tq::FaultKindName(kind), points);
      if (found > 3) return;
    }
  }
}

// The application fails slide k's export, before writing or with a file cut short: the run raises,
// slides before k have their new files, k and after keep the earlier run's.
TEST_F(SlideLoopFaults, TheApplicationFailingSlideKLeavesItAndLaterSlidesOld) {
  for (const Format& f : kFormats) {
    Use(f);
    for (const wchar_t* control : {L"FailExportAt", L"FailExportWritingAt"}) {
      for (int k = 1; k <= kSlides; ++k) {
        SCOPED_TRACE(std::string(f.key) + ", " + Narrow(control) + " " + std::to_string(k));
        Prepare();
        SetControl(control, DWORD(k));
        Outcome o;
        const tq::THeldLevels held = tq::HeldLevels();
        Run(nullptr, &o);
        SetControl(control, 0);
        EXPECT_EQ(tq::HeldLevels().PlatformObjects, held.PlatformObjects);
        EXPECT_EQ(tq::HeldLevels().TemporaryFiles, held.TemporaryFiles);
        Classify(o);
        EXPECT_TRUE(o.raised);
        Check(o);
        for (int i = 0; i < kSlides; ++i)
          EXPECT_STREQ(SlideName(o.slides[i]), SlideName(i + 1 < k ? Slide::New : Slide::Old)) << "slide " << i + 1;
      }
    }
  }
}

}  // namespace
