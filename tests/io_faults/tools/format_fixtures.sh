#!/bin/sh
# Makes, in the current folder, the files the format rows of the fault sweeps load, from picture.ppm
# (20 x 12, written by the test): a cursor (ImageMagick), DICOM files uncompressed and lossless JPEG
# (dcmtk), fax pages in TIFF of both groups (ImageMagick), a TIFF page with annotation marks and
# 6 x 5 headerless RGB samples, interleaved and in planes (PIL).
set -e
rm -f fixture.cur fixture.bmp fixture.dcm fixture-ljpeg.dcm fixture-g3.tif fixture-g4.tif fixture-annot.tif fixture.rgb fixture-planar.rgb
/usr/bin/convert picture.ppm fixture.cur
/usr/bin/convert picture.ppm BMP3:fixture.bmp
img2dcm -q -i BMP fixture.bmp fixture.dcm
dcmcjpeg -q +e1 fixture.dcm fixture-ljpeg.dcm
/usr/bin/convert picture.ppm -monochrome -compress Fax fixture-g3.tif
/usr/bin/convert picture.ppm -monochrome -compress Group4 fixture-g4.tif
/usr/bin/python3 - <<'PY'
import struct
from PIL import Image, TiffImagePlugin

def u32(*v):
    return b''.join(struct.pack('<i', x) for x in v)

def named(kind, name, data):
    return u32(kind, 12) + name.encode().ljust(8, b'\0') + u32(len(data)) + data

def mark(kind):
    attrs = bytearray(164)
    attrs[0:4] = u32(kind)
    return u32(5, 164) + bytes(attrs)

# marks of the three kinds with data of their own: a line, a text and an image (a 4 x 3 24-bit DIB)
line = mark(3) + named(6, 'OiAnoDat', u32(2, 2, 1, 2, 9, 7))
text = 'A mark of text'.encode()
note = mark(7) + named(6, 'OiAnText', u32(0, 0, 7500, len(text)) + text)
rows = b''.join(bytes([(x * 60) & 255, (y * 80) & 255, 200]) for y in range(3) for x in range(4))  # 12 bytes a row
dib = struct.pack('<IiiHHIIiiII', 40, 4, 3, 1, 24, 0, len(rows), 7874, 7874, 0, 0) + rows
image = mark(1) + named(6, 'OiAnoDat', u32(1, 1000, 96, 96, 96, 96, *([0] * 8))) + named(6, 'OiDIB', dib)
block = u32(0, 1) + named(2, 'OiGroup', b'0\0') + named(2, 'OiIndex', b'1\0') + line + note + image

ifd = TiffImagePlugin.ImageFileDirectory_v2()
ifd[32932] = block
ifd.tagtype[32932] = 7
Image.open('picture.ppm').save('fixture-annot.tif', tiffinfo=ifd)

raw = Image.new('RGB', (6, 5))
raw.putdata([(x * 40 + 3, y * 50 + 9, 250 - x * y * 7) for y in range(5) for x in range(6)])
open('fixture.rgb', 'wb').write(raw.tobytes())
open('fixture-planar.rgb', 'wb').write(b''.join(band.tobytes() for band in raw.split()))
PY
