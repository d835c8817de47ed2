#!/usr/bin/env python3
# Writes zip archives byte by byte, in shapes no zip tool makes, for the archive reader's tests and
# the fuzz seeds.
# usage: hand_zip.py SHAPE OUT.zip [ARGS...]
#   overlap COUNT KIB          COUNT entries whose deflated data all end in one shared block that
#                              inflates to KIB KiB of zeros (each entry quotes the local headers of
#                              the entries after it in stored blocks); every CRC and size is right
#   names CENTRAL LOCAL        one stored entry named CENTRAL in the directory and LOCAL in its
#                              local header; both are Python string literals (b"a\x00b" allowed)
#   encrypted PASSWORD WRONG   one stored entry encrypted with PASSWORD whose encryption header
#                              passes the one-byte check for WRONG as well
import ast
import struct
import sys
import zlib

DOS_TIME = (9 << 11) | (30 << 5) | 10
DOS_DATE = ((2021 - 1980) << 9) | (6 << 5) | 14


def local_header(name, crc, csize, usize, method, flags=0):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, DOS_TIME, DOS_DATE, crc,
                       csize, usize, len(name), 0) + name


def central_header(name, crc, csize, usize, method, offset, flags=0):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, DOS_TIME,
                       DOS_DATE, crc, csize, usize, len(name), 0, 0, 0, 0, 0, offset) + name


def end_record(count, size, offset):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, size, offset, 0)


def archive(entries, body):
    """entries: (name, crc, csize, usize, method, offset, flags); body: the bytes before the
    central directory."""
    directory = b"".join(central_header(n, c, cs, us, m, o, f) for n, c, cs, us, m, o, f in entries)
    return body + directory + end_record(len(entries), len(directory), len(body))


def stored_block(data):
    # A non-final stored deflate block: header bits, then LEN and NLEN.
    return b"\x00" + struct.pack("<HH", len(data), len(data) ^ 0xFFFF) + data


def overlap(count, kib):
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    kernel_plain = bytes(kib * 1024)
    kernel = compressor.compress(kernel_plain) + compressor.flush()
    names = [b"part%02d.bin" % i for i in range(count)]
    # From the last entry to the first: each one's data is a quote of the next one's local header
    # followed by the next one's data.
    data = kernel
    plain = kernel_plain
    headers = [None] * count
    info = [None] * count
    for i in reversed(range(count)):
        crc = zlib.crc32(plain)
        headers[i] = local_header(names[i], crc, len(data), len(plain), 8)
        info[i] = (crc, len(data), len(plain))
        data = stored_block(headers[i]) + data
        plain = headers[i] + plain
    # In the file each local header is followed by the stored-block prefix that quotes the next.
    body = b""
    offsets = []
    for i in range(count):
        offsets.append(len(body))
        body += headers[i]
        if i + 1 < count:
            body += stored_block(headers[i + 1])[:5]
    body += kernel
    entries = [(names[i], info[i][0], info[i][1], info[i][2], 8, offsets[i], 0)
               for i in range(count)]
    return archive(entries, body)


def names(central, local):
    data = b"harmless contents\n"
    crc = zlib.crc32(data)
    body = local_header(local, crc, len(data), len(data), 0) + data
    return archive([(central, crc, len(data), len(data), 0, 0, 0)], body)


class Keys:
    def __init__(self, password):
        self.k = [0x12345678, 0x23456789, 0x34567890]
        for c in password:
            self.update(c)

    @staticmethod
    def crc(value, c):
        return zlib.crc32(bytes([c]), value ^ 0xFFFFFFFF) ^ 0xFFFFFFFF

    def update(self, c):
        self.k[0] = self.crc(self.k[0], c)
        self.k[1] = ((self.k[1] + (self.k[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        self.k[2] = self.crc(self.k[2], self.k[1] >> 24)

    def stream_byte(self):
        temp = (self.k[2] & 0xFFFF) | 2
        return ((temp * (temp ^ 1)) >> 8) & 0xFF

    def encrypt(self, data):
        out = bytearray()
        for c in data:
            out.append(c ^ self.stream_byte())
            self.update(c)
        return bytes(out)

    def decrypt(self, data):
        out = bytearray()
        for c in data:
            p = c ^ self.stream_byte()
            self.update(p)
            out.append(p)
        return bytes(out)


def encrypted(password, wrong):
    data = b"the secret contents that only the right password opens\n" * 4
    crc = zlib.crc32(data)
    check = crc >> 24
    # Deterministic: the header's first two bytes count up until the wrong password's check byte
    # matches too (about one value in 256 does).
    for n in range(65536):
        header = bytes([n & 0xFF, n >> 8]) + bytes(range(2, 11)) + bytes([check])
        cipher = Keys(password).encrypt(header + data)
        if Keys(wrong).decrypt(cipher[:12])[11] == check:
            break
    else:
        raise SystemExit("no header found")
    name = b"secret.txt"
    body = local_header(name, crc, len(cipher), len(data), 0, 1) + cipher
    return archive([(name, crc, len(cipher), len(data), 0, 0, 1)], body)


def main():
    shape, out = sys.argv[1], sys.argv[2]
    args = sys.argv[3:]
    if shape == "overlap":
        result = overlap(int(args[0]), int(args[1]))
    elif shape == "names":
        result = names(ast.literal_eval(args[0]), ast.literal_eval(args[1]))
    elif shape == "encrypted":
        result = encrypted(args[0].encode(), args[1].encode())
    else:
        raise SystemExit("unknown shape " + shape)
    with open(out, "wb") as f:
        f.write(result)


if __name__ == "__main__":
    main()
