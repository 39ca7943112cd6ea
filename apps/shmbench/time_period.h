// A scoped raise of the system timer resolution.
#pragma once

#include "pal/time.h"

// Raises the system timer resolution to 1 ms for its lifetime: timeBeginPeriod(1) when made,
// the matching timeEndPeriod(1) when destroyed. It has no fields.
class ryTimePeriod {
 public:
  ryTimePeriod() noexcept { pal::timeBeginPeriod(1); }
  ~ryTimePeriod() { pal::timeEndPeriod(1); }
  ryTimePeriod(const ryTimePeriod&) = delete;
  ryTimePeriod& operator=(const ryTimePeriod&) = delete;
};
