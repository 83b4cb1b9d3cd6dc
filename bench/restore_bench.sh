#!/usr/bin/env bash
# Restore benchmark: generates a data set (one part many small files, one
# part a few large files), backs it up to a folder target, restores it
# through retriever and reports throughput (MB/s, files/s) and retriever's
# peak memory, next to `cp -a` of the same tree as the baseline.
#
#   bench/restore_bench.sh [--build-dir DIR] [--work DIR] [--smoke] [--s3]
#
# The full run is about 1 GiB; --smoke is a small run for CI that checks the
# restore is right and prints the figures without judging them. --s3 also
# backs the data set up to a bucket of s3rver on loopback (the test peer,
# without its signature-checking front) and restores it from there twice:
# with the HTTP layer's connection reuse, and with a new connection for
# every request (KIV_TEST_NO_CONNECTION_REUSE).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$ROOT/build"
WORK="${TMPDIR:-/tmp}/kiv-bench"
SMOKE=0
S3=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) BUILD_DIR="$2"; shift 2 ;;
    --work) WORK="$2"; shift 2 ;;
    --smoke) SMOKE=1; shift ;;
    --s3) S3=1; shift ;;
    *) echo "unknown option $1"; exit 2 ;;
  esac
done
[ $SMOKE -eq 1 ] && WORK="$WORK-smoke-$$"
rm -rf "$WORK"
mkdir -p "$WORK/home" "$WORK/restored"

if [ $SMOKE -eq 1 ]; then
  SMALL_FILES=400; LARGE_FILES=2; LARGE_SIZE=$((4 * 1024 * 1024)); MAX_SMALL=16384
else
  # ~20000 small files (~0.55 GiB in all) and 6 files of 64 MiB.
  SMALL_FILES=20000; LARGE_FILES=6; LARGE_SIZE=$((64 * 1024 * 1024)); MAX_SMALL=16384
fi
python3 "$ROOT/scripts/make_sample_tree.py" "$WORK/data" --files $SMALL_FILES --large-files $LARGE_FILES \
  --large-size $LARGE_SIZE --max-small $MAX_SMALL >/dev/null
BYTES=$(du -sb --apparent-size "$WORK/data" | cut -f1)
FILES=$(find "$WORK/data" -type f | wc -l)

"$BUILD_DIR/tools/kiv_fixture_builder" --source "$WORK/data" --target "$WORK/target" --home "$WORK/home" \
  --encryption-version 3 --compression lz4 > "$WORK/backup.txt" 2> "$WORK/backup.log"
declare -A B
while IFS='=' read -r key value; do B[$key]="$value"; done < "$WORK/backup.txt"
"$BUILD_DIR/tools/kiv_write_params" --out "$WORK/record.bin" \
  --target-uuid "${B[targetUUID]}" --endpoint "${B[endpoint]}" --bucket-uuid "${B[bucketUUID]}" \
  --bucket-name "${B[bucketName]}" --computer-uuid "${B[computerUUID]}" \
  --commit "${B[commitBlobKey]}" --commit-stretched "${B[commitStretched]}" \
  --tree "${B[rootTreeBlobKey]}" --tree-stretched "${B[rootTreeStretched]}" \
  --tree-version "${B[treeVersion]}" --tree-compression "${B[treeCompressionType]}" \
  --destination "$WORK/restored/data" --log-level 1
BUNDLE="$WORK/bundle/Kiv.app/Contents"
mkdir -p "$BUNDLE/MacOS" "$BUNDLE/Resources"
cp "$BUILD_DIR/tools/kiv_fake_parent" "$BUNDLE/MacOS/Kiv"
cp "$BUILD_DIR/restore/retriever" "$BUNDLE/Resources/retriever"

# Warm the page cache for both runs alike.
cat $(find "$WORK/target" -type f) > /dev/null 2>&1 || true
find "$WORK/data" -type f -exec cat {} + > /dev/null

start=$(date +%s.%N)
HOME="$WORK/home" /usr/bin/time -f "%M" -o "$WORK/maxrss.txt" \
  "$BUNDLE/MacOS/Kiv" --record "$WORK/record.bin" --timeout 3600 > "$WORK/transcript.txt" 2> "$WORK/retriever-stderr.log"
end=$(date +%s.%N)
grep -q '^msg [0-9]* 5$' "$WORK/transcript.txt" || { echo "restore failed:"; tail -5 "$WORK/transcript.txt"; exit 1; }
python3 "$ROOT/scripts/compare_trees.py" "$WORK/data" "$WORK/restored/data" > "$WORK/compare.txt" \
  || { cat "$WORK/compare.txt"; exit 1; }

cpstart=$(date +%s.%N)
cp -a "$WORK/data" "$WORK/cp-copy"
cpend=$(date +%s.%N)

python3 - "$BYTES" "$FILES" "$start" "$end" "$cpstart" "$cpend" "$(cat "$WORK/maxrss.txt")" <<'PY'
import sys
b, f, s, e, cs, ce, rss = sys.argv[1:]
b, f = int(b), int(f)
t, ct = float(e) - float(s), float(ce) - float(cs)
print("data set:  %.1f MB in %d files" % (b / 1e6, f))
print("retriever: %.2f s  %.1f MB/s  %.0f files/s  peak RSS %.1f MiB" % (t, b / 1e6 / t, f / t, int(rss) / 1024))
print("cp -a:     %.2f s  %.1f MB/s  %.0f files/s" % (ct, b / 1e6 / ct, f / ct))
print("retriever/cp throughput: %.2f" % (ct / t))
PY

[ $S3 -eq 1 ] || exit 0

# --- The same data set from s3rver over loopback ---
S3RVER_DIR="$BUILD_DIR/s3rver-peer"
if [ ! -x "$S3RVER_DIR/node_modules/.bin/s3rver" ]; then
  mkdir -p "$S3RVER_DIR"
  cp "$ROOT/tests/keelson/s3/s3rver/package.json" "$ROOT/tests/keelson/s3/s3rver/package-lock.json" "$S3RVER_DIR/"
  (cd "$S3RVER_DIR" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
mkdir -p "$WORK/s3data" "$WORK/s3home"
coproc PEER { python3 "$ROOT/tests/keelson/s3/support/s3_peer.py" --s3rver "$S3RVER_DIR/node_modules/.bin/s3rver" \
  --data "$WORK/s3data" --access-key S3RVER --secret-key S3RVER --bucket bench --direct; }
read -r ready port <&"${PEER[0]}"
[ "$ready" = READY ] || { echo "s3rver did not start"; exit 1; }
stop_peer() { exec {PEER[1]}>&-; wait "$PEER_PID" 2>/dev/null || true; }
trap stop_peer EXIT
"$BUILD_DIR/tools/kiv_fixture_builder" --source "$WORK/data" --endpoint "http://S3RVER@127.0.0.1:$port/bench" \
  --secret S3RVER --signature-version 4 --home "$WORK/s3home" \
  --encryption-version 3 --compression lz4 > "$WORK/s3backup.txt" 2> "$WORK/s3backup.log"
declare -A S
while IFS='=' read -r key value; do S[$key]="$value"; done < "$WORK/s3backup.txt"

s3_restore() {  # name, then environment assignments
  local name="$1"; shift
  rm -rf "$WORK/s3home/Library/Kiv/Cache.noindex" "$WORK/restored-$name"
  mkdir -p "$WORK/restored-$name"
  "$BUILD_DIR/tools/kiv_write_params" --out "$WORK/record-$name.bin" \
    --target-uuid "${S[targetUUID]}" --endpoint "${S[endpoint]}" --bucket-uuid "${S[bucketUUID]}" \
    --bucket-name "${S[bucketName]}" --computer-uuid "${S[computerUUID]}" \
    --commit "${S[commitBlobKey]}" --commit-stretched "${S[commitStretched]}" \
    --tree "${S[rootTreeBlobKey]}" --tree-stretched "${S[rootTreeStretched]}" \
    --tree-version "${S[treeVersion]}" --tree-compression "${S[treeCompressionType]}" \
    --destination "$WORK/restored-$name/data" --log-level 1
  local s e
  s=$(date +%s.%N)
  env HOME="$WORK/s3home" "$@" "$BUNDLE/MacOS/Kiv" --record "$WORK/record-$name.bin" --timeout 3600 \
    > "$WORK/transcript-$name.txt" 2> "$WORK/retriever-$name.log"
  e=$(date +%s.%N)
  grep -q '^msg [0-9]* 5$' "$WORK/transcript-$name.txt" || { echo "S3 restore ($name) failed:"; tail -5 "$WORK/transcript-$name.txt"; exit 1; }
  python3 "$ROOT/scripts/compare_trees.py" "$WORK/data" "$WORK/restored-$name/data" > "$WORK/compare-$name.txt" \
    || { cat "$WORK/compare-$name.txt"; exit 1; }
  python3 -c 'import sys; b,f,s,e=int(sys.argv[2]),int(sys.argv[3]),float(sys.argv[4]),float(sys.argv[5]); t=e-s; print("retriever from s3rver (%s): %.2f s  %.1f MB/s  %.0f files/s" % (sys.argv[1], t, b/1e6/t, f/t))' \
    "$name" "$BYTES" "$FILES" "$s" "$e"
}
s3_restore reuse
s3_restore no-reuse KIV_TEST_NO_CONNECTION_REUSE=1
[ $SMOKE -eq 1 ] && [ -z "${KIV_BENCH_KEEP:-}" ] && rm -rf "$WORK"
exit 0
