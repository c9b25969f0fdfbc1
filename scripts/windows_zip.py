#!/usr/bin/python3
"""Packs the Windows download: windows_zip.py ZIP MTIME FILE...

Every file goes in at the top level with the same time (MTIME, seconds since
the epoch), so the same files give the same zip. A Chinese name is written
in GBK without the UTF-8 flag, which Windows 7's and later Explorer read on a
Chinese Windows (Windows 7 ignores the flag), and in UTF-8 in the Info-ZIP
Unicode Path field (0x7075), which 7-Zip and WinRAR read on any Windows.
"""
import os
import struct
import sys
import time
import zipfile
import zlib


class NamedInGBK(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        try:
            return self.filename.encode("ascii"), self.flag_bits
        except UnicodeEncodeError:
            return self.filename.encode("gbk"), self.flag_bits


def unicode_path_field(name):
    legacy = name.encode("gbk")
    body = struct.pack("<BI", 1, zlib.crc32(legacy)) + name.encode("utf-8")
    return struct.pack("<HH", 0x7075, len(body)) + body


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: windows_zip.py ZIP MTIME FILE...")
    target, mtime, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    stamp = time.gmtime(max(mtime, 315532800))[:6]  # zip times start in 1980
    with zipfile.ZipFile(target + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for path in files:
            name = os.path.basename(path)
            info = NamedInGBK(name, stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0  # MS-DOS: no Unix mode bits
            info.external_attr = 0x20  # FILE_ATTRIBUTE_ARCHIVE
            if not name.isascii():
                info.extra = unicode_path_field(name)
            with open(path, "rb") as source:
                archive.writestr(info, source.read())
    os.replace(target + ".part", target)


if __name__ == "__main__":
    main()
