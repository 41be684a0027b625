#!/usr/bin/env python3
"""Generate src/text/gb2312_table.inc, the GB2312 <-> Unicode table.

Source of the mapping
---------------------
The table is the GB2312 character set as mapped by code page 936, taken from
the C library on this machine:

  * which two-byte codes belong to GB2312: every code 0xA1A1..0xF7FE that the
    C library's "GB2312" (EUC-CN) converter accepts (7445 codes);
  * the Unicode value of each code: the C library's "CP936" converter
    (iconv_open/iconv through ctypes, the same converter that code_convert
    reaches at run time).

The two converters differ only where code page 936 departs from the original
GB2312 mapping (0xA1A4 -> U+00B7 MIDDLE DOT, 0xA1AA -> U+2014 EM DASH); the
script insists that these are the only differences.

Checks made before anything is written
--------------------------------------
  * exactly 7445 codes, every Unicode value unique and within 0x0001..0xFFFF;
  * every value agrees with the locale charmap "GBK" of the system's i18n data
    (/usr/share/i18n/charmaps/GBK.gz), an independent text mapping, when that
    file is installed;
  * rows sorted by ascending Unicode value, with the known rows at their
    indexes (0: 0xA1E8/U+00A4, 5: 0xA1A4/U+00B7, 616: 0xD6D0/U+4E2D,
    1419: 0xB0A1/U+554A, 7363: 0xA3B1/U+FF11, 7444: 0xA3A4/U+FFE5).

The library build never runs this script; the generated file is kept in the
repository. `--check` regenerates in memory and fails when the committed file
differs. The unit tests compare every code once more with iconv at run time.

Usage: tools/gen/gen_gb2312.py [--check] [--out PATH]
"""

import argparse
import ctypes
import ctypes.util
import gzip
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_OUT = os.path.join(ROOT, "src", "text", "gb2312_table.inc")
CHARMAP = "/usr/share/i18n/charmaps/GBK.gz"
GB2312_COUNT = 7445
KNOWN_ROWS = {
    0: (0xA1E8, 0x00A4),
    5: (0xA1A4, 0x00B7),
    616: (0xD6D0, 0x4E2D),
    1419: (0xB0A1, 0x554A),
    7363: (0xA3B1, 0xFF11),
    7444: (0xA3A4, 0xFFE5),
}
EXPECTED_CP936_DEPARTURES = {0xA1A4: 0x00B7, 0xA1AA: 0x2014}


class Iconv:
    """One C-library converter from `src` to UTF-32LE."""

    def __init__(self, src):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self._open = libc.iconv_open
        self._open.restype = ctypes.c_void_p
        self._open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self._iconv = libc.iconv
        self._iconv.restype = ctypes.c_size_t
        self._iconv.argtypes = [ctypes.c_void_p,
                                ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                                ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
        self._close = libc.iconv_close
        self._close.argtypes = [ctypes.c_void_p]
        self._cd = self._open(b"UTF-32LE", src.encode())
        if self._cd in (None, ctypes.c_void_p(-1).value):
            sys.exit("iconv_open(UTF-32LE, %s) failed" % src)

    def code_point(self, code):
        """Unicode value of the two-byte code, or None when rejected."""
        self._iconv(self._cd, None, None, None, None)  # reset state
        src = bytes([code >> 8, code & 0xFF])
        inbuf = ctypes.create_string_buffer(src, 2)
        outbuf = ctypes.create_string_buffer(16)
        inp = ctypes.c_char_p(ctypes.addressof(inbuf))
        outp = ctypes.c_char_p(ctypes.addressof(outbuf))
        inleft = ctypes.c_size_t(2)
        outleft = ctypes.c_size_t(16)
        r = self._iconv(self._cd, ctypes.byref(inp), ctypes.byref(inleft),
                        ctypes.byref(outp), ctypes.byref(outleft))
        if r == ctypes.c_size_t(-1).value or inleft.value != 0 or outleft.value != 12:
            return None
        return int.from_bytes(outbuf.raw[:4], "little")

    def close(self):
        self._close(self._cd)


def read_charmap(path):
    """Two-byte entries of a locale charmap: {code: unicode}."""
    table = {}
    line_re = re.compile(r"^<U([0-9A-Fa-f]{4,8})>\s+/x([0-9a-f]{2})/x([0-9a-f]{2})\s")
    with gzip.open(path, "rt", encoding="ascii", errors="replace") as f:
        for line in f:
            m = line_re.match(line)
            if m:
                table[(int(m.group(2), 16) << 8) | int(m.group(3), 16)] = int(m.group(1), 16)
    return table


def build():
    euc = Iconv("GB2312")
    cp936 = Iconv("CP936")
    rows = []
    departures = {}
    for hi in range(0xA1, 0xF8):
        for lo in range(0xA1, 0xFF):
            code = (hi << 8) | lo
            original = euc.code_point(code)
            if original is None:
                continue
            uni = cp936.code_point(code)
            if uni is None:
                sys.exit("CP936 rejects GB2312 code %04X" % code)
            if uni != original:
                departures[code] = uni
            rows.append((code, uni))
    euc.close()
    cp936.close()

    if len(rows) != GB2312_COUNT:
        sys.exit("expected %d GB2312 codes, found %d" % (GB2312_COUNT, len(rows)))
    if departures != EXPECTED_CP936_DEPARTURES:
        sys.exit("unexpected CP936 departures from GB2312: %r" % departures)
    unis = [u for _, u in rows]
    if len(set(unis)) != len(unis) or not all(0 < u <= 0xFFFF for u in unis):
        sys.exit("Unicode values are not unique 16-bit values")

    if os.path.exists(CHARMAP):
        charmap = read_charmap(CHARMAP)
        for code, uni in rows:
            if charmap.get(code) != uni:
                sys.exit("charmap %s disagrees at %04X: %r vs U+%04X"
                         % (CHARMAP, code, charmap.get(code), uni))
    else:
        print("note: %s not installed, charmap cross-check skipped" % CHARMAP, file=sys.stderr)

    rows.sort(key=lambda r: r[1])
    for index, row in KNOWN_ROWS.items():
        if rows[index] != row:
            sys.exit("row %d is %04X/U+%04X, expected %04X/U+%04X" % ((index,) + rows[index] + row))
    return rows


def render(rows):
    out = [
        "/* GB2312 -> Unicode, code page 936 mapping: all 7445 GB2312 characters",
        " * sorted by Unicode value. Generated by tools/gen/gen_gb2312.py from the",
        " * C library's GB2312 and CP936 converters; do not edit by hand.",
        " * Each entry is KORVAN_GB2312_ROW(gb2312_code, unicode). */",
    ]
    for i in range(0, len(rows), 4):
        chunk = " ".join("KORVAN_GB2312_ROW(0x%04X, 0x%04X)" % r for r in rows[i:i + 4])
        out.append("/* %4d */ %s" % (i, chunk))
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true", help="compare with the committed file, write nothing")
    ap.add_argument("--out", default=DEFAULT_OUT)
    args = ap.parse_args()
    text = render(build())
    if args.check:
        with open(args.out, encoding="ascii") as f:
            if f.read() != text:
                sys.exit("%s differs from the generated table" % args.out)
        print("%s is up to date" % args.out)
        return
    with open(args.out, "w", encoding="ascii") as f:
        f.write(text)
    print("wrote %s (%d rows)" % (args.out, GB2312_COUNT))


if __name__ == "__main__":
    main()
