// Clang's thread-safety annotations, and a mutex and a scoped lock that carry them. Fields
// marked RY_GUARDED_BY(m) may be touched only with m held, functions marked RY_REQUIRES(m) are
// called only with it held; clang with -Wthread-safety checks both at compile time (the
// thread-safety build, scripts/thread-safety.sh, makes its warnings errors). Other compilers
// see nothing.
#pragma once

#include <mutex>

#if defined(__clang__)
#define RY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RY_THREAD_ANNOTATION(x)
#endif

#define RY_CAPABILITY(name) RY_THREAD_ANNOTATION(capability(name))
#define RY_SCOPED_CAPABILITY RY_THREAD_ANNOTATION(scoped_lockable)
#define RY_GUARDED_BY(m) RY_THREAD_ANNOTATION(guarded_by(m))
#define RY_PT_GUARDED_BY(m) RY_THREAD_ANNOTATION(pt_guarded_by(m))
#define RY_REQUIRES(...) RY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define RY_EXCLUDES(...) RY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RY_ACQUIRE(...) RY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RY_RELEASE(...) RY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RY_TRY_ACQUIRE(...) RY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RY_NO_THREAD_SAFETY_ANALYSIS RY_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace pal {

// std::mutex, as a capability the analysis knows.
class RY_CAPABILITY("mutex") Mutex {
 public:
  void lock() RY_ACQUIRE() { mu_.lock(); }
  void unlock() RY_RELEASE() { mu_.unlock(); }
  bool try_lock() RY_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a lock from its construction to its destruction, and may let it go and take it again
// meanwhile (unlock, lock). M is any lockable capability.
template <typename M>
class RY_SCOPED_CAPABILITY Locked {
 public:
  explicit Locked(M& m) RY_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~Locked() RY_RELEASE() {
    if (held_) m_.unlock();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  void lock() RY_ACQUIRE() {
    m_.lock();
    held_ = true;
  }
  void unlock() RY_RELEASE() {
    held_ = false;
    m_.unlock();
  }

 private:
  M& m_;
  bool held_ = true;
};

}  // namespace pal
