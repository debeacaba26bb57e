// The parameters across loads and saves: what one file's reader took never reaches a later save,
// writers leave the caller's parameters as they were, and sizes a format cannot hold are refused
// before the target is touched. Every outcome is judged by the host's own decoders.
#include "imageryio.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <windows.h>

#include "faultloop.h"
#include "hostenv.h"
#include "ieimagingannot.h"
#include "ieutils.h"
#include "iotest_util.h"
#include "scopedvalue.h"
#include "vodevovur.h"

using namespace iotest;

namespace {

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// PIL's view of each file named: size, mode, the plain entries of its info and a digest of its RGBA
// pixels, with any warning PIL gave on the way, into <file>.desc, and 0 into <file>.drc (1 and the
// error when PIL cannot read it). All files in one start of python: every warning is shown for each
// file it comes of, not once for the run.
const char kDescribe[] =
    "import sys, hashlib, traceback, warnings\n"
    "from PIL import Image\n"
    "warnings.simplefilter('always')\n"
    "warnings.simplefilter('ignore', ResourceWarning)\n"
    "for name in sys.argv[1:]:\n"
    "    rc = 0\n"
    "    with open(name + '.desc', 'w') as out:\n"
    "        sys.stderr = out\n"
    "        try:\n"
    "            with Image.open(name) as im:\n"
    "                print(im.size, im.mode, sorted((k, v) for k, v in im.info.items() if isinstance(v, (str, int, tuple, bytes))),\n"
    "                      file=out)\n"
    "                print(hashlib.md5(im.convert('RGBA').tobytes()).hexdigest(), file=out)\n"
    "        except Exception:\n"
    "            traceback.print_exc(file=out)\n"
    "            rc = 1\n"
    "        sys.stderr = sys.__stderr__\n"
    "    with open(name + '.drc', 'w') as drc:\n"
    "        drc.write(str(rc))\n";

// What an independent decoder says of each file: "pil", "tiffinfo" or "opj" (decoder, file pairs),
// all in one host run: a host command costs a process start under wine, more than the decoders' work
// on these small files. A decoder that fails is a failure naming the file.
std::vector<std::string> DescribeAll(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string script, pil;
  for (const auto& f : files) {
    const std::string& file = f.second;
    script += "rm -f " + file + ".desc " + file + ".drc\n";
    if (f.first == "tiffinfo") script += "/usr/bin/tiffinfo " + file + " >" + file + ".desc 2>&1; echo $? >" + file + ".drc\n";
    else if (f.first == "opj") script += "/usr/bin/opj_dump -i " + file + " >" + file + ".desc 2>&1; echo $? >" + file + ".drc\n";
    else pil += " " + file;
  }
  if (!pil.empty()) script += "/usr/bin/python3 describe.py" + pil + "\n";
  Host(script);
  std::vector<std::string> said;
  for (const auto& f : files) {
    const std::string& file = f.second;
    std::vector<unsigned char> desc, rc;
    tq::ReadFileBytes(tq::WorkFile(file + ".desc"), desc);
    tq::ReadFileBytes(tq::WorkFile(file + ".drc"), rc);
    std::string out(desc.begin(), desc.end());
    EXPECT_EQ(std::string(rc.begin(), rc.end()).substr(0, 1), "0") << f.first << " " << file << "\n" << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    said.push_back(out);
  }
  return said;
}

// The fixtures, written by PIL and ImageMagick: each keeps "as read" state of its format.
class ParamsAcrossFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tq::UnderWine()) return;
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("describe.py"), kDescribe, sizeof kDescribe - 1));
    const std::string make =
        "from PIL import Image, TiffImagePlugin\n"
        "rgb = Image.new('RGB', (6, 6))\n"
        "rgb.putdata([((x * 40) % 256, (y * 50) % 256, 0 if (x + y) % 3 else 255) if x % 4 else (0, 0, 0)\n"
        "             for y in range(6) for x in range(6)])\n"
        "rgb.save('colour.png')\n"
        "rgb.save('colour.bmp')\n"
        "g = Image.new('P', (6, 6))\n"
        "g.putpalette([0, 0, 0, 255, 0, 0] + [9] * 762)\n"
        "g.putdata([0] * 35 + [1])\n"
        "g.save('transparent.gif', transparency=0)\n"
        "g.save('old.gif')\n"  // no extension block: PIL signs it GIF87a
        "Image.new('P', (40, 30), 1).save('screen40x30.gif')\n"
        "Image.new('L', (6, 6), 90).save('grey.jpg')\n"
        "Image.new('L', (6, 6), 90).save('grey.tga')\n"
        "Image.new('L', (6, 6), 90).save('grey.jp2')\n"
        "p = Image.new('P', (20, 10))\n"
        "p.putpalette([(i * 37) % 256 for i in range(600)] + [0] * 168)\n"
        "p.putdata([(x + 20 * y) % 200 for y in range(10) for x in range(20)])\n"
        "p.save('c200.gif')\n"
        "info = TiffImagePlugin.ImageFileDirectory_v2()\n"
        "info[297] = (2, 5)\n"
        "info[285] = 'first page'\n"
        "info[286] = 3.0\n"
        "info[287] = 2.0\n"
        "rgb.save('paged.tif', tiffinfo=info)\n"
        "rgb.save('colour.pcx')\n"
        "ex = Image.Exif()\n"
        "ex[0x010F] = 'Maker'\n"
        "ex[0x0112] = 3\n"
        "rgb.save('exif.jpg', exif=ex, quality=90)\n"
        "rgb.save('icons.ico', sizes=[(6, 6), (16, 16)])\n";
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("make.py"), make.data(), make.size()));
    Host("/usr/bin/python3 make.py");
    Host("/usr/bin/convert colour.png -interlace PNG -set comment 'first file' inter.png");
    Host("/usr/bin/convert colour.png BMP2:core.bmp");
    Host("/usr/bin/convert colour.png -set comment 'a comment' -compress none comment.ppm");
    Host("/usr/bin/convert colour.png -alpha on colour.png -alpha on layers.psd");
    Host("/usr/bin/convert colour.png -threshold 50% colour.wbmp");
    Host("/usr/bin/convert colour.png colour.png colour.dcx");
  }
};

// Load A, load B, save: the file equals a fresh component's save of B to the host's decoder.
struct ReadStateCase {
  const char* name;
  const char* first;   // the file whose state must not travel on
  const char* second;  // the file that is saved
  const char* ext;     // format of the save
  const char* decoder;
};
const ReadStateCase kReadStateCases[] = {
    {"gif_transparency", "transparent.gif", "colour.png", "gif", "pil"},
    {"gif87a_signature", "old.gif", "colour.png", "gif", "pil"},
    {"jpeg_grey", "grey.jpg", "colour.png", "jpg", "pil"},
    {"tga_grey", "grey.tga", "c200.gif", "tga", "pil"},
    {"tiff_page_and_position", "paged.tif", "colour.png", "tif", "tiffinfo"},
    {"jp2_grey", "grey.jp2", "colour.png", "jp2", "opj"},
    {"png_interlace_and_text", "inter.png", "colour.bmp", "png", "pil"},
    {"bmp_core_header", "core.bmp", "colour.png", "bmp", "pil"},
};

TEST_F(ParamsAcrossFiles, EveryLoadStartsFromTheDefaults) {
  if (!tq::UnderWine()) GTEST_SKIP() << "needs the host's decoders";
  std::vector<std::pair<std::string, std::string>> described;  // reused and fresh file of each case
  for (const ReadStateCase& c : kReadStateCases) {
    SCOPED_TRACE(c.name);
    const std::string reused = std::string("reused_") + c.name + "." + c.ext;
    const std::string fresh = std::string("fresh_") + c.name + "." + c.ext;
    TIEBitmap a, b;
    TImageryIO io(&a);
    io.LoadByExtension(W(tq::WorkFile(c.first)));
    ASSERT_FALSE(io.Aborting) << c.first;
    io.LoadByExtension(W(tq::WorkFile(c.second)));
    ASSERT_FALSE(io.Aborting) << c.second;
    io.SaveByExtension(W(tq::WorkFile(reused)));
    ASSERT_FALSE(io.Aborting);
    TImageryIO once(&b);
    once.LoadByExtension(W(tq::WorkFile(c.second)));
    once.SaveByExtension(W(tq::WorkFile(fresh)));
    ASSERT_FALSE(once.Aborting);
    described.insert(described.end(), {{c.decoder, reused}, {c.decoder, fresh}});
  }
  const std::vector<std::string> said = DescribeAll(described);
  for (size_t i = 0; i < said.size(); i += 2) EXPECT_EQ(said[i], said[i + 1]) << kReadStateCases[i / 2].name;
}

// Every field of the parameter object's groups, in declaration order. A mirror built from the lists
// must have the size of its group: a field added to a group and not here fails to compile.
#define READ_STATE_FIELDS(X)                                                                           \
  X(BitsPerSample) X(SamplesPerPixel) X(ImageCount) X(TIFFImageCount) X(GIFImageCount) X(StoredWidth)   \
  X(StoredHeight) X(ColorMap) X(ColorMapCount) X(XMPInfo) X(TIFFCompression) X(TIFFPhotometric)         \
  X(TIFFXPos) X(TIFFYPos) X(TIFFDocumentName) X(TIFFImageDescription) X(TIFFPageName) X(TIFFPageNumber) \
  X(TIFFPageCount) X(TIFFOrientation) X(TIFFFillOrder) X(TIFFByteOrder) X(TIFFPlanarConfig)             \
  X(TIFFWarning) X(TGAXPos) X(TGAYPos) X(TGACompressed) X(TGADescriptor) X(TGAAuthor) X(TGAComments)   \
  X(TGADate) X(TGAKeyColor) X(TGAAspectRatio) X(TGAGamma) X(TGAGrayLevel) X(PCXVersion)              \
  X(JPEGColorSpace) X(JPEGProgressive) X(JPEGScaleUsed) X(JPEGWarningCount) X(JPEGWarningCode)          \
  X(GIFVersion) X(GIFXPos) X(GIFYPos) X(GIFDelayTime) X(GIFFlagTranspColor) X(GIFTranspColor)           \
  X(GIFInterlaced) X(GIFWinWidth) X(GIFWinHeight) X(GIFBackground) X(GIFRatio) X(GIFComments)           \
  X(GIFAction) X(GIFWarning) X(BMPVersion) X(BMPCompression) X(PNGInterlaced) X(PNGBackground)          \
  X(PNGTextKeys) X(PNGTextValues) X(ICOSizes) X(ICOBitCount) X(CURHotSpotX) X(CURHotSpotY)              \
  X(PXMComments) X(RAWCamera) X(AVIFrameCount)
#define TIFF_FIELDS(X)                                                                                 \
  X(TIFFImageIndex) X(TIFFSubIndex) X(TIFFTileIndex) X(TIFFEnableAdjustOrientation) X(TIFFJPEGQuality)    \
  X(TIFFJPEGColorSpace) X(TIFFZIPCompression) X(TIFFLZWDecompress) X(TIFFLZWCompress)
#define SETTINGS_FIELDS(X)                                                                             \
  X(IsResourceImage) X(IsNativePixelFormat) X(ReadThumbnail) X(PCXCompression) X(DCXImageIndex)         \
  X(J2000ColorSpace) X(J2000Rate) X(J2000ProgressionOrder) X(JPEGQuality) X(JPEGDCTMethod)                   \
  X(JPEGChromaSubsampling) X(JPEGOptimalHuffman) X(JPEGSmooth) X(JPEGScale)                             \
  X(JPEGEnableAdjustOrientation) X(JPEGReadExifThumbnail) X(GIFImageIndex) X(GIFLZWDecompress)          \
  X(GIFLZWCompress) X(BMPHandleTransparency) X(PNGFilter) X(PNGCompression) X(ICOImageIndex) X(ICOBackground)  \
  X(CURImageIndex) X(CURBackground) X(PSDLoadLayers) X(PSDReplaceLayers) X(RAWReadExifThumbnail)        \
  X(RAWHalfSize) X(RAWGamma) X(RAWBright) X(RAWRedScale) X(RAWBlueScale) X(RAWFourColorRGB)         \
  X(RAWUseAutoWB) X(RAWUseCameraWB) X(RAWAutoAdjustColors) X(RawBitmapChannelOrder) X(RawBitmapPlanar)  \
  X(RawBitmapRowAlign) X(RawBitmapHeaderSize) X(RawBitmapDataFormat) X(PSPaperWidth) X(PSPaperHeight)   \
  X(PSCompression) X(PSTitle) X(PDFPaperWidth) X(PDFPaperHeight) X(PDFCompression) X(PDFTitle)          \
  X(PDFAuthor) X(PDFSubject) X(PDFKeywords) X(PDFCreator) X(PDFProducer) X(AVIFrameDelay)               \
  X(HDPImageQuality) X(HDPLossless)

#define MIRROR_FIELD(f) std::remove_reference_t<decltype(std::declval<Group&>().f)> f;
template <typename Group> struct Mirror;
#define DEFINE_MIRROR(G, LIST)                                                                         \
  template <> struct Mirror<G> {                                                                       \
    using Group = G;                                                                                   \
    LIST(MIRROR_FIELD)                                                                                 \
  };                                                                                                   \
  static_assert(sizeof(Mirror<G>) == sizeof(G), #G ": a field is missing from the list");
DEFINE_MIRROR(TIEReadState, READ_STATE_FIELDS)
DEFINE_MIRROR(TIETIFFFields, TIFF_FIELDS)
DEFINE_MIRROR(TIEParamsSettings, SETTINGS_FIELDS)

void Show(std::ostream& o, const std::string& v) { o << '"' << v << '"'; }
void Show(std::ostream& o, const std::wstring& v) { o << '"' << std::string(v.begin(), v.end()) << '"'; }
void Show(std::ostream& o, const TIERGB& c) { o << int(c.r) << ',' << int(c.g) << ',' << int(c.b); }
void Show(std::ostream& o, const TIEICOSize& z) { o << z.Width << 'x' << z.Height; }
template <typename T>
std::enable_if_t<std::is_arithmetic<T>::value> Show(std::ostream& o, const T& v) { o << +v; }
template <typename T>
std::enable_if_t<std::is_pointer<T>::value> Show(std::ostream& o, const T& v) { o << (v ? "set" : "none"); }
template <typename T, size_t N> void Show(std::ostream& o, const T (&v)[N]) {
  for (const T& e : v) Show(o, e), o << ' ';
}
template <typename T> void Show(std::ostream& o, const std::vector<T>& v) {
  for (const T& e : v) Show(o, e), o << ' ';
}

// One line per field of the parameter object: the groups whole, then what describes the load and
// the metadata objects by their contents' size. TGADate is left out: a load without one takes the
// moment of the load.
std::vector<std::string> AllFields(const TIOParamsVals& p) {
  std::vector<std::string> lines;
  auto add = [&](const char* name, auto show) {
    std::ostringstream s;
    s << name << " = ";
    show(s);
    lines.push_back(s.str());
  };
#define SHOW_FIELD(f) \
  if (std::string(#f) != "TGADate") add(#f, [&](std::ostream& o) { Show(o, p.f); });
  READ_STATE_FIELDS(SHOW_FIELD)
  TIFF_FIELDS(SHOW_FIELD)
  SETTINGS_FIELDS(SHOW_FIELD)
  SHOW_FIELD(FileName) SHOW_FIELD(Width) SHOW_FIELD(Height) SHOW_FIELD(DpiX) SHOW_FIELD(DpiY)
  SHOW_FIELD(FileType) SHOW_FIELD(ImageIndex) SHOW_FIELD(HasExifData)
  SHOW_FIELD(ExifTags) SHOW_FIELD(ExifOrientation) SHOW_FIELD(ExifXResolution) SHOW_FIELD(ExifYResolution)
  SHOW_FIELD(ExifResolutionUnit)
#undef SHOW_FIELD
  add("IPTCInfo", [&](std::ostream& o) { o << p.IPTCInfo.Count(); });
  add("InputICCProfile", [&](std::ostream& o) { o << p.InputICCProfile.Raw().size(); });
  add("DICOMTags", [&](std::ostream& o) { o << p.DICOMTags.Count(); });
  add("ExifThumbnail", [&](std::ostream& o) { o << bool(p.ExifThumbnail); });
  add("ImagingAnnot", [&](std::ostream& o) { o << bool(p.ImagingAnnot); });
  add("JPEGMarkerList", [&](std::ostream& o) {
    for (int i = 0; i < p.JPEGMarkerList.Count(); ++i) o << p.JPEGMarkerList.GetMarkerType(i) << ' ';
  });
  return lines;
}

// Each format's load, by a fresh component and by one that loaded every other file of the table
// first: every field of the parameters is the same.
TEST_F(ParamsAcrossFiles, AReusedComponentHoldsWhatAFreshOneDoesAfterEveryFormatsLoad) {
  if (!tq::UnderWine()) GTEST_SKIP() << "needs the host's fixtures";
  const char* const kFiles[] = {"colour.png", "inter.png", "old.gif", "transparent.gif", "grey.jpg",
                                "exif.jpg",   "core.bmp",  "colour.bmp", "grey.tga", "paged.tif",
                                "grey.jp2",   "colour.pcx", "comment.ppm", "icons.ico", "layers.psd",
                                "colour.wbmp", "colour.dcx"};
  for (const char* file : kFiles) {
    SCOPED_TRACE(file);
    TIEBitmap a, b;
    TImageryIO fresh(&a);
    fresh.LoadByExtension(W(tq::WorkFile(file)));
    ASSERT_FALSE(fresh.Aborting);
    TImageryIO reused(&b);
    for (const char* other : kFiles)
      if (other != file) {
        reused.LoadByExtension(W(tq::WorkFile(other)));
        ASSERT_FALSE(reused.Aborting) << other;
      }
    reused.LoadByExtension(W(tq::WorkFile(file)));
    ASSERT_FALSE(reused.Aborting);
    const std::vector<std::string> once = AllFields(fresh.Params), again = AllFields(reused.Params);
    ASSERT_EQ(once.size(), again.size());
    for (size_t i = 0; i < once.size(); ++i) EXPECT_EQ(once[i], again[i]);
  }
}

// The logical screen of a GIF save is the picture written, not the screen of the file loaded before.
TEST_F(ParamsAcrossFiles, AGIFSavedAfterALoadHasTheScreenOfThePictureWritten) {
  if (!tq::UnderWine()) GTEST_SKIP() << "needs the host's decoders";
  TIEBitmap picture;
  TImageryIO io(&picture);
  io.LoadByExtension(W(tq::WorkFile("screen40x30.gif")));
  ASSERT_FALSE(io.Aborting);
  ASSERT_EQ(io.Params.GIFWinWidth, 40);
  MakePicture(picture, 20, 15, 16);
  io.SaveByExtension(W(tq::WorkFile("screen20x15.gif")));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(HostOutput("/usr/bin/python3 -c \"from PIL import Image; print(Image.open('screen20x15.gif').size)\""),
            "(20, 15)");
}

TEST_F(ParamsAcrossFiles, ReadWarningsBelongToTheirFile) {
  if (!tq::UnderWine()) GTEST_SKIP() << "needs the host's fixtures";
  std::vector<unsigned char> gif;
  ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile("c200.gif"), gif));
  gif.resize(gif.size() * 9 / 10);
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("cut.gif"), gif.data(), gif.size()));
  TIEBitmap bmp;
  TImageryIO io(&bmp);
  io.LoadByExtension(W(tq::WorkFile("cut.gif")));
  EXPECT_FALSE(io.Params.GIFWarning.empty());
  io.LoadByExtension(W(tq::WorkFile("colour.png")));
  ASSERT_FALSE(io.Aborting);
  EXPECT_TRUE(io.Params.GIFWarning.empty());
}

// The fields writers used to store their own choices in, with the general ones around them.
std::string ParamsDigest(const TIOParamsVals& p) {
  std::ostringstream s;
  s << p.BitsPerSample << ' ' << p.SamplesPerPixel << ' ' << p.DpiX << ' ' << p.DpiY << ' ' << p.ColorMapCount
    << ' ' << p.ColorMap.size() << ' ' << p.TIFFCompression << ' ' << p.TIFFPhotometric << ' '
    << int(p.J2000ColorSpace) << ' ' << p.GIFFlagTranspColor << ' ' << p.GIFXPos << ' ' << p.GIFYPos << ' '
    << p.TGACompressed << ' ' << p.TGAGrayLevel << ' ' << int(p.JPEGColorSpace) << ' ' << int(p.PDFCompression)
    << ' ' << int(p.PSCompression) << ' ' << int(p.BMPVersion) << ' ' << int(p.BMPCompression) << ' '
    << p.PCXVersion << ' ' << int(p.PCXCompression) << ' ' << p.ICOSizes[0].Width << ' ' << p.ICOBitCount[0]
    << ' ' << p.ImageCount << ' ' << p.FileType;
  for (const TIERGB& c : p.ColorMap) s << ' ' << int(c.r) << ',' << int(c.g) << ',' << int(c.b);
  s << " markers";
  for (int i = 0; i < p.JPEGMarkerList.Count(); ++i) s << ' ' << p.JPEGMarkerList.GetMarkerType(i);
  return s.str();
}

// One writer, the parameters it is given and an image that once made it store its choice back.
struct WriterCase {
  const char* ext;
  const char* decoder;  // of the next save; nullptr: compared as bytes (no host reader)
  std::function<void(TIOParamsVals&)> settings;
  std::function<void(TIEBitmap&)> image;
};

void OneBit(TIEBitmap& b) {
  b.Allocate(19, 5, ie1g);
  for (int y = 0; y < 5; ++y)
    for (int i = 0; i < b.GetRowLength(); ++i) b.GetRowAddress(y)[i] = uint8_t(0xA5 ^ (y * 17));
}
void WithAlpha(TIEBitmap& b) {
  MakePicture(b, 12, 9);
  TIEBitmap* a = b.GetAlphaChannel();
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 12; ++x) a->GetRowAddress(y)[x] = x < 4 ? 0 : 255;
  a->IsAll255 = false;
}
void Plain(TIEBitmap& b) { MakePicture(b, 12, 9); }
void Grey(TIEBitmap& b) {
  MakePicture(b, 12, 9);
  b.SetPixelFormat(ie8g);
}

TEST_F(ParamsAcrossFiles, WritersLeaveTheParametersAsTheyWere) {
  if (!tq::UnderWine()) GTEST_SKIP() << "needs the host's decoders";
  auto none = [](TIOParamsVals&) {};
  auto palette8 = [](TIOParamsVals& p) {
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 1;
  };
  const WriterCase kCases[] = {
      {"jp2", "opj", none, OneBit},
      {"gif", "pil", none, WithAlpha},
      {"tga", "pil", none, WithAlpha},
      {"tga", "pil", palette8, Plain},
      {"tif", "tiffinfo", [](TIOParamsVals& p) { p.BitsPerSample = 16; p.SamplesPerPixel = 1; }, Plain},
      {"tif", "tiffinfo", [](TIOParamsVals& p) { p.TIFFCompression = 7; p.TIFFPhotometric = 6; }, Grey},
      {"bmp", "pil", palette8, Plain},
      {"ico", "pil", none, OneBit},
      {"pcx", "pil", palette8, Plain},
      {"png", "pil", palette8, WithAlpha},
      {"ppm", "pil", none, OneBit},
      {"psd", "pil", none, Plain},
      {"jpg", "pil", [](TIOParamsVals& p) {
         const uint8_t text[] = "second";
         p.JPEGMarkerList.AddMarker(0xFE, text, 6);
         p.JPEGMarkerList.AddMarker(0xE2, text, 6);
         p.JPEGColorSpace = 1;
       }, Plain},
      {"pdf", nullptr, [](TIOParamsVals& p) { p.PDFCompression = 4; p.JPEGColorSpace = 3; }, OneBit},
      {"ps", nullptr, [](TIOParamsVals& p) { p.PSCompression = 3; p.JPEGColorSpace = 4; }, Plain},
  };
  int row = 0;
  std::vector<std::pair<std::string, std::string>> described;  // next and fresh file of each case
  std::vector<std::string> tags;
  for (const WriterCase& c : kCases) {
    const std::string tag = std::to_string(row++) + "." + c.ext;
    SCOPED_TRACE(tag);
    TIEBitmap first, second;
    c.image(first);
    Plain(second);
    TImageryIO io(&first);
    c.settings(io.Params);
    io.Params.FileType = IEFileTypeOfExtension(c.ext);  // the one field a save sets
    const std::string before = ParamsDigest(io.Params);
    io.SaveByExtension(W(tq::WorkFile("first" + tag)));
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(ParamsDigest(io.Params), before);

    // the next save of another image is the one a fresh component with the same settings makes
    io.AttachBitmap(&second);
    io.SaveByExtension(W(tq::WorkFile("next" + tag)));
    ASSERT_FALSE(io.Aborting);
    TImageryIO fresh(&second);
    c.settings(fresh.Params);
    fresh.SaveByExtension(W(tq::WorkFile("fresh" + tag)));
    ASSERT_FALSE(fresh.Aborting);
    if (c.decoder) {
      described.insert(described.end(), {{c.decoder, "next" + tag}, {c.decoder, "fresh" + tag}});
      tags.push_back(tag);
    }
  }
  const std::vector<std::string> said = DescribeAll(described);
  for (size_t i = 0; i < said.size(); i += 2) EXPECT_EQ(said[i], said[i + 1]) << tags[i / 2];
}

// Sizes the format's fields cannot state: refused, the old file keeps its bytes, no temporary file.
struct SizeCase {
  const char* file;
  int w, h;
  std::function<void(TIOParamsVals&)> settings;
};

TEST(WriterLimits, SizesAFormatCannotHoldAreRefusedBeforeTheTargetIsTouched) {
  auto none = [](TIOParamsVals&) {};
  const SizeCase kCases[] = {
      {"wide.gif", 70000, 1, none},
      {"tall.gif", 1, 65536, none},
      {"placed.gif", 65000, 1, [](TIOParamsVals& p) { p.GIFXPos = 600; }},
      {"wide.psd", 30001, 1, none},
      {"tall.psd", 1, 40000, none},
      {"wide.tga", 65536, 1, none},
      {"wide.pcx", 65536, 1, none},
      {"wide.jpg", 65501, 1, none},
      {"core.bmp", 65536, 1, [](TIOParamsVals& p) { p.BMPVersion = 2; }},
  };
  const std::string old = "bytes of an earlier save";
  const int temporaryBefore = TemporaryFiles();
  for (const SizeCase& c : kCases) {
    SCOPED_TRACE(c.file);
    TIEBitmap big;
    ASSERT_TRUE(big.Allocate(c.w, c.h, ie24RGB));
    big.Fill(0);
    const std::string path = tq::WorkFile(c.file);
    ASSERT_TRUE(tq::WriteFileBytes(path, old.data(), old.size()));
    TImageryIO io(&big);
    c.settings(io.Params);
    io.SaveByExtension(W(path));
    EXPECT_TRUE(io.Aborting);
    std::vector<unsigned char> now;
    ASSERT_TRUE(tq::ReadFileBytes(path, now));
    EXPECT_EQ(std::string(now.begin(), now.end()), old);
    EXPECT_EQ(TemporaryFiles(), temporaryBefore) << "a temporary file stayed";
  }
}

// A copy of the parameters holds every picture of the source whole or raises: a load that keeps the
// old parameters aside must not give them back without an annotation mark's image or the thumbnail.
// Every allocation of the copy is refused in turn with nothing to fall back on (a short road).
TEST(ParamsCopy, APictureOfTheSourceRefusedItsMemoryRaises) {
  struct Case {
    const char* what;
    std::function<void(TIOParamsVals&)> give;
    std::function<TIEBitmap*(const TIOParamsVals&)> picture;
  };
  const Case kCases[] = {
      {"an image mark",
       [](TIOParamsVals& p) {
         TIEImagingObject& mark = p.GetImagingAnnot().AddObject();
         IEWriteU32LE(mark.Attributes, 1);
         mark.Image.reset(new TIEBitmap(40, 30, ie24RGB));
       },
       [](const TIOParamsVals& p) {
         return p.ImagingAnnot && p.ImagingAnnot->Count() == 1 ? p.ImagingAnnot->Object(0).Image.get() : nullptr;
       }},
      {"the thumbnail",
       [](TIOParamsVals& p) { p.ExifThumbnail = std::make_shared<TIEBitmap>(40, 30, ie24RGB); },
       [](const TIOParamsVals& p) { return p.ExifThumbnail.get(); }},
  };
  tq::ScopedValue<bool> segments(IERowSegmentFallback, false);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TIOParamsVals source(nullptr);
    c.give(source);
    long points;
    {
      tq::TFaultScope count(tq::TFaultKind::AllocationNoFallback, -1);
      ASSERT_TRUE(count.Armed());
      TIOParamsVals copy(nullptr);
      copy.Assign(source);
      points = count.Points();
    }
    const tq::TFaultLoop loop(std::string("parameters copy, ") + c.what, points, points);
    for (long n : loop) {
      SCOPED_TRACE(loop.Trace(n));
      TIOParamsVals copy(nullptr);
      bool raised = false;
      {
        tq::TFaultScope fault(tq::TFaultKind::AllocationNoFallback, n);
        try {
          copy.Assign(source);
        } catch (const std::bad_alloc&) {
          raised = true;
        }
      }
      if (raised) continue;
      TIEBitmap* picture = c.picture(copy);
      ASSERT_NE(picture, nullptr) << "a copy without the picture";
      EXPECT_EQ(picture->GetImageWidth(), 40) << "a copy without the picture's pixels";
      EXPECT_EQ(picture->GetImageHeight(), 30);
    }
  }
}

}  // namespace
