/*
 * Reads and writes GIF images as a header (signature, logical screen, optional global colour map)
 * followed by a list of frames, each holding its extensions, a descriptor, an optional local
 * colour map and LZW or run-length coded pixels. TGIFImage owns one TGIFHeader and one
 * TGIFImageList, and every frame and extension keeps a pointer back to its image. Edits that touch
 * what painters read are wrapped in TGIFImage::TFrameChange scopes. Loading reads the header, then
 * frames until the trailer, under a per-load budget that limits pixels allocated beyond what the
 * compressed data could fill. Copying builds a fresh image aside and swaps it in whole; each
 * operation reports progress as starting, running, then ending, with ending reported on failure
 * too.
 */
#include "gifimage.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "gifcolorreduction.h"
#include "gifdecoder.h"
#include "gifencoder.h"
#include "gifextension.h"
#include "gifpainter.h"
#include "uibitmap.h"

TGIFPaletteMode GIFDefaultPaletteMode = gpWebSafe216;
int GIFDefaultPaletteBits = 8;
TGIFDitherStyle GIFDefaultDitherStyle = gdNearest;
TGIFCompression GIFDefaultCompression = gifLZW;
ui::TThreadPriority GIFDefaultThreadPriority = ui::tpNormal;
int GIFDefaultAnimationSpeed = 100;
bool GIFBuildBitmapsOnLoad = false;
bool GIFOptimizeOnStore = false;

namespace {

// Block introducers: ',' starts an image descriptor, '!' an extension and ';' ends the stream.
const uint8_t kImageSeparator = ',';
const uint8_t kExtensionIntroducer = '!';
const uint8_t kTrailer = ';';
// Descriptor layout, as written below: separator, then left, top, width and height as 16-bit
// little-endian values, then the packed byte.
const size_t kDescriptorSize = 10;
// Logical screen layout: width and height (16-bit little-endian), packed byte, background index,
// aspect ratio.
const size_t kScreenSize = 7;
// The most pixels one byte of LZW data can stand for: a 12-bit code names a string of at most 4096
// pixels. A frame larger than its data could ever fill is refused before anything is allocated.
const uint64_t kMaxPixelsPerDataByte = 4096;
// Pixels that one load may allocate beyond what the frames' data can fill: a truncated file keeps
// its cut frame, but many frames of little data cannot claim much memory each.
const uint64_t kMaxUnbackedPixels = 1 << 20;
// Colours of a 24-bit picture remembered while it becomes a frame, searched from the last hit.
const int kRecentColors = 8;

// Used after a block introducer has been read to peek at it, so that the next reader sees that
// byte again.
void StepBack(TGIFByteStream& stream) { stream.SetPosition(stream.Position() - 1); }

// Stray zero bytes between blocks are passed over; the result is the first non-zero byte, or a
// negative value at the end of the stream.
int ReadSkippingZeros(TGIFByteStream& stream) {
  int b;
  do b = ReadStreamByte(stream);
  while (b == 0);
  return b;
}

}  // namespace

// --- items ---

void TGIFItem::ReportWarning(const std::string& message) {
  // Warnings go through the owning image with severity 1; an item without an image drops them.
  if (image_) image_->ReportWarning(this, 1, message);
}

void TGIFItem::WriteToFile(const std::wstring& fileName) {
  // Commit runs only after SaveToStream returns, so it is skipped when saving throws.
  TGIFFileStream file(fileName, TGIFFileStream::Mode::Create);
  SaveToStream(file);
  file.Commit();
}

void TGIFItem::ReadFromFile(const std::wstring& fileName) {
  TGIFFileStream file(fileName, TGIFFileStream::Mode::Read);
  LoadFromStream(file);
}

// --- header ---

void TGIFHeader::Assign(const TGIFHeader& source) {
  // One change scope covers both the screen and the colour map copy.
  TGIFImage::TFrameChange change(Image());
  screen_ = source.screen_;
  colorMap_.Assign(source.colorMap_);
}

void TGIFHeader::Assign(const TGIFColorMap& map) {
  TGIFImage::TFrameChange change(Image());
  // The colours are taken before the header clears: the map may be the header's own.
  TGIFPalette colors = map.Entries();
  // The sort flag is kept along with the colours and handed back through SwapEntries.
  bool sorted = map.Sorted();
  Clear();
  colorMap_.SwapEntries(colors, sorted);
  // The change is announced once, after the cleared map has received the saved entries.
  colorMap_.NotifyChange();
}

void TGIFHeader::Clear() {
  TGIFImage::TFrameChange change(Image());
  screen_ = TGIFLogicalScreen();
  colorMap_.Clear();
}

// Packed byte: bits 4-6 hold the largest bits any map needs minus 1, bit 7 marks a global table,
// bit 3 its sort and bits 0-2 its size as bits minus 1. Example: an unsorted 16-colour global map
// (4 bits) in an image whose widest map needs 8 bits gives (7 << 4) | 0x80 | 3 = 0xF3.
void TGIFHeader::Prepare() {
  const int globalBits = colorMap_.BitsNeeded();
  const int maxBits = Image() ? Image()->BitsPerPixel() : globalBits;
  uint8_t packed = uint8_t(((maxBits - 1) & 7) << 4);
  if (colorMap_.Count() > 0) {
    packed |= 0x80;
    if (colorMap_.Sorted()) packed |= 0x08;
    packed |= uint8_t((globalBits - 1) & 7);
  } else {
    // Without a global table the size bits repeat the colour resolution.
    packed |= uint8_t((maxBits - 1) & 7);
  }
  screen_.Packed = packed;
}

void TGIFHeader::SaveToStream(TGIFByteStream& stream) {
  // RequiredVersion is 0 for an image with no frames, so such an image is refused here; 1 writes
  // "GIF87a" and 2 "GIF89a".
  const int version = Image() ? Image()->RequiredVersion() : 1;
  if (version == 0) RaiseGIFError("Unsupported GIF version");
  stream.Write(version == 1 ? "GIF87a" : "GIF89a", 6);
  // Prepare runs before the screen is written so that the packed byte matches the current colour
  // map.
  Prepare();
  uint8_t s[kScreenSize];
  WriteU16LE(s, screen_.Width);
  WriteU16LE(s + 2, screen_.Height);
  s[4] = screen_.Packed;
  s[5] = screen_.BackgroundIndex;
  s[6] = screen_.AspectRatio;
  stream.Write(s, kScreenSize);
  // The global table is written only when Prepare set bit 7, that is when the map has colours.
  if (screen_.Packed & 0x80) colorMap_.WriteTable(stream);
}

void TGIFHeader::LoadFromStream(TGIFByteStream& stream) {
  const uint64_t start = stream.Position();
  // Only the first three letters are compared, without regard to case; the version letters are not
  // checked.
  auto isGif = [](const uint8_t* sig) {
    return std::toupper(sig[0]) == 'G' && std::toupper(sig[1]) == 'I' && std::toupper(sig[2]) == 'F';
  };
  uint8_t sig[6];
  ReadStreamExact(stream, sig, 6);
  if (!isGif(sig)) {
    // Some files carry a 4-byte prefix before the signature.
    stream.SetPosition(start + 4);
    ReadStreamExact(stream, sig, 6);
    if (!isGif(sig)) RaiseGIFError("Invalid GIF signature");
  }
  uint8_t s[kScreenSize];
  ReadStreamExact(stream, s, kScreenSize);
  screen_.Width = ReadU16LE(s);
  screen_.Height = ReadU16LE(s + 2);
  screen_.Packed = s[4];
  screen_.BackgroundIndex = s[5];
  screen_.AspectRatio = s[6];
  // The table holds 2 << (packed & 7) entries: size bits 3 give 16 colours, 7 give 256.
  if (screen_.Packed & 0x80)
    colorMap_.ReadEntries(stream, 2 << (screen_.Packed & 7));
  else
    colorMap_.Clear();
}

// --- frame ---

TGIFSubImage::TGIFSubImage(TGIFImage* image) : TGIFItem(image), colorMap_(this) {}

TGIFSubImage::~TGIFSubImage() {
  // A listed frame goes within its list's frame change, and no painter reads an unlisted one: its
  // control extension goes without halting the image's painters.
  graphicControl_ = nullptr;
  extensions_.clear();
  // Palettes made from this frame are let go with it.
  DropPalette();
}

void TGIFSubImage::Clear() {
  TGIFImage::TFrameChange change(ChangedImage());
  extensions_.clear();
  colorMap_.Clear();
  DropPalette();
  pixels_.clear();
  // shrink_to_fit gives the pixel memory back, not just the size.
  pixels_.shrink_to_fit();
  descriptor_.Width = descriptor_.Height = 0;
  transparent_ = false;
  graphicControl_ = nullptr;
}

void TGIFSubImage::SetFrameBounds(int left, int top, int width, int height) {
  // The descriptor holds 16-bit values: bounds beyond them are refused, not cut to other bounds.
  for (int v : {left, top, width, height})
    if (v < 0 || v > 0xFFFF) RaiseGIFError("Invalid image dimensions");
  TGIFImage::TFrameChange change(ChangedImage());
  // Pixels are reallocated (zeroed) only when the size changes; moving a frame keeps them.
  const bool resized = width != descriptor_.Width || height != descriptor_.Height;
  descriptor_.Left = uint16_t(left);
  descriptor_.Top = uint16_t(top);
  descriptor_.Width = uint16_t(width);
  descriptor_.Height = uint16_t(height);
  if (resized) AllocPixels();
  TGIFImage* image = Image();
  if (!image) return;
  TGIFLogicalScreen& screen = image->Header().Screen();
  // Edges are clamped to 0xFFFF to fit the screen's 16-bit fields: left 65000 with width 1000
  // gives 65535. The screen then grows to cover the frame; a screen of width or height 0 grows
  // with only the size warning.
  const int right = std::min(0xFFFF, Left() + Width()), bottom = std::min(0xFFFF, Top() + Height());
  if (right > screen.Width) {
    if (screen.Width != 0) ReportWarning("Image width too small for contained frames");
    screen.Width = uint16_t(right);
    ReportWarning("Image exceeds Logical Screen size");
  }
  if (bottom > screen.Height) {
    if (screen.Height != 0) ReportWarning("Image height too small for contained frames");
    screen.Height = uint16_t(bottom);
    ReportWarning("Image exceeds Logical Screen size");
  }
}

// A frame with zero width or height counts as empty even when it has a buffer.
bool TGIFSubImage::Empty() const { return pixels_.empty() || Width() == 0 || Height() == 0; }

void TGIFSubImage::AllocPixels() {
  // Painters look at whether a frame has pixels on their own threads.
  TGIFImage::TFrameChange change(ChangedImage());
  // The old buffer is freed before the new one is made, so both never exist at once.
  pixels_.clear();
  pixels_.shrink_to_fit();
  const uint64_t n = uint64_t(Width()) * uint64_t(Height());
  // The product is taken in 64 bits so that 65535 x 65535 cannot wrap before the limit check.
  if (n > TGIFImage::kMaxFramePixels) RaiseGIFError("Image dimensions too large");
  pixels_.assign(size_t(n), 0);
}

uint8_t* TGIFSubImage::PixelRow(int y) {
  if (y < 0 || y >= Height()) RaiseGIFError("Invalid pixel coordinates");
  // Pixels are allocated on first access; a frame of zero width allocates none and is refused just
  // below.
  if (pixels_.empty()) AllocPixels();
  if (pixels_.empty()) RaiseGIFError("Image is empty");
  CheckPixels();
  return pixels_.data() + size_t(y) * size_t(Width());
}

void TGIFSubImage::CheckPixels() const {
  // An empty buffer passes; only a non-empty one shorter than width x height is refused.
  if (!pixels_.empty() && pixels_.size() < size_t(Width()) * size_t(Height()))
    RaiseGIFError("Pixel data shorter than the frame");
}

uint8_t TGIFSubImage::PixelAt(int x, int y) {
  if (x < 0 || x >= Width()) RaiseGIFError("Invalid pixel coordinates");
  return PixelRow(y)[x];
}

// The local map wins when it has colours, then the image's global map if it has any, and otherwise
// the empty local map is returned.
TGIFColorMap& TGIFSubImage::ActiveColorMap() {
  if (colorMap_.Count() > 0) return colorMap_;
  if (Image() && Image()->GlobalColorMap().Count() > 0) return Image()->GlobalColorMap();
  return colorMap_;
}

// A sorted local map or any extension needs GIF89a (version 2); otherwise GIF87a (version 1) is
// enough.
int TGIFSubImage::RequiredVersion() const { return colorMap_.Sorted() || !extensions_.empty() ? 2 : 1; }

void TGIFSubImage::SetInterlaced(bool on) {
  // Bit 0x40 of the descriptor's packed byte is the interlace flag; the other bits are kept.
  descriptor_.Packed = uint8_t((descriptor_.Packed & ~0x40) | (on ? 0x40 : 0));
}

// The frame owns the extension; the returned pointer stays valid while it is listed.
TGIFExtension* TGIFSubImage::AddExtension(std::unique_ptr<TGIFExtension> extension) {
  TGIFImage::TFrameChange change(PaintedImage());
  extensions_.push_back(std::move(extension));
  return extensions_.back().get();
}

void TGIFSubImage::RemoveExtension(TGIFExtension* extension) {
  TGIFImage::TFrameChange change(PaintedImage());
  // An extension not in the list is ignored.
  auto it = std::find_if(extensions_.begin(), extensions_.end(),
                         [&](const std::unique_ptr<TGIFExtension>& e) { return e.get() == extension; });
  if (it != extensions_.end()) extensions_.erase(it);
}

void TGIFSubImage::Assign(const TGIFSubImage& source) {
  // Self-assignment returns at once; Clear would otherwise wipe the source.
  if (&source == this) return;
  TGIFImage::TFrameChange change(ChangedImage());
  Clear();
  // An empty source leaves this frame cleared.
  if (source.Empty()) return;
  descriptor_ = source.descriptor_;
  transparent_ = source.transparent_;
  pixels_ = source.pixels_;
  colorMap_.Assign(source.colorMap_);
  TGIFMemoryStream buffer;
  // Extensions are copied by writing them to a memory buffer and loading them back, so each copy
  // is a new object bound to this frame.
  for (const auto& extension : source.extensions_) extension->SaveToStream(buffer);
  buffer.SetPosition(0);
  LoadExtensions(buffer);
}

// 1-, 4- and 8-bit sources are copied index for index with their palette; any other depth is first
// reduced to a paletted bitmap with the image's conversion settings. A mask the source gives is
// then applied as transparency.
void TGIFSubImage::Assign(const TGIFPixelSource& source) {
  TGIFImage::TFrameChange change(ChangedImage());
  Clear();
  if (source.Width() <= 0 || source.Height() <= 0) return;
  // Sizes beyond the descriptor's 16-bit fields are refused before any bound is set.
  if (source.Width() > 0xFFFF || source.Height() > 0xFFFF) RaiseGIFError("Invalid image dimensions");
  SetFrameBounds(0, 0, source.Width(), source.Height());
  const int bits = source.BitsPerPixel();
  if (bits == 1 || bits == 4 || bits == 8) {
    CopyPixels(source, 32);
  } else {
    TGIFImage* image = Image();
    // A default image is built only to supply conversion settings when the frame has no image.
    TGIFImage defaults;
    TGIFImage& settings = image ? *image : defaults;
    const TGIFPalette* given = settings.GivenPalette.empty() ? nullptr : &settings.GivenPalette;
    std::unique_ptr<TGIFBitmap> reduced = MakePalettedBitmap(
        source, settings.PaletteMode, settings.DitherStyle, settings.PaletteBits(), given);
    // An unusable palette mode or dither style leaves the frame blank (index 0, no colour map).
    if (!reduced->Empty()) CopyPixels(*reduced, 32);
  }
  // A non-null first mask row is how a source shows that it has a mask.
  if (source.MaskRow(0)) {
    // The mask is gathered into one buffer of Width() bytes per row, the stride
    // AddTransparencyMask is given.
    std::vector<uint8_t> mask(pixels_.size());
    for (int y = 0; y < Height(); ++y) std::memcpy(&mask[size_t(y) * size_t(Width())], source.MaskRow(y), size_t(Width()));
    AddTransparencyMask(mask.data(), size_t(Width()));
  }
}

void TGIFSubImage::CopyPixels(const TGIFPixelSource& picture, int reportEveryRows) {
  TGIFImage* image = Image();
  // Progress brackets the copy: psStarting, psRunning every reportEveryRows rows, then psEnding at
  // 100, or at 0 when copying throws.
  if (image) image->ReportProgress(ui::psStarting, 0, false, "Converting...");
  try {
    CopyPixelRows(picture, reportEveryRows);
  } catch (...) {
    // Every work begun is finished, also when it fails.
    if (image) image->ReportProgress(ui::psEnding, 0, false, "Converting...");
    throw;
  }
  if (image) image->ReportProgress(ui::psEnding, 100, false, "Converting...");
}

void TGIFSubImage::CopyPixelRows(const TGIFPixelSource& picture, int reportEveryRows) {
  TGIFImage* image = Image();
  const int bits = picture.BitsPerPixel();
  const int w = Width(), h = Height();
  // Paletted sources bring their palette as the colour map; 24-bit sources build the map colour by
  // colour below.
  if (bits != 24) colorMap_.LoadFromPalette(picture.Palette());
  uint32_t recent[kRecentColors];
  uint8_t recentIndex[kRecentColors];
  int recentCount = 0, lastHit = 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = picture.Row(y);
    uint8_t* d = pixels_.data() + size_t(y) * size_t(w);
    switch (bits) {
      case 8: std::memcpy(d, s, size_t(w)); break;
      case 4:
        // Two pixels per byte, high nibble first: byte 0xAB gives 0xA at even x and 0xB at odd x.
        for (int x = 0; x < w; ++x) d[x] = uint8_t((s[x >> 1] >> ((x & 1) ? 0 : 4)) & 15);
        break;
      case 1:
        // Eight pixels per byte, most significant bit first: byte 0x80 gives 1 at x = 0 and 0 at x
        // = 1..7.
        for (int x = 0; x < w; ++x) d[x] = uint8_t((s[x >> 3] >> (7 - (x & 7))) & 1);
        break;
      default:
        for (int x = 0; x < w; ++x) {
          // Each pixel is three bytes, and the third of them is passed to GIFColorValue first.
          const uint32_t c = GIFColorValue(s[3 * x + 2], s[3 * x + 1], s[3 * x]);
          int found = -1;
          // The ring of recent colours is searched backwards from the last hit, so a run of one
          // colour costs one compare.
          for (int k = 0; k < recentCount && found < 0; ++k) {
            const int slot = (lastHit - k + kRecentColors) % kRecentColors;
            if (recent[slot] == c) found = slot;
          }
          if (found >= 0) {
            lastHit = found;
          } else {
            // A miss takes the slot after the last hit. Example: colours A, B, A fill slots 1 and
            // 2, the second A hits slot 1, and the next new colour then overwrites slot 2, which
            // held B.
            lastHit = (lastHit + 1) % kRecentColors;
            recent[lastHit] = c;
            recentIndex[lastHit] = uint8_t(colorMap_.FindOrAppend(c));
            recentCount = std::min(recentCount + 1, kRecentColors);
          }
          d[x] = recentIndex[lastHit];
        }
    }
    // Progress is computed in 64 bits: row 32 of 128 reports 25.
    if (image && (y + 1) % reportEveryRows == 0)
      image->ReportProgress(ui::psRunning, int((y + 1) * 100LL / h), false, "Converting...");
  }
}

void TGIFSubImage::AddTransparencyMask(const uint8_t* mask, size_t stride) {
  // Width x height pixels are marked below: pixels a caller cut short are refused before the map
  // changes, and a frame without pixels has nothing to mark.
  CheckPixels();
  if (Empty()) return;
  TGIFImage::TFrameChange change(ChangedImage());
  // The map is sorted by use before the transparent colour is appended.
  colorMap_.SortByUse();
  const int count = colorMap_.Count();
  // The transparent entry must get an index that fits a byte, so a map with 0 or 256 colours is
  // left as it is.
  if (count < 1 || count > 255) return;
  const int index = colorMap_.AppendColor(0);
  bool any = false;
  for (int y = 0; y < Height(); ++y) {
    const uint8_t* m = mask + size_t(y) * stride;
    uint8_t* row = pixels_.data() + size_t(y) * size_t(Width());
    for (int x = 0; x < Width(); ++x)
      if (m[x]) {
        row[x] = uint8_t(index);
        any = true;
      }
  }
  // A mask with no set pixel takes its colour back and adds no control extension; the map stays
  // sorted by use.
  if (!any) {
    colorMap_.RemoveColor(index);
    return;
  }
  // Transparency is recorded as a graphic control extension naming the appended index.
  auto gce = std::make_unique<TGIFGraphicControlExtension>(this);
  gce->SetTransparent(true);
  gce->SetTransparentColorIndex(index);
  AddExtension(std::move(gce));
}

// Bytes of image data in the sub-blocks after the code size byte (what the stream holds of them).
static uint64_t MeasureImageData(TGIFByteStream& stream) {
  const uint64_t start = stream.Position();
  uint64_t total = 0;
  // The code size byte is skipped; sub-block lengths are summed up to the zero terminator or the
  // stream's end, and each length is clamped to the bytes left, so a cut last block counts only
  // what is present.
  if (ReadStreamByte(stream) >= 0) {
    for (int n = ReadStreamByte(stream); n > 0; n = ReadStreamByte(stream)) {
      const uint64_t present = std::min<uint64_t>(uint64_t(n), stream.Remaining());
      total += present;
      stream.SetPosition(stream.Position() + present);
    }
  }
  // The position is restored so that decoding starts at the code size byte.
  stream.SetPosition(start);
  return total;
}

void TGIFSubImage::DecodePixels(TGIFByteStream& stream) {
  // Painters read the pixels on their own threads.
  TGIFImage::TFrameChange change(ChangedImage());
  const uint64_t n = uint64_t(Width()) * uint64_t(Height());
  if (n > TGIFImage::kMaxFramePixels) RaiseGIFError("Image dimensions exceed the data");
  // Example: a 1000 x 1000 frame with 100 data bytes is backed for 409,600 pixels; its other
  // 590,400 come out of the load's budget of 1,048,576, leaving 458,176 for later frames.
  const uint64_t backed = MeasureImageData(stream) * kMaxPixelsPerDataByte;
  if (n > backed) {
    uint64_t ownBudget = kMaxUnbackedPixels;
    // A frame without an image draws on a fresh local budget each time.
    uint64_t& budget = Image() ? Image()->unbackedPixelBudget_ : ownBudget;
    if (n - backed > budget) RaiseGIFError("Image dimensions exceed the data");
    budget -= n - backed;
  }
  pixels_.assign(size_t(n), 0);
  // Pixels a cut frame never receives keep the transparent index instead of 0.
  if (transparent_ && graphicControl_)
    std::fill(pixels_.begin(), pixels_.end(), uint8_t(graphicControl_->TransparentColorIndex()));
  const int codeSize = ReadStreamByte(stream);
  if (codeSize < 0) {
    ReportWarning("Premature end of data");
    return;
  }
  // A code size outside 1..kMaxCodeSize leaves the frame blank; its sub-blocks are skipped so the
  // stream stays at the next block.
  if (codeSize < 1 || codeSize > TGIFDecoder::kMaxCodeSize) {
    ReportWarning("Invalid GIF data");
    if (!SkipSubBlocks(stream)) ReportWarning("Premature end of data");
    return;
  }
  auto decoder = std::make_unique<TGIFDecoder>(stream, codeSize, [this](const std::string& m) { ReportWarning(m); });
  const int w = Width(), h = Height();
  bool complete = true;
  if (!Interlaced()) {
    // Codes fill the frame in order; the first negative value ends decoding and leaves the rest as
    // filled above.
    for (size_t i = 0; i < pixels_.size(); ++i) {
      const int v = decoder->NextValue();
      if (v < 0) {
        complete = false;
        break;
      }
      pixels_[i] = uint8_t(v);
    }
  } else {
    // Rows go in four passes: every 8th from 0, every 8th from 4, every 4th from 2, every 2nd from
    // 1. For height 5 the order is 0, 4, 2, 1, 3; the inner while passes over any pass with no
    // rows.
    int y = 0, pass = 0, step = 8;
    for (int r = 0; r < h && complete && y < h; ++r) {
      uint8_t* row = pixels_.data() + size_t(y) * size_t(w);
      for (int x = 0; x < w; ++x) {
        const int v = decoder->NextValue();
        if (v < 0) {
          complete = false;
          break;
        }
        row[x] = uint8_t(v);
      }
      y += step;
      while (y >= h && pass < 3) {
        if (pass > 0) step /= 2;
        ++pass;
        y = step / 2;
      }
    }
  }
  // One value past the pixels is read, then the rest of the data is skipped so the stream ends
  // after the frame's terminator.
  if (complete) decoder->NextValue();  // normally the end code
  decoder->SkipRest();
}

void TGIFSubImage::EncodePixels(TGIFByteStream& stream) {
  CheckPixels();
  int bits, colors;
  // Without a local map the width comes from the image's widest map, and a frame without an image
  // gets 0 bits.
  if (colorMap_.Count() > 0) {
    bits = colorMap_.BitsNeeded();
    colors = colorMap_.Count();
  } else {
    bits = Image() ? Image()->BitsPerPixel() : 0;
    colors = 1 << bits;
  }
  std::unique_ptr<TGIFEncoder> encoder;
  // Run-length coding is used only when the image asks for it; LZW is the default.
  if (Image() && Image()->Compression == gifRunLength)
    encoder = std::make_unique<TRLEEncoder>();
  else
    encoder = std::make_unique<TLZWEncoder>();
  // An empty buffer is passed as null.
  encoder->Encode(stream, bits, colors, pixels_.empty() ? nullptr : pixels_.data(), Interlaced(), Height(), Width());
}

void TGIFSubImage::SaveToStream(TGIFByteStream& stream) {
  // A short buffer is refused before any block of this frame is written.
  CheckPixels();  // before any of the frame's blocks is written
  // Extensions are written even for an empty frame; the descriptor and pixels only for a frame
  // with pixels.
  for (const auto& extension : extensions_) extension->SaveToStream(stream);
  if (Empty()) return;
  // With a local map, the low bits hold its size as bits minus 1, 0x80 marks the table and 0x20
  // its sort.
  if (colorMap_.Count() > 0)
    descriptor_.Packed = uint8_t(((colorMap_.BitsNeeded() - 1) & 7) | 0x80 | (colorMap_.Sorted() ? 0x20 : 0));
  else
    descriptor_.Packed &= 0x40 | 0x10 | 0x08;
  uint8_t d[kDescriptorSize];
  d[0] = descriptor_.Separator;
  WriteU16LE(d + 1, descriptor_.Left);
  WriteU16LE(d + 3, descriptor_.Top);
  WriteU16LE(d + 5, descriptor_.Width);
  WriteU16LE(d + 7, descriptor_.Height);
  d[9] = descriptor_.Packed;
  stream.Write(d, kDescriptorSize);
  if (colorMap_.Count() > 0) colorMap_.WriteTable(stream);
  EncodePixels(stream);
}

// Rebinds the frame and its extensions, then grows the new image's screen to cover the frame
// without any warning, each edge clamped to 0xFFFF.
void TGIFSubImage::MoveToImage(TGIFImage* image) noexcept {
  TGIFItem::image_ = image;
  for (const auto& extension : extensions_) extension->TGIFItem::image_ = image;
  // Made with the other image's drawing options.
  DropPalette();
  if (!image) return;
  TGIFLogicalScreen& screen = image->Header().Screen();
  screen.Width = uint16_t(std::max<int>(screen.Width, std::min(0xFFFF, Left() + Width())));
  screen.Height = uint16_t(std::max<int>(screen.Height, std::min(0xFFFF, Top() + Height())));
}

void TGIFSubImage::LoadExtensions(TGIFByteStream& stream) {
  int b = ReadStreamByte(stream);
  // Extension blocks are read until an image separator, a trailer or the end of the stream.
  while (b >= 0 && b != kImageSeparator && b != kTrailer) {
    if (b != kExtensionIntroducer) {
      // Any other byte ends the list with a warning; like a separator or trailer, it is stepped
      // back for the caller.
      ReportWarning("Invalid extension introducer");
      break;
    }
    StepBack(stream);
    std::unique_ptr<TGIFExtension> extension = CreateExtensionFor(stream, this);
    // An unrecognised extension label aborts the load.
    if (!extension) RaiseGIFError("Unknown extension type");
    extension->LoadFromStream(stream);
    AddExtension(std::move(extension));
    b = ReadStreamByte(stream);
  }
  if (b >= 0) StepBack(stream);
}

void TGIFSubImage::LoadFromStream(TGIFByteStream& stream) {
  TGIFImage::TFrameChange change(ChangedImage());
  Clear();
  descriptor_ = TGIFImageDescriptor();
  LoadExtensions(stream);
  const int next = ReadStreamByte(stream);
  // A trailer, a zero or the end right after the extensions gives a frame of extensions only, with
  // no descriptor or pixels; the byte is left for the list.
  if (next < 0 || next == kTrailer || next == 0) {
    if (next >= 0) StepBack(stream);
    return;
  }
  StepBack(stream);
  uint8_t d[kDescriptorSize];
  ReadStreamExact(stream, d, kDescriptorSize);
  descriptor_.Separator = d[0];
  descriptor_.Left = ReadU16LE(d + 1);
  descriptor_.Top = ReadU16LE(d + 3);
  descriptor_.Width = ReadU16LE(d + 5);
  descriptor_.Height = ReadU16LE(d + 7);
  descriptor_.Packed = d[9];
  // A zero size in the descriptor is replaced by the screen size of the image, or 0 without one.
  if (descriptor_.Width == 0 || descriptor_.Height == 0) {
    descriptor_.Width = uint16_t(Image() ? Image()->Width() : 0);
    descriptor_.Height = uint16_t(Image() ? Image()->Height() : 0);
    ReportWarning("Image exceeds Logical Screen size");
  }
  // The local table holds 2 << (packed & 7) entries, as for the global one.
  if (descriptor_.Packed & 0x80) colorMap_.ReadEntries(stream, 2 << (descriptor_.Packed & 7));
  DecodePixels(stream);
}

// --- frame list ---

int TGIFImageList::Add(std::unique_ptr<TGIFSubImage> frame) {
  if (!frame) RaiseGIFError("Object type not supported for operation");
  TGIFImage::TFrameChange change(image_);
  // Capacity is reserved before the frame is rebound, so the push_back that follows does not need
  // to allocate.
  items_.reserve(items_.size() + 1);
  if (frame->Image() != image_) frame->MoveToImage(image_);
  items_.push_back(std::move(frame));
  items_.back()->listedIn_ = image_;
  // The new frame's index is the last one.
  return Count() - 1;
}

void TGIFImageList::Delete(int index) {
  if (index < 0 || index >= Count()) RaiseGIFError("Invalid frame index");
  TGIFImage::TFrameChange change(image_);
  items_.erase(items_.begin() + index);
}

void TGIFImageList::SwapFrames(std::vector<std::unique_ptr<TGIFSubImage>>& frames) noexcept {
  // The frames taken in are rebound to this image and marked listed; the ones handed out are
  // marked unlisted.
  items_.swap(frames);
  for (auto& frame : items_) {
    if (frame->Image() != image_) frame->MoveToImage(image_);
    frame->listedIn_ = image_;
  }
  for (auto& frame : frames) frame->listedIn_ = nullptr;
}

void TGIFImageList::Clear() {
  TGIFImage::TFrameChange change(image_);
  items_.clear();
}

void TGIFImageList::SaveToStream(TGIFByteStream& stream) {
  for (int i = 0; i < Count(); ++i) {
    items_[size_t(i)]->SaveToStream(stream);
    // Progress after frame i of n is (i + 1) * 100 / n.
    image_->ReportProgress(ui::psRunning, (i + 1) * 100 / Count(), false, "Saving...");
  }
}

void TGIFImageList::LoadFromStream(TGIFByteStream& stream) {
  int b = ReadSkippingZeros(stream);
  while (b >= 0 && b != kTrailer) {
    if (b != kExtensionIntroducer && b != kImageSeparator) {
      // An unknown block byte ends the frame list with a warning and is left in the stream for the
      // image's trailer check.
      image_->ReportWarning(this, 1, "Unknown GIF block type");
      StepBack(stream);
      return;
    }
    StepBack(stream);
    auto frame = std::make_unique<TGIFSubImage>(image_);
    frame->LoadFromStream(stream);
    Add(std::move(frame));
    // Frames draw from their pixels; the one picture kept ready is the still one, made of frame 0.
    if (GIFBuildBitmapsOnLoad && Count() == 1 && image_->PaintableScreen()) image_->CompositeBitmap();
    // Progress is the stream position as a share of its size, or 100 for a stream of size 0.
    const uint64_t size = stream.Size();
    image_->ReportProgress(ui::psRunning, size ? int(stream.Position() * 100 / size) : 100, GIFBuildBitmapsOnLoad,
                           "Loading...");
    b = ReadSkippingZeros(stream);
  }
  // The trailer is left for TGIFImage::LoadFromStream to read and check.
  if (b == kTrailer) StepBack(stream);
}

// --- image ---

TGIFImage::TGIFImage() : header_(this), images_(this) { Clear(); }

TGIFImage::~TGIFImage() {
  // Painters are stopped before the frames and bitmaps they read are freed.
  StopPainters(true);
  *alive_ = false;
  // What is left are painters whose event handler frees the image (or a synchronous one up the
  // stack): they are stopped already and let go of the image here, under their list's lock.
  {
    ui::TList* list = painters_->LockList();
    for (int i = 0; i < list->Count(); ++i) static_cast<TGIFPainter*>(list->Get(i))->Detach();
    list->Clear();
    painters_->UnlockList();
  }
  drawPainter_ = nullptr;
  images_.Clear();
  ui::FreeAndNil(composite_);
  ui::FreeAndNil(retiredComposite_);
  ui::FreeAndNil(animation_);
  DropPalettes();
}

void TGIFImage::Clear() {
  TFrameChange change(*this);
  images_.Clear();
  header_.Clear();
  header_.Prepare();
}

void TGIFImage::SetWidth(int width) {
  // The logical screen holds 16-bit values: a width beyond them is refused, not cut to another one.
  if (width < 0 || width > 0xFFFF) RaiseGIFError("Invalid image dimensions");
  // Every frame must fit within the new width before anything changes; a width below any frame's
  // right edge is refused.
  for (int i = 0; i < images_.Count(); ++i)
    if (images_[i].Left() + images_[i].Width() > width) RaiseGIFError("Image width too small for contained frames");
  if (width == Width()) return;
  {
    TFrameChange change(*this);
    header_.Screen().Width = uint16_t(width);
  }
  // Changed runs after the change scope has closed.
  Changed();
}

void TGIFImage::SetHeight(int height) {
  if (height < 0 || height > 0xFFFF) RaiseGIFError("Invalid image dimensions");
  // As for the width: the new height must cover each frame's bottom edge.
  for (int i = 0; i < images_.Count(); ++i)
    if (images_[i].Top() + images_[i].Height() > height) RaiseGIFError("Image height too small for contained frames");
  if (height == Height()) return;
  {
    TFrameChange change(*this);
    header_.Screen().Height = uint16_t(height);
  }
  Changed();
}

uint32_t TGIFImage::BackgroundColor() { return GlobalColorMap().ColorAt(header_.Screen().BackgroundIndex); }

int TGIFImage::RequiredVersion() const {
  int version = 0;
  // The highest frame version wins, and the loop stops once it reaches 2; an image without frames
  // gives 0.
  for (int i = 0; i < images_.Count() && version < 2; ++i) version = std::max(version, images_[i].RequiredVersion());
  return version;
}

// Bits are the widest need of the global map and every local map.
int TGIFImage::BitsPerPixel() {
  int bits = GlobalColorMap().BitsNeeded();
  for (int i = 0; i < images_.Count(); ++i) bits = std::max(bits, images_[i].ColorMap().BitsNeeded());
  return bits;
}

int TGIFImage::AddFrame(std::unique_ptr<TGIFSubImage> frame) {
  const int index = images_.Add(std::move(frame));
  Changed();
  return index;
}

int TGIFImage::AddFrame(const TGIFPixelSource& picture) { return AddFrameFrom(picture); }

void TGIFImage::Assign(const TGIFImage& source) {
  if (&source == this) return;
  TFrameChange change(*this);
  // While the frames are copied the source's handlers hear of it; the copy's own come back after, on
  // every road.
  struct THandlers {
    TGIFImage& image;
    TGIFWarningEvent warning;
    ui::TProgressEvent progress;
    ~THandlers() {
      image.WarningEvent.swap(warning);
      image.OnProgress = std::move(progress);
    }
  } own{*this, source.WarningEvent, source.OnProgress};
  // The swaps put the source's handlers on this image and park this image's own in `own`, whose
  // destructor puts them back.
  WarningEvent.swap(own.warning);
  std::swap(OnProgress, own.progress);
  // The copy is built aside and swapped in whole: a copy refused part-way leaves the image as it was.
  TGIFImage fresh;
  ReportProgress(ui::psStarting, 0, false, "Copying...");
  try {
    // The fresh image takes this image's conversion settings and forwards its progress and
    // warnings through this image.
    AdoptConversion(fresh);
    fresh.header_.Assign(source.header_);
    const int count = source.images_.Count();
    for (int i = 0; i < count; ++i) {
      auto frame = std::make_unique<TGIFSubImage>(&fresh);
      // Frames are bound to the fresh image from creation, so the copy never touches this image.
      frame->Assign(source.images_[i]);
      fresh.images_.Add(std::move(frame));
      ReportProgress(ui::psRunning, (i + 1) * 100 / count, false, "Copying...");
    }
  } catch (...) {
    ReportProgress(ui::psEnding, 0, false, "Copying...");
    throw;
  }
  // After the swap `fresh` holds the old contents and frees them when it goes out of scope.
  SwapContents(fresh);
  // Drawing settings and paint events are copied only after the contents have arrived.
  ThreadPriority = source.ThreadPriority;
  DrawBackgroundColor = source.DrawBackgroundColor;
  DrawOptions = source.DrawOptions;
  PaletteMode = source.PaletteMode;
  DitherStyle = source.DitherStyle;
  ForceFrame = source.ForceFrame;
  PaintStartEvent = source.PaintStartEvent;
  PaintEvent = source.PaintEvent;
  AfterPaintEvent = source.AfterPaintEvent;
  LoopEvent = source.LoopEvent;
  PaintEndEvent = source.PaintEndEvent;
  // The copy is whole: a handler that raises at this finishing report leaves it so.
  ReportProgress(ui::psEnding, 100, false, "Copying...");
}

void TGIFImage::Assign(const TGIFPixelSource& picture) { AssignFrame(picture); }

void TGIFImage::AdoptConversion(TGIFImage& fresh) {
  // The fresh image's handlers capture `this`, so it must not outlive this image.
  fresh.PaletteMode = PaletteMode;
  fresh.DitherStyle = DitherStyle;
  fresh.Compression = Compression;
  fresh.paletteBits_ = paletteBits_;
  fresh.GivenPalette = GivenPalette;
  fresh.DrawOptions = DrawOptions;
  fresh.OnProgress = [this](ui::TObject*, ui::TProgressStage stage, uint8_t percent, bool redraw, const RECT& r,
                            const std::string& message) { Progress(this, stage, percent, redraw, r, message); };
  fresh.WarningEvent = [this](const void* sender, int severity, const std::string& message) {
    ReportWarning(sender, severity, message);
  };
}

// Each exchange goes through an empty temporary in three swaps: the other's entries go into it,
// then trade places with this image's, then this image's old entries go to the other. SwapFrames
// rebinds every frame to the image that now lists it.
void TGIFImage::SwapContents(TGIFImage& other) noexcept {
  std::swap(header_.Screen(), other.header_.Screen());
  TGIFPalette entries;
  bool sorted = false;
  other.GlobalColorMap().SwapEntries(entries, sorted);
  GlobalColorMap().SwapEntries(entries, sorted);
  other.GlobalColorMap().SwapEntries(entries, sorted);
  std::vector<std::unique_ptr<TGIFSubImage>> frames;
  other.images_.SwapFrames(frames);
  images_.SwapFrames(frames);
  other.images_.SwapFrames(frames);
}

void TGIFImage::LoadFromStream(TGIFByteStream& stream) {
  // Painters stop before anything is read: a holder that redraws at the progress starts none.
  TFrameChange change(*this);
  ReportProgress(ui::psStarting, 0, false, "Loading...");
  Clear();
  // Each load starts with the full budget of unbacked pixels, shared by all its frames.
  unbackedPixelBudget_ = kMaxUnbackedPixels;
  const uint64_t start = stream.Position();
  try {
    header_.LoadFromStream(stream);
    images_.LoadFromStream(stream);
    const int trailer = ReadStreamByte(stream);
    // A stream that ends where the trailer should be was cut short, even when every block it holds
    // is complete.
    if (trailer < 0) ReportWarning(this, 1, "Premature end of data");
    if (trailer >= 0 && trailer != kTrailer) ReportWarning(this, 1, "Invalid Image trailer");
  } catch (...) {
    // A failed load puts the stream back where it started; the image stays as far as it was read.
    stream.SetPosition(start);
    ReportProgress(ui::psEnding, 0, false, "Loading...");
    throw;
  }
  ReportProgress(ui::psEnding, 100, false, "Loading...");
}

void TGIFImage::SaveToStream(TGIFByteStream& stream) {
  // A frame whose pixels a caller cut short is refused before anything is written.
  for (int i = 0; i < images_.Count(); ++i) images_[i].CheckPixels();
  ReportProgress(ui::psStarting, 0, false, "Saving...");
  try {
    header_.SaveToStream(stream);
    images_.SaveToStream(stream);
    WriteStreamByte(stream, kTrailer);
  } catch (...) {
    ReportProgress(ui::psEnding, 0, false, "Saving...");
    throw;
  }
  ReportProgress(ui::psEnding, 100, false, "Saving...");
}

void TGIFImage::LoadFromFile(const std::wstring& fileName) {
  TGIFFileStream file(fileName, TGIFFileStream::Mode::Read);
  LoadFromStream(file);
}

void TGIFImage::SaveToFile(const std::wstring& fileName) {
  TGIFFileStream file(fileName, TGIFFileStream::Mode::Create);
  SaveToStream(file);
  file.Commit();
}

void TGIFImage::ColorMapChanged(bool frameMap) {
  // Changes inside a frame change scope are not handled here; otherwise the cached composite and
  // palettes are dropped, and only a frame's map also signals Changed.
  if (frameChanges_ > 0) return;
  ui::FreeAndNil(composite_);
  DropPalettes();
  if (frameMap) Changed();
}

void TGIFImage::SetPaletteBits(int bits) {
  // Only 3 to 8 bits are accepted.
  if (bits < 3 || bits > 8) RaiseGIFError("Invalid Bits Per Pixel value");
  paletteBits_ = bits;
}

void TGIFImage::ReportWarning(const void* sender, int severity, const std::string& message) {
  if (WarningEvent) WarningEvent(sender, severity, message);
}

void TGIFImage::ReportProgress(ui::TProgressStage stage, int percent, bool redraw, const std::string& message) {
  const RECT whole = {0, 0, Width(), Height()};
  // The percent is clamped to 0..100 (150 becomes 100, -5 becomes 0), and the rectangle is the
  // whole image.
  Progress(this, stage, uint8_t(std::max(0, std::min(percent, 100))), redraw, whole, message);
}
