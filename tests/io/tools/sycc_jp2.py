#!/usr/bin/python3
# JPEG 2000 files in the sYCC colour space, written by opj_compress from luma and chroma planes PIL
# makes (chroma averaged over each subsampling block), and opj_decompress's RGB of each as NAME.ppm.
# Usage: sycc_jp2.py WIDTH HEIGHT NAME:SX:SY ...
import subprocess
import sys
from PIL import Image

w, h = int(sys.argv[1]), int(sys.argv[2])
im = Image.new("RGB", (w, h))
px = im.load()
for y in range(h):
    for x in range(w):
        px[x, y] = ((x * 5) & 255, (y * 8) & 255, ((x + y) * 3) & 255)
Y, Cb, Cr = im.convert("YCbCr").split()
for spec in sys.argv[3:]:
    name, sx, sy = spec.split(":")
    sx, sy = int(sx), int(sy)
    size = ((w + sx - 1) // sx, (h + sy - 1) // sy)
    with open(name + ".raw", "wb") as f:
        f.write(Y.tobytes() + Cb.resize(size, Image.BOX).tobytes() + Cr.resize(size, Image.BOX).tobytes())
    subprocess.run("rm -f %s.jp2 %s.ppm && opj_compress -n 3 -mct 0 -i %s.raw -o %s.jp2 -F %d,%d,3,8,u@1x1:%dx%d:%dx%d"
                   " >/dev/null && opj_decompress -i %s.jp2 -o %s.ppm >/dev/null"
                   % (name, name, name, name, w, h, sx, sy, sx, sy, name, name), shell=True, check=True)
