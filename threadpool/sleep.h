// A sleep with the system timer resolution raised to 1 ms for its length, so that short pauses
// (the pool's 10 ms drain polls) last about what they ask for.
#pragma once

#include "pal/types.h"

void rySleep(pal::DWORD milliseconds);
