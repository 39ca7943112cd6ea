// Named objects as files under /dev/shm, with the lifetime of Windows named objects.
//
// Where this departs from Windows named objects, and why:
// - Names are file names: at most MaxNameLength() bytes; '/', '\\' and control characters are
//   refused with ERROR_INVALID_NAME. Windows reads '\\' as a namespace separator ("Global\",
//   "Local\"), which has no meaning here, so it is refused rather than quietly folded.
// - Events and sections have separate name spaces (the kind is part of the file name); Windows
//   fails with ERROR_INVALID_HANDLE when a name is taken by an object of another kind.
// - Security attributes are ignored: a named object belongs to the user who made it (mode 0600),
//   and a file of that name owned by somebody else is refused with ERROR_ACCESS_DENIED instead
//   of being used. Windows would apply the object's security descriptor.
// - A holder is a process that keeps a read lock on the file; the kernel drops it when the
//   process dies, however it dies. The name itself is removed by the last holder that closes,
//   by the handlers for SIGINT, SIGTERM, SIGHUP and SIGPIPE (installed only where the disposition
//   is the default), and at normal exit. After SIGKILL the file stays until the next process creates a
//   named object (or opens that name): it finds nobody holding it and removes it.
// - A forked child shares its parent's descriptors and so its locks: it never removes names it
//   inherited, neither on close nor at exit.
// - An open waits at most 2 s for its read lock while another process holds a write lock on the
//   object's file (a closer or reclaimer removing the name holds one for microseconds; one that
//   is stopped there would block the open for ever) and then fails with ERROR_TIMEOUT.
//   Windows opens never wait for another process.
// - Whether an object has holders besides one handle (HasOtherHolders) can be asked at any time
//   without taking a lock; Windows has no such question (a side learns that its peer has gone
//   only from the peer's own protocol). Processes are not named: an open-file-description lock
//   carries no process id.
// - At most 65536 descriptors are tracked for the clean-up on signals; a named handle whose
//   descriptor number is beyond that fails with ERROR_TOO_MANY_OPEN_FILES.
#include "named_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace pal::detail {
namespace {

constexpr char kDirectory[] = "/dev/shm";
constexpr char kEventTag[] = "ryfw.evt.";
constexpr char kMappingTag[] = "ryfw.map.";
constexpr char kTempTag[] = "ryfw.tmp.";
constexpr std::size_t kTagLength = sizeof(kEventTag) - 1;  // all three tags are this long
static_assert(sizeof(kMappingTag) == sizeof(kEventTag) && sizeof(kTempTag) == sizeof(kEventTag));
constexpr std::size_t kFileNameMax = 255;  // NAME_MAX of Linux file systems
constexpr std::size_t kPathMax = sizeof(kDirectory) + kFileNameMax + 1;

// Internal result of one open or create attempt: the name changed under us, try again.
constexpr DWORD kRetry = 0xFFFF'FFFEu;
constexpr int kMaxAttempts = 64;

// How long an open waits for its read lock while somebody holds a write lock on the file. A
// closer or reclaimer holds one only while it checks and removes the name, microseconds; one
// that has been stopped there (SIGSTOP, a debugger) would otherwise block every opener of the
// name for as long as it stays stopped. Past the bound the open fails with ERROR_TIMEOUT.
constexpr long kReadLockWaitMs = 2000;

// ---- locks --------------------------------------------------------------------------------

// Whole-file open-file-description lock. `wait` blocks until it is granted.
int Lock(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  for (;;) {
    const int rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    if (rc == 0 || errno != EINTR) return rc;
  }
}

// True when this descriptor is now the object's only holder (it then has the write lock).
// First the read lock is turned into a write lock in one step, so that in the usual case the
// object is never unheld. If that is refused, somebody else still holds it; but two last holders
// closing at the same moment would each refuse the other, and neither would remove the name. So
// drop our lock and try once more: of the holders that do this, the one that drops last finds
// nobody left, or finds a write lock whose owner (a closer, opener or reclaimer) removes the
// name itself. Async-signal-safe (fcntl only).
bool TakeOverAlone(int fd) {
  if (Lock(fd, F_WRLCK, false) == 0) return true;
  Lock(fd, F_UNLCK, false);
  return Lock(fd, F_WRLCK, false) == 0;
}

// Takes the read lock, waiting at most kReadLockWaitMs while a write lock is held: tries
// without waiting, sleeping between tries (50 us, doubling up to 5 ms), so that no signal or
// timer is needed to end the wait. ERROR_SUCCESS, ERROR_TIMEOUT, or ERROR_ACCESS_DENIED when the
// lock cannot be taken at all.
DWORD LockForReadBounded(int fd) {
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long deadline =
      static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec + kReadLockWaitMs * 1000000LL;
  long pauseNs = 50000;
  for (;;) {
    if (Lock(fd, F_RDLCK, false) == 0) return ERROR_SUCCESS;
    if (errno != EAGAIN && errno != EACCES) return ERROR_ACCESS_DENIED;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec >= deadline) {
      return ERROR_TIMEOUT;
    }
    const timespec pause{0, pauseNs};
    nanosleep(&pause, nullptr);
    pauseNs = pauseNs * 2 > 5000000 ? 5000000 : pauseNs * 2;
  }
}

bool SameFile(const struct stat& a, dev_t dev, ino_t ino) { return a.st_dev == dev && a.st_ino == ino; }

// True when `path` still names the file with this device and inode.
bool PathIs(const char* path, dev_t dev, ino_t ino) {
  struct stat st {};
  return stat(path, &st) == 0 && SameFile(st, dev, ino);
}

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case ENOMEM:
    case EFBIG:
    case EDQUOT:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

// ---- the table the signal handlers read ---------------------------------------------------
//
// One slot per descriptor number, so registering never searches. Chunks are mapped on first
// use and never freed: a handler may read them at any moment. A slot is published by storing
// the owner's pid (release) after its path is written, and withdrawn by storing 0 before the
// descriptor is closed; the handler reads the owner with acquire, so it sees a whole path.

constexpr int kChunkSlots = 1024;
constexpr int kChunks = 64;
constexpr int kMaxTrackedFd = kChunkSlots * kChunks;

struct Slot {
  std::atomic<pid_t> owner;
  dev_t dev;
  ino_t ino;
  char path[kPathMax];
};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the handler reads slots lock-free");

std::atomic<Slot*> g_chunks[kChunks];

// Lock order: g_slotMutex is a leaf, taken with no other lock held. It orders the writes of
// one thread that gives a descriptor number back with those of the thread the kernel hands the
// same number to next (the kernel orders them, but the sanitizers cannot see that). Signal
// handlers never take it.
std::mutex g_slotMutex;

// Called with g_slotMutex held, so two threads never map the same chunk.
Slot* SlotFor(int fd, bool allocate) {
  if (fd < 0 || fd >= kMaxTrackedFd) return nullptr;
  std::atomic<Slot*>& chunk = g_chunks[fd / kChunkSlots];
  // Acquire: pairs with the release store below, so the chunk's zeroed memory is seen.
  Slot* slots = chunk.load(std::memory_order_acquire);
  if (slots == nullptr && allocate) {
    void* memory = mmap(nullptr, sizeof(Slot) * kChunkSlots, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    slots = static_cast<Slot*>(memory);  // zero pages: every owner is 0
    chunk.store(slots, std::memory_order_release);
  }
  return slots == nullptr ? nullptr : &slots[fd % kChunkSlots];
}

void Publish(int fd, const std::string& path, const struct stat& st) {
  std::lock_guard<std::mutex> guard(g_slotMutex);
  Slot* slot = SlotFor(fd, true);
  if (slot == nullptr) return;  // callers checked the range; a failed mmap only loses clean-up
  // Withdraw first (relaxed is enough: nothing is published by it), then rewrite the path and
  // publish it with release so a handler that sees the owner sees the whole path.
  slot->owner.store(0, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::snprintf(slot->path, sizeof(slot->path), "%s", path.c_str());
  slot->dev = st.st_dev;
  slot->ino = st.st_ino;
  slot->owner.store(getpid(), std::memory_order_release);
}

void Withdraw(int fd) {
  std::lock_guard<std::mutex> guard(g_slotMutex);
  if (Slot* slot = SlotFor(fd, false)) {
    // Release: ordered before the close() that follows, so a handler never acts on a
    // descriptor number that was already given back.
    slot->owner.store(0, std::memory_order_release);
  }
}

// Calls `visit(slot, fd)` for every slot this process published.
template <typename Visit>
void ForEachOwnSlot(pid_t self, Visit visit) {
  for (int c = 0; c < kChunks; ++c) {
    Slot* slots = g_chunks[c].load(std::memory_order_acquire);
    if (slots == nullptr) continue;
    for (int i = 0; i < kChunkSlots; ++i) {
      if (slots[i].owner.load(std::memory_order_acquire) == self) visit(slots[i], c * kChunkSlots + i);
    }
  }
}

// Removes the names that only this process holds. Async-signal-safe: only fcntl, stat, unlink
// and getpid over the fixed table. Two handles of this process to one object must not keep each
// other alive, so first every handle but the first of each object drops its lock; then the first
// turns its read lock into a write lock without waiting, which succeeds only if no other process
// holds the object. The conversion is atomic, so the object is never unheld in between (a
// reclaimer elsewhere could otherwise take it in that gap and remove it only after we are gone);
// only when the conversion is refused does TakeOverAlone drop the lock, for a holder that dies or
// closes at the same moment.
void SweepOwnNames() {
  const pid_t self = getpid();
  ForEachOwnSlot(self, [&](Slot& slot, int fd) {
    bool first = true;
    ForEachOwnSlot(self, [&](Slot& other, int otherFd) {
      if (otherFd < fd && other.dev == slot.dev && other.ino == slot.ino) first = false;
    });
    if (!first) Lock(fd, F_UNLCK, false);
  });
  ForEachOwnSlot(self, [&](Slot& slot, int fd) {
    if (TakeOverAlone(fd) && PathIs(slot.path, slot.dev, slot.ino)) unlink(slot.path);
  });
}

// ---- clean-up at exit and on signals ------------------------------------------------------

// SIGPIPE among them: `program | head -1` is an ordinary way to run a program, and when the
// reader goes the next write ends the process with SIGPIPE, as it ends any Unix tool; the names
// go first.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
std::atomic<bool> g_signalSweep{false};
std::atomic<bool> g_signalSwept{false};
std::atomic<bool> g_exitSwept{false};
std::once_flag g_cleanupOnce;

void OnFatalSignal(int signal) {
  const int savedErrno = errno;
  // One sweep even if several threads take a signal at once (a sender that signals both the
  // process and its group, or signals again, lands on a second thread while the first sweeps).
  // exchange is lock-free on an atomic<bool>, so it is async-signal-safe.
  if (g_signalSweep.exchange(true, std::memory_order_acq_rel)) {
    // Another thread sweeps and ends the process when it is done. Ending it from here would cut
    // that sweep short and leave names behind, so this thread waits (nanosleep is
    // async-signal-safe); the bound only matters if the sweeping thread were stopped for good.
    for (int i = 0; i < 5000 && !g_signalSwept.load(std::memory_order_acquire); ++i) {
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
  } else {
    SweepOwnNames();
    g_signalSwept.store(true, std::memory_order_release);
  }
  // Back to the default and raise again: the signal stays blocked until this handler returns,
  // then ends the process with the signal's own status.
  struct sigaction restore {};
  restore.sa_handler = SIG_DFL;
  sigemptyset(&restore.sa_mask);
  sigaction(signal, &restore, nullptr);
  raise(signal);
  errno = savedErrno;
}

void OnExit() {
  g_exitSwept.store(true, std::memory_order_release);
  // Not a signal handler: the slot lock keeps the sweep apart from threads still opening and
  // closing objects while the process exits.
  std::lock_guard<std::mutex> guard(g_slotMutex);
  SweepOwnNames();
}

void InstallCleanup() {
  std::atexit(OnExit);
  for (int signal : kCleanupSignals) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) continue;
    // Only where nobody has chosen a disposition: a program's own handler, or SIG_IGN (for
    // instance under nohup), stays as it is.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction handler {};
    handler.sa_handler = OnFatalSignal;
    sigemptyset(&handler.sa_mask);
    for (int other : kCleanupSignals) sigaddset(&handler.sa_mask, other);
    handler.sa_flags = SA_RESTART;
    sigaction(signal, &handler, nullptr);
  }
}

void EnsureCleanup() {
  std::call_once(g_cleanupOnce, InstallCleanup);
  // A named object made while exit is already running (from a destructor after our exit
  // sweep) gets a sweep of its own: atexit() called during exit runs the new function too.
  if (g_exitSwept.exchange(false, std::memory_order_acq_rel)) std::atexit(OnExit);
}

// ---- reclaiming what killed processes left ------------------------------------------------

bool HasOurTag(const char* name) {
  return std::strncmp(name, kEventTag, kTagLength) == 0 ||
         std::strncmp(name, kMappingTag, kTagLength) == 0 ||
         std::strncmp(name, kTempTag, kTagLength) == 0;
}

// Removes every file of ours under /dev/shm that nobody holds. A file somebody still holds
// refuses the write lock and is left alone; so is a file that belongs to another user.
void ReclaimLeftovers() {
  DIR* dir = opendir(kDirectory);
  if (dir == nullptr) return;
  const int dirFd = dirfd(dir);
  const uid_t self = geteuid();
  while (struct dirent* entry = readdir(dir)) {
    if (!HasOurTag(entry->d_name)) continue;
    const int fd = openat(dirFd, entry->d_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == self &&
        Lock(fd, F_WRLCK, false) == 0) {
      struct stat named {};
      if (fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          SameFile(named, st.st_dev, st.st_ino)) {
        unlinkat(dirFd, entry->d_name, 0);
      }
    }
    close(fd);
  }
  closedir(dir);
}

// ---- open and create ----------------------------------------------------------------------

DWORD CheckFile(int fd, struct stat& st) {
  if (fstat(fd, &st) != 0) return ERROR_ACCESS_DENIED;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
  if (fd >= kMaxTrackedFd) return ERROR_TOO_MANY_OPEN_FILES;
  return ERROR_SUCCESS;
}

DWORD TryOpenExisting(const std::string& path, NamedFile& file) {
  const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return ErrorFromErrno(errno);
  struct stat st {};
  if (DWORD error = CheckFile(fd, st); error != ERROR_SUCCESS) {
    close(fd);
    return error;
  }
  // A write lock that comes at once means no process holds the object: it was left by a
  // process that was killed, and it no longer exists as far as Windows semantics go.
  if (Lock(fd, F_WRLCK, false) == 0) {
    if (PathIs(path.c_str(), st.st_dev, st.st_ino)) unlink(path.c_str());
    close(fd);
    return kRetry;
  }
  // The read lock waits only while a last closer (or a reclaimer) holds its write lock to remove
  // the name, and never beyond its bound: a holder stopped in that step fails the open instead.
  if (DWORD error = LockForReadBounded(fd); error != ERROR_SUCCESS) {
    close(fd);
    return error;
  }
  // Under the read lock nobody can remove the name any more; check that it still leads to the
  // file we opened (a last closer may have removed it, and a creator made a new one, between
  // our open and our lock).
  if (!PathIs(path.c_str(), st.st_dev, st.st_ino)) {
    close(fd);
    return kRetry;
  }
  file.fd = fd;
  file.owner = getpid();
  file.dev = st.st_dev;
  file.ino = st.st_ino;
  file.path = path;
  Publish(fd, path, st);
  return ERROR_SUCCESS;
}

std::atomic<unsigned> g_tempCounter{0};

// Builds the object under a temporary name, initialises it, then gives it its name with link(),
// which fails if the name exists: an opener never sees a half-built object, and two creators
// cannot both win.
DWORD TryCreate(const std::string& path, std::uint64_t size, const InitNamed& init, NamedFile& file) {
  char temp[kPathMax];
  std::snprintf(temp, sizeof(temp), "%s/%s%ld.%u", kDirectory, kTempTag, static_cast<long>(getpid()),
                g_tempCounter.fetch_add(1, std::memory_order_relaxed));  // uniqueness only
  const int fd = open(temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return kRetry;
    if (errno == ENOENT) return ERROR_PATH_NOT_FOUND;
    return ErrorFromErrno(errno);
  }
  // The umask may have taken bits away; the owner must be able to read and write.
  fchmod(fd, 0600);
  struct stat st {};
  DWORD error = CheckFile(fd, st);
  auto fail = [&](DWORD result) {
    Withdraw(fd);
    if (PathIs(temp, st.st_dev, st.st_ino)) unlink(temp);
    close(fd);
    return result;
  };
  if (error != ERROR_SUCCESS) return fail(error);
  // Our read lock makes the file held from now on. It fails only if a reclaimer got its write
  // lock in between; that reclaimer removes the temporary file, so start again.
  if (Lock(fd, F_RDLCK, false) != 0) return fail(kRetry);
  Publish(fd, temp, st);
  if (size > 0) {
    // Reserve the memory now: a full /dev/shm then fails here, instead of killing the process
    // with SIGBUS at its first write into the section.
    const int rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (rc != 0) return fail(ErrorFromErrno(rc));
  }
  if (init) {
    if (DWORD initError = init(fd); initError != ERROR_SUCCESS) return fail(initError);
  }
  if (link(temp, path.c_str()) != 0) {
    const int linkErrno = errno;
    fail(ERROR_SUCCESS);
    if (linkErrno == EEXIST || linkErrno == ENOENT) return kRetry;
    return ErrorFromErrno(linkErrno);
  }
  Publish(fd, path, st);
  unlink(temp);
  file.fd = fd;
  file.owner = getpid();
  file.dev = st.st_dev;
  file.ino = st.st_ino;
  file.path = path;
  return ERROR_SUCCESS;
}

}  // namespace

std::size_t MaxNameLength() { return kFileNameMax - kTagLength; }

DWORD CheckName(const char* name) {
  if (name == nullptr || *name == '\0') return ERROR_INVALID_NAME;
  std::size_t length = 0;
  for (const char* p = name; *p != '\0'; ++p, ++length) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return ERROR_INVALID_NAME;
    if (length >= MaxNameLength()) return ERROR_INVALID_NAME;
  }
  return ERROR_SUCCESS;
}

DWORD OpenNamed(NameKind kind, const char* name, bool create, std::uint64_t size,
                const InitNamed& init, NamedFile& file, bool& existed) {
  if (DWORD error = CheckName(name); error != ERROR_SUCCESS) return error;
  std::string path = kDirectory;
  path += '/';
  path += kind == NameKind::Event ? kEventTag : kMappingTag;
  path += name;
  EnsureCleanup();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    DWORD result = TryOpenExisting(path, file);
    if (result == ERROR_SUCCESS) {
      existed = true;
      return ERROR_SUCCESS;
    }
    if (result == kRetry) continue;
    if (result != ERROR_FILE_NOT_FOUND) return result;
    if (!create) return ERROR_FILE_NOT_FOUND;
    ReclaimLeftovers();
    result = TryCreate(path, size, init, file);
    if (result == ERROR_SUCCESS) {
      existed = false;
      return ERROR_SUCCESS;
    }
    if (result != kRetry) return result;
  }
  return ERROR_BUSY;
}

DWORD HasOtherHolders(const NamedFile& file, bool& others) {
  if (file.fd < 0) return ERROR_INVALID_HANDLE;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;
  // Our own description's read lock never conflicts with the probe; any other holder's lock
  // does (a read lock of another description, or a classic fcntl lock of another process).
  if (fcntl(file.fd, F_OFD_GETLK, &probe) != 0) return ERROR_ACCESS_DENIED;
  others = probe.l_type != F_UNLCK;
  return ERROR_SUCCESS;
}

void CloseNamed(NamedFile& file) {
  if (file.fd < 0) return;
  Withdraw(file.fd);
  // Only the process that opened the descriptor may judge: a forked child shares the same open
  // file description, so its write lock would not see the parent as another holder.
  if (file.owner == getpid() && TakeOverAlone(file.fd) &&
      PathIs(file.path.c_str(), file.dev, file.ino)) {
    unlink(file.path.c_str());
  }
  close(file.fd);
  file = NamedFile{};
}

}  // namespace pal::detail
