// Layer blend operations, channel by channel in integer arithmetic unless stated.
#include "ieblend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "iecolorconv.h"
#include "ieutils.h"
#include "vodevovur.h"

namespace {

// Each channel result is computed in int and may fall outside 0..255; IEBlendPixel clamps it.
// Subtract gives 200+100-256 = 44, while 100+100-256 = -56 becomes 0.
int Channel(int D, int S, TIEBlendOperation op) {
  switch (op) {
    case ieboAdd: return std::min(D + S, 255);
    case ieboDifference: return std::abs(D - S);
    // This is the integer quotient, so D=200 over S=100 gives 2; a zero S is treated as 1.
    case ieboDivide: return D / std::max(S, 1);
    // a shift by 8 like the other product operations, not a rounded division by 255: white over
    // white gives 254
    case ieboMultiply: return (S * D) >> 8;
    case ieboOr: return D | S;
    case ieboAnd: return D & S;
    case ieboXor: return D ^ S;
    case ieboLighten: return std::max(D, S);
    case ieboDarken: return std::min(D, S);
    case ieboAverage: return (D + S) >> 1;
    // Screen uses floating point and truncates: 128 over 128 gives 255 - 63.25, which becomes 191.
    case ieboScreen: return int(255 - (255 - D) * (255 - S) / 255.0);
    // Negation with 100 over 100 gives 255 - 55 = 200.
    case ieboNegation: return 255 - std::abs(255 - S - D);
    // S D div 128, not 2 S D / 255 rounded: white over white gives 2, not 0
    case ieboExclusion: return D + S - (S * D) / 128;
    // The destination chooses the branch: D=200, S=100 gives 255 - ((55*155) >> 7) = 189. Hard
    // light below uses the same formulas but lets S choose.
    case ieboOverlay: return D >= 128 ? 255 - (((255 - D) * (255 - S)) >> 7) : (S * D) >> 7;
    case ieboHardLight: return S >= 128 ? 255 - (((255 - D) * (255 - S)) >> 7) : (S * D) >> 7;
    case ieboSoftLight: {
      double s = S / 255.0, d = D / 255.0;
      // Soft light works on channels scaled to 0..1, and the result is truncated back to a byte.
      double v = s >= 0.5 ? std::sqrt(d) * (2 * s - 1) + 2 * d * (1 - s) : d * d * (1 - 2 * s) + 2 * s * d;
      return int(v * 255);
    }
    case ieboSoftLight2: {
      int m = (S * D) >> 8;
      int c = 255 - (((255 - D) * (255 - S)) >> 8) - m;
      return m + ((D * c) >> 8);
    }
    // The test for 255 comes first to avoid dividing by zero; D=100, S=155 gives 256, which is
    // capped to 255. The burns below test for 0 in the same way.
    case ieboColorDodge: return S == 255 ? 255 : std::min((D * 256) / (255 - S), 255);
    case ieboColorBurn: return S == 0 ? 0 : std::max(255 - ((255 - D) << 8) / S, 0);
    case ieboInverseDodge: return D == 255 ? 255 : std::min((S * 256) / (255 - D), 255);
    case ieboInverseBurn: return D == 0 ? 0 : std::max(255 - ((255 - S) << 8) / D, 0);
    case ieboSoftDodge:
      if (S + D < 256) return S == 255 ? 255 : std::min((D * 128) / (255 - S), 255);
      // This branch is reached only when S+D is at least 256, so D is at least 1 and the division
      // is defined. Soft burn relies on the same rule for S.
      return std::max(255 - ((255 - S) << 7) / D, 0);
    case ieboSoftBurn:
      if (S + D < 256) return D == 255 ? 255 : std::min((S * 128) / (255 - D), 255);
      return std::max(255 - ((255 - D) << 7) / S, 0);
    // Reflect and glow divide a square by the distance from white, after guarding the 255 case.
    case ieboReflect: return S == 255 ? 255 : std::min(D * D / (255 - S), 255);
    case ieboGlow: return D == 255 ? 255 : std::min(S * S / (255 - D), 255);
    case ieboFreeze: return S == 0 ? 0 : std::max(255 - (255 - D) * (255 - D) / S, 0);
    case ieboHeat: return D == 0 ? 0 : std::max(255 - (255 - S) * (255 - S) / D, 0);
    case ieboSubtract: return D + S - 256;
    // Both channels index IECosineTable, from 0 to 255, and the sum is capped at 255.
    case ieboCosine: return std::min(IECosineTable[S] + IECosineTable[D], 255);
    // Linear light with D=100 and S=200 gives 244; values outside the byte range are clamped by
    // the caller.
    case ieboLinearLight: return D + 2 * S - 256;
    // An operation with no formula here returns the destination channel unchanged.
    default: return D;
  }
}

// This packs the colour as 0x00RRGGBB, the form IERGBToHSL reads.
uint32_t Packed(TIERGB c) { return (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b; }

}  // namespace

void IEBlendPixel(TIERGB layer, TIERGB& dest, TIEBlendOperation op, int destRow) {
  const TIERGB S = layer, D = dest;
  switch (op) {
    case ieboNormal: dest = S; return;
    case ieboRedOnly: dest.r = S.r; return;
    case ieboGreenOnly: dest.g = S.g; return;
    case ieboBlueOnly: dest.b = S.b; return;
    case ieboCyanFromLayer: dest.g = S.g; dest.b = S.b; return;
    // These two operations copy the whole layer pixel only on even or odd destination rows, chosen
    // by the parity of destRow.
    case ieboEvenRows: if ((destRow & 1) == 0) dest = S; return;
    case ieboOddRows: if ((destRow & 1) != 0) dest = S; return;
    case ieboGrayMix: {
      // Red takes the destination's grey, while green and blue take the layer's grey.
      uint8_t gd = uint8_t(IERGBToGray(D)), gs = uint8_t(IERGBToGray(S));
      dest.r = gd;
      dest.g = dest.b = gs;
      return;
    }
    case ieboAnaglyph: {
      double dr = D.r, dg = D.g, db = D.b, sr = S.r, sg = S.g, sb = S.b;
      // Each output channel is a fixed weighted mix of both images' channels, rounded and clamped
      // to 0..255.
      dest.r = uint8_t(IEClampToByte(IERound(0.4561 * dr + 0.500484 * dg + 0.176381 * db - 0.0434706 * sr -
                                             0.0879388 * sg - 0.00155529 * sb)));
      dest.g = uint8_t(IEClampToByte(IERound(-0.0400822 * dr - 0.0378246 * dg - 0.0157589 * db + 0.378476 * sr +
                                             0.73364 * sg - 0.0184503 * sb)));
      dest.b = uint8_t(IEClampToByte(IERound(-0.0152161 * dr - 0.0205971 * dg - 0.00546856 * db -
                                             0.0721527 * sr - 0.112961 * sg + 1.2264 * sb)));
      return;
    }
    case ieboHue:
    case ieboSaturation:
    case ieboColor:
    case ieboHueLightness: {
      double hs, ss, ls, hd, sd, ld;
      // Both colours are split into hue, saturation and lightness, and the result takes some parts
      // from each. Hue-lightness takes hue and lightness from the layer and saturation from the
      // destination.
      IERGBToHSL(hs, ss, ls, Packed(S));
      IERGBToHSL(hd, sd, ld, Packed(D));
      if (op == ieboHue) IEHSLToRGB(dest, hs, sd, ld);
      else if (op == ieboSaturation) IEHSLToRGB(dest, hd, ss, ld);
      else if (op == ieboColor) IEHSLToRGB(dest, hs, ss, ld);
      else IEHSLToRGB(dest, hs, sd, ls);
      return;
    }
    default:
      // Any operation ordered after ieboOddRows that has no case of its own leaves dest unchanged;
      // the rest go through Channel one channel at a time.
      if (op > ieboOddRows) return;
      dest.r = uint8_t(IEClampToByte(Channel(D.r, S.r, op)));
      dest.g = uint8_t(IEClampToByte(Channel(D.g, S.g, op)));
      dest.b = uint8_t(IEClampToByte(Channel(D.b, S.b, op)));
      return;
  }
}
