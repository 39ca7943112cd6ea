// COM initialisation as a per-thread count.
//
// Where this departs from Windows, and why: there is no COM here; CoInitialize only counts
// (S_OK the first time on a thread, S_FALSE after that, each to be matched by CoUninitialize),
// so that callers' pairing can be checked. An unmatched CoUninitialize does nothing.
#include "pal/com.h"

namespace pal {
namespace {
thread_local LONG t_comDepth = 0;
}  // namespace

HRESULT CoInitialize(LPVOID) { return ++t_comDepth == 1 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (t_comDepth > 0) --t_comDepth;
}

LONG ComInitDepth() { return t_comDepth; }

}  // namespace pal
