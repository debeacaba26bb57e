#!/usr/bin/python3
"""Small files in the layouts other programs write and other readers accept, made in the current
folder by PIL, ImageMagick or a few lines of Python, each with the pixels a reference reader gives
(NAME.rgba: R, G, B, A bytes, top row first).

Prints one manifest line per file: "NAME REFERENCE WIDTH HEIGHT", where REFERENCE is the reader
whose pixels are in NAME.rgba ("pil" or "im"); the other reader is asked too, and when it reads the
file it must agree (else the script fails).
"""
import io
import struct
import subprocess
import sys
import warnings

from PIL import Image

made = []
warnings.simplefilter("ignore")  # PIL warns of the icon whose directory names another size


def rgba_pil(name):
    im = Image.open(name)
    im.load()
    return im.size, im.convert("RGBA").tobytes()


def rgba_im(name):
    size = subprocess.run(["/usr/bin/identify", "-format", "%w %h\n", name + "[0]"], check=True,
                          capture_output=True).stdout.split()
    data = subprocess.run(["/usr/bin/convert", name + "[0]", "-depth", "8", "rgba:-"], check=True,
                          capture_output=True).stdout
    return (int(size[0]), int(size[1])), data


READERS = {"pil": rgba_pil, "im": rgba_im}


def same_visible(a, b):
    # colour under a fully transparent pixel means nothing
    if len(a) != len(b):
        return False
    for i in range(0, len(a), 4):
        if a[i + 3] != b[i + 3] or (a[i + 3] and a[i:i + 3] != b[i:i + 3]):
            return False
    return True


def keep(name, data, reference, other_must_agree=True):
    with open(name, "wb") as f:
        f.write(data)
    size, pixels = READERS[reference](name)
    other = "im" if reference == "pil" else "pil"
    if other_must_agree:
        try:
            osize, opixels = READERS[other](name)
        except (OSError, subprocess.CalledProcessError):
            osize, opixels = size, pixels  # the other reader refuses the file
        if osize != size or not same_visible(opixels, pixels):
            sys.exit("%s: %s and %s disagree" % (name, reference, other))
    with open(name + ".rgba", "wb") as f:
        f.write(pixels)
    made.append("%s %s %d %d" % (name, reference, size[0], size[1]))


def picture(w, h):
    im = Image.new("RGB", (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = ((x * 16 + 40) & 255, (y * 14 + 20) & 255, (255 - x * 9 - y * 5) & 255)
    return im


def tiff(entries, data):
    """A little-endian TIFF of one IFD; a value "DATA" is the offset of data, which follows the IFD."""
    ifd_size = 2 + 12 * len(entries) + 4
    data_offset = 8 + ifd_size
    out = b"II*\0" + struct.pack("<IH", 8, len(entries))
    for tag, typ, count, value in sorted(entries):
        if value == "DATA":
            value = data_offset
        if typ == 3:
            values = list(value) if isinstance(value, tuple) else [value]
            out += struct.pack("<HHI", tag, typ, count) + struct.pack("<2H", *(values + [0])[:2])
        else:
            out += struct.pack("<HHII", tag, typ, count, value)
    return out + struct.pack("<I", 0) + data


def jpeg(im, subsampling):
    b = io.BytesIO()
    im.save(b, "JPEG", quality=90, subsampling=subsampling)
    return b.getvalue()


def bmp(bits, width, height, rows, compression=0, masks=(), header_size=40, palette=()):
    """rows: the stored rows, bottom row first (top row first for a negative height), each padded to
    32 bits; palette: (r, g, b) entries, stored after the header as B, G, R, 0."""
    data = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", header_size, width, height, 1, bits, compression, len(data), 2835,
                       2835, len(palette), 0)
    masks_bytes = b"".join(struct.pack("<I", m) for m in masks)
    if header_size > 40:
        info += (masks_bytes + bytes(header_size - 40))[:header_size - 40]
        masks_bytes = b""
    masks_bytes += b"".join(bytes([b, g, r, 0]) for r, g, b in palette)
    offset = 14 + len(info) + len(masks_bytes)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + masks_bytes + data


def pad4(b):
    return b + bytes(-len(b) % 4)


def tga_header(image_type, width, height, depth, descriptor=0x20, map_type=0, map_length=0, map_bits=0):
    return struct.pack("<BBBHHBHHHHBB", 0, map_type, image_type, 0, map_length, map_bits, 0, 0, width, height,
                       depth, descriptor)


# JPEG data in a TIFF page: the Photometric tag says how the samples convert, whatever markers the
# stream carries (a JFIF stream under an RGB tag, an RGB stream under a YCbCr tag).
src = picture(16, 16)
jfif = jpeg(src, 0)
src.save("rgb.ppm")
subprocess.run("cjpeg -rgb -quality 90 rgb.ppm > rgb_coded.jpg", shell=True, check=True)
rgb_coded = open("rgb_coded.jpg", "rb").read()
for name, stream, photometric in (("jfif_under_rgb.tif", jfif, 2), ("rgb_under_ycbcr.tif", rgb_coded, 6)):
    keep(name, tiff([(256, 3, 1, 16), (257, 3, 1, 16), (258, 3, 1, 8), (259, 3, 1, 7), (262, 3, 1, photometric),
                     (273, 4, 1, "DATA"), (277, 3, 1, 3), (278, 3, 1, 16), (279, 4, 1, len(stream))], stream), "pil")

# 32-bit bit fields: X B G R without alpha; R G B A in an unusual order with an alpha mask (124-byte
# header).
xbgr = [pad4(b"".join(bytes([0x5A, (x * 37 + y) & 255, (x * 11) & 255, (200 - y * 9) & 255]) for x in range(5)))
        for y in range(3)]
keep("bitfields_xbgr.bmp", bmp(32, 5, 3, xbgr, 3, (0xFF000000, 0x00FF0000, 0x0000FF00)), "pil")
argb = [pad4(b"".join(struct.pack("<I", ((x * 60) & 255) << 24 | (y * 90) << 16 | (x * 7 + 3) << 8 | (255 - x * 50))
                      for x in range(5))) for y in range(3)]
keep("bitfields_alpha.bmp", bmp(32, 5, 3, argb, 3, (0x0000FF00, 0x00FF0000, 0xFF000000, 0x000000FF), 124), "im")

# A 1-bit file whose palette is white, black (a set bit is black); an 8-bit file of 16 colours whose
# palette follows a 124-byte header; a top-down 32-bit file B, G, R, A under a 108-byte header.
inverted = [pad4(bytes([(0xF0 >> (y % 4)) ^ (0x55 if y & 1 else 0), 0x81 ^ y])) for y in range(5)]
keep("inverted1.bmp", bmp(1, 11, 5, inverted, palette=((255, 255, 255), (0, 0, 0))), "pil")
ramp = tuple(((i * 17) & 255, (255 - i * 13) & 255, (i * 71) & 255) for i in range(16))
indices = [pad4(bytes((x * 3 + y * 5) % 16 for x in range(7))) for y in range(4)]
keep("palette124.bmp", bmp(8, 7, 4, indices, header_size=124, palette=ramp), "pil")
bgra = [pad4(b"".join(bytes([(x * 40) & 255, (y * 60) & 255, (x * y * 9) & 255, (x * 37 + y * 50 + 1) & 255])
                      for x in range(6))) for y in range(3)]
keep("topdown_alpha.bmp", bmp(32, 6, -3, bgra, 3, (0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000), 108), "pil")

# Icons and cursors of 1 and 8 bits with AND masks, 1 x 4; an icon whose directory names another size.
def icon(kind, width, height, bits, palette, colour_rows, and_rows, entry_size=None):
    image = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, bits, 0, 0, 0, 0, 0, 0)
    image += b"".join(bytes([b, g, r, 0]) for r, g, b in palette) + b"".join(colour_rows) + b"".join(and_rows)
    ew, eh = entry_size or (width, height)
    entry = struct.pack("<BBBBHHII", ew & 255, eh & 255, len(palette) & 255, 0, 1 if kind == 1 else 0,
                        bits if kind == 1 else 0, len(image), 22)
    return struct.pack("<HHH", 0, kind, 1) + entry + image


grey4 = [(0, 0, 0), (255, 255, 255)]
and_1x4 = [bytes([0x80 if y % 2 else 0, 0, 0, 0]) for y in range(4)]  # bottom row first
ones = [bytes([0x80 if y >= 2 else 0, 0, 0, 0]) for y in range(4)]
pal8 = [((i * 40) & 255, (i * 90 + 10) & 255, (255 - i * 30) & 255) for i in range(256)]
idx8 = [bytes([y + 1, 0, 0, 0]) for y in range(4)]
# (PIL reads no AND mask of cursors: ImageMagick is their reference)
for kind, ext, reference in ((1, "ico", "pil"), (2, "cur", "im")):
    keep("mask1bit." + ext, icon(kind, 1, 4, 1, grey4, ones, and_1x4), reference, kind == 1)
    keep("mask8bit." + ext, icon(kind, 1, 4, 8, pal8, idx8, and_1x4), reference, kind == 1)
rows6x3 = [pad4(bytes([(x + y) % 5 + 1 for x in range(6)])) for y in range(3)]
and6x3 = [bytes([0x84 if y == 1 else 0, 0, 0, 0]) for y in range(3)]
keep("other_size.ico", icon(1, 6, 3, 8, pal8, rows6x3, and6x3, (6, 8)), "pil")

# Grey and alpha Targa, plain and run-length coded (ImageMagick takes the 16-bit words for 5-5-5 grey).
la = Image.new("LA", (7, 3))
la.putdata([((x * 40 + y * 7) & 255, (255 - x * 30 - y * 20) & 255) for y in range(3) for x in range(7)])
for name, rle in (("grey_alpha.tga", False), ("grey_alpha_rle.tga", True)):
    b = io.BytesIO()
    la.save(b, "TGA", compression="tga_rle" if rle else None)
    keep(name, b.getvalue(), "pil", False)

# 5- and 6-bit channels that reach full white: 16-bit BMPs (5-5-5 and 5-6-5), a 16-bit Targa and a
# Targa colour map of 16-bit entries.
levels = list(range(32))
keep("rgb555.bmp", bmp(16, 32, 1, [pad4(b"".join(struct.pack("<H", v << 10 | (31 - v) << 5 | v) for v in levels))]),
     "im", False)
keep("rgb565.bmp", bmp(16, 32, 1, [pad4(b"".join(struct.pack("<H", v << 11 | (2 * v + (v & 1)) << 5 | (31 - v))
                                               for v in levels))], 3, (0xF800, 0x07E0, 0x001F)), "im", False)
words = b"".join(struct.pack("<H", v << 10 | (31 - v) << 5 | v) for v in levels)
keep("rgb555.tga", tga_header(2, 32, 1, 16) + words, "pil")
keep("map555.tga", tga_header(1, 32, 1, 8, map_type=1, map_length=32, map_bits=16) + words + bytes(range(31, -1, -1)),
     "pil")

# A GIF of LZW code size 11: a clear code, one literal code per pixel, the end code, all 12 bits wide.
def gif_code_size_11(width, height, pixels, palette):
    codes = [2048] + pixels + [2049]
    bits = 0
    nbits = 0
    data = bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += 12
        while nbits >= 8:
            data.append(bits & 255)
            bits >>= 8
            nbits -= 8
    if nbits:
        data.append(bits & 255)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + bytes(data[i:i + 255]) for i in range(0, len(data), 255))
    table = b"".join(bytes(c) for c in palette)
    return (b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF7, 0, 0) + table +
            b"," + struct.pack("<HHHHB", 0, 0, width, height, 0) + bytes([11]) + blocks + b"\0;")


gif_palette = [((i * 7) & 255, (i * 13) & 255, (255 - i) & 255) for i in range(256)]
keep("code_size_11.gif", gif_code_size_11(9, 5, [(x * 29 + y * 3) & 255 for y in range(5) for x in range(9)],
                                          gif_palette), "pil")

# Old-style JPEG TIFFs without SamplesPerPixel, one also without Photometric: the whole stream at the
# interchange offset (ImageMagick converts the colours of old-style JPEG pages twice). The chroma is
# not subsampled: TIFF readers upsample old-style JPEG chroma their own way.
stream = jpeg(src, 0)
for name, photometric in (("ojpeg_no_samples.tif", [(262, 3, 1, 2)]), ("ojpeg_no_photometric.tif", [])):
    keep(name, tiff([(256, 3, 1, 16), (257, 3, 1, 16), (258, 3, 1, 8), (259, 3, 1, 6), (273, 4, 1, "DATA"),
                     (278, 3, 1, 16), (279, 4, 1, len(stream)), (513, 4, 1, "DATA"), (514, 4, 1, len(stream))] +
                    photometric, stream), "pil", False)

print("\n".join(made))
