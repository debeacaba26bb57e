// CMYK and other pixel layouts into the library's rows: through the built-in CMYK output profile
// and the system sRGB profile when colour management is available, otherwise through plain formulas.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "iedefs.h"
#include "ieicc.h"

class TIEICC;
class TIOParamsVals;

extern TIEICC* IECMYKProfile;  // built-in CMYK output profile, null until first needed
extern TIEICC* IESRGBProfile;  // system sRGB profile, created with IECMYKProfile
extern bool IECMSEnabled;      // the single-colour routines and the row converter may use the profiles
// Readers convert the pixels of images that carry their own ICC profile through it to sRGB (off
// after start-up).
extern bool IEApplyICCProfiles;

// True when both profiles are loaded and valid (loading them on the first call); a profile that
// proved invalid gives false on every later call.
bool IELoadCMYKProfile();
// Frees both profiles (the next conversion loads them again).
void IEFreeCMYKProfile();

// Packed CMYK (C bits 0-7 .. K bits 24-31, 255 = no ink) to a colour.
void IECMYKToRGB(uint32_t cmyk, TIERGB& rgb);
// 0x00RRGGBB to packed CMYK.
uint32_t IERGBToCMYK(uint32_t rgb);
// n pixels of layout srcCode (IEICCFormatCode) into layout dstCode; the source row is never changed.
// Pairs without a conversion leave the destination alone.
void IEConvertPixelRow(const void* src, int srcCode, void* dst, int n, int dstCode);
// The codecs' row converter: with IEApplyICCProfiles, through params' input profile (valid and not
// yet applied) to its sRGB output profile, the transform kept prepared for the next rows; else, and
// when that fails, as above.
void IEConvertPixelRow(const void* src, int srcCode, void* dst, TIOParamsVals* params, int n, int dstCode);
// The row converter the JPEG and TIFF codecs call: IEConvertPixelRow (above) after start-up; an
// application may put its own in its place.
using TIEColorConversionHook = void (*)(const void* src, int srcCode, void* dst, TIOParamsVals* params, int n,
                                        int dstCode);
extern TIEColorConversionHook IEColorConversionHook;
// `rows` rows of n pixels, each `srcStride` / `dstStride` bytes after the one before, converted as
// IEColorConversionHook converts them row by row within one picture (TIEColorJob), with the same
// bytes: the library's own converter
// takes a band of rows per call of the profile's transform (on several threads when it is large),
// an application's hook is called per row. The source rows are never changed.
void IEConvertPixelRows(const void* src, ptrdiff_t srcStride, int srcCode, void* dst, ptrdiff_t dstStride,
                        TIOParamsVals* params, int n, int rows, int dstCode);
// The profile the row converter takes for params (see IEConvertPixelRow), or null when it converts
// without one.
TIEICC* IEInputProfileOf(TIOParamsVals* params);
// For its lifetime, the conversions of this thread belong to one picture of `pixels` pixels
// (TIEICCPicture), and so do the row converter's through params' profile (TIEICC::BeginJob): its
// colours take one road from the first row to the last, through the file's profile or the built-in
// ones. params may be null.
class TIEColorJob {
 public:
  TIEColorJob(TIOParamsVals* params, int64_t pixels);
  ~TIEColorJob();
  TIEColorJob(const TIEColorJob&) = delete;
  TIEColorJob& operator=(const TIEColorJob&) = delete;

 private:
  TIEICCPicture Picture;
  TIEICC* Icc;
};
// n packed CMYK pixels (bytes C, M, Y, K, 255 = no ink) into n B, G, R pixels, a row per call.
void IECMYKRowToRGB(const uint8_t* src, TIERGB* dst, int n);
// `rows` such rows, each `srcStride` / `dstStride` bytes after the one before: large images are
// converted in bands of rows on a few threads, with the same result as row by row within one
// picture (TIEICCPicture). Outside a picture, each call of these and of the single-colour routines
// is a picture of its own: a call of fewer pixels than the grid holds takes the platform's road.
void IECMYKRowsToRGB(const uint8_t* src, ptrdiff_t srcStride, TIERGB* dst, ptrdiff_t dstStride, int n, int rows);
// IECMYKRowsToRGB's conversion of one picture of `pixels` pixels, its rows converted by several
// threads at once (each holding a slot of its own) while the caller goes on: the same bytes as row by
// row within that picture. Taken in the thread that converts the picture's other colours (its
// picture, TIEICCPicture, chooses the road); the slots need the built-in profiles' lock only here.
class TIECMYKRows {
 public:
  TIECMYKRows(int64_t pixels, int slots);
  ~TIECMYKRows();
  TIECMYKRows(const TIECMYKRows&) = delete;
  TIECMYKRows& operator=(const TIECMYKRows&) = delete;
  // The slots Run takes: those asked for, or fewer when the platform gave fewer transforms.
  int Slots() const { return SlotCount; }
  // As IECMYKRowsToRGB, on the thread holding `slot` (0 .. Slots() - 1, one thread at a time each).
  void Run(int slot, const uint8_t* src, ptrdiff_t srcStride, TIERGB* dst, ptrdiff_t dstStride, int n, int rows);

 private:
  std::shared_ptr<TIEICCRows> Rows;  // null: through the formula
  int SlotCount = 1;
};
