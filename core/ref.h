// ryRef<T>: an owning holder of one reference on a counted object (anything with AddRef and
// Release: ryObject and every class derived from it), so that code holding such an object for a
// while need not pair AddRef and Release by hand.
//
// Ownership: a non-empty ryRef owns exactly one reference and gives it up with Release when it
// is destroyed, reset or assigned over. Copying takes one more reference; moving hands the one
// reference over and leaves the source empty. Where the reference comes from is said at the
// place it is made:
//   auto socket = ryRef<MySocket>::Adopt(new MySocket(...));   // takes over new's reference
//   auto signal = ryRef<ryThreadPool::ThreadSignal>::Adopt(pool->Run(job));  // Run's reference
//   ryRef<ryObject> extra = ryRef<ryObject>::Share(existing);   // a new reference via AddRef
// Holders convert and compare as the pointers they hold do: a ryRef<U> converts to a ryRef<T>
// exactly where U* converts to T* (derived to base, adding const), and holders of two classes
// compare equal when their pointers do (T* == U*, so also across a base at another address).
// A ryRef is not itself thread-safe: one thread at a time uses a given holder (the counted object
// it refers to may be shared by any number of holders on any threads, as ryObject allows).
#pragma once

#include <concepts>
#include <cstddef>
#include <utility>

template <class T>
class ryRef {
 public:
  constexpr ryRef() noexcept = default;
  constexpr ryRef(std::nullptr_t) noexcept {}  // NOLINT: an empty holder reads as null

  // Takes over a reference the caller already holds (from new, Run, a factory's Get); null
  // gives an empty holder.
  [[nodiscard]] static ryRef Adopt(T* object) noexcept { return ryRef(object); }
  // Takes a new reference on object (AddRef); null gives an empty holder.
  [[nodiscard]] static ryRef Share(T* object) noexcept {
    if (object != nullptr) object->AddRef();
    return ryRef(object);
  }

  ryRef(const ryRef& other) noexcept : object_(other.object_) {
    if (object_ != nullptr) object_->AddRef();
  }
  ryRef(ryRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // From a holder of a derived class (or of a less const one). Constrained, so that a holder
  // that cannot convert is not claimed to (by the type traits, or in choosing an overload).
  template <class U>
    requires std::convertible_to<U*, T*>
  ryRef(ryRef<U>&& other) noexcept : object_(other.Detach()) {}  // NOLINT: like T* from U*
  template <class U>
    requires std::convertible_to<U*, T*>
  ryRef(const ryRef<U>& other) noexcept : object_(other.Get()) {  // NOLINT: like T* from U*
    if (object_ != nullptr) object_->AddRef();
  }

  ryRef& operator=(ryRef other) noexcept {
    // Copy-and-swap: the old reference goes when `other` does, after this holder already
    // holds the new one, so assigning a holder to itself (or to one of the same object) is safe.
    std::swap(object_, other.object_);
    return *this;
  }

  ~ryRef() { Reset(); }

  // Gives up the reference now (Release) and leaves the holder empty.
  void Reset() noexcept {
    if (T* object = std::exchange(object_, nullptr)) object->Release();
  }
  // Hands the reference to the caller, who must give it up with Release; the holder is empty.
  [[nodiscard]] T* Detach() noexcept { return std::exchange(object_, nullptr); }

  T* Get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  friend bool operator==(const ryRef& a, std::nullptr_t) noexcept { return a.object_ == nullptr; }

 private:
  explicit ryRef(T* object) noexcept : object_(object) {}

  T* object_ = nullptr;
};

// Holders of the same or related classes compare their pointers, with no holder made on the way.
template <class T, class U>
  requires requires(T* t, U* u) { t == u; }
bool operator==(const ryRef<T>& a, const ryRef<U>& b) noexcept {
  return a.Get() == b.Get();
}

// new T(args...) in a holder that takes over its first reference.
template <class T, class... Args>
[[nodiscard]] ryRef<T> ryMakeRef(Args&&... args) {
  return ryRef<T>::Adopt(new T(std::forward<Args>(args)...));
}
