// The formats the plain format sweeps (iofaults_test.cpp) leave out, failed part-way as those are:
// readers without a writer here (cursors, DICOM, camera RAW, headerless raw samples), fax pages and
// pages with annotation marks, loaded and saved, and a page inserted into a DCX document. A failed
// load keeps the old picture with its parameters (metadata, marks and thumbnail among them), a failed
// save the old file; a whole one gives the whole result; nothing is held afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "faultsweep.h"
#include "hostenv.h"
#include "ieimagingannot.h"
#include "iofaults_rig.h"
#include "pcxfilter.h"
#include "../codecs_raw/dngfixture.h"
#include "../io/iotest_util.h"

namespace {

using namespace iofaults;
using tq::TFaultKind;

std::wstring WPath(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The fixtures of tools/format_fixtures.sh, made once for the program from the rows' picture.
bool HostFixtures() {
  static int made = -1;
  if (made < 0) {
    TIEBitmap b;
    Picture(b, false);
    made = iotest::WritePPM(b, tq::WorkFile("picture.ppm")) &&
           tq::RunHost("sh \"$TQ_SOURCE_DIR/tests/io_faults/tools/format_fixtures.sh\"") == 0;
  }
  return made == 1;
}

struct LoadCase {
  const char* name;
  TIEFileFormatCode type;
  const char* file;  // in the work folder
  int width, height;
  int marks;  // annotation marks the load gives
  bool platformKind = false;  // platform objects are refused too (a mark's image is drawn into one)
  bool planar = false;  // raw samples: all rows of each channel in turn
};

// The camera RAW file is the raw reader's own DNG fixture (a colour-filter mosaic), written here; its
// decoder library is built with the checks of the allocations it left unchecked, so memory is refused
// inside it as on our side.
const LoadCase kLoadCases[] = {
    {"Cursor", iffCUR, "fixture.cur", 20, 12, 0},
    {"DICOM", iffDICOM, "fixture.dcm", 20, 12, 0},
    {"DICOMLosslessJPEG", iffDICOM, "fixture-ljpeg.dcm", 20, 12, 0},
    {"CameraRAW", iffRAW, "fixture.dng", 30, 22, 0},
    {"FaxGroup3", iffTIFF, "fixture-g3.tif", 20, 12, 0},
    {"FaxGroup4", iffTIFF, "fixture-g4.tif", 20, 12, 0},
    {"PageWithAnnotations", iffTIFF, "fixture-annot.tif", 20, 12, 3, true},
    // the rig's bitmap (6 x 5, 24 bits) says what the samples are
    {"RawSamples", iffRawBitmap, "fixture.rgb", 6, 5, 0},
    {"RawSamplesPlanar", iffRawBitmap, "fixture-planar.rgb", 6, 5, 0, false, true},
};

class FormatLoads : public ::testing::TestWithParam<LoadCase> {};

TEST_P(FormatLoads, EveryFaultKeepsTheOldPictureOrGivesTheWholeNewOne) {
  const LoadCase& c = GetParam();
  // the camera RAW file is written here; the others come from the host's tools
  if (c.type != iffRAW) {
    if (!iotest::ToolsPresent()) GTEST_SKIP() << "no host tools here";
    ASSERT_TRUE(HostFixtures()) << "the fixture script failed";
  } else {
    const std::vector<uint8_t> dng = rawtest::MakeDNG(true, 32, 24);
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile(c.file), dng.data(), dng.size()));
  }
  const std::string path = tq::WorkFile(c.file);
  {
    Rig rig;
    rig.IO->Params.RawBitmapPlanar = c.planar;
    rig.IO->LoadAsFileType(WPath(path), c.type);
    ASSERT_FALSE(rig.IO->Aborting);
    EXPECT_EQ(rig.Bitmap()->GetImageWidth(), c.width);
    EXPECT_EQ(rig.Bitmap()->GetImageHeight(), c.height);
    const TIOParamsVals& p = rig.IO->Params;
    EXPECT_EQ(p.ImagingAnnot ? p.ImagingAnnot->Count() : 0, c.marks);
    EXPECT_FALSE(p.ExifThumbnail && p.ExifThumbnail->GetImageWidth() == 4) << "the older thumbnail stayed";
    if (c.planar) {
      // PIL's planes of the samples it also wrote interleaved: the same picture
      Rig interleaved;
      interleaved.IO->LoadAsFileType(WPath(tq::WorkFile("fixture.rgb")), c.type);
      ASSERT_FALSE(interleaved.IO->Aborting);
      EXPECT_EQ(PictureOf(rig.Bitmap()), PictureOf(interleaved.Bitmap()));
    }
  }
  SweepFileLoad(
      c.name, Target::Bitmap, path,
      [&](TImageryIO& io, const std::wstring& p) {
        io.Params.RawBitmapPlanar = c.planar;
        io.LoadAsFileType(p, c.type);
      },
      [&](TImageryIO& io, TIEStream& s) {
        io.Params.RawBitmapPlanar = c.planar;
        io.LoadStreamAsFileType(s, c.type);
      },
      c.platformKind);
}

// A camera RAW load whose first allocation (the registry's look-up of the type's reader) is refused:
// the load fails with its finish notice and the old picture, nothing reaches the caller.
TEST(CameraRAWLoad, MemoryRefusedWhileTheLoadIsRoutedFailsItWithItsFinishNotice) {
  const std::vector<uint8_t> dng = rawtest::MakeDNG(true, 32, 24);
  const std::string path = tq::WorkFile("routed.dng");
  ASSERT_TRUE(tq::WriteFileBytes(path, dng.data(), dng.size()));
  for (const bool fromStream : {false, true}) {
    SCOPED_TRACE(fromStream ? "from a stream" : "from a file");
    Rig rig;
    TIEMemStream bytes(dng.data(), int64_t(dng.size()));
    const std::wstring name = WPath(path);
    const std::string old = rig.State();
    bool raised = false, fired;
    {
      tq::TFaultScope fault(TFaultKind::Allocation, 0);
      ASSERT_TRUE(fault.Armed());
      try {
        if (fromStream) rig.IO->LoadStreamAsFileType(bytes, iffRAW);
        else rig.IO->LoadAsFileType(name, iffRAW);
      } catch (...) {
        raised = true;
      }
      fired = fault.Fired();
    }
    ASSERT_TRUE(fired);
    EXPECT_FALSE(raised);
    EXPECT_TRUE(rig.IO->Aborting);
    EXPECT_EQ(rig.Finished, 1);
    EXPECT_EQ(rig.State(), old);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatLoads, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

// Saves of fax pages (a 1-bit picture, each compression of the fax coder) and of a page with marks of
// every kind that carries data (a line, a text, an image).
struct SaveCase {
  const char* name;
  int compression;  // 0: the page with marks, uncompressed colour
};
const SaveCase kSaveCases[] = {{"FaxModifiedHuffman", 1}, {"FaxGroup3", 2}, {"FaxGroup3TwoD", 3}, {"FaxGroup4", 4},
                               {"PageWithAnnotations", 0}};

void AddMarks(TIEImagingAnnot& a) {
  TIEImagingObject& line = a.AddObject();
  IEWriteU32LE(line.Attributes, 3);
  line.Points = {1, 2, 9, 7};
  TIEImagingObject& text = a.AddObject();
  IEWriteU32LE(text.Attributes, 7);
  text.Text = "A mark of text";
  TIEImagingObject& image = a.AddObject();
  IEWriteU32LE(image.Attributes, 1);
  image.Image.reset(new TIEBitmap);
  image.Image->Allocate(4, 3, ie24RGB);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) image.Image->SetRGB(x, y, TIERGB{200, uint8_t(y * 80), uint8_t(x * 60)});
}

class FormatSaves : public ::testing::TestWithParam<SaveCase> {};

TEST_P(FormatSaves, EveryFaultKeepsTheOldFileOrWritesTheWholeNewOne) {
  const SaveCase& c = GetParam();
  auto page = [&](Rig& r) {
    if (c.compression == 0) {
      AddMarks(r.IO->Params.GetImagingAnnot());
      return;
    }
    r.Bitmap()->SetPixelFormat(ie1g);
    r.IO->Params.BitsPerSample = 1;
    r.IO->Params.SamplesPerPixel = 1;
    r.IO->Params.TIFFCompression = c.compression;
  };
  if (iotest::ToolsPresent()) {
    // what the un-faulted save writes: the compression asked for, or the marks' tag of the length
    // our marks' block has
    Rig rig;
    Picture(*rig.Bitmap(), false);
    rig.IO->Params.ClearExifFields();
    rig.IO->Params.ImagingAnnot.reset();
    page(rig);
    rig.IO->SaveByExtension(WPath(tq::WorkFile("format-save.tif")));
    ASSERT_FALSE(rig.IO->Aborting);
    const std::string info = iotest::HostOutput("tiffinfo format-save.tif 2>&1");
    if (c.compression == 0) {
      EXPECT_NE(info.find("Tag 32932"), std::string::npos) << info;
    } else {
      const char* kSchemes[] = {"", "CCITT RLE", "CCITT Group 3", "CCITT Group 3", "CCITT Group 4"};
      EXPECT_NE(info.find(std::string("Compression Scheme: ") + kSchemes[c.compression]), std::string::npos) << info;
    }
  }
  SweepFormatSaves(c.name, iffTIFF, "tif", page);
}

INSTANTIATE_TEST_SUITE_P(Pages, FormatSaves, ::testing::ValuesIn(kSaveCases),
                         [](const ::testing::TestParamInfo<SaveCase>& i) { return std::string(i.param.name); });

// A page inserted between the two pages of a DCX document ImageMagick wrote, in a stream: the document
// with the page, or the old document byte for byte with the abort flag set.
struct DCXRig {
  TIEBitmap Page;
  TIOParamsVals Params{nullptr};
  TIEMemoryStream Stream;
  std::atomic<bool> Aborting{false};
  int Finished = 0, Completed = 0;

  explicit DCXRig(const std::vector<unsigned char>& document) {
    Picture(Page, false);
    Params.DCXImageIndex = 1;
    Stream.WriteBuffer(document.data(), int32_t(document.size()));
    Stream.SetPosition(0);
  }
  std::string State() {
    return std::to_string(Stream.GetSize()) + " bytes #" +
           std::to_string(Hash(2166136261u, static_cast<const uint8_t*>(Stream.Memory()), size_t(Stream.GetSize())));
  }
  bool Insert() {
    TIECodecProgress progress;
    progress.Aborting = &Aborting;
    progress.OnProgress = [this](void*, int percent) {
      if (percent == 100) ++Completed;
      if (tq::AbortAtProgressFault()) Aborting = true;
      tq::RaiseAtHandlerFault();
    };
    IEDCXInsertPage(Stream, Page, Params, progress);
    return !Aborting;
  }
};

TEST(DCXInsert, EveryFaultKeepsTheOldDocumentOrGivesTheWholeNewOne) {
  if (!iotest::ToolsPresent()) GTEST_SKIP() << "no host tools here";
  ASSERT_TRUE(HostFixtures()) << "the fixture script failed";
  iotest::Host("/usr/bin/convert picture.ppm -negate picture.ppm DCX:insert-old.dcx");
  std::vector<unsigned char> document;
  ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile("insert-old.dcx"), document));
  {
    // the whole result, as ImageMagick reads it: three pages, the new one in the middle
    DCXRig rig(document);
    ASSERT_TRUE(rig.Insert());
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("insert-new.dcx"), rig.Stream.Memory(), size_t(rig.Stream.GetSize())));
    EXPECT_EQ(iotest::HostOutput("/usr/bin/identify DCX:insert-new.dcx | wc -l"), "3");
    iotest::ExpectHostDecodes(rig.Page, "insert-new.dcx", "/usr/bin/convert 'DCX:{in}[1]' PPM:{out}");
  }
  tq::TFaultSweep<DCXRig> sweep;
  sweep.Make = [&] { return std::unique_ptr<DCXRig>(new DCXRig(document)); };
  sweep.Run = [](DCXRig& r) { return r.Insert(); };
  sweep.ReportsFailure = true;
  sweep.ChangesState = true;
  sweep.SweepKinds("a DCX page insert into a stream",
                   {TFaultKind::Allocation, TFaultKind::AllocationNoFallback, TFaultKind::AllocationExhausted,
                    TFaultKind::Handler, TFaultKind::Abort});
}

}  // namespace
