#!/usr/bin/env bash
# vips and ImageMagick scale the picture the benchmark left in /tmp/tq-resample-bench (4928 x 3279
# -> 852 x 567) inside one host process each, through their own libraries: the picture is read into
# memory first and each timed call ends with the result in memory, as the benchmark's own figures
# (ours.txt) do, so neither process start nor file input/output is counted. vips is timed twice:
# its resize (a box shrink, then its kernel on the rest) and its reduce (the kernel over the whole
# shrink, as ours computes it). Same kernels: Lanczos3
# (vips lanczos3, ImageMagick Lanczos), Triangle and Bilinear (vips linear, ImageMagick Triangle),
# Bicubic (vips cubic, ImageMagick Catrom); 1 thread and 8. Best of N; ratio = their time / ours,
# above 1 means ours is faster. The machine is shared: take a figure from several runs.
set -euo pipefail
rounds=${1:-5}
d=/tmp/tq-resample-bench
[[ -f $d/photo.ppm ]] || { echo "no picture in $d: run the benchmark first"; exit 0; }
/usr/bin/vips copy "$d/photo.ppm" "$d/photo.v"
/usr/bin/vips copy "$d/quarter.ppm" "$d/quarter.v"
for threads in 1 8; do
  VIPS_CONCURRENCY=$threads MAGICK_THREAD_LIMIT=$threads /usr/bin/python3 - "$rounds" "$d" "$threads" <<'EOF'
import ctypes, sys, time
rounds, d, threads = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
sw, sh, dw, dh = 4928, 3279, 852, 567
c = ctypes

def best(run):
    b = 1e9
    for _ in range(rounds):
        t0 = time.perf_counter()
        run()
        b = min(b, time.perf_counter() - t0)
    return b * 1000

vips = c.CDLL('libvips.so.42')
glib = c.CDLL('libglib-2.0.so.0')
gobj = c.CDLL('libgobject-2.0.so.0')
for f in ('vips_image_new_from_file', 'vips_image_copy_memory', 'vips_image_write_to_memory'):
    getattr(vips, f).restype = c.c_void_p
assert vips.vips_init(b'tq-bench') == 0
vips.vips_cache_set_max(0)  # every call computes
photo = c.c_void_p(vips.vips_image_copy_memory(c.c_void_p(vips.vips_image_new_from_file((d + '/photo.v').encode(), None))))

def vips_resize(kernel):
    def run():
        out = c.c_void_p()
        assert vips.vips_resize(photo, c.byref(out), c.c_double(dw / sw), b'vscale', c.c_double(dh / sh),
                                b'kernel', c.c_int(kernel), None) == 0
        size = c.c_size_t()
        glib.g_free(c.c_void_p(vips.vips_image_write_to_memory(out, c.byref(size))))
        gobj.g_object_unref(out)
    return run

def vips_reduce(kernel):  # the kernel alone over the whole shrink, as ours computes it
    def run():
        out = c.c_void_p()
        assert vips.vips_reduce(photo, c.byref(out), c.c_double(sw / dw), c.c_double(sh / dh), b'kernel', c.c_int(kernel),
                                None) == 0
        size = c.c_size_t()
        glib.g_free(c.c_void_p(vips.vips_image_write_to_memory(out, c.byref(size))))
        gobj.g_object_unref(out)
    return run

mw = c.CDLL('libMagickWand-6.Q16.so.6')
for f in ('NewMagickWand', 'CloneMagickWand', 'DestroyMagickWand'):
    getattr(mw, f).restype = c.c_void_p
mw.MagickWandGenesis()
wand = c.c_void_p(mw.NewMagickWand())
assert mw.MagickReadImage(wand, (d + '/photo.ppm').encode())

def im_resize(filt):
    b = 1e9
    for _ in range(rounds):
        copy = c.c_void_p(mw.CloneMagickWand(wand))
        mw.MagickGetImageWidth(copy)  # the clone's pixels are copied before the clock starts
        t0 = time.perf_counter()
        assert mw.MagickResizeImage(copy, c.c_size_t(dw), c.c_size_t(dh), c.c_int(filt), c.c_double(1.0))
        b = min(b, time.perf_counter() - t0)
        mw.DestroyMagickWand(copy)
    return b * 1000

ours = {}
try:
    for line in open(d + '/ours.txt'):
        name, workers, ms = line.split()
        ours[(name, int(workers) > 1)] = float(ms)
except (OSError, ValueError):
    pass
quarter = c.c_void_p(vips.vips_image_copy_memory(c.c_void_p(vips.vips_image_new_from_file((d + '/quarter.v').encode(), None))))

def vips_up(kernel):  # the quarter back to the whole size (vips' reduce only shrinks)
    qw, qh = vips.vips_image_get_width(quarter), vips.vips_image_get_height(quarter)
    def run():
        out = c.c_void_p()
        if vips.vips_resize(quarter, c.byref(out), c.c_double(sw / qw), b'vscale', c.c_double(sh / qh), b'kernel',
                            c.c_int(kernel), None) != 0:
            raise RuntimeError('refused')
        size = c.c_size_t()
        glib.g_free(c.c_void_p(vips.vips_image_write_to_memory(out, c.byref(size))))
        gobj.g_object_unref(out)
    return run

def best_or_none(run):
    try:
        return best(run)
    except RuntimeError:
        return None

# vips kernels: 0 nearest, 1 linear, 2 cubic, 3 mitchell, 5 lanczos3; ImageMagick filters: 3 Triangle,
# 11 Catrom, 22 Lanczos (timed for the rows of published figures only). The projections have no
# counterpart: vips' nearest stands beside them.
peers = (('Lanczos3', 5, 22), ('Triangle', 1, 3), ('Hermite', 2, None), ('Bell', 2, None), ('BSpline', 2, None),
         ('Mitchell', 3, None), ('Nearest', 0, None), ('Linear', 1, None), ('FastLinear', 1, None),
         ('Bilinear', 1, 3), ('Bicubic', 2, 11), ('ProjectBW', 0, None), ('ProjectWB', 0, None))
timed = {}
fmt = lambda v: '%6.1f ms' % v if v is not None else '   n/a   '
for up in (False, True):
    for name, vk, imf in peers:
        key = (vk, imf if not up else None, up)
        if key not in timed:
            if up:
                timed[key] = best_or_none(vips_up(vk)), None, None
            else:
                timed[key] = best(vips_resize(vk)), best(vips_reduce(vk)), im_resize(imf) if imf else None
        v, k, m = timed[key]
        label = name + ('@up' if up else '')
        line = '%-13s %d thread(s)  vips resize %s  reduce %s  ImageMagick %s' % (label, threads, fmt(v), fmt(k), fmt(m))
        o = ours.get((label, threads > 1))
        if o:
            line += '  ours %6.1f ms' % o
            for what, t in (('vips resize', v), ('reduce', k), ('ImageMagick', m)):
                if t is not None:
                    line += '  %s/ours %.2f' % (what, t / o)
        print(line + '  (best of %d)' % rounds)
EOF
done
# PIL in this one process and thread, with the same kernel both ways (vips' resize leaves its kernel
# out when it enlarges, so its enlargement rows time one kernel for every name), and our results set
# beside PIL's pixels: a kernel, phase or rounding fault shows as a mean difference of several levels.
PYTHONPATH="$(dirname "${BASH_SOURCE[0]}")/.." /usr/bin/python3 - "$rounds" "$d" <<'EOF'
import sys
from PIL import Image, ImageChops, ImageStat
import peers
rounds, d = int(sys.argv[1]), sys.argv[2]
ours = {}
try:
    for line in open(d + '/ours.txt'):
        name, workers, ms = line.split()
        if int(workers) == 1:
            ours[name] = float(ms)
except (OSError, ValueError):
    pass
photo, quarter = Image.open(d + '/photo.ppm'), Image.open(d + '/quarter.ppm')
for name, kernel in (('Lanczos3', Image.LANCZOS), ('Bicubic', Image.BICUBIC)):
    for up, src, size in ((False, photo, (852, 567)), (True, quarter, photo.size)):
        label = name + ('@up' if up else '')
        ms = peers.resize_ms(d + ('/quarter.ppm' if up else '/photo.ppm'), size, kernel, rounds)
        line = '%-13s 1 thread    PIL resize %7.1f ms' % (label, ms)
        if label in ours:
            line += '  ours %7.1f ms  PIL/ours %.2f' % (ours[label], ms / ours[label])
        try:
            mine = Image.open('%s/%s.ppm' % (d, label)).convert('RGB')
            theirs = src.convert('RGB').resize(size, kernel, reducing_gap=None)
            diff = ImageChops.difference(mine, theirs)
            mean = sum(ImageStat.Stat(diff).mean) / 3
            line += '  pixels: mean difference %.2f, largest %d %s' % (
                mean, max(hi for _, hi in diff.getextrema()), 'agree' if mean <= 2 else 'DIFFER')
        except OSError:
            line += '  pixels: no result of ours'
        print(line + '  (best of %d)' % rounds)
EOF
