// Named kernel objects as files under /dev/shm, and their Windows-like lifetime: an object lives
// while any process holds a handle to it, and its name goes with the last holder. Internal to
// the platform layer; the on-disk form is documented in platform/README.md.
//
// File names: "/dev/shm/ryfw.evt.<name>" for events, "/dev/shm/ryfw.map.<name>" for sections,
// "/dev/shm/ryfw.tmp.<pid>.<n>" while one is being built. Nothing without the "ryfw." prefix is
// ever opened, locked or removed.
//
// Holders: every handle owns its own open file description with a whole-file read lock
// (fcntl F_OFD_SETLKW, F_RDLCK) held for the handle's life. Whoever can take a write lock on
// the file without waiting holds it alone; only such a process removes the name, and only after
// checking that the name still leads to the same file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "pal/types.h"

namespace pal::detail {

enum class NameKind { Event, Mapping };

// The file behind one handle to a named object.
struct NamedFile {
  int fd = -1;
  pid_t owner = 0;  // the process that opened it (a forked child shares the descriptor)
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
};

// The longest name the Linux form can carry (a file name is at most 255 bytes, less the prefix).
std::size_t MaxNameLength();

// ERROR_SUCCESS, or ERROR_INVALID_NAME for a name that is too long or holds a character that
// cannot be part of the file name ('/', '\\' and control characters).
DWORD CheckName(const char* name);

// Builds a fresh object's contents in its descriptor before the object gets its name.
using InitNamed = std::function<DWORD(int fd)>;

// Opens the named object of `kind`, or (when `create` is true) creates it with `size` zero bytes
// followed by what `init` writes. On success `file` holds a descriptor carrying the holder's
// read lock and `existed` says whether the object was there before. An object left behind by a
// process that was killed (nobody holds it) counts as not existing and is removed. Failures:
// ERROR_INVALID_NAME, ERROR_FILE_NOT_FOUND (open only), ERROR_ACCESS_DENIED (the file belongs
// to another user or is not a regular file), ERROR_NOT_ENOUGH_MEMORY (no room in /dev/shm),
// ERROR_TOO_MANY_OPEN_FILES, ERROR_PATH_NOT_FOUND (no /dev/shm), ERROR_TIMEOUT (another process
// held a write lock on the file for more than 2 s: a closer or reclaimer stopped while it removes
// the name), ERROR_BUSY (the name kept changing under the open).
DWORD OpenNamed(NameKind kind, const char* name, bool create, std::uint64_t size,
                const InitNamed& init, NamedFile& file, bool& existed);

// Lets go of one holder; the last holder removes the name. Leaves `file` empty.
void CloseNamed(NamedFile& file);

// Whether a holder other than `file` holds the object: another process, or another handle of
// this one (each handle has its own open file description). Asks the kernel for a lock that
// conflicts with a write lock (F_OFD_GETLK) on the holder's own description, which its own read
// lock never does; takes no lock and changes nothing. ERROR_SUCCESS, or ERROR_INVALID_HANDLE for
// an empty `file`, ERROR_ACCESS_DENIED when the kernel refuses the question.
DWORD HasOtherHolders(const NamedFile& file, bool& others);

}  // namespace pal::detail
