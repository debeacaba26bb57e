"""In-process peers of the benchmarks' rows: the same work on the same file through PIL, in this one
Python process with one thread, the file's bytes read before the clock starts and the result left in
memory, as the benchmarks time ours. No process start or file output is counted.
Usage: peers.py TASK [rounds]   prints the best figure of the rounds, in the row's unit (ms or MB/s).
       peers.py --list          the tasks, one a line: name unit
The pictures are the ones the benchmarks leave in /tmp/tq-*."""
import io
import os
import sys

from PIL import Image, ImageCms

from comparecommon import best_in_process

Image.MAX_IMAGE_PIXELS = None


def _bytes(path):
    with open(path, 'rb') as f:
        return f.read()


def _picture(path):
    im = Image.open(path)
    im.load()
    return im


def _decode_mbs(path, rounds):
    data = _bytes(path)
    im = _picture(io.BytesIO(data))
    mb = (im.width * im.height * 3 if im.mode != '1' else (im.width + 7) // 8 * im.height) / 1e6
    return mb / best_in_process(rounds, lambda: Image.open(io.BytesIO(data)).load())


def _encode_mbs(path, rounds, **save):
    im = _picture(path)
    return im.width * im.height * 3 / 1e6 / best_in_process(rounds, lambda: im.save(io.BytesIO(), **save))


def _encode_kept_mbs(path, rounds, **save):
    """As _encode_mbs, into one buffer kept over the rounds and rewound before each, as the writers'
    benchmark keeps one memory stream: both time the encoding into memory already touched."""
    im = _picture(path)
    out = io.BytesIO()

    def run():
        out.seek(0)
        im.save(out, **save)
    return im.width * im.height * 3 / 1e6 / best_in_process(rounds, run)


def resize_ms(path, size, resample, rounds):
    im = _picture(path)
    if size is None:  # back to the whole photograph's size
        size = _picture('/tmp/tq-resample-bench/photo.ppm').size
    return best_in_process(rounds, lambda: im.resize(size, resample, reducing_gap=None)) * 1e3


def _pcx_mbs(rounds):
    d = '/tmp/tq-io-bench'
    pcx = d + '/peer4000.pcx'
    if not os.path.exists(pcx):
        _picture(d + '/4000x3000.ppm').save(pcx)
    return _decode_mbs(pcx, rounds)


def _cmyk_jpeg_ms(rounds):
    d = '/tmp/tq-cmyk-bench'
    t = ImageCms.buildTransform(ImageCms.getOpenProfile(d + '/cmyk.icc'), ImageCms.createProfile('sRGB'), 'CMYK', 'RGB')
    data = _bytes(d + '/photo.jpg')

    def run():
        photo = Image.open(io.BytesIO(data))
        photo.load()
        ImageCms.applyTransform(photo, t)
    return best_in_process(rounds, run) * 1e3


def _rotate_ms(rounds):
    im = _picture('/tmp/tq-rotate-bench/photo.ppm')
    return best_in_process(rounds, lambda: im.rotate(30, expand=True, resample=Image.BICUBIC, fillcolor=(255, 255, 255))) * 1e3


TASKS = {
    'rotate-bicubic': ('ms', _rotate_ms),
    'tiff-decode-lzw': ('MB/s', lambda n: _decode_mbs('/tmp/tq-tiff-read-bench/lzw.tif', n)),
    'tiff-decode-deflate': ('MB/s', lambda n: _decode_mbs('/tmp/tq-tiff-read-bench/zip.tif', n)),
    'tiff-decode-g4': ('MB/s', lambda n: _decode_mbs('/tmp/tq-tiff-read-bench/g4.tif', n)),
    'tiff-encode-deflate': ('MB/s', lambda n: _encode_kept_mbs('/tmp/tq-tiff-bench/pic.ppm', n, format='TIFF',
                                                          compression='tiff_adobe_deflate')),
    'pcx-decode': ('MB/s', _pcx_mbs),
    'cmyk-jpeg-load': ('ms', _cmyk_jpeg_ms),
    # the writers' rows: run-length coded Targa as ours writes it; our JPEG 2000 code streams decoded
    'bmp-encode': ('MB/s', lambda n: _encode_kept_mbs('/tmp/tq-io-bench/4000x3000.ppm', n, format='BMP')),
    'bmp-encode-hd': ('MB/s', lambda n: _encode_kept_mbs('/tmp/tq-io-bench/1920x1080.ppm', n, format='BMP')),
    'pcx-encode': ('MB/s', lambda n: _encode_kept_mbs('/tmp/tq-io-bench/4000x3000.ppm', n, format='PCX')),
    'tga-encode': ('MB/s', lambda n: _encode_kept_mbs('/tmp/tq-io-bench/4000x3000.ppm', n, format='TGA',
                                                 compression='tga_rle')),
    'j2k-decode-lossless': ('MB/s', lambda n: _decode_mbs('/tmp/tq-io-bench/ours-4000x3000-lossless.j2k', n)),
    'j2k-decode-rate': ('MB/s', lambda n: _decode_mbs('/tmp/tq-io-bench/ours-4000x3000-rate.j2k', n)),
    'jpeg-encode': ('MB/s', lambda n: _encode_kept_mbs('/tmp/tq-jpeg-bench/pic.ppm', n, format='JPEG', quality=80,
                                                  subsampling=2)),
    'jpeg-decode': ('MB/s', lambda n: _decode_mbs('/tmp/tq-jpeg-bench/ours.jpg', n)),
    'lanczos3-shrink': ('ms', lambda n: resize_ms('/tmp/tq-resample-bench/photo.ppm', (852, 567), Image.LANCZOS, n)),
    'lanczos3-up': ('ms', lambda n: resize_ms('/tmp/tq-resample-bench/quarter.ppm', None, Image.LANCZOS, n)),
    'bicubic-up': ('ms', lambda n: resize_ms('/tmp/tq-resample-bench/quarter.ppm', None, Image.BICUBIC, n)),
}

if __name__ == '__main__':
    if sys.argv[1:] == ['--list']:
        for name, (unit, _) in TASKS.items():
            print(name, unit)
        sys.exit(0)
    unit, run = TASKS[sys.argv[1]]
    print('%.2f' % run(int(sys.argv[2]) if len(sys.argv) > 2 else 3))
