#pragma once
// Callbacks that may outlive their owner. An element tree, a timer or the
// window's input handler can call back after the object that made the
// callback is gone; they hold a weak reference instead of a raw pointer, and
// do nothing once the owner has been destroyed. UI-thread only.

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

  // fn(owner, args...) while the owner lives; nothing afterwards.
  template <typename Fn>
  auto bind(Fn fn) const {
    return [ref = ref(), fn = std::move(fn)](auto&&... args) {
      if (T* owner = ref.get()) fn(*owner, std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<T* const> token_;
};

}  // namespace corvane::ui
