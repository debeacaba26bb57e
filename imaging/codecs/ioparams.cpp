// The parameter object's defaults, copying and clearing.
#include "ioparams.h"

#include <windows.h>

#include "iebitmap.h"
#include "iecodeccommon.h"
#include "ieexifglue.h"
#include "ieview.h"
#include <algorithm>
#include <new>
#include <type_traits>
#include <utility>

int IEDefaultDPIX = 300;
int IEDefaultDPIY = 300;
TIEGIFLZWDecompressor IEGlobalGIFLZWDecompressor = IEGIFLZWDecompress;
TIEGIFLZWCompressor IEGlobalGIFLZWCompressor = IEGIFLZWCompress;
TIETIFFLZWDecompressor IEGlobalTIFFLZWDecompressor = IETIFFLZWDecompress;
TIETIFFLZWCompressor IEGlobalTIFFLZWCompressor = IETIFFLZWCompress;

double IENowAsDateTime() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  // days from the civil date (proleptic Gregorian), then shifted to the 1899-12-30 epoch
  int y = st.wYear, m = st.wMonth, d = st.wDay;
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t daysSince1970 = int64_t(era) * 146097 + doe - 719468;
  const double day = double(daysSince1970 + 25569);
  return day + (st.wHour * 3600.0 + st.wMinute * 60.0 + st.wSecond) / 86400.0;
}

TIOParamsVals::TIOParamsVals(TImageryIO* owner) : Owner(nullptr) {
  RestoreDefaults();
  // the owner is still being built (no view, no thread list yet): the resolution goes in directly
  Owner = owner;
  if (owner) {
    DpiX = IEDefaultDPIX;
    DpiY = IEDefaultDPIY;
    ExifXResolution = DpiX;
    ExifYResolution = DpiY;
  }
}

void TIOParamsVals::RestoreDefaults() {
  ClearImageInfo();
  FileName.clear();
  FileType = 0;
  static_cast<TIEParamsSettings&>(*this) = TIEParamsSettings();
  static_cast<TIETIFFFields&>(*this) = TIETIFFFields();
  if (Owner) {
    int w = 0, h = 0;
    if (OwnerBitmapSize && OwnerBitmapSize(w, h)) {
      Width = w;
      Height = h;
    }
    SetDpiX(IEDefaultDPIX);
    SetDpiY(IEDefaultDPIY);
  }
  SetImageIndexValue(0);
  SetImageCount(0);
  OutputICCProfile.reset();
  DefaultICCProfile.reset();
}

TIEImagingAnnot& TIOParamsVals::GetImagingAnnot() {
  if (!ImagingAnnot) ImagingAnnot = std::make_unique<TIEImagingAnnot>();
  return *ImagingAnnot;
}

void TIOParamsVals::ClearExifFields() {
  static_cast<TIEExifFields&>(*this) = TIEExifFields();
  ExifMakerNote.Clear();
  ExifThumbnail.reset();
  for (int i = 0; i < JPEGMarkerList.Count(); ++i)
    if (JPEGMarkerList.GetMarkerType(i) == 0xE1 &&
        IEIsExifMarker(JPEGMarkerList.GetMarkerData(i), size_t(JPEGMarkerList.GetMarkerLength(i)))) {
      JPEGMarkerList.Delete(i);
      break;
    }
}

bool TIEExifFields::ExifTagListed(int tag) const {
  return std::find(ExifTags.begin(), ExifTags.end(), tag) != ExifTags.end();
}

void TIEExifFields::ListTag(int tag, bool present) {
  const auto at = std::find(ExifTags.begin(), ExifTags.end(), tag);
  if (present && at == ExifTags.end()) ExifTags.push_back(tag);
  if (!present && at != ExifTags.end()) ExifTags.erase(at);
}

void TIOParamsVals::Assign(const TIOParamsVals& s) {
  if (&s == this) return;
  TImageryIO* owner = Owner;
  static_cast<TIEReadState&>(*this) = s;
  FileName = s.FileName;
  Width = s.Width;
  Height = s.Height;
  SetDpiX(s.DpiX);
  SetDpiY(s.DpiY);
  FileType = s.FileType;
  SetImageIndexValue(s.ImageIndex);
  // after the index setter, which writes every format's index: the group holds each one's own
  static_cast<TIEParamsSettings&>(*this) = s;
  static_cast<TIETIFFFields&>(*this) = s;
  IPTCInfo.Assign(&s.IPTCInfo);
  InputICCProfile.Assign(&s.InputICCProfile);
  InputICCProfile.Applied = s.InputICCProfile.Applied;
  OutputICCProfile.reset();  // the system profile again, on first use
  if (s.DefaultICCProfile) GetDefaultICCProfile()->Assign(s.DefaultICCProfile.get());
  else DefaultICCProfile.reset();
  DICOMTags.Assign(s.DICOMTags);
  JPEGMarkerList.Assign(&s.JPEGMarkerList);
  ExifThumbnail.reset();
  if (s.ExifThumbnail) {
    ExifThumbnail = std::make_shared<TIEBitmap>();
    ExifThumbnail->Assign(s.ExifThumbnail.get());
    // a bitmap's copy refused its memory is left empty: no copy of the parameters without it
    if (!IEPictureWhole(*ExifThumbnail, s.ExifThumbnail->GetImageWidth(), s.ExifThumbnail->GetImageHeight()))
      throw std::bad_alloc();
  }
  // as they are: the DPI were copied above and need not agree with the EXIF resolution
  static_cast<TIEExifFields&>(*this) = s;
  ExifMakerNote.Assign(&s.ExifMakerNote);
  if (s.ImagingAnnot) GetImagingAnnot().Assign(s.ImagingAnnot.get());
  else ImagingAnnot.reset();
  Owner = owner;
}

namespace {

// The field groups change places by moves, which must not be able to fail.
template <class T>
void SwapGroup(T& a, T& b) noexcept {
  static_assert(std::is_nothrow_move_constructible<T>::value && std::is_nothrow_move_assignable<T>::value,
                "a group of parameters that swaps by moves");
  std::swap(a, b);
}

}  // namespace

void TIOParamsVals::Swap(TIOParamsVals& other) noexcept {
  if (&other == this) return;
  SwapGroup<TIEReadState>(*this, other);
  SwapGroup<TIETIFFFields>(*this, other);
  SwapGroup<TIEExifFields>(*this, other);
  SwapGroup<TIEParamsSettings>(*this, other);
  FileName.swap(other.FileName);
  std::swap(Width, other.Width);
  std::swap(Height, other.Height);
  std::swap(DpiX, other.DpiX);
  std::swap(DpiY, other.DpiY);
  std::swap(FileType, other.FileType);
  std::swap(ImageIndex, other.ImageIndex);
  IPTCInfo.Swap(other.IPTCInfo);
  InputICCProfile.Swap(other.InputICCProfile);
  OutputICCProfile.swap(other.OutputICCProfile);
  DefaultICCProfile.swap(other.DefaultICCProfile);
  DICOMTags.Swap(other.DICOMTags);
  ExifThumbnail.swap(other.ExifThumbnail);
  ExifMakerNote.Swap(other.ExifMakerNote);
  ImagingAnnot.swap(other.ImagingAnnot);
  JPEGMarkerList.Swap(other.JPEGMarkerList);
}

void TIOParamsVals::ShowDpiInView() {
  if (TIEView* v = OwnerView()) {
    v->SetImageDpiX(DpiX);
    v->SetImageDpiY(DpiY);
  }
}

void TIOParamsVals::ClearImageInfo() {
  // A load that finds less than the file before it must not let that file travel on into the next
  // save (a GIF's transparent colour would mark pixels of the next picture transparent): the whole
  // read state, then the metadata objects, which have their own storage.
  static_cast<TIEReadState&>(*this) = TIEReadState();
  TGADate = IENowAsDateTime();
  IPTCInfo.Clear();
  IPTCInfo.SetChanged(false);
  ImagingAnnot.reset();
  JPEGMarkerList.Clear();
  ClearExifFields();
  DICOMTags.Clear();
  InputICCProfile.Clear();
}

void TIOParamsVals::FreeColorMap() {
  ColorMap.clear();
  ColorMap.shrink_to_fit();
  ColorMapCount = 0;
}

void TIOParamsVals::SetColorMap(const TIERGB* entries, int count) {
  FreeColorMap();
  if (count <= 0) return;
  ColorMap.assign(entries, entries + count);
  ColorMapCount = count;
}

TIEICC* TIOParamsVals::GetOutputICCProfile() {
  if (!OutputICCProfile) {
    OutputICCProfile.reset(new TIEICC);
    OutputICCProfile->LoadSRGB();
  }
  return OutputICCProfile.get();
}

double TIOParamsVals::ExifResolutionFor(int dpi, double present) const {
  // the EXIF fields hold dots per inch whatever unit the file stated (readers convert centimetres)
  if (int(present) == dpi || int(present + 0.5) == dpi) return present;  // keeps a fraction the dpi lost
  return dpi;
}

void TIOParamsVals::SetDpiX(int value) {
  DpiX = value;
  ExifXResolution = ExifResolutionFor(value, ExifXResolution);
  if (TIEView* v = OwnerView()) v->SetImageDpiX(value);
}

void TIOParamsVals::SetDpiY(int value) {
  DpiY = value;
  ExifYResolution = ExifResolutionFor(value, ExifYResolution);
  if (TIEView* v = OwnerView()) v->SetImageDpiY(value);
}

void TIOParamsVals::SetExifXResolution(double value) {
  SetDpiX(int(value));
  ExifXResolution = value;
}

void TIOParamsVals::SetExifYResolution(double value) {
  SetDpiY(int(value));
  ExifYResolution = value;
}

TIEView* TIOParamsVals::OwnerView() const { return Owner && OwnerViewSource ? OwnerViewSource() : nullptr; }

TIEICC* TIOParamsVals::GetDefaultICCProfile() {
  if (!DefaultICCProfile) DefaultICCProfile.reset(new TIEICC);
  return DefaultICCProfile.get();
}

void TIOParamsVals::SetImageIndexValue(int n) {
  ImageIndex = n;
  TIFFImageIndex = n;
  DCXImageIndex = n;
  GIFImageIndex = n;
  ICOImageIndex = n;
  CURImageIndex = n;
}

void TIOParamsVals::SetImageCount(int n) {
  ImageCount = n;
  TIFFImageCount = n;
  GIFImageCount = n;
  AVIFrameCount = n;
}
