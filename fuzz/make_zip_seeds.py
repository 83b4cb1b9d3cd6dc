#!/usr/bin/env python3
"""Writes the seeds of the zip_entry_data fuzz target (fuzz/zip_entry_data.cpp)
into fuzz/corpus/zip_entry_data/, made with Python's zipfile and zlib. Run by
hand when the target's input layout changes:

    python3 fuzz/make_zip_seeds.py

Byte 0 of a seed picks its kind: 0 a whole archive after it, 1 the data of
one entry (byte 1: bit 0 deflated, bit 1 sizes and CRC taken from the data,
bit 2 an unsupported method; without bit 1, bytes 2-15 give the declared
size, the CRC, the compressed size and the data offset).
"""
import io
import os
import struct
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, 'corpus', 'zip_entry_data')
# A fixed time, so that the seeds come out the same on every run.
WHEN = (2026, 1, 2, 3, 4, 6)


def info(name, method, mode):
    i = zipfile.ZipInfo(name, WHEN)
    i.compress_type = method
    i.create_system = 3
    i.external_attr = mode << 16
    return i


def archive(files):
    """files: (name, bytes, method) in order; folders end with "/"."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w') as z:
        for name, data, method in files:
            mode = 0o40755 if name.endswith('/') else 0o100644
            z.writestr(info(name, method, mode), data)
    return bytearray(buf.getvalue())


def local_headers(data):
    at = 0
    while data[at:at + 4] == b'PK\x03\x04':
        yield at
        csize, = struct.unpack_from('<I', data, at + 18)
        nlen, xlen = struct.unpack_from('<HH', data, at + 26)
        at += 30 + nlen + xlen + csize


def central_headers(data):
    at = data.find(b'PK\x01\x02')
    while at >= 0 and data[at:at + 4] == b'PK\x01\x02':
        yield at
        nlen, xlen, clen = struct.unpack_from('<HHH', data, at + 28)
        at += 46 + nlen + xlen + clen


def patch(data, index, local_offset, central_offset, value):
    """Sets a 32-bit field of entry `index` in both its headers alike, so
    that the archive still reads one way only."""
    struct.pack_into('<I', data, list(local_headers(data))[index] + local_offset, value)
    struct.pack_into('<I', data, list(central_headers(data))[index] + central_offset, value)
    return data


def set_crc(data, index, crc):
    return patch(data, index, 14, 16, crc)


def set_size(data, index, size):
    return patch(data, index, 22, 24, size)


def raw_deflate(data, level=9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def one_entry(how, data, declared=None):
    if declared is None:
        return bytes([1, how]) + data
    size, crc, csize, offset = declared
    return bytes([1, how]) + struct.pack('<IIIH', size, crc, csize, offset) + data


def main():
    os.makedirs(OUT, exist_ok=True)
    text = b''.join(b'line %d of the application\n' % i for i in range(400))
    binary = bytes((i * 7919) % 251 for i in range(3000))
    stored, deflated = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
    bundle = [('Kiv.app/', b'', stored), ('Kiv.app/Contents/', b'', stored),
              ('Kiv.app/Contents/MacOS/', b'', stored)]
    seeds = {}
    seeds['stored'] = archive(bundle + [('Kiv.app/Contents/MacOS/Kiv', binary, stored)])
    seeds['deflated'] = archive(bundle + [('Kiv.app/Contents/MacOS/Kiv', text, deflated),
                                          ('Kiv.app/Contents/Info.plist', b'<plist/>\n', deflated)])
    seeds['mixed_empty'] = archive(bundle + [('Kiv.app/Contents/empty', b'', deflated),
                                             ('Kiv.app/Contents/MacOS/Kiv', binary, stored),
                                             ('Kiv.app/Contents/notes', text, deflated)])
    seeds['crc_mismatch_deflated'] = set_crc(archive(bundle + [('Kiv.app/Contents/MacOS/Kiv', text, deflated)]),
                                             3, zlib.crc32(text) ^ 0x80)
    seeds['crc_mismatch_stored'] = set_crc(archive(bundle + [('Kiv.app/Contents/MacOS/Kiv', binary, stored)]),
                                           3, zlib.crc32(binary) ^ 1)
    seeds['size_lie_deflated_short'] = set_size(
        archive(bundle + [('Kiv.app/Contents/MacOS/Kiv', text, deflated)]), 3, len(text) - 1)
    seeds['size_lie_deflated_long'] = set_size(
        archive(bundle + [('Kiv.app/Contents/MacOS/Kiv', text, deflated)]), 3, len(text) + 1)
    seeds['size_lie_stored'] = set_size(archive(bundle + [('Kiv.app/Contents/MacOS/Kiv', binary, stored)]), 3,
                                        len(binary) + 10)
    # 16 MiB of zeros in about 16 KiB: what deflate's best ratio allows.
    bomb = bytes(16 * 1024 * 1024)
    seeds['bomb'] = archive(bundle + [('Kiv.app/Contents/MacOS/Kiv', bomb, deflated)])
    # Declared beyond the updater's 2 GiB bound, data and all else right.
    seeds['bomb_declared_over_bound'] = set_size(
        archive(bundle + [('Kiv.app/Contents/MacOS/Kiv', bytes(1024 * 1024), deflated)]), 3, 0x80000001)
    for name in list(seeds):
        seeds[name] = bytes([0]) + bytes(seeds[name])

    # One entry's data alone.
    seeds['entry_stored'] = one_entry(2, binary[:500])
    seeds['entry_deflated'] = one_entry(3, raw_deflate(text))
    seeds['entry_deflated_stored_blocks'] = one_entry(3, raw_deflate(binary, 0))
    seeds['entry_deflated_fixed'] = one_entry(3, raw_deflate(b'abcabcabcabc' * 20, 1)[:40])
    seeds['entry_bomb'] = one_entry(3, raw_deflate(bytes(32 * 1024 * 1024)))
    cut = raw_deflate(text)
    seeds['entry_cut_off'] = one_entry(3, cut[:len(cut) // 2])
    seeds['entry_trailing_bytes'] = one_entry(3, raw_deflate(text) + b'after the stream')
    seeds['entry_unsupported'] = one_entry(6, b'BZh91AY&SY')
    d = raw_deflate(text)
    seeds['entry_declared'] = one_entry(1, d, (len(text), zlib.crc32(text), len(d), 0))
    seeds['entry_declared_offset'] = one_entry(1, b'\0' * 7 + d, (len(text), zlib.crc32(text), len(d), 7))
    seeds['entry_declared_beyond_end'] = one_entry(1, d, (len(text), zlib.crc32(text), len(d) + 1, 0))
    seeds['entry_declared_wrong_crc'] = one_entry(0, binary[:64], (64, zlib.crc32(binary[:64]) ^ 4, 64, 0))
    for name, data in seeds.items():
        assert len(data) <= 65536, name
        with open(os.path.join(OUT, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
