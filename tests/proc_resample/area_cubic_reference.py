#!/usr/bin/python3
# Double-precision reference of the bicubic area resampler, one piece at a time in the order of the
# axes: each axis cut at every source and destination border, each piece adding (piece width x piece
# height) x its value to its destination pixel's sums, the value being the cubic (a = -1) at the
# piece's end inside its source pixel, clamped columns and rows at the edges, every cubic limited to
# 0..maximum, the horizontal ones rounded when the height is enlarged too; a finished row is
# round(sums / (gx x gy)) (halves to even) limited to 0..maximum. The same operations in the same order,
# so the bytes must agree exactly.
# usage: area_cubic_reference.py in.raw out.raw dstW dstH channels bytesPerSample
#   in.raw: width, height (32-bit little-endian) and the samples (little-endian); out.raw: the same.
import struct
import sys

TOLERANCE = 1e-4


def weight(t):
    t = abs(t)
    if t < 1:
        return t * t * t - 2 * t * t + 1
    if t < 2:
        return -t * t * t + 5 * t * t - 8 * t + 4
    return 0.0


def pieces(src, dst):
    out, pos, s, d = [], 0.0, 0, 0
    while d < dst:
        next_src, next_dst = float(s + 1), float((d + 1) * src) / dst
        at = min(s, src - 1)
        if next_src > next_dst - TOLERANCE:
            both = next_src < next_dst + TOLERANCE
            out.append((at, next_dst - pos, 1.0 if both else next_dst - s, True))
            pos = next_dst
            d += 1
            if both:
                s += 1
        else:
            out.append((at, next_src - pos, 1.0, False))
            pos = next_src
            s += 1
    return out


def cubic(p, w, top):
    v = p[0] * w[0] + p[1] * w[1] + p[2] * w[2] + p[3] * w[3]
    return top if v > top else 0.0 if v < 0 else v


def main():
    data = open(sys.argv[1], 'rb').read()
    dw, dh, ch, size = (int(a) for a in sys.argv[3:7])
    sw, sh = struct.unpack_from('<ii', data)
    fmt = 'B' if size == 1 else 'H'
    top = 255.0 if size == 1 else 65535.0
    flat = struct.unpack_from('<%d%s' % (sw * sh * ch, fmt), data, 8)
    px = lambda x, y, c: float(flat[((min(max(y, 0), sh - 1)) * sw + min(max(x, 0), sw - 1)) * ch + c])
    gx, gy = float(sw) / dw, float(sh) / dh
    ix, iy = gx < 1, gy < 1
    hp, vp = pieces(sw, dw), pieces(sh, dh)
    wts = lambda f: (weight(f + 1), weight(f), weight(f - 1), weight(f - 2))
    out = []
    sums = [0.0] * (dw * ch)
    for (y, ph, p, ends_row) in vp:
        vw = wts(p)
        dx = 0
        for (x, pw, q, ends_px) in hp:
            hw = wts(q)
            area = pw * ph
            for c in range(ch):
                if ix:
                    rows = [cubic([px(x + k, y + r, c) for k in (-1, 0, 1, 2)], hw, top) for r in (-1, 0, 1, 2)]
                    if iy:
                        v = cubic([float(round(h)) for h in rows], vw, top)
                    else:
                        v = rows[1]
                elif iy:
                    v = cubic([px(x, y + r, c) for r in (-1, 0, 1, 2)], vw, top)
                else:
                    v = px(x, y, c)
                sums[dx * ch + c] += area * v
            if ends_px:
                dx += 1
        if ends_row:
            norm = gx * gy
            out.extend(int(min(max(round(s / norm), 0), top)) for s in sums)
            sums = [0.0] * (dw * ch)
    with open(sys.argv[2], 'wb') as f:
        f.write(struct.pack('<ii', dw, dh))
        f.write(struct.pack('<%d%s' % (len(out), fmt), *out))


main()
