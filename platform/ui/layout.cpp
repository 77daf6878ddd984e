// Flex layout of element trees.
//
// A reduced form of CSS flexbox: row and column directions, wrapping, gaps,
// grow, shrink and basis, min and max sizes, the automatic minimum size of
// flex items, align-items/self, justify-content, padding, margins, borders and
// absolutely positioned children. Block elements stack their children like a
// flex column. Measurements are cached per element for one layout pass, in
// the window beside the element's frame.

#include "platform/ui/layout.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "platform/ui/svg.hpp"
#include "platform/ui/text.hpp"
#include "platform/ui/window_impl.hpp"

namespace corvane::ui::detail {
namespace {

// Unbounded room on an axis. Code below tests avail values with std::isfinite before taking edges
// or margins off them, so infinity passes through as "no limit".
constexpr float kInf = std::numeric_limits<float>::infinity();
using Opt = std::optional<float>;

using Query = LayoutQuery;

// The state one layout pass shares. A cache is found by the distance of an element's frame from
// `base`, so the frames must lie in one array that stays put while the engine runs, and `caches`
// must hold an entry for each frame in use.
struct Engine {
  Window& window;
  const Element::Frame* base;
  std::vector<MeasureCache>& caches;

  // Answers from the element's cache when the whole query matches, else runs compute() without
  // placing and stores the result. compute() calls back here for the children, so one miss at the
  // top can fill caches all the way down; without them nested boxes would be measured again for
  // each question their ancestors ask.
  Size measure(Element& e, const Query& q) {
    MeasureCache& cache = caches[static_cast<std::size_t>(&e.frame() - base)];
    for (std::uint8_t i = 0; i < cache.count; ++i)
      if (cache.entries[i].first == q) return cache.entries[i].second;
    Size s = compute(e, q, false);
    cache.entries[cache.next] = {q, s};
    // Slots are refilled in a ring, so a full cache gives up its oldest entry. `count` stops at
    // the array's size, which keeps the lookup above on slots that have been written.
    cache.next = static_cast<std::uint8_t>((cache.next + 1) % cache.entries.size());
    if (cache.count < cache.entries.size()) ++cache.count;
    return s;
  }

  // The minimum is applied last and so wins over a smaller maximum: 90 with limits 100 and 80 is
  // first cut to 80, then raised to 100.
  static float clampf(float v, Opt lo, Opt hi) {
    if (hi && v > *hi) v = *hi;
    if (lo && v < *lo) v = *lo;
    return v;
  }

  // Size in the image's own units, before any style. A null bitmap counts as 0 x 0, which is why
  // compute() checks for a positive side before dividing by it.
  Size intrinsic_image(const Element& e) {
    const auto& src = *e.image();
    if (auto* rgba = std::get_if<std::shared_ptr<const RgbaImage>>(&src)) {
      if (*rgba) return {static_cast<float>((*rgba)->width), static_cast<float>((*rgba)->height)};
      return {};
    }
    return svg_size(std::get<std::shared_ptr<const SvgImage>>(src));
  }

  Size compute(Element& e, const Query& q, bool perform);
};

// One in-flow child while its parent is being laid out, described along the parent's main and
// cross axes so that rows and columns share the same code. `hypo` is the main size before growing
// or shrinking, `main` the one after; `known_cross` is set when the cross size is settled before
// the child is measured.
struct Item {
  Element* el;
  float margin_main_start, margin_main_end, margin_cross_start, margin_cross_end;
  float hypo = 0, min_main = 0;
  Opt max_main;
  float main = 0, cross = 0;
  Align align;
  bool stretch = false;
  Opt known_cross;
};

// The offset that brings [start, start + length) into a view at [view_start, view_start + view)
// with the least move from `offset`; the start wins where the span is longer than the view.
float offset_to_show(float offset, float start, float length, float view_start, float view) {
  // Both distances are signed. With a view of 0 to 100, a span from 80 to 110 gives before = 80
  // and after = 10, so the offset moves by 10. A span from 80 to 230 gives after = 130, and the
  // smaller 80 puts its start at the view's edge.
  const float before = start - view_start;
  const float after = start + length - (view_start + view);
  if (before < 0) return offset + before;
  if (after > 0) return offset + std::min(before, after);
  return offset;
}

// Returns the border-box size of `e` for the query. With `perform` false it stops there and writes
// to no frame. With `perform` true it also sets the `local` rectangle of the children, the content
// extent of `e`, and recurses. The `local` of `e` itself is the caller's to set.
Size Engine::compute(Element& e, const Query& q, bool perform) {
  const Style& st = e.frame().effective;
  auto& fr = e.frame();
  // Padding on all four sides resolves against the parent's width, top and bottom included, as
  // percentages do in CSS.
  Opt pw = q.parent_w;
  float pl = resolve(st.padding.left, pw).value_or(0),
        pr = resolve(st.padding.right, pw).value_or(0);
  float pt = resolve(st.padding.top, pw).value_or(0),
        pb = resolve(st.padding.bottom, pw).value_or(0);
  float bl = st.border_widths.left, br = st.border_widths.right, bt = st.border_widths.top,
        bb = st.border_widths.bottom;
  // Widths and heights here include padding and border. These sums convert between that outer size
  // and the content size, and they are also the least size a box can have: a width of 10 with 12
  // of padding on both sides becomes 24, so the content size can't go negative.
  float edge_w = pl + pr + bl + br, edge_h = pt + pb + bt + bb;
  Opt min_w = resolve(st.min_width, q.parent_w), max_w = resolve(st.max_width, q.parent_w);
  Opt min_h = resolve(st.min_height, q.parent_h), max_h = resolve(st.max_height, q.parent_h);
  // A size handed down by the parent replaces the one in the style, because the parent has already
  // settled it by stretching, growing or shrinking.
  Opt w = q.known_w ? q.known_w : resolve(st.width, q.parent_w);
  Opt h = q.known_h ? q.known_h : resolve(st.height, q.parent_h);
  // A size the parent gives (a stretched cross size) keeps to the box's limits as its own does.
  if (w) w = std::max(clampf(*w, min_w, max_w), edge_w);
  if (h) h = std::max(clampf(*h, min_h, max_h), edge_h);

  // Turns a measured content size into the outer size. It reads `w` and `h` by reference when
  // called, so a side the image branch has worked out in the meantime counts as known. A side that
  // is still open gets its edges first and its limits after, since the limits are for the outer
  // size.
  auto finish = [&](float cw, float ch) -> Size {
    float fw = w ? *w : std::max(clampf(cw + edge_w, min_w, max_w), edge_w);
    float fh = h ? *h : std::max(clampf(ch + edge_h, min_h, max_h), edge_h);
    return {fw, fh};
  };

  if (e.kind() == Element::Kind::Text) {
    ResolvedText t = resolve_text(fr.text);
    Opt max_text;
    // Text that may wrap is limited by its known width, or else by the room offered. Other text
    // gets no limit, nor does wrapping text in unbounded room. The automatic minimum below relies
    // on this by offering a width of 0.
    if (t.white_space == WhiteSpace::Normal) {
      if (w)
        max_text = *w - edge_w;
      else if (std::isfinite(q.avail_w))
        max_text = std::max(0.0f, q.avail_w - edge_w);
    }
    Size s = measure_text(e.text(), t.font, max_text, t.line_height, t.line_clamp);
    return finish(s.width, s.height);
  }
  if (e.kind() == Element::Kind::Image) {
    Size in = intrinsic_image(e);
    // One given side sets the other by the image's proportions: a 200 x 100 image with a width of
    // 50 gets a height of 25. Once the first test has filled `h`, `w` is set too, so the second
    // can't apply as well.
    if (w && !h && in.width > 0) h = *w * in.height / in.width;
    if (h && !w && in.height > 0) w = *h * in.width / in.height;
    return finish(in.width, in.height);
  }
  // Custom elements report no content of their own, so without a size from the style or parent
  // they shrink to their edges and minimum.
  if (e.kind() == Element::Kind::Custom) return finish(0, 0);

  // Boxes.
  bool row = st.display == Display::Flex && st.direction == FlexDirection::Row;
  bool wrap = st.display == Display::Flex && st.wrap == FlexWrap::Wrap;
  Align align_items = st.display == Display::Flex ? st.align_items : Align::Stretch;
  Justify justify = st.display == Display::Flex ? st.justify : Justify::Start;
  // Empty while the size still depends on the children. The steps below use this to tell a
  // definite container, which can hand out free space, from one that takes its size from its
  // content.
  Opt content_w = w ? Opt(*w - edge_w) : std::nullopt;
  Opt content_h = h ? Opt(*h - edge_h) : std::nullopt;
  float avail_cw = content_w
                       ? *content_w
                       : (std::isfinite(q.avail_w) ? std::max(0.0f, q.avail_w - edge_w) : kInf);
  float avail_ch = content_h
                       ? *content_h
                       : (std::isfinite(q.avail_h) ? std::max(0.0f, q.avail_h - edge_h) : kInf);
  // Children are measured in the room the box will have: no wider or taller than its maximum.
  if (!content_w && max_w) avail_cw = std::min(avail_cw, std::max(0.0f, *max_w - edge_w));
  if (!content_h && max_h) avail_ch = std::min(avail_ch, std::max(0.0f, *max_h - edge_h));
  // For a row, gap_x separates items and gap_y separates lines; a column swaps them.
  float gap_main = resolve(row ? st.gap_x : st.gap_y, row ? content_w : content_h).value_or(0);
  float gap_cross = resolve(row ? st.gap_y : st.gap_x, row ? content_h : content_w).value_or(0);
  Opt content_main = row ? content_w : content_h;
  Opt content_cross = row ? content_h : content_w;
  float avail_main = row ? avail_cw : avail_ch;
  float avail_cross = row ? avail_cw : avail_ch;
  (void)avail_cross;

  std::vector<Item> items;
  // Absolute children take no room in the flow. They are set aside until the box has its final
  // size, because their insets are resolved against it.
  std::vector<Element*> absolutes;
  for (auto& c : e.mutable_children()) {
    const Style& cs = c.frame().effective;
    if (cs.display == Display::None) continue;
    if (cs.position == Position::Absolute) {
      absolutes.push_back(&c);
      continue;
    }
    Item it{};
    it.el = &c;
    // Like padding, margins on all four sides resolve against the width, here the content width of
    // this box.
    float ml = resolve(cs.margin.left, content_w).value_or(0),
          mr = resolve(cs.margin.right, content_w).value_or(0);
    float mt = resolve(cs.margin.top, content_w).value_or(0),
          mb = resolve(cs.margin.bottom, content_w).value_or(0);
    it.margin_main_start = row ? ml : mt;
    it.margin_main_end = row ? mr : mb;
    it.margin_cross_start = row ? mt : ml;
    it.margin_cross_end = row ? mb : mr;
    it.align = cs.align_self.value_or(align_items);
    // A child with a cross size of its own isn't stretched, whatever its alignment.
    Opt own_cross = resolve(row ? cs.height : cs.width, content_cross);
    it.stretch = it.align == Align::Stretch && !own_cross;
    // Stretching can be settled before measuring when the box has a definite cross size and can't
    // wrap. A wrapping box has to wait, since the cross size of a line comes from the items that
    // land on it.
    if (own_cross)
      it.known_cross = own_cross;
    else if (it.stretch && content_cross && !wrap)
      it.known_cross = std::max(0.0f, *content_cross - it.margin_cross_start - it.margin_cross_end);
    items.push_back(it);
  }

  // Maps main and cross sizes back to width and height. An empty `main` asks the child for its
  // natural size within `amain`; a given one is both its size and its room.
  auto child_query = [&](const Item& it, Opt main, Opt cross, float amain) {
    Query cq;
    cq.parent_w = content_w;
    cq.parent_h = content_h;
    if (row) {
      cq.known_w = main;
      cq.known_h = cross;
      cq.avail_w = main ? *main : amain;
      cq.avail_h = cross ? *cross : avail_ch;
    } else {
      cq.known_w = cross;
      cq.known_h = main;
      cq.avail_w = cross ? *cross : avail_cw;
      cq.avail_h = main ? *main : amain;
    }
    return cq;
  };
  auto main_of = [&](Size s) { return row ? s.width : s.height; };
  auto cross_of = [&](Size s) { return row ? s.height : s.width; };

  // Hypothetical main sizes.
  for (auto& it : items) {
    const Style& cs = it.el->frame().effective;
    float margins = it.margin_main_start + it.margin_main_end;
    float amain = std::isfinite(avail_main) ? std::max(0.0f, avail_main - margins) : kInf;
    Opt own_main = resolve(row ? cs.width : cs.height, content_main);
    Opt basis = resolve(cs.basis, content_main);
    // The starting size is the basis, else the child's own main size, else what it measures with
    // its main size left open.
    float b;
    if (basis)
      b = *basis;
    else if (own_main)
      b = *own_main;
    else
      b = main_of(measure(*it.el, child_query(it, std::nullopt, it.known_cross, amain)));
    Opt cmin = resolve(row ? cs.min_width : cs.min_height, content_main);
    it.max_main = resolve(row ? cs.max_width : cs.max_height, content_main);
    if (cmin) {
      it.min_main = *cmin;
    } else {
      // The automatic minimum, used when the style sets none. Children that clip, custom elements
      // and images may shrink to 0; others stop at their size when offered no room. That query
      // leaves the main size open, so the child's own width counts in it: a child 300 wide with no
      // other limits gets a minimum of 300 and doesn't shrink.
      bool clips = (row ? cs.overflow_x : cs.overflow_y) != Overflow::Visible;
      if (clips || it.el->kind() == Element::Kind::Custom || it.el->kind() == Element::Kind::Image)
        it.min_main = 0;
      else if (own_main)
        it.min_main = std::min(
            *own_main, main_of(measure(*it.el, child_query(it, std::nullopt, it.known_cross, 0))));
      else
        it.min_main = main_of(measure(*it.el, child_query(it, std::nullopt, it.known_cross, 0)));
      // A maximum holds down the automatic minimum. An explicit minimum is left alone, and
      // clampf() then lets it win over the maximum.
      if (it.max_main) it.min_main = std::min(it.min_main, *it.max_main);
    }
    // Limits apply before any space is shared out, so line breaking and the free space below work
    // with sizes the item may really have.
    it.hypo = clampf(b, it.min_main, it.max_main);
  }

  // Lines.
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  {
    float limit = content_main ? *content_main : avail_main;
    std::size_t start = 0;
    float used = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      float size = items[i].hypo + items[i].margin_main_start + items[i].margin_main_end;
      float add = (i == start ? 0 : gap_main) + size;
      // The 0.01 keeps rounding errors from pushing out an item that just fits. The test on `i >
      // start` gives a line at least one item, even one wider than the limit; without it such an
      // item would leave an empty line before it.
      if (wrap && i > start && used + add > limit + 0.01f) {
        lines.emplace_back(start, i);
        start = i;
        used = size;
      } else {
        used += add;
      }
    }
    // Closes the last line. A box with no items still gets one empty line, so that it has a cross
    // size to fill in below.
    if (start < items.size() || items.empty()) lines.emplace_back(start, items.size());
  }

  // Resolve flexible lengths per line.
  float max_line_main = 0;
  std::vector<float> line_cross(lines.size(), 0);
  for (std::size_t li = 0; li < lines.size(); ++li) {
    auto [a, b] = lines[li];
    float used = 0;
    for (std::size_t i = a; i < b; ++i)
      used += items[i].hypo + items[i].margin_main_start + items[i].margin_main_end +
              (i > a ? gap_main : 0);
    // Without a definite main size the line is its own container, so nothing grows.
    float container = content_main ? *content_main : used;
    // When the items need more than the finite room, the room becomes the container and they
    // shrink into it, even though the box has no definite size.
    if (!content_main && std::isfinite(avail_main) && used > avail_main) container = avail_main;
    float free = container - used;
    // Free space is shared by grow factor: 200 left over between factors 1 and 3 adds 50 and 150.
    // The limits are applied once, after sharing, and what a maximum cuts off isn't handed to the
    // other items.
    if (free > 0) {
      float grow = 0;
      for (std::size_t i = a; i < b; ++i) grow += items[i].el->frame().effective.grow;
      for (std::size_t i = a; i < b; ++i) {
        float g = items[i].el->frame().effective.grow;
        items[i].main = items[i].hypo + (grow > 0 ? free * g / grow : 0);
        items[i].main = clampf(items[i].main, items[i].min_main, items[i].max_main);
      }
    } else if (free < 0) {
      // Shrinking is weighted by factor times size, so large items give up more. Two items of 300
      // in 400 with factors 1 and 3 weigh 300 and 900; of the missing 200 they lose 50 and 150,
      // ending at 250 and 150. With a total weight of 0 they keep their size.
      float scaled = 0;
      for (std::size_t i = a; i < b; ++i)
        scaled += items[i].el->frame().effective.shrink * items[i].hypo;
      for (std::size_t i = a; i < b; ++i) {
        float s = items[i].el->frame().effective.shrink * items[i].hypo;
        items[i].main = items[i].hypo + (scaled > 0 ? free * s / scaled : 0);
        items[i].main = clampf(items[i].main, items[i].min_main, items[i].max_main);
      }
    } else {
      for (std::size_t i = a; i < b; ++i) items[i].main = items[i].hypo;
    }
    float line_used = 0;
    for (std::size_t i = a; i < b; ++i) {
      line_used += items[i].main + items[i].margin_main_start + items[i].margin_main_end +
                   (i > a ? gap_main : 0);
      auto& it = items[i];
      // The cross size is asked for once the main size is final, because a text's height depends
      // on the width it ended up with.
      Opt cross = it.known_cross;
      float c = cross ? *cross
                      : cross_of(measure(*it.el, child_query(it, it.main, std::nullopt, it.main)));
      it.cross = c;
      line_cross[li] = std::max(line_cross[li], c + it.margin_cross_start + it.margin_cross_end);
    }
    max_line_main = std::max(max_line_main, line_used);
  }
  // A lone line fills a definite cross size. Items are then aligned and stretched against the box
  // rather than against the largest item.
  if (lines.size() == 1 && content_cross) line_cross[0] = *content_cross;

  // Stretch.
  for (std::size_t li = 0; li < lines.size(); ++li) {
    for (std::size_t i = lines[li].first; i < lines[li].second; ++i) {
      auto& it = items[i];
      // This waits for the final cross size of the line and replaces the size used to find it. The
      // item's own limits still hold, so a stretched item may stay smaller than its line.
      if (it.stretch) {
        const Style& cs = it.el->frame().effective;
        Opt cmin = resolve(row ? cs.min_height : cs.min_width, content_cross);
        Opt cmax = resolve(row ? cs.max_height : cs.max_width, content_cross);
        it.cross =
            clampf(std::max(0.0f, line_cross[li] - it.margin_cross_start - it.margin_cross_end),
                   cmin, cmax);
      }
    }
  }

  float total_cross = 0;
  for (std::size_t li = 0; li < lines.size(); ++li)
    total_cross += line_cross[li] + (li > 0 ? gap_cross : 0);
  Size own = row ? finish(max_line_main, total_cross) : finish(total_cross, max_line_main);
  // Measuring ends here. Everything below writes to frames and must run with the sizes the parent
  // settled on.
  if (!perform) return own;

  // Place children.
  float inner_main = row ? own.width - edge_w : own.height - edge_h;
  float origin_main = row ? bl + pl : bt + pt;
  float origin_cross = row ? bt + pt : bl + pl;
  float cursor_cross = origin_cross;
  float extent_w = 0, extent_h = 0;
  for (std::size_t li = 0; li < lines.size(); ++li) {
    auto [a, b] = lines[li];
    std::size_t n = b - a;
    float used = 0;
    for (std::size_t i = a; i < b; ++i)
      used += items[i].main + items[i].margin_main_start + items[i].margin_main_end +
              (i > a ? gap_main : 0);
    // Items that overflow leave no free space rather than a negative amount, so they start at the
    // content edge whichever way they are justified.
    float free = std::max(0.0f, inner_main - used);
    float lead = 0, between = 0;
    // `lead` goes before the first item and `between` is added to the gap after each one. With 200
    // free and two items, SpaceBetween puts 200 between them, SpaceAround gives lead 50 and
    // between 100, and SpaceEvenly gives 66.67 for both. The tests on `n` avoid dividing by zero
    // for a line with one item or none.
    switch (justify) {
      case Justify::Start:
        break;
      case Justify::End:
        lead = free;
        break;
      case Justify::Center:
        lead = free / 2;
        break;
      case Justify::SpaceBetween:
        between = n > 1 ? free / (n - 1) : 0;
        break;
      case Justify::SpaceAround:
        between = n ? free / n : 0;
        lead = between / 2;
        break;
      case Justify::SpaceEvenly:
        between = free / (n + 1);
        lead = between;
        break;
    }
    float cursor = origin_main + lead;
    for (std::size_t i = a; i < b; ++i) {
      auto& it = items[i];
      cursor += it.margin_main_start;
      // The line's room for this item inside its margins. A 50 high item centred in 300 moves down
      // by 125.
      float lc = line_cross[li] - it.margin_cross_start - it.margin_cross_end;
      float offset = 0;
      switch (it.align) {
        case Align::End:
          offset = lc - it.cross;
          break;
        case Align::Center:
          offset = (lc - it.cross) / 2;
          break;
        default:
          break;
      }
      float cross_pos = cursor_cross + it.margin_cross_start + offset;
      Bounds local = row ? Bounds{cursor, cross_pos, it.main, it.cross}
                         : Bounds{cross_pos, cursor, it.cross, it.main};
      // Relative to the parent's border-box corner, with the parent's border and padding already
      // included through the origins, so place() has just to add the two positions.
      it.el->frame().local = local;
      Query cq;
      cq.known_w = local.width;
      cq.known_h = local.height;
      // The box has its final size by now, so percentages below it have a definite base even where
      // the size was open during measuring.
      cq.parent_w = content_w ? content_w : Opt(own.width - edge_w);
      cq.parent_h = content_h ? content_h : Opt(own.height - edge_h);
      cq.avail_w = local.width;
      cq.avail_h = local.height;
      // Calls compute() directly. An answer from measure()'s cache would bring back the size
      // without placing anything inside the child.
      compute(*it.el, cq, true);
      // The furthest outer edge of the children, margins included, counted from the inside of the
      // border. With the end padding added below it is the scrollable content size that place()
      // compares with the viewport. Absolute children don't enlarge it.
      extent_w =
          std::max(extent_w, local.right() + (row ? it.margin_main_end : it.margin_cross_end) - bl);
      extent_h = std::max(extent_h,
                          local.bottom() + (row ? it.margin_cross_end : it.margin_main_end) - bt);
      cursor += it.main + it.margin_main_end + gap_main + between;
    }
    cursor_cross += line_cross[li] + gap_cross;
  }
  fr.content = {extent_w + pr, extent_h + pb};

  // Absolutely positioned children, inside the padding box.
  float cb_w = own.width - bl - br, cb_h = own.height - bt - bb;
  for (Element* c : absolutes) {
    const Style& cs = c->frame().effective;
    Opt l = resolve(cs.inset.left, cb_w), r = resolve(cs.inset.right, cb_w);
    Opt t = resolve(cs.inset.top, cb_h), bo = resolve(cs.inset.bottom, cb_h);
    Opt cw = resolve(cs.width, cb_w), ch = resolve(cs.height, cb_h);
    // Opposite insets stand in for a missing size: left 5 and right 5 in a padding box 396 wide
    // give 386.
    if (!cw && l && r) cw = std::max(0.0f, cb_w - *l - *r);
    if (!ch && t && bo) ch = std::max(0.0f, cb_h - *t - *bo);
    Query mq;
    mq.known_w = cw;
    mq.known_h = ch;
    mq.parent_w = cb_w;
    mq.parent_h = cb_h;
    mq.avail_w = cw ? *cw : cb_w;
    mq.avail_h = ch ? *ch : cb_h;
    Size s = measure(*c, mq);
    // The left inset wins over the right one, and with neither the child sits at the content
    // corner. With an outer width of 400, a border of 2, right 8 and a child 20 wide, x is 400 - 2
    // - 8 - 20 = 370. The vertical side works the same way.
    float x = l ? bl + *l : r ? own.width - br - *r - s.width : bl + pl;
    float y = t ? bt + *t : bo ? own.height - bb - *bo - s.height : bt + pt;
    if (cs.anchor) {
      // The anchor's rectangle and view are in padding-box coordinates, hence the border added to
      // the results. An opener that its view doesn't show whole gets the pop-up right under it,
      // with no flipping or clamping, so that the two move together.
      const Anchor& a = *cs.anchor;
      const Bounds block{0, 0, cb_w, cb_h};
      const Bounds area = a.view ? a.view->intersect(block) : block;
      if (!a.view || seen_whole(a.to, area)) {
        const float below = a.to.bottom() + a.gap, above = a.to.y - a.gap;
        const float room_below = area.bottom() - below, room_above = above - area.y;
        // Room short by less than a pixel is room (a view scrolled by fractions of a pixel leaves
        // such shortfalls); the clamp below takes up the difference.
        const bool go_below =
            s.height < room_below + 1 || (s.height > room_above && room_below >= room_above);
        // Neither side may have room. In a 300 high area, an opener from 120 to 140 with a gap of
        // 4 leaves 156 below and 116 above; a pop-up of 200 takes the larger side, starts at 144
        // and is clamped back to 100. The inner std::max keeps the upper bound from falling under
        // the lower one, which std::clamp requires, and pins an oversized pop-up to the start of
        // the area.
        const float top = go_below ? below : above - s.height;
        y = bt + std::clamp(top, area.y, std::max(area.y, area.bottom() - s.height));
        x = bl + std::clamp(x - bl, area.x, std::max(area.x, area.right() - s.width));
      } else {
        y = bt + a.to.bottom() + a.gap;
      }
    }
    c->frame().local = {x, y, s.width, s.height};
    Query pq = mq;
    pq.known_w = s.width;
    pq.known_h = s.height;
    compute(*c, pq, true);
  }
  return own;
}

// Walks down from `e`, turning `local` rectangles into window coordinates. The bounds are set
// before the children are visited because theirs build on them. `fr.clip` holds what the ancestors
// leave visible; the clip narrowed by this element applies to its children.
void place(Element& e, Point parent_origin, Bounds clip, Window& window) {
  auto& fr = e.frame();
  fr.bounds = {parent_origin.x + fr.local.x, parent_origin.y + fr.local.y, fr.local.width,
               fr.local.height};
  fr.clip = clip;
  const Style& st = fr.effective;
  Bounds child_clip = clip;
  bool clips_x = st.overflow_x != Overflow::Visible, clips_y = st.overflow_y != Overflow::Visible;
  if (clips_x || clips_y) {
    Bounds pad{fr.bounds.x + st.border_widths.left, fr.bounds.y + st.border_widths.top,
               fr.bounds.width - st.border_widths.left - st.border_widths.right,
               fr.bounds.height - st.border_widths.top - st.border_widths.bottom};
    Bounds c = child_clip;
    // The axes clip separately, so a box that scrolls vertically can still let content show past
    // its sides. The limit is the inside of the border, and a box wholly outside the clip leaves a
    // width or height of 0, not a negative one.
    if (clips_x) {
      float l = std::max(c.x, pad.x), r = std::min(c.right(), pad.right());
      c.x = l;
      c.width = std::max(0.0f, r - l);
    }
    if (clips_y) {
      float t = std::max(c.y, pad.y), b = std::min(c.bottom(), pad.bottom());
      c.y = t;
      c.height = std::max(0.0f, b - t);
    }
    child_clip = c;
  }
  Point origin{fr.bounds.x, fr.bounds.y};
  if (e.scroll_handle()) {
    auto& s = e.scroll_handle()->state();
    Size viewport{fr.bounds.width - st.border_widths.left - st.border_widths.right,
                  fr.bounds.height - st.border_widths.top - st.border_widths.bottom};
    // Refreshed on each placement, before the offset is clamped; reveal_focused() reads these
    // values afterwards.
    s.viewport = viewport;
    s.content = fr.content;
    float max_x = std::max(0.0f, fr.content.width - viewport.width);
    float max_y = std::max(0.0f, fr.content.height - viewport.height);
    if (s.reveal) {
      if (const Element* target = e.find(*s.reveal); target && target != &e) {
        // Target position relative to this element's content, before scrolling.
        float top = 0, left = 0;
        std::vector<const Element*> chain;
        // Fills `chain` on the way back up, from the target to the child just below `e`. Adding
        // their `local` positions gives the target's place in this element's content.
        std::function<bool(const Element&)> walk = [&](const Element& n) {
          if (&n == target) return true;
          for (const auto& c : n.get_children()) {
            if (walk(c)) {
              chain.push_back(&c);
              return true;
            }
          }
          return false;
        };
        walk(e);
        for (const Element* n : chain) {
          top += n->frame().local.y;
          left += n->frame().local.x;
        }
        const float h = target->frame().local.height + s.reveal_below;
        // The target is passed as it stands at the current scroll. At offset 100, a target at 350
        // that is 40 high lies at 250 in a 200 high view, so the offset grows by 90 to 190 and its
        // bottom meets the view's.
        s.offset.y = offset_to_show(s.offset.y, top - s.offset.y, h, 0, viewport.height);
        (void)left;
      }
      // A request is used up even when its target isn't found, so later placements don't pull the
      // user's scrolling back.
      s.reveal.reset();
      s.reveal_below = 0;
    }
    // Clamped after the reveal and on each placement, so content that has become shorter can't
    // leave the view scrolled past its end.
    s.offset.x = std::clamp(s.offset.x, 0.0f, max_x);
    s.offset.y = std::clamp(s.offset.y, 0.0f, max_y);
    origin.x -= s.offset.x;
    origin.y -= s.offset.y;
  }
  for (auto& c : e.mutable_children()) {
    if (c.frame().effective.display == Display::None) {
      // Clears the rectangle of a hidden child, which would otherwise keep an earlier one. Its
      // descendants aren't visited.
      c.frame().bounds = {};
      continue;
    }
    Bounds clip_c = child_clip;
    const Style& cs = c.frame().effective;
    if (cs.position == Position::Absolute && cs.anchor && cs.anchor->view) {
      // A pop-up is seen only where its opener is.
      const Bounds& v = *cs.anchor->view;
      clip_c = clip_c.intersect({origin.x + st.border_widths.left + v.x,
                                 origin.y + st.border_widths.top + v.y, v.width, v.height});
    }
    place(c, origin, clip_c, window);
  }
  (void)window;
}

}  // namespace

void layout_tree(Element& root, Size viewport, Window& window) {
  auto& impl = window.impl();
  // Sized before the engine starts, since measure() keeps a reference into this vector while it
  // recurses. The caches are then emptied: a frame slot may now belong to another element or text,
  // and an old size could match the new query.
  if (impl.measures.size() < impl.next_frame) impl.measures.resize(impl.next_frame);
  for (std::size_t i = 0; i < impl.next_frame; ++i) impl.measures[i].clear();
  Engine engine{window, impl.layout_frames.data(), impl.measures};
  Query q;
  q.known_w = viewport.width;
  q.known_h = viewport.height;
  q.parent_w = viewport.width;
  q.parent_h = viewport.height;
  q.avail_w = viewport.width;
  q.avail_h = viewport.height;
  // compute() sets the `local` of children, so the root's has to be set here.
  root.frame().local = {0, 0, viewport.width, viewport.height};
  engine.compute(root, q, true);
}

void place_tree_in(Element& root, Window& window) {
  // The clip is large enough to act as none. This step reads the `local` rectangles without
  // changing them, so it can be repeated after a scroll without a new layout.
  place(root, {0, 0}, {0, 0, 1e9f, 1e9f}, window);
}

void reveal_focused(Element& root, Window& window) {
  // Needs a tree that has already been placed, as it works from window bounds and the stored
  // viewport sizes.
  const FocusHandle& focused = window.impl().focused;
  if (!focused.valid()) return;
  std::vector<const Element*> path;
  if (!path_to(
          root, [&](const Element& e) { return e.frame().focus == focused; }, path))
    return;
  for (const Element* e : path)
    if (e->frame().effective.display == Display::None) return;  // not shown: nothing to bring
  const Element& target = *path.back();
  // Goes outwards from the target's parent. Inner containers come first because their scrolling
  // moves the target within the outer ones.
  for (auto it = path.rbegin() + 1; it != path.rend(); ++it) {
    const Element& c = **it;
    if (!c.scroll_handle()) continue;
    const Style& st = c.frame().effective;
    const bool vertical = st.overflow_y == Overflow::Scroll;
    const bool horizontal = st.overflow_x == Overflow::Scroll;
    if (!vertical && !horizontal) continue;
    auto& s = c.scroll_handle()->state();
    // Read again for each container, since the placement at the end of the loop may have moved the
    // target.
    const Bounds b = target.frame().bounds;
    const Bounds& cb = c.frame().bounds;
    const Bounds view{cb.x + st.border_widths.left, cb.y + st.border_widths.top, s.viewport.width,
                      s.viewport.height};
    Point to = s.offset;
    if (vertical) {
      // The clamp keeps the offset within the content, so a target near the end may move the view
      // less than asked.
      to.y = std::clamp(offset_to_show(to.y, b.y, b.height, view.y, view.height), 0.0f,
                        std::max(0.0f, s.content.height - s.viewport.height));
    }
    if (horizontal) {
      to.x = std::clamp(offset_to_show(to.x, b.x, b.width, view.x, view.width), 0.0f,
                        std::max(0.0f, s.content.width - s.viewport.width));
    }
    if (to == s.offset) continue;
    s.offset = to;
    // The next container out must see where the target is now, so the tree is placed before going
    // on.
    place_tree_in(root, window);
  }
}

}  // namespace corvane::ui::detail
