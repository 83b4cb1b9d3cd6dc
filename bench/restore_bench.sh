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
#                          [--other-build DIR] [--smoke] [--s3] [--sftp]
#
# --runs gives the number of pairs (default 5, 1 with --smoke). --reuse keeps
# the data set and its backup from an earlier run in the same --work folder.
# --other-build restores with the retriever of a second build as well, in
# every pair (from the folder, and with --s3 and --sftp from those servers
# too), so that two builds compare within one run. --smoke is a
# small run for CI that checks the restore is right and prints the figures
# without judging them.
#
# --s3 also backs the data set up to a bucket of s3rver on loopback (the
# test peer, without its signature-checking front); every pair then also
# restores from there and fetches every object of that backup with four
# parallel curl processes (the link's floor: the bytes moved as fast as four
# requests at a time move them), and the report gives the S3 restore's time
# over the folder restore's and over that floor. One more restore with a
# new connection for every request (KIV_TEST_NO_CONNECTION_REUSE) follows
# the pairs.
#
# --sftp does the same with OpenSSH's sshd on loopback, started in a private
# mount and pid namespace in which a test user exists only (as the SFTP
# tests do; needs root): the backup is made through the SFTP adapter with a
# password sign-in, and the floor is fetching every file of the backup with
# four parallel OpenSSH sftp clients. Every pair then also restores from
# the folder target with the two workers an SFTP restore has (the test hook
# KIV_TEST_WORKER_COUNT), which shows how near the link's floor two workers
# can come when nothing at all is fetched from a server.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$ROOT/build"
WORK="${TMPDIR:-/tmp}/kiv-bench"
SMOKE=0
S3=0
SFTP=0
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
    --sftp) SFTP=1; shift ;;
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
# Reads a "key=value" file into the associative array named second.
read_backup() {
  local key value
  while IFS='=' read -r key value; do eval "$2[\$key]=\"\$value\""; done < "$1"
}
# A parameter record for a backup read into the array named first.
write_record() {  # array name, record file, destination
  local -n R="$1"
  "$BUILD_DIR/tools/kiv_write_params" --out "$2" \
    --target-uuid "${R[targetUUID]}" --endpoint "${R[endpoint]}" --bucket-uuid "${R[bucketUUID]}" \
    --bucket-name "${R[bucketName]}" --computer-uuid "${R[computerUUID]}" \
    --commit "${R[commitBlobKey]}" --commit-stretched "${R[commitStretched]}" \
    --tree "${R[rootTreeBlobKey]}" --tree-stretched "${R[rootTreeStretched]}" \
    --tree-version "${R[treeVersion]}" --tree-compression "${R[treeCompressionType]}" \
    --destination "$3" --log-level 1
}
declare -A B
read_backup "$WORK/backup.txt" B
write_record B "$WORK/record.bin" "$WORK/restored/data"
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

# The servers, when asked for, and the backups on them.
STOPS=()
stop_all() { local s; for s in "${STOPS[@]}"; do eval "$s" || true; done; }
trap stop_all EXIT

# Splits the files listed (one path a line, with its size: "size path") on
# standard input into four lists of about equal bytes, $WORK/$1-part-0..3.
split_four() {
  python3 -c '
import sys
prefix = sys.argv[1]
files = sorted(((int(l.split(" ", 1)[0]), l.split(" ", 1)[1].rstrip("\n")) for l in sys.stdin if l.strip()), reverse=True)
parts, sizes = [[], [], [], []], [0, 0, 0, 0]
for size, path in files:
    i = sizes.index(min(sizes))
    parts[i].append(path)
    sizes[i] += size
for i, p in enumerate(parts):
    open("%s-part-%d" % (prefix, i), "w").write("".join(x + "\n" for x in p))
print(sum(sizes))
' "$WORK/$1"
}

if [ $S3 -eq 1 ]; then
  S3RVER_DIR="$BUILD_DIR/s3rver-peer"
  # The S3 tests install the same peer, perhaps at this moment (CTest runs
  # them beside this benchmark): one installs under the lock they take too,
  # the others wait and use it.
  mkdir -p "$S3RVER_DIR"
  (
    flock 9
    if [ ! -x "$S3RVER_DIR/node_modules/.bin/s3rver" ]; then
      cp "$ROOT/tests/keelson/s3/s3rver/package.json" "$ROOT/tests/keelson/s3/s3rver/package-lock.json" "$S3RVER_DIR/"
      (cd "$S3RVER_DIR" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    fi
  ) 9>"$S3RVER_DIR.lock"
  # With --reuse the backup on s3rver is kept too (the peer's port changes).
  [ $REUSE -eq 1 ] && [ -f "$WORK/s3backup.txt" ] || { rm -rf "$WORK/s3data" "$WORK/s3home" "$WORK/s3backup.txt"; }
  mkdir -p "$WORK/s3data" "$WORK/s3home"
  coproc PEER { python3 "$ROOT/tests/keelson/s3/support/s3_peer.py" --s3rver "$S3RVER_DIR/node_modules/.bin/s3rver" \
    --data "$WORK/s3data" --access-key S3RVER --secret-key S3RVER --bucket bench --direct; }
  PEER_IN=${PEER[1]}
  read -r ready S3PORT <&"${PEER[0]}"
  [ "$ready" = READY ] || { echo "s3rver did not start"; exit 1; }
  STOPS+=("exec {PEER_IN}>&-; wait $PEER_PID 2>/dev/null")
  if [ ! -f "$WORK/s3backup.txt" ]; then
    "$BUILD_DIR/tools/kiv_fixture_builder" --source "$WORK/data" --endpoint "http://S3RVER@127.0.0.1:$S3PORT/bench" \
      --secret S3RVER --signature-version 4 --home "$WORK/s3home" \
      --encryption-version 3 --compression lz4 > "$WORK/s3backup.txt.part" 2> "$WORK/s3backup.log"
    mv "$WORK/s3backup.txt.part" "$WORK/s3backup.txt"
  fi
  declare -A S
  read_backup "$WORK/s3backup.txt" S
  S[endpoint]=$(sed -E "s#127\.0\.0\.1:[0-9]+#127.0.0.1:$S3PORT#" <<<"${S[endpoint]}")
  write_record S "$WORK/record-s3.bin" "$WORK/restored-s3/data"
  # Every object of the bucket, with its size, from the bucket's listing.
  python3 - "$S3PORT" > "$WORK/s3-objects.txt" <<'PY'
import subprocess, sys, urllib.parse, xml.etree.ElementTree as ET
port = sys.argv[1]
EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
def child(node, name):
    return next((c for c in node if c.tag.rsplit("}", 1)[-1] == name), None)
marker = None
while True:
    query = "marker=" + urllib.parse.quote(marker, safe="") if marker else ""
    xml = subprocess.run(["curl", "-sf", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user", "S3RVER:S3RVER",
                          "-H", "x-amz-content-sha256: " + EMPTY_SHA256,
                          "http://127.0.0.1:%s/bench?%s" % (port, query)], check=True, capture_output=True).stdout
    root = ET.fromstring(xml)
    for c in root:
        if c.tag.rsplit("}", 1)[-1] == "Contents":
            marker = child(c, "Key").text
            print(child(c, "Size").text, marker)
    if child(root, "IsTruncated") is None or child(root, "IsTruncated").text != "true":
        break
PY
  S3_FLOOR_BYTES=$(split_four s3-objects.txt < "$WORK/s3-objects.txt")
  # One curl process per list, each fetching its objects one after the
  # other over one connection.
  python3 - "$WORK" "$S3PORT" <<'PY'
import sys, urllib.parse
work, port = sys.argv[1], sys.argv[2]
for i in range(4):
    with open("%s/s3-curl-%d.cfg" % (work, i), "w") as cfg:
        for n, key in enumerate(l.rstrip("\n") for l in open("%s/s3-objects.txt-part-%d" % (work, i))):
            cfg.write('url = "http://127.0.0.1:%s/bench/%s"\noutput = "%s/s3-floor/%d-%d"\n'
                      % (port, urllib.parse.quote(key), work, i, n))
PY
fi

if [ $SFTP -eq 1 ]; then
  SSH="$WORK/ssh"
  SSH_USER=kivsftp; SSH_UID=47011; SSH_PASSWORD="bench horse battery"
  SSH_HOME="$SSH/home/$SSH_USER"
  # With --reuse the backup on sshd is kept too (the server's port changes).
  [ $REUSE -eq 1 ] && [ -f "$WORK/sftpbackup.txt" ] || { rm -rf "$SSH" "$WORK/sftphome" "$WORK/sftpbackup.txt"; }
  mkdir -p "$SSH/etc" "$SSH_HOME" "$WORK/sftphome"
  chmod 0755 "$WORK" "$SSH" "$SSH/home"
  hash=$(openssl passwd -6 -salt kivbenchsalt "$SSH_PASSWORD")
  printf 'root:x:0:0:root:/root:/bin/sh\nsshd:x:102:65534::/run/sshd:/usr/sbin/nologin\n%s:x:%d:%d::%s:/bin/sh\n' \
    "$SSH_USER" $SSH_UID $SSH_UID "$SSH_HOME" > "$SSH/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n%s:x:%d:\n' "$SSH_USER" $SSH_UID > "$SSH/etc/group"
  printf 'root:*:19000:0:99999:7:::\nsshd:*:19000:0:99999:7:::\n%s:%s:19000:0:99999:7:::\n' "$SSH_USER" "$hash" \
    > "$SSH/etc/shadow"
  chmod 0600 "$SSH/etc/shadow"
  printf 'auth required pam_unix.so nodelay\naccount required pam_unix.so\nsession required pam_permit.so\npassword required pam_deny.so\n' \
    > "$SSH/etc/pam-sshd"
  chown $SSH_UID:$SSH_UID "$SSH_HOME"
  [ -f "$SSH/host_key" ] || ssh-keygen -q -t ed25519 -N '' -C kiv-bench-host -f "$SSH/host_key"
  [ -f "$SSH/user_key" ] || ssh-keygen -q -t ed25519 -N '' -C kiv-bench-user -f "$SSH/user_key"
  cp "$SSH/user_key.pub" "$SSH/authorized_keys"
  SSH_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat > "$SSH/sshd.conf" <<CONF
ListenAddress 127.0.0.1:$SSH_PORT
HostKey $SSH/host_key
PidFile none
UsePAM yes
KbdInteractiveAuthentication no
PasswordAuthentication yes
PubkeyAuthentication yes
AuthorizedKeysFile $SSH/authorized_keys
AllowUsers $SSH_USER
PermitRootLogin no
StrictModes no
MaxAuthTries 20
MaxStartups 50
Subsystem sftp internal-sftp
ForceCommand internal-sftp
CONF
  # The user exists only in the namespace: a private /run, and an /etc made
  # of links to the real one with the user's files in their place.
  cat > "$SSH/sshd.sh" <<SCRIPT
set -e
mount -t tmpfs -o mode=0755 kiv-bench-run /run
mkdir -m 0755 /run/sshd /run/kiv-real-etc /run/kiv-etc
mount --bind /etc /run/kiv-real-etc
E=/run/kiv-etc
cp -rs /run/kiv-real-etc/. "\$E/"
rm -f "\$E/passwd" "\$E/group" "\$E/shadow" "\$E/pam.d/sshd"
cp "$SSH/etc/passwd" "$SSH/etc/group" "$SSH/etc/shadow" "\$E/"
chmod 0600 "\$E/shadow"
cp "$SSH/etc/pam-sshd" "\$E/pam.d/sshd"
mount --rbind "\$E" /etc
exec /usr/sbin/sshd -D -e -f "$SSH/sshd.conf"
SCRIPT
  unshare --mount --propagation private --pid --fork --kill-child=SIGTERM /bin/sh "$SSH/sshd.sh" \
    > "$SSH/sshd.log" 2>&1 &
  SSHD_PID=$!
  STOPS+=("kill \$(cat /proc/$SSHD_PID/task/$SSHD_PID/children 2>/dev/null) 2>/dev/null; wait $SSHD_PID 2>/dev/null")
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$SSH_PORT") 2>/dev/null && break
    sleep 0.05
  done
  if [ ! -f "$WORK/sftpbackup.txt" ]; then
    "$BUILD_DIR/tools/kiv_fixture_builder" --source "$WORK/data" \
      --endpoint "sftp://$SSH_USER@127.0.0.1:$SSH_PORT$SSH_HOME/backup" --secret "$SSH_PASSWORD" \
      --home "$WORK/sftphome" --encryption-version 3 --compression lz4 \
      > "$WORK/sftpbackup.txt.part" 2> "$WORK/sftpbackup.log" || { cat "$WORK/sftpbackup.log" "$SSH/sshd.log"; exit 1; }
    mv "$WORK/sftpbackup.txt.part" "$WORK/sftpbackup.txt"
  fi
  declare -A P
  read_backup "$WORK/sftpbackup.txt" P
  P[endpoint]=$(sed -E "s#127\.0\.0\.1:[0-9]+#127.0.0.1:$SSH_PORT#" <<<"${P[endpoint]}")
  write_record P "$WORK/record-sftp.bin" "$WORK/restored-sftp/data"
  (cd "$SSH_HOME/backup" && find . -type f -printf '%s %P\n') > "$WORK/sftp-files.txt"
  SFTP_FLOOR_BYTES=$(split_four sftp-files.txt < "$WORK/sftp-files.txt")
  # One batch of gets per client, into files of its own.
  for i in 0 1 2 3; do
    n=0
    while IFS= read -r path; do
      printf 'get "%s/backup/%s" "%s/sftp-floor/%d-%d"\n' "$SSH_HOME" "$path" "$WORK" "$i" "$n"
      n=$((n + 1))
    done < "$WORK/sftp-files.txt-part-$i" > "$WORK/sftp-batch-$i"
  done
fi

# One timed command: wall, user and system seconds and peak RSS (KiB) go to
# the file named first.
timed() {
  local out="$1"; shift
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$out" "$@"
}
: > "$WORK/runs.txt"
# A restore under the fake parent: bundle, record, destination, home, file
# for its figures, then environment assignments.
restore_with() {
  local bundle="$1" record="$2" dest="$3" home="$4" out="$5"; shift 5
  rm -rf "$home/Library/Kiv/Cache.noindex" "$(dirname "$dest")"
  mkdir -p "$(dirname "$dest")"
  # The step before (a copy, a restore) leaves its data to be written back:
  # not on this restore's time.
  sync
  env HOME="$home" "$@" /usr/bin/time -f "%e %U %S %M" -o "$out" \
    "$bundle/MacOS/Kiv" --record "$record" --timeout 3600 > "$WORK/transcript.txt" 2> "$WORK/retriever-stderr.log"
  grep -q '^msg [0-9]* 5$' "$WORK/transcript.txt" || { echo "restore from $record failed:"; tail -5 "$WORK/transcript.txt"; exit 1; }
  python3 "$ROOT/scripts/compare_trees.py" "$WORK/data" "$dest" > "$WORK/compare.txt" \
    || { cat "$WORK/compare.txt"; exit 1; }
}
# Four clients at once, each fetching its list; the wall time of all four.
fetch_four() {  # kind, file for its figures
  rm -rf "$WORK/$1-floor"
  mkdir -p "$WORK/$1-floor"
  sync
  local s e i pids=()
  s=$(date +%s.%N)
  for i in 0 1 2 3; do
    if [ "$1" = s3 ]; then
      curl -sf --aws-sigv4 "aws:amz:us-east-1:s3" --user S3RVER:S3RVER -K "$WORK/s3-curl-$i.cfg" \
        -H "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" &
    else
      sftp -q -b "$WORK/sftp-batch-$i" -i "$SSH/user_key" -P "$SSH_PORT" -o StrictHostKeyChecking=no \
        -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "$SSH_USER@127.0.0.1" > /dev/null &
    fi
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || { echo "$1 floor fetch failed"; exit 1; }; done
  e=$(date +%s.%N)
  local got
  got=$(du -sb --apparent-size "$WORK/$1-floor" | cut -f1)
  echo "$(python3 -c 'import sys; print("%.3f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$s" "$e") $got" > "$2"
  rm -rf "$WORK/$1-floor"
}
STEPS=(retriever cp)
[ -n "$OTHER_BUILD" ] && STEPS+=(other)
[ $S3 -eq 1 ] && STEPS+=(s3 s3floor)
[ $SFTP -eq 1 ] && STEPS+=(sftp sftpfloor folder2)
[ -n "$OTHER_BUILD" ] && [ $S3 -eq 1 ] && STEPS+=(s3other)
[ -n "$OTHER_BUILD" ] && [ $SFTP -eq 1 ] && STEPS+=(sftpother)
for run in $(seq 1 "$RUNS"); do
  # Each pair starts with a different step, so that no step always follows
  # the same one.
  for k in $(seq 0 $(( ${#STEPS[@]} - 1 ))); do
    step=${STEPS[$(( (run - 1 + k) % ${#STEPS[@]} ))]}
    case "$step" in
      retriever) restore_with "$BUNDLE" "$WORK/record.bin" "$WORK/restored/data" "$WORK/home" "$WORK/time-retriever.txt" ;;
      other) restore_with "$OTHER_BUNDLE" "$WORK/record.bin" "$WORK/restored/data" "$WORK/home" "$WORK/time-other.txt" ;;
      cp)
        rm -rf "$WORK/cp-copy"
        timed "$WORK/time-cp.txt" cp -a "$WORK/data" "$WORK/cp-copy" ;;
      s3) restore_with "$BUNDLE" "$WORK/record-s3.bin" "$WORK/restored-s3/data" "$WORK/s3home" "$WORK/time-s3.txt" ;;
      s3floor) fetch_four s3 "$WORK/time-s3floor.txt" ;;
      s3other) restore_with "$OTHER_BUNDLE" "$WORK/record-s3.bin" "$WORK/restored-s3/data" "$WORK/s3home" "$WORK/time-s3other.txt" ;;
      sftp) restore_with "$BUNDLE" "$WORK/record-sftp.bin" "$WORK/restored-sftp/data" "$WORK/sftphome" "$WORK/time-sftp.txt" ;;
      sftpfloor) fetch_four sftp "$WORK/time-sftpfloor.txt" ;;
      sftpother) restore_with "$OTHER_BUNDLE" "$WORK/record-sftp.bin" "$WORK/restored-sftp/data" "$WORK/sftphome" "$WORK/time-sftpother.txt" ;;
      folder2) restore_with "$BUNDLE" "$WORK/record.bin" "$WORK/restored/data" "$WORK/home" "$WORK/time-folder2.txt" \
        KIV_TEST_WORKER_COUNT=2 ;;
    esac
  done
  line="retriever $(cat "$WORK/time-retriever.txt") cp $(cat "$WORK/time-cp.txt")"
  [ -n "$OTHER_BUILD" ] && line+=" other $(cat "$WORK/time-other.txt")"
  [ $S3 -eq 1 ] && line+=" s3 $(cat "$WORK/time-s3.txt") s3floor $(cat "$WORK/time-s3floor.txt")"
  [ $SFTP -eq 1 ] && line+=" sftp $(cat "$WORK/time-sftp.txt") sftpfloor $(cat "$WORK/time-sftpfloor.txt") folder2 $(cat "$WORK/time-folder2.txt")"
  [ -n "$OTHER_BUILD" ] && [ $S3 -eq 1 ] && line+=" s3other $(cat "$WORK/time-s3other.txt")"
  [ -n "$OTHER_BUILD" ] && [ $SFTP -eq 1 ] && line+=" sftpother $(cat "$WORK/time-sftpother.txt")"
  echo "$line" >> "$WORK/runs.txt"
done

python3 - "$BYTES" "$FILES" "$WORK/runs.txt" <<'PY'
import statistics, sys
b, f = int(sys.argv[1]), int(sys.argv[2])
runs = []
for l in open(sys.argv[3]):
    words, run, name = l.split(), {}, None
    for w in words:
        try:
            value = float(w)
        except ValueError:
            name = w
            run[name] = []
            continue
        run[name].append(value)
    if run:
        runs.append(run)
med = statistics.median
names = list(runs[0])
restores = [n for n in ("retriever", "other", "s3", "s3other", "sftp", "sftpother", "folder2") if n in names]
label = {"retriever": "folder", "other": "other build", "s3": "s3rver", "sftp": "sshd", "cp": "cp -a",
         "s3floor": "4 x curl", "sftpfloor": "4 x sftp", "folder2": "folder (2)",
         "s3other": "s3rver, other build", "sftpother": "sshd, other build"}
print("data set:  %.1f MB in %d files, %d paired runs" % (b / 1e6, f, len(runs)))
# Per pair: each restore's wall, CPU and peak memory; the others' wall time.
for i, r in enumerate(runs, 1):
    parts = []
    for n in names:
        v = r[n]
        if n in restores:
            parts.append("%s %.2f s (cpu %.2f, %.0f MiB)" % (label[n], v[0], v[1] + v[2], v[3] / 1024))
        else:
            parts.append("%s %.2f s" % (label[n], v[0]))
    print("run %d: %s" % (i, " | ".join(parts)))
def ratio(a, c):
    return med(r[a][0] / r[c][0] for r in runs)
for n in names:
    t = med(r[n][0] for r in runs)
    if n in restores:
        print("median %-12s %6.2f s  %7.1f MB/s  %6.0f files/s  CPU %.2f s (system %.2f s)  peak RSS %.1f MiB" % (
            label[n] + ":", t, b / 1e6 / t, f / t, med(r[n][1] + r[n][2] for r in runs), med(r[n][2] for r in runs),
            med(r[n][3] for r in runs) / 1024))
    elif n == "cp":
        print("median %-12s %6.2f s  %7.1f MB/s  CPU %.2f s" % (label[n] + ":", t, b / 1e6 / t, med(r[n][1] + r[n][2] for r in runs)))
    else:
        print("median %-12s %6.2f s  %7.1f MB/s of the backup's %.1f MB" % (label[n] + ":", t, r[n][1] / 1e6 / t, r[n][1] / 1e6))
print("median ratios of the same pair:")
print("  folder restore / cp -a       %.2f" % ratio("retriever", "cp"))
if "other" in names:
    print("  other build / cp -a          %.2f" % ratio("other", "cp"))
    print("  folder restore / other build %.2f" % ratio("retriever", "other"))
if "s3" in names:
    print("  S3 restore / folder restore  %.2f" % ratio("s3", "retriever"))
    print("  S3 restore / 4 x curl        %.2f" % ratio("s3", "s3floor"))
if "sftp" in names:
    print("  SFTP restore / 4 x sftp      %.2f" % ratio("sftp", "sftpfloor"))
    print("  SFTP restore / folder        %.2f" % ratio("sftp", "retriever"))
    print("  folder restore with SFTP's 2 workers / 4 x sftp  %.2f" % ratio("folder2", "sftpfloor"))
    print("  SFTP restore / folder restore with 2 workers     %.2f" % ratio("sftp", "folder2"))
if "s3other" in names:
    print("  S3 restore / other build's S3 restore     %.2f" % ratio("s3", "s3other"))
if "sftpother" in names:
    print("  SFTP restore / other build's SFTP restore %.2f" % ratio("sftp", "sftpother"))
PY

if [ $S3 -eq 1 ]; then
  restore_with "$BUNDLE" "$WORK/record-s3.bin" "$WORK/restored-s3/data" "$WORK/s3home" "$WORK/time-s3-noreuse.txt" \
    KIV_TEST_NO_CONNECTION_REUSE=1
  read -r t _ <"$WORK/time-s3-noreuse.txt"
  echo "S3 restore with a new connection for every request (one run): $t s"
fi
[ $SMOKE -eq 1 ] && [ -z "${KIV_BENCH_KEEP:-}" ] && rm -rf "$WORK"
exit 0
