// Whether anybody else holds a named section: for one side of a shared object that must learn
// when its peer has gone (a channel's writer whose reader has closed or died).
#pragma once

#include "pal/handle.h"

namespace pal {

// Sets *others to TRUE when a handle other than `section` holds the named section behind it: a
// handle of another process, or another handle of this one; FALSE when `section` is its only
// holder. A process that dies lets go of its handles at once, however it dies, so FALSE is the
// answer from the moment the last other holder has gone. Takes no lock and changes nothing (one
// system call). Returns FALSE with ERROR_INVALID_HANDLE for a handle that is not a named section
// (an unnamed section has no other holders to ask about).
BOOL SectionHasOtherHolders(HANDLE section, BOOL* others);

}  // namespace pal
