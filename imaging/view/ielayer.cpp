#include "ielayer.h"

#include <objbase.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "iebitmap.h"
#include "ierecordio.h"
#include "iestreams.h"
#include "ieutils.h"
#include "imageryview.h"
#include "uibitmap.h"

namespace {

int Trunc(double v) { return int(v); }

}  // namespace

TIELayer::TIELayer(TImageryView* view, TIEBitmap* bitmap, bool share) : View(view) {
  if (share) {
    Bitmap = bitmap;
  } else {
    MakeOwnBitmap(bitmap, bitmap ? bitmap->GetImageWidth() : 0, bitmap ? bitmap->GetImageHeight() : 0, false);
  }
  Start();
}

TIELayer::TIELayer(TImageryView* view, TIEBitmap* shape, int width, int height, bool inMemory) : View(view) {
  MakeOwnBitmap(shape, width, height, inMemory);
  Start();
}

void TIELayer::Start() {
  if (FAILED(CoCreateGuid(&Id))) std::memset(&Id, 0, sizeof(Id));
  OwnsBitmap = true;
  SetDefaults();
}

void TIELayer::MakeOwnBitmap(TIEBitmap* shape, int width, int height, bool inMemory) {
  // Held here until all of it was had: a constructor that raises runs no destructor to free it.
  // Declared so that the bitmap goes before the adapter it is attached to, and that before its bitmap.
  std::unique_ptr<ui::TBitmap> platform;
  std::unique_ptr<TIETBitmapAdapter> adapter;
  std::unique_ptr<TIEBitmap> bitmap(new TIEBitmap());
  if (shape && inMemory) {
    bitmap->Allocate(width, height, shape->GetPixelFormat());
  } else if (shape && shape->GetLocation() == ieTBitmap) {
    // a platform bitmap of the same platform format, sized from 1 x 1 as the platform makes them; an
    // empty picture (read from a stream) may hold no platform bitmap to take the format from
    const TIEPlatformPixelFormat pf = shape->GetTBitmap() ? shape->GetTBitmap()->GetPixelFormat() : iepf24bit;
    platform.reset(new ui::TBitmap());
    adapter.reset(new TIETBitmapAdapter(platform.get()));
    adapter->SetPixelFormat(pf);
    adapter->SetSize(1, 1);
    adapter->SetSize(width, height);
    bitmap->AttachTBitmap(adapter.get(), true);
  } else if (shape) {
    bitmap->SetLocation(shape->GetLocation());
    bitmap->Allocate(width, height, shape->GetPixelFormat());
  }
  Bitmap = bitmap.release();
  OwnAdapter = adapter.release();
  OwnPlatformBitmap = platform.release();
}

TIELayer::~TIELayer() {
  if (OwnsBitmap) {
    delete Bitmap;
    delete OwnAdapter;
    delete OwnPlatformBitmap;
  }
  FreeUserData();
  delete MaskedAlpha;
}

void TIELayer::ReplaceBitmap(TIEBitmap* bitmap, bool owns) {
  if (bitmap == Bitmap) {
    OwnsBitmap = owns;
    return;
  }
  if (OwnsBitmap) {
    delete Bitmap;
    delete OwnAdapter;
    delete OwnPlatformBitmap;
  }
  OwnAdapter = nullptr;
  OwnPlatformBitmap = nullptr;
  PlatformLent = false;
  Bitmap = bitmap;
  OwnsBitmap = owns;
  delete MaskedAlpha;  // made for the pixels that went
  MaskedAlpha = nullptr;
}

void TIELayer::SwapBitmap(TIELayer& other) noexcept {
  std::swap(Bitmap, other.Bitmap);
  std::swap(OwnsBitmap, other.OwnsBitmap);
  std::swap(OwnPlatformBitmap, other.OwnPlatformBitmap);
  std::swap(OwnAdapter, other.OwnAdapter);
  std::swap(PlatformLent, other.PlatformLent);
  delete MaskedAlpha;
  MaskedAlpha = nullptr;
  delete other.MaskedAlpha;
  other.MaskedAlpha = nullptr;
}

void TIELayer::SetDefaults() {
  Visible = true;
  Transparency = 255;
  PosX = PosY = 0;
  ClientRect = RECT{0, 0, 0, 0};
  Width = Height = 0;
  ClipToImage = false;
  BoxVisible = true;
  Selectable = true;
  Locked = false;
  Magnify = false;
  MagnifyFactor = 2.0;
  MagnifyShape = 0;
  MagnifySource = 1;
  BlendOperation = 0;
  FreeUserData();  // an owned block goes with the reference, not left behind
  IsMask = false;
  DimOutside = false;
  std::memset(DrawInfo, 0, sizeof(DrawInfo));
  Rotation = 0;
  RotationCenterX = RotationCenterY = 0.5;
}

void TIELayer::Assign(TIELayer* source) {
  if (!source || source == this) return;
  // What can be refused comes first, aside: the user-data copy, then the pixels (CopyWhole leaves
  // them as they were when it says false). The settings follow only once both were had.
  std::unique_ptr<void, decltype(&std::free)> userData(nullptr, &std::free);
  if (source->UserDataLength > 0 && source->UserData) {
    userData.reset(std::malloc(size_t(source->UserDataLength)));
    if (!userData) throw std::bad_alloc();
    std::memcpy(userData.get(), source->UserData, size_t(source->UserDataLength));
  }
  // A platform bitmap keeps its picture under an empty source, as before: that is no refusal.
  const bool keptUnderEmpty = source->Bitmap->IsEmpty() && Bitmap->GetLocation() == ieTBitmap;
  if (!Bitmap->CopyWhole(source->Bitmap) && !keptUnderEmpty)
    throw EIEError("The layer could not be assigned to the layer");
  Width = source->Width;
  Height = source->Height;
  delete MaskedAlpha;  // computed for the old pixels
  MaskedAlpha = nullptr;
  Visible = source->Visible;
  BoxVisible = source->BoxVisible;
  Selectable = source->Selectable;
  Transparency = source->Transparency;
  PosX = source->PosX;
  PosY = source->PosY;
  ClientRect = source->ClientRect;
  ClipToImage = source->ClipToImage;
  Locked = source->Locked;
  Magnify = source->Magnify;
  MagnifyFactor = source->MagnifyFactor;
  MagnifyShape = source->MagnifyShape;
  MagnifySource = source->MagnifySource;
  BlendOperation = source->BlendOperation;
  // an owned block is copied: two layers freeing one block would free it twice
  if (userData) {
    FreeUserData();
    UserDataLength = source->UserDataLength;
    UserData = userData.release();
  } else {
    SetUserDataPointer(source->UserData);
  }
  ResampleFilter = source->ResampleFilter;
  UseResampleFilter = source->UseResampleFilter;
  Name = source->Name;
  IsMask = source->IsMask;
  DimOutside = source->DimOutside;
}

int TIELayer::GetDisplayWidth() { return Width != 0 ? Width : Bitmap->GetImageWidth(); }
int TIELayer::GetDisplayHeight() { return Height != 0 ? Height : Bitmap->GetImageHeight(); }

void TIELayer::SetRotation(double angle) {
  if (!std::isfinite(angle)) return;  // no outline can be computed for it
  if (angle == std::floor(angle) && std::fmod(angle, 360.0) == 0)
    Rotation = 0;
  else
    Rotation = angle;
}

int TIELayer::ClientToBitmapX(int x) {
  const int dw = GetDisplayWidth();
  if (dw == 0) return 0;
  const int xi = View->ClientToImageX(x - Trunc(PosX * View->GetZoomX() / 100));
  return Trunc(double(xi) / dw * Bitmap->GetImageWidth());
}

int TIELayer::ClientToBitmapY(int y) {
  const int dh = GetDisplayHeight();
  if (dh == 0) return 0;
  const int yi = View->ClientToImageY(y - Trunc(PosY * View->GetZoomY() / 100));
  return Trunc(double(yi) / dh * Bitmap->GetImageHeight());
}

int TIELayer::BitmapToClientX(int x) {
  const int bw = Bitmap->GetImageWidth();
  const int v = bw == 0 ? 0 : Trunc(double(x) / bw * GetDisplayWidth());
  return View->ImageToClientX(v) + Trunc(PosX * View->GetZoomX() / 100);
}

int TIELayer::BitmapToClientY(int y) {
  const int bh = Bitmap->GetImageHeight();
  const int v = bh == 0 ? 0 : Trunc(double(y) / bh * GetDisplayHeight());
  return View->ImageToClientY(v) + Trunc(PosY * View->GetZoomY() / 100);
}

// ---- user data ----

void TIELayer::FreeUserData() {
  if (UserDataLength > 0) std::free(UserData);
  UserData = nullptr;
  UserDataLength = 0;
}

void TIELayer::SetUserData(const void* data, int length) {
  if (length <= 0 || !data) {
    FreeUserData();
    return;
  }
  void* block = std::malloc(size_t(length));
  if (!block) throw std::bad_alloc();
  std::memcpy(block, data, size_t(length));
  FreeUserData();
  UserData = block;
  UserDataLength = length;
}

void TIELayer::TakeUserData(TIELayer& from) noexcept {
  if (&from == this) return;
  FreeUserData();
  UserData = from.UserData;
  UserDataLength = from.UserDataLength;
  from.UserData = nullptr;
  from.UserDataLength = 0;
}

void TIELayer::SetUserDataPointer(void* data) {
  FreeUserData();
  UserData = data;
}

// ---- platform bitmap ----

ui::TBitmap* TIELayer::GetPlatformBitmap() {
  if (!Bitmap || Bitmap->GetLocation() != ieTBitmap) return nullptr;
  auto* adapter = dynamic_cast<TIETBitmapAdapter*>(Bitmap->GetTBitmap());
  return adapter ? adapter->GetBitmap() : nullptr;
}

bool TIELayer::MakePlatformBitmap() {
  if (OwnPlatformBitmap) return true;
  if (!Bitmap) return false;
  try {
    // The pixels are copied into a platform bitmap of their own first: Bitmap changes only once the
    // platform has given one, so a platform out of bitmaps leaves the layer as it was.
    std::unique_ptr<ui::TBitmap> platform(new ui::TBitmap());
    platform->SetPixelFormat(ui::pf24bit);
    std::unique_ptr<TIETBitmapAdapter> adapter(new TIETBitmapAdapter(platform.get()));
    TIEBitmap staged;
    staged.AttachTBitmap(adapter.get(), true);
    staged.Assign(Bitmap);
    if (staged.GetLocation() != ieTBitmap || staged.GetImageWidth() != Bitmap->GetImageWidth() ||
        staged.GetImageHeight() != Bitmap->GetImageHeight())
      return false;
    staged.MoveStorageTo(Bitmap);
    OwnPlatformBitmap = platform.release();
    OwnAdapter = adapter.release();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool TIELayer::DropPlatformBitmap(TIELocation location) {
  if (Bitmap && Bitmap->GetLocation() == ieTBitmap) {
    Bitmap->SetLocation(location);
    // no storage for the pixels elsewhere: they stay in the platform bitmap, which the layer keeps
    if (Bitmap->GetLocation() == ieTBitmap) return false;
  }
  delete OwnAdapter;
  OwnAdapter = nullptr;
  delete OwnPlatformBitmap;
  OwnPlatformBitmap = nullptr;
  PlatformLent = false;
  return true;
}

bool TIELayer::LendPlatformBitmap() {
  if (!Bitmap) return false;
  if (Bitmap->GetLocation() == ieTBitmap) return true;
  if (!MakePlatformBitmap()) return false;
  PlatformLent = true;
  return true;
}

bool TIELayer::ReturnPlatformBitmap() { return !PlatformLent || DropPlatformBitmap(ieMemory); }

void TIELayer::AdoptPlatformBitmap(ui::TBitmap* bitmap, TIETBitmapAdapter* adapter) {
  OwnPlatformBitmap = bitmap;
  OwnAdapter = adapter;
}

// ---- undo record ----

void TIELayer::SaveToStream(TIEStream& stream, bool withBitmap) {
  TIERecordWriter w;
  w.I32(0);  // the length, patched below
  w.Bytes(&Id, sizeof(Id));
  w.I32(Width);
  w.I32(Height);
  w.Bool(Visible);
  w.Bool(BoxVisible);
  w.Bool(Selectable);
  w.I32(Transparency);
  w.I32(PosX);
  w.I32(PosY);
  w.I32(ClientRect.left);
  w.I32(ClientRect.top);
  w.I32(ClientRect.right);
  w.I32(ClientRect.bottom);
  w.Bool(ClipToImage);
  w.Bool(Locked);
  w.Bool(Magnify);
  w.Zeros(7);
  w.F64(MagnifyFactor);
  w.U8(MagnifyShape);
  w.U8(MagnifySource);
  w.Zeros(6);
  w.U8(BlendOperation);
  // The user-data slot keeps its four bytes but no address: a pointer does not fit them on every
  // platform, and putting one back would overwrite (and leak) a block the layer owns.
  w.I32(0);
  w.U8(uint8_t(ResampleFilter));
  w.Bool(UseResampleFilter);
  w.I32(int32_t(Name.size()));
  w.Bytes(Name.data(), Name.size());
  w.Bool(IsMask);
  w.Bool(DimOutside);
  w.F64(Rotation);
  w.F64(RotationCenterX);
  w.F64(RotationCenterY);
  w.Bool(withBitmap);
  if (withBitmap) Bitmap->WriteRawImageStream(w.b);
  if (w.b.size() > size_t(INT32_MAX)) throw EWriteError("Layer record too large");
  IEWriteU32LE(w.b.data(), uint32_t(w.b.size()));
  stream.WriteBuffer(w.b.data(), int32_t(w.b.size()));
}

void TIELayer::LoadFromStream(TIEStream& stream) {
  std::unique_ptr<TIELayer> staged = StageRecord(stream);
  TakeRecord(*staged);
}

std::unique_ptr<TIELayer> TIELayer::StageRecord(TIEStream& stream) {
  auto staged = std::make_unique<TIELayer>(View, nullptr, false);
  staged->RecordPixels = staged->ReadRecord(stream);
  return staged;
}

void TIELayer::TakeRecord(TIELayer& staged) {
  if (staged.RecordPixels) {
    if (staged.Bitmap->IsEmpty())
      Bitmap->Assign(staged.Bitmap);
    else if (!Bitmap->TakeImageFrom(*staged.Bitmap))
      throw std::bad_alloc();
    delete MaskedAlpha;
    MaskedAlpha = nullptr;
    staged.RecordPixels = false;
  }
  Width = staged.Width, Height = staged.Height;
  Visible = staged.Visible, BoxVisible = staged.BoxVisible, Selectable = staged.Selectable;
  Transparency = staged.Transparency;
  PosX = staged.PosX, PosY = staged.PosY;
  ClientRect = staged.ClientRect;
  ClipToImage = staged.ClipToImage, Locked = staged.Locked;
  Magnify = staged.Magnify, MagnifyFactor = staged.MagnifyFactor;
  MagnifyShape = staged.MagnifyShape, MagnifySource = staged.MagnifySource;
  BlendOperation = staged.BlendOperation;
  ResampleFilter = staged.ResampleFilter, UseResampleFilter = staged.UseResampleFilter;
  Name.swap(staged.Name);
  IsMask = staged.IsMask, DimOutside = staged.DimOutside;
  Rotation = staged.Rotation;
  RotationCenterX = staged.RotationCenterX, RotationCenterY = staged.RotationCenterY;
}

bool TIELayer::ReadRecord(TIEStream& stream) {
  const int64_t start = stream.GetPosition();
  TIERecordReader r{stream};
  const int32_t length = r.I32();
  GUID id;
  stream.ReadBuffer(&id, sizeof(id));
  Width = r.I32();
  Height = r.I32();
  Visible = r.Bool();
  BoxVisible = r.Bool();
  Selectable = r.Bool();
  Transparency = r.I32();
  PosX = r.I32();
  PosY = r.I32();
  ClientRect.left = r.I32();
  ClientRect.top = r.I32();
  ClientRect.right = r.I32();
  ClientRect.bottom = r.I32();
  ClipToImage = r.Bool();
  Locked = r.Bool();
  Magnify = r.Bool();
  r.Skip(7);
  MagnifyFactor = r.F64();
  MagnifyShape = r.U8();
  MagnifySource = r.U8();
  r.Skip(6);
  BlendOperation = r.U8();
  r.I32();  // the user-data slot: the layer keeps its own data (see SaveToStream)
  const uint8_t filter = r.U8();
  ResampleFilter = filter <= rfProjectWB ? TResampleFilter(filter) : rfNone;
  UseResampleFilter = r.Bool();
  if (!IEReadAnsiString(stream, Name)) throw EReadError("Invalid layer record");
  IsMask = r.Bool();
  DimOutside = r.Bool();
  const double rotation = r.F64();
  RotationCenterX = r.F64();
  RotationCenterY = r.F64();
  SetRotation(rotation);
  const bool pixels = r.Bool();
  if (pixels && !Bitmap->ReadRawImageStream(stream)) throw EReadError("Invalid layer record");
  if (length > 0 && start + length >= stream.GetPosition()) stream.SetPosition(start + length);
  return pixels;
}
