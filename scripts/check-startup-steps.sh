#!/bin/sh
# Usage: check-startup-steps.sh NM EXE
# The image library's shared start-up runs eleven steps, most of them plugged in at load time by the
# module that owns them. A module the program never refers to is left out of it by the linker, and
# its step with it, without a word: so the program must hold every step's start-up procedure.
set -eu
nm=$1 exe=$2
steps="IEGdiPlusStaticInit IEDefsStaticInit IEUtilsStaticInit IEJ2000StaticInit IEVectStaticInit IEIOStaticInit
IEProcStaticInit IEImageryViewStaticInit IECCITTStaticInit IETextControlStaticInit IEPresetImagesStaticInit"
symbols=$("$nm" -C --defined-only "$exe" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }')
missing=0
for s in $steps; do
  if ! printf '%s\n' "$symbols" | grep -qxF "$s()"; then
    echo "$exe lacks the start-up step $s"; missing=$((missing + 1))
  fi
done
echo "$(echo $steps | wc -w) start-up steps looked for, $missing missing"
[ "$missing" -eq 0 ]
