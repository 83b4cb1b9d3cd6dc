#!/usr/bin/env bash
# Restore benchmark: generates a data set (20,000 small files and four large
# ones, about 870 MB), backs it up to a folder target, restores it through
# retriever and compares that with `cp -a` of the same tree, in pairs of
# runs on the same machine: each pair runs both (in turns, which one first),
# each restore starts from an empty local cache, as a first restore on a
# computer does. It reports per pair and as medians: wall time, CPU time
# (user + system), retriever's peak memory, and the ratio of retriever's wall
# time to that of `cp -a` in the same pair. The machine may be shared and
# noisy, so only figures of one run of this script compare with each other.
#
#   bench/restore_bench.sh [--build-dir DIR] [--work DIR] [--runs N] [--reuse]
#                          [--other-build DIR] [--smoke] [--s3]
#
# --runs gives the number of pairs (default 5, 1 with --smoke). --reuse keeps
# the data set and its backup from an earlier run in the same --work folder.
# --other-build restores with the retriever of a second build as well, in
# every pair, so that two builds compare within one run. --smoke is a
# small run for CI that checks the restore is right and prints the figures
# without judging them. --s3 also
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
RUNS=
REUSE=0
OTHER_BUILD=
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) BUILD_DIR="$2"; shift 2 ;;
    --work) WORK="$2"; shift 2 ;;
    --runs) RUNS="$2"; shift 2 ;;
    --reuse) REUSE=1; shift ;;
    --other-build) OTHER_BUILD="$2"; shift 2 ;;
    --smoke) SMOKE=1; shift ;;
    --s3) S3=1; shift ;;
    *) echo "unknown option $1"; exit 2 ;;
  esac
done
[ $SMOKE -eq 1 ] && WORK="$WORK-smoke-$$"
[ -n "$RUNS" ] || RUNS=$([ $SMOKE -eq 1 ] && echo 1 || echo 5)
[ $REUSE -eq 1 ] && [ -f "$WORK/backup.txt" ] || { REUSE=0; rm -rf "$WORK"; }
mkdir -p "$WORK/home" "$WORK/restored"

if [ $SMOKE -eq 1 ]; then
  SMALL_FILES=400; LARGE_FILES=2; LARGE_SIZE=$((4 * 1024 * 1024)); MAX_SMALL=16384
else
  # 20000 small files (about 552 MB in all) and 4 files of 76 MiB.
  SMALL_FILES=20000; LARGE_FILES=4; LARGE_SIZE=$((76 * 1024 * 1024)); MAX_SMALL=16384
fi
if [ $REUSE -eq 0 ]; then
  python3 "$ROOT/scripts/make_sample_tree.py" "$WORK/data" --files $SMALL_FILES --large-files $LARGE_FILES \
    --large-size $LARGE_SIZE --max-small $MAX_SMALL >/dev/null
  "$BUILD_DIR/tools/kiv_fixture_builder" --source "$WORK/data" --target "$WORK/target" --home "$WORK/home" \
    --encryption-version 3 --compression lz4 > "$WORK/backup.txt.part" 2> "$WORK/backup.log"
  mv "$WORK/backup.txt.part" "$WORK/backup.txt"
fi
BYTES=$(du -sb --apparent-size "$WORK/data" | cut -f1)
FILES=$(find "$WORK/data" -type f | wc -l)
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
if [ -n "$OTHER_BUILD" ]; then
  OTHER_BUNDLE="$WORK/other-bundle/Kiv.app/Contents"
  mkdir -p "$OTHER_BUNDLE/MacOS" "$OTHER_BUNDLE/Resources"
  cp "$OTHER_BUILD/tools/kiv_fake_parent" "$OTHER_BUNDLE/MacOS/Kiv"
  cp "$OTHER_BUILD/restore/retriever" "$OTHER_BUNDLE/Resources/retriever"
fi

# Warm the page cache for both runs alike.
cat $(find "$WORK/target" -type f) > /dev/null 2>&1 || true
find "$WORK/data" -type f -exec cat {} + > /dev/null

# One timed command: wall, user and system seconds and peak RSS (KiB) go to
# the file named first.
timed() {
  local out="$1"; shift
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$out" "$@"
}
: > "$WORK/runs.txt"
restore_with() {  # bundle, file for its figures
  rm -rf "$WORK/home/Library/Kiv/Cache.noindex" "$WORK/restored/data"
  HOME="$WORK/home" timed "$2" \
    "$1/MacOS/Kiv" --record "$WORK/record.bin" --timeout 3600 > "$WORK/transcript.txt" 2> "$WORK/retriever-stderr.log"
  grep -q '^msg [0-9]* 5$' "$WORK/transcript.txt" || { echo "restore failed:"; tail -5 "$WORK/transcript.txt"; exit 1; }
  python3 "$ROOT/scripts/compare_trees.py" "$WORK/data" "$WORK/restored/data" > "$WORK/compare.txt" \
    || { cat "$WORK/compare.txt"; exit 1; }
}
STEPS=(retriever cp)
[ -n "$OTHER_BUILD" ] && STEPS=(retriever other cp)
for run in $(seq 1 "$RUNS"); do
  # Each pair starts with a different step, so that no step always follows
  # the same one.
  for k in $(seq 0 $(( ${#STEPS[@]} - 1 ))); do
    step=${STEPS[$(( (run - 1 + k) % ${#STEPS[@]} ))]}
    case "$step" in
      retriever) restore_with "$BUNDLE" "$WORK/time-retriever.txt" ;;
      other) restore_with "$OTHER_BUNDLE" "$WORK/time-other.txt" ;;
      cp)
        rm -rf "$WORK/cp-copy"
        timed "$WORK/time-cp.txt" cp -a "$WORK/data" "$WORK/cp-copy" ;;
    esac
  done
  echo "$(cat "$WORK/time-retriever.txt") $(cat "$WORK/time-cp.txt") $([ -n "$OTHER_BUILD" ] && cat "$WORK/time-other.txt")" \
    >> "$WORK/runs.txt"
done

python3 - "$BYTES" "$FILES" "$WORK/runs.txt" "$OTHER_BUILD" <<'PY'
import statistics, sys
b, f = int(sys.argv[1]), int(sys.argv[2])
runs = [[float(x) for x in l.split()] for l in open(sys.argv[3]) if l.strip()]
other = sys.argv[4]
med = statistics.median
print("data set:  %.1f MB in %d files, %d paired runs" % (b / 1e6, f, len(runs)))
print("run  retriever: wall    cpu  rss MiB | cp -a: wall    cpu | wall ratio" + (" | other: wall    cpu  rss MiB  ratio" if other else ""))
for i, r in enumerate(runs, 1):
    line = "%3d  %15.2f %6.2f %8.1f | %11.2f %6.2f | %10.2f" % (i, r[0], r[1] + r[2], r[3] / 1024, r[4], r[5] + r[6], r[0] / r[4])
    if other:
        line += " | %11.2f %6.2f %8.1f %6.2f" % (r[8], r[9] + r[10], r[11] / 1024, r[8] / r[4])
    print(line)
def report(name, o):
    t = med(r[o] for r in runs)
    print("median %-10s %.2f s  %.1f MB/s  %.0f files/s  CPU %.2f s  peak RSS %.1f MiB  wall time / cp -a %.2f" % (
        name + ":", t, b / 1e6 / t, f / t, med(r[o + 1] + r[o + 2] for r in runs), med(r[o + 3] for r in runs) / 1024,
        med(r[o] / r[4] for r in runs)))
report("retriever", 0)
if other:
    report("other", 8)
ct = med(r[4] for r in runs)
print("median cp -a:     %.2f s  %.1f MB/s  %.0f files/s  CPU %.2f s" % (ct, b / 1e6 / ct, f / ct, med(r[5] + r[6] for r in runs)))
PY

[ $S3 -eq 1 ] || exit 0

# --- The same data set from s3rver over loopback ---
S3RVER_DIR="$BUILD_DIR/s3rver-peer"
# The S3 tests install the same peer, perhaps at this moment (CTest runs them
# beside this benchmark): one installs under the lock they take too, the
# others wait and use it.
mkdir -p "$S3RVER_DIR"
(
  flock 9
  if [ ! -x "$S3RVER_DIR/node_modules/.bin/s3rver" ]; then
    cp "$ROOT/tests/keelson/s3/s3rver/package.json" "$ROOT/tests/keelson/s3/s3rver/package-lock.json" "$S3RVER_DIR/"
    (cd "$S3RVER_DIR" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  fi
) 9>"$S3RVER_DIR.lock"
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
