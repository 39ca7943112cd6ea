/*
 * Pauses the calling thread, pairing timeBeginPeriod with timeEndPeriod around the sleep.
 */
#include "threadpool/sleep.h"

#include "pal/thread.h"
#include "pal/time.h"

void rySleep(pal::DWORD milliseconds) {
  pal::timeBeginPeriod(1);
  pal::Sleep(milliseconds);
  pal::timeEndPeriod(1);
}
