#!/usr/bin/env python3
"""Makes the vendored Be Vietnam Pro files from their published package.

Run once by hand when the font is updated; the results are committed.
Needs python3-fonttools and npm @expo-google-fonts/be-vietnam-pro, unpacked
(it ships Google Fonts' full TrueType files, one folder per style):

  make_be_vietnam_pro.py <package dir>

Be Vietnam Pro is the companion's face for Vietnamese text: a geometric sans
like Outfit with the full Vietnamese repertoire. Neither face has a rightwards
arrow (U+2192, the send-code button) or a narrow no-break space (U+202F, the
digit groups), so both are drawn here into each weight: the arrow from the
weight's own hyphen stroke, the space as an empty glyph a fifth of an em wide.
"""
import os
import sys

from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont

HERE = os.path.dirname(os.path.abspath(__file__))
STYLES = {300: "Light", 400: "Regular", 500: "Medium", 600: "SemiBold", 700: "Bold", 800: "ExtraBold"}


def add_glyph(font, name, codepoint, glyph, advance):
    font["glyf"][name] = glyph
    font["hmtx"][name] = (advance, glyph.xMin if hasattr(glyph, "xMin") else 0)
    order = font.getGlyphOrder()
    if name not in order:
        order.append(name)
        font.setGlyphOrder(order)
    for table in font["cmap"].tables:
        if table.isUnicode():
            table.cmap[codepoint] = name


def arrow(font):
    glyf = font["glyf"]
    hyphen = glyf[font.getBestCmap()[0x2D]]
    hyphen.recalcBounds(glyf)
    thick = hyphen.yMax - hyphen.yMin
    axis = (hyphen.yMax + hyphen.yMin) / 2
    em = font["head"].unitsPerEm
    side, width = round(em * 0.08), round(em * 0.62)
    left, right = side, side + width
    head = round(width * 0.36)
    half = thick / 2
    slant = thick * 1.4142  # horizontal width of a 45-degree stroke
    # Both contours run clockwise: the shaft, then a ">" head of the same
    # stroke whose notch overlaps the shaft's end.
    pen = TTGlyphPen(None)
    pen.moveTo((left, axis - half))
    pen.lineTo((left, axis + half))
    pen.lineTo((right - thick, axis + half))
    pen.lineTo((right - thick, axis - half))
    pen.closePath()
    pen.moveTo((right, axis))
    pen.lineTo((right - head, axis - head))
    pen.lineTo((right - head - slant, axis - head))
    pen.lineTo((right - slant, axis))
    pen.lineTo((right - head - slant, axis + head))
    pen.lineTo((right - head, axis + head))
    pen.closePath()
    glyph = pen.glyph()
    for i, (x, y) in enumerate(glyph.coordinates):
        glyph.coordinates[i] = (round(x), round(y))
    glyph.recalcBounds(glyf)
    add_glyph(font, "arrowright.corvane", 0x2192, glyph, right + side)


def narrow_space(font):
    pen = TTGlyphPen(None)
    add_glyph(font, "uni202F.corvane", 0x202F, pen.glyph(), round(font["head"].unitsPerEm * 0.2))


def main(package):
    for weight, style in STYLES.items():
        source = os.path.join(package, f"{weight}{style}", f"BeVietnamPro_{weight}{style}.ttf")
        font = TTFont(source)
        cmap = font.getBestCmap()
        if 0x2192 not in cmap:
            arrow(font)
        if 0x202F not in cmap:
            narrow_space(font)
        font["maxp"].recalc(font)
        font.save(os.path.join(HERE, f"BeVietnamPro-{style}.ttf"))


if __name__ == "__main__":
    main(sys.argv[1])
