#!/usr/bin/python3
"""Checks the code signature of a thin Mach-O file without Apple's tools.

Reads LC_CODE_SIGNATURE, finds the CodeDirectory in the signature's
SuperBlob and recomputes every page hash over the file, as the kernel does
when it maps the pages on an arm64 Mac. Prints one line describing the
signature and exits 0 when every hash matches, 1 otherwise (or when there is
no signature). Layouts from Apple's open-source cs_blobs.h and loader.h.

  macho_signature.py FILE
"""
import hashlib
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
CS_LINKER_SIGNED = 0x20000
HASHES = {1: hashlib.sha1, 2: hashlib.sha256}


def fail(message):
    print(message)
    sys.exit(1)


def signature_range(data):
    magic, _, _, _, ncmds, _, _, _ = struct.unpack_from("<8I", data, 0)
    if magic != MH_MAGIC_64:
        fail("not a thin 64-bit Mach-O file")
    offset = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<2I", data, offset)
        if cmd == LC_CODE_SIGNATURE:
            return struct.unpack_from("<2I", data, offset + 8)
        offset += size
    fail("no LC_CODE_SIGNATURE: unsigned")


def code_directory(data, start):
    magic, _, count = struct.unpack_from(">3I", data, start)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        fail("signature is not an embedded-signature SuperBlob")
    for i in range(count):
        slot, offset = struct.unpack_from(">2I", data, start + 12 + 8 * i)
        if slot == CSSLOT_CODEDIRECTORY:
            return start + offset
    fail("signature has no CodeDirectory")


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    sig_offset, _ = signature_range(data)
    cd = code_directory(data, sig_offset)
    (magic, _, version, flags, hash_offset, ident_offset, _, n_code_slots,
     code_limit) = struct.unpack_from(">9I", data, cd)
    hash_size, hash_type, _, page_shift = struct.unpack_from(">4B", data, cd + 36)
    if magic != CSMAGIC_CODEDIRECTORY:
        fail("CodeDirectory has a wrong magic number")
    if hash_type not in HASHES:
        fail(f"unknown hash type {hash_type}")
    if code_limit != sig_offset:
        fail(f"signature covers {code_limit} bytes, the code ends at {sig_offset}")
    page = 1 << page_shift
    if n_code_slots != (code_limit + page - 1) // page:
        fail(f"{n_code_slots} page hashes for {code_limit} bytes")
    for i in range(n_code_slots):
        chunk = data[i * page:min((i + 1) * page, code_limit)]
        want = data[cd + hash_offset + i * hash_size:cd + hash_offset + (i + 1) * hash_size]
        if HASHES[hash_type](chunk).digest()[:hash_size] != want:
            fail(f"page {i} does not match its hash")
    identifier = data[cd + ident_offset:data.index(b"\0", cd + ident_offset)].decode()
    kind = "ad-hoc" if flags & CS_ADHOC else "identity"
    if flags & CS_LINKER_SIGNED:
        kind += ", linker-signed"
    name = {1: "SHA-1", 2: "SHA-256"}[hash_type]
    print(f"{kind} signature (CodeDirectory version {version:#x}, identifier {identifier}): "
          f"{n_code_slots} {name} page hashes over {code_limit} bytes all match")


main()
