// The wide stage: hero, week, standings and recent sessions, and their parts.
#include "native-ui/screens/stage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "native-ui/kit/palette.hpp"
#include "native-ui/kit/widgets.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/screens/format.hpp"
#include "native-ui/screens/look.hpp"
#include "native-ui/screens/native_ui.hpp"
#include "platform/ui/app.hpp"
#include "platform/ui/window.hpp"

namespace corvane::stage {

using ui::Style;

// Scales with whichever dimension is tighter and stays within 112 and 208 px. At 1280 by 720 the
// candidates are 151.04 and 129.6, so the size is 129.6.
float clock_font_size(float width, float height) {
  return std::clamp(std::min(0.118f * width, 0.18f * height), 112.0f, 208.0f);
}

// Derived from the font size, so cell and glyph scale together. It is rounded to whole pixels:
// 129.6 times 0.43 is 55.7, giving 56.
float clock_digit_width(float width, float height) {
  return std::round(clock_font_size(width, height) * 0.43f);
}

ui::Element panel(bool dark) {
  ui::Color fill = native_ui::color(dark, "backgroundDim");
  ui::Color edge = native_ui::color(dark, "separator");
  return ui::div().style([=](Style& s) {
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Column;
    s.padding = ui::Edges<ui::Length>::all(ui::px(20));
    s.radius = ui::Corners::all(ui::px(18));
    native_ui::look::border(s, edge);
    s.background = fill.scale_alpha(0.72f);
  });
}

// The subtitle is optional; without it the row holds the title alone. When present it is
// right-aligned, so it sits at the far edge from the title.
ui::Element panel_heading(std::string title, std::optional<std::string> subtitle, bool dark) {
  ui::Element row = native_ui::look::row(0.75f * ui::kRemPx);
  row.child(native_ui::look::text_block(std::move(title), 13, 600).style(native_ui::look::fixed));
  if (subtitle)
    row.child(ui::div()
                  .style([&](Style& s) {
                    native_ui::look::fill_row(s);
                    native_ui::look::one_line(s);
                    s.text.align = ui::TextAlign::Right;
                    s.text.size = ui::px(11);
                    s.text.color = native_ui::color(dark, "textDim");
                  })
                  .child(std::move(*subtitle)));
  return row;
}

ui::Element panel_message(std::string text, bool dark) {
  return native_ui::look::text_block(std::move(text), 12, 400, native_ui::color(dark, "textDim"),
                                     18)
      .style([](Style& s) { s.margin.top = ui::rem(0.75f); });
}

// The slide itself takes 300 ms, and each index step adds 50 ms of delay before it. Index 2
// therefore runs for 400 ms. enter_frame repeats these two numbers, so both must change together.
int enter_duration_ms(std::uint8_t index) {
  return 300 + 50 * index;
}

// Turns the overall progress t into opacity and a downward offset. The delay is subtracted first,
// then the remaining 300 ms are eased out with a fourth power. For index 2 at t = 0.625, 250 ms
// have passed and 100 are delay, so p is 0.5, opacity 0.9375 and the offset 0.625 px.
EnterFrame enter_frame(std::uint8_t index, float t) {
  float d = 50.0f * index;
  // The clamp holds p at zero during the delay, keeping the element transparent and 10 px low
  // until its turn.
  float p = std::clamp(((300.0f + d) * t - d) / 300.0f, 0.0f, 1.0f);
  float e = 1.0f - std::pow(1.0f - p, 4.0f);
  return {e, 10.0f * (1.0f - e)};
}

// Wraps the element in a div that fades and slides in. With reduced motion or no window the
// element comes back unwrapped and without the id, so callers cannot count on the wrapper being
// there.
ui::Element enter(ui::Element element, std::string id, std::uint8_t index, bool reduce_motion,
                  ui::Window* window) {
  if (reduce_motion || !window) return element;
  // Must run before the next statement, which moves id into the wrapper.
  EnterFrame f = enter_frame(index, window->animation(id, enter_duration_ms(index)));
  // Shifted down without moving what follows: the margins cancel out.
  return ui::div().id(std::move(id)).child(std::move(element)).style([f](Style& s) {
    s.display = ui::Display::Flex;
    s.direction = ui::FlexDirection::Column;
    s.opacity = f.opacity;
    s.margin.top = ui::px(f.offset);
    s.margin.bottom = ui::px(-f.offset);
  });
}

}  // namespace corvane::stage

namespace corvane::native_ui {

using ui::Style;

// Retry buttons share the same visible text, so the accessible label adds the subject to tell them
// apart. That label is built first because the button call moves the visible one away.
ui::Element NativeUi::stage_retry(std::string id, std::string subject) {
  std::string label = t("native.retryLoading");
  std::string a11y = label + ": " + subject;
  ui::Element button =
      host_button(std::move(id), std::move(label), host_, model::HostAction::RefreshStage{true},
                  ButtonStyle::Secondary, false, 15, dark());
  button.label(std::move(a11y));
  return look::row()
      .style([](Style& s) { s.margin.top = ui::rem(0.75f); })
      .child(std::move(button));
}

// Draws one day as date, 24-hour track and total. The two widths come from the caller because the
// axis under the list reserves the same columns; if they differ, the hour marks no longer line up
// with the bars.
ui::Element NativeUi::render_stage_day(std::uint64_t index, const model::WeekActivity& day,
                                       bool compact, float label_width, float total_width) {
  bool day_first = language() != resources::kEnglish;
  std::string date = format::short_date(day.label, day_first);
  std::string played = format::duration_label(day.play_minutes, language());
  std::string a11y = date + " \u00b7 " + played;
  // A missing workout count and a count of zero are treated alike: neither is mentioned in the
  // label.
  if (day.workout_minutes && *day.workout_minutes != 0)
    a11y += " \u00b7 " +
            t("native.workoutMinutes", {{"minutes", std::to_string(*day.workout_minutes)}});
  // Having a current minute is what marks a day as today; it selects the bold date and the time
  // marker below.
  bool today = day.now_minute.has_value();
  ui::Element row = look::row(0.75f * look::kRem);
  row.id("stage-day-" + std::to_string(index)).label(std::move(a11y));
  row.style([compact](Style& s) { s.height = ui::px(compact ? 21 : 28); });
  row.child(ui::div()
                .style([&](Style& s) {
                  look::fixed(s);
                  look::one_line(s);
                  s.width = ui::px(label_width);
                  s.text.size = ui::px(12);
                  if (today)
                    s.text.weight = 600;
                  else
                    s.text.color = c("textDim");
                })
                .child(std::move(date)));
  ui::Element track = ui::div().style([](Style& s) {
    look::fill_row(s);
    // The height holds two lanes: play bars fill 0 to 12 px, workout bars 14 to 19, with a 2 px
    // gap between them.
    s.height = ui::px(19);
  });
  track.child(ui::div().style([&](Style& s) {
    s.position = ui::Position::Absolute;
    s.inset.top = s.inset.left = s.inset.right = ui::px(0);
    s.height = ui::px(12);
    s.radius = ui::Corners::all(ui::px(4));
    s.background = c("surfaceOverlay");
  }));
  // Positions are percentages of the day's 1440 minutes, so bars follow the track's width. An
  // interval from 540 to 630 starts at 37.5% and is 6.25% wide.
  for (const auto& iv : day.intervals) {
    float start = static_cast<float>(std::min<std::uint32_t>(iv.start_minute, 1440));
    // The comparison guards the subtraction: an end at or before the start gives a zero span
    // instead of a wrapped unsigned value.
    float span = iv.end_minute > iv.start_minute
                     ? static_cast<float>(iv.end_minute - iv.start_minute)
                     : 0.0f;
    bool workout = iv.kind == model::IntervalKind::Workout;
    ui::Color fill = workout ? c("tintSecondary") : c("tint");
    track.child(ui::div().style([=](Style& s) {
      s.position = ui::Position::Absolute;
      s.inset.left = ui::percent(start / 1440.0f * 100.0f);
      s.inset.top = ui::px(workout ? 14 : 0);
      s.width = ui::percent(span / 1440.0f * 100.0f);
      // Keeps very short and zero-length intervals visible, though they then look longer than they
      // were.
      s.min_width = ui::px(3);
      s.height = ui::px(workout ? 5 : 12);
      s.radius = ui::Corners::all(ui::px(2));
      s.background = fill;
    }));
  }
  // Added after the intervals, so it comes last among the track's children. It runs from -3 to 22
  // px and so sticks out 3 px above and below the 19 px track.
  if (today) {
    float now = static_cast<float>(std::min<std::uint32_t>(*day.now_minute, 1440));
    ui::Color ink = c("text");
    track.child(ui::div().id("stage-day-now").style([=](Style& s) {
      s.position = ui::Position::Absolute;
      s.inset.left = ui::percent(now / 1440.0f * 100.0f);
      s.inset.top = ui::px(-3);
      s.width = ui::px(1);
      s.height = ui::px(25);
      s.background = ink;
    }));
  }
  row.child(std::move(track));
  // A day without play shows a dimmed dash in place of the duration; the row's label still carries
  // the formatted text.
  bool none = day.play_minutes == 0;
  row.child(ui::div()
                .style([&](Style& s) {
                  look::fixed(s);
                  look::one_line(s);
                  s.width = ui::px(total_width);
                  s.text.align = ui::TextAlign::Right;
                  s.text.size = ui::px(12);
                  if (none) s.text.color = c("textDim");
                })
                .child(none ? std::string("\u2013") : std::move(played)));
  return row;
}

// Builds one recent-session row: artwork or an initial, title over date and time, and duration.
// The row label is assembled before the date and duration strings are moved into their text
// blocks.
ui::Element NativeUi::render_stage_session(const model::GameSession& session) {
  std::shared_ptr<const ui::RgbaImage> image;
  // The image stays null if the session names no artwork, if there is no artwork source, or if the
  // lookup returns null. In each case the thumbnail shows the title's initial.
  if (session.artwork && artwork_) image = artwork_->uri(*session.artwork);
  std::string when = format::short_date(session.date, language() != resources::kEnglish) +
                     " \u00b7 " + session.time_range;
  // Whole minutes only, so 3599 seconds count as 59. The result is capped before narrowing to 32
  // bits, so a huge duration saturates instead of wrapping to a small one.
  std::uint64_t minutes = session.duration_secs / 60;
  std::string duration = format::duration_label(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(minutes, 0xFFFFFFFFu)), language());
  ui::Element row = look::row(10);
  row.id("stage-session-" + session.id)
      .label(session.title + " \u00b7 " + when + " \u00b7 " + duration);
  row.style([](Style& s) { s.height = ui::px(46); });
  ui::Element thumb = ui::div().style([&](Style& s) {
    look::fixed(s);
    s.width = s.height = ui::px(30);
    s.radius = ui::Corners::all(ui::px(8));
    s.overflow_x = s.overflow_y = ui::Overflow::Hidden;
    s.display = ui::Display::Flex;
    s.align_items = ui::Align::Center;
    s.justify = ui::Justify::Center;
    s.background = c("surfaceOverlay");
  });
  if (image)
    thumb.child(ui::image(image).style([](Style& s) {
      s.width = s.height = ui::full();
      s.object_fit = ui::ObjectFit::Cover;
    }));
  else
    thumb.child(look::text_block(initial(session.title), 12, 600, c("textDim")));
  row.child(std::move(thumb));
  row.child(
      look::column()
          .style(look::fill_row)
          .child(look::text_block(session.title, 13, 500, std::nullopt, 18).style(look::one_line))
          .child(
              look::text_block(std::move(when), 11, 400, c("textDim"), 15).style(look::one_line)));
  row.child(look::text_block(std::move(duration), 13, 400, c("textDim")).style(look::fixed));
  return row;
}

// Builds one leaderboard row. The metric decides which figure is shown: zero means validated
// minutes with a unit, while other values mean steps with no unit.
ui::Element NativeUi::render_stage_standing(const model::LeaderboardEntry& entry,
                                            std::uint8_t metric) {
  using resources::PaletteName;
  PaletteName rank_color = entry.rank == 1   ? PaletteName("medalGold")
                           : entry.rank == 2 ? PaletteName("medalSilver")
                           : entry.rank == 3 ? PaletteName("medalBronze")
                                             : PaletteName("textDim");
  std::shared_ptr<const ui::RgbaImage> portrait, crest;
  // Without an artwork source both images stay null: the avatar call receives a null portrait and
  // the crest is left out of the detail line.
  if (artwork_) {
    portrait = artwork_->companion(entry.companion_content_id, entry.companion_species);
    crest = artwork_->rank(entry.tier);
  }
  std::string value, unit;
  if (metric != 0) {
    value = format::grouped(entry.steps);
  } else {
    value = format::grouped(format::whole_minutes(entry.validated_minutes));
    unit = t("native.minutesUnit");
  }
  // The user's own entry gets an extra marker after the name, used in both the accessible label
  // and the visible text. The tinted background further down depends on the same flag.
  std::string shown = entry.is_you ? entry.name + " \u00b7 " + t("native.you") : entry.name;
  ui::Element row = look::row(10);
  row.id("stage-standing-" + entry.puuid)
      .label("#" + std::to_string(entry.rank) + " " + shown + " \u00b7 " + value + " " + unit);
  ui::Color tint = c("tint");
  bool mine = entry.is_you;
  row.style([=](Style& s) {
    s.height = ui::px(50);
    s.padding.left = s.padding.right = ui::rem(0.5f);
    s.radius = ui::Corners::all(ui::px(12));
    if (mine) s.background = tint.scale_alpha(0.10f);
  });
  row.child(ui::div()
                .style([&](Style& s) {
                  look::fixed(s);
                  s.width = ui::px(22);
                  s.text.align = ui::TextAlign::Center;
                  s.text.family = "Bebas Neue";
                  s.text.size = ui::px(20);
                  s.text.line_height = ui::px(24);
                  s.text.color = c(rank_color);
                })
                .child(std::to_string(entry.rank)));
  row.child(avatar("stage-" + entry.puuid, entry.name, entry.companion_species, portrait,
                   language(), dark()));
  ui::Element detail = look::row(0.25f * look::kRem);
  if (crest)
    detail.child(ui::image(crest).style([](Style& s) {
      look::fixed(s);
      s.width = s.height = ui::px(14);
      s.object_fit = ui::ObjectFit::Contain;
    }));
  detail.child(look::text_block(entry.rank_label, 11, 400, c("textDim"), 15).style([](Style& s) {
    look::fill_row(s);
    look::one_line(s);
  }));
  row.child(
      look::column()
          .style(look::fill_row)
          .child(
              look::text_block(std::move(shown), 13, 500, std::nullopt, 18).style(look::one_line))
          .child(std::move(detail)));
  ui::Element figure = look::row(0.25f * look::kRem, ui::Align::End).style(look::fixed);
  figure.child(look::text_block(std::move(value), 14, 600, std::nullopt, 18));
  // Steps leave the unit empty, and skipping the child avoids an empty text block beside the
  // figure.
  if (!unit.empty()) figure.child(look::text_block(std::move(unit), 11, 400, c("textDim"), 17));
  row.child(std::move(figure));
  return row;
}

// Shows a live value if there is one and the status text otherwise, in the same place. The value
// is set at 20 px and the status at 13 px and dimmed, but both keep a 26 px line, so the tile does
// not change height as readings come and go.
ui::Element NativeUi::render_stage_instrument(std::string id, std::string label, std::string status,
                                              std::optional<std::string> value) {
  bool has_value = value.has_value();
  std::string shown = has_value ? std::move(*value) : std::move(status);
  ui::Color fill = c("backgroundDim"), edge = c("separator"), dim = c("textDim");
  // Taken before id is moved into the tile, as the inner element needs its own id derived from it.
  std::string status_id = id + "-status";
  ui::Element tile = ui::div();
  tile.id(std::move(id)).label(label);
  tile.style([=](Style& s) {
    look::fixed(s);
    s.width = ui::px(200);
    s.padding.top = s.padding.bottom = ui::rem(0.75f);
    s.padding.left = s.padding.right = ui::rem(1);
    s.radius = ui::Corners::all(ui::px(14));
    look::border(s, edge);
    s.background = fill.scale_alpha(0.72f);
  });
  tile.child(look::text_block(std::move(label), 11, 500, dim));
  tile.child(ui::div()
                 .id(std::move(status_id))
                 .label(shown)
                 .style([=](Style& s) {
                   look::one_line(s);
                   s.margin.top = ui::rem(0.25f);
                   s.text.line_height = ui::px(26);
                   s.text.size = ui::px(has_value ? 20 : 13);
                   s.text.weight = has_value ? 600 : 500;
                   if (!has_value) s.text.color = dim;
                 })
                 .child(std::move(shown)));
  return tile;
}

// Builds the main status block from the top down: state and title, the running clock, guidance or
// storage notices, control buttons, then the device tiles. The clock needs a session, while the
// notices and the resume button follow the status tone, so several of these parts can appear
// together.
ui::Element NativeUi::render_stage_hero(float width, float height) {
  bool dark = this->dark();
  // The same 800 px limit is used in render_stage for the week section; keep the two equal so that
  // both parts switch layout at the same height.
  bool compact = height < 800.0f;
  float spacing = compact ? 12 : 22;
  GameStatus status = game_status(model_);
  const auto& session = model_.active_session;
  ui::Element hero = look::column();
  hero.id("game-status").label(t("native.localPlaytime"));
  hero.style([](Style& s) {
    s.grow = 1;
    s.shrink = 0;
    s.justify = ui::Justify::Center;
    s.padding.bottom = ui::rem(1);
  });
  using resources::PaletteName;
  // Tones without a colour of their own fall through to the inactive tint.
  PaletteName dot = status.tone == StatusTone::Playing ? PaletteName("success")
                    : status.tone == StatusTone::Paused || status.tone == StatusTone::NotIdentified
                        ? PaletteName("warning")
                    : status.tone == StatusTone::StorageAttention ? PaletteName("error")
                                                                  : PaletteName("tintInactive");
  ui::Element eyebrow = look::row(0.5f * look::kRem);
  eyebrow.child(status_dot(dot, dark));
  eyebrow.child(look::text_block(t(session ? "native.playingNow" : "native.localPlaytime"), 12, 500,
                                 c("textDim")));
  eyebrow.child(report_button(22, 12, "border", true));
  hero.child(std::move(eyebrow));

  ui::Element title_row = look::row(0.75f * look::kRem);
  title_row.style([](Style& s) { s.margin.top = ui::rem(0.75f); });
  // The nested check covers a lookup that returns no image. The title then stands alone, without a
  // placeholder.
  if (session && session->artwork && artwork_) {
    if (auto image = artwork_->uri(*session->artwork))
      title_row.child(ui::image(image).style([](Style& s) {
        look::fixed(s);
        s.width = s.height = ui::px(40);
        s.radius = ui::Corners::all(ui::px(10));
        s.object_fit = ui::ObjectFit::Cover;
      }));
  }
  bool playing = session.has_value();
  title_row.child(ui::div()
                      .id("automatic-status-label")
                      .label(status.title)
                      .style([playing](Style& s) {
                        // A zero minimum width lets a long title shrink beside the artwork instead
                        // of pushing the row wider; it is then cut after two lines.
                        s.min_width = ui::px(0);
                        s.shrink = 1;
                        s.overflow_x = s.overflow_y = ui::Overflow::Hidden;
                        s.text.line_clamp = 2;
                        s.text.weight = 600;
                        // While a session is shown the title drops from 48 to 30 px, leaving the
                        // clock below as the largest text.
                        s.text.size = ui::px(playing ? 30 : 48);
                        s.text.line_height = ui::px(playing ? 38 : 56);
                      })
                      .child(status.title));
  hero.child(std::move(title_row));
  if (session) {
    // The digit cells rendered by clock_ use a width stored there separately. It has to come from
    // clock_digit_width with the same dimensions, or the glyphs no longer fit their cells.
    float size = stage::clock_font_size(width, height);
    hero.child(ui::div()
                   .id("session-elapsed")
                   .style([size](Style& s) {
                     s.margin.top = ui::rem(0.25f);
                     s.text.family = "Bebas Neue";
                     s.text.size = ui::px(size);
                     s.text.line_height = ui::px(std::round(size * 0.98f));
                     s.text.white_space = ui::WhiteSpace::NoWrap;
                   })
                   .child(clock_->render()));
  }
  if (status.guidance_key) {
    std::string guidance = t(*status.guidance_key);
    hero.child(look::text_block(guidance, 14, 400, c("textDim"), 21)
                   .id("automatic-status-detail")
                   .label(guidance)
                   .style([](Style& s) { s.max_width = ui::px(520); }));
  }
  if (status.tone == StatusTone::StorageAttention)
    hero.child(ui::div()
                   .style([](Style& s) { s.max_width = ui::px(520); })
                   .child(notice("tracker-error", t("native.trackerUnavailableBody"), true, dark)));
  // Gives the stop and resume buttons the same height, padding and top margin. Spacing is captured
  // by value: 12 px in the compact layout and 22 otherwise.
  auto control_box = [spacing](ui::Element button) {
    button.style([](Style& s) {
      s.height = ui::px(36);
      s.padding.left = s.padding.right = ui::rem(1);
    });
    return look::row()
        .style([spacing](Style& s) { s.margin.top = ui::px(spacing); })
        .child(std::move(button));
  };
  // The stop action carries the session id, so a session without one is displayed but gets no stop
  // button.
  if (session && session->id)
    hero.child(
        control_box(host_button("stop-session", t("native.stopTracking"), host_,
                                model::HostAction::StopSession{*session->id},
                                ButtonStyle::Secondary, status.controls_disabled, 15, dark)));
  if (status.tone == StatusTone::Paused)
    hero.child(control_box(host_button("resume-tracking", t("native.resumeTracking"), host_,
                                       model::HostAction::ResumeTracking{}, ButtonStyle::Primary,
                                       status.controls_disabled, 15, dark)));
  const auto& hr = model_.heart_rate;
  const auto& wp = model_.walking_pad;
  std::optional<std::string> bpm, steps;
  // Needs both a live device and a reading. A number left over from another phase is ignored, and
  // the tile falls back to the phase's status text.
  if (hr.phase == model::DevicePhase::Live && hr.bpm)
    bpm = t("desktop.heartRateBpm", {{"bpm", std::to_string(*hr.bpm)}});
  if (wp.phase == model::DevicePhase::Live && wp.steps)
    steps = t("desktop.walkingPadStepCount", {{"steps", format::grouped(*wp.steps)}});
  hero.child(look::row(0.75f * look::kRem)
                 .style([spacing](Style& s) {
                   s.margin.top = ui::px(spacing);
                   // Lets the second tile move to a new line when two 200 px tiles do not fit side
                   // by side.
                   s.wrap = ui::FlexWrap::Wrap;
                 })
                 .child(render_stage_instrument("home-heart-rate", t("desktop.heartRate"),
                                                t(device_status_key(Device::HeartRate, hr.phase)),
                                                std::move(bpm)))
                 .child(render_stage_instrument("home-walking-pad", t("desktop.walkingPadSteps"),
                                                t(device_status_key(Device::WalkingPad, wp.phase)),
                                                std::move(steps))));
  return hero;
}

// Builds the week section: heading, one row per day, an optional failure line, then the hour axis.
// An empty week returns early with a message, so the later parts can rely on at least one day.
ui::Element NativeUi::render_stage_week(bool compact) {
  bool dark = this->dark();
  const auto& week = model_.week;
  // Summed in 64 bits and capped before the cast below, so a large total saturates rather than
  // wraps. A total of zero produces no summary.
  std::uint64_t total = 0;
  for (const auto& d : week) total += d.play_minutes;
  std::optional<std::string> summary;
  if (total > 0)
    summary =
        t("native.lastSevenDays",
          {{"duration", format::duration_label(
                            static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu)),
                            language())}});
  std::optional<std::string> subtitle;
  // The compact layout has no footer, so its note moves into the subtitle, followed by the summary
  // if there is one. The taller layout puts only the summary here and adds the note at the end of
  // the section.
  if (!week.empty()) {
    if (compact)
      subtitle = t("native.noWeek") + (summary ? " \u00b7 " + *summary : std::string());
    else
      subtitle = summary;
  }
  ui::Color edge = c("separator");
  ui::Element section = look::column();
  section.id("stage-week").label(t("native.dayActivity"));
  section.style([=](Style& s) {
    look::fixed(s);
    s.border_widths.top = 1;
    s.border_color = edge;
    s.padding.top = ui::px(compact ? 14 : 20);
  });
  section.child(stage::panel_heading(t("native.thisWeek"), std::move(subtitle), dark));
  if (week.empty()) {
    section.child(stage::panel_message(t("native.emptyWeek"), dark));
    return section;
  }
  ui::Element days = look::column();
  days.id("stage-week-days").style([](Style& s) { s.margin.top = ui::rem(0.75f); });
  // The widths 44 and 84 must match the two spacers in the axis row below, which also uses the
  // same 0.75 rem spacing as the day rows.
  for (std::size_t i = 0; i < week.size(); ++i)
    days.child(render_stage_day(i, week[i], compact, 44, 84));
  section.child(std::move(days));
  // Workouts load separately from the week, so their failure adds a line with a retry button under
  // the days instead of replacing them. It is left out when the account status already says the
  // service is unavailable.
  if (const std::string* failure =
          model_.workouts.is(model::LoadKind::Failed) ? model_.workouts.text() : nullptr;
      failure && model_.account.status != model::AccountStatus::ServiceUnavailable) {
    section.child(look::row(0.75f * look::kRem)
                      .style([](Style& s) { s.margin.top = ui::rem(0.25f); })
                      .child(look::text_block(*failure, 11, 400, c("textDim")).style([](Style& s) {
                        look::fill_row(s);
                        look::one_line(s);
                      }))
                      .child(stage_retry("stage-week-retry", t("native.thisWeek"))));
  }
  ui::Element axis = look::row(0.75f * look::kRem);
  axis.id("stage-week-axis").style([&](Style& s) {
    s.margin.top = ui::rem(0.25f);
    s.text.size = ui::px(10);
    s.text.color = c("textDim");
  });
  axis.child(ui::div().style([](Style& s) {
    look::fixed(s);
    s.width = ui::px(44);
  }));
  ui::Element marks = look::row().style([](Style& s) {
    look::fill_row(s);
    // Spreads the five labels from edge to edge, with "00" starting at the track's left end and
    // "24" finishing at its right.
    s.justify = ui::Justify::SpaceBetween;
  });
  for (const char* h : {"00", "06", "12", "18", "24"}) marks.child(ui::text(h));
  axis.child(std::move(marks));
  axis.child(ui::div().style([](Style& s) {
    look::fixed(s);
    s.width = ui::px(84);
  }));
  section.child(std::move(axis));
  if (!compact)
    section.child(look::text_block(t("native.noWeek"), 11, 400, c("textDim")).style([](Style& s) {
      s.margin.top = ui::rem(0.75f);
    }));
  return section;
}

// Shows the ranking, an empty message, or a status text with an optional retry. A loaded board
// with no entries is treated the same as the Empty state.
ui::Element NativeUi::render_stage_standings() {
  bool dark = this->dark();
  ui::Element p = stage::panel(dark);
  p.id("stage-standings").label(t("desktop.navStandings")).style(look::fixed);
  p.child(stage::panel_heading(t("desktop.navStandings"), std::nullopt, dark));
  const auto& board = model_.leaderboard;
  const model::Leaderboard* ready = board.value();
  if (ready && !ready->entries.empty()) {
    ui::Element list = look::column();
    list.id("stage-standings-list").style([](Style& s) { s.margin.top = ui::rem(0.5f); });
    const auto& entries = ready->entries;
    // Takes the first five in the order the model supplies; nothing is sorted here.
    for (std::size_t i = 0; i < entries.size() && i < 5; ++i)
      list.child(render_stage_standing(entries[i], ready->metric));
    // The size check makes the iterator offset of five valid. The search starts after the rows
    // already drawn, so a user among the first five is not listed twice. A user in eighth place
    // appears as a sixth row below the separator.
    if (entries.size() > 5) {
      auto you = std::find_if(entries.begin() + 5, entries.end(),
                              [](const model::LeaderboardEntry& e) { return e.is_you; });
      if (you != entries.end()) {
        ui::Color edge = c("separator");
        list.child(ui::div().id("stage-standings-separator").style([edge](Style& s) {
          s.height = ui::px(1);
          s.background = edge;
          s.margin.top = s.margin.bottom = ui::rem(0.25f);
        }));
        list.child(render_stage_standing(*you, ready->metric));
      }
    }
    p.child(std::move(list));
  } else if (ready || board.is(model::LoadKind::Empty)) {
    p.child(stage::panel_message(t("desktop.noStandingsBody"), dark));
  } else {
    // Reached only without a value and outside the Empty state. The text is dereferenced
    // unchecked, so the remaining states must supply one.
    p.child(stage::panel_message(*board.text(), dark));
    // No retry is offered while a load is still running or while the service is reported
    // unavailable.
    if (!board.is(model::LoadKind::Loading) &&
        model_.account.status != model::AccountStatus::ServiceUnavailable)
      p.child(stage_retry("stage-standings-retry", t("desktop.navStandings")));
  }
  return p;
}

// Follows the same three-way choice as the standings, but lists at most four entries, in the
// model's order.
ui::Element NativeUi::render_stage_sessions() {
  bool dark = this->dark();
  ui::Element p = stage::panel(dark);
  p.id("stage-sessions").label(t("native.recentSessions")).style(look::fixed);
  p.child(stage::panel_heading(t("native.recentSessions"), std::nullopt, dark));
  const auto& sessions = model_.sessions;
  const auto* ready = sessions.value();
  if (ready && !ready->empty()) {
    ui::Element list = look::column();
    list.id("stage-sessions-list").style([](Style& s) { s.margin.top = ui::rem(0.5f); });
    for (std::size_t i = 0; i < ready->size() && i < 4; ++i)
      list.child(render_stage_session((*ready)[i]));
    p.child(std::move(list));
  } else if (ready || sessions.is(model::LoadKind::Empty)) {
    p.child(stage::panel_message(t("native.noGames"), dark));
  } else {
    p.child(stage::panel_message(*sessions.text(), dark));
    // Narrower than the standings check: only a failed load gets the button, and the account
    // status plays no part.
    if (sessions.is(model::LoadKind::Failed))
      p.child(stage_retry("stage-sessions-retry", t("native.recentSessions")));
  }
  return p;
}

// Assembles the stage: a flexible main column with the hero and week, and a fixed rail with
// standings and sessions. Each column has its own vertical scrolling, so a long rail does not move
// the main content.
ui::Element NativeUi::render_stage(float width, float height) {
  // Without a running application motion counts as reduced, so stage::enter returns its elements
  // unwrapped.
  bool reduce = ui::App::current() ? ui::App::current()->reduce_motion() : true;
  // Serves both as the frame's side padding and as the spacing between the two columns.
  float side = width >= 1280.0f ? 56 : 36;
  bool compact = height < 800.0f;
  ui::Element main = look::column();
  main.id("stage-main").style([](Style& s) {
    s.grow = 1;
    s.shrink = 1;
    // A zero basis and zero minimum width make the main column take what the 372 px rail leaves,
    // rather than size itself by its content.
    s.basis = ui::px(0);
    s.min_width = ui::px(0);
    s.height = ui::full();
    s.overflow_y = ui::Overflow::Scroll;
  });
  if (model_.notice)
    main.child(look::text_block(*model_.notice, 11, 400, c("textDim"), 16)
                   .id("global-notice")
                   .label(*model_.notice)
                   .style(look::fixed));
  // The indexes stagger the entrance: the hero starts at once, the standings after 50 ms, the week
  // and sessions together after 100 ms. The growth style is set on the result of enter, so it
  // applies whether or not a wrapper was added.
  main.child(stage::enter(render_stage_hero(width, height), "stage-enter-hero", 0, reduce, &window_)
                 .style([](Style& s) {
                   s.grow = 1;
                   s.shrink = 0;
                 }));
  main.child(stage::enter(render_stage_week(compact), "stage-enter-week", 2, reduce, &window_));
  ui::Element rail = look::column(look::kRem);
  rail.id("stage-rail").style([](Style& s) {
    look::fixed(s);
    s.width = ui::px(372);
    s.height = ui::full();
    s.overflow_y = ui::Overflow::Scroll;
  });
  rail.child(stage::enter(render_stage_standings(), "stage-enter-standings", 1, reduce, &window_));
  rail.child(stage::enter(render_stage_sessions(), "stage-enter-sessions", 2, reduce, &window_));
  ui::Element frame = look::row(side, ui::Align::Stretch);
  frame.style([side](Style& s) {
    s.width = ui::full();
    // Beyond 1520 px the frame stops widening, and the root's centred alignment splits the spare
    // space between both sides.
    s.max_width = ui::px(1520);
    s.height = ui::full();
    s.padding.left = s.padding.right = ui::px(side);
    s.padding.top = ui::rem(0.5f);
    s.padding.bottom = ui::px(32);
  });
  frame.child(std::move(main)).child(std::move(rail));
  ui::Element root = look::column();
  root.id("stage").label(t("native.overview"));
  root.style([](Style& s) {
    s.grow = 1;
    s.shrink = 1;
    s.basis = ui::px(0);
    s.width = ui::full();
    // Allows the root to be shorter than its content, so that overflow is left to the scrolling
    // columns inside.
    s.min_height = ui::px(0);
    s.align_items = ui::Align::Center;
  });
  root.child(std::move(frame));
  return root;
}

}  // namespace corvane::native_ui
