// Little-endian bytes of hand-made objects streams, field by field.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

struct TLEBytes {
  std::string s;
  void U8(uint8_t v) { s += char(v); }
  void I32(int32_t v) {
    // Low byte first, so 0x01020304 appends bytes 04 03 02 01; casting to uint32_t keeps a
    // negative value's two's-complement bits.
    for (int i = 0; i < 4; ++i) s += char(uint32_t(v) >> (8 * i));
  }
  void F64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) s += char(u >> (8 * i));
  }
  void Str(const std::string& v) {
    // A 4-byte length comes before the raw characters, with no terminator.
    I32(int32_t(v.size()));
    s += v;
  }
};
