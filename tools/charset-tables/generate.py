#!/usr/bin/env python3
"""Writes the character-set table files and packs them into data/langfiles.zip.

The mappings come from Python's own codecs, adjusted to the vendor treatment of positions a
code page leaves undefined; the Chinese variant files come from the Unihan variant data of
Debian's unicode-data package (/usr/share/unicode/Unihan_Variants.txt.bz2). Run it only when
the tables change:

    python3 tools/charset-tables/generate.py [--out DIR] [--keep]

It writes DIR/langfiles.zip (28 entries) and DIR/TB_arabic_mac_ucs2.txt (x-mac-arabic, which
the archive does not carry); DIR defaults to data/. With --keep the table files stay in
DIR/tables for inspection.
"""

import argparse
import bz2
import html.entities
import io
import os
import sys
import unicodedata
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
UNIHAN_VARIANTS = "/usr/share/unicode/Unihan_Variants.txt.bz2"

# A fixed time stamp keeps the archive byte for byte the same from run to run.
ZIP_TIME = (2024, 1, 1, 0, 0, 0)


def decode_byte(codec, b):
    """Code point of single byte b in codec, or None when the codec leaves it undefined."""
    try:
        text = bytes([b]).decode(codec)
    except UnicodeDecodeError:
        return None
    return ord(text) if len(text) == 1 else None


def single_byte_map(codec, pua=None, overrides=None):
    """256 code points: the codec, with undefined 0x80-0x9F mapped to themselves and the
    vendor's private-use assignments for the other undefined positions."""
    pua = pua or {}
    table = []
    for b in range(256):
        cp = decode_byte(codec, b)
        if b in (overrides or {}):
            cp = overrides[b]
        elif b in pua:
            cp = pua[b]
        elif cp is None and 0x80 <= b <= 0x9F:
            cp = b
        elif cp is None:
            raise SystemExit("%s: byte 0x%02x undefined and not assigned" % (codec, b))
        table.append(cp)
    return table


def pua_run(byte_list, first):
    return {b: first + i for i, b in enumerate(byte_list)}


def single_byte_text(table):
    """The lines in byte order, except that where several bytes share a code point the lowest
    of them comes last: the loader keeps the last byte for encoding, and x-mac-arabic repeats
    ASCII punctuation in its upper half."""
    first = {}
    for b, cp in enumerate(table):
        first.setdefault(cp, b)
    shared = {b for b, cp in enumerate(table) if table.count(cp) > 1 and first[cp] == b}
    order = [b for b in range(256) if b not in shared] + sorted(shared)
    return "".join("0x%x-0x%x\n" % (b, table[b]) for b in order)


SINGLE_BYTE = {
    # file name: (codec, private-use assignments, other overrides)
    "TB_westerneuropean_ucs2.txt": ("cp1252", None, None),
    "TB_ascii_ucs2.txt": ("cp1252", None, None),
    "TB_ascii_ibm_ucs2.txt": ("cp850", None, None),
    "TB_greek_ucs2.txt": ("cp1253", pua_run([0xAA, 0xD2, 0xFF], 0xF8F9), None),
    "TB_hebrew_ucs2.txt": (
        "cp1255",
        pua_run([0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xFB, 0xFC, 0xFF], 0xF88D),
        {0xCA: 0x05BA},
    ),
    # The earlier edition of windows-1256: five bytes of 0x80-0x9F undefined (so mapped to
    # themselves) and three positions in private use.
    "TB_arabic_ucs2.txt": (
        "cp1256",
        {**pua_run([0xAA, 0xC0, 0xFF], 0xF897), **{b: b for b in (0x8A, 0x8F, 0x98, 0x9A, 0x9F)}},
        None,
    ),
    "TB_cyrillic_ucs2.txt": ("cp1251", None, None),
    "TB_cyrillickoi8_ucs2.txt": ("koi8_u", None, {0xAE: 0x045E, 0xBE: 0x040E}),
    "TB_cyrillicdos_ucs2.txt": ("cp866", None, None),
    "TB_thai_ucs2.txt": (
        "cp874",
        {**pua_run([0xDB, 0xDC, 0xDD, 0xDE, 0xFC, 0xFD, 0xFE, 0xFF], 0xF8C1), 0x80: 0x80},
        None,
    ),
    "TB_easterneuropean_ucs2.txt": ("cp1250", None, None),
    "TB_turkish_ucs2.txt": ("cp1254", None, None),
    "TB_vietnamese_ucs2.txt": ("cp1258", None, None),
    "TB_northerneuropean_ucs2.txt": ("cp1257", pua_run([0xA1, 0xA5], 0xF8FC), None),
    "TB_latin3_ucs2.txt": (
        "iso8859_3",
        pua_run([0xA5, 0xAE, 0xBE, 0xC3, 0xD0, 0xE3, 0xF0], 0xF7F5),
        None,
    ),
    "TB_latin5_ucs2.txt": ("iso8859_9", None, None),
    "TB_latin6_ucs2.txt": ("iso8859_10", None, None),
    "TB_latin7_ucs2.txt": ("iso8859_13", None, None),
    "TB_latin9_ucs2.txt": ("iso8859_15", None, None),
}

MAC_ARABIC = ("TB_arabic_mac_ucs2.txt", "mac_arabic")

# Family word, title, ISO codec, the Windows table whose maps the section overrides.
ISO_SECTIONS = [
    ("GREEK", "GREEK(ISO8859-7), Windows 1253", "iso8859_7", "TB_greek_ucs2.txt"),
    ("HEBREW", "HEBREW(ISO8859-8), Windows 1255", "iso8859_8", "TB_hebrew_ucs2.txt"),
    ("ARABIC", "ARABIC(ISO8859-6), Windows 1256", "iso8859_6", "TB_arabic_ucs2.txt"),
    ("CYRILLIC", "CYRILLIC(ISO8859-5), Windows 1251", "iso8859_5", "TB_cyrillic_ucs2.txt"),
    ("EASTERNEUROPEAN", "EASTERNEUROPEAN(ISO8859-2), Windows 1250", "iso8859_2",
     "TB_easterneuropean_ucs2.txt"),
    ("NORTHERNEUROPEAN", "NORTHERNEUROPEAN(ISO8859-4), Windows 1257", "iso8859_4",
     "TB_northerneuropean_ucs2.txt"),
]

ISO_HEADER = """// ISO-8859 override sections: each ISO code page is read as its Windows relative,
// then the entries of its section replace the positions where the two differ.
// Rules: a section is a title line holding the family word exactly as the loader looks for
// it, followed directly by its entries; no empty line inside a section; an empty line ends
// it; sections may come in any order. Entry: WW:II = U+CCCC : NAME, where WW is the Windows
// byte of the character (XX when the Windows code page has none), II the ISO byte and CCCC
// the code point, all hexadecimal.
"""


def char_name(cp):
    name = unicodedata.name(chr(cp), "")
    return name if name else "<control>"


def iso_sections(windows_tables):
    out = [ISO_HEADER]
    for word, title, codec, windows_file in ISO_SECTIONS:
        windows = windows_tables[windows_file]
        reverse = {}
        for b, cp in enumerate(windows):
            reverse.setdefault(cp, b)
        out.append("\n" + title + "\n")
        for b in range(256):
            cp = decode_byte(codec, b)
            if cp is None or cp == windows[b]:
                continue
            ww = "%02X" % reverse[cp] if cp in reverse else "XX"
            out.append("%s:%02X = U+%04X : %s\n" % (ww, b, cp, char_name(cp)))
    text = "".join(out)
    # The loader takes the first line holding the family word as the title, so no comment or
    # entry before a title may contain it.
    for word, title, _, _ in ISO_SECTIONS:
        first = next(line for line in text.split("\n") if word in line)
        assert first == title, (word, first)
    return text


def entity_list():
    """The characters above 255 worth keeping as numeric references: every HTML 4 named
    entity above 255 and every character above 255 of the Latin-script code pages."""
    points = {cp for cp in html.entities.codepoint2name if cp > 255}
    for codec in ("cp1250", "cp1252", "cp1254", "cp1257", "cp1258", "iso8859_2", "iso8859_3",
                  "iso8859_4", "iso8859_9", "iso8859_10", "iso8859_13", "iso8859_15",
                  "mac_roman"):
        for b in range(256):
            cp = decode_byte(codec, b)
            if cp is not None and cp > 255:
                points.add(cp)
    points = sorted(cp for cp in points if not 0xE000 <= cp <= 0xF8FF)
    lines = ["&#%d; //%s\n" % (cp, unicodedata.name(chr(cp), "").title()) for cp in points]
    return "".join(lines), points


# ---- double-byte tables ----

def decode_pair(codec, first, second):
    try:
        text = bytes([first, second]).decode(codec)
    except UnicodeDecodeError:
        return 0
    return ord(text) if len(text) == 1 and ord(text) < 0x10000 else 0


def double_byte_map(codec, leads):
    """65,536 code points indexed by first byte + 256 * second byte; a value below 256 is a
    single byte (0 when that byte is a lead byte)."""
    table = [0] * 65536
    for b in range(256):
        if b not in leads:
            cp = decode_byte(codec, b)
            table[b] = cp if cp is not None and cp < 0x10000 else 0
    for first in leads:
        for second in range(1, 256):
            table[first + 256 * second] = decode_pair(codec, first, second)
    return table


def double_byte_text(table, codec):
    """The lines in code order, except that where several codes share a code point the code
    the vendor encodes it with comes last: the loader keeps the last code for encoding."""
    codes = {}
    for code, cp in enumerate(table):
        if cp:
            codes.setdefault(cp, []).append(code)
    last = set()
    for cp, shared in codes.items():
        if len(shared) < 2:
            continue
        try:
            encoded = chr(cp).encode(codec)
        except UnicodeEncodeError:
            continue
        code = encoded[0] + 256 * encoded[1] if len(encoded) == 2 else encoded[0]
        if code in shared:
            last.add(code)
    order = [c for c in range(65536) if c not in last] + sorted(last)
    return "".join("0x%x-0x%x\n" % (code, table[code]) for code in order)


def big5_table():
    leads = range(0x81, 0xFF)
    table = double_byte_map("cp950", leads)
    trails = list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF))
    for code, cp in enumerate(table):
        if cp == 0x20AC:
            table[code] = 0  # no euro sign
    for second in range(0xC0, 0xFF):
        table[0xA3 + 256 * second] = 0
    table[0xA1 + 256 * 0x4A] = 0x2236
    # user-defined lead bytes go to private use, U+E000 upwards for 0xFA-0xFE and after the
    # vendor's other user-defined areas for the free cells of 0xC6-0xC8
    for i, first in enumerate(range(0xFA, 0xFF)):
        for j, second in enumerate(trails):
            table[first + 256 * second] = 0xE000 + i * len(trails) + j
    pua = 0xF6B1
    for first in (0xC6, 0xC7, 0xC8):
        for second in trails:
            if first == 0xC6 and second < 0xA1:
                continue  # 0xC640-0xC67E are standard characters
            table[first + 256 * second] = pua
            pua += 1
    return table


def korean_table():
    table = double_byte_map("cp949", range(0x81, 0xFF))
    table[0xA2 + 256 * 0xE6] = 0  # euro sign
    table[0xA2 + 256 * 0xE7] = 0  # registered sign
    return table


def shift_jis_table():
    leads = list(range(0x81, 0xA0)) + list(range(0xE0, 0xFD))
    return double_byte_map("cp932", leads)


def gbk_table():
    return double_byte_map("cp936", range(0x81, 0xFF))


# ---- Chinese variants ----

def unihan_variants():
    """{code point: [variant code points]} for kSimplifiedVariant and kTraditionalVariant."""
    simplified, traditional = {}, {}
    if not os.path.exists(UNIHAN_VARIANTS):
        raise SystemExit("install Debian's unicode-data package for %s" % UNIHAN_VARIANTS)
    with bz2.open(UNIHAN_VARIANTS, "rt", encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            cp, field, value = line.rstrip("\n").split("\t")
            if field not in ("kSimplifiedVariant", "kTraditionalVariant"):
                continue
            targets = [int(v.split("<")[0][2:], 16) for v in value.split()]
            cp = int(cp[2:], 16)
            if field == "kSimplifiedVariant":
                simplified[cp] = targets
            elif field == "kTraditionalVariant":
                traditional[cp] = targets
    return simplified, traditional


def reverse_map(table):
    reverse = {}
    for code, cp in enumerate(table):
        if cp and code >= 256:
            reverse.setdefault(cp, code)
        elif cp and code < 256:
            reverse.setdefault(cp, code)
    return reverse


def chinese_files(big5, gbk):
    simplified, traditional = unihan_variants()
    big5_codes = reverse_map(big5)
    gbk_codes = reverse_map(gbk)

    # simplified characters Big5 lacks borrow the Big5 code of their traditional form
    overrides = []
    for s in sorted(traditional):
        if s > 0xFFFF or s in big5_codes:
            continue
        for t in traditional[s]:
            if t != s and t <= 0xFFFF and t in big5_codes:
                overrides.append("%x %x\n" % (s, t))
                break

    def to_simplified(cp):
        for v in simplified.get(cp, []):
            if v <= 0xFFFF and v in gbk_codes:
                return v
        return cp

    def gbk_code(cp):
        code = gbk_codes.get(cp, 0)
        return ((code & 0xFF) << 8 | code >> 8) if code >= 256 else code

    trad_to_simp = "".join("0X%X\n" % to_simplified(cp) for cp in range(65536))

    lines = []
    for first in range(0xA1, 0xFF):
        for second in list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF)):
            cp = big5[first + 256 * second]
            lines.append("0X%X\n" % (gbk_code(to_simplified(cp)) if cp else 0))
    for cp in range(65536):
        lines.append("0X%X\n" % gbk_code(to_simplified(cp)))
    assert len(lines) == 80294
    return "".join(overrides), trad_to_simp, "".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", default=os.path.join(TOP, "data"))
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    files = {}
    windows_tables = {}
    for name, (codec, pua, overrides) in SINGLE_BYTE.items():
        table = single_byte_map(codec, pua, overrides)
        windows_tables[name] = table
        files[name] = single_byte_text(table)
    files["TB_iso8859.txt"] = iso_sections(windows_tables)
    files["TB_unicode_entities.txt"], points = entity_list()

    gbk = gbk_table()
    big5 = big5_table()
    files["TB_chsimplified_ucs2.txt"] = double_byte_text(gbk, "cp936")
    files["TB_chtraditional_ucs2.txt"] = double_byte_text(big5, "cp950")
    files["TB_korean_ucs2.txt"] = double_byte_text(korean_table(), "cp949")
    files["TB_shiftjis_ucs2.txt"] = double_byte_text(shift_jis_table(), "cp932")
    (files["TB_ucs2chsimp_ucs2chtrad.txt"], files["TB_ucs2chtrad_ucs2chsimp.txt"],
     files["TB_chtraditional_chsimplified.txt"]) = chinese_files(big5, gbk)
    assert len(files) == 28, len(files)

    os.makedirs(args.out, exist_ok=True)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for name in sorted(files):
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, files[name].encode("ascii"))
    with open(os.path.join(args.out, "langfiles.zip"), "wb") as f:
        f.write(buffer.getvalue())
    mac_name, mac_codec = MAC_ARABIC
    with open(os.path.join(args.out, mac_name), "w", encoding="ascii", newline="\n") as f:
        f.write(single_byte_text(single_byte_map(mac_codec)))
    if args.keep:
        keep = os.path.join(args.out, "tables")
        os.makedirs(keep, exist_ok=True)
        for name, text in files.items():
            with open(os.path.join(keep, name), "w", encoding="ascii", newline="\n") as f:
                f.write(text)
    unpacked = sum(len(t) for t in files.values())
    print("langfiles.zip: %d bytes, %d entries, %d bytes unpacked, %d entities, %d overrides"
          % (len(buffer.getvalue()), len(files), unpacked, len(points),
             files["TB_ucs2chsimp_ucs2chtrad.txt"].count("\n")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
