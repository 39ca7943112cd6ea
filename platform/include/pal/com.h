// Per-thread COM initialisation. Nothing on Linux needs it; it is kept as a balanced per-thread
// count so that callers' pairing can be checked.
#pragma once

#include "pal/types.h"

namespace pal {

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;  // already initialised on this thread

HRESULT CoInitialize(LPVOID reserved);
void CoUninitialize();
// CoInitialize calls of the calling thread not yet matched by CoUninitialize.
LONG ComInitDepth();

}  // namespace pal
