#!/usr/bin/env python3
"""A small SFTP server (protocol version 3, draft-ietf-secsh-filexfer-02) on
standard input and output, for OpenSSH's sshd to run as its "sftp"
subsystem, so that sshd does the SSH transport and this program answers the
file requests: faithfully, or with one misbehaviour.

    sftp_peer.py MODE_FILE

MODE_FILE holds the mode, read when the session starts:
  plain           answers every request as the file system says
  listing-repeat  every READDIR is answered with the same three entries,
                  never with EOF
  listing-fresh   every READDIR is answered with 100 names never given
                  before, never with EOF
  flood           a READ is never answered; instead the server sends
                  STATUS replies with request ids nobody used, without end
  stall           a READ is never answered, and nothing else is sent
  stall-packs DIR a READ of a ".pack" file in a folder whose name ends
                  with DIR is never answered; everything else is answered
                  faithfully (a server that serves all but data)
  half            every READ is answered with half the bytes asked for
                  (at least one)
  cap16k          every READ is answered with at most 16384 bytes, as a
                  server that caps its reads does
  listing-many N [SUFFIX [index-only]]
                  every folder (whose path ends with SUFFIX, when given)
                  lists N files more than it holds, of pack and index names
                  (a 40-digit hex number and ".pack" or ".index"; only
                  ".index" with index-only), in pages of 1000, then EOF
  oversize        every READ is answered with ten bytes more than asked
  exit            a READ ends the program (sshd then closes the channel)
"""
import os
import stat
import struct
import sys

FXP_INIT, FXP_VERSION = 1, 2
FXP_OPEN, FXP_CLOSE, FXP_READ, FXP_WRITE = 3, 4, 5, 6
FXP_LSTAT, FXP_FSTAT, FXP_SETSTAT, FXP_FSETSTAT = 7, 8, 9, 10
FXP_OPENDIR, FXP_READDIR, FXP_REMOVE, FXP_MKDIR, FXP_RMDIR = 11, 12, 13, 14, 15
FXP_REALPATH, FXP_STAT, FXP_RENAME = 16, 17, 18
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME, FXP_ATTRS = 101, 102, 103, 104, 105
FXP_EXTENDED = 200

FX_OK, FX_EOF, FX_NO_SUCH_FILE, FX_PERMISSION_DENIED, FX_FAILURE = 0, 1, 2, 3, 4
FX_OP_UNSUPPORTED = 8

ATTR_SIZE, ATTR_UIDGID, ATTR_PERMISSIONS, ATTR_ACMODTIME = 1, 2, 4, 8
ATTR_EXTENDED = 0x80000000

FXF_READ, FXF_WRITE, FXF_APPEND, FXF_CREAT, FXF_TRUNC, FXF_EXCL = 1, 2, 4, 8, 0x10, 0x20

inp = sys.stdin.buffer
out = sys.stdout.buffer


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def send(kind, payload):
    out.write(struct.pack(">IB", len(payload) + 1, kind) + payload)
    out.flush()


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack(">I", len(b)) + b


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def u32(self):
        v = struct.unpack_from(">I", self.data, self.pos)[0]
        self.pos += 4
        return v

    def u64(self):
        v = struct.unpack_from(">Q", self.data, self.pos)[0]
        self.pos += 8
        return v

    def string(self):
        n = self.u32()
        v = self.data[self.pos:self.pos + n]
        self.pos += n
        return v

    def attrs(self):
        flags = self.u32()
        if flags & ATTR_SIZE:
            self.u64()
        if flags & ATTR_UIDGID:
            self.u32(), self.u32()
        if flags & ATTR_PERMISSIONS:
            self.u32()
        if flags & ATTR_ACMODTIME:
            self.u32(), self.u32()
        if flags & ATTR_EXTENDED:
            for _ in range(self.u32()):
                self.string(), self.string()


def attrs_of(st):
    return struct.pack(">IQIIIII", ATTR_SIZE | ATTR_UIDGID | ATTR_PERMISSIONS | ATTR_ACMODTIME,
                       st.st_size, st.st_uid, st.st_gid, st.st_mode, int(st.st_atime), int(st.st_mtime))


def file_attrs(size, mode=stat.S_IFREG | 0o600):
    return struct.pack(">IQIIIII", ATTR_SIZE | ATTR_UIDGID | ATTR_PERMISSIONS | ATTR_ACMODTIME,
                       size, 0, 0, mode, 1700000000, 1700000000)


def status(rid, code, text=""):
    send(FXP_STATUS, struct.pack(">II", rid, code) + string(text) + string(""))


def os_status(rid, e):
    code = {2: FX_NO_SUCH_FILE, 13: FX_PERMISSION_DENIED, 1: FX_PERMISSION_DENIED}.get(e.errno, FX_FAILURE)
    status(rid, code, e.strerror or "failure")


def main():
    mode = open(sys.argv[1]).read().strip() if len(sys.argv) > 1 else "plain"
    handles = {}
    next_handle = [0]
    fresh = [0]
    # What each listing-many folder has yet to list, by handle.
    many = {}
    many_tail = string(b"-") + file_attrs(5000000)

    def new_handle(obj):
        next_handle[0] += 1
        h = b"h%d" % next_handle[0]
        handles[h] = obj
        return h

    while True:
        length = struct.unpack(">I", read_exact(4))[0]
        body = read_exact(length)
        kind, r = body[0], Reader(body[1:])
        if kind == FXP_INIT:
            send(FXP_VERSION, struct.pack(">I", 3))
            continue
        rid = r.u32()
        try:
            if kind == FXP_OPEN:
                path, pflags = r.string(), r.u32()
                r.attrs()
                flags = os.O_RDONLY
                if pflags & FXF_WRITE:
                    flags = os.O_RDWR if pflags & FXF_READ else os.O_WRONLY
                if pflags & FXF_CREAT:
                    flags |= os.O_CREAT
                if pflags & FXF_TRUNC:
                    flags |= os.O_TRUNC
                if pflags & FXF_EXCL:
                    flags |= os.O_EXCL
                fd = os.open(path, flags, 0o600)
                send(FXP_HANDLE, struct.pack(">I", rid) + string(new_handle(("file", fd, path))))
            elif kind == FXP_OPENDIR:
                path = r.string()
                names = [b".", b".."] + sorted(os.listdir(path))
                send(FXP_HANDLE, struct.pack(">I", rid) + string(new_handle(("dir", path, names))))
            elif kind == FXP_CLOSE:
                h = handles.pop(r.string(), None)
                if h and h[0] == "file":
                    os.close(h[1])
                status(rid, FX_OK)
            elif kind == FXP_READ:
                h, offset, count = handles[r.string()], r.u64(), r.u32()
                if mode == "exit":
                    sys.exit(0)
                words = mode.split()
                if words[0] == "stall-packs" and h[2].endswith(b".pack") and \
                        os.path.basename(os.path.dirname(h[2])).endswith(words[1].encode()):
                    continue
                if mode in ("stall", "flood"):
                    junk = 0x40000000
                    while mode == "flood":
                        junk += 1
                        status(junk, FX_FAILURE, "x" * 200)
                    continue
                if mode == "half":
                    count = max(1, count // 2)
                if mode == "cap16k":
                    count = min(count, 16384)
                data = os.pread(h[1], count, offset)
                if mode == "oversize":
                    data += b"\0" * 10
                if data:
                    send(FXP_DATA, struct.pack(">I", rid) + string(data))
                else:
                    status(rid, FX_EOF, "end of file")
            elif kind == FXP_WRITE:
                h, offset, data = handles[r.string()], r.u64(), r.string()
                os.pwrite(h[1], data, offset)
                status(rid, FX_OK)
            elif kind == FXP_READDIR:
                h = handles[r.string()]
                if mode == "listing-repeat":
                    page = [b"a", b"b", b"c"]
                    send(FXP_NAME, struct.pack(">II", rid, len(page)) +
                         b"".join(string(n) + string(n) + file_attrs(1) for n in page))
                    continue
                if mode == "listing-fresh":
                    page = []
                    for _ in range(100):
                        fresh[0] += 1
                        page.append(b"entry-%09d" % fresh[0])
                    send(FXP_NAME, struct.pack(">II", rid, len(page)) +
                         b"".join(string(n) + string(n) + file_attrs(1) for n in page))
                    continue
                _, path, names = h
                words = mode.split()
                if not names and words[0] == "listing-many" and (len(words) < 3 or path.endswith(words[2].encode())):
                    left = many.setdefault(id(h), int(words[1]))
                    if left > 0:
                        first = max(0, left - 1000)
                        many[id(h)] = first
                        index_only = len(words) > 3
                        send(FXP_NAME, struct.pack(">II", rid, left - first) +
                             b"".join(string(b"%040x.index" % i if index_only else
                                             b"%040x.%s" % (i // 2, b"pack" if i % 2 == 0 else b"index")) + many_tail
                                      for i in range(first, left)))
                        continue
                if not names:
                    status(rid, FX_EOF, "end of folder")
                    continue
                page, h[2][:] = names[:50], names[50:]
                entries = b""
                for n in page:
                    st = os.lstat(os.path.join(path, n))
                    entries += string(n) + string(n) + attrs_of(st)
                send(FXP_NAME, struct.pack(">II", rid, len(page)) + entries)
            elif kind in (FXP_LSTAT, FXP_STAT):
                path = r.string()
                st = os.lstat(path) if kind == FXP_LSTAT else os.stat(path)
                send(FXP_ATTRS, struct.pack(">I", rid) + attrs_of(st))
            elif kind == FXP_FSTAT:
                h = handles[r.string()]
                send(FXP_ATTRS, struct.pack(">I", rid) + attrs_of(os.fstat(h[1])))
            elif kind == FXP_MKDIR:
                path = r.string()
                r.attrs()
                os.mkdir(path, 0o700)
                status(rid, FX_OK)
            elif kind == FXP_RMDIR:
                os.rmdir(r.string())
                status(rid, FX_OK)
            elif kind == FXP_REMOVE:
                os.unlink(r.string())
                status(rid, FX_OK)
            elif kind == FXP_RENAME:
                old, new = r.string(), r.string()
                if os.path.lexists(new):
                    status(rid, FX_FAILURE, "target exists")
                else:
                    os.rename(old, new)
                    status(rid, FX_OK)
            elif kind == FXP_REALPATH:
                path = os.path.realpath(r.string())
                send(FXP_NAME, struct.pack(">II", rid, 1) + string(path) + string(path) + struct.pack(">I", 0))
            else:
                status(rid, FX_OP_UNSUPPORTED, "unsupported")
        except OSError as e:
            os_status(rid, e)
        except (KeyError, struct.error):
            status(rid, FX_FAILURE, "bad request")


if __name__ == "__main__":
    try:
        main()
    except BrokenPipeError:
        pass
