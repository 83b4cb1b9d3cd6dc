#!/usr/bin/env python3
"""Makes a sample folder tree for the demo and the benchmark: nested folders,
files of mixed sizes (empty ones too), symbolic links, varied modes, times
with nanoseconds and a few extended attributes. The same seed gives the same
tree.

usage: make_sample_tree.py DIR [--files N] [--large-files N] [--large-size BYTES] [--seed S]
"""
import argparse
import os
import random


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--files", type=int, default=300)
    ap.add_argument("--large-files", type=int, default=3)
    ap.add_argument("--large-size", type=int, default=4 * 1024 * 1024)
    ap.add_argument("--max-small", type=int, default=64 * 1024)
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    rnd = random.Random(a.seed)
    os.makedirs(a.dir, exist_ok=True)
    folders = [a.dir]
    for i in range(max(4, a.files // 25)):
        parent = rnd.choice(folders)
        f = os.path.join(parent, "folder %02d" % i)
        os.makedirs(f, exist_ok=True)
        folders.append(f)
    modes = [0o644, 0o600, 0o755, 0o444, 0o640]
    files = []
    for i in range(a.files):
        d = rnd.choice(folders)
        p = os.path.join(d, "file-%04d.%s" % (i, rnd.choice(["txt", "bin", "dat", "jpg"])))
        kind = rnd.random()
        if kind < 0.05:
            size = 0
        elif kind < 0.85:
            size = rnd.randint(1, a.max_small)
        else:
            size = rnd.randint(a.max_small, 16 * a.max_small)
        with open(p, "wb") as fh:
            # Half compressible text, half random bytes.
            if rnd.random() < 0.5:
                line = ("line %d of a sample file\n" % i).encode()
                fh.write((line * (size // len(line) + 1))[:size])
            else:
                fh.write(rnd.randbytes(size))
        os.chmod(p, rnd.choice(modes))
        files.append(p)
    for i in range(a.large_files):
        p = os.path.join(a.dir, "large-%d.bin" % i)
        with open(p, "wb") as fh:
            left = a.large_size
            while left > 0:
                n = min(left, 1 << 20)
                fh.write(rnd.randbytes(n))
                left -= n
        files.append(p)
    links = 0
    for i in range(max(3, a.files // 30)):
        d = rnd.choice(folders)
        p = os.path.join(d, "link-%02d" % i)
        target = os.path.relpath(rnd.choice(files), d) if i % 3 else "/nonexistent/target %d" % i
        os.symlink(target, p)
        links += 1
    for p in files[:: max(1, len(files) // 10)]:
        try:
            os.setxattr(p, "user.kiv.demo", ("note for %s" % os.path.basename(p)).encode())
        except OSError:
            break
    # Times last, children before their folders.
    for root, dirs, names in os.walk(a.dir, topdown=False):
        for n in names + dirs:
            p = os.path.join(root, n)
            ns = rnd.randint(1_400_000_000, 1_700_000_000) * 10**9 + rnd.randint(0, 10**9 - 1)
            os.utime(p, ns=(ns, ns), follow_symlinks=False)
    print("made %d files, %d links, %d folders in %s" % (len(files), links, len(folders), a.dir))


if __name__ == "__main__":
    main()
