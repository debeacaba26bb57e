// The state of the view's selection as a stream record (mask size, polygon store, where the current
// layer stood, the mask's rows), written for the undo stack and for the stack of saved states that
// carries a selection over a change of the current layer.
//
// Record, every integer int32 little-endian: mask width, height; n; n points (x, y); polygon bounds
// x1, y1, x2, y2; selection-present byte; layer PosX, PosY; mask bits per pixel (1 or 8); mask box
// x1, y1, x2, y2; all-set byte; then height rows of the mask's row length, in the order the mask
// keeps them (bottom row first).
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "iebitmap.h"
#include "ielayer.h"
#include "iemask.h"
#include "iestreams.h"
#include "imageryview.h"

namespace {
// A selection is never larger than an image the library can hold.
constexpr int64_t kMaxSelectionDimension = 1 << 20;

void WriteI32(TIEStream& s, int32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(uint32_t(v) >> 24)};
  s.WriteBuffer(b, 4);
}

void WriteU8(TIEStream& s, bool v) {
  const uint8_t b = v ? 1 : 0;
  s.WriteBuffer(&b, 1);
}

// Reads from the stream, counting down what it still holds; false once a read comes up short.
struct RecordReader {
  TIEStream& s;
  int64_t left;
  bool ok = true;
  int32_t I32() {
    uint8_t b[4] = {};
    if (!Bytes(b, 4)) return 0;
    return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  }
  bool U8() {
    uint8_t b = 0;
    Bytes(&b, 1);
    return b != 0;
  }
  bool Bytes(void* p, int64_t n) {
    if (!ok || n > left || n > INT32_MAX || s.Read(p, int32_t(n)) != int32_t(n)) {
      ok = false;
      return false;
    }
    left -= n;
    return true;
  }
};

int64_t MaskRowLength(int64_t width, int bitsPerPixel) { return (width * bitsPerPixel + 31) / 32 * 4; }

// The mask's rows in storage order: GetRowAddress(height - 1) first.
void CopyRowsOut(TIEMask* mask, std::vector<uint8_t>& out) {
  out.resize(size_t(mask->RowLength) * size_t(mask->Height));
  for (int i = 0; i < mask->Height; ++i)
    std::memcpy(out.data() + size_t(i) * size_t(mask->RowLength), mask->GetRowAddress(mask->Height - 1 - i),
                size_t(mask->RowLength));
}
}  // namespace

void TImageryView::WriteSelectionStream(TIEStream& stream) {
  TIEMask* mask = SelectionMask;
  TIEPolygonStore* store = SelectionPolygon;
  WriteI32(stream, mask->Width);
  WriteI32(stream, mask->Height);
  WriteI32(stream, store->Count);
  for (int i = 0; i < store->Count; ++i) {
    WriteI32(stream, store->Points[size_t(i)].x);
    WriteI32(stream, store->Points[size_t(i)].y);
  }
  WriteI32(stream, store->X1);
  WriteI32(stream, store->Y1);
  WriteI32(stream, store->X2);
  WriteI32(stream, store->Y2);
  WriteU8(stream, SelectionPresent);
  TIELayer* layer = GetCurrentLayer();
  WriteI32(stream, layer->PosX);
  WriteI32(stream, layer->PosY);
  WriteI32(stream, mask->MaskBitDepth);
  WriteI32(stream, mask->BoxX1);
  WriteI32(stream, mask->BoxY1);
  WriteI32(stream, mask->BoxX2);
  WriteI32(stream, mask->BoxY2);
  WriteU8(stream, mask->AllSet());
  std::vector<uint8_t> rows;
  CopyRowsOut(mask, rows);
  if (!rows.empty()) stream.WriteBuffer(rows.data(), int32_t(rows.size()));
}

namespace {

// A record read whole and checked, before anything of the view changes.
struct SelectionRecord {
  int32_t Width = 0, Height = 0;
  std::vector<POINT> Points;
  int32_t Bounds[4] = {};
  bool Present = false;
  int32_t PosX = 0, PosY = 0;  // where the layer it was written on stood
  int32_t Bits = 1;
  int64_t RowLength = 0;
  std::vector<uint8_t> Rows;  // in storage order
};

// False for a damaged or hostile record.
bool ReadRecord(TIEStream& stream, SelectionRecord& r) {
  RecordReader in{stream, std::max<int64_t>(0, stream.GetSize() - stream.GetPosition())};
  r.Width = in.I32();
  r.Height = in.I32();
  const int32_t n = in.I32();
  const int32_t w = r.Width, h = r.Height;
  if (!in.ok || w < 0 || h < 0 || w > kMaxSelectionDimension || h > kMaxSelectionDimension || n < 0 ||
      int64_t(n) * 8 > in.left)
    return false;
  r.Points.resize(size_t(n));
  // Points are made within the mask's size: one far outside would have the outline drawn over
  // billions of pixels, so they are held to it, and so are the bounds.
  auto within = [](int32_t v, int32_t limit) { return std::clamp(v, 0, limit); };
  for (POINT& p : r.Points) {
    p.x = in.I32();
    p.y = in.I32();
    if (p.x == kIEPolygonSeparator && p.y == kIEPolygonSeparator) continue;
    p.x = within(p.x, w);
    p.y = within(p.y, h);
  }
  for (int i = 0; i < 4; ++i) r.Bounds[i] = within(in.I32(), i % 2 ? h : w);
  r.Present = in.U8();
  r.PosX = in.I32();
  r.PosY = in.I32();
  r.Bits = in.I32();
  for (int i = 0; i < 4; ++i) in.I32();  // the mask's box: recomputed from the rows, which it must describe
  in.U8();                               // the all-set flag: recounted from the rows
  if (!in.ok || (r.Bits != 1 && r.Bits != 8)) return false;
  r.RowLength = MaskRowLength(w, r.Bits);
  if (r.RowLength * h > in.left) return false;
  r.Rows.resize(size_t(r.RowLength * h));
  return r.Rows.empty() || in.Bytes(r.Rows.data(), int64_t(r.Rows.size()));
}

}  // namespace

bool TImageryView::ReadSelectionStream(TIEStream& stream, int mode) {
  // Everything is read, and the mask fitted to the picture, aside: a damaged record, or one whose
  // mask cannot be had at the picture's size, leaves the selection as it was.
  SelectionRecord r;
  std::unique_ptr<TIEMask> fitted;
  try {
    if (!ReadRecord(stream, r)) return false;
    TIEMask read;
    if (r.Width > 0 && r.Height > 0) {
      if (!read.Allocate(r.Width, r.Height, r.Bits)) return false;
      for (int i = 0; i < r.Height; ++i)
        std::memcpy(read.GetRowAddress(r.Height - 1 - i), r.Rows.data() + size_t(i) * size_t(r.RowLength),
                    size_t(r.RowLength));
      read.RecomputeBoundingBox();
      read.CheckAllSet();
    } else {
      read.Allocate(1, 1, r.Bits);  // nothing selected; only its depth is taken
    }
    std::vector<uint8_t>().swap(r.Rows);
    // Mode 2: what lay at (x, y) of the layer the record was written on lies at (x + PosX - layer's
    // PosX, ...) of the current one. Modes 0 and 1 keep the mask where it was; 1 brings a selection
    // that would stick out of a smaller picture back inside.
    TIEMaskFit fit;
    if (mode == 2) {
      TIELayer* layer = GetCurrentLayer();
      fit.DX = int64_t(r.PosX) - layer->PosX;
      fit.DY = int64_t(r.PosY) - layer->PosY;
    } else {
      fit.BringInside = mode == 1;
    }
    fitted = MaskFittedTo(read, IEBitmap->GetImageWidth(), IEBitmap->GetImageHeight(), fit);
  } catch (const std::bad_alloc&) {
    return false;
  }

  // taken whole, by moves that cannot fail; a re-anchored mask leaves its outline behind
  TIEPolygonStore* store = SelectionPolygon;
  if (mode == 2) r.Points.clear();
  store->Points.swap(r.Points);
  store->Count = int(store->Points.size());
  store->X1 = r.Bounds[0];
  store->Y1 = r.Bounds[1];
  store->X2 = r.Bounds[2];
  store->Y2 = r.Bounds[3];
  SelectionMask->Swap(*fitted);  // the mask object stays the same: the processing component holds it
  SelectionPresent = r.Present;
  {
    // updates are held while the selection is shown again, and given back however that ends
    TIEUpdateHold hold(this);
    if (SelectionMask->IsEmpty()) {
      Deselect();
    } else {
      SelectionPresent = true;
      ShowSelection(true);
    }
  }
  if (UpdateLock == 0) UpdateView();
  return true;
}

void TImageryView::PushSelection() {
  std::unique_ptr<TIEMemoryStream> stream(new TIEMemoryStream());
  WriteSelectionStream(*stream);
  SelectionStack.reserve(SelectionStack.size() + 1);
  SelectionStack.push_back(stream.release());  // room reserved above
}

bool TImageryView::PopSelection(bool remove, int mode) {
  if (SelectionStack.empty()) return false;
  TIEMemoryStream* stream = SelectionStack.back();
  // a removed entry goes also when reading it raises
  std::unique_ptr<TIEMemoryStream> removed;
  if (remove) {
    SelectionStack.pop_back();
    removed.reset(stream);
  }
  stream->SetPosition(0);
  return ReadSelectionStream(*stream, mode);
}
