#pragma once
// Callbacks that may outlive their owner. An element tree, a timer, a watcher
// or the window's input handler can call back after the object that made the
// callback is gone.
//
// The rule: a callback handed to anything that may keep it (element actions
// and listeners, timers, posted tasks, watchers) never captures a bare `this`.
// It is made with guard(), from a weak reference to its owner, and does
// nothing once the owner is gone:
//
//   ui::guard(lifetime_.ref(), [](View& v, ui::Window&) { v.focus_next(); })
//   ui::guard(weak_from_this(), [](Shell& s) { s.quit(); })
//
// An owner held by a shared_ptr guards with its weak_ptr; any other owner
// keeps a Lifetime member, declared last so it ends first. UI-thread only for
// a Lifetime.

#include <memory>
#include <utility>

namespace corvane::ui {

// A reference that empties when its owner's Lifetime ends.
template <typename T>
class WeakRef {
 public:
  WeakRef() = default;
  explicit WeakRef(std::weak_ptr<T* const> token) : token_(std::move(token)) {}
  // The owner, or null once it has been destroyed.
  T* get() const {
    auto alive = token_.lock();
    return alive ? *alive : nullptr;
  }
  explicit operator bool() const { return get() != nullptr; }

 private:
  std::weak_ptr<T* const> token_;
};

// fn(owner, args...) while the owner lives; nothing afterwards.
template <typename T, typename Fn>
auto guard(WeakRef<T> ref, Fn fn) {
  return [ref = std::move(ref), fn = std::move(fn)](auto&&... args) {
    if (T* owner = ref.get()) fn(*owner, std::forward<decltype(args)>(args)...);
  };
}

// The same for an owner held by a shared_ptr: it is kept alive during the call.
template <typename T, typename Fn>
auto guard(std::weak_ptr<T> weak, Fn fn) {
  return [weak = std::move(weak), fn = std::move(fn)](auto&&... args) {
    if (std::shared_ptr<T> owner = weak.lock()) fn(*owner, std::forward<decltype(args)>(args)...);
  };
}

// Held by the owner as a member, declared last so it ends first.
template <typename T>
class Lifetime {
 public:
  explicit Lifetime(T* owner) : token_(std::make_shared<T* const>(owner)) {}
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  WeakRef<T> ref() const { return WeakRef<T>(token_); }
  // Empties every reference now, for an owner whose destructor has work to do first.
  void end() { token_.reset(); }

  // guard(ref(), fn).
  template <typename Fn>
  auto bind(Fn fn) const {
    return guard(ref(), std::move(fn));
  }

 private:
  std::shared_ptr<T* const> token_;
};

}  // namespace corvane::ui
