// The rig of the I/O component's fault sweeps: a component over a target holding an older picture
// with its parameters and metadata, the state compared before and after an operation, and the
// description of one swept operation (iofaults_test.cpp sweeps it).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "failingalloc.h"
#include "faultsample.h"
#include "iebitmap.h"
#include "iestreams.h"
#include "imageryio.h"
#include "imageryproc.h"
#include "imageryview.h"
#include "ielayer.h"
#include "ieimagingannot.h"
#include "ieutils.h"
#include "uibuttons.h"
#include "undostate.h"
#include "../view_faults/viewstate.h"

namespace iofaults {

inline uint32_t Hash(uint32_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

inline std::string PictureOf(TIEBitmap* b) {
  std::ostringstream s;
  s << b->GetImageWidth() << "x" << b->GetImageHeight() << " f" << int(b->GetPixelFormat());
  const int bytes = int((int64_t(b->GetImageWidth()) * b->GetBitCount() + 7) / 8);
  uint32_t h = 2166136261u;
  for (int y = 0; y < b->GetImageHeight(); ++y) h = Hash(h, b->GetRowAddress(y), size_t(bytes));
  if (b->GetPixelFormat() == ie8p)
    for (int i = 0; i < 256; ++i) {
      const TIERGB c = b->GetPaletteEntry(i);
      h = Hash(h, &c.r, 1), h = Hash(h, &c.g, 1), h = Hash(h, &c.b, 1);
    }
  s << " #" << h;
  if (b->AlphaPresent()) s << " alpha " << PictureOf(b->GetAlphaChannel());
  return s.str();
}

// The picture the fixtures and the saves hold: gradients, a flat box and a translucent corner.
inline void Picture(TIEBitmap& b, bool alpha) {
  b.Allocate(20, 12, ie24RGB);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 20; ++x) {
      const bool box = x >= 5 && x < 11 && y >= 3 && y < 8;
      b.SetRGB(x, y, box ? TIERGB{200, 40, 10} : TIERGB{uint8_t(x * 12), uint8_t(y * 20), uint8_t(255 - x * 9)});
      if (alpha) b.SetAlphaAt(x, y, uint8_t(x > 14 && y > 6 ? 90 : 255));
    }
}

// Where a load puts its picture (or a save takes it from): a caller's bitmap, one that keeps its
// picture in a temporary file, an image control's picture (a platform bitmap), or an image view
// holding two layers whose current one takes the load, with its picture in a platform bitmap or in
// memory.
enum class Target { Bitmap, BitmapInTemporaryFile, ImageControl, ViewInPlatformBitmap, ViewInMemory };

inline const char* TargetName(Target t) {
  switch (t) {
    case Target::Bitmap: return "a bitmap";
    case Target::BitmapInTemporaryFile: return "a bitmap in a temporary file";
    case Target::ImageControl: return "an image control";
    case Target::ViewInPlatformBitmap: return "a view (platform bitmap)";
    case Target::ViewInMemory: return "a view (memory)";
  }
  return "?";
}

// The EXIF, GPS, IPTC and XMP fields a load may replace, as text.
inline std::string MetadataOf(const TIOParamsVals& p) {
  std::ostringstream s;
  s << "exif " << p.HasExifData << " tags " << p.ExifTags.size() << " '" << p.ExifMake << "' '" << p.ExifModel << "' '"
    << p.ExifArtist << "' '" << p.ExifCopyright << "' '" << p.ExifImageDescription << "' " << p.ExifOrientation
    << " gps '" << p.GPSVersionID << "' " << p.GPSLatitudeRef << p.GPSLatitude[0] << "," << p.GPSLatitude[1] << ","
    << p.GPSLatitude[2] << " " << p.GPSLongitudeRef << p.GPSLongitude[0] << "," << p.GPSLongitude[1] << ","
    << p.GPSLongitude[2] << " alt " << p.GPSAltitude << " iptc " << p.IPTCInfo.Count();
  uint32_t h = 2166136261u;
  for (int i = 0; i < p.IPTCInfo.Count(); ++i) {
    s << " " << p.IPTCInfo.GetRecordNumber(i) << ":" << p.IPTCInfo.GetDataSet(i);
    h = Hash(h, p.IPTCInfo.GetData(i), size_t(p.IPTCInfo.GetLength(i)));
  }
  s << " #" << h << " xmp " << p.XMPInfo.size() << " #"
    << Hash(2166136261u, reinterpret_cast<const uint8_t*>(p.XMPInfo.data()), p.XMPInfo.size());
  // the annotation marks, each whole (its image too), and the embedded thumbnail
  s << " marks ";
  if (!p.ImagingAnnot) s << "none";
  else {
    s << p.ImagingAnnot->Count();
    for (int i = 0; i < p.ImagingAnnot->Count(); ++i) {
      TIEImagingObject& o = p.ImagingAnnot->Object(i);
      uint32_t m = Hash(2166136261u, o.Attributes, sizeof o.Attributes);
      m = Hash(m, reinterpret_cast<const uint8_t*>(o.Points.data()), o.Points.size() * sizeof(int32_t));
      m = Hash(m, reinterpret_cast<const uint8_t*>(o.Text.data()), o.Text.size());
      m = Hash(m, o.UnreadImage.data(), o.UnreadImage.size());
      s << " [" << o.MarkType() << " #" << m << (o.Image ? " " + PictureOf(o.Image.get()) : std::string()) << "]";
    }
  }
  s << " thumbnail " << (p.ExifThumbnail ? PictureOf(p.ExifThumbnail.get()) : std::string("none"));
  // the DICOM data elements of the last DICOM file read
  uint32_t d = 2166136261u;
  for (int i = 0; i < p.DICOMTags.Count(); ++i) {
    const TIEDICOMTag& t = p.DICOMTags.GetTag(i);
    const uint16_t id[2] = {t.Group, t.Element};
    d = Hash(d, reinterpret_cast<const uint8_t*>(id), sizeof id);
    d = Hash(d, reinterpret_cast<const uint8_t*>(t.VR), sizeof t.VR);
    if (t.Data && t.DataLen > 0) d = Hash(d, static_cast<const uint8_t*>(t.Data), size_t(t.DataLen));
  }
  s << " dicom " << p.DICOMTags.Count() << " #" << d;
  return s.str();
}

// Metadata of an older picture, none of it in any fixture.
inline void OlderMetadata(TIOParamsVals& p) {
  p.HasExifData = true;
  p.ExifMake = "Older make";
  p.ExifArtist = "Older artist";
  p.ExifCopyright = "Older rights";
  p.ExifOrientation = 1;
  p.GPSVersionID = "2.2.0.0";
  p.GPSLatitudeRef = "N";
  p.GPSLatitude[0] = 48, p.GPSLatitude[1] = 51, p.GPSLatitude[2] = 30;
  p.GPSLongitudeRef = "E";
  p.GPSLongitude[0] = 2, p.GPSLongitude[1] = 17, p.GPSLongitude[2] = 40;
  p.IPTCInfo.AddRecord(2, 80, "Older byline", 12);
  p.IPTCInfo.AddRecord(2, 120, "Older caption", 13);
  p.XMPInfo = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>older</x:xmpmeta>";
  // a text mark and a line mark, and a thumbnail
  TIEImagingObject& text = p.GetImagingAnnot().AddObject();
  IEWriteU32LE(text.Attributes, 7);
  text.Text = "Older note";
  TIEImagingObject& line = p.GetImagingAnnot().AddObject();
  IEWriteU32LE(line.Attributes, 3);
  line.Points = {1, 2, 5, 4};
  // and an image mark, which a copy of the parameters must carry with its image
  TIEImagingObject& image = p.GetImagingAnnot().AddObject();
  IEWriteU32LE(image.Attributes, 1);
  image.Image = std::make_unique<TIEBitmap>();
  image.Image->Allocate(4, 3, ie24RGB);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) image.Image->SetRGB(x, y, TIERGB{uint8_t(50 * x), uint8_t(70 * y), 140});
  // a DICOM data element (the list owns a block with a terminating zero)
  static const char kName[] = "Older^Patient";
  void* name = std::malloc(sizeof kName);
  if (name) std::memcpy(name, kName, sizeof kName);
  p.DICOMTags.AddTag(0x0010, 0x0010, "PN", name, name ? int(sizeof kName - 1) : -1);
  p.ExifThumbnail = std::make_shared<TIEBitmap>();
  p.ExifThumbnail->Allocate(4, 3, ie24RGB);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) p.ExifThumbnail->SetRGB(x, y, TIERGB{uint8_t(9 * x), 99, uint8_t(60 * y)});
}

inline void OlderPattern(TIEBitmap* b, int seed, bool alpha) {
  for (int y = 0; y < b->GetImageHeight(); ++y)
    for (int x = 0; x < b->GetImageWidth(); ++x) {
      b->SetRGB(x, y, TIERGB{uint8_t(x * 40 + seed), 7, uint8_t(y * 50)});
      if (alpha) b->SetAlphaAt(x, y, uint8_t(x < 2 ? 0 : 70 + 30 * y));
    }
}

// A component over the target holding an older picture and its parameters (a palette among them),
// with handlers that count the notices, cancel at the armed progress step and raise at the armed
// handler call. A view has an undo entry stacked before and one to redo, its lower layer turned,
// translucent and hidden, and its current layer (1, with alpha) takes the load.
struct Rig {
  std::unique_ptr<TIEBitmap> Owned;
  ui::TImage* Control = nullptr;
  TImageryView* View = nullptr;
  std::unique_ptr<TImageryIO> OwnIO;
  TImageryIO* IO;
  TIEMemoryStream Stream;  // what a stream road reads or writes
  int Finished = 0, Completed = 0;

  explicit Rig(Target target = Target::Bitmap) {
    TIEProgressEvent progress = [this](void*, int percent) {
      if (percent == 100) ++Completed;
      if (tq::AbortAtProgressFault()) IO->Aborting = true;
      tq::RaiseAtHandlerFault();
    };
    TImageryView::TIENotify finish = [this](void*) {
      ++Finished;
      tq::RaiseAtHandlerFault();
    };
    if (target == Target::Bitmap || target == Target::BitmapInTemporaryFile) {
      Owned.reset(new TIEBitmap);
      // no picture is small enough for memory: every one this bitmap is given goes to a temporary file
      if (target == Target::BitmapInTemporaryFile) Owned->SetMemoryThreshold(0);
      Owned->Allocate(6, 5, ie24RGB);
      OlderPattern(Owned.get(), 0, false);
      OwnIO.reset(new TImageryIO(Owned.get()));
      IO = OwnIO.get();
      IO->OnProgress = progress;
      IO->OnFinishWork = finish;
    } else if (target == Target::ImageControl) {
      Control = ui::New<ui::TImage>(nullptr);
      OwnIO.reset(new TImageryIO);
      IO = OwnIO.get();
      IO->SetAttachedTImageValue(Control);
      IO->GetIEBitmap()->Allocate(6, 5, ie24RGB);
      OlderPattern(IO->GetIEBitmap(), 0, false);
      IO->OnProgress = progress;
      IO->OnFinishWork = finish;
    } else {
      View = ui::New<TImageryView>(nullptr);
      if (target == Target::ViewInMemory) View->SetLegacyBitmapValue(false);
      View->GetIEBitmap()->Allocate(9, 7, ie24RGB);
      OlderPattern(View->GetIEBitmap(), 30, false);
      View->AddLayer();
      View->GetIEBitmap()->Allocate(6, 5, ie24RGB);
      OlderPattern(View->GetIEBitmap(), 0, true);
      View->GetLayer(1)->PosX = 2, View->GetLayer(1)->PosY = 1;
      TIELayer* lower = View->GetLayer(0);
      lower->SetRotation(30);
      lower->Transparency = 140;
      lower->Visible = false;
      View->SetCurrentLayer(1);
      TImageryProc* proc = View->GetProc();
      proc->UndoStorage = ieMemory;
      proc->PushUndo(ieuImage);
      // an entry to redo: what an undone edit left
      OlderPattern(View->GetIEBitmap(), 90, true);
      proc->PushUndo(ieuImage);
      proc->Undo(true);
      IO = View->GetIO();
      IO->Asynchronous = false;
      View->SetOnProgressValue(progress);
      View->SetOnFinishWorkValue(finish);
    }
    IO->Params.FileName = L"older.bmp";
    IO->Params.FileType = iffBMP;
    IO->Params.Width = 6;
    IO->Params.Height = 5;
    IO->Params.DpiX = IO->Params.DpiY = 123;
    IO->Params.ImageCount = 1;
    const TIERGB palette[] = {{10, 20, 30}, {200, 100, 50}, {0, 255, 128}};
    IO->Params.SetColorMap(palette, 3);
    OlderMetadata(IO->Params);
  }
  ~Rig() {
    if (Control) IO->SetAttachedTImageValue(nullptr);
    OwnIO.reset();
    if (Control) Control->Free();
    if (View) View->Free();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  TIEBitmap* Bitmap() { return View ? View->GetIEBitmap() : IO->GetIEBitmap(); }

  // The picture the load replaces first (what a cut file's rows may leave), then everything else.
  std::string State() {
    std::ostringstream s;
    const TIOParamsVals& p = IO->Params;
    s << PictureOf(Bitmap()) << " | type " << p.FileType << " name " << std::string(p.FileName.begin(), p.FileName.end())
      << " " << p.Width << "x" << p.Height << " dpi " << p.DpiX << "," << p.DpiY << " images " << p.ImageCount
      << " bits " << p.BitsPerSample << "x" << p.SamplesPerPixel << " palette " << p.ColorMapCount << " of "
      << p.ColorMap.size() << " #"
      << Hash(2166136261u, reinterpret_cast<const uint8_t*>(p.ColorMap.data()), p.ColorMap.size() * sizeof(TIERGB))
      << " | " << MetadataOf(p);
    if (Control) {
      ui::TBitmap* shown = Control->GetPicture()->Bitmap();
      s << " | shown " << shown->GetWidth() << "x" << shown->GetHeight() << (IO->GetBitmap() == shown ? "" : " apart");
    }
    if (View) {
      s << " | layers " << View->GetLayerCount() << " current " << View->GetCurrentLayerIndex();
      for (int i = 0; i < View->GetLayerCount(); ++i) {
        TIELayer* l = View->GetLayer(i);
        // the current layer's picture is the one written first
        s << " [" << (i == View->GetCurrentLayerIndex() ? std::string("current") : PictureOf(l->Bitmap)) << " at "
          << l->PosX << "," << l->PosY << " size " << l->Width << "x" << l->Height << " turned " << l->GetRotation()
          << " opacity " << l->Transparency << (l->IsMask ? " mask" : "") << (l->Visible ? "" : " hidden") << "]";
      }
      s << " image " << View->GetImageWidth() << "x" << View->GetImageHeight() << " "
        << tq::UndoStacksOf(View->GetProc(), tq::LayerIdsOf(View));
    }
    return s.str();
  }
};

// One operation on a fresh rig and what its state is.
struct Road {
  std::string name;
  std::function<void(Rig&)> run;
  std::function<std::string(Rig&)> state;
  std::function<void(Rig&)> prepare = nullptr;  // un-faulted, before the state is taken
  // A load: what a reader produced before it stopped is kept, with Aborting set, as the rows of a cut
  // file are; such a picture has the file's size and parameters.
  bool keepsRows = false;
  // A run whose state differs from the un-faulted one's may still be the whole result: a writer that
  // took another road when memory was refused (another compressor) writes other bytes of the same
  // picture. Null: only the same state is the whole result.
  std::function<bool()> sameResult = nullptr;
  Target target = Target::Bitmap;
  // The load asks for what the file does not have: even un-faulted it ends with Aborting and the old
  // state, and so must every faulted run.
  bool failsWhole = false;
  long sampleUpTo = tq::kFaultPointsPerSweep;
  // Also the platform-object kind: the target holds its picture in a platform bitmap.
  bool platformKind = false;
  // The allocation kinds counted on every thread (a codec's own workers too), the others not swept.
  bool anyThread = false;
};

// Sweeps the road over every fault kind it reaches (the allocation kinds only, with anyThread).
void SweepRoad(const Road& road);
// The rows of one load of the file at `path` into one target: from the file, and into a bitmap also
// from a stream of its bytes (fromStream may be null).
void SweepFileLoad(const std::string& what, Target target, const std::string& path,
                   const std::function<void(TImageryIO&, const std::wstring&)>& fromFile,
                   const std::function<void(TImageryIO&, TIEStream&)>& fromStream, bool platformKind = false);
// The saves of a bitmap's picture in a format, to a file (".ext") and to a stream, the un-faulted file
// checked by ImageMagick; `extra` makes the picture and parameters what the row saves. A TIFF page saved
// whole has the compression and the marks of the un-faulted save too (tiffinfo).
void SweepFormatSaves(const char* name, TIEFileFormatCode type, const char* ext, const std::function<void(Rig&)>& extra);

}  // namespace iofaults
