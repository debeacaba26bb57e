#!/usr/bin/env bash
# Every row that has a peer, on every build this machine runs (the x86_64 twin; the i686 product too
# where 32-bit code runs), N runs each, then one table: task, build, ours, peer, ratio as median
# (min-max) of the runs, and the machine's 1-minute load average over them (median). Ratio above 1:
# ours is faster (peer time / ours, or ours MB/s / peer MB/s). The peer is the same work on the same
# file in one Python process with one thread (bench/peers.py), timed right after the build's run, so
# that both see the same load. A row that cannot run prints n/a.
# Usage: bash bench/compare-all.sh [runs [rounds]]   (3 and 3: each run is best of `rounds`, 2 at least)
#        TQ_COMPARE_ONLY=REGEX limits the rows to the tasks it matches.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runs=${1:-3}
rounds=${2:-3}
# a benchmark's first round fills new bitmaps (the JPEG decode into a kept bitmap is kept from the second)
((rounds < 2)) && rounds=2
only=${TQ_COMPARE_ONLY:-.}
source "$here/../scripts/common.sh" >/dev/null 2>&1

builds=()
[[ -f $(build_dir_for x86_64)/build.ninja ]] && builds+=(x86_64)
[[ $(TQ_TEST_ARCH= test_arch) == i686 && -f $(build_dir_for i686)/build.ninja ]] && builds+=(i686)

# task | benchmark | sed expression that prints ours' figure from the benchmark's output | peer task
rows=(
  'rotate 30 deg bicubic, 1 worker|rotate|s/^bicubic sampling .*ours: +([0-9.]+) ms .* 1 worker\(s\).*/\1/p|rotate-bicubic'
  'TIFF LZW+predictor decode|tiffread|s/^ours  LZW \+ predictor +decode +([0-9.]+) MB\/s.*/\1/p|tiff-decode-lzw'
  'TIFF Deflate decode|tiffread|s/^ours  Deflate +decode +([0-9.]+) MB\/s.*/\1/p|tiff-decode-deflate'
  'TIFF G4 decode, A4 page|tiffread|s/^ours  G4 page +decode +([0-9.]+) MB\/s.*/\1/p|tiff-decode-g4'
  'TIFF Deflate encode, 1 worker|tiffwrite|s/^ours  Deflate .*encode +([0-9.]+) MB\/s.*1 worker.*/\1/p|tiff-encode-deflate'
  'PCX decode 4000x3000|io_formats|s/^4000x3000 PCX .*decode +([0-9.]+) MB\/s.*/\1/p|pcx-decode'
  'PCX encode 4000x3000|io_formats|s/^4000x3000 PCX .*ours: encode +([0-9.]+) MB\/s.*/\1/p|pcx-encode'
  'BMP encode 1920x1080|io_formats|s/^1920x1080 BMP .*ours: encode +([0-9.]+) MB\/s.*/\1/p|bmp-encode-hd'
  'BMP encode 4000x3000|io_formats|s/^4000x3000 BMP .*ours: encode +([0-9.]+) MB\/s.*/\1/p|bmp-encode'
  'TGA encode (RLE) 4000x3000|io_formats|s/^4000x3000 TGA .*ours: encode +([0-9.]+) MB\/s.*/\1/p|tga-encode'
  'J2K lossless decode 4000x3000|io_formats|s/^4000x3000 J2K lossless .*decode +([0-9.]+) MB\/s.*/\1/p|j2k-decode-lossless'
  'J2K rate 0.1 decode 4000x3000|io_formats|s/^4000x3000 J2K rate 0.1 .*decode +([0-9.]+) MB\/s.*/\1/p|j2k-decode-rate'
  'CMYK JPEG load to 24-bit|cmyk|s/^CMYK JPEG 4000 x 3000 load .*ours: +([0-9.]+) ms .*bands of rows.*/\1/p|cmyk-jpeg-load'
  'JPEG encode 4000x3000|jpegcodec|s/.*ours: +encode +([0-9.]+) MB\/s.*/\1/p|jpeg-encode'
  'JPEG decode, kept bitmap|jpegcodec|s/.*ours: +encode .* decode +([0-9.]+) MB\/s.*/\1/p|jpeg-decode'
  'Lanczos3 shrink, 1 worker|resample|s/^ours  Lanczos3 +1 worker\(s\) .* ([0-9.]+) ms .*/\1/p|lanczos3-shrink'
  'Lanczos3 enlarge, 1 worker|resample|s/^ours  Lanczos3@up +1 worker\(s\) .* ([0-9.]+) ms .*/\1/p|lanczos3-up'
  'Bicubic enlarge, 1 worker|resample|s/^ours  Bicubic@up +1 worker\(s\) .* ([0-9.]+) ms .*/\1/p|bicubic-up'
)
units=$(/usr/bin/python3 "$here/peers.py" --list)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
: >"$out/figures"
benches=$(printf '%s\n' "${rows[@]}" | grep -E "^[^|]*($only)" | cut -d'|' -f2 | awk '!seen[$0]++')
for ((run = 1; run <= runs; run++)); do
  for bench in $benches; do
    for arch in "${builds[@]}"; do
      echo "run $run/$runs: $bench on $arch" >&2
      TQ_TEST_ARCH=$arch TQ_BENCH_ONE_BUILD=1 timeout 3600 bash "$here/run.sh" "$bench" "$rounds" >"$out/log" 2>/dev/null
      for row in "${rows[@]}"; do
        IFS='|' read -r task b expr peer <<<"$row"
        [[ $b == "$bench" ]] && grep -qE "$only" <<<"$task" || continue
        ours=$(sed -nE "$expr" "$out/log" | head -1)
        theirs=$(/usr/bin/python3 "$here/peers.py" "$peer" "$rounds" 2>/dev/null | tail -1)
        unit=$(awk -v p="$peer" '$1 == p {print $2}' <<<"$units")
        load=$(cut -d' ' -f1 /proc/loadavg)
        echo "$task|$arch|${ours:-}|${theirs:-}|$unit|$load|$peer" >>"$out/figures"
      done
    done
  done
done

/usr/bin/python3 - "$out/figures" "${builds[@]}" <<'EOF'
import statistics, sys
figures, builds = sys.argv[1], sys.argv[2:]
cells, order = {}, []
for line in open(figures):
    task, arch, ours, peer, unit, load, peerName = line.rstrip('\n').split('|')
    if task not in order:
        order.append(task)
    c = cells.setdefault((task, arch), {'ours': [], 'peer': [], 'ratio': [], 'load': [], 'unit': unit, 'name': peerName})
    c['load'].append(float(load))
    try:
        o, p = float(ours), float(peer)
    except ValueError:
        continue
    if o > 0 and p > 0:
        c['ours'].append(o)
        c['peer'].append(p)
        c['ratio'].append(p / o if unit == 'ms' else o / p)
print('%-32s %-7s %12s %12s %-22s  %-20s %s' % ('task', 'build', 'ours', 'peer', '(PIL in-process)', 'ratio med (min-max)', 'load'))
for task in order:
    for arch in builds:
        c = cells.get((task, arch))
        if not c:
            continue
        load = '%.1f' % statistics.median(c['load'])
        if not c['ratio']:
            print('%-32s %-7s %12s %12s %-22s  %-20s %s' % (task, arch, 'n/a', 'n/a', c['name'], 'n/a', load))
            continue
        u = c['unit']
        r = c['ratio']
        print('%-32s %-7s %12s %12s %-22s  %-20s %s' % (
            task, arch, '%.1f %s' % (statistics.median(c['ours']), u), '%.1f %s' % (statistics.median(c['peer']), u),
            c['name'], '%.2f (%.2f-%.2f)' % (statistics.median(r), min(r), max(r)), load))
EOF
