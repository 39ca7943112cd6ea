// The base of every kernel object that a HANDLE points to, and the helpers that turn a HANDLE
// back into an object. Internal to the platform layer.
//
// Ownership: an object starts with one reference, the creator's handle. CloseHandle drops one.
// Other holders (a running thread, a mapped view) take their own reference and drop it when they
// are done, so the object goes when the last of them lets go.
#pragma once

#include <atomic>
#include <cstdint>

#include "pal/handle.h"

namespace pal::detail {

enum class ObjectKind : std::uint32_t {
  Event = 0x45564E54,    // "EVNT"
  Mapping = 0x4D415050,  // "MAPP"
  Thread = 0x54485244,   // "THRD"
  Port = 0x504F5254,     // "PORT"
};

class KernelObject {
 public:
  explicit KernelObject(ObjectKind kind) : kind_(kind) {}
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  ObjectKind Kind() const { return kind_; }
  bool IsLive() const { return magic_ == kLiveMagic; }

  void AddRef() {
    // Relaxed: whoever adds a reference already holds one, so the object cannot go meanwhile.
    refs_.value.fetch_add(1, std::memory_order_relaxed);
  }
  void Release() {
    // acq_rel: the release half publishes this holder's last writes; the acquire half, on the
    // final drop, makes every other holder's writes visible to the destructor.
    if (refs_.value.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Waits until the object is signalled. Objects that cannot be waited on fail.
  virtual DWORD Wait(DWORD milliseconds);

  // Called by CloseHandle before it drops the handle's reference. A handle cannot be duplicated,
  // so this is the object's one handle going away even while other holders keep it alive (a
  // completion port wakes its waiters here).
  virtual void OnHandleClosed() {}

 protected:
  virtual ~KernelObject() { magic_ = 0; }

 private:
  static constexpr std::uint32_t kLiveMagic = 0x4B4F424A;  // "KOBJ"
  std::uint32_t magic_ = kLiveMagic;
  ObjectKind kind_;
  // On a cache line of its own: a port's waiters add and drop references all the time, while
  // every call reads the fields above (and a derived object's own fields) to find the object.
  struct alignas(64) Count {
    std::atomic<std::int32_t> value{1};
  };
  Count refs_;
};

// Pseudo handles: small negative values that never point to an object.
inline HANDLE const kCurrentProcessPseudo = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-3));
inline HANDLE const kCurrentThreadPseudo = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

// True for NULL, INVALID_HANDLE_VALUE and the pseudo handles: values that are not objects.
inline bool IsSpecialHandle(HANDLE handle) {
  const auto value = reinterpret_cast<std::intptr_t>(handle);
  return value == 0 || (value < 0 && value >= -16);
}

// The object behind a handle, or nullptr (with ERROR_INVALID_HANDLE set) when the handle is not
// an object of the wanted kind. A handle that was already closed is not detected: its memory
// may be gone (see handle.cpp).
KernelObject* ObjectFromHandle(HANDLE handle);
template <typename T>
T* ObjectFromHandle(HANDLE handle, ObjectKind kind) {
  KernelObject* object = ObjectFromHandle(handle);
  if (object == nullptr) return nullptr;
  if (object->Kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<T*>(object);
}

inline HANDLE ToHandle(KernelObject* object) { return static_cast<HANDLE>(object); }

}  // namespace pal::detail
