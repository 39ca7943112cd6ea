// Scoped entry into a critical section.
#pragma once

#include "pal/sync.h"

// Holds a critical section from construction to destruction. Critical sections are re-entrant,
// so a thread that already holds one may take it again through a second guard.
class ryLock {
 public:
  explicit ryLock(pal::CRITICAL_SECTION& section) noexcept : section_(section) {
    pal::EnterCriticalSection(&section_);
  }
  ~ryLock() { pal::LeaveCriticalSection(&section_); }
  ryLock(const ryLock&) = delete;
  ryLock& operator=(const ryLock&) = delete;

 private:
  pal::CRITICAL_SECTION& section_;
};

// A critical section that lives inside its owner from construction to destruction.
class ryCriticalSection {
 public:
  ryCriticalSection() noexcept { pal::InitializeCriticalSection(&section_); }
  ~ryCriticalSection() { pal::DeleteCriticalSection(&section_); }
  ryCriticalSection(const ryCriticalSection&) = delete;
  ryCriticalSection& operator=(const ryCriticalSection&) = delete;

  void Enter() noexcept { pal::EnterCriticalSection(&section_); }
  void Leave() noexcept { pal::LeaveCriticalSection(&section_); }
  pal::CRITICAL_SECTION& Native() noexcept { return section_; }

 private:
  pal::CRITICAL_SECTION section_;
};
