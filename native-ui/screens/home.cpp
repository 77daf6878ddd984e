// The compact home page and the game status both overview layouts share.
#include "native-ui/kit/palette.hpp"
#include "native-ui/resources/resources.hpp"
#include "native-ui/screens/look.hpp"
#include "native-ui/screens/native_ui.hpp"

namespace corvane::native_ui {

using model::AutomaticKind;
using ui::Style;

// Picks one status by precedence: a running session wins, then a tracker that has not reported
// yet, then a store that is not ready, and last the tracker's own kind. So a session that runs
// while the kind is Paused still gives Playing, and render_game_status then offers no resume
// button.
GameStatus game_status(const model::AppModel& m) {
  GameStatus s;
  const auto& automatic = m.automatic;
  // With no tracker state at all this is false; controls are held back just while a control
  // request is pending.
  s.controls_disabled = automatic && automatic->control_pending;
  auto set = [&](std::string title, StatusTone tone) {
    s.title = std::move(title);
    s.tone = tone;
  };
  model::Language language = m.preferences.language;
  if (m.active_session) {
    set(m.active_session->title, StatusTone::Playing);
  } else if (!automatic) {
    set(tr(language, "native.trackerConnecting"), StatusTone::Connecting);
  } else if (!automatic->store_ready) {
    set(tr(language, "native.storageAttention"), StatusTone::StorageAttention);
  } else {
    // Reached when there is no session, the tracker has reported and its store is ready. Kinds
    // without a case of their own fall to the default and read as ready to track, so a new kind
    // that should say something else needs its own case here.
    switch (automatic->kind) {
      case AutomaticKind::Identifying:
        set(tr(language, "native.trackerConnecting"), StatusTone::Connecting);
        break;
      case AutomaticKind::GameNotIdentified:
        set(tr(language, "native.gameNotIdentified"), StatusTone::NotIdentified);
        break;
      case AutomaticKind::Paused:
        set(tr(language, "native.trackingPausedTitle"), StatusTone::Paused);
        break;
      // The same title and tone as a store that is not ready, so both causes end in the same error
      // notice on the card.
      case AutomaticKind::StorageError:
        set(tr(language, "native.storageAttention"), StatusTone::StorageAttention);
        break;
      default:
        set(tr(language, "native.readyToTrack"), StatusTone::Ready);
        break;
    }
  }
  // Guidance follows the tone rather than the tracker kind, so each route to a tone gets the same
  // hint. Connecting, Paused and StorageAttention leave the key empty, and the card then draws no
  // detail line.
  switch (s.tone) {
    case StatusTone::Playing:
      s.guidance_key = "native.phoneSessionSync";
      break;
    case StatusTone::Ready:
      s.guidance_key = "native.launchGameNext";
      break;
    case StatusTone::NotIdentified:
      s.guidance_key = "native.gameNotIdentifiedDetail";
      break;
    default:
      break;
  }
  return s;
}

ui::Element NativeUi::report_button(float size, float font, resources::PaletteName edge,
                                    bool margin) {
  // The Link button supplies the click, keyboard and accessibility handling; the styling below
  // then reshapes it into a small bordered "?" badge. The visible text is just "?", so the label
  // set afterwards carries the words that describe it.
  ui::Element button = local_button("home-game-recognition", "?", ButtonStyle::Link, false, 20,
                                    dark(), [](NativeUi& v) { v.open_problem_report(); });
  button.label(t("native.reportProblem"));
  // The colours are looked up here and copied into the style callback, which has no access to the
  // view.
  ui::Color edge_color = c(edge), dim = c("textDim"), clear = c("transparent");
  button.style([=](Style& s) {
    look::fixed(s);
    s.width = s.height = ui::px(size);
    s.padding.left = s.padding.right = ui::px(0);
    s.radius = ui::Corners::all(ui::px(9999));
    s.text.size = ui::px(font);
    s.text.weight = 500;
    s.text.color = dim;
    s.background = clear;
    s.border_color = edge_color;
    if (margin) s.margin.left = ui::rem(0.25f);
  });
  return button;
}

// Builds the card from the status that game_status derives, adding the clock and buttons from the
// session itself. The optional parts are appended in reading order: title, elapsed time, action
// button, guidance, storage notice.
ui::Element NativeUi::render_game_status() {
  bool dark = this->dark();
  GameStatus status = game_status(model_);
  const auto& session = model_.active_session;
  auto card = [&](ui::Element el) {
    return el.style([&](Style& s) {
      s.padding = ui::Edges<ui::Length>::all(ui::rem(0.75f));
      s.radius = ui::Corners::all(ui::rem(0.75f));
      look::border(s, c("separator"));
      s.background = c("backgroundDim");
    });
  };
  ui::Element box = card(look::column());
  box.id("game-status").label(t("native.localPlaytime"));
  box.child(look::row(0.5f * look::kRem)
                .child(look::text_block(navigation_icon("now"), 15, 400, c("tint"))
                           .id("tracking-brand-mark")
                           .style([](Style& s) {
                             s.text.family = std::string(resources::kIconFontFamily);
                           }))
                .child(look::text_block(t("native.localPlaytime"), 11, 500, c("textDim"))
                           .style(look::fill_row))
                .child(report_button(24, 13, "separator", false)));
  // Wrapping lets the stop or resume button drop under the title when the card is too narrow to
  // hold both side by side.
  ui::Element title_row = look::row(0.5f * look::kRem);
  title_row.style([](Style& s) {
    s.margin.top = ui::rem(0.5f);
    s.wrap = ui::FlexWrap::Wrap;
  });
  bool playing = session.has_value();
  ui::Element title_col = look::column().style(look::fill_row);
  // A game title is set at 18 px on 24 px lines; the other statuses use 15 px on 20 px lines. The
  // label repeats the title for accessibility.
  title_col.child(
      look::text_block(status.title, playing ? 18 : 15, 600, std::nullopt, playing ? 24 : 20)
          .id("automatic-status-label")
          .label(status.title));
  // The elapsed time comes from clock_, which sync_session_clock feeds with the same session, so
  // the model and the clock have to be updated together before a redraw.
  if (playing)
    title_col.child(ui::div()
                        .id("session-elapsed")
                        .style([&](Style& s) {
                          s.margin.top = ui::rem(0.25f);
                          s.text.size = ui::px(26);
                          s.text.line_height = ui::px(32);
                          s.text.weight = 500;
                          s.text.color = link_color(dark);
                        })
                        .child(clock_->render()));
  title_row.child(std::move(title_col));
  auto small = [](ui::Element b) {
    return b.style([](Style& s) {
      s.text.size = ui::px(12);
      s.padding.left = s.padding.right = ui::rem(0.75f);
    });
  };
  // Stopping needs the session's id for the host request. A session without one still shows its
  // title and clock, but no stop button.
  if (session && session->id)
    title_row.child(small(host_button("stop-session", t("native.stopTracking"), host_,
                                      model::HostAction::StopSession{*session->id},
                                      ButtonStyle::Secondary, status.controls_disabled, 15, dark)));
  // game_status gives Paused just when there is no session, so this button and the stop button
  // cannot appear together.
  if (status.tone == StatusTone::Paused)
    title_row.child(small(host_button("resume-tracking", t("native.resumeTracking"), host_,
                                      model::HostAction::ResumeTracking{}, ButtonStyle::Secondary,
                                      status.controls_disabled, 15, dark)));
  box.child(std::move(title_row));
  if (status.guidance_key) {
    std::string guidance = t(*status.guidance_key);
    box.child(look::text_block(guidance, 11, 400, c("textDim"), 16)
                  .id("automatic-status-detail")
                  .label(guidance)
                  .style([](Style& s) { s.margin.top = ui::rem(0.25f); }));
  }
  // This tone has no guidance key, so the notice takes the place of the detail line.
  if (status.tone == StatusTone::StorageAttention)
    box.child(notice("tracker-error", t("native.trackerUnavailableBody"), true, dark));
  return box;
}

ui::Element NativeUi::render_home() {
  ui::Element page = look::column(0.75f * look::kRem);
  page.style([](Style& s) { s.width = ui::full(); });
  page.child(render_game_status());
  // Makes one device card: name and status on the left, and the reading on the right when there is
  // one. The status text's id is built from the row's id, so "home-heart-rate" yields
  // "home-heart-rate-status".
  auto device_row = [&](std::string id, std::string label, std::string status,
                        std::optional<std::string> value, std::string value_id) {
    ui::Element row = look::row(0.75f * look::kRem);
    // Both strings are still needed below, the id for the status text and the label for the
    // caption, so they are moved from no earlier than their last use.
    row.id(id).label(label);
    row.style([&](Style& s) {
      s.justify = ui::Justify::SpaceBetween;
      s.padding = ui::Edges<ui::Length>::all(ui::rem(0.75f));
      s.radius = ui::Corners::all(ui::rem(0.75f));
      look::border(s, c("separator"));
      s.background = c("backgroundDim");
    });
    row.child(look::column(0.25f * look::kRem)
                  .style(look::fill_row)
                  .child(look::text_block(std::move(label), 11, 500, c("textDim")))
                  .child(look::text_block(status, 13, 500).id(id + "-status").label(status)));
    // Without a reading the right side is left out altogether instead of showing a zero or a dash.
    // The fixed style keeps the number from being squeezed by a long status text.
    if (value)
      row.child(look::text_block(*value, 22, 600, link_color(dark()))
                    .id(std::move(value_id))
                    .label(*value)
                    .style(look::fixed));
    return row;
  };
  const auto& hr = model_.heart_rate;
  const auto& wp = model_.walking_pad;
  std::optional<std::string> bpm, steps;
  // A reading is shown just while the device is live, so a value left in the model after a
  // disconnect does not pass for a current one. The test is for presence: a live count of 0 steps
  // is still displayed.
  if (hr.phase == model::DevicePhase::Live && hr.bpm)
    bpm = t("desktop.heartRateBpm", {{"bpm", std::to_string(*hr.bpm)}});
  if (wp.phase == model::DevicePhase::Live && wp.steps)
    steps = t("desktop.walkingPadStepCount", {{"steps", std::to_string(*wp.steps)}});
  page.child(device_row("home-heart-rate", t("desktop.heartRate"),
                        t(device_status_key(Device::HeartRate, hr.phase)), std::move(bpm),
                        "home-heart-rate-bpm"));
  page.child(device_row("home-walking-pad", t("desktop.walkingPadSteps"),
                        t(device_status_key(Device::WalkingPad, wp.phase)), std::move(steps),
                        "home-walking-pad-steps"));
  return page;
}

}  // namespace corvane::native_ui
