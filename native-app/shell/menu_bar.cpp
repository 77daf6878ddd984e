/*
 * Builds the application, Edit and Window menus as plain data in the current language. The setters
 * only store values; refresh works out the update item, compares it and the language with what was
 * last built, and replaces the menus when either differs. update_menu_item takes its wording from
 * the tray's update item, except while a download runs or when the tray has none to offer.
 */
#include "native-app/shell/menu_bar.hpp"

#include "native-app/shell/tray_menu.hpp"
#include "native-ui/kit/widgets.hpp"
#include "native-ui/resources/resources.hpp"

namespace corvane::shell::menu_bar {

std::optional<std::pair<std::string, bool>> update_menu_item(const updates::Status& status,
                                                             UpdatePolicy policy,
                                                             model::Language language) {
  const bool never = policy == UpdatePolicy::Never;
  // Handled before the tray's item, whose text carries the percentage. This one names only the
  // version, so going from 10% to 55% leaves the item equal and causes no rebuild.
  if (status.kind == updates::Status::Kind::Downloading) {
    auto text =
        resources::translate(language, "native.updateDownloading", {{"version", status.text}})
            .into_text();
    return std::pair{text ? std::move(*text) : "Downloading update " + status.text, false};
  }
  if (auto item = tray::update_item(status, language)) {
    // The Never policy disables an item the tray would enable but keeps its text visible.
    return std::pair{std::move(item->first), item->second && !never};
  }
  return std::pair{resources::translate(language, "native.menuCheckUpdates").text, !never};
}

bool MenuBar::refresh() {
  std::optional<std::pair<std::string, bool>> update;
  if (updates_configured_) update = update_menu_item(status_, policy_, language_);
  // The app name is fixed at construction, so language and update item are the only inputs that
  // can change the menus. Without configured updates both items are empty and compare equal.
  if (built_ && built_->language == language_ && built_->update_item == update) return false;

  const std::string name = app_name_;
  auto text = [&](std::string_view key) {
    return resources::translate(language_, key, {{"name", name}}).text;  // the key when missing
  };
  auto action = [&](std::string_view key, const char* name_of) {
    return Item{Item::Kind::Action, text(key), name_of, false};
  };
  const Item separator{Item::Kind::Separator, {}, {}, false};

  Menu app{name,
           {action("native.menuAbout", actions::kAbout), separator,
            action("native.menuSettings", actions::kOpenSettings)}};
  if (update) {
    // A disabled item also gets the kUpdateBusy action in place of kCheckForUpdates.
    app.items.push_back(
        update->second ? Item{Item::Kind::Action, update->first, actions::kCheckForUpdates, false}
                       : Item{Item::Kind::Action, update->first, actions::kUpdateBusy, true});
  }
  app.items.insert(app.items.end(),
                   {separator, Item{Item::Kind::Services, text("native.menuServices"), {}, false},
                    separator, action("native.menuHide", actions::kHide),
                    action("native.menuHideOthers", actions::kHideOthers),
                    action("native.menuShowAll", actions::kShowAll), separator,
                    action("native.trayQuit", actions::kQuitPreview)});

  const native_ui::Menu edit = native_ui::edit_menu(language_);
  Menu edit_menu{edit.title, {}};
  for (const auto& item : edit.items) {
    edit_menu.items.push_back(item.separator ? separator
                                             : Item{Item::Kind::Edit, item.title, {}, false});
  }

  Menu window{
      text("native.menuWindow"),
      {action("native.menuMinimize", actions::kMinimize), action("native.menuZoom", actions::kZoom),
       separator, action("native.menuCloseWindow", actions::kClosePreview)}};

  menus_ = {std::move(app), std::move(edit_menu), std::move(window)};
  // Remembered only after the menus are replaced; update can be moved now because the menu holds
  // its own copy of the text.
  built_ = Built{std::move(update), language_};
  ++builds_;
  return true;
}

}  // namespace corvane::shell::menu_bar
