/*
 * Places the font files in the program's read-only data and hands them out as byte spans, so no
 * font file is opened at run time. For each font an assembler block includes the file between a
 * begin and an end label, C++ declares both labels as arrays, and embedded_fonts takes the
 * distance between them as the length. The font bytes are not copied.
 */
#include "native-ui/resources/fonts.hpp"

// The font files are assembled straight into read-only data; the build points
// CORVANE_FONT_DIR at resources/fonts.
#define CORVANE_FONT(symbol, file)                \
  __asm__(                                        \
      ".section .rodata\n"                        \
      ".balign 16\n"                              \
      ".global " #symbol "_begin\n" #symbol       \
      "_begin:\n"                                 \
      ".incbin \"" CORVANE_FONT_DIR "/" file      \
      "\"\n"                                      \
      ".global " #symbol "_end\n" #symbol         \
      "_end:\n"                                   \
      ".previous\n");                             \
  extern "C" const std::uint8_t symbol##_begin[]; \
  extern "C" const std::uint8_t symbol##_end[];

// The labels are global, so each symbol must be unique in the whole program, and extern "C" keeps
// the C++ names equal to them. Alignment padding goes before a begin label, so it does not count
// towards the preceding font: one of 100 bytes starting at offset 0 ends at 100, the next begins
// at 112, and the length stays 100. The closing .previous returns the assembler to the section it
// was in.
CORVANE_FONT(corvane_font_bebas_regular, "BebasNeue-Regular.otf")
CORVANE_FONT(corvane_font_outfit_light, "Outfit-Light.ttf")
CORVANE_FONT(corvane_font_outfit_regular, "Outfit-Regular.ttf")
CORVANE_FONT(corvane_font_outfit_medium, "Outfit-Medium.ttf")
CORVANE_FONT(corvane_font_outfit_semibold, "Outfit-SemiBold.ttf")
CORVANE_FONT(corvane_font_outfit_bold, "Outfit-Bold.ttf")
CORVANE_FONT(corvane_font_outfit_extrabold, "Outfit-ExtraBold.ttf")
CORVANE_FONT(corvane_font_ionicons, "Ionicons.ttf")
CORVANE_FONT(corvane_font_be_vietnam_light, "BeVietnamPro-Light.ttf")
CORVANE_FONT(corvane_font_be_vietnam_regular, "BeVietnamPro-Regular.ttf")
CORVANE_FONT(corvane_font_be_vietnam_medium, "BeVietnamPro-Medium.ttf")
CORVANE_FONT(corvane_font_be_vietnam_semibold, "BeVietnamPro-SemiBold.ttf")
CORVANE_FONT(corvane_font_be_vietnam_bold, "BeVietnamPro-Bold.ttf")
CORVANE_FONT(corvane_font_be_vietnam_extrabold, "BeVietnamPro-ExtraBold.ttf")

namespace corvane::native_ui {
namespace {

// Both pointers must belong to the same font. A mixed pair would still compile and give a wrong
// length.
std::span<const std::uint8_t> span(const std::uint8_t* begin, const std::uint8_t* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

// A new font needs both a CORVANE_FONT line above and an entry here, placed where its registration
// order requires. The vector owns only the spans, so dropping it leaves the font bytes in place.
std::vector<std::span<const std::uint8_t>> embedded_fonts() {
  return {
      span(corvane_font_bebas_regular_begin, corvane_font_bebas_regular_end),
      span(corvane_font_outfit_light_begin, corvane_font_outfit_light_end),
      span(corvane_font_outfit_regular_begin, corvane_font_outfit_regular_end),
      span(corvane_font_outfit_medium_begin, corvane_font_outfit_medium_end),
      span(corvane_font_outfit_semibold_begin, corvane_font_outfit_semibold_end),
      span(corvane_font_outfit_bold_begin, corvane_font_outfit_bold_end),
      span(corvane_font_outfit_extrabold_begin, corvane_font_outfit_extrabold_end),
      span(corvane_font_ionicons_begin, corvane_font_ionicons_end),
      span(corvane_font_be_vietnam_light_begin, corvane_font_be_vietnam_light_end),
      span(corvane_font_be_vietnam_regular_begin, corvane_font_be_vietnam_regular_end),
      span(corvane_font_be_vietnam_medium_begin, corvane_font_be_vietnam_medium_end),
      span(corvane_font_be_vietnam_semibold_begin, corvane_font_be_vietnam_semibold_end),
      span(corvane_font_be_vietnam_bold_begin, corvane_font_be_vietnam_bold_end),
      span(corvane_font_be_vietnam_extrabold_begin, corvane_font_be_vietnam_extrabold_end),
  };
}

}  // namespace corvane::native_ui
