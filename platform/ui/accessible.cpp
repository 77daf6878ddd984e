// Accessibility bridge: the toolkit's accessibility interfaces over the
// window's accessibility tree, so assistive technology (AT-SPI on Linux) sees
// the element tree's roles, labels, values and states and can press buttons
// and set field values.

#include "platform/ui/accessible.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

#include <map>
#include <vector>

#include "platform/ui/to_qt.hpp"
#include "platform/ui/window.hpp"

namespace corvane::ui::detail {
namespace {

// Some roles share a Qt role and are told apart elsewhere: both text inputs map to EditableText,
// and state() sets passwordEdit for the password one.
QAccessible::Role qt_role(Role r) {
  switch (r) {
    case Role::Button:
      return QAccessible::Button;
    case Role::Label:
      return QAccessible::StaticText;
    case Role::Heading:
      return QAccessible::Heading;
    case Role::Alert:
      return QAccessible::AlertMessage;
    case Role::Status:
      return QAccessible::Notification;
    case Role::Image:
      return QAccessible::Graphic;
    case Role::ComboBox:
      return QAccessible::ComboBox;
    case Role::ListBox:
      return QAccessible::List;
    case Role::ListBoxOption:
      return QAccessible::ListItem;
    case Role::TextInput:
    case Role::PasswordInput:
      return QAccessible::EditableText;
    case Role::Group:
      return QAccessible::Grouping;
    case Role::Note:
      return QAccessible::Note;
    case Role::Main:
      return QAccessible::Section;
    case Role::Switch:
      return QAccessible::CheckBox;
    case Role::List:
      return QAccessible::List;
    case Role::ListItem:
      return QAccessible::ListItem;
    case Role::Region:
      return QAccessible::Section;
    case Role::Link:
      return QAccessible::Link;
    case Role::None:
      return QAccessible::NoRole;
  }
  return QAccessible::NoRole;
}

class RootAccessible;

// One accessible element, held as a path of child indices from the root and not as a pointer into
// the tree. Each query looks the path up again, so a rebuilt tree cannot leave it dangling; {1, 0}
// means the first child of the root's second child. It therefore names a position, and after a
// rebuild may describe another element there.
class NodeAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  NodeAccessible(RootAccessible* root, std::vector<int> path)
      : root_(root), path_(std::move(path)) {}

  bool isValid() const override;
  QObject* object() const override { return nullptr; }
  QWindow* window() const override;
  QAccessibleInterface* parent() const override;
  QAccessibleInterface* child(int index) const override;
  int childCount() const override;
  int indexOfChild(const QAccessibleInterface* child) const override;
  QAccessibleInterface* childAt(int x, int y) const override;
  QString text(QAccessible::Text t) const override;
  void setText(QAccessible::Text t, const QString& text) override;
  QRect rect() const override;
  QAccessible::Role role() const override;
  QAccessible::State state() const override;
  // The cast is needed because the action interface is a second base at its own address; returning
  // plain this as void* would give Qt the wrong pointer.
  void* interface_cast(QAccessible::InterfaceType t) override {
    return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                             : nullptr;
  }
  QStringList actionNames() const override;
  void doAction(const QString& name) override;
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  const std::vector<int>& path() const { return path_; }
  // After this, node() finds nothing and the queries fall back to their empty or invalid answers.
  void detach() { root_ = nullptr; }

 private:
  const AccessNode* node() const;
  RootAccessible* root_;
  std::vector<int> path_;
};

// The interface for the window's widget. It keeps the cached tree that all node interfaces read
// from, and the registry that maps each path to its Qt id.
class RootAccessible final : public QAccessibleWidget {
 public:
  RootAccessible(QWidget* widget, Window* window)
      : QAccessibleWidget(widget, QAccessible::Client), window_(window) {}
  // Nodes hold a raw pointer to this root, so each one is detached and then deleted through Qt's
  // registry before the root goes away.
  ~RootAccessible() override {
    for (auto& [path, id] : ids_) {
      if (auto* n = dynamic_cast<NodeAccessible*>(QAccessible::accessibleInterface(id)))
        n->detach();
      QAccessible::deleteAccessibleInterface(id);
    }
  }

  Window* ui_window() const { return window_; }
  // Forces a rebuild on the next query even when the frame number has not moved.
  void invalidate() { has_tree_ = false; }

  // Builds the tree on first use and again when the frame number changes. A rebuild overwrites
  // tree_, so node pointers taken from it must not be kept across calls that may trigger one.
  const AccessNode& tree() const {
    if (seen_frame_ != window_->frame_number() || !has_tree_) {
      tree_ = window_->accessibility_tree();
      seen_frame_ = window_->frame_number();
      has_tree_ = true;
    }
    return tree_;
  }

  // An empty path gives the root. An index out of range, as a path from an earlier and larger tree
  // may have, gives null.
  const AccessNode* node(const std::vector<int>& path) const {
    const AccessNode* n = &tree();
    for (int i : path) {
      if (i < 0 || i >= static_cast<int>(n->children.size())) return nullptr;
      n = &n->children[static_cast<std::size_t>(i)];
    }
    return n;
  }

  // The one place where node interfaces are created, so that repeated queries for a path return
  // the same object. Qt's registry owns it once registered. The path is checked before the lookup:
  // an entry whose element has vanished yields null, but stays in ids_ until the root is
  // destroyed.
  QAccessibleInterface* iface(const std::vector<int>& path) const {
    if (path.empty()) return const_cast<RootAccessible*>(this);
    if (!node(path)) return nullptr;
    auto it = ids_.find(path);
    if (it != ids_.end()) return QAccessible::accessibleInterface(it->second);
    auto* n = new NodeAccessible(const_cast<RootAccessible*>(this), path);
    ids_[path] = QAccessible::registerAccessibleInterface(n);
    return n;
  }

  // Turns widget-relative bounds into screen coordinates: with the widget at (100, 50), bounds at
  // (20, 5) start at (120, 55).
  QRect global(Bounds b) const {
    QPoint origin = widget()->mapToGlobal(QPoint(0, 0));
    return QRect(origin.x() + static_cast<int>(b.x), origin.y() + static_cast<int>(b.y),
                 static_cast<int>(b.width), static_cast<int>(b.height));
  }

  // Goes from last child to first, so the later of two overlapping siblings wins. It looks at
  // direct children alone; a deeper hit needs another childAt on the result.
  QAccessibleInterface* child_at(const std::vector<int>& parent, int x, int y) const {
    const AccessNode* p = node(parent);
    if (!p) return nullptr;
    for (int i = static_cast<int>(p->children.size()) - 1; i >= 0; --i) {
      if (global(p->children[static_cast<std::size_t>(i)].bounds).contains(x, y)) {
        auto path = parent;
        path.push_back(i);
        return iface(path);
      }
    }
    return nullptr;
  }

  int childCount() const override { return static_cast<int>(tree().children.size()); }
  QAccessibleInterface* child(int index) const override { return iface({index}); }
  int indexOfChild(const QAccessibleInterface* c) const override {
    // A direct child of the root has a path of length one, and that single entry is its index.
    auto* n = dynamic_cast<const NodeAccessible*>(c);
    return n && n->path().size() == 1 ? n->path()[0] : -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override { return child_at({}, x, y); }
  QAccessibleInterface* focusChild() const override { return focused(tree(), {}); }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return widget()->windowTitle();
    return QAccessibleWidget::text(t);
  }

 private:
  // Depth-first search for the focused node. The path grows before descending and shrinks again
  // after a miss, so it matches the child being examined at each step.
  QAccessibleInterface* focused(const AccessNode& n, std::vector<int> path) const {
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      path.push_back(static_cast<int>(i));
      if (n.children[i].focused) return iface(path);
      if (auto* f = focused(n.children[i], path)) return f;
      path.pop_back();
    }
    return nullptr;
  }

  Window* window_;
  // The cache members are mutable because Qt's queries are const yet may have to refresh the tree
  // or register a node.
  mutable AccessNode tree_;
  mutable std::uint64_t seen_frame_ = 0;
  // Kept apart from seen_frame_, whose initial 0 could equal the window's frame number before a
  // tree was ever built.
  mutable bool has_tree_ = false;
  mutable std::map<std::vector<int>, QAccessible::Id> ids_;
};

const AccessNode* NodeAccessible::node() const {
  return root_ ? root_->node(path_) : nullptr;
}
bool NodeAccessible::isValid() const {
  return node() != nullptr;
}
QWindow* NodeAccessible::window() const {
  return root_ ? root_->window() : nullptr;
}

QAccessibleInterface* NodeAccessible::parent() const {
  if (!root_) return nullptr;
  // path_ has at least one entry, since iface() answers an empty path with the root, so end() - 1
  // is valid. Dropping the last index of {2} gives the empty path, and thus the root.
  return root_->iface(std::vector<int>(path_.begin(), path_.end() - 1));
}

QAccessibleInterface* NodeAccessible::child(int index) const {
  if (!root_) return nullptr;
  auto p = path_;
  p.push_back(index);
  // An index outside the children fails the path check in iface() and comes back as null.
  return root_->iface(p);
}

int NodeAccessible::childCount() const {
  const AccessNode* n = node();
  return n ? static_cast<int>(n->children.size()) : 0;
}

int NodeAccessible::indexOfChild(const QAccessibleInterface* c) const {
  auto* n = dynamic_cast<const NodeAccessible*>(c);
  // The length test must come first, as it keeps std::equal from reading past a shorter path. With
  // this node at {0}, a node at {0, 3} gives 3, while {1, 3} and {0, 3, 1} give -1.
  if (!n || n->path().size() != path_.size() + 1 ||
      !std::equal(path_.begin(), path_.end(), n->path().begin()))
    return -1;
  return n->path().back();
}

QAccessibleInterface* NodeAccessible::childAt(int x, int y) const {
  return root_ ? root_->child_at(path_, x, y) : nullptr;
}

QString NodeAccessible::text(QAccessible::Text t) const {
  const AccessNode* n = node();
  if (!n) return {};
  switch (t) {
    case QAccessible::Name:
      return qstring(n->label);
    case QAccessible::Value:
      return qstring(n->value);
    case QAccessible::Description:
      // The placeholder stands in when there is no description.
      return qstring(n->description.empty() ? n->placeholder : n->description);
    default:
      return {};
  }
}

void NodeAccessible::setText(QAccessible::Text t, const QString& text) {
  const AccessNode* n = node();
  if (t == QAccessible::Value && n && n->set_value) {
    // The handler is copied out because running it may lead to a tree rebuild, which would destroy
    // the node that n points to, along with its function.
    auto fn = n->set_value;
    fn(text.toStdString());
  }
}

QRect NodeAccessible::rect() const {
  const AccessNode* n = node();
  return n && root_ ? root_->global(n->bounds) : QRect();
}

QAccessible::Role NodeAccessible::role() const {
  const AccessNode* n = node();
  return n ? qt_role(n->role) : QAccessible::NoRole;
}

// For selected, expanded and checked, an unset optional means the state does not apply, so neither
// the capability flag nor the value is set. A set but false one does count: expanded == false
// reports expandable and collapsed.
QAccessible::State NodeAccessible::state() const {
  QAccessible::State s;
  const AccessNode* n = node();
  if (!n) {
    s.invalid = true;
    return s;
  }
  s.disabled = n->disabled;
  s.readOnly = n->read_only;
  s.focusable = n->focusable;
  s.focused = n->focused;
  s.passwordEdit = n->role == Role::PasswordInput;
  s.editable = (n->role == Role::TextInput || n->role == Role::PasswordInput) && !n->read_only;
  if (n->selected) {
    s.selectable = true;
    s.selected = *n->selected;
  }
  if (n->expanded) {
    s.expandable = true;
    s.expanded = *n->expanded;
    s.collapsed = !*n->expanded;
  }
  if (n->checked) {
    s.checkable = true;
    s.checked = *n->checked;
  }
  return s;
}

// Offers what doAction() will carry out: the tree gives a node its focus function exactly when it
// is focusable, so both methods agree on that action.
QStringList NodeAccessible::actionNames() const {
  QStringList names;
  const AccessNode* n = node();
  if (n && n->click) names << pressAction();
  if (n && n->focusable && !n->disabled) names << setFocusAction();
  return names;
}

void NodeAccessible::doAction(const QString& name) {
  const AccessNode* n = node();
  if (!n || !root_) return;
  if (name == pressAction() && n->click) {
    // Copied before the call for the same reason as in setText(): the press may replace the tree.
    auto fn = n->click;
    fn();
  } else if (name == setFocusAction() && n->focus && !n->disabled) {
    auto fn = n->focus;
    fn();
  }
}

// Qt calls this for objects that need an interface. Null for anything but a widget carrying the
// window property leaves the object to other factories. The property holds the Window pointer as
// an integer, so the window must outlive the interface made here.
QAccessibleInterface* factory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget) return nullptr;
  QVariant v = widget->property(kWindowProperty);
  if (!v.isValid()) return nullptr;
  return new RootAccessible(widget, reinterpret_cast<Window*>(v.value<quintptr>()));
}

}  // namespace

// Later calls do nothing, so the factory is registered once however many windows ask for it.
void install_accessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(factory);
}

void announce_focus(Window& window, QWidget* widget) {
  // With no assistive technology active, this avoids building the tree at all.
  if (!QAccessible::isActive()) return;
  auto* root = dynamic_cast<RootAccessible*>(QAccessible::queryAccessibleInterface(widget));
  if (!root) return;
  // Focus can move without a new frame, and a cached tree would then still report the previously
  // focused node.
  root->invalidate();
  if (QAccessibleInterface* f = root->focusChild()) {
    QAccessibleEvent event(f, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
  }
  (void)window;
}

}  // namespace corvane::ui::detail
