// The GIF object model: colour maps, frame bounds, settings, copies, transparency masks.
#include <windows.h>

#include <cstring>
#include <memory>

#include "gifextension.h"
#include "giftesthelp.h"
#include "uisysutils.h"

using giftest::WarningLog;

namespace {
const uint32_t kRed = GIFColorValue(255, 0, 0), kGreen = GIFColorValue(0, 255, 0), kBlue = GIFColorValue(0, 0, 255);

// Runs f and returns the message of any GIFException it throws, or an empty string when f returns
// normally; other exception types are not caught and fail the test. The tests compare against ""
// to assert success.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const GIFException& e) {
    return e.what();
  }
  return "";
}
}  // namespace

// BitsNeeded is the smallest b with 2^b >= count, except that an empty map needs 0 bits and a
// one-colour map still needs 1. For example, 5 colours need 3 bits because 2^2 = 4 is too few and
// 2^3 = 8 is enough.
TEST(GifColorMap, BitsOverflowAndSearch) {
  TGIFSubImage frame(nullptr);
  TGIFColorMap& map = frame.ColorMap();
  const int counts[] = {0, 1, 2, 3, 4, 5, 129, 256};
  const int bits[] = {0, 1, 1, 2, 2, 3, 8, 8};
  for (size_t i = 0; i < 8; ++i) {
    map.Clear();
    for (int k = 0; k < counts[i]; ++k) map.AppendColor(uint32_t(k));
    EXPECT_EQ(map.BitsNeeded(), bits[i]) << counts[i];
  }
  // The last loop pass left 256 entries, so a 257th append throws and the count stays at 256.
  EXPECT_EQ(ErrorOf([&] { map.AppendColor(999); }), "Color table overflow");
  EXPECT_EQ(map.Count(), 256);

  map.Clear();
  map.AppendColor(kRed);
  map.AppendColor(kGreen);
  map.AppendColor(kRed);
  // Red sits at indices 0 and 2. An unsorted map reports the later match and a sorted one the
  // first, while an absent colour gives -1.
  EXPECT_EQ(map.FindColor(kRed), 2);
  map.SetSorted(true);
  EXPECT_EQ(map.FindColor(kRed), 0);
  EXPECT_EQ(map.FindColor(kBlue), -1);
  // Index 3 is one past the end of a three-entry map.
  EXPECT_EQ(ErrorOf([&] { map.RemoveColor(3); }), "Invalid color index");
}

// Uses are counted per index: 0 is used five times, 1 never and 2 nine times. The unused entry is
// dropped and the rest are ordered by use, so blue (old 2) becomes 0 and red (old 0) becomes 1.
// Every pixel is then rewritten from 2 to 0 and from 0 to 1.
TEST(GifColorMap, SortByUseRewritesPixels) {
  TGIFImage image;
  auto frame = std::make_unique<TGIFSubImage>(&image);
  // Bounds of 14 x 1 make a 14-pixel buffer, matching the fourteen values assigned below. The
  // frame is never added to the image.
  frame->SetFrameBounds(0, 0, 14, 1);
  frame->ColorMap().AppendColor(kRed);
  frame->ColorMap().AppendColor(kGreen);
  frame->ColorMap().AppendColor(kBlue);
  frame->Pixels() = {0, 2, 2, 0, 2, 2, 0, 2, 2, 0, 2, 0, 2, 2};  // 0 five times, 2 nine times, 1 never
  EXPECT_TRUE(frame->ColorMap().SortByUse());
  EXPECT_EQ(frame->ColorMap().Count(), 2);
  EXPECT_TRUE(frame->ColorMap().Sorted());
  EXPECT_EQ(frame->ColorMap().ColorAt(0), kBlue);
  EXPECT_EQ(frame->ColorMap().ColorAt(1), kRed);
  EXPECT_EQ(frame->Pixels(), (std::vector<uint8_t>{1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0}));
  EXPECT_FALSE(frame->ColorMap().SortByUse());  // already in order
  EXPECT_EQ(frame->RequiredVersion(), 2);       // a sorted map needs GIF89a
}

// An empty global map throws. Background index 7 in a one-entry map does not throw: it yields
// entry 0 and raises a warning through the attached log.
TEST(GifColorMap, LookupOutsideTheMapWarns) {
  TGIFImage image;
  WarningLog log;
  log.Attach(image);
  EXPECT_EQ(ErrorOf([&] { image.BackgroundColor(); }), "Color table is empty");
  image.GlobalColorMap().AppendColor(kGreen);
  image.Header().Screen().BackgroundIndex = 7;
  EXPECT_EQ(image.BackgroundColor(), kGreen);
  EXPECT_TRUE(log.Has("Invalid color index"));
}

// Left 10 plus width 100 puts the right edge at 110, past the image's 50. The image widens to fit
// and emits these two warnings in this order.
TEST(GifFrame, BoundsWidenTheImage) {
  TGIFImage image;
  image.SetWidth(50);
  image.SetHeight(20);
  WarningLog log;
  log.Attach(image);
  auto frame = std::make_unique<TGIFSubImage>(&image);
  frame->SetFrameBounds(10, 0, 100, 20);
  EXPECT_EQ(image.Width(), 110);
  EXPECT_EQ(log.messages, (std::vector<std::string>{"Image width too small for contained frames",
                                                    "Image exceeds Logical Screen size"}));
  // 100 x 20 pixels; rows run 0 to 19, so row 20 and column -1 are outside.
  EXPECT_EQ(frame->Pixels().size(), 2000u);
  EXPECT_EQ(ErrorOf([&] { frame->PixelRow(20); }), "Invalid pixel coordinates");
  EXPECT_EQ(ErrorOf([&] { frame->PixelAt(-1, 0); }), "Invalid pixel coordinates");
  image.AddFrame(std::move(frame));
  // Once the frame is listed, the image refuses to shrink below the frame's extent of 110 x 20 and
  // keeps its old width.
  EXPECT_EQ(ErrorOf([&] { image.SetWidth(100); }), "Image width too small for contained frames");
  EXPECT_EQ(image.Width(), 110);
  EXPECT_EQ(ErrorOf([&] { image.SetHeight(19); }), "Image height too small for contained frames");
}

// The descriptor holds 16-bit bounds: others are refused and the frame keeps its own.
TEST(GifFrame, BoundsBeyondSixteenBitsAreRefused) {
  // Bounds (1, 2, 3, 4) grow the image to left + width = 4 by top + height = 6. The refused tuples
  // below leave both the frame and the image as they are.
  TGIFImage image;
  auto frame = std::make_unique<TGIFSubImage>(&image);
  frame->SetFrameBounds(1, 2, 3, 4);
  for (const auto& b : std::vector<std::vector<int>>{{65536, 0, 3, 4}, {0, -1, 3, 4}, {0, 0, 70000, 4}, {0, 0, 3, -2}}) {
    EXPECT_EQ(ErrorOf([&] { frame->SetFrameBounds(b[0], b[1], b[2], b[3]); }), "Invalid image dimensions");
    EXPECT_EQ(std::vector<int>({frame->Left(), frame->Top(), frame->Width(), frame->Height()}),
              std::vector<int>({1, 2, 3, 4}));
  }
  EXPECT_EQ(image.Width(), 4);
  EXPECT_EQ(image.Height(), 6);
}

// The logical screen holds 16-bit sizes too: beyond them the image keeps its screen, as it keeps it when
// the size is too small for the frames.
TEST(GifImage, ScreenSizesBeyondSixteenBitsAreRefused) {
  TGIFImage image;
  auto frame = std::make_unique<TGIFSubImage>(&image);
  frame->SetFrameBounds(0, 0, 100, 30);
  image.AddFrame(std::move(frame));
  struct Case {
    int value;
    const char* error;
  };
  // 65600 and -65436 keep, in their low 16 bits, 64 and 100. These are a size too small for the
  // frame and a size that would fit it exactly, yet both fail the range check with the same
  // message, not with the "too small" error.
  const Case kCases[] = {{65600, "Invalid image dimensions"},
                         {65536, "Invalid image dimensions"},
                         {-1, "Invalid image dimensions"},
                         {-65436, "Invalid image dimensions"},
                         {65535, ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // Resets the size each pass, so an accepted 65535 from the previous case does not carry into
    // the next one.
    image.SetWidth(100);
    image.SetHeight(30);
    EXPECT_EQ(ErrorOf([&] { image.SetWidth(c.value); }), c.error);
    EXPECT_EQ(ErrorOf([&] { image.SetHeight(c.value); }), c.error);
    // A non-empty expected error means the old size must remain.
    EXPECT_EQ(image.Width(), *c.error ? 100 : c.value);
    EXPECT_EQ(image.Height(), *c.error ? 30 : c.value);
  }
}

TEST(GifImage, SettingsAndCopies) {
  TGIFImage image;
  EXPECT_EQ(image.PaletteMode, gpWebSafe216);
  EXPECT_EQ(image.DitherStyle, gdNearest);
  EXPECT_EQ(image.PaletteBits(), 8);
  // 2 and 9 are both refused. A refused value leaves the previous setting in place, as the check
  // after setting 5 shows.
  for (int bad : {2, 9}) EXPECT_EQ(ErrorOf([&] { image.SetPaletteBits(bad); }), "Invalid Bits Per Pixel value");
  image.SetPaletteBits(5);
  EXPECT_EQ(ErrorOf([&] { image.SetPaletteBits(9); }), "Invalid Bits Per Pixel value");
  EXPECT_EQ(image.PaletteBits(), 5);

  image.PaletteMode = gpOctree;
  image.Compression = gifRunLength;
  // Assign does not carry this handler over. It also keeps the copy's own PaletteBits of 7 and
  // does not take gifRunLength, but it does take PaletteMode, the frames and the frames'
  // extensions.
  image.WarningEvent = [](const void*, int, const std::string&) {};
  image.Assign(giftest::Picture(9, 7, [](int x, int y) { return TGIFColor{uint8_t(x * 9), uint8_t(y), 3}; }));
  auto gce = std::make_unique<TGIFGraphicControlExtension>(&image.Images()[0]);
  gce->SetDelay(42);
  image.Images()[0].AddExtension(std::move(gce));

  TGIFImage copy;
  copy.SetPaletteBits(7);
  copy.Assign(image);
  EXPECT_FALSE(copy.WarningEvent);
  EXPECT_EQ(copy.PaletteBits(), 7);
  EXPECT_EQ(copy.Compression, gifLZW);
  EXPECT_EQ(copy.PaletteMode, gpOctree);
  ASSERT_EQ(copy.Images().Count(), 1);
  EXPECT_EQ(copy.Images()[0].Pixels(), image.Images()[0].Pixels());
  ASSERT_NE(copy.Images()[0].GraphicControlExtension(), nullptr);
  EXPECT_EQ(copy.Images()[0].GraphicControlExtension()->Delay(), 42);
  EXPECT_EQ(copy.Width(), 9);
}

// Paletted pictures skip the colour reduction; a transparency mask adds black as a new index.
TEST(GifImage, PalettedPictureAndMask) {
  class Masked : public TGIFBitmap {
   public:
    // One mask byte per pixel with a row stride of 4; mask_[5] is pixel (1, 1), the one that
    // becomes transparent.
    Masked() : TGIFBitmap(4, 2, 8), mask_(8, 0) { mask_[5] = 1; }
    const uint8_t* MaskRow(int y) const override { return mask_.data() + 4 * y; }

   private:
    std::vector<uint8_t> mask_;
  } picture;
  picture.SetPalette({{9, 9, 9}, {200, 0, 0}, {0, 0, 200}});
  for (int x = 0; x < 4; ++x) {
    // Row 0 is 0,1,2,0 and row 1 is all 1, giving use counts of 5 for index 1, 2 for index 0 and 1
    // for index 2. Pixel (1, 1) is then moved to the appended black index 3.
    picture.Row(0)[x] = uint8_t(x % 3);
    picture.Row(1)[x] = 1;
  }
  TGIFImage image;
  image.PaletteMode = gpBlackWhite;  // would lose the colours if the reduction ran
  image.Assign(picture);
  TGIFSubImage& frame = image.Images()[0];
  // Sorted by use: index 1 (five pixels before the mask), 0 (two), 2 (one); black appended.
  ASSERT_EQ(frame.ColorMap().Count(), 4);
  EXPECT_EQ(frame.ColorMap().ColorAt(0), GIFColorValue(200, 0, 0));
  EXPECT_EQ(frame.ColorMap().ColorAt(3), 0u);
  EXPECT_EQ(frame.PixelAt(1, 1), 3);
  EXPECT_TRUE(frame.Transparent());
  ASSERT_NE(frame.GraphicControlExtension(), nullptr);
  EXPECT_EQ(frame.GraphicControlExtension()->TransparentColorIndex(), 3);

  WarningLog log;
  log.Attach(image);
  // Index 4 lies past the four-entry map, so index 0 is stored instead and a warning is raised.
  frame.GraphicControlExtension()->SetTransparentColorIndex(4);
  EXPECT_EQ(frame.GraphicControlExtension()->TransparentColorIndex(), 0);
  EXPECT_TRUE(log.Has("Invalid color index"));
  // The control extension was the frame's only one, so afterwards the extension list is empty.
  frame.RemoveExtension(frame.GraphicControlExtension());
  EXPECT_EQ(frame.GraphicControlExtension(), nullptr);

  // A mask over pixels a caller cut short is refused before the map or the frame changes.
  frame.Pixels().resize(5);
  const std::vector<uint8_t> everywhere(8, 1);
  EXPECT_EQ(ErrorOf([&] { frame.AddTransparencyMask(everywhere.data(), 4); }), "Pixel data shorter than the frame");
  EXPECT_EQ(frame.ColorMap().Count(), 4);
  EXPECT_TRUE(frame.Extensions().empty());
}

TEST(GifImage, FilesByWideName) {
  TGIFImage image;
  image.Assign(giftest::Picture(6, 4, [](int x, int y) { return TGIFColor{uint8_t(40 * x), uint8_t(60 * y), 0}; }));
  // Widening byte by byte is exact only because the directory is ASCII. Only the file name carries
  // a non-ASCII character.
  const std::string dir = tq::WorkDir() + "\\";  // ASCII: the build tree's path
  const std::wstring name(dir.begin(), dir.end());
  const std::wstring wide = name + L"caf\u00e9.gif";
  image.SaveToFile(wide);
  TGIFImage back;
  back.LoadFromFile(wide);
  ASSERT_EQ(back.Images().Count(), 1);
  EXPECT_EQ(back.Images()[0].Pixels(), image.Images()[0].Pixels());
  // Failures name the file and give the system's reason.
  EXPECT_EQ(ErrorOf([&] { back.LoadFromFile(name + L"missing.gif"); }),
            "Cannot open file \"" + dir + "missing.gif\". " + ui::SysErrorMessage(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(ErrorOf([&] { image.SaveToFile(name + L"absent\\x.gif"); }),
            "Cannot create file \"" + dir + "absent\\x.gif\". " + ui::SysErrorMessage(ERROR_PATH_NOT_FOUND));
}

// A save that fails (here: an application block too long for its one-byte length) leaves the file
// that was there byte for byte, and no temporary file beside it; so does an item's own file.
TEST(GifImage, FailedSavesKeepTheOldFile) {
  TGIFImage image;
  image.Assign(giftest::Picture(5, 3, [](int x, int y) { return TGIFColor{uint8_t(50 * x), uint8_t(80 * y), 9}; }));
  const std::string target = tq::WorkFile("kept.gif");
  const std::wstring wide(target.begin(), target.end());
  image.SaveToFile(wide);
  std::vector<unsigned char> before;
  ASSERT_TRUE(tq::ReadFileBytes(target, before));
  TGIFSubImage& frame = image.Images()[0];
  auto app = std::make_unique<TGIFUnknownAppExtension>(&frame);
  // Eleven bytes fill the application block header: in GIF89a, an 8-byte identifier followed by a
  // 3-byte authentication code.
  std::memcpy(app->Identifier.data(), "TESTAPP1abc", 11);
  app->Blocks.push_back(std::vector<uint8_t>(300, 7));
  TGIFUnknownAppExtension* raw = app.get();
  frame.AddExtension(std::move(app));
  // Pass 0 saves the whole image and pass 1 writes only the extension to the same path. Both must
  // fail with the same message, leave the file's bytes unchanged and leave no ~gf*.tmp file in the
  // work directory.
  for (int item = 0; item < 2; ++item) {
    SCOPED_TRACE(item ? "item" : "image");
    EXPECT_EQ(ErrorOf([&] {
                if (item) raw->WriteToFile(wide);
                else image.SaveToFile(wide);
              }),
              "Application extension block longer than 255 bytes");
    std::vector<unsigned char> after;
    ASSERT_TRUE(tq::ReadFileBytes(target, after));
    EXPECT_TRUE(after == before);
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((tq::WorkDir() + "\\~gf*.tmp").c_str(), &found);
    // cFileName is filled only when a file matched, which is also the only time it is printed.
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << found.cFileName;
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
  }
  // A 255-byte block fits the one-byte length, so the same save now succeeds and reads back.
  raw->Blocks[0].resize(255);
  image.SaveToFile(wide);
  TGIFImage back;
  back.LoadFromFile(wide);
  ASSERT_EQ(back.Images().Count(), 1);
}

// A colour map becomes a platform palette of its entries, and takes colours from RGB quads and from
// the colour table of the DIB selected into a device context.
TEST(GifColorMap, PlatformPalettesAndColourTables) {
  TGIFSubImage frame(nullptr);
  TGIFColorMap& map = frame.ColorMap();
  // A map with no entries gives no palette handle.
  EXPECT_EQ(map.MakePalette(), nullptr);
  const RGBQUAD quads[3] = {{30, 20, 10, 0}, {0, 0, 255, 0}, {255, 255, 255, 0}};
  // RGBQUAD stores blue, green, red, so {30, 20, 10} loads as red 10, green 20, blue 30.
  map.LoadFromRGBQuads(quads, 3);
  ASSERT_EQ(map.Count(), 3);
  EXPECT_EQ(map.ColorAt(0), GIFColorValue(10, 20, 30));
  HPALETTE palette = map.MakePalette();
  ASSERT_NE(palette, nullptr);
  PALETTEENTRY entries[4] = {};
  // The palette holds exactly the map's three entries, although the buffer has room for four.
  ASSERT_EQ(GetPaletteEntries(palette, 0, 4, entries), 3u);
  EXPECT_EQ(entries[1].peRed, 255);
  EXPECT_EQ(entries[1].peBlue, 0);
  EXPECT_EQ(entries[2].peFlags, PC_NOCOLLAPSE);
  DeleteObject(palette);

  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colors[2];
  } info = {{sizeof(BITMAPINFOHEADER), 2, 2, 1, 1, BI_RGB, 0, 0, 0, 2, 0}, {{1, 2, 3, 0}, {10, 11, 12, 0}}};
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, dib);
  // The table is read from the DIB currently selected into the DC, so the old object is restored
  // only afterwards. The two DIB entries replace the three loaded before.
  map.LoadFromDIB(dc);
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(dib);
  ASSERT_EQ(map.Count(), 2);
  EXPECT_EQ(map.ColorAt(1), GIFColorValue(12, 11, 10));
}
