#!/usr/bin/env python3
# Writes the committed seed corpora in fuzz/corpus/<target>: a few small, valid inputs of each
# format and the hostile shapes the readers must refuse (decompression bombs, overlapping zip
# entries, lying names). Run it again after a format changes (Info-ZIP's archives carry file times
# and a random encryption header, so they differ from run to run).
# usage: fuzz/make_seeds.py BUILD_DIR
#   BUILD_DIR: a build tree holding velmora-cli and velmora-make-package (for the configuration
#   file and the firmware package, which only the program's own code writes).
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")
HAND_ZIP = os.path.join(ROOT, "tests", "update", "hand_zip.py")
ARCHIVE_PASSWORD = "Kq7R2mW9xB4tL8s"


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def q_compress(data, claimed=None):
    """qCompress framing: a big-endian length, then a zlib stream."""
    return struct.pack(">I", len(data) if claimed is None else claimed) + zlib.compress(data, 9)


def bomb(size, claimed):
    compressor = zlib.compressobj(9)
    chunk = bytes(1 << 20)
    out = bytearray(struct.pack(">I", claimed))
    for _ in range(size >> 20):
        out += compressor.compress(chunk)
    return bytes(out + compressor.flush())


def hand_zip(work, shape, *args):
    path = os.path.join(work, shape + ".zip")
    subprocess.run([sys.executable, HAND_ZIP, shape, path, *args], check=True)
    with open(path, "rb") as f:
        return f.read()


def info_zip(work, name, files, options=()):
    folder = os.path.join(work, name + ".d")
    os.makedirs(folder)
    for file_name, data in files:
        with open(os.path.join(folder, file_name), "wb") as f:
            f.write(data)
    path = os.path.join(work, name)
    subprocess.run(["zip", "-q", "-X", *options, path, *[n for n, _ in files]], cwd=folder,
                   check=True)
    with open(path, "rb") as f:
        return f.read()


def information():
    return (b'<?xml version="1.0"?>\n<updates>\n'
            b'  <app MajorVersion="1" MinorVersion="2" Checksum="3735928559"/>\n'
            b'  <firmware DeviceID="3" DeviceVersion="1" MajorVersion="1" MinorVersion="1" '
            b'Checksum="305419896"/>\n</updates>\n')


def update_seeds(work):
    t = "fuzz_update"
    put(t, "information.xml", information())
    put(t, "information.pkm", q_compress(information()))
    # 8 MiB of zeros behind a header that claims 100 bytes.
    put(t, "information-bomb.pkm", bomb(8 << 20, 100))
    put(t, "application.zip", info_zip(work, "application.zip",
                                       [("Velmora", b"\x7fELF the executable " * 20)],
                                       ["-P", ARCHIVE_PASSWORD]))
    put(t, "repository.zip", info_zip(work, "repository.zip",
                                      [("Velmora.pkm", q_compress(information())),
                                       ("000301.pkg", b"firmware package 3/1"),
                                       ("notes.txt", b"plain text, deflated " * 30)],
                                      ["-9"]))
    put(t, "overlap.zip", hand_zip(work, "overlap", "6", "256"))
    put(t, "local-name-differs.zip", hand_zip(work, "names", "b'a.txt'", "b'Velmora.lock'"))
    put(t, "nul-in-name.zip", hand_zip(work, "names", "b'a.pkg\\x00.lock'", "b'a.pkg\\x00.lock'"))
    put(t, "wrong-password-passes-check.zip", hand_zip(work, "encrypted", "other", ARCHIVE_PASSWORD))


def firmware_seeds(work, build):
    t = "fuzz_firmware"
    rows = []
    for address in range(0, 64, 16):
        data = bytes((address + i) & 0xFF for i in range(16))
        record = bytes([16, address >> 8, address & 0xFF, 0]) + data
        rows.append(":" + (record + bytes([(-sum(record)) & 0xFF])).hex().upper())
    hex_text = ("\r\n".join(rows + [":00000001FF"]) + "\r\n").encode()
    put(t, "image.hex", hex_text)
    hex_path = os.path.join(work, "image.hex")
    with open(hex_path, "wb") as f:
        f.write(hex_text)
    package = os.path.join(work, "000301.pkg")
    subprocess.run([os.path.join(build, "tools", "make-firmware-package", "velmora-make-package"),
                    "1", "2", "2024-05-01", hex_path, package], check=True)
    with open(package, "rb") as f:
        put(t, "package.pkg", f.read())
    put(t, "package-bomb.bin", bomb(8 << 20, 16 << 20))


def block_seeds():
    t = "fuzz_blocks"
    generator = random.Random(24)
    # Replies of the instrument's blocks, by their sizes.
    for size in (4, 8, 16, 22, 32, 64):
        put(t, "reply-%d.bin" % size, bytes(generator.randrange(256) for _ in range(size)))


def frame(identifier, code, payload):
    return struct.pack("<BIBH", 0x05, identifier, code, len(payload)) + payload


def packet_seeds():
    t = "fuzz_packet_stream"
    generator = random.Random(7)
    samples = bytes(generator.randrange(256) for _ in range(120))
    put(t, "stream-packets.bin", frame(0, 0, samples) + frame(0, 0, samples[:40]))
    put(t, "reply-then-stream.bin", frame(17, 0, b"\x01\x02") + frame(0, 0, samples[:16]))
    # Cut in the middle of a frame: the reader waits for the rest or resynchronises.
    put(t, "cut-frame.bin", samples[:5] + frame(0, 0, samples)[:30])
    put(t, "noise.bin", bytes(generator.randrange(256) for _ in range(64)))


def configuration_seeds(work, build):
    t = "fuzz_configuration"
    path = os.path.join(work, "read.vmc")
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work, XDG_DATA_HOME=work,
               QT_QPA_PLATFORM="offscreen")
    subprocess.run([os.path.join(build, "cli", "velmora-cli"), "--simulate", "read-config",
                    "--out", path], check=True, env=env, stdout=subprocess.DEVNULL)
    with open(path, "rb") as f:
        data = f.read()
    put(t, "instrument.vmc", data)
    put(t, "truncated.vmc", data[: len(data) // 2])


def main():
    build = os.path.abspath(sys.argv[1])
    shutil.rmtree(CORPUS, ignore_errors=True)
    with tempfile.TemporaryDirectory() as work:
        update_seeds(work)
        firmware_seeds(work, build)
        block_seeds()
        packet_seeds()
        configuration_seeds(work, build)


if __name__ == "__main__":
    main()
