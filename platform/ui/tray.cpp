/*
 * Builds a desktop tray icon and its menu out of plain item and pixel values, and keeps both
 * changeable while they are shown. Creation checks the pixels first, then turns the item tree into
 * toolkit menus and shows the icon last, once its menu and click handling are in place. A menu
 * choice, a left click on the icon and a programmatic choice all trigger a toolkit action, whose
 * connection passes the item's id to the one handler. Later changes go to the actions alone, so
 * reading the items back combines the stored layout with the actions' present state.
 */
#include "platform/ui/tray.hpp"

#include <QAction>
#include <QGuiApplication>
#include <QIcon>
#include <QIconEngine>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include <map>

#include "platform/ui/app.hpp"
#include "platform/ui/to_qt.hpp"

namespace corvane::ui {

// Members are destroyed last to first, so the icon goes before the menus it shows and the submenus
// before the top menu. The toolkit takes ownership of neither a context menu nor a submenu added
// by pointer, which is why they are held here.
struct Tray::Impl {
  std::unique_ptr<QMenu> menu;
  std::vector<std::unique_ptr<QMenu>> submenus;
  std::unique_ptr<QSystemTrayIcon> icon;
  // Non-owning: the menus own their actions. The transparent comparator lets a string_view be
  // looked up without building a string.
  std::map<std::string, QAction*, std::less<>> actions;
  std::function<void(std::string_view)> on_choice;
  std::vector<TrayItem> layout;
  TrayIcon pixels;

  // Recurses depth first, filling a submenu before attaching it. Submenus get no entry in the
  // action map, so the setters cannot reach them by id.
  void add(QMenu& into, const std::vector<TrayItem>& items) {
    for (const auto& item : items) {
      if (item.kind == TrayItem::Kind::Submenu) {
        auto sub = std::make_unique<QMenu>(detail::qstring(item.label));
        sub->setEnabled(item.enabled);
        add(*sub, item.children);
        into.addMenu(sub.get());
        submenus.push_back(std::move(sub));
        continue;
      }
      QAction* action = into.addAction(detail::qstring(item.label));
      action->setEnabled(item.enabled);
      if (item.kind == TrayItem::Kind::Check) {
        action->setCheckable(true);
        action->setChecked(item.checked);
      }
      // The id is copied because the item belongs to the caller's vector. Capturing this relies on
      // Impl staying at one heap address, as only its unique_ptr is moved.
      QObject::connect(action, &QAction::triggered, action, [this, id = item.id] {
        if (on_choice) on_choice(id);
      });
      // With a repeated id the last item wins the map entry; earlier ones stay in the menu and
      // still report that id when chosen.
      actions[item.id] = action;
    }
  }

  void read(const std::vector<TrayItem>& from, std::vector<TrayItem>& to) const {
    for (const auto& item : from) {
      TrayItem copy = item;
      copy.children.clear();
      // A submenu keeps the label and state it was created with, even if its id matches an
      // action's.
      if (auto it = actions.find(item.id);
          it != actions.end() && item.kind != TrayItem::Kind::Submenu) {
        copy.label = it->second->text().toStdString();
        copy.enabled = it->second->isEnabled();
        copy.checked = it->second->isChecked();
      }
      read(item.children, copy.children);
      to.push_back(std::move(copy));
    }
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  if (impl_->icon) impl_->icon->hide();
}

namespace {

// The tray's pixels under the name of the theme icon they stand in for: the toolkit hands the
// panel an icon's name (the item's IconName) only when the icon reports one, and its pixels
// (IconPixmap) always. Smaller sizes are the pixels scaled down smoothly, never up.
class NamedPixels final : public QIconEngine {
 public:
  NamedPixels(QPixmap pixels, QString name) : pixels_(std::move(pixels)), name_(std::move(name)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const QPixmap scaled = pixmap(rect.size(), mode, state);
    QRect target(QPoint(), scaled.size());
    target.moveCenter(rect.center());
    painter->drawPixmap(target, scaled);
  }
  // Fits the pixels into the asked size with their proportions kept: 64x32 asked for at 22x22
  // gives 22x11, while 16x16 stays 16x16.
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const QSize own = pixels_.size();
    return own.width() <= size.width() && own.height() <= size.height()
               ? own
               : own.scaled(size, Qt::KeepAspectRatio);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    const QSize actual = actualSize(size, mode, state);
    if (actual == pixels_.size()) return pixels_;
    // The proportions are already settled in the actual size, so this scales to exactly that.
    return pixels_.scaled(actual, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {pixels_.size()}; }
  QString iconName() override { return name_; }
  bool isNull() override { return pixels_.isNull(); }
  QString key() const override { return QStringLiteral("corvane-tray"); }
  QIconEngine* clone() const override { return new NamedPixels(*this); }

 private:
  QPixmap pixels_;
  QString name_;
};

std::expected<QIcon, std::string> to_qicon(const TrayIcon& icon) {
  // Widening to size_t before multiplying keeps the product from wrapping at 32 bits. A 2x2 icon
  // needs exactly 16 bytes.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return std::unexpected("Invalid icon size");
  }
  QImage image(icon.rgba.data(), static_cast<int>(icon.width), static_cast<int>(icon.height),
               static_cast<int>(icon.width * 4), QImage::Format_RGBA8888);
  // A name the panel cannot find in its theme may show as a blank or a "missing" icon there
  // instead of the pixels: it goes only while the icon is installed. (The toolkit's own theme
  // lookup would read whole theme indexes first, tens of milliseconds on the UI thread.)
  QString name = detail::qstring(icon.theme_name);
  // Looked up again on each call, so a theme icon installed later is picked up by the next
  // set_icon.
  if (!name.isEmpty() &&
      QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                             QStringLiteral("icons/hicolor/symbolic/apps/") + name + ".svg")
          .isEmpty()) {
    name.clear();
  }
  // The QImage above only borrows the caller's bytes; the copy owns its own. QIcon takes ownership
  // of the engine.
  QIcon qicon(new NamedPixels(QPixmap::fromImage(image.copy()), std::move(name)));
  qicon.setIsMask(icon.mask);
  return qicon;
}

}  // namespace

bool Tray::xembed() {
  return QGuiApplication::platformName() == QStringLiteral("xcb");
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(
    const std::string& id, const std::string& tooltip, const TrayIcon& icon,
    const std::vector<TrayItem>& menu, std::function<void(std::string_view)> on_choice,
    std::string primary) {
  assert_ui_thread("Tray::create");
  auto qicon = to_qicon(icon);
  if (!qicon) return std::unexpected(qicon.error());

  auto impl = std::make_unique<Impl>();
  impl->on_choice = std::move(on_choice);
  impl->layout = menu;
  impl->pixels = icon;
  impl->menu = std::make_unique<QMenu>();
  impl->add(*impl->menu, menu);
  impl->icon = std::make_unique<QSystemTrayIcon>(*qicon);
  impl->icon->setObjectName(detail::qstring(id));
  impl->icon->setToolTip(detail::qstring(tooltip));
  impl->icon->setContextMenu(impl->menu.get());
  if (!primary.empty()) {
    // Panels send Activate for a left click on an item that is not only a menu.
    QObject::connect(
        impl->icon.get(), &QSystemTrayIcon::activated, impl->icon.get(),
        [raw = impl.get(), primary](QSystemTrayIcon::ActivationReason reason) {
          if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) {
            return;
          }
          // Found at click time, so the item's present enabled state decides.
          if (auto it = raw->actions.find(primary);
              it != raw->actions.end() && it->second->isEnabled()) {
            it->second->trigger();
          }
        });
  }
  impl->icon->show();
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

// An invalid icon returns the error before anything is changed, leaving the previous icon and
// stored pixels in place.
std::expected<void, std::string> Tray::set_icon(const TrayIcon& icon) {
  auto qicon = to_qicon(icon);
  if (!qicon) return std::unexpected(qicon.error());
  impl_->pixels = icon;
  impl_->icon->setIcon(*qicon);
  return {};
}

TrayIcon Tray::icon() const {
  return impl_->pixels;
}

// An id with no action is silently ignored, here and in the setters below.
void Tray::set_label(std::string_view id, const std::string& label) {
  if (auto it = impl_->actions.find(id); it != impl_->actions.end()) {
    it->second->setText(detail::qstring(label));
  }
}

void Tray::set_enabled(std::string_view id, bool enabled) {
  if (auto it = impl_->actions.find(id); it != impl_->actions.end())
    it->second->setEnabled(enabled);
}

void Tray::set_checked(std::string_view id, bool checked) {
  if (auto it = impl_->actions.find(id); it != impl_->actions.end())
    it->second->setChecked(checked);
}

std::vector<TrayItem> Tray::items() const {
  std::vector<TrayItem> out;
  impl_->read(impl_->layout, out);
  return out;
}

// Goes through the action rather than calling the handler directly, so a check item also flips its
// mark, before the handler runs.
void Tray::choose(std::string_view id) {
  if (auto it = impl_->actions.find(id); it != impl_->actions.end()) it->second->trigger();
}

}  // namespace corvane::ui
