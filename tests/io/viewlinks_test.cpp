// The components attached to an image view or an image control: the view's background and resolution
// followed by loads and by processing, the view's own files loaded without a view, and the camera RAW
// hand-over to a format an application registered.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "failingalloc.h"
#include "faultsample.h"
#include "heldmemory.h"
#include "hostenv.h"
#include "imageryio.h"
#include "ielayer.h"
#include "imageryproc.h"
#include "ievect.h"
#include "imageryview.h"
#include "iotest_util.h"
#include "uibitmap.h"
#include "uibuttons.h"
#include "uipicture.h"

using namespace iotest;

namespace {

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

struct FreeComponent {
  void operator()(ui::TComponent* c) const { c->Free(); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeComponent>;

Owned<TImageryView> NewView() { return Owned<TImageryView>(ui::New<TImageryView>(nullptr)); }

bool IsWhite(TIEBitmap* b, int x, int y) {
  const TIERGB c = b->GetRGB(x, y);
  return c.r == 255 && c.g == 255 && c.b == 255;
}

}  // namespace

TEST(ViewBackground, ProcessingFillsWithTheViewsBackground) {
  auto view = NewView();
  view->SetBackground(ui::clWhite);
  TImageryProc* proc = view->GetProc();
  EXPECT_EQ(proc->GetBackgroundValue(), ui::clWhite);
  TIEBitmap* image = view->GetIEBitmap();
  image->Allocate(40, 30, ie24RGB);
  image->Fill(ui::clRed);
  proc->Rotate(false, 0, -1, 30);
  const int w = image->GetImageWidth(), h = image->GetImageHeight();
  ASSERT_GT(w, 40);
  for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}}) EXPECT_TRUE(IsWhite(image, x, y)) << x << "," << y;
  const TIERGB centre = image->GetRGB(w / 2, h / 2);
  EXPECT_EQ(centre.r, 255);
  EXPECT_EQ(centre.b, 0);

  proc->ImageResize(w + 6, h, 0, 0);
  EXPECT_TRUE(IsWhite(image, w + 5, h / 2));
  proc->SetBackgroundValue(ui::clBlue);
  EXPECT_EQ(view->GetBackground(), ui::clBlue);
  proc->Clear();
  EXPECT_EQ(image->GetRGB(3, 3).b, 255);
  EXPECT_EQ(image->GetRGB(3, 3).r, 0);
}

// A PNG or a GIF load gives the component's Background the file's background (a GIF's transparent
// colour); an attached view's background is its own, which neither the loads nor Background change.
TEST(ViewBackground, PNGAndGIFLoadsLeaveTheViewsBackground) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools not reachable";
  TIEBitmap picture;
  MakePicture(picture, 12, 8, 8);
  ASSERT_TRUE(WritePPM(picture, tq::WorkFile("bg.ppm")));
  Host("pnmtopng -background=rgb:10/80/f0 bg.ppm > bkgd.png");
  Host("pnmtopng bg.ppm > plain.png");
  Host("/usr/bin/python3 -c \"from PIL import Image; Image.open('bg.ppm').convert('P', palette=Image.ADAPTIVE)"
       ".save('tr.gif', transparency=3)\"");
  const TColor bkgd = IERGBToColor(IEMakeRGB(0x10, 0x80, 0xf0));

  TIEBitmap own;
  TImageryIO free(&own);
  free.LoadByExtension(W(tq::WorkFile("bkgd.png")));
  ASSERT_FALSE(free.Aborting);
  EXPECT_EQ(free.GetBackground(), bkgd);
  free.SetBackground(ui::clGreen);
  free.LoadByExtension(W(tq::WorkFile("plain.png")));
  ASSERT_FALSE(free.Aborting);
  EXPECT_EQ(free.GetBackground(), ui::clGreen) << "a file without bKGD keeps the background it was given";
  free.LoadByExtension(W(tq::WorkFile("tr.gif")));
  ASSERT_FALSE(free.Aborting);
  ASSERT_TRUE(free.Params.GIFFlagTranspColor);
  EXPECT_EQ(free.GetBackground(), IERGBToColor(free.Params.GIFTranspColor));

  auto view = NewView();
  view->SetBackground(ui::clGreen);
  TImageryIO* io = view->GetIO();
  io->SetBackground(ui::clRed);
  EXPECT_EQ(io->GetBackground(), ui::clGreen);
  for (const char* file : {"bkgd.png", "tr.gif"}) {
    io->LoadByExtension(W(tq::WorkFile(file)));
    ASSERT_FALSE(io->Aborting) << file;
    EXPECT_EQ(view->GetBackground(), ui::clGreen) << file;
  }
  io->LoadByExtension(W(tq::WorkFile("plain.png")));
  EXPECT_EQ(io->Params.PNGBackground.g, 0x80) << "a PNG without bKGD is given the view's background";
}

TEST(ViewResolution, ParametersSetTheAttachedViewsResolution) {
  auto view = NewView();
  TImageryIO* io = view->GetIO();
  io->Params.SetDpiX(123);
  io->Params.SetDpiY(45);
  EXPECT_EQ(view->GetDpiX(), 123);
  EXPECT_EQ(view->GetDpiY(), 45);
  EXPECT_EQ(io->Params.ExifYResolution, 45.0);
}

TEST(ViewFiles, LayersLoadMergedIntoAComponentWithoutAView) {
  auto view = NewView();
  TIEBitmap* base = view->GetIEBitmap();
  base->Allocate(20, 10, ie24RGB);
  base->Fill(ui::clRed);
  const int top = view->AddLayer();
  TIELayer* l = view->GetLayer(top);
  l->Bitmap->Allocate(5, 4, ie24RGB);
  l->Bitmap->Fill(ui::clBlue);
  l->PosX = 2;
  l->PosY = 3;
  {
    TIEWideFileStream f(W(tq::WorkFile("two.lyr")), fmCreate);
    view->SaveLayersToStream(f, -2);
  }
  TIEBitmap merged;
  TImageryIO io(&merged);
  int finished = 0;
  io.OnFinishWork = [&](void*) { ++finished; };
  io.LoadByExtension(W(tq::WorkFile("two.lyr")));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.FileType, iffLYR);
  ASSERT_EQ(merged.GetImageWidth(), 20);
  ASSERT_EQ(merged.GetImageHeight(), 10);
  EXPECT_EQ(merged.GetRGB(0, 0).r, 255);
  EXPECT_EQ(merged.GetRGB(3, 4).b, 255);
  EXPECT_EQ(merged.GetRGB(3, 4).r, 0);
  EXPECT_EQ(finished, 1);
}

// A layer stream the view refuses (one that holds no layers) changes nothing: the current layer
// keeps its pixels and its alpha channel, by type and by detection.
TEST(ViewFiles, ARefusedLayerStreamLeavesTheCurrentLayerAndItsAlpha) {
  auto view = NewView();
  MakePicture(*view->GetIEBitmap(), 20, 10);
  TIELayer* l = view->GetLayer(view->AddLayer());
  MakePicture(*l->Bitmap, 6, 5);
  l->Bitmap->GetAlphaChannel()->Fill(90);
  l->Bitmap->GetAlphaChannel()->SetByte(2, 3, 7);
  TIEMemoryStream good;
  view->SaveLayersToStream(good, -2);
  std::vector<uint8_t> refused(static_cast<const uint8_t*>(good.Memory()),
                               static_cast<const uint8_t*>(good.Memory()) + good.GetSize());
  refused[21] = refused[22] = refused[23] = refused[24] = 0;  // no layers
  TIEBitmap before;
  before.Assign(l->Bitmap);
  TImageryIO* io = view->GetIO();
  for (bool detect : {false, true}) {
    SCOPED_TRACE(detect ? "by detection" : "by type");
    TIEMemStream s(refused.data(), int64_t(refused.size()));
    if (detect)
      io->LoadStreamByContent(s);
    else
      io->LoadStreamAsFileType(s, iffLYR);
    EXPECT_TRUE(io->Aborting);
    ASSERT_EQ(view->GetLayerCount(), 2);
    ExpectSameImage(before, *view->GetLayer(1)->Bitmap);
  }
}

TEST(ViewFiles, ObjectsLoadDrawnIntoAComponentWithoutAView) {
  Owned<TImageryVect> vect(ui::New<TImageryVect>(nullptr));
  TIEVObjectRecord* t = vect->ObjectRecord(IEV_TEMPLATE);
  t->Kind = ievkBOX;
  t->X1 = 2;
  t->Y1 = 2;
  t->X2 = 20;
  t->Y2 = 12;
  t->PenColor = ui::clBlue;
  t->BrushColor = ui::clBlue;
  t->BrushStyle = ui::bsSolid;
  vect->AddObject(*t);
  {
    TIEWideFileStream f(W(tq::WorkFile("box.iev")), fmCreate);
    vect->SaveObjectsToStream(f);
  }
  TIEBitmap drawn;
  TImageryIO io(&drawn);
  io.LoadByExtension(W(tq::WorkFile("box.iev")));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.FileType, iffIEV);
  ASSERT_EQ(drawn.GetImageWidth(), 21);  // the objects' extent
  ASSERT_EQ(drawn.GetImageHeight(), 13);
  EXPECT_TRUE(IsWhite(&drawn, 0, 0));
  const TIERGB inside = drawn.GetRGB(10, 7);
  EXPECT_EQ(inside.b, 255);
  EXPECT_EQ(inside.r, 0);
}

namespace {
int gRawReads = 0;
void ReadRawStandIn(TIEStream&, TIEBitmap& bitmap, TIOParamsVals&, bool, TIECodecProgress&) {
  ++gRawReads;
  bitmap.Allocate(3, 2, ie24RGB);
  bitmap.Fill(ui::clGreen);
}
}  // namespace

TEST(CameraRAW, AnApplicationsRawFormatTakesTheData) {
  // the application's entry answers to "raw" once the built-in entry no longer does
  TIEFileFormatInfo* builtIn = IEFileFormatByType(iffRAW);
  ASSERT_NE(builtIn, nullptr);
  const std::string savedExtensions = builtIn->Extensions;
  builtIn->Extensions = "CRW;CR2;NEF";
  auto* mine = new TIEFileFormatInfo;
  mine->FileType = 90;
  mine->DisplayName = "My raw";
  mine->Extensions = "RAW";
  mine->ReadProc = ReadRawStandIn;
  IEAddFileFormat(mine);

  TIEBitmap bitmap;
  TImageryIO io(&bitmap);
  TIEMemoryStream data;
  data.WriteBuffer("not a camera file", 17);
  data.SetPosition(0);
  gRawReads = 0;
  io.LoadCameraRAWStream(data);
  EXPECT_EQ(gRawReads, 1);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(bitmap.GetImageWidth(), 3);
  EXPECT_EQ(io.Params.FileType, 0) << "the application's read path records no type";

  IERemoveFileFormat(90);
  builtIn->Extensions = savedExtensions;
  gRawReads = 0;
  data.SetPosition(0);
  io.LoadCameraRAWStream(data);
  EXPECT_EQ(gRawReads, 0);
  EXPECT_TRUE(io.Aborting);  // the library's own reader refuses the bytes
}

TEST(ImageControl, LoadsShowInTheControlAndProcessingWorksOnIt) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools not reachable";
  TIEBitmap picture;
  MakePicture(picture, 9, 7);
  ASSERT_TRUE(WritePPM(picture, tq::WorkFile("ctl.ppm")));
  Owned<ui::TImage> image(ui::New<ui::TImage>(nullptr));
  TImageryIO io;
  io.SetAttachedTImageValue(image.get());
  io.LoadByExtension(W(tq::WorkFile("ctl.ppm")));
  ASSERT_FALSE(io.Aborting);
  ui::TBitmap* shown = image->GetPicture()->Bitmap();
  EXPECT_EQ(io.GetBitmap(), shown);
  ASSERT_EQ(shown->GetWidth(), 9);
  ASSERT_EQ(shown->GetHeight(), 7);
  const TIERGB p = picture.GetRGB(4, 5);
  const uint8_t* row = static_cast<const uint8_t*>(shown->ScanLine(5));
  EXPECT_EQ(row[3 * 4], p.b);
  EXPECT_EQ(row[3 * 4 + 2], p.r);

  TImageryProc proc;
  proc.SetAttachedTImageValue(image.get());
  proc.Resample(18, 14, rfNone);
  EXPECT_EQ(image->GetPicture()->Bitmap()->GetWidth(), 18);
  proc.SetAttachedTImageValue(nullptr);
  io.SetAttachedTImageValue(nullptr);
}

// RestoreDefaults takes the size from the platform bitmap the component works on, and leaves it
// without one.
TEST(ImageControl, RestoredParametersTakeThePictureBitmapsSize) {
  Owned<ui::TImage> image(ui::New<ui::TImage>(nullptr));
  image->GetPicture()->Bitmap()->SetSize(13, 6);
  TImageryIO io;
  io.SetAttachedTImageValue(image.get());
  io.Params.Width = io.Params.Height = 1;
  io.Params.RestoreDefaults();
  EXPECT_EQ(io.Params.Width, 13);
  EXPECT_EQ(io.Params.Height, 6);
  io.SetAttachedTImageValue(nullptr);
  TImageryIO own;
  own.Params.Width = 7;
  own.Params.RestoreDefaults();
  EXPECT_EQ(own.Params.Width, 7);
}

// A canvas resize by the processing component on a linked image control and on a view in its legacy
// mode: the control's picture (the view's bitmap) is itself resized, shows the result and keeps it
// through the next operation, which takes the picture again.
TEST(ImageControl, CanvasResizeShowsAndSurvivesTheNextOperation) {
  for (bool control : {true, false}) {
    SCOPED_TRACE(control ? "image control" : "legacy view");
    Owned<ui::TImage> image(ui::New<ui::TImage>(nullptr));
    Owned<TImageryView> view = NewView();
    TImageryProc proc;
    proc.AutoUndo = false;
    if (control) proc.SetAttachedTImageValue(image.get());
    else proc.SetAttachedImageryValue(view.get());
    auto shown = [&] { return control ? image->GetPicture()->Bitmap() : view->GetBitmap(); };
    TIEBitmap* b = proc.GetWorkingBitmap();
    ASSERT_TRUE(b->Allocate(6, 5, ie24RGB));
    b->Fill(0x000000);
    b->SetRGB(2, 1, TIERGB{10, 20, 30});
    proc.ImageResize(10, 8, 0, 0, 255);
    ASSERT_EQ(shown()->GetWidth(), 10);
    ASSERT_EQ(shown()->GetHeight(), 8);
    const uint8_t* row = static_cast<const uint8_t*>(shown()->ScanLine(1));
    EXPECT_EQ(row[3 * 2 + 2], 30);
    proc.ConvertToGray();  // takes the picture again before it works
    EXPECT_EQ(proc.GetWorkingBitmap()->GetImageWidth(), 10);
    ASSERT_EQ(shown()->GetWidth(), 10);
    row = static_cast<const uint8_t*>(shown()->ScanLine(1));
    EXPECT_NE(row[3 * 2], 0) << "the resized picture was worked on";
    if (!control) {
      view->ClearImage();
      EXPECT_EQ(view->GetBitmap()->GetWidth(), 1);
      EXPECT_EQ(view->GetIEBitmap()->GetImageWidth(), 1);
    }
    if (control) proc.SetAttachedTImageValue(nullptr);
    else proc.SetAttachedImageryValue(nullptr);
  }
}

// Loads into a picture that a platform bitmap holds (an image control's, a legacy view's) while one
// allocation after another fails, or the platform refuses the new bitmap: the picture is the file's
// whole, or the load says it failed and the old picture and its alpha channel stay exactly, in that
// same platform bitmap (an operation that reaches its end on an image control drops the alpha
// channel, failed or not).
TEST(ImageControl, AFailedAllocationNeverShowsAPictureWithPixelsMissing) {
  TIEBitmap source;
  MakePicture(source, 12, 9, 40);
  TIEMemoryStream png;
  {
    TImageryIO w(&source);
    w.SaveStreamAsFileType(png, iffPNG);
    ASSERT_FALSE(w.Aborting);
  }
  for (bool control : {true, false}) {
    SCOPED_TRACE(control ? "image control" : "legacy view");
    Owned<ui::TImage> image(ui::New<ui::TImage>(nullptr));
    auto view = NewView();
    TImageryIO own;
    TImageryIO& io = control ? own : *view->GetIO();
    if (control) io.SetAttachedTImageValue(image.get());
    TIEBitmap* shown = io.GetIEBitmap();
    MakePicture(*shown, 5, 4);
    ASSERT_EQ(shown->GetLocation(), ieTBitmap);
    TIEPlatformBitmap* platform = shown->GetTBitmap();
    TIEBitmap before;
    auto paintOld = [&] {
      MakePicture(*shown, 5, 4);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) shown->GetAlphaChannel()->SetByte(x, y, uint8_t(40 * x + y));
      before.Assign(shown);
    };
    // The old picture exactly, in the same platform bitmap, with the failure told; or the file's
    // picture whole unless the failure is told (the rows a reader had).
    auto check = [&](bool raised) {
      ASSERT_EQ(io.GetIEBitmap(), shown);
      ASSERT_EQ(shown->GetLocation(), ieTBitmap);
      ASSERT_EQ(shown->GetTBitmap(), platform);
      ASSERT_EQ(platform->GetWidth(), shown->GetImageWidth());
      ASSERT_EQ(platform->GetHeight(), shown->GetImageHeight());
      if (shown->GetImageWidth() == before.GetImageWidth()) {
        if (control && !shown->AlphaPresent()) ExpectSamePixels(before, *shown);
        else ExpectSameImage(before, *shown);
        EXPECT_TRUE(io.Aborting || raised);
        return;
      }
      ASSERT_EQ(shown->GetImageWidth(), 12);
      ASSERT_EQ(shown->GetImageHeight(), 9);
      if (!io.Aborting && !raised) {
        ExpectSamePixels(source, *shown);
        EXPECT_FALSE(shown->AlphaPresent());
      }
    };
    int failures = 0;
    for (long n = 0;; ++n) {
      paintOld();
      bool raised = false;
      tq::FailAllocationAfter(n);
      try {
        io.LoadFromMemoryBlock(png.Memory(), png.GetSize(), iffPNG);
      } catch (const std::bad_alloc&) {
        raised = true;
      }
      tq::DisarmAllocationFailure();
      if (!tq::AllocationFailed()) break;
      ++failures;
      SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
      check(raised);
      if (HasFailure()) return;
    }
    EXPECT_GT(failures, 0);
    // the platform refusing a bitmap for the new picture (one the size of the old one still comes)
    paintOld();
    ASSERT_TRUE(tq::HeldMemory::RefuseDIBSectionsOver(5 * 4 * 4));
    io.LoadFromMemoryBlock(png.Memory(), png.GetSize(), iffPNG);
    tq::HeldMemory::RefuseDIBSectionsOver(-1);
    EXPECT_TRUE(io.Aborting);
    check(false);
    EXPECT_EQ(shown->GetImageWidth(), 5);
    paintOld();
    io.LoadFromMemoryBlock(png.Memory(), png.GetSize(), iffPNG);
    ASSERT_FALSE(io.Aborting);
    check(false);
    ExpectSamePixels(source, *shown);
  }
}

// An image control or a view freed while both components are attached, by Free or by a plain
// delete: both forget it at once and go on with bitmaps of their own.
TEST(ImageControl, FreedControlsAndViewsDetachBothComponents) {
  for (bool control : {true, false})
  for (bool plainDelete : {false, true}) {
    SCOPED_TRACE(std::string(control ? "image control" : "view") + (plainDelete ? ", deleted" : ", freed"));
    TImageryIO io;
    TImageryProc proc;
    ui::TComponent* attached = nullptr;
    if (control) {
      auto* image = ui::New<ui::TImage>(nullptr);
      io.SetAttachedTImageValue(image);
      proc.SetAttachedTImageValue(image);
      attached = image;
    } else {
      auto* view = ui::New<TImageryView>(nullptr);
      view->GetIEBitmap()->Allocate(6, 5, ie24RGB);
      io.SetAttachedImageryValue(view);
      proc.SetAttachedImageryValue(view);
      attached = view;
    }
    proc.GetWorkingBitmap()->Allocate(6, 5, ie24RGB);
    proc.Clear();
    TIEBitmap* before = proc.GetWorkingBitmap();
    if (plainDelete)
      delete attached;
    else
      attached->Free();
    EXPECT_EQ(io.GetAttachedTImage(), nullptr);
    EXPECT_EQ(proc.GetAttachedTImage(), nullptr);
    EXPECT_EQ(io.GetAttachedImagery(), nullptr);
    EXPECT_EQ(proc.GetAttachedImagery(), nullptr);
    EXPECT_EQ(io.GetBitmap(), nullptr);
    if (!control) {
      EXPECT_NE(proc.GetWorkingBitmap(), before);  // the view's bitmap went with it
    }
    EXPECT_EQ(proc.GetWorkingBitmap()->GetImageWidth(), 0);

    // both work on bitmaps of their own afterwards, and nothing repaints the freed control
    proc.GetWorkingBitmap()->Allocate(4, 3, ie24RGB);
    proc.Resample(8, 6, rfNone);
    EXPECT_EQ(proc.GetWorkingBitmap()->GetImageWidth(), 8);
    TIEBitmap picture;
    MakePicture(picture, 5, 4);
    io.GetIEBitmap()->Assign(&picture);
    TIEMemoryStream m;
    io.SaveStreamAsFileType(m, iffBMP);
    EXPECT_FALSE(io.Aborting);
    io.LoadFromMemoryBlock(m.Memory(), m.GetSize(), iffBMP);
    EXPECT_FALSE(io.Aborting);
    ExpectSamePixels(picture, *io.GetIEBitmap());
  }
}

namespace {

// Blocks freed from now on are poisoned and kept (failingalloc.h) until the scope ends: a wrapper or
// a picture bitmap read after it was freed is then read as garbage, not as what it held.
struct FreedBlocksPoisoned {
  FreedBlocksPoisoned() { tq::FailAllocationAfter(LONG_MAX); }
  ~FreedBlocksPoisoned() { tq::DisarmAllocationFailure(); }
};

// A picture bitmap of `format` (24- or 16-bit) whose neighbouring pixels differ.
void PaintPicture(ui::TBitmap& b, ui::TPixelFormat format, int w, int h, int seed) {
  b.SetPixelFormat(format);
  b.SetSize(w, h);
  for (int y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(b.ScanLine(y));
    for (int i = 0; i < b.BytesPerLine(); ++i) row[i] = uint8_t(i * 37 + y * 101 + seed * 53);
  }
}

// Size and the colour of every pixel of the control's picture (24-bit, or 16-bit 5-6-5), as text: a
// picture converted to 24 bits on the way keeps its state.
std::string PictureState(ui::TImage& image) {
  ui::TBitmap* b = image.GetPicture()->Bitmap();
  const bool wide = b->GetPixelFormat() == ui::pf16bit;
  std::string s = std::to_string(b->GetWidth()) + "x" + std::to_string(b->GetHeight()) + ":";
  for (int y = 0; y < b->GetHeight(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b->ScanLine(y));
    for (int x = 0; x < b->GetWidth(); ++x) {
      if (!wide) {
        s.append(reinterpret_cast<const char*>(row + 3 * x), 3);
        continue;
      }
      const int v = row[2 * x] | row[2 * x + 1] << 8;
      s += char((v & 31) << 3);
      s += char(((v >> 5) & 63) << 2);
      s += char((v >> 11) << 3);
    }
  }
  return s;
}

// The picture replaced by a copy of `b` (the control frees the bitmap it held).
void ReplacePicture(ui::TImage& image, ui::TBitmap& b) { image.GetPicture()->SetGraphic(&b); }

}  // namespace

// A component linked to an image control and handed the bitmap it already works on: it goes on with
// that bitmap, its own as before, holding the picture's pixels; the control keeps its picture, which
// the component's operations no longer change. Without a control the handed bitmap is kept likewise.
TEST(ImageControl, HandingAComponentItsOwnBitmapKeepsThatBitmapWhole) {
  for (bool processing : {true, false})
  for (bool control : {true, false}) {
    SCOPED_TRACE(std::string(processing ? "processing" : "input/output") + (control ? ", image control" : ""));
    Owned<ui::TImage> image(ui::New<ui::TImage>(nullptr));
    TImageryProc proc;
    TImageryIO io;
    if (control) processing ? proc.SetAttachedTImageValue(image.get()) : io.SetAttachedTImageValue(image.get());
    TIEBitmap* b = processing ? proc.GetWorkingBitmap() : io.GetIEBitmap();
    MakePicture(*b, 6, 5);
    TIEBitmap before;
    before.Assign(b);
    {
      FreedBlocksPoisoned poisoned;
      if (processing) proc.SetAttachedIEBitmap(b);
      else io.AttachBitmap(b);
      TIEBitmap* now = processing ? proc.GetWorkingBitmap() : io.GetIEBitmap();
      ASSERT_EQ(now, b);
      EXPECT_EQ(processing ? proc.GetAttachedTImage() : io.GetAttachedTImage(), nullptr);
      EXPECT_NE(b->GetLocation(), ieTBitmap);
      ExpectSamePixels(before, *b);
      if (processing) {
        proc.Resample(12, 10, rfNone);
        EXPECT_EQ(b->GetImageWidth(), 12);
      } else {
        TIEMemoryStream m;
        io.SaveStreamAsFileType(m, iffBMP);
        EXPECT_FALSE(io.Aborting);
        EXPECT_GT(m.GetSize(), 6 * 5 * 3);
      }
      if (control) {
        EXPECT_EQ(image->GetPicture()->Bitmap()->GetWidth(), 6);
      }
      EXPECT_FALSE(tq::AllocationFailed());
    }
  }
}

// Between two operations of a component linked to an image control, the picture is drawn on,
// resized, made 16-bit, or replaced by another bitmap (the old one freed): the second operation works
// on the picture as it is then, exactly as a component newly linked to a copy of that picture does.
// An operation drops the bitmap's alpha channel, which the picture cannot hold.
TEST(ImageControl, OperationsTakeThePictureAsTheControlHoldsItNow) {
  struct Case {
    const char* name;
    std::function<void(ui::TImage&)> change;
  };
  const Case kCases[] = {
      {"drawn on", [](ui::TImage& i) { PaintPicture(*i.GetPicture()->Bitmap(), ui::pf24bit, 6, 5, 2); }},
      {"resized", [](ui::TImage& i) { PaintPicture(*i.GetPicture()->Bitmap(), ui::pf24bit, 9, 7, 3); }},
      {"made 16-bit", [](ui::TImage& i) { PaintPicture(*i.GetPicture()->Bitmap(), ui::pf16bit, 6, 5, 4); }},
      {"replaced",
       [](ui::TImage& i) {
         ui::TBitmap other;
         PaintPicture(other, ui::pf24bit, 7, 4, 5);
         ReplacePicture(i, other);
       }},
      {"replaced by a 16-bit one",
       [](ui::TImage& i) {
         ui::TBitmap other;
         PaintPicture(other, ui::pf16bit, 5, 6, 6);
         ReplacePicture(i, other);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Owned<ui::TImage> image(ui::New<ui::TImage>(nullptr));
    TImageryProc proc;
    proc.SetAttachedTImageValue(image.get());
    TIEBitmap* b = proc.GetWorkingBitmap();
    MakePicture(*b, 6, 5);
    b->GetAlphaChannel()->SetByte(1, 1, 7);
    proc.ConvertToGray();
    EXPECT_FALSE(b->AlphaPresent());
    FreedBlocksPoisoned poisoned;
    c.change(*image);
    Owned<ui::TImage> twin(ui::New<ui::TImage>(nullptr));
    twin->GetPicture()->SetGraphic(image->GetPicture()->GetGraphic());
    TImageryProc fresh;
    fresh.SetAttachedTImageValue(twin.get());
    // sized by the picture: the bitmap itself is read only once an operation took the picture again
    const int w = image->GetPicture()->Bitmap()->GetWidth(), h = image->GetPicture()->Bitmap()->GetHeight();
    for (TImageryProc* p : {&proc, &fresh}) {
      p->Resample(w + 2, h, rfNone);
      p->ConvertToGray();
    }
    EXPECT_EQ(PictureState(*image), PictureState(*twin));
    EXPECT_EQ(b->GetImageWidth(), image->GetPicture()->Bitmap()->GetWidth());
    EXPECT_FALSE(tq::AllocationFailed());
    fresh.SetAttachedTImageValue(nullptr);
    proc.SetAttachedTImageValue(nullptr);
  }
}

// The picture of a linked image control replaced by a 16-bit one, which must be converted before an
// operation can work on it, while one allocation or platform bitmap after another is refused: the
// operation either works on the new picture whole, or fails with the picture as it was; the bitmap
// never goes on reading the freed old picture, and the next operation works on the new one.
TEST(ImageControl, APictureReplacedWhileMemoryIsRefusedIsNeverReadFreed) {
  struct Rig {
    Owned<ui::TImage> Image{ui::New<ui::TImage>(nullptr)};
    TImageryProc Proc;
    int Finished = 0;
    Rig() {
      Proc.SetAttachedTImageValue(Image.get());
      MakePicture(*Proc.GetWorkingBitmap(), 6, 5);
      Proc.ConvertToGray();
      Proc.OnFinishWork = [this](void*) { ++Finished; };
    }
    ~Rig() { Proc.SetAttachedTImageValue(nullptr); }
    void Replace() {
      ui::TBitmap other;
      PaintPicture(other, ui::pf16bit, 7, 5, 9);
      ReplacePicture(*Image, other);
      ASSERT_EQ(Image->GetPicture()->Bitmap()->GetPixelFormat(), ui::pf16bit);
    }
  };
  for (tq::TFaultKind kind : {tq::TFaultKind::Allocation, tq::TFaultKind::PlatformObject}) {
    SCOPED_TRACE(tq::FaultKindName(kind));
    std::string before, done;
    long points = 0;
    {
      FreedBlocksPoisoned poisoned;
      Rig rig;
      rig.Replace();
      before = PictureState(*rig.Image);
      tq::TFaultScope count(kind, -1);
      ASSERT_TRUE(count.Armed());
      rig.Proc.ConvertToGray();
      points = count.Points();
      done = PictureState(*rig.Image);
      EXPECT_EQ(rig.Finished, 1);
    }
    ASSERT_NE(done, before);
    ASSERT_GT(points, 0);
    int failed = 0;
    const tq::TFaultSample sample("picture replaced, " + std::string(tq::FaultKindName(kind)), points);
    for (long n : sample) {
      SCOPED_TRACE(sample.Trace(n));
      FreedBlocksPoisoned poisoned;
      Rig rig;
      rig.Replace();
      bool fired;
      {
        tq::TFaultScope fault(kind, n);
        try {
          rig.Proc.ConvertToGray();
        } catch (const std::exception&) {
          ADD_FAILURE() << "the failure reached the caller";
        }
        fired = fault.Fired();
      }
      const std::string state = PictureState(*rig.Image);
      EXPECT_LE(rig.Finished, 1);
      if (state != done) {
        ++failed;
        EXPECT_EQ(state, before) << "neither the old picture nor the whole result";
        EXPECT_TRUE(fired);
        rig.Proc.ConvertToGray();  // memory comes again: the new picture is worked on
        EXPECT_EQ(PictureState(*rig.Image), done);
      }
      EXPECT_EQ(rig.Proc.GetWorkingBitmap()->GetImageWidth(), 7);
      EXPECT_FALSE(tq::AllocationFailed());
      if (HasFailure()) return;
    }
    // a refused conversion of the picture is among the points
    EXPECT_GT(failed, 0);
  }
}

// Setting no view on the processing component leaves it a new empty bitmap of its own, also when it
// worked on one of its own before; a linked image control stays linked, its picture untouched.
TEST(ImageControl, NoViewLeavesANewEmptyBitmapOrTheControlsPicture) {
  for (bool control : {false, true}) {
    SCOPED_TRACE(control ? "image control" : "own bitmap");
    Owned<ui::TImage> image(ui::New<ui::TImage>(nullptr));
    auto view = NewView();
    TImageryProc proc;
    if (control) proc.SetAttachedTImageValue(image.get());
    MakePicture(*proc.GetWorkingBitmap(), 6, 5);
    if (!control) {
      proc.SetAttachedImageryValue(view.get());
      proc.SetAttachedImageryValue(nullptr);
      MakePicture(*proc.GetWorkingBitmap(), 6, 5);  // the component's own once more
    }
    proc.SetAttachedImageryValue(nullptr);
    EXPECT_EQ(proc.GetAttachedImagery(), nullptr);
    if (control) {
      EXPECT_EQ(proc.GetAttachedTImage(), image.get());
      EXPECT_EQ(image->GetPicture()->Bitmap()->GetWidth(), 6);
      proc.Resample(12, 10, rfNone);
      EXPECT_EQ(image->GetPicture()->Bitmap()->GetWidth(), 12);
      proc.SetAttachedTImageValue(nullptr);
    } else {
      EXPECT_TRUE(proc.GetWorkingBitmap()->IsEmpty());
    }
  }
}

// A format an application registers: a read gives the view the resolution it loaded, a failed read
// leaves the view's as it was, by every road into the reader.
namespace {
constexpr TIEFileFormatCode kDpiFormat = 101;
void DpiRead(TIEStream& s, TIEBitmap& b, TIOParamsVals& p, bool, TIECodecProgress& progress) {
  uint8_t v[2];
  if (s.Read(v, 2) != 2) {
    progress.Abort();
    return;
  }
  b.Allocate(4, 3, ie24RGB);
  p.Width = 4;
  p.Height = 3;
  p.DpiX = v[0];  // the fields, as an application's reader may set them, not the view's setters
  p.DpiY = v[1];
}
}  // namespace

TEST(ViewResolution, ARegisteredFormatsLoadGivesTheViewItsResolution) {
  auto* e = new TIEFileFormatInfo();
  e->FileType = kDpiFormat;
  e->DisplayName = "Dpi";
  e->Extensions = "DPF";
  e->ReadProc = DpiRead;
  IEAddFileFormat(e);
  struct Unregister {
    ~Unregister() { IERemoveFileFormat(kDpiFormat); }
  } unregister;
  const std::string good = tq::WorkFile("res.dpf"), cut = tq::WorkFile("cut.dpf");
  const uint8_t bytes[2] = {150, 75};
  ASSERT_TRUE(tq::WriteFileBytes(good, bytes, 2));
  ASSERT_TRUE(tq::WriteFileBytes(cut, bytes, 1));
  enum Road { kByExtension, kAsFileType, kStream };
  for (Road road : {kByExtension, kAsFileType, kStream})
    for (bool whole : {true, false}) {
      SCOPED_TRACE(std::to_string(int(road)) + (whole ? " whole" : " cut"));
      auto view = NewView();
      view->GetIEBitmap()->Allocate(5, 5, ie24RGB);
      view->SetDpiX(96);
      view->SetDpiY(96);
      TImageryIO* io = view->GetIO();
      const std::string& file = whole ? good : cut;
      if (road == kByExtension) io->LoadByExtension(W(file));
      if (road == kAsFileType) io->LoadAsFileType(W(file), kDpiFormat);
      if (road == kStream) {
        TIEMemStream s(bytes, whole ? 2 : 1);
        io->LoadStreamAsFileType(s, kDpiFormat);
      }
      EXPECT_EQ(io->Aborting, !whole);
      EXPECT_EQ(view->GetDpiX(), whole ? 150 : 96);
      EXPECT_EQ(view->GetDpiY(), whole ? 75 : 96);
    }
}

// A picture the application keeps in a platform bitmap of a kind that cannot exchange pixels (here the
// library's own DIB section) takes each load as a copy and stays that bitmap's picture.
TEST(ImageControl, APlatformBitmapThatCannotExchangePixelsTakesTheLoad) {
  TIEBitmap picture;
  MakePicture(picture, 13, 7, 0);
  ASSERT_TRUE(WritePPM(picture, tq::WorkFile("dibsection.ppm")));
  TIEDIBSectionBitmap section;
  ASSERT_TRUE(section.SetPixelFormat(iepf24bit));
  ASSERT_TRUE(section.SetSize(4, 3));
  TIEBitmap held;
  held.AttachTBitmap(&section, true);
  TImageryIO io(&held);
  io.LoadByExtension(W(tq::WorkFile("dibsection.ppm")));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(section.GetWidth(), 13);
  EXPECT_EQ(section.GetHeight(), 7);
  ExpectSamePixels(picture, held);
}
