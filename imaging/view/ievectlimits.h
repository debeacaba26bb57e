// What an object's values may be for drawing to carry them. The objects stream reader holds every
// record it reads to these ranges, and drawing takes every value it zooms through the same functions,
// so that a record the application filled in with any values draws as the nearest record a file could
// hold, without overflow, while the record itself keeps what was set. (A shadow's offsets and radius
// are the exception in drawing: the shadow refuses what its scaled work cannot carry.)
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

// Coordinates and sizes: zoomed by the view's largest zoom (100x) and the antialias factor (2x) they
// stay well inside 32 bits, with room for the box arithmetic (widths, pens, line ends) on top.
constexpr int32_t kIEVMaxCoordinate = 1 << 20;
constexpr int32_t kIEVMaxPenWidth = 1 << 12;
constexpr int32_t kIEVMaxFontHeight = 1 << 12;  // a font's height or width, a memo's line height or spacing
constexpr double kIEVMaxShadowRadius = 256.0;
constexpr int32_t kIEVFullTurn = 3600;  // escapements are in tenths of a degree

inline int32_t IEVHoldInt(int64_t v, int32_t low, int32_t high) { return int32_t(std::clamp<int64_t>(v, low, high)); }
// Not a number (NaN, an infinity) is taken as `fallback`; the reader refuses such a value first.
inline double IEVHoldReal(double v, double low, double high, double fallback = 0.0) {
  return std::isfinite(v) ? std::clamp(v, low, high) : fallback;
}

inline int32_t IEVHoldCoordinate(int64_t v) { return IEVHoldInt(v, -kIEVMaxCoordinate, kIEVMaxCoordinate); }
inline int32_t IEVHoldPenWidth(int64_t v) { return IEVHoldInt(v, 0, kIEVMaxPenWidth); }
inline int32_t IEVHoldFontHeight(int64_t v) { return IEVHoldInt(v, -kIEVMaxFontHeight, kIEVMaxFontHeight); }
inline int32_t IEVHoldLineSpacing(int64_t v) { return IEVHoldInt(v, -kIEVMaxFontHeight, kIEVMaxFontHeight); }
inline int32_t IEVHoldLineHeight(int64_t v) { return IEVHoldInt(v, 0, kIEVMaxFontHeight); }
inline int32_t IEVHoldTransparency(int64_t v) { return IEVHoldInt(v, 0, 255); }
inline int32_t IEVHoldShadowIntensity(int64_t v) { return IEVHoldInt(v, 0, 100); }
inline double IEVHoldShadowRadius(double v) { return IEVHoldReal(v, 0.0, kIEVMaxShadowRadius); }
inline double IEVHoldMargin(double v) { return IEVHoldReal(v, 0.0, 100.0); }
// An angle in radians or a curve's point: any finite value draws (the curve is held to its reach).
inline double IEVHoldFinite(double v) { return std::isfinite(v) ? v : 0.0; }
// A font's escapement, within one turn either way: the same direction, and what the platform and
// the layout's trigonometry are given stays small.
inline int32_t IEVHoldEscapement(int32_t v) { return v % kIEVFullTurn; }
// A curve text's escapement, held the same way; only -10 itself means the curve's own direction, so
// a value a whole number of turns from it is the fixed direction 359 degrees.
inline int32_t IEVHoldCurveEscapement(int32_t v) {
  const int32_t m = v % kIEVFullTurn;
  return (m == -10 && v != -10) ? kIEVFullTurn - 10 : m;
}
