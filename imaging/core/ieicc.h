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
struct TIEColorCellRoads;
struct TIEICCRowSlot;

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
  icrGridWhenPaid,  // the grid for a job or picture large enough to pay for it (see TIEICC::BeginJob), else
                    // the platform; outside both, the platform until as many pixels as the grid holds went
                    // that way
  icrGrid,          // through the grid from the first pixel (where the grid passes its check, see Transform)
  icrExact          // every pixel through the platform's colour engine
};

// For its lifetime, the conversions on this thread through any TIEICC that has no job of its own
// (TIEICC::BeginJob) belong to one picture of `pixels` pixels, and take one road as a job of that
// size does. Scopes nest, the innermost counting; `pixels` of 0 or less leaves the enclosing
// picture (if any) in force.
class TIEICCPicture {
 public:
  explicit TIEICCPicture(int64_t pixels);
  ~TIEICCPicture();
  TIEICCPicture(const TIEICCPicture&) = delete;
  TIEICCPicture& operator=(const TIEICCPicture&) = delete;
  // The pixels of the picture open on this thread, 0 when none is.
  static int64_t Current();

 private:
  int64_t Outer;
};

// Forgets the grids kept for later transforms between the same profiles (the library's shut-down
// does); transforms that hold one keep it.
void IEFreeColorGrids();

// Loads mscms.dll into IEMSCMSHandle on the first call that finds it empty; true when loaded.
bool IELoadMSCMS();
// True while a TIEICC holds a profile open through mscms.dll: the library's shut-down then leaves
// the module loaded, so that the profile can still be closed.
bool IEMSCMSInUse();

// Rows through one transform on several threads at once (TIEICC::BeginRows). The grid is shared
// and only read; each slot holds a platform transform and colour records of its own: a job uses
// nothing of the TIEICC that began it while it runs, so it may run outside the lock that guards it.
class TIEICCRows {
 public:
  TIEICCRows();
  ~TIEICCRows();
  TIEICCRows(const TIEICCRows&) = delete;
  TIEICCRows& operator=(const TIEICCRows&) = delete;

  int Slots() const { return int(SlotList.size()); }
  // `rows` rows of n pixels, each `inStride` / `outStride` bytes after the one before, converted by
  // the thread that holds `slot` (0 .. Slots() - 1; one thread at a time on each): the bytes
  // TransformRows writes within the job or picture the job was begun in. False when the platform
  // refuses a row (earlier rows may then be written); a lack of memory for the records is raised.
  bool Run(int slot, const void* in, ptrdiff_t inStride, void* out, ptrdiff_t outStride, int n, int rows);

 private:
  friend class TIEICC;
  int InCode = -1, OutCode = -1, Intent = -1, Flags = -1;
  uint64_t FromId = 0, ToId = 0;  // the profiles' identities (TIEICC::ProfileId)
  std::shared_ptr<const TIEColorGrid> Grid;  // null: every pixel through the slots' transforms
  std::vector<std::unique_ptr<TIEICCRowSlot>> SlotList;
};

class TIEICC {
 public:
  TIEICC();
  ~TIEICC();
  TIEICC(const TIEICC&) = delete;
  TIEICC& operator=(const TIEICC&) = delete;

  // Keeps a copy of the bytes and opens them as a profile; true when the profile is valid.
  bool LoadFromBuffer(const void* data, int64_t length);
  void Assign(const TIEICC* source);
  // Profiles, transforms and settings change places; nothing is opened or copied.
  void Swap(TIEICC& other) noexcept;
  // The length as 32 bits (unless rawOnly), then the raw bytes.
  void SaveToStream(TIEStream* stream, bool rawOnly);
  // The system sRGB profile, opened by file name; keeps no raw bytes.
  bool LoadSRGB();

  bool IsValid() const { return Profile != nullptr; }
  bool HasTransform() const { return Xform != nullptr; }
  // The prepared transform's grid is sampled, passed its check and serves (see Transform).
  bool GridServes() const { return Grid != nullptr; }
  const std::vector<uint8_t>& Raw() const { return RawData; }

  void FreeTransform();
  void FreeProfile();
  void Clear();

  // Converts n pixels of layout inCode at `in` into layout outCode at `out` from this profile to
  // `dest`'s. The prepared transform is kept while inCode, outCode, intent, flags and the
  // destination profile stay the same. Pixels go either through the platform (exact) or through
  // the transform sampled once on a grid (25 points per channel for four input channels, 49 for
  // three, every value for one) and interpolated; Road, the job (BeginJob) or picture
  // (TIEICCPicture) and the pixels converted so far choose (see TIEICCRoad). Sampling costs some
  // 100-150 ms for four channels. Into RGB and grey the points are interpolated as light. A sampled
  // grid serves only when some tens of thousands of colours spread over its input come out within a level of the
  // platform's own per-pixel result; a grid that misses (press profiles into and out of CMYK, whose
  // clipped deep colours bend between the points), or that cannot be sampled (the platform refuses,
  // or there is no memory for it), leaves the transform on the platform's road. Later transforms
  // between the same profiles and layouts take a grid that served without sampling it again, and go
  // to the platform's road without sampling when their grid missed.
  // The input is never changed. False (and nothing written) without a transform or for a code
  // outside 0..8. Without memory for the call's own colour records std::bad_alloc is raised (a grid
  // that cannot be had is no failure: the platform's road serves).
  bool Transform(TIEICC* dest, int inCode, int outCode, int intent, int flags, const void* in, void* out,
                 int n);
  // As Transform for `rows` rows of n pixels, each row `inStride` / `outStride` bytes after the one
  // before. Large images are converted in bands of rows on several threads (through the grid, or
  // each band on a transform of its own); the bytes written are the same as row by row through
  // Transform within the same job or picture (outside both, the pixels counted towards the grid
  // are those of the whole call, so the road may differ from row by row). False when a row could
  // not be converted; earlier rows may then be written. A lack of memory for the records or of a
  // thread for a band is raised, as by Transform.
  bool TransformRows(TIEICC* dest, int inCode, int outCode, int intent, int flags, const void* in,
                     ptrdiff_t inStride, void* out, ptrdiff_t outStride, int n, int rows);
  // A job converting rows from this profile to `dest`'s on up to `slots` threads at once (TIEICCRows),
  // its road chosen as TransformRows chooses it for `pixels` pixels; fewer slots when the platform
  // gives fewer transforms. `reuse`, a job an earlier call returned that no thread holds any more, is
  // taken again (its transforms kept) when it converts the same way. Null without a transform, or
  // when not one slot could be had. A lack of memory is raised.
  std::shared_ptr<TIEICCRows> BeginRows(TIEICC* dest, int inCode, int outCode, int intent, int flags, int64_t pixels,
                                        int slots, std::shared_ptr<TIEICCRows> reuse = nullptr);
  // Converts the bitmap in place into `target` (ie8g, ie24RGB, ieCMYK, ieRGB48, ieCIELab) through
  // `dest`, the whole bitmap a job of its own (BeginJob); false and the bitmap unchanged for other
  // formats, an empty bitmap, a copy that cannot be allocated, a row that cannot be converted, or
  // without a transform.
  bool ConvertBitmap(TIEBitmap* bitmap, TIEPixelFormat target, TIEICC* dest);

  // The conversions until EndJob belong to one picture of `pixels` pixels (above 0). With
  // icrGridWhenPaid the road is then chosen once for all of them: the grid from the first pixel when
  // the picture holds at least as many pixels as the grid holds records (and the grid can be
  // sampled), the platform throughout otherwise, so that one colour comes out the same wherever it
  // lies in the picture. Without a job or picture the grid takes over once the transform has
  // converted as many pixels as it holds.
  // A job of this object's own comes before a picture open on the thread (TIEICCPicture).
  void BeginJob(int64_t pixels) { JobPixels = pixels > 0 ? pixels : 0; }
  void EndJob() { JobPixels = 0; }
  // Conversions now belong to a job of this object's or to a picture open on this thread.
  bool InJob() const { return JobPixels > 0 || TIEICCPicture::Current() > 0; }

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
  // The grid of Xform (prepared for `dest`) when the job or picture pays for it, or outside both once
  // Xform has converted at least as many pixels as the grid holds, counting the `pixels` about to be
  // converted (at once with icrGrid); null while the direct road serves, or when the grid could not
  // be sampled.
  const TIEColorGrid* GridFor(TIEICC* dest, int64_t pixels);

  std::vector<uint8_t> RawData;
  void* Profile = nullptr;
  void* Xform = nullptr;
  int XformIn = -1, XformOut = -1, XformIntent = -1, XformFlags = -1;
  uint64_t ProfileId;        // this object's current profile (see Prepare)
  uint64_t XformDestId = 0;  // the destination profile Xform converts to
  std::unique_ptr<TIEColorScratch> Scratch;  // colour records of the calls on Xform, kept between rows
  // transforms between the same profiles for the other bands of a grid's clipped cells
  std::unique_ptr<TIEColorCellRoads> CellRoads;
  // Xform sampled (see Transform); shared with the remembered grids and other transforms between the
  // same profiles
  std::shared_ptr<const TIEColorGrid> Grid;
  int64_t XformPixels = 0;                   // pixels converted through Xform so far
  // the platform failed to sample Xform, memory for the grid was refused, or the grid missed its check
  bool GridRefused = false;
  int64_t JobPixels = 0;                     // pixels of the current job (0: none, see BeginJob)
};
