#include "imageryio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <windows.h>
#include <psapi.h>

#include "hostenv.h"
#include "failingalloc.h"
#include "faultloop.h"
#include "iefilebuffer.h"
#include "iequantizer.h"
#include "iecmyk.h"
#include "ietextutils.h"
#include "ietwain.h"
#include "iewic.h"
#include "ieviewservices.h"
#include "importhook.h"
#include "iotest_util.h"
#include "pcxfilter.h"
#include "scopedvalue.h"
#include "uigraphics.h"
#include "vodevovur.h"

using namespace iotest;

namespace {

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

bool FileExists(const std::string& winPath) {
  return GetFileAttributesA(winPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string BytesOf(const std::string& path) {
  std::vector<unsigned char> v;
  tq::ReadFileBytes(path, v);
  return std::string(v.begin(), v.end());
}

}  // namespace

TEST(IEFileFormatRegistry, ExtensionsAndTypes) {
  // HD Photo is appended only where the platform's imaging component decodes it
  ASSERT_EQ(IEFileFormatRegistry().size(), IEWICAvailable() ? 26u : 25u);
  for (const char* e : {".JPG", "jpg", "JPG"}) EXPECT_EQ(IEFileTypeOfExtension(e), iffJPEG) << e;
  EXPECT_EQ(IEFileTypeOfExtension("xif"), iffTIFF);
  EXPECT_EQ(IEFileTypeOfExtension("pix"), iffTGA);
  EXPECT_EQ(IEFileTypeOfExtension(".rle"), iffBMP);
  EXPECT_EQ(IEFileFormatByExtension(""), nullptr);
  EXPECT_EQ(IEFileTypeOfExtension("hdp"), IEWICAvailable() ? iffHDP : 0);
  EXPECT_EQ(IEFileFormatExtension(iffJ2K, 2), "J2C");
  EXPECT_EQ(IEFileFormatExtensionCount(iffTGA), 6);
}

// The conversion's outputs and the plain bitmap: saved by extension, reloaded identical, and read to
// the same pixels by the host's own decoders.
struct SaveCase {
  const char* name;
  TIEFileFormatCode type;
  const char* hostDecoder;  // {in} our file, {out} the PPM it writes
};
const SaveCase kSaveCases[] = {
    {"slide.tga", iffTGA, "/usr/bin/tgatoppm {in} > {out}"},
    {"slide.pcx", iffPCX, "/usr/bin/pcxtoppm {in} > {out}"},
    {"slide.rle", iffBMP, "/usr/bin/bmptoppm {in} > {out}"},
    {"upper.RLE", iffBMP, "/usr/bin/bmptoppm {in} > {out}"},
    {"slide.bmp", iffBMP, "/usr/bin/bmptoppm {in} > {out}"},
    {"slide.jp2", iffJP2, "/usr/bin/opj_decompress -i {in} -o {out} >/dev/null"},
    {"slide.j2k", iffJ2K, "/usr/bin/opj_decompress -i {in} -o {out} >/dev/null"},
    {"slide.jpc", iffJ2K, "/usr/bin/opj_decompress -i {in} -o {out} >/dev/null"},
};

class SaveByExtensionTest : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveByExtensionTest, ReloadsIdenticalAndHostAgrees) {
  const SaveCase& c = GetParam();
  TIEBitmap picture;
  MakePicture(picture, 67, 41);  // odd width: row padding of every format
  TImageryIO io(&picture);
  io.SaveByExtension(W(tq::WorkFile(c.name)));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.FileType, c.type);
  EXPECT_EQ(picture.GetPixelFormat(), ie24RGB);

  TIEBitmap back;
  TImageryIO reader(&back);
  reader.LoadByExtension(W(tq::WorkFile(c.name)));
  ASSERT_FALSE(reader.Aborting);
  EXPECT_EQ(reader.Params.FileType, c.type);
  ExpectSamePixels(picture, back);
  if (ToolsPresent()) ExpectHostDecodes(picture, c.name, c.hostDecoder);
}

INSTANTIATE_TEST_SUITE_P(Outputs, SaveByExtensionTest, ::testing::ValuesIn(kSaveCases),
                         [](const ::testing::TestParamInfo<SaveCase>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n) if (ch == '.') ch = '_';
                           return n;
                         });

TEST(SaveByExtension, RleIsAnUncompressedBottomUpBitmapWith54ByteHeader) {
  TIEBitmap picture;
  MakePicture(picture, 5, 3);
  TImageryIO io(&picture);
  io.SaveByExtension(W(tq::WorkFile("tiny.rle")));
  std::vector<unsigned char> f;
  ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile("tiny.rle"), f));
  ASSERT_EQ(f.size(), 54u + 16 * 3);  // rows of 15 bytes padded to 16
  EXPECT_EQ(f[0], 'B');
  EXPECT_EQ(f[10], 54);
  EXPECT_EQ(f[14], 40);
  EXPECT_EQ(f[28], 24);
  EXPECT_EQ(f[30], 0);  // no compression
  // the first stored row is the bottom row
  EXPECT_EQ(f[54], picture.GetRowAddress(2)[0]);
}

TEST(SaveByExtension, WritersConvertACopyNeverTheCallersBitmap) {
  TIEBitmap grey;
  ASSERT_TRUE(grey.Allocate(9, 4, ie8g));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 9; ++x) grey.GetRowAddress(y)[x] = uint8_t(x * 20 + y);
  TImageryIO io(&grey);
  for (const char* name : {"grey.tga", "grey.pcx", "grey.jp2", "grey.bmp"}) {
    io.SaveByExtension(W(tq::WorkFile(name)));
    EXPECT_FALSE(io.Aborting) << name;
    EXPECT_EQ(grey.GetPixelFormat(), ie8g) << name;
    TIEBitmap back;
    TImageryIO reader(&back);
    reader.LoadByExtension(W(tq::WorkFile(name)));
    ASSERT_FALSE(reader.Aborting) << name;
    ExpectSamePixels(grey, back);
  }
}

// 16-bit samples saved to a PPM file stay 16-bit: netpbm reads them back exactly, and so do we.
TEST(SaveByExtension, PixmapFilesKeepSixteenBitSamples) {
  if (!ToolsPresent()) GTEST_SKIP();
  const uint16_t kSamples[] = {1, 30001, 65535, 0, 256, 255, 32768, 12345, 65534, 7, 40000, 2};
  TIEBitmap deep;
  ASSERT_TRUE(deep.Allocate(2, 2, ieRGB48));
  for (int y = 0; y < 2; ++y)
    std::memcpy(deep.GetRowAddress(y), kSamples + 6 * y, 6 * sizeof(uint16_t));  // R, G, B per pixel
  TImageryIO io(&deep);
  io.SaveByExtension(W(tq::WorkFile("rgb48.ppm")));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(deep.GetPixelFormat(), ieRGB48);

  std::string plain;
  ASSERT_EQ(tq::RunHost("/usr/bin/pnmtoplainpnm rgb48.ppm", &plain), 0) << plain;
  std::vector<std::string> found;
  std::istringstream words(plain);
  for (std::string w; words >> w;) found.push_back(w);
  ASSERT_EQ(found.size(), 4u + 12u) << plain;
  EXPECT_EQ(found[0], "P3");
  EXPECT_EQ(found[3], "65535");
  for (int i = 0; i < 12; ++i) EXPECT_EQ(found[4 + i], std::to_string(kSamples[i])) << i;

  TImageryIO reader;
  reader.Params.IsNativePixelFormat = true;
  reader.LoadByExtension(W(tq::WorkFile("rgb48.ppm")));
  ASSERT_FALSE(reader.Aborting);
  TIEBitmap* back = reader.GetIEBitmap();
  ASSERT_EQ(back->GetPixelFormat(), ieRGB48);
  for (int y = 0; y < 2; ++y)
    EXPECT_EQ(std::memcmp(back->GetRowAddress(y), kSamples + 6 * y, 6 * sizeof(uint16_t)), 0) << y;
}

TEST(SaveByExtension, FormatsWithoutWriterFailWithoutCreatingAFile) {
  TIEBitmap picture;
  MakePicture(picture, 8, 8);
  TImageryIO io(&picture);
  for (const char* name : {"none.hdp", "none.cur", "none.xyz", "none.dcm"}) {
    io.Aborting = false;
    io.SaveByExtension(W(tq::WorkFile(name)));
    EXPECT_TRUE(io.Aborting) << name;
    EXPECT_FALSE(FileExists(tq::WorkFile(name))) << name;
  }
}

// A save the writer refuses (no PCX layout has 16-bit samples), or one that cannot replace the target,
// leaves neither a stub nor a half-written file: an existing file keeps its bytes and no temporary file
// stays beside it. A save that succeeds replaces the file whole.
TEST(SaveByExtension, RefusedOrFailedSavesLeaveTheTargetAsItWas) {
  TIEBitmap picture;
  MakePicture(picture, 16, 16);
  TImageryIO io(&picture);
  const std::string fresh = tq::WorkFile("refused.pcx"), existing = tq::WorkFile("kept.pcx");
  const std::string old = "bytes of another program";
  DeleteFileA(fresh.c_str());
  ASSERT_TRUE(tq::WriteFileBytes(existing, old.data(), old.size()));

  io.Params.BitsPerSample = 16;
  io.Params.SamplesPerPixel = 1;
  for (const std::string& path : {fresh, existing}) {
    io.Aborting = false;
    io.SaveByExtension(W(path));
    EXPECT_TRUE(io.Aborting) << path;
  }
  EXPECT_FALSE(FileExists(fresh));
  EXPECT_EQ(BytesOf(existing), old);

  io.Params.BitsPerSample = 8;
  io.Params.SamplesPerPixel = 3;
  // Held open without sharing by another program: the save fails before anything is written.
  HANDLE held = CreateFileA(existing.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_THROW(io.SaveByExtension(W(existing)), EFCreateError);
  CloseHandle(held);
  EXPECT_EQ(BytesOf(existing), old);
  EXPECT_EQ(TemporaryFiles(), 0);

  io.Aborting = false;
  io.SaveByExtension(W(existing));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(TemporaryFiles(), 0);
  ExpectHostDecodes(picture, "kept.pcx", "/usr/bin/pcxtoppm {in} > {out}");
}

namespace {
// The platform's replacement failing half-way, as it may: the old file moved aside (to the backup
// name when one is given, else to a name the caller never learns), the new one left under its own.
struct THalfwayReplacement {
  static DWORD error;
  static bool parksOld, refuseMoveIn;
  static std::wstring replacement;
  static void* originalMove;
  static BOOL WINAPI Replace(LPCWSTR replaced, LPCWSTR with, LPCWSTR backup, DWORD, LPVOID, LPVOID) {
    replacement = with;
    if (parksOld) MoveFileW(replaced, backup ? backup : (std::wstring(replaced) + L".parked").c_str());
    SetLastError(error);
    return FALSE;
  }
  static BOOL WINAPI Move(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (refuseMoveIn && replacement == from) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    return reinterpret_cast<decltype(&MoveFileExW)>(originalMove)(from, to, flags);
  }
};
DWORD THalfwayReplacement::error = 0;
bool THalfwayReplacement::parksOld = false, THalfwayReplacement::refuseMoveIn = false;
std::wstring THalfwayReplacement::replacement;
void* THalfwayReplacement::originalMove = nullptr;
}  // namespace

// A save over a file whose replacement fails after the old file was moved aside ends with the new
// file in place and success, or with the old file in place and a failure; never with neither, and
// nothing stays beside it.
TEST(SaveByExtension, AReplacementFailingHalfWayLeavesTheNewOrTheOldFile) {
  struct Case {
    DWORD error;
    bool refuseMoveIn;
    bool newInPlace;
  };
  const Case kCases[] = {
      {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, false, true},
      {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, true, false},
      {ERROR_UNABLE_TO_MOVE_REPLACEMENT, true, false},
  };
  TIEBitmap picture;
  MakePicture(picture, 16, 16);
  TImageryIO io(&picture);
  const std::string file = tq::WorkFile("halfway.pcx"), old = "bytes of another program";
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.error << (c.refuseMoveIn ? " move refused" : ""));
    ASSERT_TRUE(tq::WriteFileBytes(file, old.data(), old.size()));
    THalfwayReplacement::error = c.error;
    THalfwayReplacement::parksOld = true;
    THalfwayReplacement::refuseMoveIn = c.refuseMoveIn;
    io.Aborting = false;
    {
      tq::TImportHook replace("ReplaceFileW", reinterpret_cast<void*>(&THalfwayReplacement::Replace));
      tq::TImportHook move("MoveFileExW", reinterpret_cast<void*>(&THalfwayReplacement::Move));
      ASSERT_TRUE(replace.Active() && move.Active());
      THalfwayReplacement::originalMove = move.Original();
      if (c.newInPlace)
        EXPECT_NO_THROW(io.SaveByExtension(W(file)));
      else
        EXPECT_THROW(io.SaveByExtension(W(file)), EFCreateError);
    }
    if (c.newInPlace)
      ExpectHostDecodes(picture, "halfway.pcx", "/usr/bin/pcxtoppm {in} > {out}");
    else
      EXPECT_EQ(BytesOf(file), old);
    EXPECT_EQ(TemporaryFiles(), 0);
    EXPECT_FALSE(FileExists(file + ".parked"));
    DeleteFileA((file + ".parked").c_str());
  }
}

// Output folders whose names are 258 and 260 characters long: the temporary name beside the target
// is longer than the classic limit, yet every save through the library's own writers lands, the host
// reads it, and no temporary file stays.
TEST(SaveByExtension, DeepOutputFoldersTakeEveryWriter) {
  if (!ToolsPresent()) GTEST_SKIP();
  TIEBitmap picture;
  MakePicture(picture, 23, 17);
  for (size_t length : {size_t(258), size_t(260)}) {
    SCOPED_TRACE(length);
    // Folder levels of up to 60 characters below the work folder; the Unix twin for the host.
    std::string win = tq::WorkDir(), unix = "deep" + std::to_string(length);
    win += "\\" + unix;
    Host("rm -rf " + unix);
    ASSERT_TRUE(CreateDirectoryA(win.c_str(), nullptr));
    for (char letter = 'a'; win.size() < length; ++letter) {
      const size_t part = std::min<size_t>(60, length - win.size() - 1);
      const std::string level(std::max<size_t>(part, 1), letter);
      win += "\\" + level;
      unix += "/" + level;
      ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + W(win)).c_str(), nullptr) ||
                  GetLastError() == ERROR_ALREADY_EXISTS);
    }
    ASSERT_EQ(win.size(), length);
    struct Case {
      const char* name;
      const char* decoder;  // {in} our file; writes deep.ppm
    };
    const Case kCases[] = {
        {"slide1.pcx", "/usr/bin/pcxtoppm {in} > deep.ppm"},
        {"slide1.tga", "/usr/bin/tgatoppm {in} > deep.ppm"},
        {"slide1.jp2", "/usr/bin/opj_decompress -i {in} -o deep.ppm >/dev/null"},
        {"slide1.rle", "/usr/bin/bmptoppm {in} > deep.ppm"},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      TImageryIO io(&picture);
      io.SaveByExtension(W(win + "\\" + c.name));
      ASSERT_FALSE(io.Aborting);
      std::string command = c.decoder;
      command.replace(command.find("{in}"), 4, tq::ShellQuote(unix + "/" + c.name));
      Host("rm -f deep.ppm && " + command);
      int w = 0, h = 0;
      std::vector<uint8_t> rgb;
      ASSERT_TRUE(ReadPPM(tq::WorkFile("deep.ppm"), w, h, rgb));
      EXPECT_EQ(w, 23);
      EXPECT_EQ(h, 17);
      EXPECT_TRUE(rgb == RGBOf(picture));
    }
    std::string listing;
    ASSERT_EQ(tq::RunHost("ls -A " + tq::ShellQuote(unix), &listing), 0);
    EXPECT_EQ(listing.find("~ie"), std::string::npos) << listing;
  }
}

// The preview dialog's font is the component's own: the caller's font is copied, stays the caller's
// to change and to free, and the component frees only its own.
TEST(ImageryIOSettings, PreviewFontIsACopyOfTheCallersFont) {
  ui::TFont* font = new ui::TFont();
  font->SetName("Courier New");
  font->SetSize(17);
  {
    TImageryIO io;
    ui::TFont* own = io.GetPreviewFont();
    io.SetPreviewFontValue(font);
    EXPECT_EQ(io.GetPreviewFont(), own);
    font->SetName("Arial");
    EXPECT_EQ(io.GetPreviewFont()->GetName(), "Courier New");
    EXPECT_EQ(io.GetPreviewFont()->GetSize(), 17);
  }
  EXPECT_EQ(font->GetName(), "Arial");  // still the caller's, alive after the component went
  font->Free();
}

TEST(LoadByExtension, UnknownExtensionOrReaderlessFormatSetsAbort) {
  TIEBitmap b;
  TImageryIO io(&b);
  int finished = 0;
  io.OnFinishWork = [&](void*) { ++finished; };
  io.LoadByExtension(W(tq::WorkFile("missing.qqq")));
  EXPECT_TRUE(io.Aborting);
  io.Aborting = false;
  io.LoadByExtension(L"");
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(finished, 2);
}

// This program links the component without the image view: the view's own files and streams fail to
// load with the abort flag set, their content is not taken for the view's stream types, and the
// parameters preview dialog stays shut.
TEST(WithoutTheView, ViewFilesFailAndThePreviewDialogStaysShut) {
  ASSERT_EQ(IEViewServices(), nullptr) << "the test program links the view";
  // a layer stream's header: magic, version, image format (raw dumps), layer count
  const int32_t fields[3] = {6, -2, 1};
  TIEMemoryStream layers;
  layers.WriteBuffer("DIVEVUZOREDUD", 13);
  layers.WriteBuffer(fields, sizeof fields);
  {
    TIEWideFileStream f(W(tq::WorkFile("noview.lyr")), fmCreate);
    f.WriteBuffer(layers.Memory(), int(layers.GetSize()));
  }
  TIEBitmap picture;
  MakePicture(picture, 8, 6);
  TImageryIO io(&picture);
  layers.SetPosition(0);
  EXPECT_NE(io.DetectStreamType(layers), iffLYR);
  for (TIEFileFormatCode t : {iffLYR, iffIEV, iffALL}) {
    io.Aborting = false;
    layers.SetPosition(0);
    io.LoadStreamAsFileType(layers, t);
    EXPECT_TRUE(io.Aborting) << t;
  }
  io.Aborting = false;
  io.LoadByExtension(W(tq::WorkFile("noview.lyr")));
  EXPECT_TRUE(io.Aborting);
  bool opened = false;
  io.OnIOPreview = [&](void*, ui::TForm*) { opened = true; };
  EXPECT_FALSE(io.DoPreviews(ieppAll));
  EXPECT_FALSE(opened);
}

// Detection from content at a stream position past other bytes; the position comes back.
TEST(DetectStreamType, FindsEachFormatAndRestoresThePosition) {
  TIEBitmap picture;
  MakePicture(picture, 31, 17);
  TImageryIO io(&picture);
  struct Case { TIEFileFormatCode type; };
  for (TIEFileFormatCode t : {iffBMP, iffPCX, iffTGA, iffJP2, iffJ2K, iffDCX}) {
    TIEMemoryStream s;
    const char prefix[7] = "prefix";
    s.WriteBuffer(prefix, 6);
    io.SaveStreamAsFileType(s, t);
    ASSERT_FALSE(io.Aborting) << t;
    s.SetPosition(6);
    EXPECT_EQ(io.DetectStreamType(s), t);
    EXPECT_EQ(s.GetPosition(), 6);
    // and it loads from there
    TIEBitmap back;
    TImageryIO reader(&back);
    s.SetPosition(6);
    reader.LoadStreamByContent(s);
    EXPECT_FALSE(reader.Aborting) << t;
    ExpectSamePixels(picture, back);
  }
  TIEMemoryStream gif13;
  gif13.WriteBuffer("GIF89a1234567", 13);  // one byte too short for the GIF test
  gif13.SetPosition(0);
  EXPECT_NE(io.DetectStreamType(gif13), iffGIF);
  TIEMemoryStream soi;
  std::vector<uint8_t> junk(200, 0x11);
  junk[140] = 0xFF; junk[141] = 0xD8; junk[142] = 0xFF;
  soi.WriteBuffer(junk.data(), 200);
  soi.SetPosition(0);
  EXPECT_EQ(io.DetectStreamType(soi), iffJPEG);
}

TEST(DetectFileType, StrictModeWantsTheExtensionToAgree) {
  TIEBitmap picture;
  MakePicture(picture, 8, 8);
  TImageryIO io(&picture);
  io.SaveByExtension(W(tq::WorkFile("real.tga")));
  CopyFileA(tq::WorkFile("real.tga").c_str(), tq::WorkFile("fake.pcx").c_str(), FALSE);
  EXPECT_EQ(io.DetectFileType(W(tq::WorkFile("real.tga")), true), iffTGA);
  EXPECT_EQ(io.DetectFileType(W(tq::WorkFile("fake.pcx")), true), 0);
  EXPECT_EQ(io.DetectFileType(W(tq::WorkFile("fake.pcx")), false), iffTGA);
  EXPECT_EQ(io.DetectFileType(W(tq::WorkFile("absent.tga")), false), 0);
}

// Files written by other tools load to the pixels of the picture they were made from.
struct ForeignCase {
  const char* file;
  const char* command;  // makes {file} from in.ppm (or in16.ppm / in2.ppm: 16 and 2 colours)
  TIEFileFormatCode type;
};
const ForeignCase kForeign[] = {
    {"pam.tga", "/usr/bin/pamtotga -norle in.ppm > pam.tga", iffTGA},
    {"pamrle.tga", "/usr/bin/pamtotga in.ppm > pamrle.tga", iffTGA},
    {"cmap.tga", "/usr/bin/pamtotga -cmap -norle in16.ppm > cmap.tga", iffTGA},
    {"cmaprle.tga", "/usr/bin/pamtotga -cmap in16.ppm > cmaprle.tga", iffTGA},
    {"p8.pcx", "/usr/bin/ppmtopcx -8bit in16.ppm > p8.pcx 2>/dev/null", iffPCX},
    {"p24.pcx", "/usr/bin/ppmtopcx -24bit in.ppm > p24.pcx 2>/dev/null", iffPCX},
    {"p16.pcx", "/usr/bin/ppmtopcx in16.ppm > p16.pcx 2>/dev/null", iffPCX},
    {"b1.bmp", "/usr/bin/ppmtobmp -bpp 1 in2.ppm > b1.bmp 2>/dev/null", iffBMP},
    {"b4.bmp", "/usr/bin/ppmtobmp -bpp 4 in16.ppm > b4.bmp 2>/dev/null", iffBMP},
    {"b8.bmp", "/usr/bin/ppmtobmp -bpp 8 in16.ppm > b8.bmp 2>/dev/null", iffBMP},
    {"b24.bmp", "/usr/bin/ppmtobmp -bpp 24 in.ppm > b24.bmp 2>/dev/null", iffBMP},
    {"os2.bmp", "/usr/bin/ppmtobmp -os2 -bpp 24 in.ppm > os2.bmp 2>/dev/null", iffBMP},
    {"os2p.bmp", "/usr/bin/ppmtobmp -os2 -bpp 8 in16.ppm > os2p.bmp 2>/dev/null", iffBMP},
    {"rle8.bmp", "/usr/local/bin/convert in16.ppm -type Palette -compress RLE BMP3:rle8.bmp", iffBMP},
    {"rle4.bmp", "/usr/bin/python3 \"$TQ_SOURCE_DIR/tests/io/tools/ppm_to_rle4_bmp.py\" in16.ppm rle4.bmp", iffBMP},
    {"j2k.jp2", "/usr/bin/opj_compress -n 4 -i in.ppm -o j2k.jp2 >/dev/null", iffJP2},
    {"j2k.j2k", "/usr/bin/opj_compress -n 4 -i in.ppm -o j2k.j2k >/dev/null", iffJ2K},
};

class ForeignFileTest : public ::testing::TestWithParam<ForeignCase> {
 protected:
  static void SetUpTestSuite() {
    if (!ToolsPresent()) return;
    MakePicture(full_, 45, 29);
    MakePicture(sixteen_, 45, 29, 16);
    MakePicture(two_, 45, 29, 2);
    WritePPM(full_, tq::WorkFile("in.ppm"));
    WritePPM(sixteen_, tq::WorkFile("in16.ppm"));
    WritePPM(two_, tq::WorkFile("in2.ppm"));
  }
  static TIEBitmap full_, sixteen_, two_;
};
TIEBitmap ForeignFileTest::full_, ForeignFileTest::sixteen_, ForeignFileTest::two_;

TEST_P(ForeignFileTest, LoadsThePixelsTheToolWrote) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools unreachable";
  const ForeignCase& c = GetParam();
  Host(c.command);
  TIEBitmap back;
  TImageryIO io(&back);
  io.LoadByContent(W(tq::WorkFile(c.file)));
  ASSERT_FALSE(io.Aborting) << c.file;
  EXPECT_EQ(io.Params.FileType, c.type);
  const std::string cmd = c.command;
  TIEBitmap& expected = cmd.find("in16") != std::string::npos ? sixteen_ : cmd.find("in2") != std::string::npos ? two_ : full_;
  ExpectSamePixels(expected, back);
}

INSTANTIATE_TEST_SUITE_P(Tools, ForeignFileTest, ::testing::ValuesIn(kForeign),
                         [](const ::testing::TestParamInfo<ForeignCase>& i) {
                           std::string n = i.param.file;
                           for (char& ch : n) if (ch == '.') ch = '_';
                           return n;
                         });

// Coded data many times the reader's block of 64 KiB: noise with runs, so that literals and two-byte
// runs straddle the blocks' ends, coded by ppmtopcx and by our writer uncompressed (which pcxtoppm
// does not read: ImageMagick checks that one).
TEST(PCXRead, DataOfManyBlocksLoadsLikePcxtoppm) {
  if (!ToolsPresent()) GTEST_SKIP();
  TIEBitmap picture;
  picture.Allocate(523, 397, ie24RGB);
  uint32_t seed = 5;
  for (int y = 0; y < picture.GetImageHeight(); ++y) {
    uint8_t* r = picture.GetRowAddress(y);
    for (int i = 0; i < picture.GetRowLength(); ++i) {
      seed = seed * 1103515245 + 12345;
      r[i] = (seed >> 29) < 3 && i > 0 ? r[i - 1] : uint8_t(seed >> 16);
    }
  }
  WritePPM(picture, tq::WorkFile("blocks.ppm"));
  Host("/usr/bin/ppmtopcx -24bit blocks.ppm > blocks.pcx 2>/dev/null");
  TImageryIO writer(&picture);
  writer.Params.PCXCompression = false;
  writer.SaveByExtension(W(tq::WorkFile("blocks_plain.pcx")));
  ASSERT_FALSE(writer.Aborting);
  for (const char* name : {"blocks.pcx", "blocks_plain.pcx"}) {
    SCOPED_TRACE(name);
    const bool plain = std::string(name) == "blocks_plain.pcx";
    TIEBitmap back;
    TImageryIO io(&back);
    io.LoadAsFileType(W(tq::WorkFile(name)), iffPCX);
    ASSERT_FALSE(io.Aborting);
    ExpectHostDecodes(back, name, plain ? "/usr/local/bin/convert {in} ppm:{out}" : "/usr/bin/pcxtoppm {in} > {out}");
    ExpectSamePixels(picture, back);
  }
}

// Files of ppmtopcx's layouts whose data spans many read blocks, cut short and with bytes changed:
// random cuts, and cuts at each block's edges, where the decoder hands a count or a run on to the
// next block. Three 8-bit planes, one 8-bit plane, four 1-bit planes and one 1-bit plane.
TEST(PCXRead, DamagedFilesOfManyBlocksFailCleanly) {
  if (!ToolsPresent()) GTEST_SKIP();
  struct Case {
    int colours;  // of the picture: 0 for all
    const char* options;
  };
  const Case kCases[] = {{0, "-24bit"}, {200, "-8bit"}, {16, ""}, {2, ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.colours);
    TIEBitmap picture;
    MakePicture(picture, 1200, 700, c.colours);
    WritePPM(picture, tq::WorkFile("damaged.ppm"));
    Host(std::string("/usr/bin/ppmtopcx ") + c.options + " damaged.ppm > damaged.pcx 2>/dev/null");
    std::vector<unsigned char> file;
    ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile("damaged.pcx"), file));
    const std::vector<uint8_t> valid(file.begin(), file.end());
    ASSERT_GT(valid.size(), 128u + 65536u);
    std::vector<size_t> cuts;
    for (size_t edge = 128 + 65536; edge < valid.size(); edge += 65536)
      for (size_t d : {edge - 2, edge - 1, edge, edge + 1}) cuts.push_back(d);
    ExpectMutationsFailCleanly(valid, iffPCX, 200, c.colours > 16 ? 769 : 0, cuts);
  }
}

TEST(DCX, MultiPageFileFromImageMagickLoadsEachPage) {
  if (!ToolsPresent()) GTEST_SKIP();
  TIEBitmap a, b;
  MakePicture(a, 20, 10);
  MakePicture(b, 13, 7, 16);
  WritePPM(a, tq::WorkFile("pa.ppm"));
  WritePPM(b, tq::WorkFile("pb.ppm"));
  Host("/usr/local/bin/convert pa.ppm pb.ppm DCX:two.dcx");
  TIEBitmap back;
  TImageryIO io(&back);
  for (int page : {0, 1, 7}) {
    io.Params.DCXImageIndex = page;
    io.LoadByExtension(W(tq::WorkFile("two.dcx")));
    ASSERT_FALSE(io.Aborting) << page;
    ExpectSamePixels(page == 0 ? a : b, back);
  }
  EXPECT_EQ(io.Params.DCXImageIndex, 1);  // page 7 of two reads the last one
  EXPECT_EQ(io.Params.ImageIndex, 1);
  // the same file behind other bytes in a stream: its offsets count from its own first byte
  const std::string embedded = "prefix" + BytesOf(tq::WorkFile("two.dcx"));
  TIEMemStream s(embedded.data(), int64_t(embedded.size()));
  s.SetPosition(6);
  io.Params.DCXImageIndex = 1;
  io.LoadStreamAsFileType(s, iffDCX);
  ASSERT_FALSE(io.Aborting);
  ExpectSamePixels(b, back);
}

// The two pages of the DCX insertion tests (written as PPM files for ImageMagick) and the page to
// insert.
namespace {
void DCXPictures(TIEBitmap& a, TIEBitmap& b, TIEBitmap& added, const char* ppmA, const char* ppmB) {
  MakePicture(a, 20, 10);
  MakePicture(b, 13, 7, 16);
  MakePicture(added, 9, 5, 8);
  WritePPM(a, tq::WorkFile(ppmA));
  WritePPM(b, tq::WorkFile(ppmB));
}
}  // namespace

// A page table that lists one page twice: inserting a page copies the shared page once and lists it
// twice again, so a small file cannot make the insertion hold many copies of its pages; ImageMagick
// reads every page of the result.
TEST(DCX, InsertingIntoATableThatListsAPageTwiceCopiesItOnce) {
  if (!ToolsPresent()) GTEST_SKIP();
  TIEBitmap a, b, added;
  DCXPictures(a, b, added, "sa.ppm", "sb.ppm");
  // the table of ImageMagick's two pages, rewritten as a, a, b (the pages move on by one entry)
  Host("rm -f shared.dcx && /usr/bin/convert sa.ppm sb.ppm DCX:two_s.dcx && /usr/bin/python3 -c \""
       "import struct\nd = open('two_s.dcx', 'rb').read()\na, b = struct.unpack('<II', d[4:12])\n"
       "open('shared.dcx', 'wb').write(d[:4] + struct.pack('<IIII', a + 4, a + 4, b + 4, 0) + d[16:])\"");
  const std::string before = BytesOf(tq::WorkFile("shared.dcx"));
  TIEMemoryStream s;
  s.WriteBuffer(before.data(), int32_t(before.size()));
  s.SetPosition(0);
  TIOParamsVals params(nullptr);
  params.DCXImageIndex = 3;
  std::atomic<bool> aborting{false};
  TIECodecProgress progress;
  progress.Aborting = &aborting;
  IEDCXInsertPage(s, added, params, progress);
  ASSERT_FALSE(aborting);
  TIEMemoryStream page;
  IEPCXWrite(page, added, params, progress);
  const uint8_t* out = static_cast<const uint8_t*>(s.Memory());
  EXPECT_EQ(IEReadU32LE(out + 4), IEReadU32LE(out + 8)) << "the shared page is listed twice";
  // magic, four entries and the closing 0, then pages a, b and the new one
  const uint8_t* in = reinterpret_cast<const uint8_t*>(before.data());
  const int64_t pageA = IEReadU32LE(in + 4), pageB = IEReadU32LE(in + 12);
  EXPECT_EQ(s.GetSize(), 4 + 4 * 5 + (pageB - pageA) + (int64_t(before.size()) - pageB) + page.GetSize());
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("shared4.dcx"), s.Memory(), size_t(s.GetSize())));
  EXPECT_EQ(HostOutput("/usr/bin/identify DCX:shared4.dcx | wc -l"), "4");
  ExpectHostDecodes(a, "shared4.dcx", "/usr/bin/convert 'DCX:{in}[1]' PPM:{out}");
  ExpectHostDecodes(b, "shared4.dcx", "/usr/bin/convert 'DCX:{in}[2]' PPM:{out}");
  ExpectHostDecodes(added, "shared4.dcx", "/usr/bin/convert 'DCX:{in}[3]' PPM:{out}");
}

// Inserting at an index past the page count, or a negative one, inserts nothing: ImageMagick still
// reads the two old pages and no third. The page count itself appends.
TEST(DCX, InsertionIndexOutsideThePagesInsertsNothing) {
  if (!ToolsPresent()) GTEST_SKIP();
  TIEBitmap a, b, added;
  DCXPictures(a, b, added, "ia.ppm", "ib.ppm");
  Host("/usr/bin/convert ia.ppm ib.ppm DCX:insert2.dcx");
  const std::string before = BytesOf(tq::WorkFile("insert2.dcx"));
  struct Case {
    int index;
    int pages;
  };
  const Case kCases[] = {{3, 2}, {100, 2}, {-1, 2}, {2, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.index);
    TIEMemoryStream s;
    s.WriteBuffer(before.data(), int32_t(before.size()));
    s.SetPosition(0);
    TIOParamsVals params(nullptr);
    params.DCXImageIndex = c.index;
    std::atomic<bool> aborting{false};
    TIECodecProgress progress;
    progress.Aborting = &aborting;
    IEDCXInsertPage(s, added, params, progress);
    ASSERT_FALSE(aborting);
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("inserted.dcx"), s.Memory(), size_t(s.GetSize())));
    EXPECT_EQ(HostOutput("/usr/bin/identify DCX:inserted.dcx | wc -l"), std::to_string(c.pages));
    if (c.index < 0) {  // the old pages, once
      ExpectHostDecodes(a, "inserted.dcx", "/usr/bin/convert 'DCX:{in}[0]' PPM:{out}");
      ExpectHostDecodes(b, "inserted.dcx", "/usr/bin/convert 'DCX:{in}[1]' PPM:{out}");
    }
    if (c.pages == 3) ExpectHostDecodes(added, "inserted.dcx", "/usr/bin/convert 'DCX:{in}[2]' PPM:{out}");
  }
}

// A stream that, once armed, takes `room` more bytes and refuses the rest of the write that passes
// them, as a disk does that fills up while a file grows (later writes are taken: over bytes the file
// already has, a full disk still writes); or one that refuses to grow at all.
class RefusingStream : public TIEMemoryStream {
 public:
  int64_t room = -1;  // -1: every write taken
  bool refuseGrowth = false;
  int32_t Write(const void* b, int32_t count) override {
    if (room < 0 || count <= room) {
      if (room >= 0) room -= count;
      return TIEMemoryStream::Write(b, count);
    }
    const int32_t n = int32_t(room);
    room = -1;
    return n > 0 ? TIEMemoryStream::Write(b, n) : 0;
  }
  void SetSize(int64_t newSize) override {
    if (refuseGrowth && newSize > GetSize()) throw EStreamError("no room");
    TIEMemoryStream::SetSize(newSize);
  }
};

// An insert whose stream refuses part-way, after the new page was made: the old document stays byte
// for byte behind what precedes it, and ImageMagick still reads its two pages.
TEST(DCX, AnInsertRefusedPartWayKeepsTheOldDocumentWhole) {
  if (!ToolsPresent()) GTEST_SKIP();
  TIEBitmap a, b, added;
  DCXPictures(a, b, added, "ra.ppm", "rb.ppm");
  Host("/usr/bin/convert ra.ppm rb.ppm DCX:refused2.dcx");
  // a page of noise, whose runs save nothing: the document grows by more than the old table holds
  added.Allocate(120, 80, ie24RGB);
  uint32_t noise = 12345;
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 120; ++x) {
      noise = noise * 1103515245u + 12345u;
      added.SetRGB(x, y, TIERGB{uint8_t(noise >> 24), uint8_t(noise >> 16), uint8_t(noise >> 8)});
    }
  const std::string before = BytesOf(tq::WorkFile("refused2.dcx"));
  const std::string prefix = "before the document";
  struct Case {
    const char* name;
    int64_t room;
    bool refuseGrowth;
  };
  const Case kCases[] = {
      {"no room to grow", -1, true},
      {"the first write refused", 0, false},
      {"a write refused past the old table", 40, false},
      {"a write refused in the last old page", int64_t(before.size()) - 10, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RefusingStream s;
    s.WriteBuffer(prefix.data(), int32_t(prefix.size()));
    s.WriteBuffer(before.data(), int32_t(before.size()));
    s.SetPosition(int64_t(prefix.size()));
    s.room = c.room;
    s.refuseGrowth = c.refuseGrowth;
    TIOParamsVals params(nullptr);
    params.DCXImageIndex = 1;
    std::atomic<bool> aborting{false};
    TIECodecProgress progress;
    progress.Aborting = &aborting;
    IEDCXInsertPage(s, added, params, progress);
    EXPECT_TRUE(aborting);
    const std::string after(static_cast<const char*>(s.Memory()), size_t(s.GetSize()));
    ASSERT_EQ(after, prefix + before) << "the old document was not kept";
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("refused-after.dcx"), after.data() + prefix.size(), before.size()));
    EXPECT_EQ(HostOutput("/usr/bin/identify DCX:refused-after.dcx | wc -l"), "2");
    ExpectHostDecodes(b, "refused-after.dcx", "/usr/bin/convert 'DCX:{in}[1]' PPM:{out}");
  }
}

TEST(DCX, StreamSaveKeepsWhatPrecedesThePosition) {
  TIEBitmap picture;
  MakePicture(picture, 12, 9);
  TImageryIO io(&picture);
  TIEMemoryStream s;
  s.WriteBuffer("keep-me", 7);
  io.SaveStreamAsFileType(s, iffDCX);
  ASSERT_FALSE(io.Aborting);
  ASSERT_GT(s.GetSize(), 7);
  EXPECT_EQ(std::string(static_cast<const char*>(s.Memory()), 7), "keep-me");
  s.SetPosition(7);
  TIEBitmap back;
  TImageryIO reader(&back);
  reader.LoadStreamAsFileType(s, iffDCX);
  ASSERT_FALSE(reader.Aborting);
  ExpectSamePixels(picture, back);
  // what was written from the position on is a DCX file of its own for another program
  if (!ToolsPresent()) return;
  const std::string own(static_cast<const char*>(s.Memory()) + 7, size_t(s.GetSize() - 7));
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("at7.dcx"), own.data(), own.size()));
  ExpectHostDecodes(picture, "at7.dcx", "/usr/bin/convert 'DCX:{in}[0]' PPM:{out}");
}

// The writers' other depths, read back by the host's decoders: a picture of at most 16 colours keeps
// its exact colours through the palette conversion.
struct DepthCase {
  const char* name;
  int bits, samples;
  uint8_t bmpCompression;
  bool tgaGrey;
  const char* hostDecoder;
};
const DepthCase kDepths[] = {
    {"d8.bmp", 8, 1, 0, false, "/usr/bin/bmptoppm {in} > {out}"},
    {"d8rle.bmp", 8, 1, 1, false, "/usr/bin/bmptoppm {in} > {out}"},
    {"d4.bmp", 4, 1, 0, false, "/usr/bin/bmptoppm {in} > {out}"},
    {"d4rle.bmp", 4, 1, 1, false, "/usr/bin/bmptoppm {in} > {out}"},
    {"d8.tga", 8, 1, 0, false, "/usr/bin/tgatoppm {in} > {out}"},
    {"d8.pcx", 8, 1, 0, false, "/usr/bin/pcxtoppm {in} > {out}"},
    {"d4.pcx", 4, 1, 0, false, "/usr/bin/pcxtoppm {in} > {out}"},
    // TGA has no 4-bit pixels: 16 colours go out as 8-bit indexes that other programs read
    {"d4.tga", 4, 1, 0, false, "/usr/bin/tgatoppm {in} > {out}"},
    {"d4pil.tga", 4, 1, 0, false,
     "/usr/bin/python3 -c \"from PIL import Image; Image.open('{in}').convert('RGB').save('{out}', 'PPM')\""},
};

class WriterDepthTest : public ::testing::TestWithParam<DepthCase> {};

TEST_P(WriterDepthTest, PaletteDepthsReadBackByHostAndByUs) {
  const DepthCase& c = GetParam();
  TIEBitmap picture;
  MakePicture(picture, 51, 19, 16);
  TImageryIO io(&picture);
  io.Params.BitsPerSample = c.bits;
  io.Params.SamplesPerPixel = c.samples;
  io.Params.BMPCompression = c.bmpCompression;
  io.SaveByExtension(W(tq::WorkFile(c.name)));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(picture.GetPixelFormat(), ie24RGB);
  TIEBitmap back;
  TImageryIO reader(&back);
  reader.LoadByExtension(W(tq::WorkFile(c.name)));
  ASSERT_FALSE(reader.Aborting);
  ExpectSamePixels(picture, back);
  if (ToolsPresent()) ExpectHostDecodes(picture, c.name, c.hostDecoder);
}

INSTANTIATE_TEST_SUITE_P(Depths, WriterDepthTest, ::testing::ValuesIn(kDepths),
                         [](const ::testing::TestParamInfo<DepthCase>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n) if (ch == '.') ch = '_';
                           return n;
                         });

// A two-colour picture saved at 1 bit: the writers that store a palette keep both colours, the
// black-and-white ones store the darker as black. Read back by us, a bitmap file keeps its colours
// (and keeps them through a second save); a PCX file is read as black and white.
struct OneBitCase {
  const char* name;
  bool fileKeepsColours, loadKeepsColours;
  const char* hostDecoder;
};
const char* const kPilDecoder =
    "/usr/bin/python3 -c \"from PIL import Image; Image.open('{in}').convert('RGB').save('{out}', 'PPM')\"";
const OneBitCase kOneBit[] = {
    {"two.bmp", true, true, kPilDecoder},
    // the PIL reader takes every 1-bit PCX as black and white, whatever its palette says
    {"two.pcx", true, true, "/usr/bin/pcxtoppm {in} > {out}"},
    {"two.png", false, false, kPilDecoder},
    {"two.tif", false, false, kPilDecoder},
    {"two.gif", false, false, kPilDecoder},
};

// Red and blue; `blackAndWhite`: as the darker (blue) black and red white.
void MakeRedBlue(TIEBitmap& b, int w, int h, bool blackAndWhite = false) {
  b.Allocate(w, h, ie24RGB);
  const TIERGB red = blackAndWhite ? IEMakeRGB(255, 255, 255) : IEMakeRGB(255, 0, 0);
  const TIERGB blue = blackAndWhite ? IEMakeRGB(0, 0, 0) : IEMakeRGB(0, 0, 255);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.SetRGB(x, y, (x + 2 * y) % 3 ? red : blue);
}

class OneBitWriterTest : public ::testing::TestWithParam<OneBitCase> {};

// Saves `picture` at 1 bit as `name`; the host decoder must read `inFile` from it, we must read
// `loaded`, and saving what we read again must keep it.
void SaveOneBitAndReadBack(TIEBitmap& picture, const OneBitCase& c, TIEBitmap& inFile, TIEBitmap& loaded) {
  TImageryIO io(&picture);
  io.Params.BitsPerSample = 1;
  io.Params.SamplesPerPixel = 1;
  io.SaveByExtension(W(tq::WorkFile(c.name)));
  ASSERT_FALSE(io.Aborting);
  if (ToolsPresent()) ExpectHostDecodes(inFile, c.name, c.hostDecoder);
  TIEBitmap back;
  TImageryIO reader(&back);
  reader.LoadByExtension(W(tq::WorkFile(c.name)));
  ASSERT_FALSE(reader.Aborting);
  ExpectSamePixels(loaded, back);
  EXPECT_EQ(reader.Params.BitsPerSample, 1);
  // loaded and saved again as it was read
  const std::string again = std::string("again_") + c.name;
  reader.SaveByExtension(W(tq::WorkFile(again)));
  ASSERT_FALSE(reader.Aborting);
  if (ToolsPresent()) ExpectHostDecodes(loaded, again, c.hostDecoder);
}

TEST_P(OneBitWriterTest, TwoColoursKeepTheirPlace) {
  const OneBitCase& c = GetParam();
  TIEBitmap picture, inFile, loaded;
  MakeRedBlue(picture, 21, 7);
  MakeRedBlue(inFile, 21, 7, !c.fileKeepsColours);
  MakeRedBlue(loaded, 21, 7, !c.loadKeepsColours);
  SaveOneBitAndReadBack(picture, c, inFile, loaded);
}

// A picture of one colour (neither black nor white) keeps it in the writers with a palette.
TEST_P(OneBitWriterTest, OneColourKeepsItInAPalette) {
  const OneBitCase& c = GetParam();
  if (!c.fileKeepsColours) return;
  TIEBitmap picture;
  picture.Allocate(11, 3, ie24RGB);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 11; ++x) picture.SetRGB(x, y, IEMakeRGB(250, 160, 30));
  SaveOneBitAndReadBack(picture, c, picture, picture);
}

INSTANTIATE_TEST_SUITE_P(OneBit, OneBitWriterTest, ::testing::ValuesIn(kOneBit),
                         [](const ::testing::TestParamInfo<OneBitCase>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n) if (ch == '.') ch = '_';
                           return n;
                         });

// 1-bit PCX files another program wrote read as its decoder reads them: a colour pair through the
// palette, white before black as inverted bits, a palette left black as black and white.
TEST(LoadByExtension, OneBitPCXTakesItsTwoColours) {
  if (!ToolsPresent()) GTEST_SKIP();
  Host("printf 'P3\\n5 2\\n255\\n255 0 0  0 0 255  255 0 0  255 0 0  0 0 255\\n"
       "0 0 255  255 0 0  0 0 255  0 0 255  255 0 0\\n' > redblue.ppm && ppmtopcx redblue.ppm > redblue1.pcx"
       " && printf 'P3\\n2 1\\n255\\n255 255 255  0 0 0\\n' > whiteblack.ppm"
       " && printf 'P1\\n5 2\\n1 0 1 1 0\\n0 1 0 0 1\\n' > bw.pbm"
       " && ppmtopcx -palette=whiteblack.ppm bw.pbm > whitefirst1.pcx && ppmtopcx bw.pbm > blackpalette1.pcx"
       " && printf '\\0\\0\\0' | dd of=blackpalette1.pcx bs=1 seek=19 conv=notrunc 2>/dev/null");
  for (const char* name : {"redblue1.pcx", "whitefirst1.pcx", "blackpalette1.pcx"}) {
    SCOPED_TRACE(name);
    TIEBitmap back;
    TImageryIO reader(&back);
    reader.LoadByExtension(W(tq::WorkFile(name)));
    ASSERT_FALSE(reader.Aborting);
    EXPECT_EQ(reader.Params.BitsPerSample, 1);
    ExpectHostDecodes(back, name, "/usr/bin/pcxtoppm {in} > {out}");
  }
}

// Transparency at 1 bit takes the index no opaque pixel uses; when the opaque pixels use both, the
// file grows to a 2-bit table rather than lose a colour.
TEST(SaveByExtension, GIFTransparencyTakesAFreeIndex) {
  enum Kind { kWhite, kRedBlue, kFullPalette };
  struct Case {
    const char* name;
    Kind kind;
    int bits;
  } cases[] = {{"white1.gif", kWhite, 1}, {"redblue1.gif", kRedBlue, 1}, {"palette8.gif", kFullPalette, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool twoColours = c.kind == kRedBlue;
    TIEBitmap picture;
    if (c.kind == kRedBlue) {
      MakeRedBlue(picture, 9, 5);
    } else if (c.kind == kWhite) {
      picture.Allocate(9, 5, ie24RGB);
      picture.Fill(255);
    } else {  // every one of 256 entries in use, the last one by opaque pixels too
      picture.Allocate(9, 5, ie8p);
      for (int i = 0; i < 256; ++i) picture.SetPaletteEntry(i, IEMakeRGB(uint8_t(i), uint8_t(255 - i), 40));
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 9; ++x) picture.GetRowAddress(y)[x] = uint8_t(255 - (x * 5 + y * 7));
    }
    TIEBitmap* alpha = picture.GetAlphaChannel();
    alpha->Fill(255);
    alpha->GetRowAddress(2)[4] = 0;
    alpha->IsAll255 = false;
    TImageryIO io(&picture);
    io.Params.BitsPerSample = c.bits;
    io.Params.SamplesPerPixel = 1;
    io.SaveByExtension(W(tq::WorkFile(c.name)));
    ASSERT_FALSE(io.Aborting);
    if (ToolsPresent()) {
      // PIL's count of pixels of the transparent index, and where the first one is
      const std::string out = HostOutput(
          std::string("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('") + c.name +
          "'); t = im.info['transparency']; d = list(im.getdata()); print(d.count(t), d.index(t))\"");
      EXPECT_EQ(out, "1 22");
    }
    TIEBitmap back;
    TImageryIO reader(&back);
    reader.LoadByExtension(W(tq::WorkFile(c.name)));
    ASSERT_FALSE(reader.Aborting);
    ASSERT_TRUE(back.AlphaPresent());
    int transparentPixels = 0;
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 9; ++x) {
        if (back.GetAlphaAt(x, y) != 255) {
          ++transparentPixels;
        } else if (twoColours) {  // black and white kept apart
          EXPECT_EQ(back.GetPixelRGB(x, y).r, (x + 2 * y) % 3 ? 255 : 0) << x << "," << y;
        }
      }
    EXPECT_EQ(transparentPixels, 1);
  }
}

TEST(SaveByExtension, TargaKeepsAnAlphaChannel) {
  TIEBitmap picture;
  MakePicture(picture, 23, 11);
  TIEBitmap* alpha = picture.GetAlphaChannel();
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 23; ++x) alpha->GetRowAddress(y)[x] = uint8_t(x * 11 + y);
  alpha->IsAll255 = false;
  TImageryIO io(&picture);
  io.SaveByExtension(W(tq::WorkFile("alpha.tga")));
  ASSERT_FALSE(io.Aborting);
  EXPECT_TRUE(io.Params.TGACompressed);  // the caller's setting stays
  std::vector<unsigned char> file;
  ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile("alpha.tga"), file));
  ASSERT_GT(file.size(), 17u);
  EXPECT_EQ(file[2], 2);  // 32-bit files are written uncompressed
  EXPECT_EQ(file[16], 32);
  TIEBitmap back;
  TImageryIO reader(&back);
  reader.LoadByExtension(W(tq::WorkFile("alpha.tga")));
  ASSERT_FALSE(reader.Aborting);
  ExpectSamePixels(picture, back);
  ASSERT_TRUE(back.AlphaPresent());
  EXPECT_EQ(back.GetAlphaAt(5, 3), 5 * 11 + 3);
  EXPECT_FALSE(back.GetAlphaChannel()->IsAll255);  // else it would be drawn opaque
}

// Files with a partly transparent alpha channel from another writer: the loaded alpha is the file's
// and is known not to be all opaque, so it is drawn; a fully opaque one is flagged so.
TEST(LoadByContent, AlphaChannelsOfOtherWritersKeepAnExactOpaqueFlag) {
  if (!ToolsPresent()) GTEST_SKIP();
  Host("/usr/bin/python3 -c \"from PIL import Image\n"
       "for ext in ('tga', 'bmp'):\n"
       "  im = Image.new('RGBA', (17, 9), (10, 200, 30, 255))\n"
       "  im.putpixel((4, 2), (1, 2, 3, 0)); im.putpixel((5, 2), (1, 2, 3, 77))\n"
       "  im.save('part.' + ext)\n"
       "  Image.new('RGBA', (17, 9), (10, 200, 30, 255)).save('opaque.' + ext)\"");
  for (const char* ext : {"tga", "bmp"}) {
    TIEBitmap back;
    TImageryIO io(&back);
    io.Params.BMPHandleTransparency = true;  // the fourth byte of 32-bit bitmap pixels is alpha only when asked
    io.LoadByContent(W(tq::WorkFile(std::string("part.") + ext)));
    ASSERT_FALSE(io.Aborting) << ext;
    ASSERT_TRUE(back.AlphaPresent()) << ext;
    EXPECT_FALSE(back.GetAlphaChannel()->IsAll255) << ext;
    EXPECT_EQ(back.GetAlphaAt(4, 2), 0) << ext;
    EXPECT_EQ(back.GetAlphaAt(5, 2), 77) << ext;
    EXPECT_EQ(back.GetAlphaAt(6, 2), 255) << ext;
    TIEBitmap opaque;
    TImageryIO io2(&opaque);
    io2.Params.BMPHandleTransparency = true;
    io2.LoadByContent(W(tq::WorkFile(std::string("opaque.") + ext)));
    ASSERT_FALSE(io2.Aborting) << ext;
    EXPECT_TRUE(!opaque.AlphaPresent() || opaque.GetAlphaChannel()->IsAll255) << ext;
  }
}

TEST(StreamHeaders, PCXStreamsCarryTheirLength) {
  TIEBitmap picture;
  MakePicture(picture, 14, 6);
  TImageryIO io(&picture);
  io.StreamHeaders = true;
  TIEMemoryStream s;
  io.SaveStreamAsFileType(s, iffPCX);
  const int64_t firstEnd = s.GetSize();
  io.SaveStreamAsFileType(s, iffPCX);  // a second image right after the first
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(std::string(static_cast<const char*>(s.Memory()), 4), "PCX2");
  TIEBitmap back;
  TImageryIO reader(&back);
  reader.StreamHeaders = true;
  s.SetPosition(0);
  reader.LoadStreamAsFileType(s, iffPCX);
  ASSERT_FALSE(reader.Aborting);
  EXPECT_EQ(s.GetPosition(), firstEnd);  // just after the first image
  ExpectSamePixels(picture, back);
  reader.LoadStreamAsFileType(s, iffPCX);
  ASSERT_FALSE(reader.Aborting);
  ExpectSamePixels(picture, back);

  TIEMemoryStream wrong;
  wrong.WriteBuffer("TIFF\0\0\0\0\0\0\0\0", 12);
  wrong.SetPosition(0);
  reader.LoadStreamAsFileType(wrong, iffPCX);
  EXPECT_TRUE(reader.Aborting);
}

TEST(MemoryBlocks, LoadInPlaceAndRefuseEmptyBlocks) {
  TIEBitmap picture;
  MakePicture(picture, 10, 7);
  TImageryIO io(&picture);
  TIEMemoryStream s;
  io.SaveStreamAsFileType(s, iffTGA);
  TIEBitmap back;
  TImageryIO reader(&back);
  int finished = 0;
  reader.OnFinishWork = [&](void*) { ++finished; };
  reader.LoadFromMemoryBlock(s.Memory(), s.GetSize(), 0);
  ASSERT_FALSE(reader.Aborting);
  ExpectSamePixels(picture, back);
  finished = 0;
  reader.LoadFromMemoryBlock(s.Memory(), 0, iffTGA);
  EXPECT_TRUE(reader.Aborting);
  EXPECT_EQ(finished, 0);
}

TEST(ParamsOnly, FillsParametersAndLeavesTheBitmap) {
  TIEBitmap picture;
  MakePicture(picture, 33, 12);
  TImageryIO io(&picture);
  io.SaveByExtension(W(tq::WorkFile("params.pcx")));
  TIEBitmap untouched;
  MakePicture(untouched, 3, 2);
  TImageryIO reader(&untouched);
  reader.ReadParamsByExtension(W(tq::WorkFile("params.pcx")));
  EXPECT_EQ(reader.Params.FileType, iffPCX);
  EXPECT_EQ(reader.Params.Width, 33);
  EXPECT_EQ(reader.Params.Height, 12);
  EXPECT_EQ(reader.Params.SamplesPerPixel, 3);
  EXPECT_EQ(untouched.GetImageWidth(), 3);
  reader.ReadParamsAsFileType(W(tq::WorkFile("params.pcx")), iffJP2);  // wrong type: no parameters
  EXPECT_EQ(reader.Params.FileType, 0);
}

// A format added by an application: found by its test in detection, written and read through its
// procedures.
namespace {
constexpr TIEFileFormatCode kAppFormat = 100;
// Registers an application's format with the given procedures (any of them may be null).
void AddAppFormat(TIEFileFormatCode type, const char* name, const char* extensions, TIEReadProc read,
                  TIEWriteProc write, TIETestProc test = nullptr) {
  auto* e = new TIEFileFormatInfo();
  e->FileType = type;
  e->DisplayName = name;
  e->Extensions = extensions;
  e->ReadProc = read;
  e->WriteProc = write;
  e->TestProc = test;
  IEAddFileFormat(e);
}

bool AppTest(TIEStream& s, TIEFileFormatCode) {
  char b[3];
  return s.Read(b, 3) == 3 && std::string(b, 3) == "APP";
}
void AppWrite(TIEStream& s, TIEBitmap& b, TIOParamsVals&, TIECodecProgress&) {
  const uint8_t v[3] = {'A', 'P', uint8_t(b.GetImageWidth())};
  s.WriteBuffer(v, 3);
}
void AppRead(TIEStream& s, TIEBitmap& b, TIOParamsVals& p, bool paramsOnly, TIECodecProgress& progress) {
  uint8_t v[3];
  if (s.Read(v, 3) != 3) { progress.Abort(); return; }
  if (!paramsOnly) b.Allocate(v[2], 1, ie24RGB);
  p.Width = v[2];
  p.Height = 1;
}
}  // namespace

TEST(ApplicationFormats, RegisteredProceduresServeTheirExtension) {
  AddAppFormat(kAppFormat, "App", "APF", AppRead, AppWrite, AppTest);
  TIEBitmap picture;
  MakePicture(picture, 80, 2);
  TImageryIO io(&picture);
  io.SaveByExtension(W(tq::WorkFile("x.apf")));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.FileType, kAppFormat);
  TIEBitmap back;
  TImageryIO reader(&back);
  reader.LoadByExtension(W(tq::WorkFile("x.apf")));
  EXPECT_FALSE(reader.Aborting);
  EXPECT_EQ(back.GetImageWidth(), 80);
  EXPECT_EQ(reader.DetectFileType(W(tq::WorkFile("x.apf")), true), kAppFormat);

  // the parameters alone come from the read procedure too, from a file and from a stream
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile("x.apf"), bytes));
  for (int road = 0; road < 3; ++road) {
    SCOPED_TRACE(road);
    TIEBitmap untouched;
    MakePicture(untouched, 3, 2);
    TImageryIO params(&untouched);
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    if (road == 0) params.ReadParamsAsFileType(W(tq::WorkFile("x.apf")), kAppFormat);
    if (road == 1) params.ReadParamsByExtension(W(tq::WorkFile("x.apf")));
    if (road == 2) params.ReadStreamParamsAsFileType(s, kAppFormat);
    EXPECT_FALSE(params.Aborting);
    EXPECT_EQ(params.Params.FileType, kAppFormat);
    EXPECT_EQ(params.Params.Width, 80);
    EXPECT_EQ(untouched.GetImageWidth(), 3);
  }

  // the encoded image as source text: three bytes "A", "P", 80
  io.SaveAsSourceCode(W(tq::WorkFile("src.pas")), kAppFormat, 0);
  std::vector<unsigned char> text;
  ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile("src.pas"), text));
  const std::string t(text.begin(), text.end());
  EXPECT_NE(t.find("const\r\n"), std::string::npos);
  EXPECT_NE(t.find("_Size = 3;\r\n"), std::string::npos);
  EXPECT_NE(t.find("of byte = (\r\n    $41,$50,$50);\r\n"), std::string::npos) << t;
  IERemoveFileFormat(kAppFormat);
  EXPECT_EQ(IEFileFormatByType(kAppFormat), nullptr);
}

// A registered writer that takes 24-bit pixels never gets a copy that found no memory: with each
// allocation of the save refused in turn, the writer sees the whole 24-bit copy of the grey picture, or
// is not called and the save stands failed.
namespace {
struct TSeenByWriter {
  bool called = false;
  TIEPixelFormat format = ieNoFormat;
  int width = 0, height = 0;
};
TSeenByWriter gSeen;
void RecordingWrite(TIEStream& s, TIEBitmap& b, TIOParamsVals&, TIECodecProgress&) {
  gSeen.called = true;
  gSeen.format = b.GetPixelFormat();
  gSeen.width = b.GetImageWidth();
  gSeen.height = b.GetImageHeight();
  const uint8_t v[3] = {'A', 'P', uint8_t(b.GetImageWidth())};
  s.WriteBuffer(v, 3);
}
}  // namespace

TEST(ApplicationFormats, ARegisteredWriterNeverGetsACopyThatFoundNoMemory) {
  constexpr TIEFileFormatCode kRecording = 101;
  AddAppFormat(kRecording, "Recording", "RCF", nullptr, RecordingWrite);
  TIEBitmap grey;
  ASSERT_TRUE(grey.Allocate(40, 30, ie8g));
  grey.Fill(128);
  TImageryIO warm(&grey);  // first calls fill caches
  TIEMemoryStream first;
  warm.SaveStreamAsFileType(first, kRecording);
  int refused = 0;
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    gSeen = TSeenByWriter();
    TImageryIO io(&grey);
    TIEMemoryStream out;
    bool fired;
    {
      tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
      ASSERT_TRUE(fault.Armed());
      try {
        io.SaveStreamAsFileType(out, kRecording);
      } catch (const std::exception&) {
        io.Aborting = true;  // reached the caller: the save failed
      }
      fired = fault.Fired();
    }
    if (gSeen.called) {
      EXPECT_EQ(gSeen.format, ie24RGB);
      EXPECT_EQ(gSeen.width, 40);
      EXPECT_EQ(gSeen.height, 30);
    } else {
      EXPECT_TRUE(io.Aborting);
      ++refused;
    }
    if (!fired) break;
  }
  EXPECT_GT(refused, 0);  // the copy's own allocation was among the points
  IERemoveFileFormat(kRecording);
}

// An encoding the writer refuses (a GIF wider than its 16-bit fields) writes no source text: the file
// there stays as it was and the abort flag tells the failure.
TEST(SourceCode, ARefusedEncodingLeavesTheTextFileAsItWas) {
  TIEBitmap wide;
  ASSERT_TRUE(wide.Allocate(70000, 1, ie1g));
  TImageryIO io(&wide);
  const std::string path = tq::WorkFile("refused.pas"), old = "unit kept;";
  ASSERT_TRUE(tq::WriteFileBytes(path, old.data(), old.size()));
  for (uint8_t mode : {0, 1, 2}) {
    io.SaveAsSourceCode(W(path), iffGIF, mode);
    EXPECT_TRUE(io.Aborting) << int(mode);
    EXPECT_EQ(BytesOf(path), old) << int(mode);
  }
  EXPECT_EQ(TemporaryFiles(), 0);
  // a target another program holds open: the save raises, and stands failed
  TIEBitmap picture;
  MakePicture(picture, 4, 4);
  TImageryIO ok(&picture);
  HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_ANY_THROW(ok.SaveAsSourceCode(W(path), iffBMP, 0));
  CloseHandle(held);
  EXPECT_TRUE(ok.Aborting);
  EXPECT_EQ(BytesOf(path), old);
}

// PostScript and PDF have no reader: a file load as either type reads what the name's extension
// names, with one finish notice; a stream has no name, and its load stands failed.
TEST(LoadDispatch, PostScriptAndPDFTypesLoadByTheNamesExtension) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools not reachable";
  TIEBitmap picture;
  MakePicture(picture, 6, 5);
  ASSERT_TRUE(WritePPM(picture, tq::WorkFile("byname.ppm")));
  Host("pnmtopng byname.ppm > byname.png");
  for (TIEFileFormatCode type : {iffPS, iffPDF}) {
    SCOPED_TRACE(type);
    TIEBitmap b;
    TImageryIO io(&b);
    int finished = 0;
    io.OnFinishWork = [&](void*) { ++finished; };
    io.LoadAsFileType(W(tq::WorkFile("byname.png")), type);
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(io.Params.FileType, iffPNG);
    ExpectSamePixels(b, picture);
    io.LoadAsFileType(W(tq::WorkFile("byname.pdf")), type);  // the PDF entry reads nothing
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(b.GetImageWidth(), 6);
    io.Aborting = false;
    TIEWideFileStream png(W(tq::WorkFile("byname.png")), fmOpenRead);
    io.LoadStreamAsFileType(png, type);
    EXPECT_TRUE(io.Aborting);
  }
}

// Mode 1 lists the encoded bytes as "0x" entries after a "\\ Size=" line, a line written each time
// it passes 70 characters; mode 3 draws an ie24RGB image with one shade character a pixel, darkest
// first, and writes nothing for any other pixel format.
TEST(SourceCode, ByteListAndTextPictureHaveTheirFormats) {
  TIEBitmap bits;
  ASSERT_TRUE(bits.Allocate(8, 20, ie1g));
  for (int y = 0; y < 20; ++y) bits.GetRowAddress(y)[0] = uint8_t(y * 11 + 3);
  TImageryIO io(&bits);
  const std::string list = tq::WorkFile("src.h");
  io.SaveAsSourceCode(W(list), iffWBMP, 1);
  ASSERT_FALSE(io.Aborting);
  // WBMP: type 0, header 0, width 8, height 20, then a byte a row
  EXPECT_EQ(BytesOf(list),
            "\\\\ Size=24\r\n"
            "0x00,0x00,0x08,0x14,0x03,0x0E,0x19,0x24,0x2F,0x3A,0x45,0x50,0x5B,0x66,0x71,\r\n"
            "0x7C,0x87,0x92,0x9D,0xA8,0xB3,0xBE,0xC9,0xD4\r\n");

  struct Shade {
    uint8_t r, g, b;
  };
  const Shade kRows[2][5] = {{{0, 0, 0}, {255, 0, 0}, {60, 60, 60}, {100, 100, 100}, {128, 128, 128}},
                             {{150, 150, 150}, {0, 255, 0}, {200, 200, 200}, {255, 255, 255}, {0, 0, 255}}};
  TIEBitmap picture;
  ASSERT_TRUE(picture.Allocate(5, 2, ie24RGB));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 5; ++x) {
      uint8_t* p = picture.GetRowAddress(y) + 3 * x;
      p[0] = kRows[y][x].b;
      p[1] = kRows[y][x].g;
      p[2] = kRows[y][x].r;
    }
  TImageryIO text(&picture);
  const std::string drawn = tq::WorkFile("src.txt");
  text.SaveAsSourceCode(W(drawn), iffBMP, 3);
  ASSERT_FALSE(text.Aborting);
  EXPECT_EQ(BytesOf(drawn), "W@#*+\r\n:., W\r\n");
  picture.SetPixelFormat(ie8g);
  text.SaveAsSourceCode(W(drawn), iffBMP, 3);
  EXPECT_EQ(BytesOf(drawn), "");
}

TEST(ApplicationFormats, ReleasingPluginsRemovesTheirFormatsAndLibraries) {
  const char* kLibrary = "sensapi.dll";
  const bool loadedBefore = GetModuleHandleA(kLibrary) != nullptr;
  auto* e = new TIEFileFormatInfo();
  e->FileType = kAppFormat;
  e->Extensions = "APF";
  IEAddFileFormat(e);
  auto p = std::make_unique<TIEIOPlugin>();
  p->Library = LoadLibraryA(kLibrary);
  ASSERT_NE(p->Library, nullptr);
  p->FileType = kAppFormat;
  InitializeCriticalSection(&p->Lock);
  IEPluginList.push_back(std::move(p));
  auto q = std::make_unique<TIEIOPlugin>();  // no library, no critical section
  q->FileType = kAppFormat + 1;
  q->Flags = 1;
  IEPluginList.push_back(std::move(q));

  IEReleasePlugins();
  EXPECT_TRUE(IEPluginList.empty());
  EXPECT_EQ(IEFileFormatByType(kAppFormat), nullptr);
  if (!loadedBefore) {
    EXPECT_EQ(GetModuleHandleA(kLibrary), nullptr);
  }
  EXPECT_NE(IEFileFormatByType(iffTIFF), nullptr);  // built-in entries stay
}

// Readers and writers that throw: an application's, registered, and the library's own writers, made
// to throw by a bitmap that throws once the codec works on it (the library's own readers, which never
// touch the caller's bitmap, are made to fail below).
namespace {
constexpr TIEFileFormatCode kThrowingFormat = 101;
void (*gThrow)() = nullptr;
void ThrowingRead(TIEStream&, TIEBitmap& b, TIOParamsVals&, bool, TIECodecProgress&) {
  b.Allocate(3, 3, ie8g);  // the bitmap changes before the failure
  gThrow();
}
void ThrowingWrite(TIEStream& s, TIEBitmap&, TIOParamsVals&, TIECodecProgress&) {
  s.WriteBuffer("partial", 7);
  gThrow();
}
// Readers size their bitmap with Allocate, writers read its rows: either throws while armed.
class ThrowingBitmap : public TIEBitmap {
 public:
  bool throwOnAllocate = false, throwOnRows = false;
  bool Allocate(int w, int h, TIEPixelFormat f) override {
    if (throwOnAllocate) gThrow();
    return TIEBitmap::Allocate(w, h, f);
  }
  uint8_t* GetRowAddress(int row) override {
    if (throwOnRows) gThrow();
    return TIEBitmap::GetRowAddress(row);
  }
};
}  // namespace

TEST(CodecFailures, AnExceptionInsideAReaderOrWriterEndsTheCallAbortedAndHarmsNothing) {
  AddAppFormat(kThrowingFormat, "Throwing", "THR", ThrowingRead, ThrowingWrite);
  const std::string goodBmp = tq::WorkFile("good.bmp"), anyThr = tq::WorkFile("any.thr");
  const std::string keptBmp = tq::WorkFile("kept.bmp"), keptThr = tq::WorkFile("kept.thr");
  {
    TIEBitmap other;
    MakePicture(other, 5, 4);
    TImageryIO w(&other);
    w.SaveByExtension(W(goodBmp));
    ASSERT_FALSE(w.Aborting);
  }
  std::vector<unsigned char> bmpBytes;
  ASSERT_TRUE(tq::ReadFileBytes(goodBmp, bmpBytes));
  const std::string old = "bytes of another program";
  ASSERT_TRUE(tq::WriteFileBytes(anyThr, old.data(), old.size()));

  struct Road {
    const char* what;
    bool throwOnAllocate, throwOnRows;  // how the library's own codec is made to throw
    std::function<void(TImageryIO&)> run;
  };
  const Road kRoads[] = {
      {"registered reader, file", false, false, [&](TImageryIO& io) { io.LoadByExtension(W(anyThr)); }},
      {"registered reader, stream", false, false,
       [&](TImageryIO& io) {
         TIEMemStream s(old.data(), int64_t(old.size()));
         io.LoadStreamAsFileType(s, kThrowingFormat);
       }},
      {"registered writer, file", false, false, [&](TImageryIO& io) { io.SaveByExtension(W(keptThr)); }},
      {"registered writer, stream", false, false,
       [&](TImageryIO& io) {
         TIEMemoryStream s;
         io.SaveStreamAsFileType(s, kThrowingFormat);
       }},
      {"built-in writer, file", false, true, [&](TImageryIO& io) { io.SaveByExtension(W(keptBmp)); }},
      {"built-in writer, stream", false, true,
       [&](TImageryIO& io) {
         TIEMemoryStream s;
         io.SaveStreamAsFileType(s, iffPNG);
       }},
  };
  struct Thrower {
    const char* what;
    void (*raise)();
  };
  const Thrower kThrowers[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"length_error", [] { throw std::length_error("vector"); }},
      {"not an exception class", [] { throw 7; }},
  };
  for (const Thrower& t : kThrowers)
    for (const Road& r : kRoads) {
      SCOPED_TRACE(std::string(r.what) + ", " + t.what);
      gThrow = t.raise;
      ASSERT_TRUE(tq::WriteFileBytes(keptBmp, old.data(), old.size()));
      ASSERT_TRUE(tq::WriteFileBytes(keptThr, old.data(), old.size()));
      ThrowingBitmap picture;
      MakePicture(picture, 16, 16);
      TIEBitmap before;
      before.Assign(&picture);
      TImageryIO io(&picture);
      picture.throwOnAllocate = r.throwOnAllocate;
      picture.throwOnRows = r.throwOnRows;
      EXPECT_NO_THROW(r.run(io));
      picture.throwOnAllocate = picture.throwOnRows = false;
      EXPECT_TRUE(io.Aborting);
      ExpectSamePixels(before, picture);
      EXPECT_EQ(BytesOf(keptBmp), old);
      EXPECT_EQ(BytesOf(keptThr), old);
      EXPECT_EQ(TemporaryFiles(), 0);
    }
  IERemoveFileFormat(kThrowingFormat);
}

// Loads over a picture with an alpha channel while one allocation after another fails: before the
// reader starts, inside it, and around the hand-over of what it read. A load that failed leaves the
// picture and its alpha exact, unless its reader kept the rows it had decoded (as it does for a cut
// file), and then says so with Aborting; one that ends without it holds the file's image whole, alpha
// included. No failure reaches freed memory.
TEST(CodecFailures, AFailedAllocationAnywhereInALoadLeavesThePictureAndItsAlphaExact) {
  AddAppFormat(kAppFormat, "App", "APF", AppRead, AppWrite, AppTest);
  struct Unregister {
    ~Unregister() { IERemoveFileFormat(kAppFormat); }
  } unregister;
  TIEBitmap source;
  MakePicture(source, 12, 9, 40);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 12; ++x) source.GetAlphaChannel()->SetByte(x, y, uint8_t(x * 20 + y));
  struct Case {
    const char* ext;
    TIEFileFormatCode type;
  };
  const Case kCases[] = {{"png", iffPNG}, {"gif", iffGIF}, {"bmp", iffBMP}, {"tif", iffTIFF},
                         {"tga", iffTGA}, {"pcx", iffPCX}, {"apf", kAppFormat}};
  for (const Case& k : kCases)
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(k.ext) + (stream ? " stream" : " file"));
      const std::string file = tq::WorkFile(std::string("fail.") + k.ext);
      {
        TImageryIO w(&source);
        w.SaveByExtension(W(file));
        ASSERT_FALSE(w.Aborting);
      }
      const std::string bytes = BytesOf(file);
      auto load = [&](TImageryIO& io) {
        if (!stream) return io.LoadByExtension(W(file));
        TIEMemStream s(bytes.data(), int64_t(bytes.size()));
        io.LoadStreamAsFileType(s, k.type);
      };
      TIEBitmap loaded;
      {
        TImageryIO io(&loaded);
        load(io);
        ASSERT_FALSE(io.Aborting);
      }
      TIEBitmap picture, before;
      MakePicture(picture, 16, 16);
      picture.GetAlphaChannel()->Fill(77);
      picture.GetAlphaChannel()->SetByte(3, 4, 5);
      before.Assign(&picture);
      const long points = tq::RefusedAllocationPoints([&](long n) {
        TIEBitmap into;
        into.Assign(&before);
        TImageryIO io(&into);
        tq::FailAllocationAfter(n);
        try {
          load(io);
        } catch (const std::bad_alloc&) {
        }
        tq::DisarmAllocationFailure();
        return tq::AllocationFailed();
      });
      int failures = 0;
      const tq::TFaultLoop loop(std::string(k.ext) + (stream ? ", stream" : ", file"), points);
      for (long n : loop) {
        SCOPED_TRACE(loop.Trace(n));
        TImageryIO io(&picture);
        tq::FailAllocationAfter(n);
        bool raised = false;
        try {
          load(io);
        } catch (const std::bad_alloc&) {
          raised = true;  // the wrapper's own allocations (names, tables) raise to the caller
        }
        tq::DisarmAllocationFailure();
        if (!tq::AllocationFailed()) break;
        ++failures;
        SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
        if (picture.GetImageWidth() == before.GetImageWidth()) {
          ExpectSameImage(before, picture);
          EXPECT_TRUE(io.Aborting || raised);
        } else {
          // the file's picture: a reader that got over the failure delivers all of it; one that gave
          // up on it and handed over the rows it had (as for a cut file) says so
          EXPECT_EQ(picture.GetImageWidth(), loaded.GetImageWidth());
          EXPECT_EQ(picture.GetImageHeight(), loaded.GetImageHeight());
          if (!io.Aborting) ExpectSameImage(loaded, picture);
          picture.Assign(&before);
        }
        if (HasFatalFailure() || HasNonfatalFailure()) return;
      }
      EXPECT_GT(failures, 0);
      ExpectSameImage(loaded, picture);
    }
}

// A picture above the memory threshold lives in a temporary file; loading over it makes no copy of
// it, on disk or elsewhere: while the reader runs, the picture's file is the only one.
namespace {
std::string gTempFolder;
int gFilesDuringRead = -1;
int FilesIn(const std::string& folder) {
  int n = 0;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return 0;
  do n += !(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY); while (FindNextFileA(h, &fd));
  FindClose(h);
  return n;
}
void CountingRead(TIEStream& s, TIEBitmap& b, TIOParamsVals& p, bool paramsOnly, TIECodecProgress& progress) {
  gFilesDuringRead = FilesIn(gTempFolder);
  AppRead(s, b, p, paramsOnly, progress);
}
}  // namespace

TEST(LoadOverALargePicture, WritesNoTemporaryFile) {
  gTempFolder = tq::WorkFile("bigtemp");
  CreateDirectoryA(gTempFolder.c_str(), nullptr);
  const std::string savedFolder = IETempFolder;
  IETempFolder = gTempFolder + "\\";
  AddAppFormat(kAppFormat, "App", "APF", CountingRead, AppWrite, AppTest);
  {
    TIEBitmap picture;
    picture.SetMemoryThreshold(4096);
    MakePicture(picture, 100, 100);
    ASSERT_EQ(picture.GetLocation(), ieTempFile);
    ASSERT_EQ(FilesIn(gTempFolder), 1);
    TImageryIO io(&picture);
    const uint8_t file[3] = {'A', 'P', 7};
    TIEMemStream s(file, 3);
    io.LoadStreamAsFileType(s, kAppFormat);
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(gFilesDuringRead, 1);
    EXPECT_EQ(picture.GetImageWidth(), 7);
    EXPECT_EQ(picture.GetMemoryThreshold(), 4096);
  }
  EXPECT_EQ(FilesIn(gTempFolder), 0);
  IERemoveFileFormat(kAppFormat);
  IETempFolder = savedFolder;
}

// Saves that fail after the writer started: the final move (the target became a folder, or another
// program holds it open), a writer that raises, a size the format cannot hold. Each ends with
// Aborting set, seen as such by OnFinishWork, with the old file as it was and no temporary file.
namespace {
std::string gTargetToBlock;  // the write procedure below turns it into a folder
void BlockingWrite(TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TIECodecProgress& progress) {
  CreateDirectoryA(gTargetToBlock.c_str(), nullptr);
  AppWrite(s, b, p, progress);
}
}  // namespace

TEST(FailedSaves, EndWithTheAbortFlagSetAndNothingLeftBehind) {
  AddAppFormat(kAppFormat, "", "APB", nullptr, BlockingWrite);
  TIEBitmap picture;
  MakePicture(picture, 40, 30);
  TIEBitmap wide;  // wider than a PNG writer takes
  ASSERT_TRUE(wide.Allocate(1 << 27, 1, ie1g));
  const std::string old = "the file before the save";
  enum Block { kFolder, kHeldOpen, kNothing };
  struct Case {
    const char* name;
    TIEBitmap* image;
    Block block;  // what happens to the target while the writer works
  };
  const Case kCases[] = {
      {"moved.pcx", &picture, kFolder},   // a built-in writer
      {"moved.apb", &picture, kFolder},   // an application's write procedure
      {"held.pcx", &picture, kHeldOpen},  // the old file stays whole
      {"wide.png", &wide, kNothing},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string target = tq::WorkFile(c.name);
    RemoveDirectoryA(target.c_str());
    DeleteFileA(target.c_str());
    if (c.block != kFolder) {
      ASSERT_TRUE(tq::WriteFileBytes(target, old.data(), old.size()));
    }
    gTargetToBlock = target;
    TImageryIO io(c.image);
    HANDLE held = INVALID_HANDLE_VALUE;
    io.OnProgress = [&](void*, int) {
      if (c.block == kFolder) CreateDirectoryA(target.c_str(), nullptr);
      if (c.block == kHeldOpen && held == INVALID_HANDLE_VALUE)
        held = CreateFileA(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    bool finished = false, abortingSeen = false;
    io.OnFinishWork = [&](void*) {
      finished = true;
      abortingSeen = io.Aborting;
    };
    try {
      io.SaveByExtension(W(target));
    } catch (const std::exception&) {  // a synchronous save may raise as well
    }
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    EXPECT_TRUE(io.Aborting);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(abortingSeen);
    if (c.block == kFolder) EXPECT_TRUE(GetFileAttributesA(target.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    else EXPECT_EQ(BytesOf(target), old);
    EXPECT_EQ(TemporaryFiles(), 0);
    RemoveDirectoryA(target.c_str());
  }
  IERemoveFileFormat(kAppFormat);
}

// Handlers that raise at the end of an operation: the exception reaches the caller and the process
// goes on; the load or save itself is done (or, when it failed with an exception of its own, that one
// reaches the caller).
TEST(FinishNotification, AHandlerThatRaisesReachesTheCallerAndEndsNothingElse) {
  TIEBitmap source;
  MakePicture(source, 8, 6);
  const std::string file = tq::WorkFile("notified.bmp");
  {
    TImageryIO w(&source);
    w.SaveByExtension(W(file));
  }
  struct Road {
    const char* what;
    bool progressRaises;  // else OnFinishWork raises
    std::function<void(TImageryIO&)> run;
  };
  const Road kRoads[] = {
      {"load, finish", false, [&](TImageryIO& io) { io.LoadByExtension(W(file)); }},
      {"load, progress", true, [&](TImageryIO& io) { io.LoadByExtension(W(file)); }},
      {"save, finish", false, [&](TImageryIO& io) { io.SaveByExtension(W(tq::WorkFile("notified2.png"))); }},
      {"stream load, finish", false,
       [&](TImageryIO& io) {
         const std::string bytes = BytesOf(file);
         TIEMemStream s(bytes.data(), int64_t(bytes.size()));
         io.LoadStreamAsFileType(s, iffBMP);
       }},
  };
  for (const Road& r : kRoads) {
    SCOPED_TRACE(r.what);
    TIEBitmap picture;
    TImageryIO io(&picture);
    const auto raise = [](void*) { throw std::runtime_error("handler"); };
    if (r.progressRaises)
      io.OnProgress = [&](void*, int per) {
        if (per == 100) raise(nullptr);
      };
    else
      io.OnFinishWork = raise;
    picture.Assign(&source);
    EXPECT_THROW(r.run(io), std::runtime_error);
    EXPECT_FALSE(io.Aborting);
    ExpectSamePixels(source, picture);
  }
  // a save that fails with an exception of its own (the target is a folder): one exception reaches
  // the caller, whichever it is, and the save stands failed
  TImageryIO io(&source);
  io.OnFinishWork = [](void*) { throw std::runtime_error("handler"); };
  const std::string folder = tq::WorkFile("afolder.bmp");
  CreateDirectoryA(folder.c_str(), nullptr);
  EXPECT_ANY_THROW(io.SaveByExtension(W(folder)));
  EXPECT_TRUE(io.Aborting);
  RemoveDirectoryA(folder.c_str());
}

TEST(Targa, ExtensionAreaRoundTripAndFilesWithoutFooter) {
  TIEBitmap picture;
  MakePicture(picture, 6, 4);
  TImageryIO io(&picture);
  io.Params.TGAAuthor = "Ann Author";
  io.Params.TGAComments = "Job 7";
  io.Params.TGAGamma = 1.8;
  TIEMemoryStream s;
  TIEBitmap back;
  TImageryIO reader(&back);
  // written, and read back: 2023-03-15 12:00:00, and less than a microsecond before midnight of
  // 2024-02-29, which is stored as 2024-03-01 00:00:00 (not as hour 24 of the day before, which no
  // reader takes)
  const std::pair<double, double> kDates[] = {{45000.5, 45000.5}, {45352 - 1e-11, 45352}};
  for (const auto& date : kDates) {
    SCOPED_TRACE(date.first);
    io.Params.TGADate = date.first;
    s.SetSize(0);
    s.SetPosition(0);
    io.SaveStreamAsFileType(s, iffTGA);
    ASSERT_FALSE(io.Aborting);
    s.SetPosition(0);
    reader.LoadStreamAsFileType(s, iffTGA);
    ASSERT_FALSE(reader.Aborting);
    EXPECT_NEAR(reader.Params.TGADate, date.second, 1e-9);
  }
  EXPECT_EQ(reader.Params.TGAAuthor, "Ann Author");
  EXPECT_EQ(reader.Params.TGAComments, "Job 7");
  EXPECT_DOUBLE_EQ(reader.Params.TGAGamma, 1.8);
  // without the footer: no extension data, the image still loads
  TIEMemStream cut(s.Memory(), s.GetSize() - 26);
  reader.LoadStreamAsFileType(cut, iffTGA);
  ASSERT_FALSE(reader.Aborting);
  EXPECT_EQ(reader.Params.TGAAuthor, "");
  ExpectSamePixels(picture, back);
}

// Files of another writer (Python, as PIL reads them): the extension area's date is taken only when
// it is a real date and time, else the load keeps today's; the key colour is R, G, B after the alpha
// byte; aspect ratio and gamma only where both words are non-zero.
TEST(Targa, ExtensionAreaOfAForeignFile) {
  if (!ToolsPresent()) GTEST_SKIP();
  struct Case {
    const char* name;
    int year, month, day, hour, minute, second;
    int aspect[2], gamma[2];
    double date;  // 0: today's
    double aspectRatio, gammaValue;
  };
  const Case kCases[] = {
      {"leap day", 2020, 2, 29, 10, 11, 12, {3, 2}, {18, 10}, 43890 + 36672.0 / 86400, 1.5, 1.8},
      {"30 February", 2023, 2, 30, 10, 0, 0, {0, 2}, {18, 0}, 0, 1.0, 2.2},
      {"29 February of a common year", 2023, 2, 29, 0, 0, 0, {3, 0}, {0, 10}, 0, 1.0, 2.2},
      {"hour 24", 2023, 3, 1, 24, 0, 0, {1, 1}, {1, 1}, 0, 1.0, 1.0},
      {"year 2500", 2500, 1, 1, 0, 0, 0, {1, 1}, {1, 1}, 0, 1.0, 1.0},
  };
  // one script writes every case's file and has PIL open it
  std::ostringstream py;
  py << "import struct\n"
        "from PIL import Image\n"
        "def tga(name, date, ratios):\n"
        "    head = struct.pack('<BBBHHBHHHHBB', 0, 0, 2, 0, 0, 0, 0, 0, 2, 2, 24, 0x20)\n"
        "    ext = bytearray(495)\n"
        "    struct.pack_into('<H', ext, 0, 495)\n"
        "    ext[2:9] = b'Someone'\n"
        "    struct.pack_into('<6H', ext, 367, *date)\n"
        "    ext[470:474] = bytes([128, 10, 20, 30])\n"
        "    struct.pack_into('<4H', ext, 474, *ratios)\n"
        "    body = head + bytes([1, 2, 3] * 4)\n"
        "    foot = struct.pack('<II', len(body), 0) + b'TRUEVISION-XFILE.\\0'\n"
        "    open(name, 'wb').write(body + bytes(ext) + foot)\n"
        "    print(Image.open(name).size, end=' ')\n";
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const Case& c = kCases[i];
    py << "tga('foreign" << i << ".tga', (" << c.month << ", " << c.day << ", " << c.year << ", " << c.hour << ", "
       << c.minute << ", " << c.second << "), (" << c.aspect[0] << ", " << c.aspect[1] << ", " << c.gamma[0] << ", "
       << c.gamma[1] << "))\n";
  }
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("foreign.py"), py.str().data(), py.str().size()));
  std::string sizes;  // PIL's size of each file
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) sizes += i ? " (2, 2)" : "(2, 2)";
  ASSERT_EQ(HostOutput("/usr/bin/python3 foreign.py"), sizes);
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = "foreign" + std::to_string(index++) + ".tga";
    TIEBitmap back;
    TImageryIO io(&back);
    const double before = IENowAsDateTime();
    io.LoadByExtension(W(tq::WorkFile(file)));
    const double after = IENowAsDateTime();
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params.TGAAuthor, "Someone");
    if (c.date > 0) {
      EXPECT_NEAR(io.Params.TGADate, c.date, 1e-6);
    } else {
      EXPECT_GE(io.Params.TGADate, before - 1e-6);
      EXPECT_LE(io.Params.TGADate, after + 1e-6);
    }
    EXPECT_EQ(io.Params.TGAKeyColor.r, 10);
    EXPECT_EQ(io.Params.TGAKeyColor.g, 20);
    EXPECT_EQ(io.Params.TGAKeyColor.b, 30);
    EXPECT_DOUBLE_EQ(io.Params.TGAAspectRatio, c.aspectRatio);
    EXPECT_DOUBLE_EQ(io.Params.TGAGamma, c.gammaValue);
    EXPECT_EQ(back.GetPixelRGB(1, 1).r, 3);
  }
}

TEST(JPEG2000, TwelveBitGreyReadsItsTopEightBits) {
  if (!ToolsPresent()) GTEST_SKIP();
  // a 12-bit grey ramp as a PGM, coded by OpenJPEG's own tool
  std::string pgm = "P5\n64 8\n4095\n";
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 64; ++x) {
      const int v = x * 64 + y * 7;
      pgm += char(v >> 8);
      pgm += char(v & 255);
    }
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("g12.pgm"), pgm.data(), pgm.size()));
  Host("/usr/bin/opj_compress -n 3 -i g12.pgm -o g12.j2k >/dev/null");
  TIEBitmap back;
  TImageryIO io(&back);
  io.LoadByExtension(W(tq::WorkFile("g12.j2k")));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.BitsPerSample, 12);
  EXPECT_EQ(io.Params.SamplesPerPixel, 1);
  for (int x : {0, 17, 63}) EXPECT_EQ(back.GetPixelRGB(x, 5).g, (x * 64 + 5 * 7) >> 4) << x;
}

// Files in the sYCC colour space, their chroma whole or subsampled, read as opj_decompress reads them.
TEST(JPEG2000, SYCCFilesWholeAndSubsampled) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools unreachable";
  struct Case {
    const char* name;
    int sx, sy;
  };
  const Case kCases[] = {{"sycc444", 1, 1}, {"sycc422", 2, 1}, {"sycc420", 2, 2}};
  std::string specs;
  for (const Case& c : kCases) specs += " " + std::string(c.name) + ":" + std::to_string(c.sx) + ":" + std::to_string(c.sy);
  Host("/usr/bin/python3 \"$TQ_SOURCE_DIR/tests/io/tools/sycc_jp2.py\" 46 30" + specs);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int w = 0, h = 0;
    std::vector<uint8_t> ref;
    ASSERT_TRUE(ReadPPM(tq::WorkFile(std::string(c.name) + ".ppm"), w, h, ref));
    TIEBitmap back;
    TImageryIO io(&back);
    io.LoadByExtension(W(tq::WorkFile(std::string(c.name) + ".jp2")));
    ASSERT_FALSE(io.Aborting);
    ASSERT_EQ(back.GetImageWidth(), w);
    ASSERT_EQ(back.GetImageHeight(), h);
    int worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const TIERGB p = back.GetPixelRGB(x, y);
        const uint8_t* e = &ref[(size_t(y) * w + x) * 3];
        const int d = std::max({std::abs(p.r - e[0]), std::abs(p.g - e[1]), std::abs(p.b - e[2])});
        if (d > 2 && worst <= 2)
          ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(p.r) << " " << int(p.g) << " " << int(p.b)
                        << ", opj_decompress gives " << int(e[0]) << " " << int(e[1]) << " " << int(e[2]);
        worst = std::max(worst, d);
      }
    EXPECT_LE(worst, 2);
  }
}

namespace {

// Loads a work file into back as a machine of `cores` cores would, and expects its colours to be ref.
void ExpectColoursOnCores(const std::string& file, int cores, const std::vector<uint8_t>& ref, TIEBitmap& back) {
  tq::ScopedValue<int> count(IEProcessorCountCache, cores);
  TImageryIO io(&back);
  io.LoadByExtension(W(tq::WorkFile(file)));
  ASSERT_FALSE(io.Aborting) << cores << " cores";
  EXPECT_TRUE(RGBOf(back) == ref) << cores << " cores";
}

}  // namespace

// Files of many code-blocks and tiles, reversible and irreversible, colour and grey, decoded on 1, 3
// or 8 threads: always opj_decompress's pixels (lossy samples past the 8 bits clamped as it clamps).
TEST(JPEG2000, AnyThreadCountGivesTheHostDecodersPixels) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools unreachable";
  Host("/usr/bin/python3 -c \"from PIL import Image; im = Image.new('RGB', (300, 170)); "
       "im.putdata([((x * 7 + y) % 256, (x * y) % 256, (x * 3 ^ y * 5) % 256) for y in range(170) for x in range(300)]); "
       "im.save('blocks.ppm'); im.convert('L').save('blocks.pgm')\"");
  struct Case {
    const char* file;
    const char* picture;  // blocks.ppm or blocks.pgm
    const char* options;  // of opj_compress
  };
  const Case kCases[] = {{"blocks-lossless.j2k", "ppm", "-t 128,96 -b 32,32"},
                         {"blocks-lossy.jp2", "ppm", "-r 30 -b 16,64"},
                         {"blocks-irreversible.j2k", "ppm", "-I -r 10 -n 4"},
                         {"blocks-grey.j2k", "pgm", "-I -r 20 -b 32,32"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string ref = std::string("blocks-ref.") + c.picture;
    Host(std::string("/usr/bin/opj_compress -i blocks.") + c.picture + " -o " + c.file + " " + c.options +
         " >/dev/null && /usr/bin/opj_decompress -i " + c.file + " -o " + ref + " >/dev/null");
    int w = 0, h = 0;
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(ReadPPM(tq::WorkFile(ref), w, h, pixels));
    ASSERT_EQ(w, 300);
    for (int cores : {1, 3, 8}) {
      TIEBitmap back;
      ASSERT_NO_FATAL_FAILURE(ExpectColoursOnCores(c.file, cores, pixels, back));
    }
  }
}

// 8-bit pictures narrower than a vector of samples, with an odd tail, a moved origin or an opacity
// component, on one core and on several: opj_decompress's colours and opacity.
TEST(JPEG2000, EightBitPicturesOfAnyShapeGiveTheHostDecodersPixels) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools unreachable";
  struct Case {
    const char* file;
    const char* mode;  // of the PIL picture compressed
    int w, h;
    const char* options;  // of opj_compress
  };
  const Case kCases[] = {{"dot.j2k", "RGB", 1, 1, "-n 1"},
                         {"narrow.j2k", "RGB", 15, 7, "-I -r 8 -n 3"},
                         {"tail.jp2", "L", 33, 5, "-I -r 12 -n 3"},
                         {"moved.j2k", "RGB", 37, 9, "-d 5,3 -r 6 -n 3"},
                         {"opacity.jp2", "RGBA", 19, 6, "-I -r 10 -n 3"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string mode = c.mode, size = std::to_string(c.w) + ", " + std::to_string(c.h);
    Host("/usr/bin/python3 -c \"from PIL import Image; im = Image.new('" + mode + "', (" + size + ")); n = len('" +
         mode + "'); im.putdata([tuple((x * 37 + y * 11 + k * 85) % 256 for k in range(n)) if n > 1 else "
         "(x * 37 + y * 11) % 256 for y in range(" + std::to_string(c.h) + ") for x in range(" +
         std::to_string(c.w) + ")]); im.save('shape.png')\"");
    Host(std::string("/usr/bin/opj_compress -i shape.png -o ") + c.file + " " + c.options +
         " >/dev/null && /usr/bin/opj_decompress -i " + c.file + " -o shape-ref.png >/dev/null && "
         "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('shape-ref.png'); "
         "im.convert('RGB').save('shape-ref.ppm'); im.getchannel('A').save('shape-ref.pgm') if 'A' in im.getbands() "
         "else None\"");
    int w = 0, h = 0, aw = 0, ah = 0;
    std::vector<uint8_t> pixels, opacity;
    ASSERT_TRUE(ReadPPM(tq::WorkFile("shape-ref.ppm"), w, h, pixels));
    ASSERT_EQ(w, c.w);
    const bool hasAlpha = mode == "RGBA";
    if (hasAlpha) ASSERT_TRUE(ReadPPM(tq::WorkFile("shape-ref.pgm"), aw, ah, opacity));
    for (int cores : {1, 4}) {
      TIEBitmap back;
      ASSERT_NO_FATAL_FAILURE(ExpectColoursOnCores(c.file, cores, pixels, back));
      ASSERT_EQ(back.AlphaPresent(), hasAlpha);
      for (int y = 0; y < h && hasAlpha; ++y)
        for (int x = 0; x < w; ++x)
          ASSERT_EQ(back.GetAlphaAt(x, y), opacity[(size_t(y) * w + x) * 3]) << x << "," << y << ", " << cores << " cores";
    }
  }
}

namespace {

// The handles this process holds, as the system lists them (GetProcessHandleCount gives 0 under wine).
long OwnHandles() {
  struct Entry {
    USHORT process;  // the low 16 bits of its id
    USHORT creator;
    UCHAR type, attributes;
    USHORT value;
    void* object;
    ULONG access;
  };
  using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return -1;
  constexpr ULONG kSystemHandleInformation = 16;
  std::vector<uint8_t> buf(1 << 16);
  for (ULONG need = 0;; buf.resize(buf.size() * 2)) {
    const LONG status = query(kSystemHandleInformation, buf.data(), ULONG(buf.size()), &need);
    if (status == 0) break;
    if (ULONG(status) != 0xC0000004u || buf.size() > (size_t(1) << 28)) return -1;  // too small: grow
  }
  ULONG count = 0;
  std::memcpy(&count, buf.data(), sizeof count);
  const Entry* e = reinterpret_cast<const Entry*>(buf.data() + sizeof(void*));
  long own = 0;
  for (ULONG i = 0; i < count; ++i) own += e[i].process == USHORT(GetCurrentProcessId());
  return own;
}

// Loads a file on a thread of its own, which then ends.
struct TLoadOnThread {
  std::wstring file;
  bool loaded = false;
  static DWORD WINAPI Run(void* p) {
    auto* self = static_cast<TLoadOnThread*>(p);
    TIEBitmap back;
    TImageryIO io(&back);
    io.LoadByExtension(self->file);
    self->loaded = !io.Aborting && back.GetImageWidth() > 0;
    return 0;
  }
};

}  // namespace

// A thread that decoded on the codec's threads (and so waited for them) keeps no handle once it has
// ended: a program that loads on a new thread each time does not run out of handles.
TEST(JPEG2000, ThreadsThatDecodedLeaveNoHandleBehind) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools unreachable";
  Host("/usr/bin/python3 -c \"from PIL import Image; im = Image.new('RGB', (200, 150)); "
       "im.putdata([((x * 5 + y) % 256, (x ^ y) % 256, (y * 3) % 256) for y in range(150) for x in range(200)]); "
       "im.save('waits.ppm')\" && /usr/bin/opj_compress -i waits.ppm -o waits.j2k -b 32,32 >/dev/null");
  tq::ScopedValue<int> count(IEProcessorCountCache, 4);
  TLoadOnThread load{W(tq::WorkFile("waits.j2k"))};
  auto runOnce = [&] {
    load.loaded = false;
    HANDLE t = CreateThread(nullptr, 0, &TLoadOnThread::Run, &load, 0, nullptr);
    ASSERT_NE(t, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    ASSERT_TRUE(load.loaded);
  };
  runOnce();  // what the first load sets up for good
  const long before = OwnHandles();
  ASSERT_GT(before, 0);
  constexpr long kThreads = 12;
  for (long i = 0; i < kThreads; ++i) runOnce();
  const long after = OwnHandles();
  EXPECT_LT(after, before + kThreads / 2) << before << " handles before, " << after << " after";
}

TEST(JPEG2000, OneBitImagesAreWrittenAsOneBitGrey) {
  TIEBitmap mono;
  ASSERT_TRUE(mono.Allocate(19, 5, ie1g));
  for (int y = 0; y < 5; ++y)
    for (int i = 0; i < mono.GetRowLength(); ++i) mono.GetRowAddress(y)[i] = uint8_t(0xA5 ^ (y * 17));
  TImageryIO io(&mono);
  io.SaveByExtension(W(tq::WorkFile("mono.jp2")));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.J2000ColorSpace, 1);  // the caller's setting stays; the file says grey
  if (tq::UnderWine()) {
    std::string dump;
    ASSERT_EQ(tq::RunHost("/usr/bin/opj_dump -i mono.jp2", &dump), 0);
    EXPECT_NE(dump.find("numcomps=1"), std::string::npos) << dump;
    EXPECT_NE(dump.find("prec=1"), std::string::npos) << dump;
  }
  TIEBitmap back;
  TImageryIO reader(&back);
  reader.LoadByExtension(W(tq::WorkFile("mono.jp2")));
  ASSERT_FALSE(reader.Aborting);
  EXPECT_EQ(back.GetPixelFormat(), ie1g);
  ExpectSamePixels(mono, back);
}

TEST(JPEG2000, AlphaChannelTravelsAsAnOpacityComponent) {
  TIEBitmap picture;
  MakePicture(picture, 21, 13);
  TIEBitmap* alpha = picture.GetAlphaChannel();
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < 21; ++x) alpha->GetRowAddress(y)[x] = uint8_t(x * 12);
  alpha->IsAll255 = false;
  TImageryIO io(&picture);
  io.SaveByExtension(W(tq::WorkFile("alpha.jp2")));
  ASSERT_FALSE(io.Aborting);
  TIEBitmap back;
  TImageryIO reader(&back);
  reader.LoadByExtension(W(tq::WorkFile("alpha.jp2")));
  ASSERT_FALSE(reader.Aborting);
  ExpectSamePixels(picture, back);
  ASSERT_TRUE(back.AlphaPresent());
  EXPECT_EQ(back.GetAlphaAt(7, 2), 7 * 12);
}

namespace {

std::string WorkBytes(const std::string& name) {
  std::vector<unsigned char> b;
  EXPECT_TRUE(tq::ReadFileBytes(tq::WorkFile(name), b)) << name;
  return std::string(b.begin(), b.end());
}

// The offset of the first image descriptor of a GIF.
size_t FirstDescriptor(const std::string& g) {
  size_t at = 13 + ((uint8_t(g[10]) & 0x80) ? 3u << ((uint8_t(g[10]) & 7) + 1) : 0u);
  while (at < g.size() && g[at] == 0x21) {  // extensions: label, sub-blocks
    at += 2;
    while (at < g.size() && g[at] != 0) at += 1 + uint8_t(g[at]);
    ++at;
  }
  return at;
}

}  // namespace

TEST(JPEG2000, HeaderClaimingMoreThanItsCodeStreamHoldsIsRefusedWithoutAllocating) {
  if (!ToolsPresent()) GTEST_SKIP();
  std::string pgm = "P5\n480 64\n255\n";
  for (int i = 0; i < 480 * 64; ++i) pgm += char((i * 7) % 251);
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("tall.pgm"), pgm.data(), pgm.size()));
  Host("/usr/bin/opj_compress -i tall.pgm -o tall.j2k -r 40 >/dev/null");
  std::string f = WorkBytes("tall.j2k");
  ASSERT_GT(f.size(), 40u);
  // 480 x 262144 (Ysiz at 12) in tiles of 64 rows, of which the code stream holds the first
  f[12] = 0, f[13] = 4, f[14] = 0, f[15] = 0;
  PROCESS_MEMORY_COUNTERS before, after;
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before));
  TIEBitmap back;
  TImageryIO io(&back);
  io.LoadFromMemoryBlock(f.data(), int64_t(f.size()), iffJ2K);
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after));
  EXPECT_TRUE(io.Aborting);
  EXPECT_TRUE(back.IsEmpty());
  // no new peak beyond what the program already had plus 64 MB (the decoder's 1.8 GB never comes)
  EXPECT_LE(after.PeakPagefileUsage, std::max(before.PeakPagefileUsage, before.PagefileUsage + (size_t(64) << 20)));
  EXPECT_LT(after.PeakPagefileUsage - before.PagefileUsage, size_t(512) << 20);
}


// A load that leaves no picture fails, whichever reader ended early; a GIF cut in its image data
// keeps the rows that came.
TEST(LoadYieldingNoImage, SetsTheAbortFlag) {
  if (!ToolsPresent()) GTEST_SKIP();
  Host("/usr/bin/python3 -c \"from PIL import Image; im = Image.new('RGB', (40, 30)); "
       "im.putdata([((x * 37) % 256, (y * 23) % 256, ((x ^ y) * 16) % 256) for y in range(30) for x in range(40)]); "
       "im.quantize(16).convert('RGB').save('cut.ppm')\"");
  Host("/usr/bin/ppmtogif cut.ppm > cut.gif 2>/dev/null");  // not interlaced: rows come in order
  const std::string gif = WorkBytes("cut.gif");
  const size_t desc = FirstDescriptor(gif);
  ASSERT_LT(desc + 12, gif.size());
  ASSERT_EQ(gif[desc], 0x2C);
  ASSERT_EQ(uint8_t(gif[desc + 9]) & 0x80, 0);  // no local table: data at desc + 10
  std::string emptyData = gif;
  emptyData[desc + 11] = 0;
  std::string zeroWidth = gif;
  zeroWidth[desc + 5] = zeroWidth[desc + 6] = 0;

  TIEBitmap picture;
  MakePicture(picture, 9, 7);
  std::string bmp, bmpW0, bmpH0;
  {
    TIEMemoryStream m;
    TImageryIO io(&picture);
    io.SaveStreamAsFileType(m, iffBMP);
    bmp.assign(static_cast<const char*>(m.Memory()), size_t(m.GetSize()));
  }
  bmpW0 = bmpH0 = bmp;
  std::fill(bmpW0.begin() + 18, bmpW0.begin() + 22, 0);
  std::fill(bmpH0.begin() + 22, bmpH0.begin() + 26, 0);
  const std::string icoNone("\0\0\1\0\0\0", 6);

  struct Case {
    const char* name;
    std::string file;
    TIEFileFormatCode type;
  };
  const Case kCases[] = {
      {"GIF header only", gif.substr(0, 13), iffGIF},
      {"GIF cut in its colour table", gif.substr(0, 40), iffGIF},
      {"GIF cut in the image descriptor", gif.substr(0, desc + 5), iffGIF},
      {"GIF cut after the descriptor", gif.substr(0, desc + 10), iffGIF},
      {"GIF cut after its code size", gif.substr(0, desc + 11), iffGIF},
      {"GIF whose data starts with the terminator", emptyData, iffGIF},
      {"GIF frame of width 0", zeroWidth, iffGIF},
      {"BMP of width 0", bmpW0, iffBMP},
      {"BMP of height 0", bmpH0, iffBMP},
      {"ICO without images", icoNone, iffICO},
  };
  for (const Case& k : kCases)
    for (bool holding : {false, true}) {  // into an empty bitmap, and into one holding a picture
      SCOPED_TRACE(std::string(k.name) + (holding ? " over a picture" : ""));
      TIEBitmap b;
      if (holding) MakePicture(b, 5, 4);
      TImageryIO io(&b);
      io.LoadFromMemoryBlock(k.file.data(), int64_t(k.file.size()), k.type);
      EXPECT_TRUE(io.Aborting);
    }

  // cut halfway through the image data: the rows decoded before the cut are PIL's, with a warning
  // and the abort flag that the whole file does not give
  TIEBitmap b;
  TImageryIO io(&b);
  io.LoadFromMemoryBlock(gif.data(), int64_t(gif.size()), iffGIF);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.GIFWarning, "");
  ASSERT_EQ(gif[desc + 9] & 0x40, 0);
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(ReadPPM(tq::WorkFile("cut.ppm"), w, h, rgb));
  // into an empty bitmap and over another picture: the cut file's rows replace what was there
  for (bool holding : {false, true})
    for (int part : {2, 3}) {  // cut to a half and to two thirds of its data
      SCOPED_TRACE(std::string(holding ? "over a picture" : "into an empty bitmap") + ", part " + std::to_string(part));
      const std::string cut = gif.substr(0, desc + 10 + (gif.size() - desc - 10) * size_t(part - 1) / size_t(part));
      TIEBitmap into;
      if (holding) MakePicture(into, 5, 4);
      TImageryIO cutIO(&into);
      cutIO.LoadFromMemoryBlock(cut.data(), int64_t(cut.size()), iffGIF);
      EXPECT_TRUE(cutIO.Aborting);
      EXPECT_EQ(cutIO.Params.GIFWarning, "Premature end of data");
      EXPECT_EQ(cutIO.Params.Width, 40);
      ASSERT_EQ(into.GetImageWidth(), 40);
      ASSERT_EQ(into.GetImageHeight(), 30);
      const std::vector<uint8_t> ours = RGBOf(into);
      const size_t firstRows = size_t(40) * 3 * 5;
      EXPECT_TRUE(std::equal(rgb.begin(), rgb.begin() + firstRows, ours.begin()));
    }
}

// Writers after a load: the parameters of the file read (a 16-colour GIF leaves 4 bits per sample
// and 1 sample) neither change between writers nor make a writer drop colours; every file is read
// by another program to the loaded pixels.
TEST(SaveAfterLoad, EveryWriterKeepsTheColoursOfTheLoadedPicture) {
  if (!ToolsPresent()) GTEST_SKIP();
  const char* kPil = "/usr/bin/python3 -c \"from PIL import Image; Image.open('{in}').convert('RGB').save('{out}', 'PPM')\"";
  const char* kOpj = "/usr/bin/opj_decompress -i {in} -o {out} >/dev/null";
  Host("/usr/bin/python3 -c \"from PIL import Image; im = Image.new('RGB', (41, 23)); "
       "im.putdata([((x * 29) % 256, (y * 11) % 256, ((x + y) * 5) % 256) for y in range(23) for x in range(41)]); "
       "im.quantize(16).convert('RGB').save('c16.ppm')\"");
  Host("/usr/bin/ppmtogif c16.ppm > c16.gif 2>/dev/null");
  ASSERT_EQ(WorkBytes("c16.gif")[10] & 7, 3);  // a table of 16 colours: 4 bits per sample
  struct Save {
    const char* file;
    const char* decoder;
  };
  struct Case {
    const char* gif;
    std::vector<Save> saves;  // in this order, by one component
  };
  const Case kCases[] = {
      {"c16.gif", {{"c16.png", kPil}, {"c16out.ppm", kPil}, {"c16.jp2", kOpj}, {"c16.tga", kPil}}},
      {"c16.gif", {{"c16.j2k", kOpj}, {"c16.pcx", "/usr/bin/pcxtoppm {in} > {out}"}, {"c16b.png", kPil}, {"c16b.ppm", kPil}}},
  };
  for (const Case& k : kCases) {
    TIEBitmap picture;
    TImageryIO io(&picture);
    io.LoadByExtension(W(tq::WorkFile(k.gif)));
    ASSERT_FALSE(io.Aborting) << k.gif;
    for (const Save& s : k.saves) {
      SCOPED_TRACE(s.file);
      io.SaveByExtension(W(tq::WorkFile(s.file)));
      ASSERT_FALSE(io.Aborting);
      ExpectHostDecodes(picture, s.file, s.decoder);
      EXPECT_EQ(io.Params.BitsPerSample, 4);
      EXPECT_EQ(io.Params.SamplesPerPixel, 1);
    }
  }
}

// AutoAdjustDPI: a PNG that PIL writes at unequal resolutions comes in resampled so that both are
// equal, the lower resolution rising to the other's.
// A resolution below 2 after a load becomes the library's default, except after raw pixel data,
// which brings none and keeps what the component had; a JPEG file may start with the stream header
// its stream savers write.
TEST(LoadedResolution, DefaultsReplaceMissingResolutionsExceptForRawData) {
  TIEBitmap picture;
  MakePicture(picture, 6, 4);
  TImageryIO io(&picture);
  io.Params.BMPHandleTransparency = false;
  TIEMemoryStream bmp;
  io.SaveStreamAsFileType(bmp, iffBMP);
  std::vector<uint8_t> raw(6 * 4 * 3, 77);
  struct Case {
    const char* what;
    TIEFileFormatCode type;
    const void* data;
    int64_t size;
    int dpi;  // after the load
  };
  const Case kCases[] = {
      {"raw pixel data", iffRawBitmap, raw.data(), int64_t(raw.size()), 1},
      {"bitmap without a resolution", iffBMP, nullptr, 0, IEDefaultDPIX},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    io.Params.SetDpiX(1);
    io.Params.SetDpiY(1);
    picture.Allocate(6, 4, ie24RGB);
    if (c.data) {
      io.LoadFromMemoryBlock(c.data, c.size, c.type);
    } else {  // a bitmap that states 0 pixels per metre
      std::string b(static_cast<const char*>(bmp.Memory()), size_t(bmp.GetSize()));
      std::fill(b.begin() + 38, b.begin() + 46, '\0');
      io.LoadFromMemoryBlock(b.data(), int64_t(b.size()), c.type);
    }
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params.DpiX, c.dpi);
  }

  TIEMemoryStream headed;
  io.StreamHeaders = true;
  MakePicture(picture, 6, 4);
  io.SaveStreamAsFileType(headed, iffJPEG);
  ASSERT_EQ(std::string(static_cast<const char*>(headed.Memory()), 4), "JFIF");
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("headed.jpg"), headed.Memory(), size_t(headed.GetSize())));
  TIEBitmap back;
  TImageryIO reader(&back);
  reader.LoadByExtension(W(tq::WorkFile("headed.jpg")));
  ASSERT_FALSE(reader.Aborting);
  EXPECT_EQ(back.GetImageWidth(), 6);
}

// A resampling that cannot have its memory leaves the picture, its alpha channel and both resolutions
// as they were; otherwise all of them change.
TEST(ImageryIOAdjustDPI, AFailedResampleChangesNothing) {
  // a 300 x 200 picture read at 100 x 200 dpi
  auto read = [](TImageryIO& io, bool filtered) {
    io.FilteredAdjustDPI = filtered;
    io.Params.Width = 300;
    io.Params.Height = 200;
    io.Params.SetDpiX(100);
    io.Params.SetDpiY(200);
  };
  for (bool filtered : {false, true}) {
    auto make = [](TIEBitmap& picture) {
      picture.Allocate(300, 200, ie24RGB);
      picture.Fill(0x00E6780A);
      picture.GetAlphaChannel()->Fill(90);
    };
    const long points = tq::RefusedAllocationPoints([&](long n) {
      TIEBitmap picture;
      make(picture);
      TImageryIO io(&picture);
      read(io, filtered);
      tq::FailAllocationAfter(n);
      try {
        io.AdjustDPI();
      } catch (const std::bad_alloc&) {
      }
      tq::DisarmAllocationFailure();
      return tq::AllocationFailed();
    });
    int failures = 0;
    const tq::TFaultLoop loop(filtered ? "filtered" : "unfiltered", points);
    for (long n : loop) {
      SCOPED_TRACE(loop.Trace(n));
      TIEBitmap picture;
      make(picture);
      TImageryIO io(&picture);
      read(io, filtered);
      tq::FailAllocationAfter(n);
      try {
        io.AdjustDPI();
      } catch (const std::bad_alloc&) {
        // the wrapper's own allocations raise to the caller: then, too, nothing has changed
      }
      tq::DisarmAllocationFailure();
      const bool failed = tq::AllocationFailed();
      failures += failed;
      SCOPED_TRACE("filtered " + std::to_string(filtered) + ", allocation " + std::to_string(n));
      const int h = picture.GetImageHeight();
      EXPECT_TRUE(h == 200 || h == 100);
      EXPECT_EQ(io.Params.Height, h);
      EXPECT_EQ(io.Params.DpiY, h == 200 ? 200 : 100);
      EXPECT_EQ(io.Params.DpiX, 100);
      ASSERT_TRUE(picture.AlphaPresent());
      EXPECT_EQ(picture.GetAlphaChannel()->GetImageHeight(), h);
      EXPECT_EQ(picture.GetAlphaChannel()->GetByte(150, h / 2), 90);
      EXPECT_EQ(picture.GetPixelRGB(150, h / 2).r, 0x0A);
      if (!failed) {
        EXPECT_EQ(h, 100);
        break;
      }
    }
    EXPECT_GT(failures, 1) << filtered;
  }
  // the filtered path's 24-bit copy of the picture refused by the pixel storage, not by operator new:
  // the copy keeps its format but has no pixels
  tq::ScopedValue<bool> segments(IERowSegmentFallback, false), file(IETempFileFallback, false);
  TIEBitmap picture;
  picture.Allocate(300, 200, ie24RGB);
  picture.Fill(0x00E6780A);
  TImageryIO io(&picture);
  read(io, true);
  {
    tq::ScopedValue<uint64_t> limit(IEAutoAllocLimit, 120000);  // the picture takes 180000 bytes, the result 90000
    io.AdjustDPI();
  }
  EXPECT_EQ(picture.GetImageHeight(), 200);
  EXPECT_EQ(io.Params.Height, 200);
  EXPECT_EQ(io.Params.DpiY, 200);
  EXPECT_EQ(picture.GetPixelRGB(150, 100).r, 0x0A);
  EXPECT_EQ(picture.GetPixelRGB(150, 100).b, 0xE6);
}

TEST(ImageryIOAdjustDPI, UnequalResolutionsAreEvenedOutAfterTheLoad) {
  Host("/usr/bin/python3 -c \"from PIL import Image; "
       "im = Image.new('RGB', (300, 200), (10, 120, 230)); im.save('dpi_a.png', dpi=(100, 200)); "
       "im.save('dpi_b.png', dpi=(100, 300)); Image.new('RGB', (100, 300), (5, 6, 7)).save('dpi_c.png', dpi=(300, 100))\"");
  struct Case {
    const char* file;
    bool filtered;
    int w, h, dpiX, dpiY;
  } cases[] = {
      {"dpi_a.png", false, 300, 100, 100, 100},  // wider than high: the height follows
      {"dpi_b.png", false, 300, 66, 100, 100},   // 66.67 truncated
      {"dpi_b.png", true, 300, 66, 100, 100},
      {"dpi_c.png", false, 33, 300, 100, 100},   // higher than wide: the width follows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TImageryIO io;
    io.AutoAdjustDPI = true;
    io.FilteredAdjustDPI = c.filtered;
    io.LoadByExtension(W(tq::WorkFile(c.file)));
    ASSERT_FALSE(io.Aborting);
    TIEBitmap* b = io.GetIEBitmap();
    EXPECT_EQ(b->GetImageWidth(), c.w);
    EXPECT_EQ(b->GetImageHeight(), c.h);
    EXPECT_EQ(io.Params.Width, c.w);
    EXPECT_EQ(io.Params.Height, c.h);
    EXPECT_EQ(io.Params.DpiX, c.dpiX);
    EXPECT_EQ(io.Params.DpiY, c.dpiY);
    const TIERGB p = b->GetPixelRGB(c.w / 2, c.h / 2);
    EXPECT_EQ(std::string(c.file) == "dpi_c.png" ? 5 : 10, p.r);
  }
  TImageryIO plain;  // off by default: nothing changes
  plain.LoadByExtension(W(tq::WorkFile("dpi_a.png")));
  EXPECT_EQ(plain.GetIEBitmap()->GetImageHeight(), 200);
  EXPECT_EQ(plain.Params.DpiY, 200);
}

// A shut-down and a start-up give every setting of the unit its default back, whatever the
// application had changed.
TEST(IOStartUp, AShutDownAndStartUpRestoreEveryDefault) {
  IEMetafileMaxSize = 10;
  IEColorReductionAlgorithm = 3;
  IEColorReductionQuality = 7;
  IECMSEnabled = false;
  IEApplyICCProfiles = true;
  IETIFFRelativeStreams = true;
  IEUseRTLFileExists = true;
  IEGlobalGIFLZWDecompressor = nullptr;
  IEGlobalGIFLZWCompressor = nullptr;
  IEGlobalTIFFLZWDecompressor = nullptr;
  IEGlobalTIFFLZWCompressor = nullptr;
  IETempFolder = "C:\\elsewhere";
  IELibraryStaticFini();
  IELibraryStaticInit();
  EXPECT_EQ(IEMetafileMaxSize, 8000);
  EXPECT_EQ(IEColorReductionAlgorithm, -1);
  EXPECT_EQ(IEColorReductionQuality, -1);
  EXPECT_TRUE(IECMSEnabled);
  EXPECT_FALSE(IEApplyICCProfiles);
  EXPECT_FALSE(IETIFFRelativeStreams);
  EXPECT_FALSE(IEUseRTLFileExists);
  EXPECT_EQ(IETempFolder, "");
  TImageryIO io;  // a new parameter object takes the coders
  EXPECT_NE(io.Params.GIFLZWDecompress, nullptr);
  EXPECT_NE(io.Params.GIFLZWCompress, nullptr);
  EXPECT_NE(io.Params.TIFFLZWDecompress, nullptr);
  EXPECT_NE(io.Params.TIFFLZWCompress, nullptr);
  EXPECT_NE(IEFileFormatByType(iffPNG), nullptr);
}
