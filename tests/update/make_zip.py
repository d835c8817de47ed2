#!/usr/bin/env python3
# Writes a zip archive with Python's zipfile, for the archive reader's tests.
# usage: make_zip.py OUT.zip < entries.json
# entries.json: a list of {"name": str, "hex": str, "deflate": bool, "version": int}; "version"
# overrides the "version needed to extract" field (45 for a format the reader must skip).
import json
import sys
import zipfile


def main():
    entries = json.load(sys.stdin)
    with zipfile.ZipFile(sys.argv[1], "w") as archive:
        for entry in entries:
            info = zipfile.ZipInfo(entry["name"], date_time=(2021, 6, 14, 9, 30, 20))
            info.compress_type = zipfile.ZIP_DEFLATED if entry.get("deflate") else zipfile.ZIP_STORED
            if "version" in entry:
                info.extract_version = entry["version"]
            archive.writestr(info, bytes.fromhex(entry.get("hex", "")))


if __name__ == "__main__":
    main()
