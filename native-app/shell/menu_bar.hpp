#pragma once
// The application menus (application, Edit, Window) over the shell's actions (actions.hpp). The
// desktop may show no global menu bar: the actions are then reached through their key bindings
// and the tray. The model is rebuilt only when the language or the update item changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native-app/shell/actions.hpp"
#include "native-app/updates/status.hpp"
#include "native-ui/model/language.hpp"

namespace corvane::shell::menu_bar {

struct Item {
  enum class Kind : std::uint8_t { Action, Separator, Services, Edit };
  Kind kind = Kind::Action;
  std::string text;
  std::string action;  // the action's name; empty for separators and edit roles
  bool disabled = false;
  bool operator==(const Item&) const = default;
};
struct Menu {
  std::string title;
  std::vector<Item> items;
  bool operator==(const Menu&) const = default;
};

// The update item (text, enabled) when updates are configured.
std::optional<std::pair<std::string, bool>> update_menu_item(const updates::Status& status,
                                                             UpdatePolicy policy,
                                                             model::Language language);

class MenuBar {
 public:
  MenuBar(std::string app_name, bool updates_configured, model::Language language,
          UpdatePolicy policy)
      : app_name_(std::move(app_name)),
        updates_configured_(updates_configured),
        language_(language),
        policy_(policy) {}

  void set_status(updates::Status status) { status_ = std::move(status); }
  void set_policy(UpdatePolicy policy) { policy_ = policy; }
  void set_language(model::Language language) { language_ = language; }
  // Rebuilds the menus when their language or update item changed; true when it did.
  bool refresh();

  const std::vector<Menu>& menus() const { return menus_; }
  std::uint64_t builds() const { return builds_; }

 private:
  struct Built {
    std::optional<std::pair<std::string, bool>> update_item;
    model::Language language;
  };
  std::optional<Built> built_;
  updates::Status status_ = updates::Status::idle();
  std::string app_name_;
  bool updates_configured_;
  model::Language language_;
  UpdatePolicy policy_;
  std::vector<Menu> menus_;
  std::uint64_t builds_ = 0;
};

}  // namespace corvane::shell::menu_bar
