// The format registry: the built-in rows in their fixed order, lookups by type and extension.
#include "ieformats.h"

#include <cctype>

#include "iebitmapservices.h"
#include "iefilebuffer.h"
#include "ieavi.h"
#include "iecmyk.h"
#include "giflzw.h"
#include "iequantizer.h"
#include "ietextutils.h"
#include "imageryio.h"
#include "tiflzw.h"
#include "iewic.h"
#include "ienetdownload.h"
#include "ietwain.h"
#include "vodevovur.h"

namespace {

// Owns every entry, built-in rows first in table order and then the ones IEAddFileFormat appends;
// each lookup below returns the first match in this order.
std::vector<std::unique_ptr<TIEFileFormatInfo>> gRegistry;

// One row of the built-in table: read and write become CanRead and CanWrite, and pages becomes
// DialogPages.
struct TBuiltIn {
  TIEFileFormatCode type;
  const char* name;
  const char* extensions;
  bool read, write;
  uint16_t pages;
};
// Registry order decides ties in extension lookup and the order of registry tests in detection.
const TBuiltIn kBuiltIn[] = {
    {iffTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", true, true, 8},
    {iffGIF, "CompuServe Bitmap", "GIF", true, true, 16},
    {iffJPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", true, true, 4},
    {iffPCX, "PaintBrush", "PCX", true, true, 64},
    {iffBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true, 32},
    {iffRawBitmap, "Raw Bitmap", "", true, true, 0},
    {iffICO, "Windows Icon", "ICO", true, true, 0},
    {iffCUR, "Windows Cursor", "CUR", true, false, 0},
    {iffPNG, "Portable Network Graphics", "PNG", true, true, 128},
    {iffDICOM, "DICOM Bitmap", "DCM;DIC;DICOM", true, false, 0},
    {iffWMF, "Windows Metafile", "WMF", true, false, 0},
    {iffEMF, "Enhanced Windows Metafile", "EMF", true, false, 0},
    {iffTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", true, true, 256},
    {iffPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", true, true, 0},
    {iffWBMP, "Wireless Bitmap", "WBMP", true, true, 0},
    {iffJP2, "JPEG2000", "JP2", true, true, 512},
    {iffJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true, 512},
    {iffPS, "PostScript Level 2", "PS;EPS", false, true, 0},
    {iffPDF, "Adobe PDF", "PDF", false, true, 0},
    {iffDCX, "Multipage PCX", "DCX", true, true, 0},
    {iffRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", true, false, 0},
    {iffPSD, "Photoshop PSD", "PSD", true, true, 0},
    {iffIEV, "Vectorial objects", "IEV", true, true, 0},
    {iffLYR, "Layers", "LYR", true, true, 0},
    {iffALL, "Layers and objects", "ALL", true, true, 0},
};

// Each byte goes through unsigned char before tolower, because a negative char value lies outside
// tolower's domain.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Empty pieces are skipped, so "TIF;;TIFF;" gives {"TIF", "TIFF"} and the empty list of Raw Bitmap
// gives none, which means no extension lookup ever finds that entry.
std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < list.size()) {
    size_t q = list.find(';', p);
    if (q == std::string::npos) q = list.size();
    if (q > p) out.push_back(list.substr(p, q - p));
    p = q + 1;
  }
  return out;
}

// Registers IEIOStaticInit and IEIOStaticFini as the iessIO step of the shared start-up.
TIEStaticStepRegistrar gIOStep(iessIO, IEIOStaticInit, IEIOStaticFini);

}  // namespace

const std::vector<std::unique_ptr<TIEFileFormatInfo>>& IEFileFormatRegistry() { return gRegistry; }

// Linear scan: when two entries share a type, the later one is never returned.
TIEFileFormatInfo* IEFileFormatByType(TIEFileFormatCode type) {
  for (auto& e : gRegistry)
    if (e->FileType == type) return e.get();
  return nullptr;
}

// ".PNG" becomes "png" and is compared with each lowercased piece; a lone "." or an empty string
// gives null before any scan.
TIEFileFormatInfo* IEFileFormatByExtension(const std::string& extension) {
  std::string ext = Lower(extension);
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (ext.empty()) return nullptr;
  for (auto& e : gRegistry)
    for (const std::string& x : Split(e->Extensions))
      if (Lower(x) == ext) return e.get();
  return nullptr;
}

// The index counts only non-empty pieces: for TIFF, index 1 gives "TIFF" and index 6 gives an
// empty string, as does an unknown type.
std::string IEFileFormatExtension(TIEFileFormatCode type, int index) {
  TIEFileFormatInfo* e = IEFileFormatByType(type);
  if (!e || index < 0) return std::string();
  std::vector<std::string> all = Split(e->Extensions);
  return size_t(index) < all.size() ? all[size_t(index)] : std::string();
}

// Each probe splits the list anew until an empty result; TIFF stops at 6 after seven calls.
int IEFileFormatExtensionCount(TIEFileFormatCode type) {
  int n = 0;
  while (!IEFileFormatExtension(type, n).empty()) ++n;
  return n;
}

// An unmatched extension yields 0, which is iffUnknown.
TIEFileFormatCode IEFileTypeOfExtension(const std::string& extension) {
  TIEFileFormatInfo* e = IEFileFormatByExtension(extension);
  return e ? e->FileType : 0;
}

// The registry takes ownership of entry; the returned index shifts when an earlier entry is
// removed.
int IEAddFileFormat(TIEFileFormatInfo* entry) {
  gRegistry.emplace_back(entry);
  return int(gRegistry.size()) - 1;
}

// Only the first entry of that type is erased, and its unique_ptr deletes it.
void IERemoveFileFormat(TIEFileFormatCode type) {
  for (auto it = gRegistry.begin(); it != gRegistry.end(); ++it)
    if ((*it)->FileType == type) {
      gRegistry.erase(it);
      return;
    }
}

// Clearing first makes a rebuild replace the rows rather than append duplicates, and drops any
// entries an application added.
void IEBuildFileFormatRegistry() {
  gRegistry.clear();
  for (const TBuiltIn& b : kBuiltIn) {
    auto* e = new TIEFileFormatInfo();
    e->FileType = b.type;
    e->DisplayName = b.name;
    e->Extensions = b.extensions;
    e->BuiltIn = true;
    e->DialogPages = b.pages;
    e->CanRead = b.read;
    e->CanWrite = b.write;
    gRegistry.emplace_back(e);
  }
  if (IEWICAvailable()) {  // HD Photo only where the platform's imaging component decodes it
    auto* e = new TIEFileFormatInfo();
    e->FileType = iffHDP;
    e->DisplayName = "Microsoft HD Photo";
    e->Extensions = "WDP;HDP";
    e->BuiltIn = true;
    e->CanRead = true;
    // HD Photo is readable wherever the platform component exists, but writable only when its
    // encoder is present too.
    e->CanWrite = IEWICHDPEncoderAvailable();
    gRegistry.emplace_back(e);
  }
}

void IEFreeFileFormatRegistry() { gRegistry.clear(); }

std::vector<std::unique_ptr<TIEIOPlugin>> IEPluginList;

// An entry's registry row goes before its library is freed, and the critical section is deleted
// only for records without Flags bit 0, since those never initialised one.
void IEReleasePlugins() {
  for (const auto& p : IEPluginList) {
    IERemoveFileFormat(p->FileType);
    if (!(p->Flags & 1)) DeleteCriticalSection(&p->Lock);
    if (p->Library) FreeLibrary(p->Library);
  }
  IEPluginList.clear();
}

bool IETIFFRelativeStreams = false;

void IEIOStaticInit() {
  // Every process-wide setting of the unit starts from its default, also after a shut-down that
  // followed an application's changes.
  IEUseRTLFileExists = false;
  IEGlobalGIFLZWDecompressor = IEGIFLZWDecompress;
  IEGlobalGIFLZWCompressor = IEGIFLZWCompress;
  IEGlobalTIFFLZWDecompressor = IETIFFLZWDecompress;
  IEGlobalTIFFLZWCompressor = IETIFFLZWCompress;
  IETempFolder.clear();
  // The rebuild leaves only the built-in rows, so a start-up after a shut-down carries no
  // application-added formats.
  IEBuildFileFormatRegistry();
  IETWainLogFileName.clear();
  IEApplyICCProfiles = false;
  IEColorReductionAlgorithm = -1;
  IEColorReductionQuality = -1;
  IETIFFRelativeStreams = false;
  IECMSEnabled = true;
  IEMetafileMaxSize = 8000;
  IEConversionServices.CMYKToRGB = IECMYKToRGB;
  IEConversionServices.RGBToCMYK = IERGBToCMYK;
  IEConversionServices.CMYKRowToRGB = IECMYKRowToRGB;
  IEConversionServices.CMYKRowsToRGB = IECMYKRowsToRGB;
  IELoadWinInet();
  IEColorConversionHook = IEConvertPixelRow;
}
// Plug-ins are released before the registry is freed, while their entries are still there for
// IERemoveFileFormat to find; IEAVIFileFini calls AVIFileExit only if the AVI library was
// initialised.
void IEIOStaticFini() {
  IEFreeCMYKProfile();
  IEReleasePlugins();
  IEFreeFileFormatRegistry();
  IEAVIFileFini();
  IEUnloadWinInet();
  IETWainLogClose();
}
