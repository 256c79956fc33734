#!/bin/sh
# Rebuilds the UCS-2 copies of the valid corpus: ucs2le/ (byte-order mark
# FF FE) and ucs2be/ (FE FF), each from the 8-bit file of valid/.
set -eu
cd "$(dirname "$0")"
mkdir -p ucs2le ucs2be
for f in valid/*.mif; do
  name=$(basename "$f")
  { printf '\377\376'; iconv -f ISO-8859-1 -t UTF-16LE "$f"; } > "ucs2le/$name"
  { printf '\376\377'; iconv -f ISO-8859-1 -t UTF-16BE "$f"; } > "ucs2be/$name"
done
