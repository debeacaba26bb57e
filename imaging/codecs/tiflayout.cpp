#include "tiflayout.h"

#include <set>

#include "iecodeccommon.h"
#include "ieutils.h"

namespace tiffread {

namespace {
const std::string kMolliSoftware = "Look@Molli v1.1";
}  // namespace

// The directory offsets of the page chain; a chain that comes back to any directory it has been
// through ends there.
std::vector<uint64_t> PageChain(const TFile& f, uint64_t first) {
  std::vector<uint64_t> pages;
  std::set<uint64_t> seen;
  uint64_t off = first;
  while (off != 0 && int(pages.size()) < kMaxPages && seen.insert(off).second) {
    uint64_t next = 0;
    if (!IETIFFNextDirectory(f, off, next)) break;
    pages.push_back(off);
    off = next;
  }
  return pages;
}

// The page's layout; false for a layout the reader cannot decode. getTile >= 0 reads only that tile.
bool LayoutOf(const TIFD& ifd, TTIFFVars& l, int getTile) {
  l.width = ifd.Value(kTagWidth);
  l.height = ifd.Value(kTagHeight);
  l.spp = ifd.Value(kTagSamplesPerPixel, 0, 1);
  l.bps = ifd.Value(kTagBitsPerSample, 0, 1);
  for (uint32_t i = 1; i < ifd.Count(kTagBitsPerSample) && i < l.spp; ++i)
    if (ifd.Value(kTagBitsPerSample, i) != l.bps) return false;
  l.compression = ifd.Value(kTagCompression, 0, 1);
  l.photometric = ifd.Value(kTagPhotometric, 0, l.spp >= 3 ? 2 : 1);
  l.fillOrder = ifd.Value(kTagFillOrder, 0, 1);
  l.planar = ifd.Value(kTagPlanar, 0, 1);
  l.predictor = ifd.Value(kTagPredictor, 0, 1);
  l.t4Options = ifd.Value(kTagT4Options, 0, 0);
  // old-style JPEG: also an interchange block without a compression that says so
  if (l.compression != 5 && l.compression != kCompJPEG && ifd.Value(kTagJPEGInterchange) != 0)
    l.compression = kCompOJPEG;
  if (l.compression == kCompOJPEG) {
    // old-style JPEG pages often lack the tags their stream states: as other readers take them, 8-bit
    // samples, YCbCr when Photometric is missing (grey for a single sample), and three samples for
    // colour
    if (!ifd.Find(kTagPhotometric)) l.photometric = ifd.Find(kTagSamplesPerPixel) && l.spp < 3 ? 1 : 6;
    if (!ifd.Find(kTagBitsPerSample)) l.bps = 8;
    if (!ifd.Find(kTagSamplesPerPixel)) l.spp = l.photometric == 2 || l.photometric == 6 ? 3 : 1;
  }
  // a 1-bit single-sample page labelled RGB, uncompressed or fax coded, is white-is-zero; so is one
  // that does not say (fax writers leave it out, and other readers take it so)
  if (l.compression >= 1 && l.compression <= 4 && l.photometric == 2 && l.spp == 1 && l.bps == 1) l.photometric = 0;
  if (!ifd.Find(kTagPhotometric) && l.spp == 1 && l.bps == 1) l.photometric = 0;
  l.tiled = ifd.Find(kTagTileWidth) != nullptr;
  if (l.tiled) {
    l.chunkW = ifd.Value(kTagTileWidth);
    l.chunkH = ifd.Value(kTagTileLength);
  } else {
    l.chunkW = l.width;
    l.chunkH = std::min(ifd.Value(kTagRowsPerStrip, 0, 0xFFFFFFFFu), l.height);
    if (l.chunkH == 0) l.chunkH = l.height;
  }
  if (getTile >= 0) {
    if (!l.tiled || l.chunkW == 0 || l.chunkH == 0) return false;
    l.onlyTile = getTile;
    l.imageTilesAcross = uint32_t((uint64_t(l.width) + l.chunkW - 1) / l.chunkW);
    l.imageTilesDown = uint32_t((uint64_t(l.height) + l.chunkH - 1) / l.chunkH);
    l.width = l.chunkW;
    l.height = l.chunkH;
  }
  if (!IEImageSizeAllowed(l.width, l.height) || l.chunkW == 0 || l.chunkH == 0 ||
      l.chunkW > kIEMaxImageDimension || l.chunkH > kIEMaxImageDimension)
    return false;
  if (l.spp < 1 || l.spp > 8 || !(l.bps <= 8 || l.bps == 16) || l.bps == 0) return false;
  // One program wrote 16-bit grey of 12 significant bits.
  if (l.bps == 16 && l.spp == 1 && l.photometric <= 1 &&
      ifd.Bytes(kTagSoftware).compare(0, kMolliSoftware.size(), kMolliSoftware) == 0)
    l.shift16 = 4;
  if (l.planar != 1 && l.planar != 2) return false;
  // Signed integers are taken where placing them offset is all they need; floating point and the
  // other formats are refused rather than read as unsigned integers.
  for (uint32_t i = 0; i < std::max<uint32_t>(ifd.Count(kTagSampleFormat), 1) && i < l.spp; ++i) {
    const uint32_t format = ifd.Value(kTagSampleFormat, i, kSampleUnsigned);
    if (i == 0) l.signedSamples = format == kSampleSigned;
    else if ((format == kSampleSigned) != l.signedSamples) return false;
    if (format != kSampleUnsigned && format != kSampleSigned && format != kSampleUndefined) return false;
  }
  // Ink marked signed is read as stored, as other readers read it: offset by half its range, no ink
  // would become half ink.
  if (l.photometric == 5) l.signedSamples = false;
  if (l.signedSamples &&
      ((l.bps != 8 && l.bps != 16) || (l.photometric != 1 && l.photometric != 2) ||
       l.compression == kCompJPEG || l.compression == kCompOJPEG || (l.photometric == 2 && l.spp < 3)))
    return false;
  if (l.compression >= 2 && l.compression <= 4 && (l.bps != 1 || l.spp != 1 || l.photometric > 1)) return false;
  if (l.predictor != 1 && !(l.predictor == 2 && (l.bps == 8 || l.bps == 16))) return false;
  const bool jpeg = l.compression == kCompJPEG || l.compression == kCompOJPEG;
  if (jpeg) {
    // the JPEG decoder delivers 8-bit grey, RGB (from YCbCr too) or ink
    if (l.bps != 8 || l.predictor != 1) return false;
    if (l.compression == kCompOJPEG && (l.tiled || l.planar != 1 || getTile >= 0)) return false;
    if (l.compression == kCompJPEG && l.planar == 1 && l.spp == 3)
      l.jpegColorSpace = l.photometric == 6 ? 2 : l.photometric == 2 ? 0 : -1;
    if (l.photometric == 6) l.photometric = 2;
    const uint32_t spc = l.planar == 2 ? 1 : l.spp;
    if (!(spc == 1 || (spc == 3 && l.photometric == 2) || (spc == 4 && l.photometric == 5))) return false;
  }
  switch (l.photometric) {
    case 0: case 1: return true;
    case 2:
      if (l.spp == 1 && l.bps == 16 && !jpeg) {
        // 5-5-5 RGB in one 16-bit sample, decoded to three
        l.rgb555 = true;
        l.spp = 3;
        l.planar = 1;
        return true;
      }
      return l.spp >= 3;
    case 5: return l.spp >= 4;
    case 3: return l.bps <= 8 && l.spp <= 2 && ifd.Count(kTagColorMap) >= 3u << l.bps;
    case 6: {
      // YCbCr (JPEG data was taken as RGB above): 8-bit samples, subsampling 1, 2 or 4 across and
      // down (down not above across), in data units only when chunky
      if (l.spp != 3 || l.bps != 8 || l.predictor != 1) return false;
      l.ycbcr = true;
      l.subH = ifd.Find(kTagYCbCrSubSampling) ? ifd.Value(kTagYCbCrSubSampling, 0) : 2;
      l.subV = ifd.Count(kTagYCbCrSubSampling) > 1 ? ifd.Value(kTagYCbCrSubSampling, 1) : 2;
      auto ok = [](uint32_t v) { return v == 1 || v == 2 || v == 4; };
      if (!ok(l.subH) || !ok(l.subV) || l.subV > l.subH) return false;
      if (l.planar == 2) return l.subH == 1 && l.subV == 1;
      // units never straddle strips or tiles
      if (l.chunkW % l.subH != 0 && l.tiled) return false;
      if (l.chunkH % l.subV != 0 && l.chunkH != l.height) return false;
      return true;
    }
    case 8: case 9:
      // CIELab, a and b signed; ICCLab, a and b offset by 128
      l.lab = true;
      l.labUnsigned = l.photometric == 9;
      return l.spp >= 3 && (l.bps == 8 || l.bps == 16);
    default: return false;
  }
}

uint64_t TChunkBounds::NeededBytes() const {
  uint64_t needed = 0;
  ForEachChunk([&](uint32_t, uint32_t, uint32_t, uint32_t, uint64_t rowsHere) {
    needed += CodedRows(rowsHere) * g_.codedRowBytes;
    return true;
  });
  return needed;
}

bool TChunkBounds::Fits(uint64_t reserved) const {
  if (l_.compression == kCompOJPEG) return OldJPEGFits(reserved);
  if (!valid_) return false;
  uint64_t needed = 0;
  std::vector<TChunkSpan> spans;
  ForEachChunk([&](uint32_t index, uint32_t, uint32_t, uint32_t, uint64_t rowsHere) {
    const uint64_t full = CodedRows(rowsHere) * g_.codedRowBytes;
    needed += full;
    spans.push_back(SpanOf(index, full));
    return true;
  });
  return PageFits(needed, std::min(needed, Capacity(spans)), reserved);
}

TChunkBounds::THeldRows TChunkBounds::RowsHeld() const {
  THeldRows held;
  if (l_.compression == kCompOJPEG || l_.onlyTile >= 0 || !valid_ || g_.units) return held;
  if (l_.compression != 1) {
    uint64_t needed = 0;
    std::vector<TChunkSpan> spans;
    ForEachChunk([&](uint32_t index, uint32_t, uint32_t, uint32_t, uint64_t rowsHere) {
      const uint64_t full = rowsHere * g_.codedRowBytes;
      needed += full;
      spans.push_back(SpanOf(index, full));
      return true;
    });
    const uint64_t rowBytes = needed / l_.height;  // of the whole page: every chunk across, every plane
    const uint64_t rows = rowBytes ? Capacity(spans) / rowBytes : 0;
    if (rows > 0 && rows < l_.height) {
      held.rows = uint32_t(rows);
      held.byCapacity = true;
    }
    return held;
  }
  // the rows held in each band of chunks across the page (a strip, a row of tiles)
  std::vector<uint64_t> band(g_.down, UINT64_MAX);
  std::vector<uint64_t> bandRows(g_.down, 0);
  ForEachChunk([&](uint32_t index, uint32_t, uint32_t, uint32_t cy, uint64_t rowsHere) {
    const uint64_t whole = SpanOf(index, rowsHere * g_.rowBytes).len / g_.rowBytes;
    band[cy] = std::min(band[cy], std::min(whole, rowsHere));
    bandRows[cy] = rowsHere;
    return true;
  });
  uint64_t y = 0;
  for (uint32_t cy = 0; cy < g_.down; ++cy) {
    y += band[cy];
    if (band[cy] < bandRows[cy]) break;
  }
  if (y < l_.height) held.rows = uint32_t(y);
  return held;
}

uint64_t TChunkBounds::InterchangeLength(uint64_t jif) const {
  uint64_t len = ifd_.Value(kTagJPEGInterchangeLength);
  if (len == 0 && f_.Stream()) {
    f_.Stream()->SetPosition(f_.Base() + int64_t(jif));
    len = uint64_t(std::max<int64_t>(IEJPEGLength(*f_.Stream()), 0));
  }
  return std::min(len, f_.Size() - jif);
}

uint64_t TChunkBounds::MaxDecoded(uint64_t n) const {
  if (n > kMaxCodedBytes) n = kMaxCodedBytes;
  switch (l_.compression) {
    case 1: return n;
    case 2: case 3: case 4: return (8 * n + 1) * g_.codedRowBytes;  // a fax row takes a bit at least
    case 5: return n * kLZWMaxExpansion + kLZWMaxString;
    case kCompJPEG: case kCompOJPEG: return n * kJPEGMaxExpansion;
    case 8: case 32946: return n * kDeflateMaxExpansion + kDeflateMaxExpansion;
    case 32773: return n * kPackBitsMaxExpansion + kPackBitsMaxExpansion;
    default: return 0;
  }
}

bool TChunkBounds::MakeGeometry() {
  TChunkGeometry& g = g_;
  g.sppc = l_.planar == 2 || l_.rgb555 ? 1 : l_.spp;
  g.rowBytes = (uint64_t(l_.chunkW) * g.sppc * l_.bps + 7) / 8;
  g.units = l_.subH * l_.subV > 1;
  g.codedRowBytes = g.units ? (uint64_t(l_.chunkW) + l_.subH - 1) / l_.subH * (l_.subH * l_.subV + 2) : g.rowBytes;
  g.chunkBytes = g.codedRowBytes * CodedRows(l_.chunkH);
  g.across = uint32_t((uint64_t(l_.width) + l_.chunkW - 1) / l_.chunkW);
  g.down = uint32_t((uint64_t(l_.height) + l_.chunkH - 1) / l_.chunkH);
  g.planes = l_.planar == 2 ? l_.spp : 1;
  // a tiled page whose writer listed its tiles under the strip tags is read from them
  const bool tileTags = l_.tiled && ifd_.Find(kTagTileOffsets);
  g.offTag = tileTags ? kTagTileOffsets : kTagStripOffsets;
  g.cntTag = tileTags ? kTagTileByteCounts : kTagStripByteCounts;
  // A single tile (TIFFTileIndex) is found among the chunks of the whole image.
  const uint64_t storedDown = l_.storedHeight ? (uint64_t(l_.storedHeight) + l_.chunkH - 1) / l_.chunkH : g.down;
  g.perPlane = l_.onlyTile >= 0 ? uint64_t(l_.imageTilesAcross) * l_.imageTilesDown : uint64_t(g.across) * storedDown;
  g.planeBytes = uint64_t(l_.width) * l_.height * l_.spp;
  if (g.chunkBytes == 0 || g.planeBytes > kMaxPlaneBytes) return false;
  if (l_.onlyTile >= 0 && uint64_t(l_.onlyTile) >= g.perPlane) return false;
  if (MaxDecoded(1) == 0) return false;
  // A directory that lists fewer chunks than the image needs is damaged; surplus ones are not read.
  return ifd_.Count(g.offTag) >= g.perPlane * g.planes;
}

TChunkSpan TChunkBounds::ChunkSpan(uint16_t offTag, uint16_t cntTag, uint32_t index, uint64_t full) const {
  TChunkSpan s;
  s.off = ifd_.Value(offTag, index);
  uint64_t len = ifd_.Count(cntTag) > index ? ifd_.Value(cntTag, index) : 0;
  const bool counted = len != 0;
  const uint64_t size = f_.Size();
  if (s.off == 0) {
    // no chunk starts at the header: offset 0 means no bytes at all (a sparse file's missing chunk
    // when its count is 0 too, damage else)
    s.sparse = !counted;
    s.cut = counted;
    return s;
  }
  if (full) len = std::max(len, full);
  else if (!counted) len = s.off < size ? NextStart(offTag, s.off) - s.off : 1;
  s.len = s.off < size ? std::min(len, size - s.off) : 0;
  // uncompressed rows are all there once their full size is
  s.cut = s.len < (full ? full : len);
  return s;
}

uint64_t TChunkBounds::NextStart(uint16_t offTag, uint64_t off) const {
  if (startsTag_ != offTag) {
    const std::vector<uint32_t> v = ifd_.Values(offTag, ifd_.Count(offTag));
    starts_.assign(v.begin(), v.end());
    std::sort(starts_.begin(), starts_.end());
    startsTag_ = offTag;
  }
  const auto next = std::upper_bound(starts_.begin(), starts_.end(), off);
  return next == starts_.end() ? f_.Size() : std::min<uint64_t>(*next, f_.Size());
}

uint64_t TChunkBounds::Capacity(std::vector<TChunkSpan> spans) const {
  std::sort(spans.begin(), spans.end(), [](const TChunkSpan& a, const TChunkSpan& b) { return a.off < b.off; });
  uint64_t capacity = 0, from = 0, to = 0;  // the run of bytes being joined: [from, to)
  for (const TChunkSpan& s : spans) {
    if (s.len == 0) continue;
    if (s.off > to || to == from) {
      if (to > from) capacity += MaxDecoded(to - from);
      from = s.off;
    }
    to = std::max(to, s.off + s.len);
  }
  if (to > from) capacity += MaxDecoded(to - from);
  return capacity;
}

bool TChunkBounds::PageFits(uint64_t needed, uint64_t capacity, uint64_t reserved) const {
  if (reserved > kAlwaysReservedBytes && reserved / kMissingFactor > needed) return needed <= capacity;
  if (needed <= kAlwaysDecodedBytes) return true;
  // old-style JPEG strips are never cut to rows, and their bound (1024 bytes a byte) is far above
  // what JPEG data gives: like uncompressed data, they need to be able to make a quarter of the page
  if (l_.compression == 1 || l_.compression == kCompOJPEG) return needed / kMissingFactor <= capacity;
  return needed <= capacity;
}

bool TChunkBounds::OldJPEGFits(uint64_t reserved) const {
  const uint64_t planeBytes = uint64_t(l_.width) * l_.height * l_.spp;
  if (planeBytes > kMaxPlaneBytes) return false;
  std::vector<TChunkSpan> spans;
  const uint64_t jif = ifd_.Value(kTagJPEGInterchange);
  if (ifd_.Find(kTagJPEGInterchange) && jif > 0 && jif < f_.Size()) {
    TChunkSpan block;
    block.off = jif;
    block.len = InterchangeLength(jif);
    spans.push_back(block);
  }
  const uint64_t rps = l_.chunkH;
  for (uint32_t s = 0; s < ifd_.Count(kTagStripOffsets) && uint64_t(s) * rps < l_.height; ++s)
    spans.push_back(OldJPEGStrip(s));
  return PageFits(planeBytes, Capacity(spans), reserved);
}

}  // namespace tiffread
