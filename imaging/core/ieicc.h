// ICC colour profiles and pixel transforms through the platform's colour-management module
// (mscms.dll, loaded by name on first use).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iedefs.h"

class TIEBitmap;
class TIEStream;
struct TIEColorScratch;
struct TIEColorGrid;

// Pixel layouts of TIEICC::Transform.
enum IEICCFormatCode {
  iccRGB = 0,         // 3 bytes R, G, B
  iccBGR = 1,         // 3 bytes B, G, R (ie24RGB)
  iccCMYKInv = 2,     // 4 bytes C, M, Y, K stored inverted (255 = no ink, ieCMYK)
  iccCMYK = 3,        // 4 bytes C, M, Y, K
  iccLab = 4,         // 3 bytes L, a, b (ieCIELab)
  iccGray = 5,        // 1 byte (ie8g)
  iccRGB48 = 6,       // three 16-bit samples R, G, B (ieRGB48)
  iccRGB48BE = 7,     // three big-endian 16-bit samples
  iccThreeChannel = 8 // 3 bytes of a three-channel space
};

// How TIEICC converts pixels.
enum TIEICCRoad {
  icrGridWhenPaid,  // the grid for a job large enough to pay for it (see TIEICC::BeginJob), else the platform;
                    // without a job, the platform until as many pixels as the grid holds went that way
  icrGrid,          // through the grid from the first pixel
  icrExact          // every pixel through the platform's colour engine
};

// Loads mscms.dll into IEMSCMSHandle on the first call that finds it empty; true when loaded.
bool IELoadMSCMS();
// True while a TIEICC holds a profile open through mscms.dll: the library's shut-down then leaves
// the module loaded, so that the profile can still be closed.
bool IEMSCMSInUse();

class TIEICC {
 public:
  TIEICC();
  ~TIEICC();
  TIEICC(const TIEICC&) = delete;
  TIEICC& operator=(const TIEICC&) = delete;

  // Keeps a copy of the bytes and opens them as a profile; true when the profile is valid.
  bool LoadFromBuffer(const void* data, int64_t length);
  void Assign(const TIEICC* source);
  // The length as 32 bits (unless rawOnly), then the raw bytes.
  void SaveToStream(TIEStream* stream, bool rawOnly);
  // The system sRGB profile, opened by file name; keeps no raw bytes.
  bool LoadSRGB();

  bool IsValid() const { return Profile != nullptr; }
  bool HasTransform() const { return Xform != nullptr; }
  const std::vector<uint8_t>& Raw() const { return RawData; }

  void FreeTransform();
  void FreeProfile();
  void Clear();

  // Converts n pixels of layout inCode at `in` into layout outCode at `out` from this profile to
  // `dest`'s. The prepared transform is kept while inCode, outCode, intent, flags and the
  // destination profile stay the same. Once a transform has converted as many pixels as its grid
  // holds records, it is sampled on a grid (25 points per channel for four input channels, 49 for
  // three, every value for one) and later pixels are interpolated on it (Road chooses otherwise).
  // Into RGB and grey the points are interpolated as light. Between RGB profiles that keeps 8-bit
  // results within a level of the platform's own per-pixel result; from CMYK some 0.15 % of colours
  // are further off, deep cyans (whose red the platform clips) by up to 7 levels; into CMYK some
  // 0.4 %, dark ones by up to 6. icrExact keeps the platform's.
  // The input is never changed. False (and nothing written) without a transform or for a code
  // outside 0..8.
  bool Transform(TIEICC* dest, int inCode, int outCode, int intent, int flags, const void* in, void* out,
                 int n);
  // As Transform for `rows` rows of n pixels, each row `inStride` / `outStride` bytes after the one
  // before. Large images are converted in bands of rows on several threads (through the grid, or
  // each band on a transform of its own); the bytes written are the same as row by row through
  // Transform on a transform in the same state.
  bool TransformRows(TIEICC* dest, int inCode, int outCode, int intent, int flags, const void* in,
                     ptrdiff_t inStride, void* out, ptrdiff_t outStride, int n, int rows);
  // Converts the bitmap in place into `target` (ie8g, ie24RGB, ieCMYK, ieRGB48, ieCIELab) through
  // `dest`; false and the bitmap unchanged for other formats, an empty bitmap, a copy that cannot be
  // allocated, or without a transform.
  bool ConvertBitmap(TIEBitmap* bitmap, TIEPixelFormat target, TIEICC* dest);

  // The conversions until EndJob belong to one picture of `pixels` pixels (above 0). With
  // icrGridWhenPaid the road is then chosen once for all of them: the grid from the first pixel when
  // the picture holds at least as many pixels as the grid holds records, the platform throughout
  // when it holds fewer, so that one colour comes out the same wherever it lies in the picture.
  // Without a job the grid takes over once the transform has converted as many pixels as it holds.
  void BeginJob(int64_t pixels) { JobPixels = pixels > 0 ? pixels : 0; }
  void EndJob() { JobPixels = 0; }

  bool Applied = false;  // a prepared transform was deleted after use
  // When pixels go through the grid (see Transform).
  TIEICCRoad Road = icrGridWhenPaid;
  std::string Copyright;
  std::string Description;

 private:
  void OpenProfile();
  // Makes Xform the transform to `dest` for these codes, keeping the one already made for them.
  bool Prepare(TIEICC* dest, int inCode, int outCode, int intent, int flags);
  void ReadTagTexts();
  // The grid of Xform (prepared for `dest`) when the job pays for it, or without a job once Xform
  // has converted at least as many pixels as the grid holds, counting the `pixels` about to be
  // converted (at once with icrGrid); null while the direct road serves.
  const TIEColorGrid* GridFor(TIEICC* dest, int64_t pixels);

  std::vector<uint8_t> RawData;
  void* Profile = nullptr;
  void* Xform = nullptr;
  int XformIn = -1, XformOut = -1, XformIntent = -1, XformFlags = -1;
  uint64_t ProfileId;        // this object's current profile (see Prepare)
  uint64_t XformDestId = 0;  // the destination profile Xform converts to
  std::unique_ptr<TIEColorScratch> Scratch;  // colour records of the calls on Xform, kept between rows
  std::unique_ptr<TIEColorGrid> Grid;        // Xform sampled (see Transform)
  int64_t XformPixels = 0;                   // pixels converted through Xform so far
  bool GridRefused = false;                  // the platform failed to sample Xform
  int64_t JobPixels = 0;                     // pixels of the current job (0: none, see BeginJob)
};
