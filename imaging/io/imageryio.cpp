// The component's dispatch: extension and type tables, the common load and save wrapper and content
// detection (the asynchronous jobs are in ioasyncjobs.cpp, the parameter reads in ioparamreads.cpp).
#include "imageryio.h"
#include "iokeptparams.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>

#include "bmpfilt.h"
#include "giffilter.h"
#include "iecodeccommon.h"
#include "ieds.h"
#include "iedicom.h"
#include "ieexifglue.h"
#include "ieheldraise.h"
#include "ieico.h"
#include "ienetdownload.h"
#include "iej2000.h"
#include "ieview.h"
#include "ieviewservices.h"
#include "iemetafile.h"
#include "iepdf.h"
#include "iepnm.h"
#include "iepsfilt.h"
#include "iepsd.h"
#include "iereplacingfile.h"
#include "ieraw.h"
#include "ierawbitmap.h"
#include "iewbmp.h"
#include "ietextutils.h"
#include "ietwain.h"
#include "iewia.h"
#include "iewic.h"
#include "uigraphics.h"
#include "ietgafil.h"
#include "ieresample.h"
#include "ieresamplers.h"
#include "tifcontainer.h"
#include "tifdecode.h"
#include "tifencode.h"
#include "jpegfilt.h"
#include "pcxfilter.h"
#include "pngfilt.h"
#include "pngfiltw.h"

namespace {

constexpr int kStreamHeaderSize = 12;
// A file is loaded through read-ahead of this size: each fill is a call into the system (far dearer
// under Wine than the copy), so a picture of tens of megabytes is read in hundreds of them, not
// thousands.
constexpr int32_t kLoadReadBuffer = 256 * 1024;

// The NUL-terminated magic of the stream header of a format that has one, else nullptr.
const char* StreamHeaderMagic(TIEFileFormatCode type) {
  switch (type) {
    case iffJPEG: return "JFIF";
    case iffPCX: return "PCX2";
    case iffTIFF: return "TIFF";
    default: return nullptr;
  }
}

std::wstring LowerExtension(const std::wstring& name) {
  const size_t slash = name.find_last_of(L"\\/:");
  const size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return std::wstring();
  std::wstring e = name.substr(dot);
  for (wchar_t& c : e)
    if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
  return e;
}

std::string Narrow(const std::wstring& s) {
  std::string r;
  for (wchar_t c : s) r += c < 128 ? char(c) : '?';
  return r;
}

struct TExtensionRoute {
  const wchar_t* ext;
  TIEFileFormatCode type;
};
// Saving by extension: first match wins.
const TExtensionRoute kSaveRoutes[] = {
    {L".jpg", iffJPEG}, {L".jpeg", iffJPEG}, {L".jpe", iffJPEG}, {L".jif", iffJPEG},
    {L".jp2", iffJP2},
    {L".j2k", iffJ2K}, {L".jpc", iffJ2K}, {L".j2c", iffJ2K},
    {L".pcx", iffPCX},
    {L".dcx", iffDCX},
    {L".gif", iffGIF},
    {L".tif", iffTIFF}, {L".tiff", iffTIFF}, {L".fax", iffTIFF}, {L".g3f", iffTIFF}, {L".g3n", iffTIFF},
    {L".png", iffPNG},
    {L".bmp", iffBMP}, {L".dib", iffBMP}, {L".rle", iffBMP},
    {L".tga", iffTGA}, {L".targa", iffTGA}, {L".vda", iffTGA}, {L".icb", iffTGA}, {L".vst", iffTGA}, {L".win", iffTGA},
    {L".pxm", iffPXM}, {L".pbm", iffPXM}, {L".pgm", iffPXM}, {L".ppm", iffPXM},
    {L".ico", iffICO},
    {L".wbmp", iffWBMP},
    {L".ps", iffPS}, {L".eps", iffPS},
    {L".pdf", iffPDF},
    {L".psd", iffPSD},
    {L".hdp", iffHDP}, {L".wdp", iffHDP},
};

// Bytes at the stream's position, the position restored.
bool Peek(TIEStream& s, void* buf, int n) {
  const int64_t pos = s.GetPosition();
  const bool ok = s.Read(buf, n) == n;
  s.SetPosition(pos);
  return ok;
}

}  // namespace

bool IEAVITest(TIEStream& s) {
  uint8_t b[12];
  return Peek(s, b, 12) && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "AVI ", 4) == 0;
}

bool IECanReadFileType(TIEFileFormatCode t) {
  return t == iffBMP || t == iffTGA || t == iffPCX || t == iffDCX || t == iffJP2 || t == iffJ2K ||
         t == iffJPEG || t == iffGIF || t == iffPNG || t == iffPXM || t == iffWBMP || t == iffRawBitmap ||
         t == iffICO || t == iffCUR || t == iffTIFF || t == iffIEV || t == iffDICOM || t == iffPSD || t == iffRAW ||
         t == iffLYR || t == iffALL || (t == iffHDP && IEWICAvailable());
}
bool IECanWriteFileType(TIEFileFormatCode t) {
  switch (t) {
    case iffHDP: return IEWICHDPEncoderAvailable();  // the component may decode and not encode
    case iffPS: case iffPDF: return true;
    case iffRawBitmap: case iffCUR: case iffIEV: case iffDICOM: case iffRAW: case iffLYR: case iffALL: return false;
    default: return IECanReadFileType(t);
  }
}

TImageryIO::TImageryIO() : Params(this), TWainParams(new TIETWainParams(this)) {
  InitializeCriticalSection(&ThreadLock);
  ThreadEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // A construction that fails part-way gives back what it took: no destructor runs for it.
  try {
    IEBitmap = new TIEBitmap();
    OwnsBitmap = true;
    PreviewFont = new ui::TFont();
    FreeNotifier.reset(new TIEFreeNotifier(
        [this](ui::TComponent* c, ui::TOperation op) { HandleFreeNotification(c, op); }));
  } catch (...) {
    if (PreviewFont) PreviewFont->Free();
    delete IEBitmap;
    if (ThreadEvent) CloseHandle(ThreadEvent);
    DeleteCriticalSection(&ThreadLock);
    throw;
  }
  // an I/O thread leaves the view to its own thread: the load hands the resolution over at its end
  Params.OwnerViewSource = [this]() -> TIEView* { return InsideIOThread() ? nullptr : AttachedImagery; };
  Params.OwnerBitmapSize = [this](int& w, int& h) {
    ui::TBitmap* b = GetBitmap();
    if (!b) return false;
    w = b->GetWidth();
    h = b->GetHeight();
    return true;
  };
}

TIEWia* TImageryIO::GetWia() {
  if (!Wia) {
    Wia.reset(new TIEWia(this));
    Wia->OnProgress = [this](int per) { return WiaProgress(per); };
  }
  return Wia.get();
}

bool TImageryIO::WiaProgress(int percentage) {
  DoProgress(this, percentage);
  return !Aborting;
}

TIEDirectShow* TImageryIO::GetDirectShow() {
  if (!DirectShow) {
    DirectShow.reset(new TIEDirectShow());
    if (AttachedImagery && AttachedImagery->HasParentWindow())
      DirectShow->SetNotifyWindow(AttachedImagery->GetHandle(), IEM_DSHOWNEWFRAME, IEM_DSHOWGRAPHEVENT);
  }
  return DirectShow.get();
}

TImageryIO::TImageryIO(TIEBitmap* bitmap) : TImageryIO() { AttachBitmap(bitmap); }

TImageryIO::~TImageryIO() {
  WaitForIOThreads(false);
  if (JobWindow) {
    // the finish notice a job posted just before it ended is still heard; a job its handler starts
    // runs here and now, since no thread may outlive the component
    Asynchronous = false;
    MSG m;
    while (PeekMessageW(&m, JobWindow, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    DestroyWindow(JobWindow);
  }
  CloseAVIFile();
  RemoveViewHandler();
  DirectShow.reset();
  Wia.reset();
  CloseHandle(ThreadEvent);
  if (OwnsBitmap) delete IEBitmap;
  PreviewFont->Free();
  DeleteCriticalSection(&ThreadLock);
}

void TImageryIO::SetPreviewFontValue(ui::TFont* font) { PreviewFont->Assign(font); }

HWND TImageryIO::ViewWindow() const {
  if (!AttachedImagery || !AttachedImagery->HandleAllocated()) return nullptr;
  return AttachedImagery->GetHandle();
}

void TImageryIO::UpdateDShowNotifyWindow() {
  if (DirectShow && AttachedImagery) DirectShow->SetNotifyWindow(ViewWindow(), IEM_DSHOWNEWFRAME, IEM_DSHOWGRAPHEVENT);
}

void TImageryIO::AttachBitmap(TIEBitmap* bitmap) {
  if (!bitmap) return;
  RemoveViewHandler();
  AttachedImagery = nullptr;
  ReplaceBitmap(bitmap);
}

void TImageryIO::RemoveViewHandler() {
  if (AttachedImagery && ViewHandler) AttachedImagery->RemoveBitmapChangeHandler(ViewHandler);
  ViewHandler = nullptr;
}

void TImageryIO::SetAttachedImageryValue(TIEView* view) {
  RemoveViewHandler();
  if (AttachedImagery != view) FreeNotifier->Unwatch(AttachedImagery);
  AttachedImagery = view;
  FreeNotifier->Watch(view);
  TImageLink.Unlink(OwnsBitmap ? IEBitmap : nullptr);
  if (!view) {
    if (!OwnsBitmap) {
      // never keep naming a bitmap the view may free
      IEBitmap = new TIEBitmap();
      OwnsBitmap = true;
    }
    return;
  }
  if (TIEBitmap* b = view->GetPixelBuffer()) {
    if (OwnsBitmap) delete IEBitmap;
    IEBitmap = b;
    OwnsBitmap = false;
  }
  ViewHandler = view->AddBitmapChangeHandler([this](TIEView*, bool destroying) { ViewBitmapChanged(destroying); });
}

namespace {
// File types whose loads keep the image as read: no resolution fitting after them.
bool AdjustsDpiAfterLoad(TIEFileFormatCode type) {
  switch (type) {
    case iffWBMP: case iffDICOM: case iffRawBitmap: case iffWMF: case iffEMF: case iffIEV: case iffLYR: case iffALL:
      return false;
    default:
      return true;
  }
}
}  // namespace

void TImageryIO::FixDefaultDpi() {
  if (Params.DpiX < 2) Params.SetDpiX(IEDefaultDPIX);
  if (Params.DpiY < 2) Params.SetDpiY(IEDefaultDPIY);
}

void TImageryIO::AdjustDPI() {
  if (!PrepareBitmap()) return;
  const int dx = Params.DpiX, dy = Params.DpiY;
  if (dx < 1 || dy < 1 || dx == dy) return;
  int w = Params.Width, h = Params.Height;
  if (w < 1 || h < 1 || IEBitmap->GetImageWidth() < 1 || IEBitmap->GetImageHeight() < 1) return;
  const bool heightChanges = h < w;
  if (heightChanges)
    h = int(double(h) / dy * dx);
  else
    w = int(double(w) / dx * dy);
  auto adopt = [&] {
    if (heightChanges) Params.SetDpiY(dx);
    else Params.SetDpiX(dy);
    Params.Width = w;
    Params.Height = h;
  };
  if (w < 1 || h < 1) {
    adopt();
    return;
  }
  // the picture, its alpha channel and its resolution change together or not at all
  TIEBitmap resized;
  resized.SetMemoryThreshold(IEBitmap->GetMemoryThreshold());  // placed as the picture is
  bool ok;
  try {
    if (FilteredAdjustDPI) {
      TIEBitmap rgb;
      rgb.Assign(IEBitmap);
      rgb.SetPixelFormat(ie24RGB);
      // a copy that could not be had keeps the format but no pixels
      ok = rgb.GetPixelFormat() == ie24RGB && rgb.GetImageWidth() == IEBitmap->GetImageWidth() &&
           rgb.GetImageHeight() == IEBitmap->GetImageHeight() && resized.Allocate(w, h, ie24RGB);
      if (ok) IEResampleRGB24(&rgb, &resized, rfFastLinear, nullptr, nullptr);  // raises what it cannot do
    } else {
      ok = resized.Allocate(w, h, IEBitmap->GetPixelFormat()) && IEStretchNearest(IEBitmap, &resized, nullptr, nullptr);
    }
    if (ok && IEBitmap->AlphaPresent()) {
      TIEBitmap* a = resized.GetAlphaChannel();
      ok = a && !a->IsEmpty() && IEStretchNearest(IEBitmap->GetAlphaChannel(), a, nullptr, nullptr);
      if (ok) a->IsAll255 = IEBitmap->GetAlphaChannel()->IsAll255;
    }
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    FailAfterCommit();  // the picture was committed: the failure is the job's own
    return;
  }
  // moved, which cannot fail half-way (a platform bitmap stays one and takes a copy)
  if (CommitLoad(resized)) adopt();
}

void TImageryIO::DoOnAcquireBitmap(TIEBitmap* bitmap, bool& handled) {
  if (OnAcquireBitmap) OnAcquireBitmap(this, bitmap, handled);
}

void TImageryIO::DoAcquireBitmap(TIEBitmap* bitmap, TIOParamsVals*& params) {
  RefuseNestedWork();
  if (!PrepareBitmap()) return;
  bool handled = false;
  DoOnAcquireBitmap(bitmap, handled);
  if (handled) return;
  params = &Params;
  if (!bitmap) return;
  if (!InsideIOThread()) BeginJob();  // no cancel of an earlier job stops this one
  // copied aside and moved in whole: a copy that finds no memory leaves the old picture
  TIEBitmap acquired;
  PrepareAside(acquired);
  acquired.Assign(bitmap);
  if (!CommitLoad(acquired)) return;
  if (AutoAdjustDPI) AdjustDPI();
  UpdateAfterIO();
}

void TImageryIO::ApplyParamsDpiToView() {
  if (!AttachedImagery) return;
  OnStartingThread([this] {
    if (AttachedImagery) AttachedImagery->SetDpi(Params.DpiX, Params.DpiY);
  });
}

void TImageryIO::ViewBitmapChanged(bool destroying) {
  if (destroying) {
    // the view frees the registration itself right after this call
    ViewHandler = nullptr;
    AttachedImagery = nullptr;
    NotifyWindow = nullptr;
    if (!OwnsBitmap) {
      IEBitmap = new TIEBitmap();
      OwnsBitmap = true;
    }
    return;
  }
  if (!AttachedImagery) return;
  if (TIEBitmap* b = AttachedImagery->GetPixelBuffer()) {
    if (OwnsBitmap) delete IEBitmap;
    IEBitmap = b;
    OwnsBitmap = false;
  }
  Params.SetDpiX(AttachedImagery->GetDpiX());
  Params.SetDpiY(AttachedImagery->GetDpiY());
}

void TImageryIO::HandleFreeNotification(ui::TComponent* component, ui::TOperation operation) {
  if (operation != ui::opRemove || !component) return;
  if (AttachedImagery && component == AttachedImagery) {
    // told before the view's own farewell through the handler: take the handler back now
    RemoveViewHandler();
    ViewBitmapChanged(true);
  }
  TImageLink.ForgetRemoved(component, IEBitmap);  // the bitmap is left empty
}

void TImageryIO::SetBlackWhiteMethod(uint8_t method) {
  BlackWhiteMethod = method;
  if (IEBitmap) IEBitmap->BlackWhiteMethod = method;
}

void TImageryIO::UpdateAfterIO() {
  // the view and the image control are updated on their own thread
  OnStartingThread([this] {
    if (AttachedImagery) {
      AttachedImagery->UpdateView();
      AttachedImagery->ImageChange();
    }
    if (IEBitmap) TImageLink.Changed(IEBitmap);
  });
}

TIECodecProgress TImageryIO::MakeProgress() {
  TIECodecProgress p;
  p.OnProgress = [this](void* s, int per) { DoProgress(s, per); };
  p.Sender = this;
  p.Aborting = &Aborting;
  return p;
}

bool TImageryIO::RunCodec(const std::function<void()>& codec) {
  try {
    codec();
    return true;
  } catch (...) {
    FailAfterCommit();  // harmless before a commit, which records Aborting again
  }
  return false;
}

void TImageryIO::PrepareAside(TIEBitmap& aside) {
  aside.SetMemoryThreshold(IEBitmap->GetMemoryThreshold());
  aside.BlackWhiteMethod = IEBitmap->BlackWhiteMethod;
  aside.PaletteColorTarget = IEBitmap->PaletteColorTarget;
  // a reader gives storage that a platform bitmap holds the pixel format such storage can take
  if (IEBitmap->GetLocation() == ieTBitmap) aside.SetLocation(ieTBitmap);
}

bool TImageryIO::CommitLoad(TIEBitmap& loaded) {
  // a view's or an image control's picture changes on the thread they belong to
  if (InsideIOThread() && (AttachedImagery || TImageLink.GetImage())) {
    bool taken = false;
    OnStartingThread([&] { taken = CommitLoadHere(loaded); });
    return taken;
  }
  return CommitLoadHere(loaded);
}

bool TImageryIO::CommitLoadHere(TIEBitmap& loaded) {
  if (loaded.IsEmpty() || !IEBitmap) return false;
  const int w = loaded.GetImageWidth(), h = loaded.GetImageHeight();
  if (!IEPictureWhole(loaded, w, h)) {  // an alpha channel that found no memory: not what the file holds
    FailAfterCommit();
    return false;
  }
  if (!CommitAllowed()) {  // the user cancelled: the old picture stays
    Aborting = true;
    return false;
  }
  if (IEBitmap->PlatformImageExchanges()) {
    // the platform bitmap a control shows stays the storage and takes the picture whole, or the old
    // picture and its alpha stay
    if (!IEBitmap->TakePlatformImageFrom(loaded)) {
      FailAfterCommit();
      return false;
    }
  } else if (IEBitmap->GetLocation() == ieTBitmap) {
    // a platform bitmap of a kind that cannot exchange pixels (attached by the application) stays the
    // storage and takes a copy of the rows
    IEBitmap->Assign(&loaded);
    if (!IEPictureWhole(*IEBitmap, w, h)) {
      FailAfterCommit();
      return false;
    }
  } else {
    loaded.MoveStorageTo(IEBitmap);
  }
  LoadCommitted = true;
  return true;
}

bool TImageryIO::ReadAside(const std::function<void(TIEBitmap&)>& read) {
  TIEBitmap aside;
  PrepareAside(aside);
  return RunCodec([&] { read(aside); }) && CommitLoad(aside);
}

bool TImageryIO::ReadFormat(TIEFileFormatCode type, TIEStream& stream, bool paramsOnly, int64_t dataSize) {
  if (dataSize < 0) dataSize = stream.GetSize() - stream.GetPosition();
  TIECodecProgress progress = MakeProgress();
  if (paramsOnly) progress.OnProgress = nullptr;
  TIEBitmap* alpha = nullptr;
  // A load reads into a picture of its own, which becomes the component's bitmap only once the reader
  // has produced it: a reader that fails or throws leaves the caller's picture and alpha untouched.
  TIEBitmap bmp;
  if (!paramsOnly) {
    PrepareAside(bmp);
    // the raw reader takes the size and pixel format of the data from the caller's bitmap
    if (type == iffRawBitmap && !IEBitmap->IsEmpty())
      bmp.Allocate(IEBitmap->GetImageWidth(), IEBitmap->GetImageHeight(), IEBitmap->GetPixelFormat());
  }
  // These readers state the size of what they loaded, and none reads it as a request: a size left
  // at 0 tells a load that yielded nothing.
  const bool sizeTold = !paramsOnly && (type == iffBMP || type == iffICO || type == iffCUR || type == iffGIF);
  if (sizeTold) Params.Width = Params.Height = 0;
  bool known = true;
  bool intoView = false;  // the read went into the attached view's layers, not into a picture
  auto read = [&]() -> bool {
    switch (type) {
      case iffBMP:
        IEBMPRead(stream, bmp, 0, Params, progress, paramsOnly, false, alpha, !Params.BMPHandleTransparency || paramsOnly);
        break;
      case iffTGA: IETGARead(stream, bmp, Params, progress, paramsOnly, alpha, paramsOnly); break;
      case iffTIFF: IETIFFRead(stream, bmp, Params, progress, paramsOnly); break;
      case iffPCX: IEPCXRead(stream, bmp, Params, dataSize, progress, paramsOnly); break;
      case iffDCX: IEDCXRead(stream, bmp, Params, progress, paramsOnly); break;
      case iffJP2:
      case iffJ2K: IEJ2000Read(stream, bmp, Params, progress, paramsOnly); break;
      case iffJPEG: {
        TIEJPEGReadOptions o;
        o.ParamsOnly = paramsOnly;
        o.ReadMetadata = o.ApplyICC = o.ReadICC = true;
        o.NativePixelFormat = Params.IsNativePixelFormat;
        IEJPEGRead(stream, nullptr, bmp, Params, progress, o);
        break;
      }
      case iffGIF: {
        if (!paramsOnly) {
          ReadGIF(stream, bmp, progress);
          break;
        }
        int frames = 0;
        IEGIFRead(stream, bmp, frames, Params, progress, paramsOnly, alpha, paramsOnly);
        break;
      }
      case iffPNG: IEPNGRead(stream, bmp, Params, progress, paramsOnly); break;
      case iffPXM: IEPNMRead(stream, bmp, Params, progress, paramsOnly); break;
      case iffWBMP: IEWBMPRead(stream, bmp, Params, progress, paramsOnly); break;
      case iffICO: IEICORead(stream, bmp, Params, paramsOnly, progress, alpha, paramsOnly); break;
      case iffCUR: IECURRead(stream, bmp, Params, paramsOnly, progress, alpha, paramsOnly); break;
      case iffHDP: IEHDPRead(stream, bmp, Params, paramsOnly, progress); break;
      case iffWMF:
      case iffEMF:
        if (!paramsOnly) return false;  // loaded by LoadMetafileFile and LoadMetafileStream
        ReadMetafileParams(stream);
        break;
      case iffDICOM: IEDICOMRead(stream, Params, paramsOnly ? nullptr : &bmp, progress, paramsOnly); break;
      case iffRawBitmap:
        if (paramsOnly) break;
        // raw indices are read over the caller's palette: the data bring none of their own
        if (bmp.GetPixelFormat() == ie8p && IEBitmap->GetPaletteCount() > 0) IEBitmap->CopyPaletteTo(&bmp);
        // the bitmap was sized for the data: when none came it holds no picture
        if (!IERawBitmapRead(stream, bmp, Params, progress)) bmp.FreeStorage(true);
        break;
      case iffPSD: intoView = ReadPSD(stream, paramsOnly ? nullptr : &bmp, progress); break;
      case iffRAW: IECameraRAWRead(stream, bmp, Params, progress, paramsOnly); break;
      case iffLYR:
      case iffALL: {
        // the layers (and, iffALL, objects) replace those of the attached view (a vector view for
        // iffALL); a component of its own has none to fill
        intoView = true;
        TIEViewServices* services = IEViewServices();
        if (paramsOnly) {
          if (!services || !services->IsViewStream(type, stream)) Aborting = true;
          break;
        }
        // the view and its layers belong to the view's thread
        OnStartingThread([&] {
          if (!CommitAllowed()) Aborting = true;
          else if (!services || !services->LoadViewStream(AttachedImagery, type, stream)) FailAfterCommit();
          else LoadCommitted = true;
        });
        break;
      }
      default: {
        // a format an application registered tells its parameters through its read procedure
        const TIEFileFormatInfo* e = paramsOnly ? IEFileFormatByType(type) : nullptr;
        if (e && !e->BuiltIn && e->ReadProc) {
          e->ReadProc(stream, bmp, Params, true, progress);
          break;
        }
        Aborting = true;  // no reader for this format in this library yet
        return false;
      }
    }
    return true;
  };
  std::unique_ptr<TIEBitmap> alphaOwner;
  const bool returned = RunCodec([&] { known = read(); });
  alphaOwner.reset(alpha);
  if (!returned) return true;
  if (!known) return false;
  if (paramsOnly || intoView) return true;
  // Some readers end quietly on a file that holds no picture (a GIF whose frames never came, a
  // bitmap 0 pixels wide, an icon directory without entries): the caller's picture stays, and a load
  // that leaves no image, or that states a size of 0, failed. What a reader did produce is the
  // caller's, even with Aborting set (the rows of a cut file).
  if (sizeTold && (Params.Width <= 0 || Params.Height <= 0)) {
    Aborting = true;
    return true;
  }
  if (bmp.IsEmpty()) {  // nothing read (a TIFF page past the last, say): the picture stays
    if (IEBitmap->IsEmpty()) Aborting = true;
    return true;
  }
  if (alphaOwner && alphaOwner->GetImageWidth() == bmp.GetImageWidth() &&
      alphaOwner->GetImageHeight() == bmp.GetImageHeight()) {
    alphaOwner->UpdateOpaqueFlag();  // whatever the codec's fills and writes left the flag at
    bmp.AttachAlphaChannel(alphaOwner.release());
  }
  CommitLoad(bmp);
  return true;
}

bool TImageryIO::PSDLayersIntoView() {
  // Layers go into an attached view that keeps layers (on the view's own thread, ReadPSD).
  TIEViewServices* services = IEViewServices();
  return services && services->HasLayers(AttachedImagery) && Params.PSDLoadLayers;
}

bool TImageryIO::ReadPSD(TIEStream& stream, TIEBitmap* bitmap, TIECodecProgress& progress) {
  TIEViewServices* services = IEViewServices();
  TIEPSDLayerList layers;
  if (bitmap && PSDLayersIntoView()) {
    // The file is read whole before the view changes: a damaged one leaves its layers and pixels as
    // they were. The merged image comes only from a file that delivers no layers.
    IEPSDRead(stream, bitmap, Params, progress, true, &layers);
    if (Aborting) return false;
    if (layers.empty()) {
      if (!Params.PSDReplaceLayers) return false;  // the merged image goes into the current layer
      // The merged image replaces the layers as the only one, through the same road as a file's
      // layers: the view changes once, when that layer is whole. A merged image whose alpha channel
      // found no memory leaves the layers as they were.
      if (bitmap->IsEmpty() || !IEPictureWhole(*bitmap, bitmap->GetImageWidth(), bitmap->GetImageHeight())) {
        Aborting = true;
        return true;
      }
      TIEPSDLayer merged;
      merged.Bitmap.reset(new TIEBitmap);
      bitmap->MoveStorageTo(merged.Bitmap.get());
      layers.push_back(std::move(merged));
    }
    bitmap->FreeStorage(true);
    const int w = std::max(Params.Width, 1), h = std::max(Params.Height, 1);
    OnStartingThread([&] {
      if (!CommitAllowed()) {
        Aborting = true;
        return;
      }
      services->AddPSDLayers(AttachedImagery, layers, Params.PSDReplaceLayers, w, h);
      LoadCommitted = true;
    });
    return true;
  }
  IEPSDRead(stream, bitmap, Params, progress, false, &layers);
  // A single layer read along with the merged image gives the image its transparency, placed at the
  // layer's position.
  if (!bitmap || layers.size() != 1 || Params.ReadThumbnail || !layers[0].Bitmap->AlphaPresent()) return false;
  TIEPSDLayer& l = layers[0];
  TIEBitmap* src = l.Bitmap->GetAlphaChannel();
  TIEBitmap* alpha = IEAlphaOfSize(*bitmap);
  if (!alpha) {
    Aborting = true;  // no memory for the image's transparency
    return false;
  }
  alpha->Fill(0);
  const int w = bitmap->GetImageWidth(), h = bitmap->GetImageHeight();
  for (int y = 0; y < src->GetImageHeight(); ++y) {
    const int ty = y + l.PosY;
    if (ty < 0 || ty >= h) continue;
    const uint8_t* s = src->GetRowAddress(y);
    uint8_t* d = alpha->GetRowAddress(ty);
    for (int x = 0; x < src->GetImageWidth(); ++x) {
      const int tx = x + l.PosX;
      if (tx >= 0 && tx < w) d[tx] = s[x];
    }
  }
  return false;
}

void TImageryIO::WritePSD(TIEStream& stream, TIECodecProgress& progress) {
  TIEViewServices* services = IEViewServices();
  TIEPSDLayerList layers;
  if (!services || !services->HasLayers(AttachedImagery)) {
    IEPSDWrite(stream, Params, progress, IEBitmap, layers);
    return;
  }
  // Copies of the layers (the writer converts and resizes them) and all of them drawn together, taken
  // on the view's thread; the encoding runs where the save runs.
  TIEBitmap merged;
  OnStartingThread([&] { services->GetPSDLayers(AttachedImagery, layers, merged); });
  IEPSDWrite(stream, Params, progress, &merged, layers);
}

bool TImageryIO::WriteFormat(TIEFileFormatCode type, TIEStream& stream, bool toFile) {
  TIECodecProgress progress = MakeProgress();
  TIEBitmap& bmp = *IEBitmap;
  // the writers encode copies in their own pixel format; the caller's bitmap is never converted
  bool known = true;
  RunCodec([&] {
    switch (type) {
      case iffBMP: IEBMPWrite(stream, bmp, Params, progress, Params.BMPHandleTransparency); break;
      case iffTGA: IETGAWrite(stream, bmp, Params, progress, bmp.AlphaPresent() ? bmp.GetAlphaChannel() : nullptr); break;
      case iffPCX: IEPCXWrite(stream, bmp, Params, progress); break;
      case iffDCX: IEDCXInsertPage(stream, bmp, Params, progress); break;
      case iffJP2: IEJ2000Write(stream, bmp, Params, progress, 0); break;
      case iffJ2K: IEJ2000Write(stream, bmp, Params, progress, 1); break;
      case iffJPEG: {
        // The markers are made in the parameters, where the writer takes them from; a save that
        // fails, refused for its metadata or later, gives the caller's list back.
        TIEMarkerList before;
        before.Assign(&Params.JPEGMarkerList);
        try {
          PatchAPP13Resolution();
          // metadata that no marker can hold refuses the save: a file without it is not a success
          if (StoreIPTCMarker() && IEStoreExifMarker(&Params) && IEStoreXMPMarker(&Params))
            IEJPEGWrite(stream, bmp, Params, progress);
          else
            Aborting = true;
        } catch (...) {
          Params.JPEGMarkerList.Swap(before);
          throw;
        }
        if (Aborting) Params.JPEGMarkerList.Swap(before);
        break;
      }
      case iffGIF: IEGIFWrite(stream, bmp, Params, progress); break;
      case iffPNG: IEPNGWrite(stream, bmp, Params, progress, bmp.AlphaPresent() ? bmp.GetAlphaChannel() : nullptr); break;
      case iffPS: IEPSWrite(stream, bmp, Params, progress); break;
      case iffPDF: IEPDFWrite(stream, bmp, Params, progress); break;
      case iffHDP: IEHDPWrite(stream, bmp, Params, progress); break;
      case iffPSD: WritePSD(stream, progress); break;
      case iffTIFF: IETIFFWrite(stream, false, &bmp, Params, progress); break;
      case iffPXM:
      case iffWBMP:
      case iffICO: {
        TIEWriterSource src(bmp, WriterSourceFormat(type == iffPXM && toFile));
        if (ConversionFailed(bmp, src)) {
          Aborting = true;
          break;
        }
        if (type == iffPXM) {
          IEPNMWrite(stream, *src.get(), Params, progress);
        } else if (type == iffWBMP) {
          IEWBMPWrite(stream, *src.get(), Params, progress);
        } else {  // the leading sizes with a width, each with its depth
          std::vector<TIEICOSize> sizes;
          std::vector<int> bits;
          for (int i = 0; i < kIEICOMaxSizes && Params.ICOSizes[i].Width > 0; ++i) {
            sizes.push_back(Params.ICOSizes[i]);
            bits.push_back(Params.ICOBitCount[i]);
          }
          IEICOWrite(stream, *src.get(), Params, progress, sizes, bits);
        }
        break;
      }
      default:
        Aborting = true;
        known = false;
    }
  });
  return known;
}

// A picture with pixels whose copy for a writer found no memory: the writer would read the part-made
// copy as another format or write an empty picture. An empty picture is the writer's own to refuse.
bool TImageryIO::ConversionFailed(const TIEBitmap& source, const TIEWriterSource& src) {
  return !source.IsEmpty() && !src.Valid();
}

// The writers that take 24-bit or bilevel pixels only get a converted copy; the caller's bitmap stays.
TIEPixelFormat TImageryIO::WriterSourceFormat(bool keeps48) {
  const TIEPixelFormat f = IEBitmap->GetPixelFormat();
  return f == ie1g ? ie1g : keeps48 && f == ieRGB48 ? ieRGB48 : ie24RGB;
}

void TImageryIO::WriteRegistered(TIEStream& stream, const TIEFileFormatInfo& e) {
  TIECodecProgress progress = MakeProgress();
  RunCodec([&] {
    TIEWriterSource src(*IEBitmap, WriterSourceFormat(false));
    if (ConversionFailed(*IEBitmap, src)) {
      Aborting = true;
      return;
    }
    e.WriteProc(stream, *src.get(), Params, progress);
  });
}

TImageryIO::TLoadRoute TImageryIO::RouteLoad(TIEFileFormatCode type, bool byRegistry) const {
  // The registry's look-up of "raw" makes strings: refused memory there is a load refused, with its
  // finish notice, rather than an exception before the load has begun.
  try {
    if (type == iffRAW && RawHandOverType()) {
      type = RawHandOverType();
      byRegistry = true;
    }
  } catch (const std::bad_alloc&) {
    TLoadRoute refused;
    refused.Kind = TLoadRoute::kRefused;
    return refused;
  }
  TLoadRoute route;
  route.Type = type;
  if (!byRegistry) {
    route.Kind = TLoadRoute::kCodec;
    return route;
  }
  const TIEFileFormatInfo* e = IEFileFormatByType(type);
  if (!e) return route;  // kNothing
  if (type == iffWMF || type == iffEMF) {
    route.Kind = TLoadRoute::kMetafile;
  } else if (!e->BuiltIn) {
    route.Format = e;
    route.Kind = e->ReadProc ? TLoadRoute::kRegistered : TLoadRoute::kRefused;
  } else {
    route.Kind = IECanReadFileType(type) ? TLoadRoute::kCodec : TLoadRoute::kRefused;
  }
  return route;
}

int TImageryIO::Load(const std::wstring& fileName, TIEStream* stream, const TLoadRoute& route) {
  RefuseNestedWork();
  switch (route.Kind) {
    case TLoadRoute::kNothing:
      return 0;
    case TLoadRoute::kMetafile:  // the metafile members are wrappers of their own
      if (stream)
        LoadMetafileStream(*stream, -1, -1, true);
      else
        LoadMetafileFile(fileName, -1, -1, true);
      return 0;
    case TLoadRoute::kRefused:  // a failed load: the old picture keeps its parameters
      Aborting = true;
      DoFinishWork();
      return 0;
    default:
      break;
  }
  if (RestartAsync([&] { return [this, fileName, stream, route] { Load(fileName, stream, route); }; })) return -1;
  return LoadWork(fileName, stream, route);
}

int TImageryIO::LoadWork(const std::wstring& fileName, TIEStream* stream, const TLoadRoute& route) {
  if (!InsideIOThread()) BeginJob();  // an asynchronous job began when its thread was started
  Aborting = true;  // a file load has failed until its file is open
  if (stream) ClearAborting();
  if (!PrepareBitmap()) {
    DoFinishWork();
    return 0;
  }
  TIEFinishWorkGuard finish{this};
  const TIEFileFormatCode type = route.Type;
  const bool viewType = type == iffIEV || type == iffLYR || type == iffALL;
  if (!stream && viewType) {
    LoadViewFile(fileName, type, finish);
    return 0;
  }
  if (stream && type == iffIEV) {  // only into an attached vector view, on the view's thread
    TIEViewServices* services = IEViewServices();
    const bool loaded = IELoadKeepingParams(*this, [&] {
      Params.ClearImageInfo();
      RunCodec([&] {
        OnStartingThread([&] {
          if (!CommitAllowed()) {
            Aborting = true;
          } else if (services && services->LoadViewStream(AttachedImagery, type, *stream)) {
            ClearAfterCommit();
            LoadCommitted = true;
          } else {
            FailAfterCommit();
          }
        });
      });
      if (!LoadCommitted) return false;
      Params.FileName.clear();
      Params.FileType = type;
      return true;
    });
    if (!loaded) Aborting = true;
    return 0;
  }
  std::unique_ptr<TIEWideFileStream> file;
  std::unique_ptr<TIEBufferedReadStream> buffered;
  if (!stream) {
    file.reset(new TIEWideFileStream(fileName, fmOpenRead | fmShareDenyWrite));
    ClearAborting();
  }
  const std::wstring* name = stream ? nullptr : &fileName;
  if (route.Kind == TLoadRoute::kRegistered) {
    ReadRegistered(stream ? *stream : *file, *route.Format, name);
    return 0;
  }
  if (!stream) {
    buffered.reset(new TIEBufferedReadStream(*file, kLoadReadBuffer, false));
    stream = buffered.get();
  }
  return ReadLoad(*stream, type, name);
}

int TImageryIO::ReadLoad(TIEStream& stream, TIEFileFormatCode type, const std::wstring* fileName) {
  int64_t dataSize = -1, dataStart = -1;
  // a JPEG may carry its header whatever StreamHeaders says; a TIFF stream carries it when asked
  if (type == iffJPEG || (type == iffTIFF && StreamHeaders && !fileName)) {
    const int64_t start = stream.GetPosition();
    uint8_t h[kStreamHeaderSize];
    const bool read = stream.Read(h, kStreamHeaderSize) == kStreamHeaderSize;
    if (read && std::memcmp(h, StreamHeaderMagic(type), 5) == 0) {
      dataStart = start + kStreamHeaderSize;
      dataSize = IEReadU32LE(h + 8);
    } else if (type == iffTIFF) {
      Aborting = true;
      return 0;
    } else {
      stream.SetPosition(start);
    }
  }
  if (type == iffPCX && StreamHeaders && !fileName) {
    const int64_t start = stream.GetPosition();
    uint8_t h[kStreamHeaderSize];
    if (stream.Read(h, kStreamHeaderSize) != kStreamHeaderSize || std::memcmp(h, "PCX", 3) != 0) {
      Aborting = true;
      return 0;
    }
    if (std::memcmp(h, "PCX2", 5) == 0) {
      dataStart = start + kStreamHeaderSize;
      dataSize = IEReadU32LE(h + 8);
    } else {  // the older 4-byte header: no length, the image runs to the end
      dataStart = start + 4;
      stream.SetPosition(dataStart);
    }
  }
  // a TIFF behind a header is read on its own, its offsets counting from its first byte
  std::unique_ptr<TIEMemoryStream> tiff;
  if (type == iffTIFF && dataStart >= 0) {
    tiff.reset(new TIEMemoryStream);
    const int64_t n = std::max<int64_t>(0, std::min(dataSize, stream.GetSize() - dataStart));
    tiff->SetSize(n);
    tiff->SetSize(stream.Read(tiff->Memory(), int32_t(n)));
    tiff->SetPosition(0);
  }
  // The readers write into Params as they go; the old picture's parameters are kept aside and come
  // back when the load ends without a picture, so that a failed load keeps the old picture together
  // with its own metadata (a later save must not write another file's, nor drop the picture's own).
  const bool loaded = IELoadKeepingParams(
      *this, [&] { return ReadLoadKept(stream, type, fileName, tiff.get(), dataStart, dataSize); });
  if (!loaded) return 0;
  if (!JobFailed()) ApplyParamsDpiToView();
  UpdateAfterIO();
  return Params.ImageCount;
}

bool TImageryIO::ReadLoadKept(TIEStream& stream, TIEFileFormatCode type, const std::wstring* fileName,
                              TIEStream* tiff, int64_t dataStart, int64_t dataSize) {
  // the name the picture will have, had before it is read: once it is committed nothing may fail
  std::wstring name = fileName ? *fileName : std::wstring();
  Params.ClearImageInfo();
  if (type == iffPNG) Params.PNGBackground = IEColorToRGB(GetBackground());  // a file without bKGD keeps it
  ReadFormat(type, tiff ? *tiff : stream, false, type == iffPCX ? dataSize : -1);
  TakeLoadedBackground(type);
  // after the image as the header measures it, never past the end however long it claims to be
  if (dataSize >= 0) stream.SetPosition(std::min(dataStart + dataSize, stream.GetSize()));
  // DICOM and raw pixel data keep the resolution their load left, whatever it is
  if (AdjustsDpiAfterLoad(type) || type == iffWBMP) FixDefaultDpi();
  if (AutoAdjustDPI && !JobFailed() && AdjustsDpiAfterLoad(type)) AdjustDPI();
  Params.FileName.swap(name);
  Params.FileType = type;
  return LoadCommitted || !Aborting;  // else the kept parameters come back
}

void TImageryIO::TakeLoadedBackground(TIEFileFormatCode type) {
  if (JobFailed() || (type != iffPNG && type != iffGIF)) return;
  const TColor c = IERGBToColor(type == iffPNG                ? Params.PNGBackground
                                : Params.GIFFlagTranspColor ? Params.GIFTranspColor
                                                            : Params.GIFBackground);
  OnStartingThread([&] { SetBackground(c); });  // the attachment belongs to the starting thread
}

namespace {
// A look-up made before a job's work (the format a name asks for): one that raises (no memory) fails
// the job with its finish notice, and the exception reaches the caller.
template <class Lookup>
void BeforeWork(TImageryIO& io, Lookup&& lookup) {
  TIEHeldRaise held;
  held.Run(lookup);
  if (!held.Holding()) return;
  io.Aborting = true;
  held.Run([&] { io.DoFinishWork(); });
  held.Raise();
}
}  // namespace

void TImageryIO::SaveByExtension(const std::wstring& fileName) {
  RefuseNestedWork();
  if (fileName.empty()) return;
  const std::wstring ext = LowerExtension(fileName);
  for (const TExtensionRoute& r : kSaveRoutes)
    if (ext == r.ext) {
      Save(fileName, nullptr, r.type);
      return;
    }
  // an extension only the registry knows: a built-in format is written by its own member, a format
  // added by an application by its write procedure; anything else fails without creating a file
  TIEFileFormatInfo* e = nullptr;
  BeforeWork(*this, [&] { e = IEFileFormatByExtension(Narrow(ext)); });
  if (!e || (e->BuiltIn ? !e->CanWrite : !e->WriteProc)) {
    Aborting = true;
    return;
  }
  Save(fileName, nullptr, e->FileType);
}

void TImageryIO::LoadByExtension(const std::wstring& fileName) {
  RefuseNestedWork();
  if (!PrepareBitmap()) return;
  if (fileName.empty()) {
    Aborting = true;
    DoFinishWork();
    return;
  }
  // what the name asks for, found before any work
  enum { kDownload, kAVI, kByFormat } road = kByFormat;
  TIEFileFormatInfo* e = nullptr;
  BeforeWork(*this, [&] {
    road = IEGetURLType(fileName) ? kDownload : LowerExtension(fileName) == L".avi" ? kAVI : kByFormat;
    if (road == kByFormat) e = IEFileFormatByExtension(Narrow(LowerExtension(fileName)));
  });
  if (road == kDownload) {
    DownloadAndLoad(fileName);
    return;
  }
  if (road == kAVI) {
    // the whole sequence on one thread: the file must stay open while its frame is read
    if (RestartAsync([&] { return [this, fileName] { LoadByExtension(fileName); }; })) return;
    if (!InsideIOThread()) BeginJob();
    LoadAVIFile(fileName);
    return;
  }
  if (!e) {
    Aborting = true;
    DoFinishWork();
    return;
  }
  Load(fileName, nullptr, RouteLoad(e->FileType, true));
}

void TImageryIO::LoadAVIFrame(int n) {
  RefuseNestedWork();
  if (RestartAsync([&] { return [this, n] { LoadAVIFrame(n); }; })) return;
  if (!InsideIOThread()) BeginJob();  // an asynchronous job began when its thread was started
  ClearAborting();  // the outcome is this load's: a cancel asked for before the thread ran stays asked for
  TIEFinishWorkGuard finish{this};
  // a frame that does not come keeps the old picture's parameters
  IELoadKeepingParams(*this, [&] {
    ReadAVIFrame(n, finish);
    return LoadCommitted;
  });
}

void TImageryIO::LoadAVIFile(const std::wstring& fileName) {
  TIEFinishWorkGuard finish{this};
  // a frame that does not come keeps the old picture's parameters
  const bool loaded = IELoadKeepingParams(*this, [&] {
    struct TClose {
      TImageryIO* io;
      ~TClose() { io->CloseAVIFile(); }
    } close{this};
    OpenAVIFile(fileName);
    if (!Aborting && (Params.ImageIndex < 0 || Params.ImageIndex >= Params.AVIFrameCount))
      Aborting = true;  // a frame the file does not have: nothing was loaded
    if (Aborting) return false;
    Params.FileType = iffAVI;  // with the frame's parameters: all of them go back when it does not come
    ReadAVIFrame(Params.ImageIndex, finish);
    return LoadCommitted;
  });
  if (!loaded) Aborting = true;
}

void TImageryIO::LoadByContent(const std::wstring& fileName) {
  RefuseNestedWork();
  const TIEFileFormatCode t = DetectFileType(fileName, false);
  if (t) LoadAsFileType(fileName, t);
  else LoadByExtension(fileName);
}

void TImageryIO::LoadAsFileType(const std::wstring& fileName, TIEFileFormatCode fileType) {
  RefuseNestedWork();
  // PostScript and PDF are written only: the name's extension tells what to read
  if (fileType == iffPS || fileType == iffPDF) {
    const TIEFileFormatInfo* e = nullptr;
    BeforeWork(*this, [&] { e = IEFileFormatByType(fileType); });
    if (e && e->BuiltIn) {
      LoadByExtension(fileName);
      return;
    }
  }
  Load(fileName, nullptr, RouteLoad(fileType, true));
}

void TImageryIO::ReadRegistered(TIEStream& stream, const TIEFileFormatInfo& e, const std::wstring* fileName) {
  const bool loaded = IELoadKeepingParams(*this, [&] {
    // the read procedure may ask for the name and type it reads
    Params.ClearImageInfo();
    if (fileName) {
      Params.FileName = *fileName;
      Params.FileType = e.FileType;
    } else {
      Params.FileName.clear();
      Params.FileType = 0;
    }
    TIECodecProgress progress = MakeProgress();
    ReadAside([&](TIEBitmap& b) { e.ReadProc(stream, b, Params, false, progress); });
    return LoadCommitted;
  });
  if (!loaded) {  // no picture came: the old one stays with its parameters
    Aborting = true;
    return;
  }
  if (!JobFailed()) {
    if (AutoAdjustDPI) AdjustDPI();
    ApplyParamsDpiToView();
  }
  UpdateAfterIO();
}

void TImageryIO::LoadStreamByContent(TIEStream& stream) {
  RefuseNestedWork();
  const int64_t pos = stream.GetPosition();
  bool failed = false;
  const TIEFileFormatCode t = DetectStreamType(stream, failed);
  if (failed) {  // memory refused while looking: a failed load, not a stream of no known format
    Aborting = true;
    DoFinishWork();
    return;
  }
  if (!t || !IEFileFormatByType(t)) return;
  stream.SetPosition(pos);
  LoadStreamAsFileType(stream, t);
}

void TImageryIO::LoadStreamAsFileType(TIEStream& stream, TIEFileFormatCode fileType) {
  RefuseNestedWork();
  if (fileType == 0) {
    LoadStreamByContent(stream);
    return;
  }
  Load(std::wstring(), &stream, RouteLoad(fileType, true));
}

void TImageryIO::SaveStreamAsFileType(TIEStream& stream, TIEFileFormatCode fileType) {
  Save(std::wstring(), &stream, fileType);
}

void TImageryIO::Save(const std::wstring& fileName, TIEStream* stream, TIEFileFormatCode type) {
  RefuseNestedWork();
  if (RestartAsync([&] { return [this, fileName, stream, type] { Save(fileName, stream, type); }; })) return;
  SaveWork(fileName, stream, type);
}

void TImageryIO::SaveWork(const std::wstring& fileName, TIEStream* stream, TIEFileFormatCode type) {
  if (!InsideIOThread()) BeginJob();
  Aborting = true;  // a file save has failed until its file is created
  if (stream) ClearAborting();
  if (!PrepareBitmap()) {
    DoFinishWork();
    return;
  }
  const TIEFileFormatInfo* e = IEFileFormatByType(type);
  const bool registered = e && !e->BuiltIn;
  if (!stream && !(registered ? bool(e->WriteProc) : IECanWriteFileType(type))) {
    DoFinishWork();  // no writer: no file is created, the failure stands
    return;
  }
  TIEFinishWorkGuard finish{this};
  if (stream) {
    EncodeStream(*stream, type);
    // the stream holds the whole file: a stop that comes now is too late, as for a file put in place
    if (CommitWhole()) SettleWhole();
    return;
  }
  // A writer that refuses the image or fails half-way leaves neither a stub nor a broken file.
  TIEReplacingFileStream file(fileName);
  ClearAborting();
  Params.FileName = fileName;  // a registered write procedure may ask for the name it writes to
  EncodeStream(file, type, true);
  // a save the user cancelled, or whose writer stopped part-way, leaves the old file, however far it
  // got; one decision, so that a stop coming after it cannot part the file from the answer
  if (CommitWhole()) {
    file.Commit();
    SettleWhole();
  }
  Params.FileType = type;
}

void TImageryIO::EncodeStream(TIEStream& stream, TIEFileFormatCode fileType, bool toFile) {
  TIEFileFormatInfo* e = IEFileFormatByType(fileType);
  if (e && !e->BuiltIn) {
    if (!e->WriteProc) {
      Aborting = true;
      return;
    }
    Params.FileType = fileType;
    WriteRegistered(stream, *e);
    return;
  }
  if (fileType == iffDCX) {
    // one page from the stream's position; what precedes it is the caller's and stays
    stream.SetSize(stream.GetPosition());
  }
  if (StreamHeaderMagic(fileType) && StreamHeaders && !toFile) {
    const int64_t start = stream.GetPosition();
    uint8_t h[kStreamHeaderSize] = {};
    IEStreamWriteCheck(stream, Aborting, h, kStreamHeaderSize);  // placeholder
    if (fileType == iffTIFF) {
      // a TIFF's offsets count from its own first byte: written alone, then put behind the header
      TIEMemoryStream tiff;
      WriteFormat(fileType, tiff, false);
      IEStreamWriteCheck(stream, Aborting, tiff.Memory(), int32_t(tiff.GetSize()));
    } else {
      WriteFormat(fileType, stream, false);
    }
    if (Aborting && fileType == iffPCX) return;  // the placeholder stays without the magic
    const int64_t end = stream.GetPosition();
    std::memcpy(h, StreamHeaderMagic(fileType), 5);
    IEWriteU32LE(h + 8, uint32_t(end - start - kStreamHeaderSize));
    stream.SetPosition(start);
    IEStreamWriteCheck(stream, Aborting, h, kStreamHeaderSize);
    stream.SetPosition(end);
    return;
  }
  WriteFormat(fileType, stream, toFile);
}

void TImageryIO::LoadFromMemoryBlock(const void* block, int64_t size, TIEFileFormatCode fileType) {
  RefuseNestedWork();
  if (!block || size <= 0) {
    Aborting = true;
    return;
  }
  TIEMemStream s(block, size);
  if (fileType == 0) LoadStreamByContent(s);
  else LoadStreamAsFileType(s, fileType);
  // an asynchronous load must not outlive the wrapper of the caller's block
  if (!OwnsBitmap && Asynchronous && !InsideIOThread()) WaitForIOThreads(false);
}

TIEFileFormatCode TImageryIO::DetectStreamType(TIEStream& stream) {
  bool failed = false;
  return DetectStreamType(stream, failed);
}

TIEFileFormatCode TImageryIO::DetectStreamType(TIEStream& stream, bool& failed) {
  failed = false;
  const int64_t pos = stream.GetPosition();
  TIEFileFormatCode result = 0;
  try {
    const int64_t size = stream.GetSize() - pos;
    uint8_t b[16] = {};
    Peek(stream, b, int(size < 16 ? size : 16));
    auto magic = [&](const char* m) { return std::memcmp(b, m, std::strlen(m) + 1) == 0; };
    // the view's own streams are known to the view only
    TIEViewServices* services = IEViewServices();
    auto viewStream = [&](TIEFileFormatCode t) { return services && services->IsViewStream(t, stream); };
    struct TTest {
      TIEFileFormatCode type;
      std::function<bool()> test;
    };
    // first match wins; formats whose codecs this library lacks yet are found by their registry tests
    const TTest tests[] = {
        {iffJPEG, [&] { return size > 12 && magic("JFIF"); }},
        {iffGIF, [&] { return size > 13 && std::memcmp(b, "GIF", 3) == 0; }},
        {iffPCX, [&] { return size > 12 && magic("PCX2"); }},
        {iffPCX, [&] { return size > 4 && magic("PCX"); }},
        {iffBMP, [&] { return size > 14 && b[0] == 'B' && b[1] == 'M'; }},
        {iffPCX, [&] { return size > 128 && b[0] == 10 && b[1] <= 5; }},
        {iffTIFF, [&] { return size > 12 && magic("TIFF"); }},
        {iffHDP, [&] { return IEHDPhotoTest(stream); }},
        {iffTIFF, [&] { return IETIFFTest(stream) && !IETIFFCameraRAWTest(stream); }},
        {iffPNG, [&] { return size > 8 && IEPNGTest(stream); }},
        {iffDICOM, [&] { return IEDICOMTest(stream); }},
        {iffICO, [&] { return IEICOTest(stream); }},
        {iffCUR, [&] { return IECURTest(stream); }},
        {iffTGA, [&] { return IETGATest(stream); }},
        {iffPXM, [&] { return IEPNMTest(stream); }},
        {iffJP2, [&] { return IEJP2Test(stream); }},
        {iffJ2K, [&] { return IEJ2KTest(stream); }},
        {iffAVI, [&] { return IEAVITest(stream); }},
        {iffDCX, [&] { return IEDCXTest(stream); }},
        {iffWMF, [&] { return IEWMFTest(stream); }},
        {iffEMF, [&] { return IEEMFTest(stream); }},
        {iffPSD, [&] { return IEPSDTest(stream); }},
        {iffIEV, [&] { return viewStream(iffIEV); }},
        {iffLYR, [&] { return viewStream(iffLYR); }},
        {iffALL, [&] { return viewStream(iffALL); }},
        {iffJPEG, [&] { return IEJPEGFindSOI(stream, true) >= 0; }},
    };
    for (const TTest& t : tests) {
      stream.SetPosition(pos);
      if (t.test()) {
        result = t.type;
        break;
      }
    }
    if (!result)
      for (auto& e : IEFileFormatRegistry()) {
        stream.SetPosition(pos);
        if (e->TestProc && e->TestProc(stream, e->FileType)) {
          result = e->FileType;
          break;
        }
      }
    if (!result) {  // last: the raw decoder's identification reads the whole stream
      stream.SetPosition(pos);
      if (IECameraRAWTest(stream)) result = iffRAW;
    }
  } catch (...) {
    failed = true;
    result = 0;
  }
  stream.SetPosition(pos);
  return result;
}

TIEFileFormatCode TImageryIO::DetectFileType(const std::wstring& fileName, bool strict) {
  if (fileName.empty() || GetFileAttributesW(fileName.c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
  TIEFileFormatCode result = 0;
  try {
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    result = DetectStreamType(file);
  } catch (...) {
  }
  TIEFileFormatInfo* e = IEFileFormatByExtension(Narrow(LowerExtension(fileName)));
  if (e && e->FileType == iffRAW && result == iffTIFF) return iffRAW;
  if (e && !e->BuiltIn) return e->FileType;
  if (strict && result) {
    if (!e) return 0;
    if (result == iffICO || result == iffCUR) return e->FileType;
    if (result != e->FileType) return 0;
  }
  return result;
}

void TImageryIO::DownloadAndLoad(const std::wstring& url) {
  RefuseNestedWork();
  // cleared before the thread starts, so that an abort asked for once the call returned is never lost
  if (!InsideIOThread()) Aborting = false;
  // the job (a copy of the address) is made only when it runs on a thread: out of memory, a download
  // fails without raising from its first step on
  if (RestartAsync([&] { return [this, url] { DownloadAndLoad(url); }; })) return;
  TIEMemoryStream data;
  TIEFileFormatCode type = 0;
  try {
    std::string typeText;  // the codec is chosen by content
    if (IEDownload(url, data, &Aborting, [this](void* s, int per) { DoProgress(s, per); }, this, typeText)) {
      data.SetPosition(0);
      type = DetectStreamType(data);
      // an answer that is no image (a server's text page, say) must not pass for a load
      if (!IEFileFormatByType(type)) type = 0;
    }
  } catch (const std::exception&) {
    // no memory for the transfer's state or for what arrived (the body's stream refuses to grow):
    // a failed download like any other
    type = 0;
  }
  if (!type) {
    Aborting = true;
    DoFinishWork();
    return;
  }
  LoadStreamAsFileType(data, type);  // by the type found: a detection run again could fail silently
}

void TImageryIO::SaveAsSourceCode(const std::wstring& fileName, TIEFileFormatCode fileType, uint8_t mode) {
  RefuseNestedWork();
  // the encoding and the text file together on one thread, and one notice once the file is there
  if (RestartAsync([&] { return [this, fileName, fileType, mode] { SaveAsSourceCode(fileName, fileType, mode); }; }))
    return;
  if (!InsideIOThread()) BeginJob();  // an asynchronous job began when its thread was started
  ClearAborting();  // a cancel asked for before the thread ran stays asked for
  TIEFinishWorkGuard finish{this};
  TIEMemoryStream encoded;
  if (mode <= 2) {
    if (!PrepareBitmap()) {
      Aborting = true;
      return;
    }
    EncodeStream(encoded, fileType);
    if (Aborting) return;  // an image the writer refused: the text file stays as it was
  }
  std::string id = Narrow(fileName);
  const size_t dot = id.find('.');
  if (dot != std::string::npos) id[dot] = '_';
  const std::string sizeId = id + "_Size";
  TIEReplacingFileStream out(fileName);
  const uint8_t* bytes = static_cast<const uint8_t*>(encoded.Memory());
  const int64_t count = encoded.GetSize();
  auto hex = [](uint8_t b) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string{kDigits[b >> 4], kDigits[b & 15]};
  };
  if (mode == 0 || mode == 1) {
    std::string buffer;
    if (mode == 0) {
      IEWriteLineCRLF(out, "const");
      IEWriteLineCRLF(out, "  " + sizeId + " = " + std::to_string(count) + ";");
      IEWriteLineCRLF(out, "  " + id + " : array [0.." + sizeId + "-1] of byte = (");
    } else {
      IEWriteLineCRLF(out, "\\\\ Size=" + std::to_string(count));
    }
    const std::string prefix = mode == 0 ? "$" : "0x", indent = mode == 0 ? "    " : "";
    for (int64_t i = 0; i + 1 < count; ++i) {
      buffer += prefix + hex(bytes[i]) + ",";
      if (buffer.size() > 70) {
        IEWriteLineCRLF(out, indent + buffer);
        buffer.clear();
      }
    }
    std::string last = indent + buffer;
    if (count > 0) last += prefix + hex(bytes[count - 1]);
    if (mode == 0) last += ");";
    IEWriteLineCRLF(out, last);
  } else if (mode == 2) {
    std::string text;
    encoded.SetPosition(0);
    IEBase64EncodeStream(encoded, text, 76);
    IEWriteText(out, text);
  } else if (mode == 3 && IEBitmap && IEBitmap->GetPixelFormat() == ie24RGB) {
    static const char kShades[] = "W@#*+:., ";  // darkest first
    for (int y = 0; y < IEBitmap->GetImageHeight(); ++y) {
      const uint8_t* r = IEBitmap->GetRowAddress(y);
      std::string line;
      for (int x = 0; x < IEBitmap->GetImageWidth(); ++x) {
        const int g = (r[3 * x + 2] * 21 + r[3 * x + 1] * 71 + r[3 * x] * 8) / 100;
        line += kShades[IEMin(int(g / 255.0 * 9), 8)];
      }
      IEWriteLineCRLF(out, line);
    }
  }
  // a save the user cancelled leaves the old text file, however far it got
  if (!CommitWhole()) return;
  out.Commit();
  SettleWhole();
  Params.FileName = fileName;
}
