#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UBSan) in build-fuzz/, makes their seed
# corpora with our own writers and with independent tools, and runs every target for a fixed
# time, several at once. Fails when any target crashes, hangs, runs out of memory or trips a
# sanitizer; the failing input is then copied to fuzz/regressions/<target>/ to be committed.
#   scripts/fuzz.sh [seconds per target (60)] [target...]
# KV_FUZZ_JOBS caps the targets run at once (default: the number of cores); KV_FUZZ_LINES=1 also
# reports the lines of each decoder that the corpus reaches; KV_FUZZ_SESSION_SEEDS=1 also seeds
# the command target with what the end-to-end browser session sends (built and run in the build
# folder KV_FUZZ_E2E_BUILD, default build/).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

seconds=${1:-60}
shift || true
all_targets=(base64 cachefile commands hostrules image ini jpeg json membuffer opblock pdf permstore png statecopy taskchannel tiff unzip wsmessage)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
jobs=${KV_FUZZ_JOBS:-$(nproc)}

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DKV_FUZZ=ON -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

seeds=$build/fuzz-seeds
corpus=$build/fuzz-corpus
logs=$build/fuzz-logs
artifacts=$build/fuzz-artifacts
rm -rf "$seeds" "$logs" "$artifacts"
mkdir -p "$seeds" "$corpus" "$logs" "$artifacts"
for t in "${all_targets[@]}"; do mkdir -p "$seeds/$t" "$corpus/$t" "$artifacts/$t"; done

"$build/bin/fuzz_make_seeds" "$seeds"
# Command texts: every command of the table with the parameters its tests send.
python3 fuzz/command_seeds.py "$here" "$seeds/commands"

# The end-to-end session in the browser, recording each WebSocket message and HTTP request its
# page sends the service as a command seed. A session that fails keeps what it recorded.
if [ "${KV_FUZZ_SESSION_SEEDS:-0}" = 1 ]; then
  e2e_build=${KV_FUZZ_E2E_BUILD:-build}
  session=$here/$build/fuzz-session-seeds
  rm -rf "$session"
  mkdir -p "$session"
  [ -f "$e2e_build/CMakeCache.txt" ] || cmake -S . -B "$e2e_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$e2e_build" -j "$jobs" --target test_e2e_browser
  KV_E2E_SEEDS=$session ctest --test-dir "$e2e_build" -R 'BrowserSession' --output-on-failure >"$logs/session-seeds.log" 2>&1 \
    || echo "warning: the browser session failed (see $logs/session-seeds.log); its seeds so far are kept" >&2
  find "$session" -name 'session_*' ! -name '*.part' -exec cp {} "$seeds/commands/" \;
  echo "session seeds: $(find "$session" -name 'session_*' ! -name '*.part' | wc -l) from the browser session"
fi

# Seeds from independent tools. A tool that refuses one variant costs that seed only.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
try() { "$@" >/dev/null 2>&1 || echo "seed skipped: $*" >&2; }
try convert -size 48x32 gradient:navy-orange -swirl 90 -depth 8 "$work/colour.ppm"
try convert -size 40x24 gradient:white-black -depth 8 "$work/grey.pgm"
try convert -size 64x20 xc:white -fill black -draw "rectangle 5,3 30,12" -draw "circle 48,10 52,14" \
  -monochrome "$work/bw.pbm"

# JPEG: baseline colour and grey, each sampling, restart intervals, optimised tables; progressive
# and arithmetic files take the refusal paths.
n=0
for args in "" "-grayscale" "-sample 1x1" "-sample 2x1" "-sample 2x2,1x1,1x1" "-restart 1" "-restart 2B -optimize" \
            "-quality 5" "-quality 100" "-progressive" "-arithmetic" "-baseline -dct float"; do
  n=$((n + 1))
  try sh -c "cjpeg $args '$work/colour.ppm' > '$seeds/jpeg/cjpeg_$n.jpg'"
done
try sh -c "cjpeg '$work/grey.pgm' > '$seeds/jpeg/cjpeg_grey.jpg'"
try convert "$work/colour.ppm" -sampling-factor 1x2 "$seeds/jpeg/magick_1x2.jpg"
# Baseline colour with the components in scans of their own.
printf '0;\n1;\n2;\n' > "$work/scans_each.txt"
printf '0;\n1 2;\n' > "$work/scans_chroma.txt"
try sh -c "cjpeg -sample 2x2 -restart 1 -scans '$work/scans_each.txt' '$work/colour.ppm' > '$seeds/jpeg/cjpeg_scans_each.jpg'"
try sh -c "cjpeg -sample 2x1 -scans '$work/scans_chroma.txt' '$work/colour.ppm' > '$seeds/jpeg/cjpeg_scans_chroma.jpg'"
try convert "$work/colour.ppm" -density 300 -units PixelsPerInch "$seeds/jpeg/magick_dpi.jpg"
find "$seeds/jpeg" -size 0 -delete

# PNG: every colour type and depth, interlaced, with transparency and resolution.
for spec in "gray:1" "gray:2" "gray:4" "gray:8" "gray:16" "rgb:8" "rgb:16" "pal:8" "graya:8" "rgba:8" "rgba:16"; do
  kind=${spec%%:*}; depth=${spec##*:}
  case $kind in
    gray) type=Grayscale ;; rgb) type=TrueColor ;; pal) type=Palette ;; graya) type=GrayscaleAlpha ;; rgba) type=TrueColorAlpha ;;
  esac
  src=$work/colour.ppm
  [ "$kind" = gray ] && src=$work/grey.pgm
  try convert "$src" -type "$type" -depth "$depth" -density 150 "$seeds/png/magick_${kind}_$depth.png"
  try convert "$src" -type "$type" -depth "$depth" -interlace PNG "$seeds/png/magick_${kind}_${depth}_interlaced.png"
done
try convert "$work/colour.ppm" -transparent white -colors 16 "PNG8:$seeds/png/magick_trns.png"

# TIFF: each compression and depth, predictors, both byte orders, several strips, tiles, pages.
# (ImageMagick names PackBits "RLE")
for c in none lzw rle fax group4 zip; do
  try convert "$work/bw.pbm" -compress "$c" "$seeds/tiff/magick_bw_$c.tif"
done
for c in none lzw rle; do
  try convert "$work/grey.pgm" -compress "$c" "$seeds/tiff/magick_grey_$c.tif"
  try convert "$work/colour.ppm" -compress "$c" "$seeds/tiff/magick_rgb_$c.tif"
  try convert "$work/colour.ppm" -colors 12 -type Palette -compress "$c" "$seeds/tiff/magick_pal_$c.tif"
done
try convert "$work/grey.pgm" -depth 4 "$seeds/tiff/magick_grey4.tif"
try convert "$work/colour.ppm" -depth 16 "$seeds/tiff/magick_rgb16.tif"
try convert "$work/colour.ppm" -alpha set -compress lzw "$seeds/tiff/magick_rgba.tif"
base=$seeds/tiff/magick_bw_none.tif
if [ -f "$base" ]; then
  try tiffcp -c g3 "$base" "$seeds/tiff/tiffcp_g3_1d.tif"
  try tiffcp -c g3:2d:fill "$base" "$seeds/tiff/tiffcp_g3_2d.tif"
  try tiffcp -c g4 -B "$base" "$seeds/tiff/tiffcp_g4_big.tif"
  try tiffcp -c g4 -f lsb2msb "$base" "$seeds/tiff/tiffcp_g4_lsb_fill.tif"
  try tiffcp -c g3:2d -f lsb2msb -B "$base" "$seeds/tiff/tiffcp_g3_lsb_fill_big.tif"
  try tiffcp -r 3 -c packbits "$base" "$seeds/tiff/tiffcp_strips.tif"
  try tiffcp -c lzw -f lsb2msb "$base" "$seeds/tiff/tiffcp_lzw_lsb_fill.tif"
  try tiffcp "$base" "$seeds/tiff/magick_grey_lzw.tif" "$seeds/tiff/tiffcp_two_pages.tif"
fi
if [ -f "$seeds/tiff/magick_rgb_none.tif" ]; then
  try tiffcp -c lzw:2 -B -r 5 "$seeds/tiff/magick_rgb_none.tif" "$seeds/tiff/tiffcp_lzw_predictor_big.tif"
  try tiffcp -t -w 16 -l 16 "$seeds/tiff/magick_rgb_none.tif" "$seeds/tiff/tiffcp_tiled.tif"
  try tiffcp -p separate "$seeds/tiff/magick_rgb_none.tif" "$seeds/tiff/tiffcp_planar.tif"
fi

# PDF: image-only documents from several producers.
try img2pdf "$seeds/jpeg/cjpeg_1.jpg" -o "$seeds/pdf/img2pdf_jpeg.pdf"
try img2pdf "$seeds/png/magick_gray_8.png" -o "$seeds/pdf/img2pdf_png_grey.pdf"
try img2pdf "$seeds/png/magick_pal_8.png" -o "$seeds/pdf/img2pdf_palette.pdf"
try img2pdf "$seeds/tiff/magick_bw_group4.tif" -o "$seeds/pdf/img2pdf_g4.pdf"
try tiff2pdf -o "$seeds/pdf/tiff2pdf_g4.pdf" "$seeds/tiff/magick_bw_group4.tif"
try tiff2pdf -z -o "$seeds/pdf/tiff2pdf_flate.pdf" "$seeds/tiff/magick_rgb_none.tif"
try tiff2pdf -j -o "$seeds/pdf/tiff2pdf_jpeg.pdf" "$seeds/tiff/magick_grey_none.tif"
try tiff2pdf -o "$seeds/pdf/tiff2pdf_pages.pdf" "$seeds/tiff/tiffcp_two_pages.tif"
try qpdf --stream-data=uncompress "$seeds/pdf/img2pdf_png_grey.pdf" "$seeds/pdf/qpdf_uncompressed.pdf"
try qpdf --object-streams=generate "$seeds/pdf/tiff2pdf_g4.pdf" "$seeds/pdf/qpdf_object_streams.pdf"
try qpdf --linearize "$seeds/pdf/img2pdf_jpeg.pdf" "$seeds/pdf/qpdf_linearized.pdf"
# Our own palette pages rewritten by qpdf: compressed lookups, object streams, page order.
try qpdf --linearize --object-streams=generate "$seeds/pdf/ours_c3_b8.pdf" "$seeds/pdf/qpdf_ours_packed.pdf"
try sh -c "convert -size 24x16 gradient:black-white -depth 16 '$work/grey16.png' && img2pdf '$work/grey16.png' -o '$seeds/pdf/img2pdf_grey16.pdf'"
find "$seeds/pdf" -size 0 -delete

# The image object: a few of each format, plus GIF and BMP.
for f in jpeg/cjpeg_1.jpg jpeg/cjpeg_grey.jpg png/magick_rgba_8.png png/magick_pal_8.png tiff/magick_bw_group4.tif \
         tiff/magick_rgb_lzw.tif tiff/tiffcp_two_pages.tif pdf/img2pdf_jpeg.pdf; do
  [ -f "$seeds/$f" ] && cp "$seeds/$f" "$seeds/image/$(echo "$f" | tr / _)"
done
try convert "$work/colour.ppm" -colors 32 "$seeds/image/magick.gif"
try convert -delay 10 "$work/grey.pgm" "$work/colour.ppm" -colors 16 "$seeds/image/magick_frames.gif"
try convert "$work/colour.ppm" -transparent white "$seeds/image/magick_trns.gif"
for b in "BMP3:24" "BMP3:8" "BMP3:4" "BMP3:1" "BMP:32"; do
  kind=${b%%:*}; depth=${b##*:}
  case $depth in
    1) try convert "$work/bw.pbm" -type Bilevel "BMP3:$seeds/image/magick_bmp_1.bmp" ;;
    4) try convert "$work/colour.ppm" -colors 16 -type Palette "BMP3:$seeds/image/magick_bmp_4.bmp" ;;
    8) try convert "$work/colour.ppm" -colors 200 -type Palette "BMP3:$seeds/image/magick_bmp_8.bmp" ;;
    *) try convert "$work/colour.ppm" -alpha set -depth 8 "$kind:$seeds/image/magick_bmp_$depth.bmp" ;;
  esac
done
try convert "$work/colour.ppm" -colors 64 -type Palette -compress RLE "BMP3:$seeds/image/magick_bmp_rle8.bmp"
try convert "$work/colour.ppm" -flip "BMP3:$seeds/image/magick_bmp_24_flip.bmp"

# Zip archives: deflated and stored entries, folders, a link, and hostile names.
mkdir -p "$work/tree/sub"
echo "add-on manifest" > "$work/tree/manifest.txt"
head -c 3000 /dev/urandom > "$work/tree/sub/library.bin"
ln -sf ../manifest.txt "$work/tree/sub/link"
(cd "$work/tree" && try zip -qr "$here/$seeds/unzip/zip_deflated.zip" . && try zip -qr0 "$here/$seeds/unzip/zip_stored.zip" . \
  && try zip -qry "$here/$seeds/unzip/zip_symlink.zip" .)
try python3 - "$seeds/unzip" <<'PY'
import sys, zipfile
folder = sys.argv[1]
with zipfile.ZipFile(folder + "/py_hostile_names.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for name in ["../escape.txt", "/absolute.txt", "a/../../b.txt", "dir/", "dir/inner.txt", "./dot.txt"]:
        z.writestr(name, "x" * 40)
with zipfile.ZipFile(folder + "/py_bzip2.zip", "w", zipfile.ZIP_BZIP2) as z:
    z.writestr("bz.txt", "bzip2 entries are not deflate")
PY

# Text surfaces.
head -c 700 /dev/urandom | base64 > "$seeds/base64/base64_wrapped.txt"
head -c 50 /dev/urandom | base64 -w0 > "$seeds/base64/base64_line.txt"
printf 'QUJD\r\nREVG=\r\n' > "$seeds/base64/crlf_padding.txt"
printf '[Service]\nPort=52443\n; comment\n# comment\n\n[ Spaced ] \n  Key = value = more \nnovalue\n[Service]\nport=1\n' \
  > "$seeds/ini/hand.ini"
printf '[a]\r\nk=v\r\n[]\r\n=empty key\r\n' > "$seeds/ini/crlf.ini"
printf '\001{"id":"p","method":"LoadImageFromBytes","parameter":[0,4,0,0,0]}\r\n\r\nab\r\n\r\n' > "$seeds/wsmessage/binary.bin"
printf '\000{"id":"p","method":"ErrorCode"}\r\n\r\n' > "$seeds/wsmessage/text.bin"
printf '\001{"id":"p"\000}\r\n\r\n\000' > "$seeds/wsmessage/nul.bin"
try python3 - "$seeds/json" "$seeds/membuffer" <<'PY'
import json, struct, sys
folder, membuf = sys.argv[1], sys.argv[2]
commands = [
    {"id": "c1", "cmdId": 7, "method": "Scan", "parameter": [1, "2", True, None, 1.5, {"a": 1}, [1, 2], -40000, 2**32, 2**63]},
    {"id": "c2", "property": "PixelType", "parameter": "3"},
    {"id": "c3", "property": "Resolution"},
    {"id": "c4", "event": "OnPage", "parameter": {"index": 1, "data": "QUJD"}},
    {"id": "\u00e9\u4e2d\U0001F600", "method": "SetText", "parameter": ["\u0000x", 1e308, -1e-308, "65536", "true"]},
]
for i, c in enumerate(commands):
    with open(f"{folder}/py_{i}.json", "w", encoding="utf-8") as f:
        json.dump(c, f, ensure_ascii=(i % 2 == 0))
with open(f"{folder}/query.txt", "w") as f:
    f.write("id=abc&index=2&method=GetImage&type=jpg&name=%E4%B8%AD+x")
def frame(b):
    return struct.pack("<i", len(b)) + b
with open(f"{membuf}/py_frames.bin", "wb") as f:
    f.write(frame(b"device name") + struct.pack("<H", 3) + frame(b"") + frame(b"x" * 100) + struct.pack("<i", -1))
PY
rm -rf "$work"
trap - EXIT

dict_for() {
  case $1 in
    jpeg|png|tiff|pdf|json|ini|image|taskchannel|permstore|hostrules|commands) echo "-dict=fuzz/dict/$1.dict" ;;
    unzip) echo "-dict=fuzz/dict/zip.dict" ;;
  esac
}

# Engine state blocks are some 300 KB; the other surfaces' inputs stay small. A task stream must
# fit its round trip's socket buffer, and is written in pieces as small as a byte (at most 64 writes).
max_len_for() {
  case $1 in
    statecopy) echo 524288 ;;
    taskchannel) echo 16384 ;;
    *) echo 262144 ;;
  esac
}

run_one() {
  t=$1
  mkdir -p "fuzz/regressions/$t"
  # shellcheck disable=SC2046
  "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len="$(max_len_for "$t")" \
    -print_final_stats=1 -artifact_prefix="$artifacts/$t/" $(dict_for "$t") \
    "$corpus/$t" "$seeds/$t" "fuzz/regressions/$t" >"$logs/$t.log" 2>&1
}
export -f run_one dict_for max_len_for
export build seconds artifacts corpus seeds logs
# A smaller quarantine keeps the long runs under the memory limit, and so do short allocation
# stacks: the fast unwinder walks on through system libraries built without frame pointers and
# records garbage frames, each a new stack for the sanitizer to keep, so that a long run of the
# JSON target grew by some 2 MB a second with the default depth.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:quarantine_size_mb=64:malloc_context_size=2}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "fuzzing ${targets[*]} for ${seconds} s each, up to $jobs at once"
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' || status=1

# The decoder's own files, whose edges the summary counts against their total. Sources are named
# from the build folder ("build-fuzz/../src/..."), which the count reads as the source tree; a
# compiler cache may name another checkout's build folder for the same source.
decoder_files() {
  case $1 in
    base64) echo 'src/Base64/' ;;
    cachefile) echo 'src/(MultiImageTWAIN/CacheFile|ZLIB/|BlowFish/)' ;;
    commands) echo 'src/BrevantaService/(VirtualTWAIN|HttpRoutes|TwainTask|TwainClient|ProtocolParam|ModuleExports|CommandLogMask)' ;;
    hostrules) echo 'host/HttpRules' ;;
    image) echo 'platform/image/(BmpReader|GifCodec|ImageDecoder|JpegDecoder|PngDecoder|TiffCodec|PdfRepresentation)' ;;
    ini) echo 'src/Pub/IniFile' ;;
    jpeg) echo 'src/MiniJPEG/MiniJpegDecoder' ;;
    json) echo 'src/BrevantaService/JsonCommand' ;;
    membuffer) echo 'src/Pub/MemBuffer' ;;
    opblock) echo 'src/ImageOperator/(OperationParam|ImageFormats)' ;;
    pdf) echo 'src/PDFLib/PDFRead' ;;
    permstore) echo 'src/KovraneScanning/LocalSecurityAuth' ;;
    png) echo 'src/PNGLib/PNGRead' ;;
    statecopy) echo 'src/(TWAINBase/TwainStateCopy|Broker/Broker)' ;;
    taskchannel) echo 'src/(ProcessCommunication/(TaskChannel|PipeCommunication)|BrevantaService/Task(Record|Manager))' ;;
    tiff) echo 'src/TIFFLib/(TiffRead|TIFFLzw|TIFFPackBits|TIFFFax)' ;;
    unzip) echo 'src/Unzip/' ;;
    wsmessage) echo 'host/WebSocketMessage' ;;
  esac
}
# The run's whole corpus is replayed: the seeds as well as what it added (a short run of a slow
# target adds few inputs beside its seeds).
decoder_edges() {
  t=$1
  "$build/bin/fuzz_$t" -runs=0 -print_coverage=1 -rss_limit_mb=2560 -artifact_prefix="$artifacts/$t/" "$corpus/$t" "$seeds/$t" 2>&1 \
    | sed -E "s| /[^ ]*/$build/\.\./| $here/|" | grep -E "FUNC: .* $here/($(decoder_files "$t"))" \
    | sed -E 's/.*edges: ([0-9]+)\/([0-9]+).*/\1 \2/' | awk '{c += $1; n += $2} END {printf "%d/%d\n", c, n}' \
    >"$logs/$t.decoder" || true
}
export -f decoder_edges decoder_files
export here build
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'decoder_edges {}' || true

printf '%-10s %8s %8s %8s %9s %10s %14s\n' target edges features corpus execs "all edges" "decoder edges"
failed=()
for t in "${targets[@]}"; do
  log=$logs/$t.log
  done_line=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -1 || true)
  total=$(grep -m1 -oE '\([0-9]+ inline 8-bit counters' "$log" | grep -oE '[0-9]+' | head -1 || true)
  cov=$(echo "$done_line" | grep -oE 'cov: [0-9]+' | awk '{print $2}')
  ft=$(echo "$done_line" | grep -oE 'ft: [0-9]+' | awk '{print $2}')
  corp=$(echo "$done_line" | grep -oE 'corp: [0-9]+' | awk '{print $2}')
  execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | awk '{print $2}' | tail -1)
  printf '%-10s %8s %8s %8s %9s %10s %14s\n' "$t" "${cov:-?}" "${ft:-?}" "${corp:-?}" "${execs:-?}" "${total:-?}" \
    "$(cat "$logs/$t.decoder" 2>/dev/null || echo ?)"
  # Inputs slower than ten seconds are worth a look but are not hangs (those time out at 20 s).
  for a in "$artifacts/$t"/slow-unit-*; do
    [ -f "$a" ] && echo "warning: $t took more than 10 s on $a" >&2
  done
  if ls "$artifacts/$t" 2>/dev/null | grep -qvE '^slow-unit-' || ! grep -q 'Done [0-9]* runs' "$log"; then
    failed+=("$t")
    for a in "$artifacts/$t"/*; do
      case $a in */slow-unit-*) continue ;; esac
      [ -f "$a" ] && cp "$a" "fuzz/regressions/$t/" && echo "kept $a in fuzz/regressions/$t/" >&2
    done
  fi
done
for t in "${failed[@]}"; do
  echo "---- $t failed; the end of its log ($logs/$t.log):" >&2
  grep -E 'ERROR|SUMMARY|runtime error|==[0-9]+==' "$logs/$t.log" | head -20 >&2 || true
  tail -40 "$logs/$t.log" >&2
done
# With KV_FUZZ_LINES=1, the corpora are replayed in a build with source coverage, and the
# lines of each decoder's files that they reach are reported.
if [ "${KV_FUZZ_LINES:-0}" = 1 ]; then
  cov_build=build-fuzz-cov
  flags="-fprofile-instr-generate -fcoverage-mapping"
  CC=clang CXX=clang++ cmake -S . -B "$cov_build" -G Ninja -DKV_FUZZ=ON -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
  cmake --build "$cov_build" -j "$jobs" --target fuzz_all >/dev/null
  profiles=$cov_build/fuzz-profiles
  rm -rf "$profiles"
  mkdir -p "$profiles"
  printf '%-10s %8s %8s %8s  %s\n' target lines missed cover files
  for t in "${targets[@]}"; do
    LLVM_PROFILE_FILE="$profiles/$t.profraw" "$cov_build/bin/fuzz_$t" -runs=0 -rss_limit_mb=2560 -artifact_prefix="$artifacts/$t/" "$corpus/$t" \
      >/dev/null 2>&1 || true
    llvm-profdata-14 merge -sparse "$profiles/$t.profraw" -o "$profiles/$t.profdata"
    files=$(find src platform -name '*.cpp' | grep -E "^($(decoder_files "$t"))" | sort)
    # shellcheck disable=SC2086
    llvm-cov-14 report "$cov_build/bin/fuzz_$t" -instr-profile="$profiles/$t.profdata" $files \
      | awk -v t="$t" -v f="$(echo $files | tr '\n' ' ')" '$1 == "TOTAL" {printf "%-10s %8s %8s %8s  %s\n", t, $8, $9, $10, f}'
  done
fi

[ ${#failed[@]} -eq 0 ] && [ $status -eq 0 ] || { echo "fuzzing failed: ${failed[*]}" >&2; exit 1; }
echo "fuzzing passed"
