// The markers a JPEG save puts around its image: the resolution resource of a kept APP13 marker follows
// the parameters' resolution, and the IPTC records go into APP13 beside its other resources.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "imageryio.h"

namespace {

constexpr uint8_t kAPP13 = 0xED;
// the Photoshop image resource that holds the resolution (0x03ED)
const uint8_t kResolutionResource[6] = {'8', 'B', 'I', 'M', 0x03, 0xED};
constexpr uint32_t kResolutionInfoSize = 16;

void PutU32BE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void PutU16BE(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// An APP13 payload: the signature, then Photoshop image resources ("8BIM", 16-bit id, a name padded
// to even length, a 32-bit size, the data padded to even length).
const char kPhotoshopSignature[] = "Photoshop 3.0";  // with its NUL: 14 bytes
constexpr size_t kSignatureSize = sizeof kPhotoshopSignature;
constexpr uint16_t kIPTCResourceId = 0x0404;

struct TResource {
  size_t at, end;  // its bytes in the payload
  uint16_t id;
};

// The resources of an APP13 payload in order; false when it is not a signature followed by whole
// resources (the last one may go without its padding byte).
bool SplitResources(const uint8_t* d, size_t n, std::vector<TResource>& out) {
  if (n < kSignatureSize || std::memcmp(d, kPhotoshopSignature, kSignatureSize) != 0) return false;
  for (size_t p = kSignatureSize; p < n;) {
    if (n - p < 12 || std::memcmp(d + p, "8BIM", 4) != 0) return false;
    size_t q = p + 6;
    q += (size_t(d[q]) + 2) & ~size_t(1);  // length byte and name, padded to even
    if (q > n || n - q < 4) return false;
    const uint64_t size = IEReadU32BE(d + q);
    q += 4;
    if (size > n - q) return false;
    const size_t end = q + size_t(size) + ((size & 1) && q + size < n ? 1 : 0);
    out.push_back({p, end, IEReadU16BE(d + p + 4)});
    p = end;
  }
  return true;
}

}  // namespace

void TImageryIO::PatchAPP13Resolution() {
  TIEMarkerList& list = Params.JPEGMarkerList;
  const int i = list.FindMarkerIndex(kAPP13);
  if (i < 0) return;
  const uint8_t* src = list.GetMarkerData(i);
  const size_t n = size_t(list.GetMarkerLength(i));
  std::vector<uint8_t> data(src, src + n);
  size_t p = 0;
  for (;; ++p) {
    if (p + sizeof kResolutionResource > n) return;
    if (std::memcmp(data.data() + p, kResolutionResource, sizeof kResolutionResource) == 0) break;
  }
  p += sizeof kResolutionResource;
  if (p + 2 > n) return;
  p += size_t(IEReadU16BE(data.data() + p)) + 2;  // the resource name
  if (p + 4 > n) return;
  const uint32_t size = IEReadU32BE(data.data() + p);
  p += 4;
  // a resource that claims more than the marker holds is left alone
  if (size < kResolutionInfoSize || p + kResolutionInfoSize > n) return;
  uint8_t* r = data.data() + p;
  PutU32BE(r, uint32_t(Params.DpiX) << 16);  // 16.16 fixed point
  PutU16BE(r + 4, 1);                        // pixels per inch
  PutU16BE(r + 6, 1);                        // width shown in inches
  PutU32BE(r + 8, uint32_t(Params.DpiY) << 16);
  PutU16BE(r + 12, 1);
  PutU16BE(r + 14, 1);
  list.SetMarker(i, kAPP13, data.data(), int32_t(n));
}

bool TImageryIO::StoreIPTCMarker() {
  TIEMarkerList& list = Params.JPEGMarkerList;
  TIEIPTCInfoList& iptc = Params.IPTCInfo;
  // records the caller changed, or records another format brought along (no markers of a JPEG read)
  if (!iptc.Changed() && !(iptc.Count() > 0 && list.Count() == 0)) return true;
  void* buffer = nullptr;
  int32_t length = 0;
  if (!iptc.SaveToBuffer(buffer, length, true)) return false;
  std::unique_ptr<void, decltype(&std::free)> hold(buffer, &std::free);
  if (buffer && length > TIEMarkerList::kMaxMarkerPayload) return false;
  const int i = list.FindMarkerIndex(kAPP13);
  const uint8_t* fresh = static_cast<const uint8_t*>(buffer);
  std::vector<TResource> kept;
  if (i >= 0 && SplitResources(list.GetMarkerData(i), size_t(list.GetMarkerLength(i)), kept)) {
    // The marker's other resources (resolution, copyright, URL...) stay; the records take the place
    // of the old IPTC resource, or go last.
    const uint8_t* old = list.GetMarkerData(i);
    std::vector<uint8_t> payload(old, old + kSignatureSize);
    bool placed = false;
    auto place = [&] {
      if (fresh) payload.insert(payload.end(), fresh + kSignatureSize, fresh + length);
      placed = true;
    };
    for (const TResource& r : kept) {
      if (r.id != kIPTCResourceId) payload.insert(payload.end(), old + r.at, old + r.end);
      else if (!placed) place();
    }
    if (!placed) place();
    if (payload.size() == kSignatureSize) {
      list.Delete(i);
      return true;
    }
    if (payload.size() > size_t(TIEMarkerList::kMaxMarkerPayload)) return false;
    return list.SetMarker(i, kAPP13, payload.data(), int32_t(payload.size()));
  }
  if (buffer) {
    if (i >= 0) list.SetMarker(i, kAPP13, buffer, length);
    else list.AddMarker(kAPP13, buffer, length);
  } else if (i >= 0) {
    list.Delete(i);
  }
  return true;
}
