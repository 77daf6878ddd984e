#!/usr/bin/env python3
"""Makes the vendored font files from their published packages.

Run once by hand when a font is updated; the results are committed.
Needs python3-fonttools (with brotli for WOFF2) and:
  - Debian's fonts-bebas-neue,
  - npm @fontsource/outfit, unpacked (its files/ folder),
  - npm react-native-vector-icons 10.x, unpacked.

  make_fonts.py <outfit package dir> <react-native-vector-icons package dir>

Outfit ships one WOFF file per weight and subset; the Latin and Latin Extended
subsets of each weight are merged into one TrueType file.

Ionicons: the companion addresses the Ionicons 7.1 glyphs by the code points
the icon set is known by, its glyph names in alphabetical order from U+F100
(U+F232 "chevron-down"). react-native-vector-icons ships the same glyphs at
other code points, named in glyphmaps/Ionicons.json; the font's cmap is
rewritten to the alphabetical numbering.
"""
import json
import os
import shutil
import sys
import tempfile

from fontTools.merge import Merger
from fontTools.ttLib import TTFont

HERE = os.path.dirname(os.path.abspath(__file__))
WEIGHTS = {300: "Light", 400: "Regular", 500: "Medium", 600: "SemiBold", 700: "Bold", 800: "ExtraBold"}


def bebas():
    shutil.copyfile("/usr/share/fonts/opentype/bebas-neue/BebasNeue-Regular.otf",
                    os.path.join(HERE, "BebasNeue-Regular.otf"))


def outfit(package):
    files = os.path.join(package, "files")
    with tempfile.TemporaryDirectory() as tmp:
        for weight, style in WEIGHTS.items():
            parts = []
            for subset in ("latin", "latin-ext"):
                font = TTFont(os.path.join(files, f"outfit-{subset}-{weight}-normal.woff"))
                font.flavor = None
                path = os.path.join(tmp, f"{subset}-{weight}.ttf")
                font.save(path)
                parts.append(path)
            merged = Merger().merge(parts)
            for record in merged["name"].names:
                if record.nameID in (1, 16):
                    record.string = "Outfit"
                elif record.nameID in (2, 17):
                    record.string = style
                elif record.nameID == 4:
                    record.string = f"Outfit {style}"
                elif record.nameID == 6:
                    record.string = f"Outfit-{style}"
            merged["OS/2"].usWeightClass = weight
            merged.save(os.path.join(HERE, f"Outfit-{style}.ttf"))


def ionicons(package):
    with open(os.path.join(package, "glyphmaps", "Ionicons.json")) as f:
        shipped = json.load(f)
    font = TTFont(os.path.join(package, "Fonts", "Ionicons.ttf"))
    best = font["cmap"].getBestCmap()
    wanted = {}
    for index, name in enumerate(sorted(shipped)):
        glyph = best.get(shipped[name])
        if glyph is not None:
            wanted[0xF100 + index] = glyph
    for table in font["cmap"].tables:
        if table.isUnicode():
            table.cmap = dict(wanted)
    font.save(os.path.join(HERE, "Ionicons.ttf"))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    bebas()
    outfit(sys.argv[1])
    ionicons(sys.argv[2])


if __name__ == "__main__":
    main()
