/*
 * Builds the tray icon with its menu and turns a chosen item into a shell event or an app action.
 * Creation labels the items, recolours the bundled glyph and gives the platform tray a callback
 * that passes the chosen item's id to handle_choice. Later changes of language, theme or update
 * state are applied to the same icon by item id, so building, routing and relabelling must agree
 * on the ids. The tray keeps the last language, theme, policy and update status, and the label and
 * enabled state of the update item are worked out again from these.
 */
#include "native-app/shell/tray_menu.hpp"

#include <png.h>

#include "native-app/shell/actions.hpp"
#include "native-app/shell/launch.hpp"
#include "native-ui/resources/resources.hpp"
#include "platform/ui/app.hpp"
#include "platform/ui/tray.hpp"

namespace corvane::shell::tray {

namespace {

// 44 x 44, black, the glyph (a ring crossed by a pulse line) in the alpha channel.
const std::uint8_t kIconPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x2c, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1e, 0x84, 0x5a,
    0x01, 0x00, 0x00, 0x00, 0xc7, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0x98, 0xd1, 0x11, 0xc0,
    0x20, 0x08, 0x43, 0xbb, 0xff, 0xd2, 0xe9, 0x04, 0xbd, 0xb6, 0x90, 0x04, 0x53, 0xcb, 0x9d, 0x9f,
    0xca, 0x13, 0x41, 0x23, 0xc7, 0xf1, 0x5b, 0x8e, 0xe1, 0x66, 0x2c, 0x0f, 0xb8, 0xcc, 0x06, 0x40,
    0x1e, 0x51, 0xb0, 0x32, 0x68, 0x86, 0x53, 0x1b, 0xb8, 0xc2, 0x81, 0x0c, 0x5a, 0x7d, 0x84, 0xd4,
    0xf5, 0x5d, 0xf9, 0x46, 0xf3, 0xe3, 0xac, 0xe8, 0xb6, 0xaf, 0x6a, 0x51, 0x8d, 0x40, 0x57, 0x27,
    0x62, 0x2a, 0xd2, 0xd5, 0xa3, 0x81, 0x28, 0x3d, 0x64, 0xd1, 0xc5, 0x44, 0x3e, 0x77, 0xa3, 0x6b,
    0x8f, 0xf2, 0x16, 0xc0, 0x98, 0xca, 0x63, 0x56, 0xb1, 0xd9, 0xa0, 0x59, 0xc5, 0x36, 0x06, 0x5c,
    0x95, 0x86, 0x2c, 0xe5, 0x66, 0x03, 0x56, 0x69, 0x6a, 0xcd, 0xae, 0x1f, 0x44, 0x39, 0x0a, 0x18,
    0x4a, 0xe0, 0x6e, 0xc1, 0x74, 0x9f, 0x6f, 0x2b, 0xf0, 0xd5, 0x75, 0x87, 0x55, 0xee, 0xe2, 0x27,
    0x0f, 0x0a, 0x1d, 0x76, 0x7b, 0xe0, 0x8e, 0x92, 0x2b, 0x03, 0x33, 0x7f, 0x11, 0x32, 0x11, 0xaf,
    0x00, 0x96, 0x09, 0x78, 0x76, 0x94, 0xbb, 0xb0, 0xf2, 0x7f, 0x5d, 0xdc, 0xcf, 0x79, 0x0c, 0x36,
    0xb2, 0x91, 0x12, 0xd7, 0xaa, 0x8a, 0x6c, 0x06, 0xbe, 0x51, 0x59, 0x8e, 0x35, 0x6c, 0xe2, 0xfb,
    0x53, 0x5d, 0x78, 0x9b, 0xc5, 0x80, 0x56, 0x37, 0xf0, 0x5b, 0x84, 0x9d, 0x6f, 0xd2, 0x35, 0xe7,
    0xe4, 0x30, 0x04, 0xac, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};

// Gives the translation of `key`, or the caller's English `fallback` when the lookup yields no
// text, so a menu item still gets a label. The fallback comes with its values already filled in;
// `params` serve the translation only.
std::string text_or(model::Language language, std::string_view key, std::string fallback,
                    std::initializer_list<resources::Param> params = {}) {
  auto text = resources::translate(language, key, params).into_text();
  return text ? std::move(*text) : std::move(fallback);
}

// The one mapping between a policy and its item id: create builds the items with it, handle_choice
// searches it backwards and set_update_state ticks by it. Each policy needs an id of its own, or a
// choice would select the wrong one.
const char* policy_item(UpdatePolicy policy) {
  switch (policy) {
    case UpdatePolicy::Manual:
      return kManual;
    case UpdatePolicy::AskFirst:
      return kAskFirst;
    case UpdatePolicy::Automatic:
      return kAutomatic;
    case UpdatePolicy::Never:
      return kNever;
  }
  // Reached only by a value outside the four cases above.
  return kManual;
}

// The order matters: create pairs this array by index with its own array of labels, so index 1 is
// AskFirst and "Ask first".
constexpr UpdatePolicy kPolicies[] = {UpdatePolicy::Manual, UpdatePolicy::AskFirst,
                                      UpdatePolicy::Automatic, UpdatePolicy::Never};

}  // namespace

// The Open label comes first and the Quit label second; callers unpack the pair by position.
std::pair<std::string, std::string> menu_labels(std::string_view display_name,
                                                model::Language language) {
  const std::string name(display_name);
  return {text_or(language, "native.trayOpen", "Open " + name, {{"name", name}}),
          text_or(language, "native.trayQuit", "Quit " + name, {{"name", name}})};
}

std::string about_label(std::string_view display_name, model::Language language) {
  const std::string name(display_name);
  return text_or(language, "native.menuAbout", "About " + name, {{"name", name}});
}

// The label of the update item and whether it can be chosen. Steps that run by themselves
// (checking, downloading, restarting) are shown disabled, those waiting for the person enabled.
// Empty means the status has no label of its own, and refresh_update_status then shows the plain
// check label.
std::optional<std::pair<std::string, bool>> update_item(const updates::Status& status,
                                                        model::Language language) {
  using K = updates::Status::Kind;
  switch (status.kind) {
    case K::Checking:
      return std::pair{text_or(language, "native.updateCheckingTray", "Checking for Updates…"),
                       false};
    case K::Available:
      return std::pair{text_or(language, "native.updateDownloadTray", "Download Update"), true};
    case K::Downloading: {
      // The number goes into both texts: 42 gives "Downloading update… 42%" as the fallback and
      // "42" as the translation's parameter.
      const std::string percent = std::to_string(status.percent);
      return std::pair{text_or(language, "native.updateDownloadingTray",
                               "Downloading update… " + percent + "%", {{"percent", percent}}),
                       false};
    }
    case K::Downloaded:
    case K::Deferred:
      return std::pair{text_or(language, "native.updateInstallTray", "Install Update"), true};
    case K::Restarting:
      return std::pair{text_or(language, "native.updateRestartingTray", "Restarting to Update…"),
                       false};
    default:
      return std::nullopt;
  }
}

// Routes by id alone. An id that matches no item or policy falls out of the loop at the end and
// does nothing.
void handle_choice(const ShellSender& sender, std::string_view id) {
  if (id == kOpen) return try_send(sender, ShellEvent::open());
  if (id == kAbout) {
    // With no current app the choice is dropped. Otherwise the action is posted to the app, and
    // the task holds a plain pointer, so the app must still exist when it runs.
    if (ui::App* app = ui::App::current()) {
      app->post([app] { app->dispatch_global_action(actions::kAbout); });
    }
    return;
  }
  // The item keeps this id while its label changes, so "Download Update" and "Install Update" send
  // this same event too.
  if (id == kCheck) return try_send(sender, ShellEvent{ShellEvent::Kind::CheckForUpdates});
  if (id == kQuit) return send_quit(sender);
  for (UpdatePolicy p : kPolicies) {
    if (id == policy_item(p)) return try_send(sender, ShellEvent::set_policy(p));
  }
}

// Decodes in libpng's two steps: the first reads the header, the second fills the buffer. Each
// early return between them frees the image itself; the finishing call releases it on its own.
std::expected<Pixels, std::string> decode_icon(std::span<const std::uint8_t> png) {
  png_image image{};
  // libpng refuses the image unless the version is set before the first call.
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    // Copied before the image is released, since the message lives inside it.
    std::string error = image.message;
    png_image_free(&image);
    return std::unexpected(error);
  }
  // RGB is expanded with an opaque alpha; grey images are not an icon of ours.
  if ((image.format & PNG_FORMAT_FLAG_COLOR) == 0) {
    png_image_free(&image);
    return std::unexpected("The bundled tray icon must contain RGB pixels.");
  }
  // Asks libpng to convert whatever it found to four 8-bit channels, which the size below and
  // icon_for's steps of four rely on.
  image.format = PNG_FORMAT_RGBA;
  // For a 44 x 44 image a row is 176 bytes and the whole 7744. Both products are checked, so the
  // buffer can't come out smaller than what libpng writes.
  std::size_t row = 0, size = 0;
  if (__builtin_mul_overflow(std::size_t{image.width}, 4, &row) ||
      __builtin_mul_overflow(row, std::size_t{image.height}, &size)) {
    png_image_free(&image);
    return std::unexpected("Invalid icon size");
  }
  Pixels pixels{image.width, image.height, std::vector<std::uint8_t>(size)};
  // A row stride of 0 means rows packed without padding, which matches the computed size.
  if (png_image_finish_read(&image, nullptr, pixels.rgba.data(), 0, nullptr) == 0) {
    std::string error = image.message;
    png_image_free(&image);
    return std::unexpected(error);
  }
  return pixels;
}

// The glyph's shape is in the alpha channel, so only the three colour bytes are replaced: white
// for dark, black otherwise.
std::expected<Pixels, std::string> icon_for(bool dark) {
  auto pixels = decode_icon(kIconPng);
  if (!pixels) return pixels;
  const std::uint8_t ink = dark ? 0xff : 0x00;
  // Adding 3 to the index, rather than taking it from the size, keeps the unsigned comparison
  // right for an empty buffer.
  for (std::size_t i = 0; i + 3 < pixels->rgba.size(); i += 4) {
    pixels->rgba[i] = pixels->rgba[i + 1] = pixels->rgba[i + 2] = ink;
  }
  return pixels;
}

// Fails with a message when the icon can't be decoded or the platform tray can't be built. The
// callback holds its own copy of the sender, so it doesn't depend on this call's argument.
std::expected<std::unique_ptr<Tray>, std::string> Tray::create(
    ShellSender sender, std::string_view app_id, std::string display_name, model::Language language,
    bool updates_configured, UpdatePolicy policy, bool dark) {
  auto [open, quit] = menu_labels(display_name, language);
  std::vector<ui::TrayItem> menu{ui::TrayItem::action(kOpen, open),
                                 ui::TrayItem::action(kAbout, about_label(display_name, language))};
  // The update items exist only in this case, which is why later updates test the same flag before
  // touching them.
  if (updates_configured) {
    std::vector<ui::TrayItem> updates{ui::TrayItem::action(kCheck, "Check for Updates")};
    const char* labels[] = {"Manual", "Ask first", "Automatic", "Never"};
    for (std::size_t i = 0; i < 4; ++i) {
      updates.push_back(
          ui::TrayItem::check(policy_item(kPolicies[i]), labels[i], kPolicies[i] == policy));
    }
    menu.push_back(ui::TrayItem::submenu("Updates", std::move(updates)));
  }
  menu.push_back(ui::TrayItem::action(kQuit, quit));

  auto pixels = icon_for(dark);
  if (!pixels) return std::unexpected(pixels.error());
  // The installed identity shows the one icon id the desktop knows it by.
  const std::string icon_id =
      app_id == kBundleIdentifier ? std::string(kIconId) : std::string(app_id);
  ui::TrayIcon icon{pixels->width, pixels->height, std::move(pixels->rgba), true};
  // A left click opens the window, as the Open item does.
  auto built = ui::Tray::create(
      icon_id, display_name, icon, menu,
      [sender](std::string_view id) { handle_choice(sender, id); }, kOpen);
  if (!built) return std::unexpected(built.error());
  std::unique_ptr<Tray> tray(new Tray());
  tray->icon_ = std::move(*built);
  // Moved only now, as the labels and the platform tray above still needed the name.
  tray->app_name_ = std::move(display_name);
  tray->updates_configured_ = updates_configured;
  tray->language_ = language;
  tray->dark_ = dark;
  tray->policy_ = policy;
  // Comes last because it reads the fields set above; it replaces the plain check label with the
  // one for the language and status.
  tray->refresh_update_status();
  return tray;
}

Tray::~Tray() = default;

void Tray::refresh_update_status() {
  if (!updates_configured_) return;
  // The Never policy disables the item whatever the status: an available update still reads
  // "Download Update" but can't be chosen.
  const bool never = policy_ == UpdatePolicy::Never;
  auto item = update_item(status_, language_);
  if (!item) {
    icon_->set_label(kCheck, text_or(language_, "native.updateCheckTray", "Check for Updates"));
    icon_->set_enabled(kCheck, !never);
  } else {
    icon_->set_label(kCheck, item->first);
    icon_->set_enabled(kCheck, item->second && !never);
  }
}

void Tray::set_language(model::Language language) {
  if (language == language_) return;
  auto [open, quit] = menu_labels(app_name_, language);
  icon_->set_label(kOpen, open);
  icon_->set_label(kAbout, about_label(app_name_, language));
  icon_->set_label(kQuit, quit);
  // Stored before the refresh, which reads it to label the update item.
  language_ = language;
  refresh_update_status();
}

void Tray::set_dark(bool dark) {
  if (dark == dark_) return;
  auto pixels = icon_for(dark);
  if (!pixels) return;
  // The new theme is remembered only once the icon was accepted, so after a failure the next call
  // with the same value tries again.
  if (icon_->set_icon({pixels->width, pixels->height, std::move(pixels->rgba), true})) dark_ = dark;
}

void Tray::set_update_state(const updates::Status& status, UpdatePolicy policy) {
  status_ = status;
  policy_ = policy;
  if (updates_configured_) {
    // Sets each of the four, not just the new one, so the previous policy loses its tick.
    for (UpdatePolicy p : kPolicies) icon_->set_checked(policy_item(p), p == policy);
  }
  refresh_update_status();
}

}  // namespace corvane::shell::tray
