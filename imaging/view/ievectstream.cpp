// The objects stream ("IEV"): every object of a vector editor with the shared
// bitmaps they use. The header and the slot images stand in the open, the
// object records in one zlib block. Records of older versions lack the fields
// added later; the reader takes fixed values for those.
//
// Everything read is checked before use: a stream that ends early, a count or
// length that the data does not hold, an index that names nothing, groups
// nested too deep, or an extended class that is not registered stop the load
// with EIEVectError (or the zlib stream's error for corrupt data). Blocks are
// allocated as their bytes arrive, never from a claimed size. A field's value
// that drawing could not carry (a corner far out of any picture, a style byte
// that names no style) is held to the range drawing carries; a number that is
// not one (NaN, an infinity) stops the load as damage does.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <typeinfo>
#include <utility>

#include "iebitmap.h"
#include "iestreams.h"
#include "ievect.h"
#include "ievectglobals.h"
#include "ievectlimits.h"
#include "iezlib.h"
#include "imageryio.h"

namespace {

constexpr char kMagic[3] = {'I', 'E', 'V'};
constexpr uint8_t kFirstVersion = '1';
constexpr uint8_t kVersion = IEV_STREAM_VERSION;
constexpr int kMaxGroupDepth = 32;             // groups inside groups
constexpr int32_t kMaxStringLength = 1 << 26;  // 64 MB for a name, text or user data block
constexpr int kReadChunk = 65536;
constexpr int kFontRecordSize = int(sizeof(LOGFONTA));  // 60 bytes
static_assert(sizeof(LOGFONTA) == 60, "the stored font record is the 8-bit platform font description");

// ---- writing ----

class Writer {
 public:
  explicit Writer(TIEStream& s) : s_(s) {}
  void U8(uint8_t v) { s_.WriteBuffer(&v, 1); }
  void I32(int32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(uint32_t(v) >> (8 * i));
    s_.WriteBuffer(b, 4);
  }
  void F64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(u >> (8 * i));
    s_.WriteBuffer(b, 8);
  }
  void Bytes(const void* p, size_t n) {
    if (n) s_.WriteBuffer(p, int32_t(n));
  }
  void Str(const std::string& v) {
    I32(int32_t(v.size()));
    Bytes(v.data(), v.size());
  }
  void Font(const std::unique_ptr<LOGFONTA>& f) {
    U8(f ? 1 : 0);
    if (f) FontRecord(*f);
  }
  void FontRecord(const LOGFONTA& f) {
    I32(f.lfHeight);
    I32(f.lfWidth);
    I32(f.lfEscapement);
    I32(f.lfOrientation);
    I32(f.lfWeight);
    U8(f.lfItalic);
    U8(f.lfUnderline);
    U8(f.lfStrikeOut);
    U8(f.lfCharSet);
    U8(f.lfOutPrecision);
    U8(f.lfClipPrecision);
    U8(f.lfQuality);
    U8(f.lfPitchAndFamily);
    Bytes(f.lfFaceName, LF_FACESIZE);
  }
  TIEStream& Stream() { return s_; }

 private:
  TIEStream& s_;
};

// ---- reading ----

class Reader {
 public:
  explicit Reader(TIEStream& s) : s_(s) {}
  void Bytes(void* p, size_t n) {
    auto* out = static_cast<uint8_t*>(p);
    while (n > 0) {
      const int32_t want = int32_t(std::min<size_t>(n, kReadChunk));
      const int32_t got = s_.Read(out, want);
      if (got != want) throw EIEVectError("The objects stream ends early");
      out += want;
      n -= size_t(want);
    }
  }
  uint8_t U8() {
    uint8_t v;
    Bytes(&v, 1);
    return v;
  }
  bool Bool() { return U8() != 0; }
  int32_t I32() {
    uint8_t b[4];
    Bytes(b, 4);
    return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  }
  double F64() {
    uint8_t b[8];
    Bytes(b, 8);
    uint64_t u = 0;
    for (int i = 7; i >= 0; --i) u = u << 8 | b[i];
    double v;
    std::memcpy(&v, &u, 8);
    return v;
  }
  // A count or length from the stream: never negative nor beyond `limit`.
  int32_t Count(int32_t limit, const char* what) {
    const int32_t n = I32();
    if (n < 0 || n > limit) throw EIEVectError(std::string("Bad ") + what + " in the objects stream");
    return n;
  }
  // A block of n bytes, grown as the bytes arrive.
  std::string Block(int32_t n) {
    std::string v;
    while (int32_t(v.size()) < n) {
      const size_t step = size_t(std::min<int32_t>(n - int32_t(v.size()), kReadChunk));
      const size_t at = v.size();
      v.resize(at + step);
      Bytes(&v[at], step);
    }
    return v;
  }
  // A length, checked against kMaxStringLength, and the block it announces.
  std::string CountedBlock(const char* what) { return Block(Count(kMaxStringLength, what)); }
  std::string Str() { return CountedBlock("string length"); }
  std::unique_ptr<LOGFONTA> Font() {
    if (!Bool()) return nullptr;
    auto f = std::make_unique<LOGFONTA>();
    f->lfHeight = I32();
    f->lfWidth = I32();
    f->lfEscapement = I32();
    f->lfOrientation = I32();
    f->lfWeight = I32();
    f->lfItalic = U8();
    f->lfUnderline = U8();
    f->lfStrikeOut = U8();
    f->lfCharSet = U8();
    f->lfOutPrecision = U8();
    f->lfClipPrecision = U8();
    f->lfQuality = U8();
    f->lfPitchAndFamily = U8();
    Bytes(f->lfFaceName, LF_FACESIZE);
    f->lfFaceName[LF_FACESIZE - 1] = 0;
    return f;
  }
  TIEStream& Stream() { return s_; }

 private:
  TIEStream& s_;
};

// The magic and a version this reader knows; false for anything else (or a
// stream too short).
bool ReadHead(TIEStream& stream, uint8_t& version) {
  uint8_t head[4] = {};
  if (stream.Read(head, 4) != 4 || std::memcmp(head, kMagic, 3) != 0 || head[3] < kFirstVersion || head[3] > kVersion)
    return false;
  version = head[3];
  return true;
}

void ReadSlotImage(TIEStream& source, TIEBitmap& bitmap, uint8_t version) {
  TImageryIO io(&bitmap);
  io.LoadStreamAsFileType(source, version <= '2' ? iffBMP : iffPNG);
  if (io.Aborting || bitmap.IsEmpty()) throw EIEVectError("A shared bitmap of the objects stream cannot be read");
}

// One record's fields, written or read: each field's transfer below serves both
// directions, so what the reader takes is what the writer puts, field by field
// and version by version.
class FieldStream {
 public:
  FieldStream(Writer& w, uint8_t version, TImageryVect* owner) : Version(version), Owner(owner), w_(&w) {}
  FieldStream(Reader& r, uint8_t version, TImageryVect* owner) : Version(version), Owner(owner), r_(&r) {}
  bool Reading() const { return r_ != nullptr; }
  Writer& Out() { return *w_; }
  Reader& In() { return *r_; }

  template <class T>
  void U8(T& v) {
    if (r_)
      v = T(r_->U8());
    else
      w_->U8(uint8_t(v));
  }
  template <class T>
  void I32(T& v) {
    if (r_)
      v = T(r_->I32());
    else
      w_->I32(int32_t(v));
  }
  void F64(double& v) {
    if (r_)
      v = r_->F64();
    else
      w_->F64(v);
  }
  void Str(std::string& v) {
    if (r_)
      v = r_->Str();
    else
      w_->Str(v);
  }
  void Bytes(void* p, size_t n) {
    if (r_)
      r_->Bytes(p, n);
    else
      w_->Bytes(p, n);
  }
  void Font(std::unique_ptr<LOGFONTA>& f) {
    if (r_)
      f = r_->Font();
    else
      w_->Font(f);
  }
  // Writes n; reads a count checked as never negative.
  int32_t Count(int32_t n, const char* what) {
    if (r_) return r_->Count(INT32_MAX, what);
    w_->I32(n);
    return n;
  }
  // Every field the record's kind holds at this version, in stored order.
  void Walk(TIEVObjectRecord& o);

  const uint8_t Version;
  TImageryVect* const Owner;
  int32_t Handle = 0;    // written in front of the record; a reader skips it
  int32_t Members = 0;   // of a group (a writer has none to store)
  std::string UserData;  // as read, for the record once it is added

 private:
  Writer* w_ = nullptr;
  Reader* r_ = nullptr;
};

using Rec = TIEVObjectRecord;

// A field of the record table: the kinds whose records hold it, the first
// version that stores it, its transfer (which names its stored type), the value
// a record takes when it does not hold it (null: the template's) and, for
// fields that depend on an earlier one, when a record holds it at all. Such a
// field's first version is never before its guard's: a version that lacks the
// guard lacks the field.
struct Field {
  const char* name;
  uint32_t kinds;
  uint8_t since;
  void (*transfer)(FieldStream&, Rec&);
  void (*absent)(Rec&);
  bool (*present)(const Rec&);
};

constexpr uint32_t K(TIEVKind k) { return uint32_t(1) << k; }
constexpr uint32_t kAllKinds = ~uint32_t(0);
constexpr uint32_t kTextKinds = K(ievkTEXT) | K(ievkLINELABEL) | K(ievkEXTENDED);
constexpr uint32_t kLineKinds = K(ievkLINE) | K(ievkLINELABEL);

void TransferKind(FieldStream& s, Rec& o) {
  uint8_t kind = o.Kind;
  s.U8(kind);
  if (kind > ievkEXTENDED) throw EIEVectError("Unknown object kind " + std::to_string(kind) + " in the objects stream");
  o.Kind = TIEVKind(kind);
}

void TransferUserData(FieldStream& s, Rec& o) {
  if (s.Reading()) {
    s.UserData = s.In().CountedBlock("user data length");
    return;
  }
  const int32_t n = o.UserDataLength > 0 && o.UserData ? o.UserDataLength : 0;
  s.Out().I32(n);
  s.Out().Bytes(o.UserData, size_t(n));
}

// A counted list; a reader adds the items as their bytes arrive.
template <class T>
void TransferList(FieldStream& s, std::vector<T>& list, const char* what, void (*item)(FieldStream&, T&)) {
  const int32_t n = s.Count(int32_t(list.size()), what);
  for (int32_t i = 0; i < n; ++i) {
    if (s.Reading()) list.emplace_back();
    item(s, list[size_t(i)]);
  }
}

void TransferCurvePoints(FieldStream& s, Rec& o) {
  TransferList<std::pair<double, double>>(s, o.CurvePoints, "curve point count",
                                          [](FieldStream& f, std::pair<double, double>& p) {
                                            f.F64(p.first);
                                            f.F64(p.second);
                                          });
}

void TransferPolyPoints(FieldStream& s, Rec& o) {
  TransferList<POINT>(s, o.PolyPoints, "polyline vertex count", [](FieldStream& f, POINT& p) {
    f.I32(p.x);
    f.I32(p.y);
  });
}

bool NamesFormat(int32_t f, int32_t formats) { return f >= 0 && f < formats; }

// A memo's characters (each an index into its formats) and the formats. A
// character that names no format could not be read back: the writer gives it
// the first format (the record is the application's to change), the reader
// refuses it, and a memo with characters but no format at all is not stored by
// versions whose characters always carry an index.
void TransferMemoFormats(FieldStream& s, Rec& o) {
  int32_t formats = int32_t(o.MemoFormats.size());
  bool indexed = !o.MemoCharFormats.empty() && formats > 0;
  if (s.Version >= 'C')
    s.U8(indexed);
  else
    indexed = true;
  if (indexed) {
    if (s.Reading()) {
      o.MemoCharFormats.reserve(o.Text.size() + 1);
      for (size_t i = 0; i < o.Text.size(); ++i) o.MemoCharFormats.push_back(s.In().I32());
      o.MemoCharFormats.push_back(0);
    } else {
      if (formats == 0 && !o.Text.empty())
        throw EIEVectError(
            "A memo without formats cannot be stored in this "
            "version of the objects stream");
      for (size_t i = 0; i < o.Text.size(); ++i) {
        const int32_t f = i < o.MemoCharFormats.size() ? o.MemoCharFormats[i] : 0;
        s.Out().I32(NamesFormat(f, formats) ? f : 0);
      }
    }
  }
  formats = s.Count(formats, "memo format count");
  uint8_t rec[TIETextFormat::kRecordSize];
  for (int32_t i = 0; i < formats; ++i) {
    if (s.Reading()) {
      s.In().Bytes(rec, sizeof rec);
      o.MemoFormats.emplace_back();
      o.MemoFormats.back().ReadRecord(rec);
    } else {
      o.MemoFormats[size_t(i)].WriteRecord(rec);
      s.Out().Bytes(rec, sizeof rec);
    }
  }
  if (s.Reading())
    for (size_t i = 0; i + 1 < o.MemoCharFormats.size(); ++i)
      if (!NamesFormat(o.MemoCharFormats[i], formats))
        throw EIEVectError("A memo character names no format of the objects stream");
}

void TransferRulerUnit(FieldStream& s, Rec& o) {
  uint8_t unit = o.RulerUnit;
  s.U8(unit);
  if (unit > ieuMILES) throw EIEVectError("Unknown ruler unit in the objects stream");
  o.RulerUnit = TIEUnits(unit);
}

void TransferExtended(FieldStream& s, Rec& o) {
  if (!s.Reading()) {
    const std::string cls = o.Extended ? ExtendedClassName(typeid(*o.Extended)) : "";
    // An instance of an unregistered class could not be read back: it is stored
    // as absent.
    s.Out().U8(!cls.empty());
    if (!cls.empty()) {
      s.Out().Str(cls);
      o.Extended->SaveToStream(s.Out().Stream());
    }
    return;
  }
  if (!s.In().Bool()) return;
  const std::string cls = s.In().Str();
  std::unique_ptr<TIEVExtendedObject> ext(CreateExtendedObject(cls));
  // The instance's own data carries no length: without its class the rest
  // cannot be read.
  if (!ext) throw EIEVectError("The objects stream holds an object of the unregistered class \"" + cls + "\"");
  ext->Owner = s.Owner;
  ext->Initialise();
  ext->LoadFromStream(s.In().Stream());
  o.Extended = std::move(ext);
}

bool CurveStored(const Rec& o) { return o.CurveCount() > 0; }
bool MemoBitmapStored(const Rec& o) { return o.MemoHasBitmap; }

#define IEV_IO(...) [](FieldStream& s, [[maybe_unused]] Rec& o) { __VA_ARGS__; }
#define IEV_ABSENT(...) [](Rec& o) { __VA_ARGS__; }

// The objects stream's record, in stored order. A field is added here, once,
// with the version that first stores it; the writer and the reader both walk
// this table.
const Field kFields[] = {
    {"Handle", kAllKinds, '<', IEV_IO(s.I32(s.Handle)), nullptr, nullptr},
    {"X1", kAllKinds, '1', IEV_IO(s.I32(o.X1)), nullptr, nullptr},
    {"Y1", kAllKinds, '1', IEV_IO(s.I32(o.Y1)), nullptr, nullptr},
    {"X2", kAllKinds, '1', IEV_IO(s.I32(o.X2)), nullptr, nullptr},
    {"Y2", kAllKinds, '1', IEV_IO(s.I32(o.Y2)), nullptr, nullptr},
    {"Kind", kAllKinds, '1', TransferKind, nullptr, nullptr},
    {"KeepAspectRatio", kAllKinds, 'M', IEV_IO(s.U8(o.KeepAspectRatio)), IEV_ABSENT(o.KeepAspectRatio = false),
     nullptr},
    {"BlendOperation", kAllKinds, 'R', IEV_IO(s.U8(o.BlendOperation)), IEV_ABSENT(o.BlendOperation = 0), nullptr},
    {"Shadow.Enabled", kAllKinds, '=', IEV_IO(s.U8(o.Shadow.Enabled)),
     IEV_ABSENT(o.Shadow.Enabled = TIEVSoftShadow{}.Enabled), nullptr},
    {"Shadow.Radius", kAllKinds, '=', IEV_IO(s.F64(o.Shadow.Radius)),
     IEV_ABSENT(o.Shadow.Radius = TIEVSoftShadow{}.Radius), nullptr},
    {"Shadow.OffsetX", kAllKinds, '=', IEV_IO(s.I32(o.Shadow.OffsetX)), IEV_ABSENT(o.Shadow.OffsetX = 2), nullptr},
    {"Shadow.OffsetY", kAllKinds, '=', IEV_IO(s.I32(o.Shadow.OffsetY)), IEV_ABSENT(o.Shadow.OffsetY = 2), nullptr},
    {"Shadow.Intensity", kAllKinds, 'O', IEV_IO(s.I32(o.Shadow.Intensity)), IEV_ABSENT(o.Shadow.Intensity = 100),
     nullptr},
    {"Shadow.Color.b", kAllKinds, 'O', IEV_IO(s.U8(o.Shadow.Color.b)), IEV_ABSENT(o.Shadow.Color.b = 0), nullptr},
    {"Shadow.Color.g", kAllKinds, 'O', IEV_IO(s.U8(o.Shadow.Color.g)), IEV_ABSENT(o.Shadow.Color.g = 0), nullptr},
    {"Shadow.Color.r", kAllKinds, 'O', IEV_IO(s.U8(o.Shadow.Color.r)), IEV_ABSENT(o.Shadow.Color.r = 0), nullptr},
    {"Name", kAllKinds, '1', IEV_IO(s.Str(o.Name)), nullptr, nullptr},
    {"Tag", kAllKinds, '1', IEV_IO(s.Bytes(o.Tag, sizeof o.Tag)), nullptr, nullptr},
    {"PenColor", kAllKinds, '1', IEV_IO(s.I32(o.PenColor)), nullptr, nullptr},
    {"PenStyle", kAllKinds, '1', IEV_IO(s.U8(o.PenStyle)), nullptr, nullptr},
    {"PenWidth", kAllKinds, '1', IEV_IO(s.I32(o.PenWidth)), nullptr, nullptr},
    {"BrushColor", kAllKinds, '1', IEV_IO(s.I32(o.BrushColor)), nullptr, nullptr},
    {"BrushStyle", kAllKinds, '1', IEV_IO(s.U8(o.BrushStyle)), nullptr, nullptr},
    {"Flags", kAllKinds, '1', IEV_IO(s.U8(o.Flags)), nullptr, nullptr},
    {"Transparency", kAllKinds, '=', IEV_IO(s.I32(o.Transparency)), IEV_ABSENT(o.Transparency = 255), nullptr},
    {"Highlight", kAllKinds, '@', IEV_IO(s.U8(o.Highlight)), IEV_ABSENT(o.Highlight = false), nullptr},
    {"TextQuality", kAllKinds, 'Q', IEV_IO(s.U8(o.TextQuality)), IEV_ABSENT(o.TextQuality = 0), nullptr},
    {"UserData", kAllKinds, 'I', TransferUserData, nullptr, nullptr},
    {"Members", K(ievkGROUP), '1', IEV_IO(s.Members = s.Count(s.Members, "group member count")), nullptr, nullptr},
    {"LabelBrushColor", K(ievkLINELABEL), '1', IEV_IO(s.I32(o.LabelBrushColor)), nullptr, nullptr},
    {"LabelBrushStyle", K(ievkLINELABEL), '1', IEV_IO(s.U8(o.LabelBrushStyle)), nullptr, nullptr},
    {"LabelAtEnd", K(ievkLINELABEL), '1', IEV_IO(s.U8(o.LabelAtEnd)), nullptr, nullptr},
    {"LabelBorder", K(ievkLINELABEL), 'P', IEV_IO(s.U8(o.LabelBorder)), nullptr, nullptr},
    {"StartShape", kLineKinds, '1', IEV_IO(s.U8(o.StartShape)), nullptr, nullptr},
    {"EndShape", kLineKinds, '1', IEV_IO(s.U8(o.EndShape)), nullptr, nullptr},
    {"ShapeWidth", kLineKinds, '1', IEV_IO(s.I32(o.ShapeWidth)), nullptr, nullptr},
    {"ShapeHeight", kLineKinds, '1', IEV_IO(s.I32(o.ShapeHeight)), nullptr, nullptr},
    {"ArcStart", K(ievkARC), '1', IEV_IO(s.F64(o.ArcStart)), nullptr, nullptr},
    {"ArcEnd", K(ievkARC), '1', IEV_IO(s.F64(o.ArcEnd)), nullptr, nullptr},
    {"BitmapIndex", K(ievkBITMAP), '1', IEV_IO(s.I32(o.BitmapIndex)), IEV_ABSENT(o.BitmapIndex = -1), nullptr},
    {"BitmapBorder", K(ievkBITMAP), 'B', IEV_IO(s.U8(o.BitmapBorder)), IEV_ABSENT(o.BitmapBorder = false), nullptr},
    {"Text", K(ievkBITMAP), 'F', IEV_IO(s.Str(o.Text)), nullptr, nullptr},
    {"TextAlign", kTextKinds, '4', IEV_IO(s.U8(o.TextAlign)), nullptr, nullptr},
    {"AutoSize", kTextKinds, '9', IEV_IO(s.U8(o.AutoSize)), nullptr, nullptr},
    {"Text", kTextKinds, '1', IEV_IO(s.Str(o.Text)), nullptr, nullptr},
    {"Font", kTextKinds, '1', IEV_IO(s.Font(o.Font)), nullptr, nullptr},
    {"CurvePoints", kTextKinds, '?', TransferCurvePoints, nullptr, nullptr},
    {"CurveEscapement", kTextKinds, '?', IEV_IO(s.I32(o.CurveEscapement)), IEV_ABSENT(o.CurveEscapement = -10),
     CurveStored},
    {"Text", K(ievkMEMO), '1', IEV_IO(s.Str(o.Text)), nullptr, nullptr},
    {"Font", K(ievkMEMO), '1', IEV_IO(s.Font(o.Font)), nullptr, nullptr},
    {"MemoFormats", K(ievkMEMO), '1', TransferMemoFormats, nullptr, nullptr},
    {"MemoUniformFormat", K(ievkMEMO), '1', IEV_IO(s.U8(o.MemoUniformFormat)), IEV_ABSENT(o.MemoUniformFormat = true),
     nullptr},
    {"AutoSize", K(ievkMEMO), '1', IEV_IO(s.U8(o.AutoSize)), nullptr, nullptr},
    {"MemoLineSpacing", K(ievkMEMO), '1', IEV_IO(s.I32(o.MemoLineSpacing)), nullptr, nullptr},
    {"MemoBorderColor", K(ievkMEMO), '1', IEV_IO(s.I32(o.MemoBorderColor)), nullptr, nullptr},
    {"MemoBorderStyle", K(ievkMEMO), '1', IEV_IO(s.U8(o.MemoBorderStyle)), nullptr, nullptr},
    {"TextAlign", K(ievkMEMO), '1', IEV_IO(s.U8(o.TextAlign)), nullptr, nullptr},
    {"MemoLineHeight", K(ievkMEMO), '1', IEV_IO(s.I32(o.MemoLineHeight)), nullptr, nullptr},
    {"MemoHasBitmap", K(ievkMEMO), 'I', IEV_IO(s.U8(o.MemoHasBitmap)), IEV_ABSENT(o.MemoHasBitmap = false), nullptr},
    {"BitmapIndex", K(ievkMEMO), 'I', IEV_IO(s.I32(o.BitmapIndex)), nullptr, MemoBitmapStored},
    {"BitmapBorder", K(ievkMEMO), 'I', IEV_IO(s.U8(o.BitmapBorder)), nullptr, MemoBitmapStored},
    {"MemoMargins", K(ievkMEMO), 'H',
     IEV_IO(for (double& m
                 : o.MemoMargins) s.F64(m)),
     IEV_ABSENT(for (double& m
                     : o.MemoMargins) m = 0),
     nullptr},
    {"MemoBackgroundStyle", K(ievkMEMO), 'L', IEV_IO(s.U8(o.MemoBackgroundStyle)),
     IEV_ABSENT(o.MemoBackgroundStyle = 0), nullptr},
    {"TextEditable", kAllKinds, 'J', IEV_IO(s.U8(o.TextEditable)), IEV_ABSENT(o.TextEditable = true), nullptr},
    {"RulerUnit", K(ievkRULER), '5', TransferRulerUnit, nullptr, nullptr},
    {"RulerType", K(ievkRULER), '5', IEV_IO(s.U8(o.RulerType)), nullptr, nullptr},
    {"Font", K(ievkRULER), 'A', IEV_IO(s.Font(o.Font)), nullptr, nullptr},
    {"PolyPoints", K(ievkPOLYLINE), '8', TransferPolyPoints, nullptr, nullptr},
    {"PolyBounds", K(ievkPOLYLINE), '8',
     IEV_IO(s.I32(o.PolyBounds.left); s.I32(o.PolyBounds.top); s.I32(o.PolyBounds.right); s.I32(o.PolyBounds.bottom)),
     IEV_ABSENT(o.PolyBounds = RECT{0, 0, 0, 0}), nullptr},
    {"PolyClosed", K(ievkPOLYLINE), ';', IEV_IO(s.U8(o.PolyClosed)), IEV_ABSENT(o.PolyClosed = false), nullptr},
    {"AnglePoints", K(ievkANGLE), ':',
     IEV_IO(for (POINT& p
                 : o.AnglePoints) {
       s.I32(p.x);
       s.I32(p.y);
     }),
     nullptr, nullptr},
    {"Font", K(ievkANGLE), 'K', IEV_IO(s.Font(o.Font)), nullptr, nullptr},
    {"Extended", K(ievkEXTENDED), 'N', TransferExtended, nullptr, nullptr},
};

#undef IEV_IO
#undef IEV_ABSENT

void FieldStream::Walk(Rec& o) {
  for (const Field& f : kFields)
    if (Version >= f.since && (f.kinds >> o.Kind & 1) && (!f.present || f.present(o))) f.transfer(*this, o);
}

// The values of the fields a record may not hold, taken before it is read.
void TakeAbsentValues(Rec& o) {
  for (const Field& f : kFields)
    if (f.absent) f.absent(o);
}

// Holds what a record read carries to the range drawing can take (ievectlimits.h), and
// refuses a number that is not one: what a stream stores out of range is taken as the nearest value
// drawing can carry. Style bytes, alignments and a text curve's points are kept as stored: drawing
// takes a byte that names no style as the plain one, and holds a curve to its reach.
void FitReadRecord(Rec& o) {
  auto finite = [](double v) {
    if (!std::isfinite(v)) throw EIEVectError("A number of the objects stream is not finite");
    return v;
  };
  for (int32_t* v : {&o.X1, &o.Y1, &o.X2, &o.Y2, &o.Shadow.OffsetX, &o.Shadow.OffsetY, &o.ShapeWidth, &o.ShapeHeight})
    *v = IEVHoldCoordinate(*v);
  o.Shadow.Radius = IEVHoldShadowRadius(finite(o.Shadow.Radius));
  o.Shadow.Intensity = IEVHoldShadowIntensity(o.Shadow.Intensity);
  o.PenWidth = IEVHoldPenWidth(o.PenWidth);
  o.Transparency = IEVHoldTransparency(o.Transparency);
  finite(o.ArcStart), finite(o.ArcEnd);
  if (o.Font) {
    o.Font->lfHeight = IEVHoldFontHeight(o.Font->lfHeight);
    o.Font->lfWidth = IEVHoldFontHeight(o.Font->lfWidth);
    o.Font->lfEscapement = IEVHoldEscapement(o.Font->lfEscapement);
    o.Font->lfOrientation = IEVHoldEscapement(o.Font->lfOrientation);
  }
  o.CurveEscapement = IEVHoldCurveEscapement(o.CurveEscapement);
  for (auto& p : o.CurvePoints) finite(p.first), finite(p.second);
  for (TIETextFormat& f : o.MemoFormats) f.FontHeight = IEVHoldFontHeight(f.FontHeight);
  o.MemoLineSpacing = IEVHoldLineSpacing(o.MemoLineSpacing);
  o.MemoLineHeight = IEVHoldLineHeight(o.MemoLineHeight);
  for (double& m : o.MemoMargins) m = IEVHoldMargin(finite(m));
  for (POINT& p : o.PolyPoints) p.x = IEVHoldCoordinate(p.x), p.y = IEVHoldCoordinate(p.y);
  for (LONG* v : {&o.PolyBounds.left, &o.PolyBounds.top, &o.PolyBounds.right, &o.PolyBounds.bottom})
    *v = IEVHoldCoordinate(*v);
  // The raw bounds are the vertices' own: a vertex outside bounds stored apart from them would be
  // scaled far out of the object's box. Such bounds are taken from the vertices.
  const RECT& pb = o.PolyBounds;
  const bool heldIn = std::all_of(o.PolyPoints.begin(), o.PolyPoints.end(), [&](const POINT& p) {
    return p.x >= pb.left && p.x <= pb.right && p.y >= pb.top && p.y <= pb.bottom;
  });
  if (!heldIn) {
    RECT b{o.PolyPoints[0].x, o.PolyPoints[0].y, o.PolyPoints[0].x, o.PolyPoints[0].y};
    for (const POINT& p : o.PolyPoints)
      b = RECT{std::min(b.left, p.x), std::min(b.top, p.y), std::max(b.right, p.x), std::max(b.bottom, p.y)};
    o.PolyBounds = b;
  }
  for (POINT& p : o.AnglePoints)
    if (p.x != IEV_POINT_UNSET) p.x = IEVHoldCoordinate(p.x), p.y = IEVHoldCoordinate(p.y);
}

}  // namespace

// ---- test ----

bool IEObjectsStreamTest(TIEStream& stream) {
  const int64_t pos = stream.GetPosition();
  uint8_t version;
  const bool ok = ReadHead(stream, version);
  stream.SetPosition(pos);
  return ok;
}

// ---- saving ----

void TImageryVect::SaveObjectToStream(TIEStream& stream, int hobj, uint8_t version) {
  if (version < kFirstVersion || version > kVersion)
    throw EIEVectError("The objects stream has no version " + std::to_string(version));
  if (hobj == IEV_ALL) {
    for (int h : ObjectList) SaveObjectToStream(stream, h, version);
    return;
  }
  const int h = Resolve(hobj, false);
  Writer w(stream);
  FieldStream fields(w, version, this);
  fields.Handle = h;
  fields.Walk(*Records[size_t(h)]);
}

void TImageryVect::SaveObjectsToStream(TIEStream& stream) {
  CompactSharedBitmaps();
  const int64_t start = stream.GetPosition();
  Writer w(stream);
  w.Bytes(kMagic, 3);
  w.U8(kVersion);
  w.I32(0);
  w.F64(MeasureScale);
  w.I32(int32_t(SharedBitmaps.size()));
  for (size_t i = 0; i < SharedBitmaps.size(); ++i) {
    const TIEVSharedBitmap& s = SharedBitmaps[i];
    const int stored = s.RefCount - (Template.BitmapIndex == int(i) ? 1 : 0);
    w.I32(stored);
    if (stored <= 0 || !s.Bitmap) continue;
    TImageryIO io(s.Bitmap.get());
    io.SaveStreamAsFileType(stream, iffPNG);
    if (io.Aborting) throw EIEVectError("A shared bitmap cannot be written to the objects stream");
  }
  {
    TZCompressionStream z(stream, zcDefault);
    Writer zw(z);
    zw.I32(int32_t(ObjectList.size()));
    SaveObjectToStream(z, IEV_ALL);
    z.Finish();
  }
  const int64_t end = stream.GetPosition();
  stream.SetPosition(start + 4);
  w.I32(int32_t(end - start));
  stream.SetPosition(end);
}

// ---- loading ----

bool TImageryVect::LoadObjectsFromFile(const std::wstring& fileName) {
  if (fileName.empty()) return false;
  TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  return LoadObjectsFromStream(file);
}

bool TImageryVect::LoadObjectsFromStream(TIEStream& stream) { return LoadObjectsThen(stream, nullptr); }

void TImageryVect::SwapObjectSet(TObjectSet& other) noexcept {
  Records.swap(other.Records);
  ObjectList.swap(other.ObjectList);
  SelectionList.swap(other.SelectionList);
  SharedBitmaps.swap(other.SharedBitmaps);
  std::swap(MeasureScale, other.MeasureScale);
  std::swap(Template.BitmapIndex, other.TemplateBitmapIndex);
}

bool TImageryVect::LoadObjectsThen(TIEStream& stream, const std::function<bool()>& then) {
  // A load that fails leaves the stream where it found it, and the view as it
  // was: an open text edit stays open, its text not yet stored.
  const int64_t start = stream.GetPosition();
  uint8_t version;
  if (!ReadHead(stream, version)) {
    stream.SetPosition(start);
    return false;
  }
  // The template keeps its bitmap: a copy goes into the table read.
  std::unique_ptr<TIEBitmap> templateBitmap;
  try {
    if (TIEBitmap* b = SharedBitmap(Template.BitmapIndex)) {
      templateBitmap = std::make_unique<TIEBitmap>();
      if (!templateBitmap->CopyWhole(b)) throw std::bad_alloc();
    }
  } catch (...) {
    stream.SetPosition(start);
    throw;
  }
  // The edit belongs to the objects held aside below; while they are away
  // nothing may reach the edited object through its index.
  const int editing = EditIndex;
  EditIndex = -1;
  // The view's objects are held aside, whole, and the stream is read into the
  // emptied view; they come back when anything fails, and go only once
  // everything has been read.
  TObjectSet kept;
  SwapObjectSet(kept);
  const bool share = ShareBitmaps;
  bool ok = false;
  try {
    ShareBitmaps = true;
    ReadObjects(stream, version);
    ShareBitmaps = share;
    if (templateBitmap) SetObjBitmap(IEV_TEMPLATE, templateBitmap.get());
    ok = !then || then();
  } catch (...) {
    ShareBitmaps = share;
    SwapObjectSet(kept);
    RecomputeUnitFactors();
    EditIndex = editing;
    stream.SetPosition(start);
    throw;
  }
  if (!ok) {
    SwapObjectSet(kept);
    RecomputeUnitFactors();
    EditIndex = editing;
    stream.SetPosition(start);
    return false;
  }
  // The load stands: the edit ends on the objects it was opened on, which go
  // right after. A handler that raises here is reported once the view holds
  // the objects read.
  TIEHeldRaise raised;
  if (editing >= 0) {
    SwapObjectSet(kept);
    EditIndex = editing;
    raised.Run([&] { EndTextEdit(); });
    EditIndex = -1;
    SwapObjectSet(kept);
  }
  ResetObjectInteraction();
  raised.Run([&] { DoVectorialChanged(); });
  raised.Run([&] { PaintView(); });
  raised.Raise();
  return true;
}

void TImageryVect::ReadObjects(TIEStream& stream, uint8_t version) {
  Reader r(stream);
  r.I32();  // the stored length
  MeasureScale = version == '1' ? double(r.I32()) : r.F64();
  if (!(MeasureScale > 0 && MeasureScale < 1e300)) MeasureScale = 1.0;
  RecomputeUnitFactors();
  const int32_t slots = r.Count(INT32_MAX, "shared bitmap count");
  // Slots are added one by one as their entries arrive: the count alone
  // allocates nothing.
  for (int32_t i = 0; i < slots; ++i) {
    const int32_t stored = r.I32();
    SharedBitmaps.emplace_back();
    if (stored <= 0) continue;
    auto bitmap = std::make_unique<TIEBitmap>();
    ReadSlotImage(stream, *bitmap, version);
    if (version >= '7' && version <= '<') {
      const std::string packed = r.CountedBlock("alpha block size");
      TIEMemStream mem(packed.data(), int64_t(packed.size()));
      TZDecompressionStream z(mem);
      TIEBitmap* alpha = bitmap->GetAlphaChannel();
      if (!alpha || alpha->GetImageHeight() != bitmap->GetImageHeight()) throw std::bad_alloc();
      Reader zr(z);
      for (int y = bitmap->GetImageHeight() - 1; y >= 0; --y)
        zr.Bytes(alpha->GetRowAddress(y), size_t(alpha->GetRowLength()));
      alpha->IsAll255 = false;
    }
    SharedBitmaps.back().Bitmap = std::move(bitmap);
  }
  TZDecompressionStream z(stream);
  Reader zr(z);
  const int32_t count = zr.Count(INT32_MAX, "object count");
  for (int32_t i = 0; i < count; ++i) LoadObjectFromStream(z, version);
}

namespace {

// The font a ruler or an angle gets when its record stores none.
std::unique_ptr<LOGFONTA> DefaultMeasureFont(const TIEVObjectRecord& templ, int height) {
  auto f = templ.Font ? std::make_unique<LOGFONTA>(*templ.Font) : std::make_unique<LOGFONTA>();
  f->lfHeight = height;
  std::memset(f->lfFaceName, 0, LF_FACESIZE);
  std::strcpy(f->lfFaceName, "Arial");
  return f;
}

}  // namespace

int TImageryVect::LoadObjectFromStream(TIEStream& stream, uint8_t version) {
  // Group members are read as top-level records; the depth counts the groups
  // around this record.
  struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) {
      if (++depth > kMaxGroupDepth) {
        --depth;
        throw EIEVectError("Groups of the objects stream are nested too deep");
      }
    }
    ~DepthGuard() { --depth; }
  };
  static thread_local int depth = 0;
  DepthGuard guard(depth);

  Reader r(stream);
  FieldStream fields(r, version, this);
  TIEVObjectRecord o;
  // Fields a record does not hold take the template's values, or the table's
  // where it names one.
  static_cast<TIEVObjectFields&>(o) = Template;
  TakeAbsentValues(o);
  fields.Walk(o);
  FitReadRecord(o);
  if (o.Kind == ievkRULER && !o.Font) o.Font = DefaultMeasureFont(Template, 12);
  if (o.Kind == ievkANGLE && !o.Font) o.Font = DefaultMeasureFont(Template, 10);
  if (o.Kind == ievkGROUP) {
    for (int32_t i = 0; i < fields.Members; ++i) LoadObjectFromStream(stream, version);
    return IEV_NONE;
  }
  if ((o.Kind == ievkBITMAP || (o.Kind == ievkMEMO && o.MemoHasBitmap)) && o.BitmapIndex >= 0 &&
      (o.BitmapIndex >= int(SharedBitmaps.size()) || !SharedBitmaps[size_t(o.BitmapIndex)].Bitmap))
    throw EIEVectError("An object names a shared bitmap the objects stream does not hold");
  if (o.BitmapIndex < -1) o.BitmapIndex = -1;
  // the object's own copy of its data, had before the object is added: a refusal adds nothing
  std::unique_ptr<void, void (*)(void*)> userData(nullptr, std::free);
  if (!fields.UserData.empty()) userData = CopyUserData(fields.UserData.data(), fields.UserData.size());
  const int h = AddObject(o);
  TIEVObjectRecord& added = *Records[size_t(h)];
  // What a new object does not copy from its template is the record's own.
  if (o.Kind == ievkBITMAP) added.Text = std::move(o.Text);
  if (userData) {
    added.UserData = userData.release();
    added.UserDataLength = int32_t(fields.UserData.size());
  }
  return h;
}
