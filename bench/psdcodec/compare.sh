#!/usr/bin/env bash
# ImageMagick reading the file the psdcodec benchmark wrote: best of N wall times (process start and
# file I/O on tmpfs included) as MB/s of 24-bit pixels; then PIL decoding the same bytes from memory in
# one process (the in-process peer, timed as ours is).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../compare-common.sh"
rounds=${1:-5}
dir=/tmp/tq-psd-bench
b=$(bench_best_us "$rounds" /usr/bin/convert "$dir/ours.psd[0]" ppm:- 2>/dev/null)
python3 -c "mb = 4000 * 3000 * 3 / 1e6; print('4000x3000 ImageMagick: read %7.1f MB/s (best of $rounds)' % (mb / ($b / 1e6)))"
PYTHONPATH="$(dirname "${BASH_SOURCE[0]}")/.." /usr/bin/python3 - "$dir/ours.psd" "$rounds" <<'PY'
import io, sys
from PIL import Image
from comparecommon import best_in_process
data = open(sys.argv[1], 'rb').read()
def run():
    Image.open(io.BytesIO(data)).load()
best = best_in_process(int(sys.argv[2]), run)
print('4000x3000 PIL in-process: read %7.1f MB/s (best of %s)' % (4000 * 3000 * 3 / 1e6 / best, sys.argv[2]))
PY
