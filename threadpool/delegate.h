// A job or handler as two words: a context pointer and an entry function called with it.
//
// Delegates are built in two ways only, so that one is either empty or has an entry:
//   ryDelegate::Member<&Controller::WorkerLoop>(controller)  - a member function of an object;
//   ryDelegate::Function(&ChannelWriter)                     - a plain function without arguments.
// A default-constructed delegate (or one made from a null function) is empty, and whoever runs
// it skips it. Results of the called functions are ignored.
#pragma once

#include <type_traits>

struct ryDelegate {
  using Entry = void (*)(void* context);

  void* context = nullptr;
  Entry entry = nullptr;

  // Empty when both words are zero.
  bool Empty() const noexcept { return context == nullptr && entry == nullptr; }

  // Calls the entry with the context; an empty delegate does nothing.
  void operator()() const {
    if (entry != nullptr) entry(context);
  }

  // {object, member function}: the entry is a small trampoline per member function that calls it
  // on the object. A member-function pointer does not fit in one word, so it is part of the
  // trampoline's type rather than of the delegate.
  template <auto Method, class T>
  static ryDelegate Member(T* object) noexcept {
    static_assert(std::is_member_function_pointer_v<decltype(Method)>);
    return ryDelegate{object, &CallMember<T, Method>};
  }

  // {function, trampoline}: the context holds the function itself; a null function gives the
  // empty delegate.
  template <class R>
  static ryDelegate Function(R (*function)()) noexcept {
    if (function == nullptr) return ryDelegate{};
    // Function and object pointers have the same size and representation on every target we
    // build for (POSIX requires it for dlsym), so the function survives the round trip.
    return ryDelegate{reinterpret_cast<void*>(function), &CallFunction<R>};
  }

 private:
  template <class T, auto Method>
  static void CallMember(void* object) {
    (void)(static_cast<T*>(object)->*Method)();
  }
  template <class R>
  static void CallFunction(void* function) {
    (void)reinterpret_cast<R (*)()>(function)();
  }
};
