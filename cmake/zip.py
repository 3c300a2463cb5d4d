"""Writes a zip reproducibly: the entries in the order given, fixed times, given modes.

usage: zip.py OUTPUT [NAME FILE MODE]...
"""

import sys
import zipfile

output, entries = sys.argv[1], sys.argv[2:]
if not entries or len(entries) % 3:
    sys.exit(__doc__)
with zipfile.ZipFile(output, "w") as archive:
    for name, path, mode in zip(entries[0::3], entries[1::3], entries[2::3]):
        info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 3  # Unix, so that the mode below counts
        info.external_attr = (0o100000 | int(mode, 8)) << 16
        with open(path, "rb") as f:
            archive.writestr(info, f.read(), compresslevel=9)
