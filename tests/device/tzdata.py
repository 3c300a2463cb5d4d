"""The phone's tzdata file, built from the host's zone files (Debian's tzdata).

The layout: "tzdata" and the version in 12 bytes, then three big-endian
32-bit offsets (index, data, zone tab); the index is a run of 52-byte entries,
sorted by name: the name NUL-padded to 40 bytes, the zone's start from the data
offset and its length, 4 bytes unused; then the zones' TZif files.
"""

import functools
import os
import re
import struct

ZONEINFO = "/usr/share/zoneinfo"
# Where phones keep it (Android 10 on).
PATH = "/apex/com.android.tzdata/etc/tz/tzdata"


@functools.cache
def android_tzdata():
    with open(os.path.join(ZONEINFO, "tzdata.zi")) as f:
        version = re.match(r"# version (\S+)", f.readline())[1]
    zones = {}
    for top, dirs, files in os.walk(ZONEINFO):
        dirs[:] = [d for d in dirs if d not in ("posix", "right")]
        for name in files:
            with open(os.path.join(top, name), "rb") as f:
                data = f.read()
            if data.startswith(b"TZif"):
                zones[os.path.relpath(os.path.join(top, name), ZONEINFO)] = data
    index, data = b"", b""
    for name in sorted(zones):
        index += struct.pack(">40sIII", name.encode(), len(data), len(zones[name]), 0)
        data += zones[name]
    header = f"tzdata{version}\0".encode()
    index_offset = len(header) + 12
    data_offset = index_offset + len(index)
    return (header + struct.pack(">III", index_offset, data_offset, data_offset + len(data))
            + index + data)
