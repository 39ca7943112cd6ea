// Finding, reading and removing named objects under /dev/shm; see shm_objects.h. The file forms
// and the holders' locks are those of platform/README.md ("Named objects: the Linux form").
#include "apps/rychannel/shm_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace rychannel {
namespace {

constexpr char kDirectory[] = "/dev/shm";
constexpr char kEventTag[] = "ryfw.evt.";
constexpr char kSectionTag[] = "ryfw.map.";
constexpr char kBuildingTag[] = "ryfw.tmp.";
constexpr std::size_t kTagLength = sizeof(kEventTag) - 1;
constexpr char kFilledSuffix[] = "_evt_filled";
constexpr char kAvailSuffix[] = "_evt_avail";
constexpr char kSectionSuffix[] = "_mem";

// Snapshots of a held section that does not add up are taken again this often: first back to
// back (a busy channel's next copy is most likely whole), then a millisecond apart, for longer
// than a section must stand still to be judged as it is (kStillUs in section_view.h).
constexpr int kQuickTries = 40;
constexpr int kSpreadTries = 25;
constexpr int kSnapshotTries = kQuickTries + kSpreadTries;
static_assert(kSpreadTries * 1000 > 2 * kStillUs, "the spread copies outlast the stillness asked for");

std::string PathOf(const std::string& file) { return std::string(kDirectory) + "/" + file; }

bool EndsWith(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// True when some other open file description holds a lock on the file: the platform's holders
// keep a read lock for as long as they hold the object. A question, not a lock.
bool IsHeld(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;  // cannot tell: treat as held
  return probe.l_type != F_UNLCK;
}

int OpenForLooking(const std::string& file) {
  return open(PathOf(file).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// The processes that hold a lock on each of our files, by device and inode, from /proc/<pid>/fd
// and fdinfo (open-file-description locks carry no process id, so the descriptors are the only
// way to name them). A descriptor is matched by the file it opens, not by its name: the process
// that made an object opened it under a temporary name, which is what its descriptor shows.
// Processes whose /proc entries cannot be read are missed.
using FileKey = std::pair<dev_t, ino_t>;
std::map<FileKey, std::vector<pid_t>> HoldersByFile(dev_t device) {
  std::map<FileKey, std::vector<pid_t>> out;
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* p = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(p->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (const dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      struct stat st {};
      if (stat((fdDir + "/" + f->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          st.st_dev != device) {
        continue;
      }
      // Only a descriptor that carries a lock is a holder ("lock:" lines of its fdinfo).
      const std::string info = std::string("/proc/") + p->d_name + "/fdinfo/" + f->d_name;
      const int fd = open(info.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char text[2048];
      const ssize_t got = read(fd, text, sizeof text - 1);
      close(fd);
      if (got <= 0) continue;
      text[got] = '\0';
      if (std::strstr(text, "lock:") == nullptr) continue;
      auto& pids = out[{st.st_dev, st.st_ino}];
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(fds);
  }
  closedir(proc);
  for (auto& [file, pids] : out) std::sort(pids.begin(), pids.end());
  return out;
}

// ---- copying out of a mapped section that a peer may shrink under us ----------------------
// A hostile or broken peer may truncate the section's file while it is mapped here; touching
// the lost pages raises SIGBUS. The copy runs with a handler that jumps out of it instead.

sigjmp_buf* g_busJump = nullptr;  // rychannel reads on one thread only

void OnBus(int) { siglongjmp(*g_busJump, 1); }

bool GuardedSnapshot(const unsigned char* bytes, std::size_t mapped, std::uint64_t fileSize, Snapshot& out) {
  struct sigaction handler {}, previous {};
  handler.sa_handler = OnBus;
  sigemptyset(&handler.sa_mask);
  sigaction(SIGBUS, &handler, &previous);
  sigjmp_buf jump;
  bool ok = false;
  if (sigsetjmp(jump, 1) == 0) {
    g_busJump = &jump;
    TakeSnapshot(bytes, mapped, out);
    out.size = fileSize;
    ok = true;
  }
  g_busJump = nullptr;
  sigaction(SIGBUS, &previous, nullptr);
  return ok;
}

std::uint64_t MonotonicUs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Whether the reader or the writer that the section names runs; asked of /proc once per pair of
// role words, not once per copy.
class SidesAlive {
 public:
  bool Any(const Snapshot& s) {
    if (!asked_ || s.readerRole != readerRole_ || s.writerRole != writerRole_) {
      asked_ = true;
      readerRole_ = s.readerRole;
      writerRole_ = s.writerRole;
      alive_ = ryChannel::detail::PeerOf(readerRole_) == ryChannel::Peer::Present ||
               ryChannel::detail::PeerOf(writerRole_) == ryChannel::Peer::Present;
    }
    return alive_;
  }

 private:
  bool asked_ = false, alive_ = false;
  std::uint64_t readerRole_ = 0, writerRole_ = 0;
};

void ReadSection(ChannelView& c) {
  const int fd = OpenForLooking(c.section->file);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  const std::size_t mapped = fileSize < ryChannel::kSectionBytes ? static_cast<std::size_t>(fileSize)
                                                                   : ryChannel::kSectionBytes;
  void* view = mapped > 0 ? mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, 0) : nullptr;
  close(fd);  // the mapping does not keep the name: only the holders' locks do
  if (view == MAP_FAILED) return;
  const auto* bytes = static_cast<const unsigned char*>(view);
  SidesAlive sides;
  Stillness still;
  for (int attempt = 0; attempt < kSnapshotTries; ++attempt) {
    if (!GuardedSnapshot(bytes, mapped, fileSize, c.snapshot)) {
      c.snapshot = Snapshot{};
      c.snapshot.size = 0;  // the file shrank under the copy
    }
    c.haveSnapshot = true;
    c.stacks = Analyse(c.snapshot, MaxHeld(sides.Any(c.snapshot)));
    if (!c.stacks.Damaged() || !c.Held()) break;
    // Held and not adding up: a torn copy of a channel in use, or the state it stands still in.
    if (still.Add(c.snapshot, MonotonicUs())) break;
    if (attempt + 1 == kSnapshotTries) c.changing = true;
    if (attempt >= kQuickTries) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (view != nullptr) munmap(view, mapped);
}

std::optional<EventState> ReadEventFile(const ObjectFile* object) {
  if (object == nullptr || !object->ours) return std::nullopt;
  const int fd = OpenForLooking(object->file);
  if (fd < 0) return std::nullopt;
  unsigned char bytes[16] = {};
  const ssize_t n = pread(fd, bytes, sizeof bytes, 0);
  close(fd);
  return ReadEvent(bytes, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A channel named by the framework: IPC_<pid>_<tid>_<n>. The creating process's id, if so.
std::optional<pid_t> CreatorOf(const std::string& base) {
  unsigned long pid = 0, tid = 0, n = 0;
  int used = 0;
  if (std::sscanf(base.c_str(), "IPC_%lu_%lu_%lu%n", &pid, &tid, &n, &used) != 3 ||
      static_cast<std::size_t>(used) != base.size() || pid == 0 || pid > 0x7FFFFFFFul) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

}  // namespace

bool ChannelView::Held() const {
  for (const ObjectFile* o : {filled, avail, section}) {
    if (o != nullptr && o->held) return true;
  }
  return false;
}

std::vector<ObjectFile> ScanObjects() {
  std::vector<ObjectFile> out;
  struct stat directory {};
  const auto holders = HoldersByFile(stat(kDirectory, &directory) == 0 ? directory.st_dev : 0);
  DIR* dir = opendir(kDirectory);
  if (dir == nullptr) return out;
  const uid_t self = geteuid();
  while (const dirent* e = readdir(dir)) {
    const std::string file = e->d_name;
    ObjectFile o;
    if (file.compare(0, kTagLength, kEventTag) == 0) {
      o.kind = Kind::Event;
    } else if (file.compare(0, kTagLength, kSectionTag) == 0) {
      o.kind = Kind::Section;
    } else if (file.compare(0, kTagLength, kBuildingTag) == 0) {
      o.kind = Kind::Building;
    } else {
      continue;
    }
    o.file = file;
    o.name = file.substr(kTagLength);
    const int fd = OpenForLooking(file);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0) {
      o.ours = S_ISREG(st.st_mode) && st.st_uid == self;
      o.size = static_cast<std::uint64_t>(st.st_size);
      o.held = IsHeld(fd);
    } else {
      o.held = true;  // cannot look: never to be removed
    }
    if (fd >= 0) close(fd);
    if (auto it = holders.find({st.st_dev, st.st_ino}); fd >= 0 && it != holders.end()) {
      o.holders = it->second;
    }
    out.push_back(std::move(o));
  }
  closedir(dir);
  std::sort(out.begin(), out.end(), [](const ObjectFile& a, const ObjectFile& b) { return a.file < b.file; });
  return out;
}

std::vector<ChannelView> Channels(const std::vector<ObjectFile>& objects,
                                  std::vector<const ObjectFile*>* others) {
  std::map<std::string, ChannelView> byBase;
  for (const ObjectFile& o : objects) {
    ChannelView* c = nullptr;
    auto slot = [&](const char* suffix) {
      const std::string base = o.name.substr(0, o.name.size() - std::strlen(suffix));
      c = &byBase[base];
      c->base = base;
    };
    if (o.ours && o.kind == Kind::Event && EndsWith(o.name, kFilledSuffix)) {
      slot(kFilledSuffix);
      c->filled = &o;
    } else if (o.ours && o.kind == Kind::Event && EndsWith(o.name, kAvailSuffix)) {
      slot(kAvailSuffix);
      c->avail = &o;
    } else if (o.ours && o.kind == Kind::Section && EndsWith(o.name, kSectionSuffix)) {
      slot(kSectionSuffix);
      c->section = &o;
    } else if (others != nullptr) {
      others->push_back(&o);
    }
  }
  std::vector<ChannelView> out;
  for (auto& [base, c] : byBase) {
    c.creator = CreatorOf(base);
    c.creatorAlive = c.creator && (kill(*c.creator, 0) == 0 || errno == EPERM);
    c.filledEvent = ReadEventFile(c.filled);
    c.availEvent = ReadEventFile(c.avail);
    if (c.section != nullptr) ReadSection(c);
    if (c.haveSnapshot) {
      c.reader = ryChannel::detail::PeerOf(c.snapshot.readerRole);
      c.writer = ryChannel::detail::PeerOf(c.snapshot.writerRole);
      auto pidOf = [](std::uint64_t role) {
        return role == ryChannel::kRoleGone || role == ryChannel::kRoleRecovering
                   ? pid_t{0} : static_cast<pid_t>(static_cast<std::uint32_t>(role));
      };
      c.readerPid = pidOf(c.snapshot.readerRole);
      c.writerPid = pidOf(c.snapshot.writerRole);
    }
    const bool badEvent = (c.filledEvent && !c.filledEvent->valid) || (c.availEvent && !c.availEvent->valid);
    if ((c.haveSnapshot && c.stacks.Damaged() && !c.changing) || badEvent) {
      c.state = "damaged";
    } else {
      c.state = c.Held() ? "live" : "stale";
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool SampleSection(const std::string& base, Snapshot& snapshot, SectionState& stacks) {
  ObjectFile section;
  section.kind = Kind::Section;
  section.name = base + kSectionSuffix;
  section.file = kSectionTag + section.name;
  const int fd = OpenForLooking(section.file);
  if (fd < 0) return false;
  struct stat st {};
  section.ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
  section.held = IsHeld(fd);
  close(fd);
  if (!section.ours) return false;
  ChannelView c;
  c.section = &section;
  ReadSection(c);
  if (!c.haveSnapshot) return false;
  snapshot = c.snapshot;
  stacks = c.stacks;
  return true;
}

bool Clean(const std::vector<ObjectFile>& objects, bool dryRun,
           void (*report)(const ObjectFile&, const char* outcome)) {
  bool ok = true;
  for (const ObjectFile& o : objects) {
    if (!o.ours || o.held) continue;
    if (dryRun) {
      report(o, "would remove");
      continue;
    }
    const std::string path = PathOf(o.file);
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      if (errno != ENOENT) {
        report(o, std::strerror(errno));
        ok = false;
      }
      continue;
    }
    struct stat st {};
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Never waits: granted only while no handle holds the object. Held since the scan: leave it.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        fcntl(fd, F_OFD_SETLK, &lock) == 0) {
      // Under the write lock nobody can remove or replace the name (the platform's closers and
      // reclaimers need the same lock), so the name is checked once and removed.
      struct stat named {};
      if (lstat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
        if (unlink(path.c_str()) == 0) {
          report(o, "removed");
        } else {
          report(o, std::strerror(errno));
          ok = false;
        }
      }
    }
    close(fd);
  }
  return ok;
}

}  // namespace rychannel
