// EXIF and GPS metadata in TIFF files and JPEG EXIF blocks, checked by PIL and exiftool both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../codecs_misc/misc_util.h"
#include "../io/iotest_util.h"
#include "hostenv.h"
#include "ieexifglue.h"
#include "jpegfilt.h"
#include "tifdecode.h"
#include "tifencode.h"

using namespace iotest;
using namespace misctest;

namespace {

class Exif : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ToolsPresent() || tq::RunHost("test -x /usr/bin/exiftool && /usr/bin/python3 -c 'import PIL'") != 0)
      GTEST_SKIP() << "needs wine with exiftool and PIL";
  }
};

using TP = TIOParamsVals;

// One field: where PIL and exiftool find it, what they must show, and how the parameters get it.
struct TField {
  const char* dir;
  int tag;
  char kind;  // as the check script's expectation kinds
  std::string shown;
  std::function<void(TP&)> set;
};

// Every field of the tables with a value of its own.
std::vector<TField> AllFields() {
  // Each call builds a fresh list, so every setter runs on the parameters it is handed and no
  // state is shared between runs. A field's "shown" text is what the check script must find, and
  // entries with " | " also list a derived form: 8 → 2^-8 = 0.00390625, 3 → 2^(3/2) ≈ 2.828, and
  // 48 51 29.5 → 48 + 51/60 + 29.5/3600 ≈ 48.8582. The 296 entry sets nothing yet expects 2, so
  // the writer must put that value in on its own.
  return {
      {"IFD0", 270, 's', "A description", [](TP& p) { p.TIFFImageDescription = "A description"; }},
      {"IFD0", 271, 's', "Maker Co", [](TP& p) { p.ExifMake = "Maker Co"; }},
      {"IFD0", 272, 's', "M1", [](TP& p) { p.ExifModel = "M1"; }},
      {"IFD0", 274, 'n', "6", [](TP& p) { p.SetTIFFOrientation(6); }},
      {"IFD0", 282, 'n', "300", [](TP& p) { p.ExifXResolution = 300; }},
      {"IFD0", 283, 'n', "72.5", [](TP& p) { p.ExifYResolution = 72.5; }},
      {"IFD0", 296, 'n', "2", [](TP&) {}},
      {"IFD0", 305, 's', "Quillomart tests", [](TP& p) { p.ExifSoftware = "Quillomart tests"; }},
      {"IFD0", 306, 's', "2024:01:02 03:04:05", [](TP& p) { p.ExifDateTime = "2024:01:02 03:04:05"; }},
      {"IFD0", 315, 's', "Ann Artist", [](TP& p) { p.ExifArtist = "Ann Artist"; }},
      {"IFD0", 318, 'n', "0.3127 0.329", [](TP& p) { p.ExifWhitePoint[0] = 0.3127, p.ExifWhitePoint[1] = 0.329; }},
      {"IFD0", 319, 'n', "0.64 0.33 0.3 0.6 0.15 0.06",
       [](TP& p) {
         // The six values go into the array in order, and the expected text lists them in that
         // same order.
         const double v[] = {0.64, 0.33, 0.3, 0.6, 0.15, 0.06};
         std::copy(v, v + 6, p.ExifPrimaryChromaticities);
       }},
      {"IFD0", 529, 'n', "0.299 0.587 0.114",
       [](TP& p) { p.ExifYCbCrCoefficients[0] = 0.299, p.ExifYCbCrCoefficients[1] = 0.587, p.ExifYCbCrCoefficients[2] = 0.114; }},
      {"IFD0", 531, 'n', "2", [](TP& p) { p.ExifYCbCrPositioning = 2; }},
      {"IFD0", 532, 'n', "0 255 128 255 128 255",
       [](TP& p) {
         // Copied the same way as the chromaticities, so the order of the values here must match
         // the expected text.
         const double v[] = {0, 255, 128, 255, 128, 255};
         std::copy(v, v + 6, p.ExifReferenceBlackWhite);
       }},
      {"IFD0", 33432, 's', "(c) Someone", [](TP& p) { p.ExifCopyright = "(c) Someone"; }},
      {"IFD0", 18246, 'n', "4", [](TP& p) { p.ExifRating = 4; }},
      {"IFD0", 40091, 'w', "Title \u00e9", [](TP& p) { p.ExifXPTitle = L"Title \u00e9"; }},
      {"IFD0", 40092, 'w', "C", [](TP& p) { p.ExifXPComment = L"C"; }},
      {"IFD0", 40093, 'w', "Author", [](TP& p) { p.ExifXPAuthor = L"Author"; }},
      {"IFD0", 40094, 'w', "key;words", [](TP& p) { p.ExifXPKeywords = L"key;words"; }},
      {"IFD0", 40095, 'w', "Subject", [](TP& p) { p.ExifXPSubject = L"Subject"; }},
      {"ExifIFD", 33434, 'n', "0.004", [](TP& p) { p.SetExifExposureTime(0.004); }},
      {"ExifIFD", 33437, 'n', "2.8", [](TP& p) { p.SetExifFNumber(2.8); }},
      {"ExifIFD", 34850, 'n', "2", [](TP& p) { p.SetExifExposureProgram(2); }},
      {"ExifIFD", 34855, 'n', "200 400", [](TP& p) { p.ExifISOSpeedRatings[0] = 200, p.ExifISOSpeedRatings[1] = 400; }},
      {"ExifIFD", 36864, 's', "0230", [](TP& p) { p.ExifExifVersion = "0230"; }},
      {"ExifIFD", 36867, 's', "2023:05:06 07:08:09", [](TP& p) { p.ExifDateTimeOriginal = "2023:05:06 07:08:09"; }},
      {"ExifIFD", 36868, 's', "2023:05:06 07:08:10", [](TP& p) { p.ExifDateTimeDigitized = "2023:05:06 07:08:10"; }},
      {"ExifIFD", 37122, 'n', "4", [](TP& p) { p.SetExifCompressedBitsPerPixel(4); }},
      {"ExifIFD", 37377, 'n', "8 | 0.00390625", [](TP& p) { p.SetExifShutterSpeedValue(8); }},
      {"ExifIFD", 37378, 'n', "3 | 2.82842712474619", [](TP& p) { p.SetExifApertureValue(3); }},
      {"ExifIFD", 37379, 'n', "-1.5", [](TP& p) { p.SetExifBrightnessValue(-1.5); }},
      {"ExifIFD", 37380, 'n', "-0.7", [](TP& p) { p.SetExifExposureBiasValue(-0.7); }},
      {"ExifIFD", 37381, 'n', "2.5 | 2.37841423000544", [](TP& p) { p.SetExifMaxApertureValue(2.5); }},
      {"ExifIFD", 37382, 'n', "3.5", [](TP& p) { p.SetExifSubjectDistance(3.5); }},
      {"ExifIFD", 37383, 'n', "5", [](TP& p) { p.SetExifMeteringMode(5); }},
      {"ExifIFD", 37384, 'n', "1", [](TP& p) { p.SetExifLightSource(1); }},
      {"ExifIFD", 37385, 'n', "16", [](TP& p) { p.SetExifFlash(16); }},
      {"ExifIFD", 37386, 'n', "35", [](TP& p) { p.SetExifFocalLength(35); }},
      {"ExifIFD", 37510, 'u', "Hello \u00e9t\u00e9", [](TP& p) { p.ExifUserComment = L"Hello \u00e9t\u00e9"; }},
      {"ExifIFD", 37520, 's', "12", [](TP& p) { p.ExifSubsecTime = "12"; }},
      {"ExifIFD", 37521, 's', "345", [](TP& p) { p.ExifSubsecTimeOriginal = "345"; }},
      {"ExifIFD", 37522, 's', "67890", [](TP& p) { p.ExifSubsecTimeDigitized = "67890"; }},
      {"ExifIFD", 40960, 's', "0100", [](TP& p) { p.ExifFlashPixVersion = "0100"; }},
      {"ExifIFD", 40961, 'n', "1", [](TP& p) { p.SetExifColorSpace(1); }},
      {"ExifIFD", 40962, 'n', "640", [](TP& p) { p.SetExifPixelXDimension(640); }},
      {"ExifIFD", 40963, 'n', "480", [](TP& p) { p.SetExifPixelYDimension(480); }},
      {"ExifIFD", 40964, 's', "SND00001.WAV", [](TP& p) { p.ExifRelatedSoundFile = "SND00001.WAV"; }},
      {"ExifIFD", 41486, 'n', "4000.5", [](TP& p) { p.SetExifFocalPlaneXResolution(4000.5); }},
      {"ExifIFD", 41487, 'n', "3999.25", [](TP& p) { p.SetExifFocalPlaneYResolution(3999.25); }},
      {"ExifIFD", 41488, 'n', "2", [](TP& p) { p.SetExifFocalPlaneResolutionUnit(2); }},
      {"ExifIFD", 41493, 'n', "100", [](TP& p) { p.SetExifExposureIndex(100); }},
      {"ExifIFD", 41495, 'n', "2", [](TP& p) { p.SetExifSensingMethod(2); }},
      {"ExifIFD", 41728, 'n', "3", [](TP& p) { p.SetExifFileSource(3); }},
      {"ExifIFD", 41729, 'n', "1", [](TP& p) { p.SetExifSceneType(1); }},
      {"ExifIFD", 41986, 'n', "1", [](TP& p) { p.ExifExposureMode = 1; }},
      {"ExifIFD", 41987, 'n', "1", [](TP& p) { p.ExifWhiteBalance = 1; }},
      {"ExifIFD", 41988, 'n', "1.5", [](TP& p) { p.ExifDigitalZoomRatio = 1.5; }},
      {"ExifIFD", 41989, 'n', "50", [](TP& p) { p.ExifFocalLengthIn35mmFilm = 50; }},
      {"ExifIFD", 41990, 'n', "2", [](TP& p) { p.ExifSceneCaptureType = 2; }},
      {"ExifIFD", 41991, 'n', "1", [](TP& p) { p.ExifGainControl = 1; }},
      {"ExifIFD", 41992, 'n', "1", [](TP& p) { p.ExifContrast = 1; }},
      {"ExifIFD", 41993, 'n', "2", [](TP& p) { p.ExifSaturation = 2; }},
      {"ExifIFD", 41994, 'n', "1", [](TP& p) { p.ExifSharpness = 1; }},
      {"ExifIFD", 41996, 'n', "3", [](TP& p) { p.ExifSubjectDistanceRange = 3; }},
      {"ExifIFD", 42016, 's', "0123456789abcdef0123456789abcdef", [](TP& p) { p.ExifImageUniqueID = "0123456789abcdef0123456789abcdef"; }},
      {"GPS", 0, 'n', "2 2 0 0", [](TP& p) { p.GPSVersionID = "2.2.0.0"; }},
      {"GPS", 1, 's', "N", [](TP& p) { p.GPSLatitudeRef = "N"; }},
      {"GPS", 2, 'n', "48 51 29.5 | 48.8581944444444", [](TP& p) { p.GPSLatitude[0] = 48, p.GPSLatitude[1] = 51, p.GPSLatitude[2] = 29.5; }},
      {"GPS", 3, 's', "E", [](TP& p) { p.GPSLongitudeRef = "E"; }},
      {"GPS", 4, 'n', "2 17 40.2 | 2.2945", [](TP& p) { p.GPSLongitude[0] = 2, p.GPSLongitude[1] = 17, p.GPSLongitude[2] = 40.2; }},
      {"GPS", 5, 'n', "1", [](TP& p) { p.GPSAltitudeRef = "1"; }},
      {"GPS", 6, 'n', "35.5", [](TP& p) { p.GPSAltitude = 35.5; }},
      {"GPS", 7, 'n', "12 30 15.25", [](TP& p) { p.GPSTimeStamp[0] = 12, p.GPSTimeStamp[1] = 30, p.GPSTimeStamp[2] = 15.25; }},
      {"GPS", 8, 's', "05", [](TP& p) { p.GPSSatellites = "05"; }},
      {"GPS", 9, 's', "A", [](TP& p) { p.GPSStatus = "A"; }},
      {"GPS", 10, 's', "3", [](TP& p) { p.GPSMeasureMode = "3"; }},
      {"GPS", 11, 'n', "1.2", [](TP& p) { p.GPSDOP = 1.2; }},
      {"GPS", 12, 's', "K", [](TP& p) { p.GPSSpeedRef = "K"; }},
      {"GPS", 13, 'n', "10.5", [](TP& p) { p.GPSSpeed = 10.5; }},
      {"GPS", 14, 's', "T", [](TP& p) { p.GPSTrackRef = "T"; }},
      {"GPS", 15, 'n', "90.25", [](TP& p) { p.GPSTrack = 90.25; }},
      {"GPS", 16, 's', "M", [](TP& p) { p.GPSImgDirectionRef = "M"; }},
      {"GPS", 17, 'n', "180.5", [](TP& p) { p.GPSImgDirection = 180.5; }},
      {"GPS", 18, 's', "WGS-84", [](TP& p) { p.GPSMapDatum = "WGS-84"; }},
      {"GPS", 19, 's', "S", [](TP& p) { p.GPSDestLatitudeRef = "S"; }},
      {"GPS", 20, 'n', "33 52 4 | 33.8677777777778", [](TP& p) { p.GPSDestLatitude[0] = 33, p.GPSDestLatitude[1] = 52, p.GPSDestLatitude[2] = 4; }},
      {"GPS", 21, 's', "W", [](TP& p) { p.GPSDestLongitudeRef = "W"; }},
      {"GPS", 22, 'n', "70 40 0.5 | 70.6668055555556", [](TP& p) { p.GPSDestLongitude[0] = 70, p.GPSDestLongitude[1] = 40, p.GPSDestLongitude[2] = 0.5; }},
      {"GPS", 23, 's', "T", [](TP& p) { p.GPSDestBearingRef = "T"; }},
      {"GPS", 24, 'n', "45.5", [](TP& p) { p.GPSDestBearing = 45.5; }},
      {"GPS", 25, 's', "K", [](TP& p) { p.GPSDestDistanceRef = "K"; }},
      {"GPS", 26, 'n', "3.25", [](TP& p) { p.GPSDestDistance = 3.25; }},
      {"GPS", 29, 's', "2024:01:02", [](TP& p) { p.GPSDateStamp = "2024:01:02"; }},
  };
}

// Writes the expectations and runs the check script on the file.
void ExpectToolsShow(const std::string& file, const std::vector<std::string>& lines) {
  // Each expectation becomes one newline-terminated line of the file's ".expect" sibling in the
  // work directory, and the script receives both names.
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  tq::WriteFileBytes(tq::WorkFile(file + ".expect"), text.data(), text.size());
  std::string out;
  // A non-zero exit is recorded with EXPECT, not ASSERT, so later formats and cases still run. The
  // script's output is printed so the failing field can be seen.
  EXPECT_EQ(tq::RunHost("/usr/bin/python3 \"$TQ_SOURCE_DIR/tests/codecs_tiffw/tools/check_exif.py\" " + file + " " +
                            file + ".expect",
                        &out),
            0)
      << file << "\n" << out;
}

// Builds one "dir tag kind shown" line per field, for example "IFD0 271 s Maker Co" or "GPS 0 n 2
// 2 0 0".
std::vector<std::string> Expectations(const std::vector<TField>& fields) {
  std::vector<std::string> lines;
  for (const TField& f : fields)
    lines.push_back(std::string(f.dir) + " " + std::to_string(f.tag) + " " + f.kind + " " + f.shown);
  return lines;
}

// Requires the writer to return 1. The abort flag is never raised here, so finding it still false
// confirms the writer did not set it itself.
std::vector<uint8_t> SaveTIFF(TIEBitmap* b, TP& p) {
  TIEMemoryStream s;
  TIECodecProgress progress;
  std::atomic<bool> aborting{false};
  progress.Aborting = &aborting;
  EXPECT_EQ(IETIFFWrite(s, false, b, p, progress), 1);
  EXPECT_FALSE(aborting);
  return StreamBytes(s);
}

// A JPEG file as the input/output component saves it: the EXIF block among the markers.
std::vector<uint8_t> SaveJPEG(TIEBitmap& b, TP& p) {
  // The parameters must go through IEStoreExifMarker before IEJPEGWrite, so that the EXIF block is
  // among the markers being written. The return value of IEJPEGWrite is not checked.
  TIEMemoryStream s;
  TIECodecProgress progress;
  IEStoreExifMarker(&p);
  IEJPEGWrite(s, b, p, progress);
  return StreamBytes(s);
}

// Files land under WorkFile, where the host tools and the check script read them.
void Put(const std::string& name, const std::vector<uint8_t>& bytes) {
  tq::WriteFileBytes(tq::WorkFile(name), bytes.data(), bytes.size());
}

// Our reader's view of a TIFF or JPEG file.
void ReadBack(const std::vector<uint8_t>& bytes, bool jpeg, TP& p) {
  // Only the parameters in p are wanted: ParamsOnly and ReadMetadata are set, and the bitmap is
  // thrown away. The options reach only the JPEG reader; the TIFF reader gets its own true
  // argument.
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  TIEBitmap b;
  std::atomic<bool> aborting{false};
  TIECodecProgress progress;
  progress.Aborting = &aborting;
  TIEJPEGReadOptions o;
  o.ParamsOnly = o.ReadMetadata = true;
  if (jpeg) IEJPEGRead(s, nullptr, b, p, progress, o);
  else IETIFFRead(s, b, p, progress, true);
  EXPECT_FALSE(aborting);
}

// Every field written into a TIFF file and a JPEG EXIF block reads back in PIL and exiftool, and in
// our own reader.
TEST_F(Exif, EveryFieldReadsBackElsewhere) {
  TIEBitmap pic;
  MakePicture(pic, 32, 24);
  const std::vector<TField> fields = AllFields();
  // The same field list is written once as a TIFF and once as a JPEG, so both formats meet the
  // same expectations.
  for (bool jpeg : {false, true}) {
    // A fresh parameter set each pass keeps the TIFF pass's values out of the JPEG pass.
    // HasExifData must be true for the writer to emit any of the fields.
    TP p(nullptr);
    p.HasExifData = true;
    for (const TField& f : fields) f.set(p);
    const std::string file = jpeg ? "all.jpg" : "all.tif";
    const std::vector<uint8_t> bytes = jpeg ? SaveJPEG(pic, p) : SaveTIFF(&pic, p);
    Put(file, bytes);
    ExpectToolsShow(file, Expectations(fields));

    TP r(nullptr);
    ReadBack(bytes, jpeg, r);
    EXPECT_TRUE(r.HasExifData);
    EXPECT_EQ(r.ExifMake, "Maker Co");
    EXPECT_EQ(r.TIFFOrientation, 6);
    EXPECT_EQ(r.ExifXPTitle, L"Title \u00e9");
    EXPECT_EQ(r.ExifXPComment, L"C");
    EXPECT_EQ(r.ExifUserComment, L"Hello \u00e9t\u00e9");
    // The code is never set in this test, yet the reader reports the eight-byte "UNICODE\0". The
    // second test expects the same result when the code is left empty.
    EXPECT_EQ(r.ExifUserCommentCode, std::string("UNICODE\0", 8));
    EXPECT_NEAR(r.ExifExposureBiasValue, -0.7, 1e-8);
    EXPECT_EQ(r.ExifISOSpeedRatings[1], 400);
    // ExifTags is compared as a set. Sorting both lists removes any difference in the order the
    // writer and reader record tags, while still catching a tag that is lost or added.
    std::vector<int> got = r.ExifTags, want = p.ExifTags;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // The dotted version string survives the round trip intact, even though the tools see it as
    // the byte list "2 2 0 0".
    EXPECT_EQ(r.GPSVersionID, "2.2.0.0");
    EXPECT_EQ(r.GPSAltitudeRef, "1");
    EXPECT_NEAR(r.GPSLongitude[2], 40.2, 1e-8);
    EXPECT_EQ(r.GPSMapDatum, "WGS-84");
    EXPECT_EQ(r.ExifExifVersion, "0230");
  }
}

// The forms outside the plain table: comment codes, texts past the 4 bytes of an entry, absent values
// and the GPS directory's condition.
TEST_F(Exif, CodesLongReferencesAndAbsentValues) {
  TIEBitmap pic;
  MakePicture(pic, 16, 8);
  // Each case gives a file name, a user-comment code, extra setters and the exact lines the tools
  // must show. An empty code means the writer picks one.
  const struct {
    const char* file;
    std::string code;  // of the user comment
    std::function<void(TP&)> set;
    std::vector<std::string> shown;
  } cases[] = {
      {"ascii.tif", std::string("ASCII\0\0\0", 8), [](TP&) {}, {"ExifIFD 37510 u plain words"}},
      {"other.tif", std::string(8, '\0'), [](TP&) {}, {"ExifIFD 37510 u plain words"}},
      // references and versions longer than an entry's 4 bytes go to an offset
      {"long.tif", "",
       [](TP& p) {
         // Both values exceed the four bytes an entry can hold inline: five version parts and five
         // letters.
         p.GPSVersionID = "2.2.0.0.7";
         p.GPSLatitudeRef = "North";
       },
       {"GPS 0 n 2 2 0 0 7", "GPS 1 s North"}},
      // a reference kept with its NUL (count 2) stays inline as it was
      {"refnul.tif", "",
       [](TP& p) {
         p.GPSVersionID = "2.3.0.0";
         p.GPSLatitudeRef = std::string("S\0", 2);
       },
       {"GPS 1 s S"}},
      // no GPS version: no GPS directory whatever the other GPS fields hold; a field set back to its
      // absent value is not written
      {"nogps.tif", "",
       [](TP& p) {
         // With GPSVersionID left empty, the latitude and its reference must not produce a GPS
         // directory (tag 34853 absent from IFD0).
         p.GPSLatitude[0] = 10;
         p.GPSLatitudeRef = "N";
         p.SetExifExposureTime(0.5);
         // Setting -1 after 0.5 returns the exposure time to absent, so tag 33434 must not appear.
         // Tag 531 is never set and is expected absent as well.
         p.SetExifExposureTime(-1);
       },
       {"IFD0 34853 - x", "GPS 2 - x", "ExifIFD 33434 - x", "ExifIFD 531 - x"}},
  };
  // Every case starts from the same plain ASCII user comment, so only the code and the case's own
  // setters differ between files.
  for (auto& c : cases) {
    TP p(nullptr);
    p.HasExifData = true;
    p.ExifUserComment = L"plain words";
    p.ExifUserCommentCode = c.code;
    c.set(p);
    const std::vector<uint8_t> bytes = SaveTIFF(&pic, p);
    Put(c.file, bytes);
    ExpectToolsShow(c.file, c.shown);
    TP r(nullptr);
    ReadBack(bytes, false, r);
    EXPECT_EQ(r.ExifUserComment, L"plain words") << c.file;
    // An empty code comes back as "UNICODE\0". The given codes, eight-byte "ASCII" and eight NULs
    // alike, come back byte for byte.
    EXPECT_EQ(r.ExifUserCommentCode, c.code.empty() ? std::string("UNICODE\0", 8) : c.code) << c.file;
    // For the cases without a GPS version this compares two empty strings, which confirms the
    // reader found no GPS directory.
    EXPECT_EQ(r.GPSVersionID, p.GPSVersionID) << c.file;
    // When there is no GPS version the reference is not written at all, so the reader must return
    // an empty string even though the parameters held "N".
    EXPECT_EQ(r.GPSLatitudeRef, p.GPSVersionID.empty() ? "" : p.GPSLatitudeRef) << c.file;
    // No case sets YCbCrPositioning, so reading it as -1 shows that absent fields are not written
    // with default values.
    EXPECT_EQ(r.ExifYCbCrPositioning, -1) << c.file;
  }
}

// Files exiftool tagged fill the fields when read.
TEST_F(Exif, ExiftoolTaggedFilesFillTheFields) {
  // Here the direction is reversed: exiftool writes the tags and our reader must find them.
  TIEBitmap pic;
  MakePicture(pic, 20, 10);
  // The same picture is turned into a plain TIFF by pnmtotiff and a plain JPEG by cjpeg. exiftool
  // then tags both files in place with one identical tag list.
  ASSERT_TRUE(WritePPM(pic, tq::WorkFile("plain.ppm")));
  const std::string tags =
      " -Make='Tool Make' -Model=T2 -Artist=Someone -ExposureTime=1/125 -FNumber=5.6 -ISO=800"
      " -ExposureCompensation=-1.3 -UserComment='from the tool' -XPTitle='Tool title' -Orientation#=8"
      " -GPSVersionID=2.3.0.0 -GPSLatitude=12.5 -GPSLatitudeRef=S -GPSAltitude=100.25 -GPSMapDatum=WGS-84";
  Host("pnmtotiff plain.ppm > tagged.tif 2>/dev/null && cjpeg plain.ppm > tagged.jpg && exiftool -q -overwrite_original" +
       tags + " tagged.tif tagged.jpg");
  for (bool jpeg : {false, true}) {
    TP r(nullptr);
    ReadBack(FileBytes(tq::WorkFile(jpeg ? "tagged.jpg" : "tagged.tif")), jpeg, r);
    const char* which = jpeg ? "jpeg" : "tiff";
    EXPECT_TRUE(r.HasExifData) << which;
    EXPECT_EQ(r.ExifMake, "Tool Make") << which;
    EXPECT_EQ(r.ExifModel, std::string("T2\0", 3)) << which;  // texts of up to 4 bytes as they stand
    EXPECT_EQ(r.ExifArtist, "Someone") << which;
    EXPECT_EQ(r.TIFFOrientation, 8) << which;
    // exiftool was given 1/125, so the rational must read back as 0.008 within 1e-9.
    EXPECT_NEAR(r.ExifExposureTime, 1.0 / 125, 1e-9) << which;
    EXPECT_NEAR(r.ExifFNumber, 5.6, 1e-9) << which;
    EXPECT_NEAR(r.ExifExposureBiasValue, -1.3, 1e-6) << which;
    EXPECT_EQ(r.ExifISOSpeedRatings[0], 800) << which;
    // Both tags must also be listed as present, not just carry values.
    EXPECT_TRUE(r.ExifTagListed(33434) && r.ExifTagListed(33437)) << which;
    EXPECT_EQ(r.ExifUserComment, L"from the tool") << which;
    EXPECT_EQ(r.ExifXPTitle, L"Tool title") << which;
    EXPECT_EQ(r.GPSVersionID, "2.3.0.0") << which;
    EXPECT_EQ(r.GPSLatitudeRef, std::string("S\0", 2)) << which;
    EXPECT_NEAR(r.GPSLatitude[0], 12, 1e-9) << which;
    // exiftool was given 12.5 decimal degrees, and the reader returns it as 12 degrees 30 minutes.
    EXPECT_NEAR(r.GPSLatitude[1], 30, 1e-9) << which;
    EXPECT_NEAR(r.GPSAltitude, 100.25, 1e-9) << which;
    EXPECT_EQ(r.GPSMapDatum, "WGS-84") << which;
  }
}

// A resolution stated in centimetres (118.11 dots a centimetre: 300 dpi) is saved as the inches the
// written unit says, in TIFF files and JPEG EXIF blocks alike.
TEST_F(Exif, ACentimetreResolutionIsSavedInInches) {
  // 118.11 dots per centimetre × 2.54 = 299.9994 dots per inch, which rounds to the 300 checked
  // here and in dpi.py.
  TIEBitmap pic;
  MakePicture(pic, 20, 10);
  ASSERT_TRUE(WritePPM(pic, tq::WorkFile("cm.ppm")));
  Host("pnmtotiff cm.ppm > cm.tif 2>/dev/null && cjpeg cm.ppm > cm.jpg && exiftool -q -overwrite_original"
       " -Make=M -FNumber=4 -XResolution=118.11 -YResolution=118.11 -ResolutionUnit=cm cm.tif cm.jpg");
  // The script multiplies by 2.54 only when tag 296 reads 3, the centimetre unit, and rounds to
  // two places. A file written in inches therefore prints 300.0 directly, and a file still in
  // centimetres prints 118.11 × 2.54 ≈ 300.0.
  const std::string script =
      "from PIL import Image\n"
      "import sys\n"
      "e = Image.open(sys.argv[1]).getexif()\n"
      "f = 2.54 if e.get(296) == 3 else 1\n"
      "print(round(float(e[282]) * f, 2), round(float(e[283]) * f, 2))\n";
  Put("dpi.py", std::vector<uint8_t>(script.begin(), script.end()));
  for (bool jpeg : {false, true}) {
    const char* which = jpeg ? "jpeg" : "tiff";
    TP r(nullptr);
    ReadBack(FileBytes(tq::WorkFile(jpeg ? "cm.jpg" : "cm.tif")), jpeg, r);
    ASSERT_TRUE(r.HasExifData) << which;
    // The TIFF path must give DpiX exactly 300, taken from the converted resolution.
    if (!jpeg) EXPECT_EQ(r.DpiX, 300);  // a JPEG's JFIF density of 1 x 1 takes it truncated, as JFIF ones are
    EXPECT_NEAR(r.ExifXResolution, 300, 0.01) << which;
    const std::string out = jpeg ? "cm-out.jpg" : "cm-out.tif";
    // The parameters just read are saved again unchanged. This checks that the writer's resolution
    // values and its unit agree with each other.
    Put(out, jpeg ? SaveJPEG(pic, r) : SaveTIFF(&pic, r));
    std::string shown;
    ASSERT_EQ(tq::RunHost("/usr/bin/python3 dpi.py " + out, &shown), 0) << shown;
    // Both axes must come out as 300 dots per inch, whatever unit the written file uses.
    EXPECT_EQ(shown, "300.0 300.0\n") << which;
  }
}

}  // namespace
