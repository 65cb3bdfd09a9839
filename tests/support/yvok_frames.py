#!/usr/bin/env python3
"""Checks a framed cipher file on its own and writes its plain bytes.

usage: yvok_frames.py <content key, 48 bytes as hex> <cipher file> <plain output>

Every frame's HMAC-SM3 (key bytes 16..47, over the magic, the frame header, the IV and the cipher) is checked here;
each frame's cipher is decrypted with the openssl command (SM4-CBC, key bytes 0..15, the frame's IV). Exits 1 with
the reason on stderr at the first deviation.
"""
import hashlib
import hmac
import struct
import subprocess
import sys

MAGIC = b"ZULVAYVOK1\n"


def fail(why):
    sys.stderr.write(why + "\n")
    sys.exit(1)


def main():
    if len(sys.argv) != 4:
        fail("usage: yvok_frames.py <key hex> <cipher file> <plain output>")
    key = bytes.fromhex(sys.argv[1])
    if len(key) != 48:
        fail("content key is %d bytes" % len(key))
    if "sm3" not in hashlib.algorithms_available:
        fail("this Python has no SM3")
    data = open(sys.argv[2], "rb").read()
    if not data.startswith(MAGIC):
        fail("magic")
    at = len(MAGIC)
    expected = 0
    plain = bytearray()
    while at < len(data):
        if len(data) - at < 60:
            fail("short header at %d" % at)
        index, plain_length, cipher_length = struct.unpack(">III", data[at:at + 12])
        iv = data[at + 12:at + 28]
        mac = data[at + 28:at + 60]
        cipher = data[at + 60:at + 60 + cipher_length]
        if index != expected or len(cipher) != cipher_length:
            fail("frame %d: index %d, cipher length %d" % (expected, index, cipher_length))
        want = hmac.new(key[16:48], MAGIC + data[at:at + 12] + iv + cipher, "sm3").digest()
        if not hmac.compare_digest(want, mac):
            fail("frame %d: mac" % index)
        run = subprocess.run(["openssl", "enc", "-d", "-sm4-cbc", "-K", key[:16].hex(), "-iv", iv.hex()],
                             input=cipher, capture_output=True)
        if run.returncode != 0:
            fail("frame %d: openssl: %s" % (index, run.stderr.decode(errors="replace").strip()))
        if len(run.stdout) != plain_length:
            fail("frame %d: plain length %d, header says %d" % (index, len(run.stdout), plain_length))
        plain += run.stdout
        at += 60 + cipher_length
        expected += 1
    open(sys.argv[3], "wb").write(plain)


if __name__ == "__main__":
    main()
