#include "ieimagingannot.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "iebitmap.h"
#include "iedibbitmap.h"
#include "iedibroutines.h"
#include "ieutils.h"

namespace {
constexpr int32_t kBlockDefault = 2, kBlockMark = 5, kBlockMarkNamed = 6;
constexpr int32_t kNamedHeaderSize = 12;  // the size the writer records for every named block header
constexpr int kNameSize = 8;
constexpr int kRotationSize = 56;
constexpr int kTextHeaderSize = 16;  // orientation, reserved, creation scale, text length
constexpr int32_t kDIBDpi = 200;
constexpr int32_t kMarkImage = 1, kMarkLine = 3, kMarkFreehand = 4, kMarkTextFirst = 7, kMarkTextLast = 10;

// A run-length coded image may claim more pixels than its runs cover (line ends, skips and an early
// end leave the rest blank), but not without bound: beyond 256 pixels per byte of codes (a run of two
// bytes gives at most 255) the images of one annotation block are read only up to this many pixels
// together, so that marks of a few bytes each cannot add up to gigabytes. One not read is kept packed
// as it came.
constexpr uint64_t kMaxRLEPixelsPerByte = 256;
constexpr uint64_t kMaxSparseRLEPixels = uint64_t(2048) * 2048;
// What the read images of one block may hold together. Run-length codes of end-of-line pairs give
// 256 pixels per byte with no run left blank, so marks that are not sparse by the rule above could
// still make a file of a few hundred kilobytes hold gigabytes, and every copy of the parameters as
// much again. The marks past this bound are kept packed as they came (their bytes, not their pixels).
constexpr uint64_t kMaxMarkImageBytes = uint64_t(32) << 20;

using Blocks = std::map<std::string, std::vector<uint8_t>>;

int32_t I32(const uint8_t* p) { return static_cast<int32_t>(IEReadU32LE(p)); }

struct Parser {
  const uint8_t* b;
  uint64_t n;
  uint64_t pos = 8;
  bool intel = true;

  // Reads one named block into `into`; false when it does not fit (the parse ends there).
  bool ReadNamedBlock(Blocks& into, int32_t markType) {
    const uint64_t head = kNameSize + 4 + (intel ? 0 : 4);
    if (pos + head > n) return false;
    const char* nm = reinterpret_cast<const char*>(b + pos);
    const std::string name(nm, strnlen(nm, kNameSize));
    const int32_t size = I32(b + pos + kNameSize);
    pos += head;
    // A negative size would move backwards and loop; one beyond the buffer reads past it.
    if (size < 0 || uint64_t(size) > n - pos) return false;
    const uint8_t* d = b + pos;
    pos += uint64_t(size);
    if (name == "OiAnoDat") {
      if (markType == kMarkLine || markType == kMarkFreehand) {
        if (size < 8) return true;
        const int32_t count = I32(d + 4);
        if (count < 0 || uint64_t(count) > uint64_t(size - 8) / 8) return true;
        into[name].assign(d, d + 8 + 8 * uint64_t(count));
      } else if (size >= kRotationSize) {
        into[name].assign(d, d + kRotationSize);
      }
    } else if (name == "OiFilNam" || name == "OiGroup" || name == "OiIndex") {
      into[name].assign(d, d + strnlen(reinterpret_cast<const char*>(d), size_t(size)));
    } else if (name == "OiDIB" || name == "OiAnText") {
      into[name].assign(d, d + size);
    }
    return true;
  }
};

// The packed bitmap of an "OiDIB" block as an image: 1-bit stays ie1g, every other depth becomes
// ie24RGB. Every read stays inside the block (it is drawn from a copy whose size bounds the reads);
// nullptr when it is not a bitmap that can be drawn, a sparse run-length one beyond what is left of
// `budget.SparsePixels`, or one that would hold more than is left of `budget.Bytes` (what it takes
// is counted off both).
struct MarkImageBudget {
  uint64_t SparsePixels = kMaxSparseRLEPixels;
  uint64_t Bytes = kMaxMarkImageBytes;
};

std::unique_ptr<TIEBitmap> ReadMarkImage(const std::vector<uint8_t>& dib, MarkImageBudget& budget) {
  if (dib.size() < sizeof(BITMAPINFOHEADER)) return nullptr;
  BITMAPINFOHEADER bih;
  std::memcpy(&bih, dib.data(), sizeof bih);
  const uint64_t w = uint64_t(std::abs(int64_t(bih.biWidth))), h = uint64_t(std::abs(int64_t(bih.biHeight)));
  const uint64_t codes = std::min<uint64_t>(bih.biSizeImage, dib.size());
  const bool sparse =
      (bih.biCompression == BI_RLE8 || bih.biCompression == BI_RLE4) && w * h > kMaxRLEPixelsPerByte * codes;
  if (sparse && w * h > budget.SparsePixels) return nullptr;
  // what the bitmap it becomes holds: 1-bit stays 1-bit, the rest is 24-bit (w and h are below 2^31)
  const uint64_t held = (bih.biBitCount == 1 ? (w + 7) / 8 : 3 * w) * h;
  if (held > budget.Bytes) return nullptr;
  if (sparse) budget.SparsePixels -= w * h;
  budget.Bytes -= held;
  // Memory refused on the way is no property of the mark: the marks' load fails rather than keep the
  // mark without the image it has.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, dib.size());
  if (!block) throw std::bad_alloc();
  if (void* p = GlobalLock(block)) {
    std::memcpy(p, dib.data(), dib.size());
    GlobalUnlock(block);
  }
  TIEDibbitmap drawn;
  const int bits = IEDrawDIBToDibbitmap(block, &drawn, nullptr, false);
  GlobalFree(block);
  if (bits < 0) throw std::bad_alloc();  // a bitmap the platform refused is no property of the mark either
  if (bits == 0 || !drawn.GetBits()) return nullptr;
  auto image = std::make_unique<TIEBitmap>();
  image->TakeFromDIB(&drawn);
  if (image->IsEmpty()) throw std::bad_alloc();  // the drawn pixels found no room
  return image;
}

// The image packed as a device-independent bitmap marked `dpi` on both axes: header, colour table
// and rows, nothing after them.
std::vector<uint8_t> PackMarkImage(TIEBitmap* image, int dpi) {
  std::vector<uint8_t> out;
  HGLOBAL block = _CopyBitmaptoDIBEx(image, 0, 0, 0, 0, dpi, dpi);
  if (!block) return out;
  // the block goes back also when the copy out of it finds no memory
  struct Release {
    HGLOBAL block;
    ~Release() { GlobalFree(block); }
  } release{block};
  if (const auto* p = static_cast<const uint8_t*>(GlobalLock(block))) {
    BITMAPINFOHEADER bih;
    std::memcpy(&bih, p, sizeof bih);
    const uint64_t table = bih.biBitCount <= 8 ? uint64_t(4) << bih.biBitCount : 0;
    const uint64_t size = sizeof bih + table + uint64_t(IERowLength(bih.biWidth, bih.biBitCount, 32)) * bih.biHeight;
    try {
      if (size <= GlobalSize(block)) out.assign(p, p + size);
    } catch (...) {
      GlobalUnlock(block);
      throw;
    }
    GlobalUnlock(block);
  }
  return out;
}

void AddMarkObject(std::vector<std::unique_ptr<TIEImagingObject>>& list, const uint8_t* attrs, Blocks& mark,
                   MarkImageBudget& budget) {
  const int32_t type = I32(attrs);
  if (type < 1) return;
  auto obj = std::make_unique<TIEImagingObject>();
  std::memcpy(obj->Attributes, attrs, TIEImagingObject::kAttributesSize);
  if (type == kMarkImage && mark.count("OiDIB")) {
    obj->Image = ReadMarkImage(mark["OiDIB"], budget);
    if (!obj->Image) obj->UnreadImage.swap(mark["OiDIB"]);
  } else if ((type == kMarkLine || type == kMarkFreehand) && mark.count("OiAnoDat")) {
    const std::vector<uint8_t>& d = mark["OiAnoDat"];
    const int32_t count = I32(d.data() + 4);  // checked against the block when it was read
    for (int32_t i = 0; i < 2 * count; ++i) obj->Points.push_back(I32(d.data() + 8 + 4 * i));
  } else if (type >= kMarkTextFirst && type <= kMarkTextLast && mark.count("OiAnText")) {
    const std::vector<uint8_t>& d = mark["OiAnText"];
    if (d.size() >= kTextHeaderSize) {
      const char* t = reinterpret_cast<const char*>(d.data() + kTextHeaderSize);
      obj->Text.assign(t, strnlen(t, d.size() - kTextHeaderSize));
      int32_t scale = I32(d.data() + 8);
      if (scale <= 0) scale = IEAnnotTextScale;
      // The font height was recorded at the creation scale; bring it to ours in one step, so a mark
      // written at our own scale loads with the height it was given.
      uint8_t* h = obj->Attributes + TIEImagingObject::kFontHeightOffset;
      int64_t height = int64_t(I32(h)) * IEAnnotTextScale / scale;
      if (height > INT32_MAX) height = INT32_MAX;
      if (height < INT32_MIN) height = INT32_MIN;
      IEWriteU32LE(h, uint32_t(int32_t(height)));
    }
  }
  list.push_back(std::move(obj));
}

struct Out {
  std::vector<uint8_t> b;
  void U32(int32_t v) {
    uint8_t t[4];
    IEWriteU32LE(t, uint32_t(v));
    b.insert(b.end(), t, t + 4);
  }
  void Bytes(const void* p, size_t n) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    b.insert(b.end(), q, q + n);
  }
  // Block type, header size, the 8-byte name and the data size, then the data.
  void Named(int32_t blockType, const char* name, const std::vector<uint8_t>& data) {
    U32(blockType);
    U32(kNamedHeaderSize);
    char nm[kNameSize] = {};
    std::memcpy(nm, name, std::strlen(name));
    Bytes(nm, kNameSize);
    U32(int32_t(data.size()));
    Bytes(data.data(), data.size());
  }
  static std::vector<uint8_t> Text(const std::string& s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
  }
};

void ScreenResolution(int32_t& x, int32_t& y) {
  x = y = 96;
  if (HDC dc = GetDC(nullptr)) {
    x = GetDeviceCaps(dc, LOGPIXELSX);
    y = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
  }
}
}  // namespace

TIEImagingObject::TIEImagingObject() = default;
TIEImagingObject::~TIEImagingObject() = default;

TIEImagingObject::TIEImagingObject(const TIEImagingObject& source)
    : Points(source.Points), Text(source.Text), UnreadImage(source.UnreadImage) {
  std::memcpy(Attributes, source.Attributes, sizeof Attributes);
  if (source.Image) {
    Image = std::make_unique<TIEBitmap>();
    Image->Assign(source.Image.get());
    // a copy without the mark's image is no copy of the mark
    if (Image->GetImageWidth() != source.Image->GetImageWidth() ||
        Image->GetImageHeight() != source.Image->GetImageHeight())
      throw std::bad_alloc();
  }
}

int32_t TIEImagingObject::MarkType() const { return I32(Attributes); }

TIEImagingObject& TIEImagingAnnot::AddObject() {
  objects_.push_back(std::make_unique<TIEImagingObject>());
  changed_ = true;
  return *objects_.back();
}

void TIEImagingAnnot::Clear() {
  objects_.clear();
  changed_ = true;
}

void TIEImagingAnnot::Assign(const TIEImagingAnnot* source) {
  if (!source || source == this) return;
  // copied aside first: a copy that runs out of memory leaves the marks as they were
  std::vector<std::unique_ptr<TIEImagingObject>> copy;
  copy.reserve(source->objects_.size());
  for (const auto& o : source->objects_) copy.push_back(std::make_unique<TIEImagingObject>(*o));
  objects_.swap(copy);
  changed_ = true;
}

void TIEImagingAnnot::LoadFromBuffer(const void* buffer, int32_t length) {
  if (length <= 0 || !buffer) return;
  Parser p{static_cast<const uint8_t*>(buffer), uint64_t(length)};
  if (p.n >= 8) p.intel = I32(p.b + 4) != 0;
  Blocks defaults, mark;
  uint8_t attrs[TIEImagingObject::kAttributesSize] = {};
  MarkImageBudget budget;
  // the marks are read aside and joined at the end: a mark refused half-way leaves the list as it was
  std::vector<std::unique_ptr<TIEImagingObject>> loaded;
  while (p.pos < p.n) {
    if (p.pos + 8 > p.n) break;
    const int32_t type = I32(p.b + p.pos);
    p.pos += 8;
    if (type == kBlockDefault) {
      if (!p.ReadNamedBlock(defaults, I32(attrs))) break;
    } else if (type == kBlockMark) {
      AddMarkObject(loaded, attrs, mark, budget);
      mark.clear();
      if (p.pos + sizeof attrs > p.n) {
        std::memset(attrs, 0, sizeof attrs);
        break;
      }
      std::memcpy(attrs, p.b + p.pos, sizeof attrs);
      p.pos += sizeof attrs;
    } else if (type == kBlockMarkNamed) {
      if (!p.ReadNamedBlock(mark, I32(attrs))) break;
    }
  }
  AddMarkObject(loaded, attrs, mark, budget);
  objects_.reserve(objects_.size() + loaded.size());
  for (auto& o : loaded) objects_.push_back(std::move(o));
  changed_ = false;
}

bool TIEImagingAnnot::SaveToBuffer(void*& buffer, int32_t& length) const {
  buffer = nullptr;
  length = 0;
  if (objects_.empty()) return true;
  Out o;
  o.U32(0);
  o.U32(1);  // Intel byte order
  o.Named(kBlockDefault, "OiGroup", Out::Text("0"));
  o.Named(kBlockDefault, "OiIndex", Out::Text("1"));
  int32_t dpiX, dpiY;
  ScreenResolution(dpiX, dpiY);
  for (size_t k = 0; k < objects_.size(); ++k) {
    const TIEImagingObject& obj = *objects_[k];
    o.U32(kBlockMark);
    o.U32(TIEImagingObject::kAttributesSize);
    o.Bytes(obj.Attributes, sizeof obj.Attributes);
    const int32_t type = obj.MarkType();
    if (type == kMarkImage) {
      Out rot;
      for (int32_t v : {1, 1000, dpiX, dpiY, dpiX, dpiY, 0, 0, 0, 0, 0, 0, 0, 0}) rot.U32(v);
      o.Named(kBlockMarkNamed, "OiAnoDat", rot.b);
      if (obj.Image && !obj.Image->IsEmpty()) {
        std::vector<uint8_t> dib = PackMarkImage(obj.Image.get(), kDIBDpi);
        if (dib.empty()) return false;  // the mark would go without its image
        o.Named(kBlockMarkNamed, "OiDIB", dib);
      } else if (!obj.UnreadImage.empty())
        o.Named(kBlockMarkNamed, "OiDIB", obj.UnreadImage);
    } else if (type == kMarkLine || type == kMarkFreehand) {
      Out pts;
      pts.U32(obj.PointCount());
      pts.U32(obj.PointCount());
      for (int i = 0; i < 2 * obj.PointCount(); ++i) pts.U32(obj.Points[i]);
      o.Named(kBlockMarkNamed, "OiAnoDat", pts.b);
    } else if (type >= kMarkTextFirst && type <= kMarkTextLast) {
      Out t;
      for (int32_t v : {0, 1000, IEAnnotTextScale, int32_t(obj.Text.size())}) t.U32(v);
      t.Bytes(obj.Text.c_str(), obj.Text.size() + 1);
      o.Named(kBlockMarkNamed, "OiAnText", t.b);
    }
    o.Named(kBlockMarkNamed, "OiGroup", Out::Text("0"));
    o.Named(kBlockMarkNamed, "OiIndex", Out::Text(std::to_string(k)));
  }
  if (o.b.size() > uint64_t(INT32_MAX)) return false;
  void* p = std::malloc(o.b.size());
  if (!p) throw std::bad_alloc();
  std::memcpy(p, o.b.data(), o.b.size());
  buffer = p;
  length = int32_t(o.b.size());
  return true;
}
