#!/usr/bin/env python3
"""Writes tests/charsets/fixtures/python_codecs.txt: what Python's own codecs say about each
table-driven character set, as the independent side of the table tests.

    S id codec v0 ... v255      code point of every byte, -1 where the codec has none
    D id codec bytes cp canon   a sampled double-byte code, its code point and the code
                                the codec encodes that code point with
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "tests", "charsets", "fixtures", "python_codecs.txt")

SINGLE = [(0, "cp1252"), (3, "cp1253"), (4, "iso8859_7"), (5, "cp1255"), (6, "iso8859_8"),
          (7, "cp1256"), (8, "iso8859_6"), (9, "cp1251"), (10, "koi8_u"), (11, "iso8859_5"),
          (12, "cp874"), (13, "cp1250"), (14, "iso8859_2"), (15, "cp1254"), (22, "cp866"),
          (23, "cp1258"), (24, "cp1257"), (25, "iso8859_4"), (26, "cp850"), (27, "cp1252"),
          (28, "iso8859_3"), (29, "iso8859_9"), (30, "iso8859_10"), (31, "iso8859_13"),
          (32, "iso8859_15"), (33, "mac_arabic")]
DOUBLE = [(16, "cp936"), (17, "cp950"), (18, "cp949"), (19, "cp932")]


def main():
    lines = []
    for cid, codec in SINGLE:
        values = []
        for b in range(256):
            try:
                values.append(str(ord(bytes([b]).decode(codec))))
            except UnicodeDecodeError:
                values.append("-1")
        lines.append("S %d %s %s" % (cid, codec, " ".join(values)))
    for cid, codec in DOUBLE:
        for lead in range(0x81, 0xFF):
            for trail in range(0x40, 0xFF):
                if (lead * 191 + trail) % 23:
                    continue
                raw = bytes([lead, trail])
                try:
                    text = raw.decode(codec)
                except UnicodeDecodeError:
                    continue
                if len(text) != 1 or ord(text) > 0xFFFF:
                    continue
                canon = text.encode(codec)
                lines.append("D %d %s %s %x %s" % (cid, codec, raw.hex(), ord(text), canon.hex()))
    with open(OUT, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
