// Handlers: a callable of two words, a receiver and an entry function, that is called with
// arguments (the shape of ryDelegate, which takes none).
//
// Built in one way only, from a member function m of an object o, so that a handler is either
// empty or has an entry:
//   ryHandler<const ryAddress*>::Member<&Server::ChildGone>(server)
// A default-constructed handler is empty, and calling it does nothing.
#pragma once

#include <type_traits>

template <class... Args>
struct ryHandler {
  using Entry = void (*)(void* context, Args... args);

  void* context = nullptr;
  Entry entry = nullptr;

  // Empty when both words are zero.
  bool Empty() const noexcept { return context == nullptr && entry == nullptr; }

  // Calls the entry with the receiver and the arguments; an empty handler does nothing.
  void operator()(Args... args) const {
    if (entry != nullptr) entry(context, args...);
  }

  template <auto Method, class T>
  static ryHandler Member(T* object) noexcept {
    static_assert(std::is_member_function_pointer_v<decltype(Method)>);
    return ryHandler{object, &CallMember<T, Method>};
  }

 private:
  template <class T, auto Method>
  static void CallMember(void* object, Args... args) {
    (void)(static_cast<T*>(object)->*Method)(args...);
  }
};
