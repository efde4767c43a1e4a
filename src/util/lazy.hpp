#pragma once

#include <mutex>

namespace tarnvik {

// A process-wide value built by `make` on first access, under a one-time
// guard, and never destroyed: later accesses see the same object, and no
// destructor runs while other threads may still read it at exit.
template <typename T>
class Lazy {
 public:
  using Factory = T (*)();
  constexpr explicit Lazy(Factory make) : make_(make) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  const T& get() const {
    std::call_once(once_, [this] { value_ = new T(make_()); });
    return *value_;
  }
  // As get(), but a first access builds the value with `make` instead.
  const T& get(Factory make) const {
    std::call_once(once_, [this, make] { value_ = new T(make()); });
    return *value_;
  }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }

 private:
  Factory make_;
  mutable std::once_flag once_;
  mutable const T* value_ = nullptr;
};

}  // namespace tarnvik
