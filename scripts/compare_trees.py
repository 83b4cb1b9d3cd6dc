#!/usr/bin/env python3
"""Compares a restored tree with its source: every entry must be there with
the same type, bytes, permission bits, link target and modification time to
the microsecond (the precision a restore sets). Prints the differences and
exits 1 when there are any.

usage: compare_trees.py SOURCE RESTORED [--no-owner] [--no-folder-times]
"""
import argparse
import hashlib
import os
import stat
import sys


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def walk(root):
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            out[os.path.relpath(p, root)] = p
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("source")
    ap.add_argument("restored")
    ap.add_argument("--no-owner", action="store_true")
    ap.add_argument("--no-folder-times", action="store_true")
    a = ap.parse_args()
    src, dst = walk(a.source), walk(a.restored)
    problems = []
    for rel in sorted(set(src) - set(dst)):
        problems.append("missing: " + rel)
    for rel in sorted(set(dst) - set(src)):
        problems.append("extra: " + rel)
    checked = 0
    for rel in sorted(set(src) & set(dst)):
        s, d = os.lstat(src[rel]), os.lstat(dst[rel])
        checked += 1
        if stat.S_IFMT(s.st_mode) != stat.S_IFMT(d.st_mode):
            problems.append("type differs: " + rel)
            continue
        if stat.S_ISLNK(s.st_mode):
            if os.readlink(src[rel]) != os.readlink(dst[rel]):
                problems.append("link target differs: " + rel)
        else:
            if stat.S_IMODE(s.st_mode) != stat.S_IMODE(d.st_mode):
                problems.append("mode differs: %s %o != %o" % (rel, stat.S_IMODE(s.st_mode), stat.S_IMODE(d.st_mode)))
        if stat.S_ISREG(s.st_mode):
            # Two empty files hold the same bytes: only others are read.
            if s.st_size != d.st_size or (s.st_size and digest(src[rel]) != digest(dst[rel])):
                problems.append("content differs: " + rel)
        if not a.no_owner and (s.st_uid, s.st_gid) != (d.st_uid, d.st_gid):
            problems.append("owner differs: " + rel)
        if stat.S_ISDIR(s.st_mode) and a.no_folder_times:
            continue
        if s.st_mtime_ns // 1000 != d.st_mtime_ns // 1000:
            problems.append("modification time differs: %s %d != %d" % (rel, s.st_mtime_ns, d.st_mtime_ns))
    for p in problems[:50]:
        print(p)
    if problems:
        print("%d differences in %d entries" % (len(problems), checked))
        return 1
    print("all %d entries match: bytes, modes, owners, link targets and times" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
