// Metadata through loads and saves: what one file carried never reaches the next file saved, IPTC
// records and resolutions are written into JPEG files as other tools read them.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "failingalloc.h"
#include "faultloop.h"
#include "hostenv.h"
#include "imageryio.h"
#include "iotest_util.h"

using namespace iotest;

namespace {

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Fixtures written by the host's tools from one small picture.
class MetadataFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ToolsPresent()) GTEST_SKIP() << "host tools not reachable";
    MakePicture(picture, 24, 16);
    ASSERT_TRUE(WritePPM(picture, tq::WorkFile("src.ppm")));
    Host("/usr/bin/convert src.ppm -comment 'stale comment' exif.jpg");
    Host("exiftool -q -overwrite_original -Make=LeakyCam -Orientation=6 -n exif.jpg");
    Host("/usr/bin/convert src.ppm plain.jpg");
    Host("/usr/bin/python3 -c \"from PIL import Image, PngImagePlugin as P; i=P.PngInfo(); "
         "i.add_text('Author', 'stale author'); Image.open('src.ppm').save('text.png', pnginfo=i)\"");
    Host("pnmtopng src.ppm > plain.png");
  }
  TIEBitmap picture;
};

}  // namespace

TEST_F(MetadataFiles, NothingOfAnEarlierFileReachesTheNextSave) {
  TIEBitmap bitmap;
  TImageryIO io(&bitmap);
  io.LoadByExtension(W(tq::WorkFile("exif.jpg")));
  ASSERT_FALSE(io.Aborting);
  ASSERT_TRUE(io.Params.HasExifData);  // the fixture really carries what must not leak
  ASSERT_EQ(io.Params.ExifMake, "LeakyCam");
  io.LoadByExtension(W(tq::WorkFile("text.png")));
  ASSERT_FALSE(io.Params.PNGTextKeys.empty());
  io.LoadByExtension(W(tq::WorkFile("plain.jpg")));
  ASSERT_FALSE(io.Aborting);
  io.SaveByExtension(W(tq::WorkFile("out.jpg")));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(HostOutput("exiftool -s3 -EXIF:All out.jpg"), "");
  EXPECT_EQ(HostOutput("exiftool -s3 -Comment out.jpg"), "");
  EXPECT_EQ(HostOutput("exiftool -s3 -Orientation out.jpg"), "");

  io.LoadByExtension(W(tq::WorkFile("text.png")));
  io.LoadByExtension(W(tq::WorkFile("plain.png")));
  io.SaveByExtension(W(tq::WorkFile("out.png")));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(HostOutput("/usr/bin/python3 -c \"from PIL import Image; print(Image.open('out.png').text)\""), "{}");
}

TEST_F(MetadataFiles, IPTCCaptionAndResolutionAreWrittenIntoJPEG) {
  TImageryIO io(&picture);
  const std::string caption = "Harbour at dawn";
  io.Params.IPTCInfo.AddRecord(2, 120, caption.data(), int32_t(caption.size()));
  io.Params.SetDpiX(150);
  io.Params.SetDpiY(200);
  io.SaveByExtension(W(tq::WorkFile("iptc.jpg")));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(HostOutput("exiftool -s3 -IPTC:Caption-Abstract iptc.jpg"), caption);
  EXPECT_EQ(HostOutput("/usr/bin/python3 -c \"from PIL import Image; print(Image.open('iptc.jpg').info['dpi'])\""),
            "(150, 200)");

  // A kept APP13 marker: its resolution resource follows the resolution saved, its caption stays.
  TIEBitmap back;
  TImageryIO reader(&back);
  reader.LoadByExtension(W(tq::WorkFile("iptc.jpg")));
  ASSERT_FALSE(reader.Aborting);
  TIEMarkerList& markers = reader.Params.JPEGMarkerList;
  const int app13 = markers.FindMarkerIndex(0xED);
  ASSERT_GE(app13, 0);
  std::vector<uint8_t> payload(markers.GetMarkerData(app13), markers.GetMarkerData(app13) + markers.GetMarkerLength(app13));
  const uint8_t resolution72[] = {'8', 'B', 'I', 'M', 0x03, 0xED, 0, 0, 0, 0, 0, 16,  // resource, no name, 16 bytes
                                  0, 72, 0, 0, 0, 1, 0, 1, 0, 72, 0, 0, 0, 1, 0, 1};
  payload.insert(payload.end(), std::begin(resolution72), std::end(resolution72));
  ASSERT_TRUE(markers.SetMarker(app13, 0xED, payload.data(), int32_t(payload.size())));
  reader.Params.SetDpiX(300);
  reader.Params.SetDpiY(96);
  reader.SaveByExtension(W(tq::WorkFile("iptc2.jpg")));
  ASSERT_FALSE(reader.Aborting);
  EXPECT_EQ(HostOutput("exiftool -s3 -Photoshop:XResolution -Photoshop:YResolution iptc2.jpg"), "300\n96");
  EXPECT_EQ(HostOutput("exiftool -s3 -IPTC:Caption-Abstract iptc2.jpg"), caption);
}

// Records changed in a file whose APP13 marker holds other Photoshop resources (exiftool's copyright
// flag and URL) replace only the IPTC resource: the others are saved as they came.
TEST_F(MetadataFiles, ChangedIPTCKeepsTheOtherResourcesOfItsMarker) {
  Host("/usr/bin/convert src.ppm resources.jpg && exiftool -q -overwrite_original "
       "'-IPTC:Caption-Abstract=Old caption' -Photoshop:CopyrightFlag=True "
       "-Photoshop:URL=http://quay.example/ resources.jpg");
  struct Case {
    const char* name;
    const char* caption;  // nullptr: every record removed
  };
  const Case kCases[] = {{"new caption", "Harbour at noon"}, {"records removed", nullptr}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TIEBitmap bitmap;
    TImageryIO io(&bitmap);
    io.LoadByExtension(W(tq::WorkFile("resources.jpg")));
    ASSERT_FALSE(io.Aborting);
    ASSERT_GT(io.Params.IPTCInfo.Count(), 0);
    io.Params.IPTCInfo.Clear();
    if (c.caption) io.Params.IPTCInfo.AddRecord(2, 120, c.caption, int32_t(std::string(c.caption).size()));
    io.SaveByExtension(W(tq::WorkFile("resources_out.jpg")));
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(HostOutput("exiftool -s3 -Photoshop:CopyrightFlag -Photoshop:URL resources_out.jpg"),
              "True\nhttp://quay.example/");
    EXPECT_EQ(HostOutput("exiftool -s3 -IPTC:Caption-Abstract resources_out.jpg"), c.caption ? c.caption : "");
  }
}

// A JPEG save writes each piece of metadata set as exiftool reads it back, up to what one marker
// holds; beyond that (or with an IPTC number that does not fit in a byte) the save is refused with
// the abort flag rather than made without it.
TEST_F(MetadataFiles, JPEGMetadataUpToTheMarkerLimits) {
  struct Case {
    const char* what;
    size_t comment, xmp, caption;  // characters of the user comment (2 bytes each), bytes of the others
    int record, dataset;
    bool saved;
  };
  const Case kCases[] = {
      {"user comment of 32000 characters", 32000, 0, 0, 2, 120, true},
      {"user comment of 33000 characters", 33000, 0, 0, 2, 120, false},
      {"XMP of 65000 bytes", 0, 65000, 0, 2, 120, true},
      {"XMP of 65600 bytes", 0, 65600, 0, 2, 120, false},
      {"IPTC caption of 32000 bytes", 0, 0, 32000, 2, 120, true},
      {"IPTC caption of 66000 bytes", 0, 0, 66000, 2, 120, false},
      {"IPTC record 300", 0, 0, 20, 300, 120, false},
      {"IPTC dataset 376", 0, 0, 20, 2, 376, false},
  };
  const std::string head =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>",
                    tail = "</dc:format></rdf:Description></rdf:RDF></x:xmpmeta>";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TIEBitmap b;
    b.Assign(&picture);
    TImageryIO io(&b);
    io.Params.HasExifData = true;
    io.Params.ExifMake = "MarkerCam";
    io.Params.ExifThumbnail = std::make_shared<TIEBitmap>();
    MakePicture(*io.Params.ExifThumbnail, 16, 12);
    const std::wstring comment(c.comment, L'c');
    io.Params.ExifUserComment = comment;
    const std::string format = c.xmp ? std::string(c.xmp - head.size() - tail.size(), 'f') : "";
    if (c.xmp) io.Params.XMPInfo = head + format + tail;
    const std::string caption(c.caption, 'k');
    if (c.caption) io.Params.IPTCInfo.AddRecord(c.record, c.dataset, caption.data(), int32_t(caption.size()));
    // a marker the parameters held before the save (as from an earlier JPEG read)
    io.Params.JPEGMarkerList.AddMarker(0xFE, "earlier", 7);
    Host("rm -f limits.jpg");
    io.SaveByExtension(W(tq::WorkFile("limits.jpg")));
    EXPECT_EQ(io.Aborting, !c.saved);
    if (!c.saved) {  // a refused save leaves no file behind, and the parameters' markers as they were
      EXPECT_EQ(HostOutput("test -e limits.jpg && echo written || true"), "");
      ASSERT_EQ(io.Params.JPEGMarkerList.Count(), 1);
      EXPECT_EQ(io.Params.JPEGMarkerList.GetMarkerType(0), 0xFE);
      continue;
    }
    EXPECT_EQ(HostOutput("exiftool -s3 -EXIF:Make limits.jpg"), "MarkerCam");
    if (c.comment) EXPECT_EQ(HostOutput("exiftool -s3 -EXIF:UserComment limits.jpg").size(), c.comment);
    // the thumbnail (left out beside a long comment) at the resolution readers take for one
    else EXPECT_EQ(HostOutput("exiftool -s3 -IFD1:XResolution -IFD1:YResolution limits.jpg"), "72\n72");
    if (c.xmp) EXPECT_EQ(HostOutput("exiftool -s3 -XMP-dc:Format limits.jpg"), format);
    if (c.caption) EXPECT_EQ(HostOutput("exiftool -s3 -IPTC:Caption-Abstract limits.jpg"), caption);
  }
}

// The IPTC caption and the XMP packet go into TIFF (tags 33723 and 700) and PSD (resources 1028
// and 1060) files as exiftool reads them, a caption past the short dataset length included; records
// these files cannot hold (a number above 255) fail the save instead of being left out.
TEST_F(MetadataFiles, IPTCAndXMPAreWrittenIntoTIFFAndPSD) {
  struct Case {
    const char* what;
    size_t caption;  // bytes; 0: the short caption below
    int record;
    bool saved;
  };
  const Case kCases[] = {
      {"short caption", 0, 2, true},
      {"caption of 70000 bytes", 70000, 2, true},
      {"IPTC record 300", 0, 300, false},
  };
  const std::string xmp =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>tevarnic/test</dc:format>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  for (const Case& c : kCases) {
    const std::string caption = c.caption ? std::string(c.caption, 'q') : "Quay in the rain";
    for (const char* name : {"meta.tif", "meta.psd"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + name);
      Host(std::string("rm -f ") + name);
      TImageryIO io(&picture);
      io.Params.IPTCInfo.AddRecord(c.record, 120, caption.data(), int32_t(caption.size()));
      io.Params.XMPInfo = xmp;
      io.SaveByExtension(W(tq::WorkFile(name)));
      EXPECT_EQ(io.Aborting, !c.saved);
      if (!c.saved) {
        EXPECT_EQ(HostOutput(std::string("test -s ") + name + " && echo written || true"), "");
        continue;
      }
      EXPECT_EQ(HostOutput(std::string("exiftool -s3 -IPTC:Caption-Abstract -XMP-dc:Format ") + name),
                caption + "\ntevarnic/test");
    }
  }
}

TEST(IOParamsResolution, ExifFieldsFollowAndTheExifSetterTruncates) {
  TImageryIO io;
  io.Params.SetDpiX(150);
  EXPECT_EQ(io.Params.ExifXResolution, 150.0);
  io.Params.SetExifXResolution(299.6);
  EXPECT_EQ(io.Params.DpiX, 299);
  EXPECT_EQ(io.Params.ExifXResolution, 299.6);
  io.Params.SetExifYResolution(72.9);
  EXPECT_EQ(io.Params.DpiY, 72);
  EXPECT_EQ(io.Params.ExifYResolution, 72.9);
  io.Params.SetDpiY(72);  // the same resolution: the EXIF value keeps its fraction
  EXPECT_EQ(io.Params.ExifYResolution, 72.9);
  io.Params.ExifResolutionUnit = 3;  // the file's unit: the fields are in inches all the same
  io.Params.SetDpiX(254);
  EXPECT_DOUBLE_EQ(io.Params.ExifXResolution, 254.0);
}

// A load that fails before it has a picture keeps the old picture and the parameters that describe
// it: neither emptied (the picture's own EXIF lost to its next save) nor the failed file's (its GPS
// position and author written onto the old picture).
TEST_F(MetadataFiles, AFailedLoadKeepsTheOldPicturesParameters) {
  // exiftool will not write over a file: one left by an earlier run of the suite goes first
  Host("rm -f gps.jpg && exiftool -q -overwrite_original -Make=OtherCam -Artist=Stranger -GPSLatitude=48.5 -GPSLatitudeRef=N "
       "-GPSLongitude=2.25 -GPSLongitudeRef=E -o gps.jpg plain.jpg");
  // cut before the quantisation tables: the EXIF and GPS are read, no picture can be
  Host("/usr/bin/python3 -c \"d=open('gps.jpg','rb').read(); open('cut.jpg','wb').write(d[:d.find(bytes([255,219]))])\"");
  // the signature and the header, then no image data
  Host("/usr/bin/python3 -c \"d=open('plain.png','rb').read(); open('cut.png','wb').write(d[:33]+b'junk')\"");
  // raw pixel data one byte short of the picture they are read into: no row can come
  const std::vector<uint8_t> rawCut(24 * 3 * 16 - 1, 0x5A);
  for (const char* damaged : {"cut.png", "cut.jpg", "raw pixel data"}) {
    SCOPED_TRACE(damaged);
    TIEBitmap bitmap;
    TImageryIO io(&bitmap);
    io.LoadByExtension(W(tq::WorkFile("exif.jpg")));
    ASSERT_FALSE(io.Aborting);
    TIEBitmap before;
    before.Assign(&bitmap);
    if (std::string(damaged) == "raw pixel data") {
      ASSERT_EQ(int(rawCut.size()), bitmap.GetImageWidth() * bitmap.GetImageHeight() * 3 - 1);
      io.LoadFromMemoryBlock(rawCut.data(), int64_t(rawCut.size()), iffRawBitmap);
    } else {
      io.LoadByExtension(W(tq::WorkFile(damaged)));
    }
    ASSERT_TRUE(io.Aborting);
    ExpectSamePixels(before, bitmap);
    EXPECT_EQ(io.Params.FileType, iffJPEG);
    EXPECT_EQ(io.Params.FileName, W(tq::WorkFile("exif.jpg")));
    EXPECT_EQ(io.Params.ExifMake, "LeakyCam");
    EXPECT_EQ(io.Params.ExifArtist, "");
    EXPECT_EQ(io.Params.GPSLatitudeRef, "");
    io.SaveByExtension(W(tq::WorkFile("again.jpg")));
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(HostOutput("exiftool -s3 -Make again.jpg"), "LeakyCam");
    EXPECT_EQ(HostOutput("exiftool -s3 -Artist -GPSLatitude again.jpg"), "");
  }
}

namespace {

// The parameters a later save or the application reads, with the metadata objects.
std::string DescribeParams(TIOParamsVals& p) {
  std::string d = std::string(p.FileName.begin(), p.FileName.end()) + "|" + std::to_string(p.FileType) + "|" +
                  std::to_string(p.Width) + "x" + std::to_string(p.Height) + "|" + std::to_string(p.DpiX) + "," +
                  std::to_string(p.DpiY) + "|" + p.ExifMake + "|" + p.ExifArtist + "|" + p.GPSLatitudeRef + "|" +
                  std::to_string(p.ExifOrientation) + "|markers";
  for (int i = 0; i < p.JPEGMarkerList.Count(); ++i)
    d += " " + std::to_string(p.JPEGMarkerList.GetMarkerType(i)) + ":" +
         std::to_string(p.JPEGMarkerList.GetMarkerLength(i));
  return d + "|iptc " + std::to_string(p.IPTCInfo.Count()) + "|tags " + std::to_string(p.ExifTags.size());
}

}  // namespace

// Putting the old parameters back cannot itself run out of memory: whichever allocation of the failed
// load is refused, the component ends with the old picture's parameters whole, or (when nothing was
// refused before the load's end) as the failed load without a fault leaves them, which is the same.
TEST_F(MetadataFiles, AFailedLoadKeepsTheOldParametersWhateverAllocationIsRefused) {
  Host("rm -f gps2.jpg && exiftool -q -overwrite_original -Make=OtherCam -Artist=Stranger -GPSLatitude=48.5 "
       "-GPSLatitudeRef=N -o gps2.jpg plain.jpg");
  Host("/usr/bin/python3 -c \"d=open('gps2.jpg','rb').read(); open('cut2.jpg','wb').write(d[:d.find(bytes([255,219]))])\"");
  std::string wanted;
  long points;
  {
    TIEBitmap bitmap;
    TImageryIO io(&bitmap);
    io.LoadByExtension(W(tq::WorkFile("exif.jpg")));
    ASSERT_FALSE(io.Aborting);
    tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
    ASSERT_TRUE(count.Armed());
    io.LoadByExtension(W(tq::WorkFile("cut2.jpg")));
    points = count.Points();
  }
  int refused = 0;
  const tq::TFaultLoop loop("load", points);
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    TIEBitmap bitmap;
    TImageryIO io(&bitmap);
    io.LoadByExtension(W(tq::WorkFile("exif.jpg")));
    ASSERT_FALSE(io.Aborting);
    const std::string before = DescribeParams(io.Params);
    if (wanted.empty()) wanted = before;
    ASSERT_EQ(before, wanted);
    EXPECT_EQ(io.Params.ExifMake, "LeakyCam");
    bool fired;
    {
      tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
      ASSERT_TRUE(fault.Armed());
      try {
        io.LoadByExtension(W(tq::WorkFile("cut2.jpg")));
      } catch (const std::exception&) {
      }
      fired = fault.Fired();
    }
    EXPECT_EQ(DescribeParams(io.Params), before);
    EXPECT_EQ(bitmap.GetImageWidth(), 24);
    if (HasFailure() || !fired) break;
    ++refused;
  }
  EXPECT_GT(refused, 10);
}
