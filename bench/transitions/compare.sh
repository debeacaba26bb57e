#!/usr/bin/env bash
# ffmpeg's xfade on the two pictures the transitions benchmark wrote: six transitions over 60 frames,
# one filter thread (the engine paints on one thread). Each picture is decoded once and repeated in
# memory; the same graph without the transition is timed too, and the difference per frame is what the
# transition itself costs. Best of three runs. PIL's cross fade and wipe, made in one process, come
# first: the in-process peer.
set -euo pipefail
from=/tmp/tq-transition-from.bmp to=/tmp/tq-transition-to.bmp
[[ -f $from && -f $to ]] || { echo "run the transitions benchmark first"; exit 1; }
# In-process peer first: PIL making the frames of a cross fade (blend) and of a wipe from the left
# (the next picture's columns pasted over the first), 60 frames in memory, one thread.
/usr/bin/python3 - "$from" "$to" <<'PY'
import sys, time
from PIL import Image
a, b = Image.open(sys.argv[1]).convert('RGB'), Image.open(sys.argv[2]).convert('RGB')
frames = 60
def fade(k):
    return Image.blend(a, b, k / frames)
def wipe(k):
    frame = a.copy()
    w = a.width * k // frames
    if w:
        frame.paste(b.crop((0, 0, w, a.height)), (0, 0))
    return frame
print('%-16s %16s' % ('PIL in-process', 'ms a frame'))
for name, make in (('fade', fade), ('wipeleft', wipe)):
    best = 1e9
    for _ in range(3):
        t0 = time.perf_counter()
        for k in range(frames):
            make(k)
        best = min(best, (time.perf_counter() - t0) / frames)
    print('%-16s %16.2f' % (name, best * 1000))
PY
if ! command -v ffmpeg >/dev/null && [[ $EUID == 0 ]]; then  # benchmarks only: not among the test tools
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q ffmpeg >/dev/null 2>&1 || true
fi
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed (apt-get install ffmpeg): no comparison"; exit 0; }
frames=60
repeat="loop=loop=$((frames - 1)):size=1,setpts=N/60/TB"
run() {  # microseconds of the best of three runs of the graph that follows the two repeated inputs
  local best=0 t0 t1 us
  for _ in 1 2 3; do
    t0=$(date +%s%N)
    ffmpeg -v error -nostdin -filter_threads 1 -framerate 60 -i "$from" -framerate 60 -i "$to" \
      -filter_complex "[0:v]$repeat[a];[1:v]$repeat[b];$1" -fps_mode passthrough -f null -
    t1=$(date +%s%N)
    us=$(( (t1 - t0) / 1000 ))
    if (( best == 0 || us < best )); then best=$us; fi
  done
  echo "$best"
}
base=$(run "[b]nullsink;[a]format=bgr24")
printf "%-12s %16s %18s\n" "ffmpeg xfade" "ms a frame" "transition alone"
for t in fade wipeleft slideleft circleopen radial dissolve; do
  us=$(run "[a][b]xfade=transition=$t:duration=1:offset=0,format=bgr24")
  awk -v t="$t" -v us="$us" -v base="$base" -v n="$frames" \
    'BEGIN { printf "%-12s %16.2f %18.2f\n", t, us / n / 1000, (us - base) / n / 1000 }'
done
