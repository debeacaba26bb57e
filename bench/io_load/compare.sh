#!/usr/bin/env bash
# PIL (Image.open(f).load()) and libvips (new_from_file + copy to memory, one thread) loading the
# files the io_load benchmark wrote, one after another in one process, each load's picture kept until
# the next one replaces it, as ours are: median ms of a load beside ours (ours.txt), ratio = their
# time / ours (above 1: ours is faster). libvips is skipped when its library is missing.
set -euo pipefail
loads=${1:-8}
dir=/tmp/tq-io-load
[[ -f $dir/ours.txt ]] || { echo "no files in $dir: run the benchmark first"; exit 0; }
/usr/bin/python3 - "$loads" "$dir" <<'PY'
import ctypes as c, statistics, sys, time
from PIL import Image
loads, d = max(2, int(sys.argv[1])), sys.argv[2]
ours = {}
for line in open(d + '/ours.txt'):
    name, ms = line.rstrip('\n').split('|')
    ours[name] = float(ms)
formats = [('JPEG', 'jpg'), ('PNG', 'png'), ('TIFF LZW', 'tif')]

def median_ms(load):
    times, held = [], None
    for i in range(loads + 1):
        t0 = time.perf_counter()
        held = load('%s/%s' % (d, 'ab'[i % 2]))
        if i:
            times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e3

def pil(ext):
    def load(base):
        im = Image.open(base + '.' + ext)
        im.load()
        return im
    return load

try:
    vips, glib = c.CDLL('libvips.so.42'), c.CDLL('libgobject-2.0.so.0')
    for f in ('vips_image_new_from_file', 'vips_image_copy_memory'):
        getattr(vips, f).restype = c.c_void_p
    assert vips.vips_init(b'tq-bench') == 0
    vips.vips_cache_set_max(0)
    vips.vips_concurrency_set(1)
except OSError:
    vips = None

def vips_load(ext):
    held = [None]
    def load(base):
        src = c.c_void_p(vips.vips_image_new_from_file((base + '.' + ext).encode(), None))
        mem = c.c_void_p(vips.vips_image_copy_memory(src))
        glib.g_object_unref(src)
        if not mem.value:
            raise RuntimeError('vips could not load ' + base)
        if held[0]:
            glib.g_object_unref(held[0])
        held[0] = mem
        return mem
    return load

for name, ext in formats:
    peers = [('PIL', pil(ext))] + ([('vips', vips_load(ext))] if vips else [])
    for peer, load in peers:
        t = median_ms(load)
        o = ours.get(name)
        line = '%-5s %-9s load %8.1f ms' % (peer, name, t)
        if o:
            line += '  ours %8.1f ms  ratio %s/ours %.2f' % (o, peer, t / o)
        print(line + '  (median of %d)' % loads)
PY
