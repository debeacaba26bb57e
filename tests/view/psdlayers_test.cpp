// Photoshop files and a view's layers: a view saves its layers into a PSD that ImageMagick and PIL
// read as those layers, and the file loads back into another view layer by layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failingalloc.h"
#include "faultloop.h"
#include "hostenv.h"
#include "ielayer.h"
#include "imageryio.h"
#include "iestreams.h"
#include "imageryview.h"
#include "uicomponent.h"

namespace {

void Paint(TIEBitmap* b, int w, int h, uint8_t r, uint8_t g, uint8_t bl) {
  b->Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = b->GetRowAddress(y) + 3 * x;
      p[0] = bl;
      p[1] = g;
      p[2] = r;
    }
}

// A PSD of a blue background (w x h) and a yellow layer "yellow" (w/2 x h/2) at (x, y).
void WriteTwoLayerPSD(TIEStream& psd, int w, int h, int x, int y) {
  TImageryView* source = ui::New<TImageryView>(nullptr);
  Paint(source->GetIEBitmap(), w, h, 20, 120, 220);
  TIELayer* top = source->GetLayer(source->AddLayer());
  Paint(top->Bitmap, w / 2, h / 2, 240, 240, 0);
  top->PosX = x;
  top->PosY = y;
  top->Name = "yellow";
  source->GetIO()->SaveStreamAsFileType(psd, iffPSD);
  EXPECT_FALSE(source->GetIO()->Aborting);
  source->Free();
}

// A view's layers as the layer stream stores them, for comparing layer sets exactly.
std::vector<uint8_t> Saved(TImageryView* view) {
  TIEMemoryStream s;
  view->SaveLayersToStream(s, -2);
  const uint8_t* b = static_cast<const uint8_t*>(s.Memory());
  return std::vector<uint8_t>(b, b + s.GetSize());
}

// The layers' count, names, places and sizes, and the current layer.
std::string Shape(TImageryView* view) {
  std::string r = std::to_string(view->GetCurrentLayerIndex());
  for (int i = 0; i < view->GetLayerCount(); ++i) {
    TIELayer* l = view->GetLayer(i);
    r += " [" + l->Name + " " + std::to_string(l->PosX) + "," + std::to_string(l->PosY) + " " +
         std::to_string(l->Bitmap->GetImageWidth()) + "x" + std::to_string(l->Bitmap->GetImageHeight()) + "]";
  }
  return r;
}

// Layers saved by Saved back into a view; the last one becomes current.
bool LoadSaved(TImageryView* view, const std::vector<uint8_t>& layers) {
  TIEMemStream s(layers.data(), int64_t(layers.size()));
  return view->LoadLayersFromStream(s);
}

TEST(PSDLayers, AViewSavesItsLayersAndAnotherLoadsThem) {
  TImageryView* view = ui::New<TImageryView>(nullptr);
  Paint(view->GetIEBitmap(), 80, 60, 200, 30, 30);
  view->GetLayer(0)->Name = "ground";
  TIELayer* a = view->GetLayer(view->AddLayer());
  Paint(a->Bitmap, 20, 10, 10, 200, 10);
  a->PosX = 30;
  a->PosY = 20;
  a->Name = "green";
  a->Transparency = 128;
  TIELayer* b = view->GetLayer(view->AddLayer());
  Paint(b->Bitmap, 8, 8, 10, 10, 220);
  b->PosX = 5;
  b->PosY = 40;
  b->Name = "blue";
  b->Visible = false;
  view->UpdateView();
  const std::string name = tq::WorkFile("layers.psd");
  const std::wstring file(name.begin(), name.end());
  view->GetIO()->SaveByExtension(file);
  ASSERT_FALSE(view->GetIO()->Aborting);

  std::string out;
  ASSERT_EQ(0, tq::RunHost("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('layers.psd'); "
                           "print(im.size, [(l[0], l[2][0], l[2][1]) for l in im.layers])\"",
                           &out));
  EXPECT_NE(out.find("(80, 60)"), std::string::npos) << out;
  EXPECT_NE(out.find("('green', 30, 20)"), std::string::npos) << out;
  EXPECT_NE(out.find("('blue', 5, 40)"), std::string::npos) << out;
  ASSERT_EQ(0, tq::RunHost("/usr/bin/convert layers.psd[0] -format '%[pixel:p{40,25}] %[pixel:p{2,2}]' info:", &out));
  EXPECT_NE(out.find("srgb(105,115,20)"), std::string::npos) << "merged: green at opacity 128 over red: " << out;

  TImageryView* back = ui::New<TImageryView>(nullptr);
  back->GetIO()->Params.PSDLoadLayers = true;
  back->GetIO()->LoadByExtension(file);
  ASSERT_FALSE(back->GetIO()->Aborting);
  ASSERT_EQ(back->GetLayerCount(), 3);
  EXPECT_EQ(back->GetLayer(1)->Name, "green");
  EXPECT_EQ(back->GetLayer(1)->PosX, 30);
  EXPECT_EQ(back->GetLayer(1)->PosY, 20);
  EXPECT_EQ(back->GetLayer(1)->Bitmap->GetImageWidth(), 20);
  EXPECT_EQ(back->GetLayer(2)->Visible, false);
  EXPECT_EQ(back->GetLayer(1)->Transparency, 128);
  EXPECT_EQ(back->GetLayer(2)->Bitmap->GetPixelRGB(3, 3).b, 220);
  back->Free();
  view->Free();
}

// A damaged PSD is read whole before anything of the view changes: its layers (with the current
// layer's transparency) stay exactly as they were; the undamaged file then replaces them.
TEST(PSDLayers, ADamagedFileLeavesTheViewsLayersExact) {
  TIEMemoryStream psd;
  WriteTwoLayerPSD(psd, 60, 40, 10, 5);
  const uint8_t* bytes = static_cast<const uint8_t*>(psd.Memory());
  const std::vector<uint8_t> file(bytes, bytes + psd.GetSize());

  TImageryView* view = ui::New<TImageryView>(nullptr);
  Paint(view->GetIEBitmap(), 50, 30, 1, 2, 3);
  view->GetLayer(0)->Name = "mine";
  TIELayer* l = view->GetLayer(view->AddLayer());
  Paint(l->Bitmap, 9, 7, 90, 80, 70);
  l->Bitmap->GetAlphaChannel()->Fill(60);
  l->PosX = 4;
  view->UpdateView();
  TImageryIO* io = view->GetIO();
  io->Params.PSDLoadLayers = true;
  io->Params.PSDReplaceLayers = true;
  const std::vector<uint8_t> before = Saved(view);
  int refused = 0;
  for (size_t cut = 30; cut < file.size(); cut += file.size() / 9) {
    TIEMemStream in(file.data(), int64_t(cut));
    io->LoadStreamAsFileType(in, iffPSD);
    if (!io->Aborting) break;  // cut only in what a reader of the layers does not need
    ++refused;
    EXPECT_EQ(2, view->GetLayerCount()) << cut;
    EXPECT_EQ(1, view->GetCurrentLayerIndex()) << cut;
    EXPECT_TRUE(Saved(view) == before) << "cut at " << cut;
  }
  EXPECT_GE(refused, 4);
  TIEMemStream in(file.data(), int64_t(file.size()));
  io->LoadStreamAsFileType(in, iffPSD);
  ASSERT_FALSE(io->Aborting);
  ASSERT_EQ(2, view->GetLayerCount());
  EXPECT_EQ("yellow", view->GetLayer(1)->Name);
  EXPECT_EQ(60, view->GetLayer(0)->Bitmap->GetImageWidth());
  view->Free();
}

// One allocation after another fails while a PSD loads into a view whose current layer is not layer
// 0 (the one a replacing load frees): the view ends with its own layers exactly, or with the file's
// set of layers, never a mix, and nothing reaches a freed layer (freed blocks are poisoned meanwhile).
// A load that ends without Aborting delivered every layer's pixels.
TEST(PSDLayers, AFailedAllocationLeavesTheViewsLayersOrTheFilesNeverAMix) {
  TIEMemoryStream layered, merged;
  WriteTwoLayerPSD(layered, 40, 30, 6, 0);
  {
    // no layers, a merged image with transparency: that image replaces the view's layers
    TIEBitmap picture;
    Paint(&picture, 24, 18, 200, 10, 90);
    picture.GetAlphaChannel()->Fill(140);
    TImageryIO w(&picture);
    w.SaveStreamAsFileType(merged, iffPSD);
    ASSERT_FALSE(w.Aborting);
  }

  for (TIEMemoryStream* file : {&layered, &merged})
  for (bool replace : {true, false}) {
    TIEMemoryStream& psd = *file;
    SCOPED_TRACE(std::string(file == &layered ? "layers, " : "merged image only, ") +
                 (replace ? "replacing" : "adding"));
    TImageryView* view = ui::New<TImageryView>(nullptr);
    Paint(view->GetIEBitmap(), 30, 20, 1, 2, 3);
    for (int i = 1; i <= 2; ++i) {
      TIELayer* l = view->GetLayer(view->AddLayer());
      Paint(l->Bitmap, 9, 7, uint8_t(90 * i), 80, 70);
      l->Bitmap->GetAlphaChannel()->Fill(60 * i);
      l->PosX = 4 * i;
    }
    ASSERT_EQ(view->GetCurrentLayerIndex(), 2);
    view->UpdateView();
    TImageryIO* io = view->GetIO();
    io->Params.PSDLoadLayers = true;
    io->Params.PSDReplaceLayers = replace;
    const std::vector<uint8_t> before = Saved(view);
    const std::string beforeShape = Shape(view);
    std::vector<uint8_t> loaded;
    std::string loadedShape;
    {
      TImageryView* probe = ui::New<TImageryView>(nullptr);
      ASSERT_TRUE(LoadSaved(probe, before));
      probe->GetIO()->Params.PSDLoadLayers = true;
      probe->GetIO()->Params.PSDReplaceLayers = replace;
      psd.SetPosition(0);
      probe->GetIO()->LoadStreamAsFileType(psd, iffPSD);
      ASSERT_FALSE(probe->GetIO()->Aborting);
      loaded = Saved(probe);
      loadedShape = Shape(probe);
      probe->Free();
    }
    ASSERT_FALSE(loaded == before);
    // each probe put back as the loop below puts a load back
    const long points = tq::RefusedAllocationPoints([&](long n) {
      psd.SetPosition(0);
      tq::FailAllocationAfter(n);
      try {
        io->LoadStreamAsFileType(psd, iffPSD);
      } catch (const std::bad_alloc&) {
      }
      tq::DisarmAllocationFailure();
      if (Shape(view) != beforeShape) {
        EXPECT_TRUE(LoadSaved(view, before));
      }
      return tq::AllocationFailed();
    });
    ASSERT_TRUE(Saved(view) == before);
    int failures = 0;
    const tq::TFaultLoop loop(replace ? "replace" : "append", points);
    for (long n : loop) {
      SCOPED_TRACE(loop.Trace(n));
      psd.SetPosition(0);
      tq::FailAllocationAfter(n);
      bool raised = false;
      try {
        io->LoadStreamAsFileType(psd, iffPSD);
      } catch (const std::bad_alloc&) {
        raised = true;
      }
      tq::DisarmAllocationFailure();
      if (!tq::AllocationFailed()) break;
      ++failures;
      // the view's own layers exactly, with the failure told, or the file's, whole unless the
      // failure is told
      if (Shape(view) == beforeShape) {
        ASSERT_TRUE(Saved(view) == before) << "allocation " << n << " failed";
        EXPECT_TRUE(io->Aborting || raised) << "allocation " << n << " failed";
      } else {
        ASSERT_EQ(Shape(view), loadedShape) << "allocation " << n << " failed";
        if (!io->Aborting && !raised) {
          EXPECT_TRUE(Saved(view) == loaded) << "allocation " << n << " failed";
        }
        ASSERT_TRUE(LoadSaved(view, before));
      }
      ASSERT_EQ(view->GetCurrentLayerIndex(), 2);
    }
    EXPECT_GT(failures, 10);
    EXPECT_TRUE(Saved(view) == loaded);
    view->Free();
  }
}

// Layers appended to a legacy view: the layer that stops being current gives back the platform
// bitmap it was lent (held in memory, it shows through one only while current).
TEST(PSDLayers, AddedLayersTakeBackTheLentPlatformBitmap) {
  TIEMemoryStream psd;
  WriteTwoLayerPSD(psd, 60, 40, 10, 5);
  TImageryView* view = ui::New<TImageryView>(nullptr);
  Paint(view->GetIEBitmap(), 50, 30, 1, 2, 3);
  view->SetLegacyBitmapValue(false);
  view->AddLayer();
  view->SetLegacyBitmapValue(true);
  view->SetCurrentLayer(0);  // held in memory since the view was not legacy: lent a platform bitmap
  ASSERT_NE(nullptr, view->GetBitmap());
  ASSERT_EQ(view->GetBitmap(), view->GetLayer(0)->GetPlatformBitmap());
  TImageryIO* io = view->GetIO();
  io->Params.PSDLoadLayers = true;
  io->Params.PSDReplaceLayers = false;
  psd.SetPosition(0);
  io->LoadStreamAsFileType(psd, iffPSD);
  ASSERT_FALSE(io->Aborting);
  ASSERT_EQ(4, view->GetLayerCount());
  EXPECT_EQ(3, view->GetCurrentLayerIndex());
  EXPECT_EQ(nullptr, view->GetLayer(0)->GetPlatformBitmap());
  EXPECT_EQ(ieMemory, view->GetLayer(0)->Bitmap->GetLocation());
  EXPECT_EQ(50, view->GetLayer(0)->Bitmap->GetImageWidth());
  EXPECT_EQ(3, view->GetLayer(0)->Bitmap->GetPixelRGB(7, 7).b);
  EXPECT_EQ(view->GetBitmap(), view->GetLayer(3)->GetPlatformBitmap());
  view->Free();
}

}  // namespace
