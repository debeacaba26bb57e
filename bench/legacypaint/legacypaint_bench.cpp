// A view's paint of an 8-bit palette picture in its legacy mode: the picture lives in the view's
// platform bitmap (a TBitmap behind the adapter, a colour table that is not grey) and is rendered into
// a 1920 x 1080 back buffer, fitted (1440 x 1080, nearest pixel) and 1:1; the same picture in memory
// for comparison. Milliseconds per frame, best of several rounds.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "benchcommon.h"
#include "iebitmap.h"
#include "iebitmaprender.h"
#include "ieplatformbitmap.h"
#include "uibitmap.h"

namespace {

const int kSrcW = 2000, kSrcH = 1500, kDstW = 1920, kDstH = 1080;

void FillPalettePicture(TIEBitmap& b) {
  for (int i = 0; i < 256; ++i) b.SetPaletteEntry(i, IEMakeRGB(uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)));
  for (int y = 0; y < kSrcH; ++y) {
    uint8_t* r = b.GetRowAddress(y);
    for (int x = 0; x < kSrcW; ++x) r[x] = uint8_t((x / 8) ^ (y / 8));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1) rounds = 1;
  auto* picture = new ui::TBitmap;  // the view's legacy bitmap
  picture->SetPixelFormat(ui::pf8bit);
  picture->SetSize(kSrcW, kSrcH);
  TIETBitmapAdapter adapter(picture);
  TIEBitmap legacy;
  legacy.AttachTBitmap(&adapter, true);
  legacy.Allocate(kSrcW, kSrcH, ie8p);
  FillPalettePicture(legacy);
  TIEBitmap memory;
  memory.SetMemoryThreshold(int64_t(1) << 40);
  memory.Allocate(kSrcW, kSrcH, ie8p);
  FillPalettePicture(memory);
  if (legacy.GetLocation() != ieTBitmap || legacy.GetPixelFormat() != ie8p) {
    std::printf("the legacy picture is not an 8-bit palette platform bitmap\n");
    return 1;
  }
  TIEBitmap dst(kDstW, kDstH, ie24RGB);
  struct Case {
    const char* name;
    TIEBitmap* src;
    int dw, dh, sw, sh;
  };
  const Case kCases[] = {{"legacy view, fit", &legacy, 1440, 1080, kSrcW, kSrcH},
                         {"legacy view, 1:1", &legacy, kDstW, kDstH, kDstW, kDstH},
                         {"memory, fit", &memory, 1440, 1080, kSrcW, kSrcH},
                         {"memory, 1:1", &memory, kDstW, kDstH, kDstW, kDstH}};
  for (const Case& c : kCases) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
      const int frames = 3;
      double t0 = BenchNow();
      for (int f = 0; f < frames; ++f)
        IERenderInto(c.src, &dst, 0, 0, c.dw, c.dh, 0, 0, c.sw, c.sh, 255, ieboNormal);
      double per = (BenchNow() - t0) / frames;
      if (per < best) best = per;
    }
    std::printf("%-20s %9.2f ms per frame, %7.1f frames/s (best of %d)\n", c.name, best * 1000, 1 / best, rounds);
  }
  legacy.FreeStorage(true);
  picture->Free();
  return 0;
}
