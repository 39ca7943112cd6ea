// The shared-memory message channel: its object names, the section layout and every operation
// on it. This header is the only description of the format; the `ipc` program and the ryIPC
// endpoint classes both work through it and add nothing to it.
//
// A channel carries messages of up to 4096 bytes one way, from one writing thread to one reading
// thread, possibly in different processes. It is three named objects:
//   base + "_evt_filled"  auto-reset event: a message was pushed onto the filled stack
//   base + "_evt_avail"   auto-reset event: a block was pushed back onto the free stack
//   base + "_mem"         a 525320-byte section: two stack heads and 128 block records
// The creating side reads (it owns the names), the opening side writes. Block record 0, which no
// stack uses, holds two counts of messages written and read, for tools that watch a channel, and
// which process reads and which writes (see "Roles in record 0").
//
// Ownership: the section belongs to the kernel; each endpoint owns its own handles and view and
// gives them back with Close. Callers never hold a pointer into the section: messages are copied
// in and out.
//
// Concurrency: exactly one writer and one reader. The free stack is popped only by the writer
// and pushed only by the reader; the filled stack is popped only by the reader and pushed by the
// writer (and by the reader, when a batch read puts back a message it could not hand on; see
// ReadPending). So each stack has a single popper, which is what makes the untagged
// compare-exchange stacks safe (a block cannot leave and come back to the top of a stack between
// a pop's read of the head and its compare-exchange, because only that popper takes blocks off
// it; pushers only ever compare the head with the value they linked below their block). So a
// second writer or reader is refused while the first one's process lives (see "Roles in record
// 0"), and a writer that died holding a block has it given back by the next writer or the reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ipc/process_identity.h"
#include "pal/event.h"
#include "pal/handle.h"
#include "pal/holders.h"
#include "pal/mapping.h"
#include "pal/thread.h"
#include "pal/time.h"

namespace ryChannel {

// ---- Sizes ------------------------------------------------------------------------------------

inline constexpr std::uint32_t kDataBytes = 4096;        // largest message
inline constexpr std::uint32_t kBlockRecords = 128;      // record 0 exists but is never used
inline constexpr std::uint32_t kUsableBlocks = 127;      // indices 1..127: messages in flight
inline constexpr std::uint32_t kBlockRecordBytes = 4104;  // next + length + data
inline constexpr std::uint32_t kSectionBytes = 525320;   // 8 + 128 * 4104

// ---- Names ------------------------------------------------------------------------------------

// Base name from the creating process's id, the creating thread's id and the process's channel
// counter after its increment. Each field has at least four digits and more when it needs them.
inline constexpr char kBaseNameFormat[] = "IPC_%04u_%04u_%04u";
inline constexpr char kFilledSuffix[] = "_evt_filled";
inline constexpr char kAvailSuffix[] = "_evt_avail";
inline constexpr char kSectionSuffix[] = "_mem";

// "IPC_" and three fields of at most 10 digits joined by two underscores.
inline constexpr std::size_t kMaxBaseNameLength = 4 + 3 * 10 + 2;
// The longest suffix is "_evt_filled".
inline constexpr std::size_t kMaxObjectNameLength = kMaxBaseNameLength + sizeof(kFilledSuffix) - 1;

// Formats the base name into out (size bytes). False when it does not fit; out is then empty.
inline bool FormatBaseName(char* out, std::size_t size, std::uint32_t processId,
                           std::uint32_t threadId, std::uint32_t counter) {
  if (out == nullptr || size == 0) return false;
  const int n = std::snprintf(out, size, kBaseNameFormat, static_cast<unsigned>(processId),
                              static_cast<unsigned>(threadId), static_cast<unsigned>(counter));
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

// Formats base + suffix into out (size bytes). False when it does not fit; out is then empty.
inline bool FormatObjectName(char* out, std::size_t size, const char* base, const char* suffix) {
  if (out == nullptr || size == 0) return false;
  if (base == nullptr || suffix == nullptr) {
    out[0] = '\0';
    return false;
  }
  const int n = std::snprintf(out, size, "%s%s", base, suffix);
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

// The three object names of one channel, for callers that keep them in their own buffers.
struct ObjectNameRefs {
  const char* filled;
  const char* avail;
  const char* section;
};

// The three object names of one channel in fixed buffers, for callers without their own.
struct ObjectNames {
  char filled[kMaxObjectNameLength + 1] = {};
  char avail[kMaxObjectNameLength + 1] = {};
  char section[kMaxObjectNameLength + 1] = {};

  // False when base is null, empty or longer than a base name can be.
  bool Build(const char* base) {
    if (base == nullptr || base[0] == '\0' ||
        std::strlen(base) > kMaxBaseNameLength) {
      return false;
    }
    return FormatObjectName(filled, sizeof filled, base, kFilledSuffix) &&
           FormatObjectName(avail, sizeof avail, base, kAvailSuffix) &&
           FormatObjectName(section, sizeof section, base, kSectionSuffix);
  }
  ObjectNameRefs Refs() const { return {filled, avail, section}; }
};

// ---- Section layout ---------------------------------------------------------------------------
// All words are 32-bit unsigned, little-endian (the only byte order this builds for).

struct Block {
  std::uint32_t next;    // index of the block below this one in its stack; 0 ends the stack
  std::uint32_t length;  // message bytes held in data, 0..4096 when written by a well-behaved peer
  unsigned char data[kDataBytes];
};

struct Section {
  std::uint32_t free_head;    // top of the free stack, 0 when empty
  std::uint32_t filled_head;  // top of the filled stack, 0 when empty
  Block blocks[kBlockRecords];
};

static_assert(sizeof(Block) == kBlockRecordBytes);
static_assert(offsetof(Block, next) == 0);
static_assert(offsetof(Block, length) == 4);
static_assert(offsetof(Block, data) == 8);
static_assert(sizeof(Section) == kSectionBytes);
static_assert(offsetof(Section, free_head) == 0);
static_assert(offsetof(Section, filled_head) == 4);
static_assert(offsetof(Section, blocks) == 8);
static_assert(kSectionBytes == 8 + kBlockRecords * kBlockRecordBytes);
static_assert(kUsableBlocks == kBlockRecords - 1);
// The words are shared with another process: the atomic operations on them must be real
// instructions (lock-free, hence address-free), never a lock kept in this process.
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint32_t>::required_alignment <= alignof(std::uint32_t));

// Writes the initial contents: everything zero, blocks 1..127 on the free stack with block 1 on
// top, the filled stack empty. Only the creating side calls it, before anybody else can map the
// section, so plain stores suffice.
inline void Initialise(Section& s) {
  std::memset(&s, 0, sizeof s);
  s.free_head = 1;
  s.filled_head = 0;
  for (std::uint32_t k = 1; k < kUsableBlocks; ++k) s.blocks[k].next = k + 1;
  // block 127 keeps next = 0: the bottom of the free stack.
}

// ---- Counters in record 0 -------------------------------------------------------------------
// Block record 0 is never on a stack (index 0 ends one), so its bytes are free. The two sides keep
// one count each there, of the messages they have written and read since the channel was
// created, for tools that watch a channel from outside (rychannel). Each count has a single
// writer (the writing thread, the reading thread), so it is raised with a plain load and store,
// not a locked instruction; they sit on cache lines of their own, two lines apart, so that
// neither side's count shares a line with the heads or with the other side's count. A peer that
// does not keep them (a foreign writer) leaves its count at 0; nothing in the protocol reads them.

inline constexpr std::size_t kWrittenCountOffset = 128;  // from the start of the section
inline constexpr std::size_t kReadCountOffset = 256;
static_assert(kWrittenCountOffset >= offsetof(Section, blocks) + offsetof(Block, data) &&
              kReadCountOffset + 8 <= offsetof(Section, blocks) + kBlockRecordBytes,
              "both counts lie in the data of record 0");
static_assert(kWrittenCountOffset % 8 == 0 && kReadCountOffset % 8 == 0);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

namespace detail {
inline std::atomic_ref<std::uint64_t> Count(Section& s, std::size_t offset) {
  return std::atomic_ref<std::uint64_t>(
      *reinterpret_cast<std::uint64_t*>(reinterpret_cast<unsigned char*>(&s) + offset));
}
// Relaxed: a count orders nothing; readers outside only print differences of it.
inline void Bump(Section& s, std::size_t offset) {
  std::atomic_ref<std::uint64_t> c = Count(s, offset);
  c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
}  // namespace detail

// ---- Roles in record 0 ------------------------------------------------------------------------
// Record 0 also says who reads and who writes, so that a second reader or writer is refused
// while the first lives (the stacks are safe for one of each) and each side can tell that the
// other has gone, however it went: one 64-bit role word per side, holding the identity of the
// process that holds the role (ipc/process_identity.h), or one of the marks below. A peer that
// does not keep them leaves its word 0 ("unknown"); each side then falls back on what it can
// see without them.
//
// The reader keeps one more word, busy, non-zero while it may hold a block between its pop from
// the filled stack and its push onto the free stack. A writer that opens after a writer died
// uses it to give back what the dead writer held (see Open).

inline constexpr std::size_t kWriterRoleOffset = 384;
inline constexpr std::size_t kReaderRoleOffset = 392;
inline constexpr std::size_t kReaderBusyOffset = 264;  // on the reader's own line, by its count
inline constexpr std::uint64_t kRoleUnknown = 0;        // no side of ours has said
inline constexpr std::uint64_t kRoleGone = ~std::uint64_t{0};      // closed (or recovered from)
inline constexpr std::uint64_t kRoleRecovering = kRoleGone - 1;    // the reader is giving back
                                                                    // what a dead writer held
static_assert(kReaderBusyOffset % 8 == 0 && kReaderBusyOffset != kReadCountOffset &&
              kReaderRoleOffset + 8 <= offsetof(Section, blocks) + kBlockRecordBytes);

// What one side sees of the other.
enum class Peer : int {
  Unknown = 0,  // the other side keeps no role word (a foreign peer), or none came yet
  Present,      // its process runs
  Gone,         // it closed, or its process has ended
};

namespace detail {
inline std::atomic_ref<std::uint64_t> Word64(Section& s, std::size_t offset) {
  return std::atomic_ref<std::uint64_t>(
      *reinterpret_cast<std::uint64_t*>(reinterpret_cast<unsigned char*>(&s) + offset));
}
inline Peer PeerOf(std::uint64_t role) {
  if (role == kRoleUnknown) return Peer::Unknown;
  if (role == kRoleGone || role == kRoleRecovering) return Peer::Gone;
  return IdentityAlive(role) ? Peer::Present : Peer::Gone;
}
}  // namespace detail

// ---- The two stacks ---------------------------------------------------------------------------

// Pops the top block of the stack whose head word is `head`; returns its index, or 0 when the
// stack is empty. An index outside 1..127 can only come from a foreign or broken peer; it is
// treated as an empty stack so that we never touch memory outside the section. So is a next
// word that names its own block (what a peer that pushed one block twice leaves): the block is
// taken once and the stack ends with it, instead of handing the block out for ever. A block
// cannot legitimately be below itself, so this changes nothing for a well-behaved peer.
inline std::uint32_t Pop(Section& s, std::uint32_t& head) {
  std::atomic_ref<std::uint32_t> top(head);
  // The head is read with a compare-exchange that expects 0 (and so changes nothing): the head
  // word's line was last written by the other side (its push), and a plain load would fetch it
  // shared, after which the compare-exchange below would have to fetch it again for writing;
  // this way it crosses between the processors once per pop instead of twice. Acquire: if the
  // top is a block the other side pushed, its push (a release) wrote the block's next, length
  // and data first; this makes them visible before we read next below and before the caller
  // reads the block.
  std::uint32_t idx = 0;
  top.compare_exchange_strong(idx, 0, std::memory_order_acquire, std::memory_order_acquire);
  for (;;) {
    if (idx == 0 || idx >= kBlockRecords) return 0;
    // Relaxed: ordered by the acquire above (or by the failed compare-exchange's acquire below).
    std::uint32_t below =
        std::atomic_ref<std::uint32_t>(s.blocks[idx].next).load(std::memory_order_relaxed);
    if (below == idx) below = 0;
    // Acquire on both outcomes: on success we own block idx and read what its pusher wrote; on
    // failure idx is reloaded with the new top, another pushed block whose next we read next.
    // Release on success too: it publishes the reader's busy mark (see ReadMessage).
    if (top.compare_exchange_weak(idx, below, std::memory_order_acq_rel,
                                  std::memory_order_acquire)) {
      return idx;
    }
  }
}

// Pushes block idx (1..127, held by the caller) onto the stack whose head word is `head`.
inline void Push(Section& s, std::uint32_t& head, std::uint32_t idx) {
  std::atomic_ref<std::uint32_t> top(head);
  std::atomic_ref<std::uint32_t> next(s.blocks[idx].next);
  // Relaxed: the value is only a guess that the compare-exchange checks.
  std::uint32_t old = top.load(std::memory_order_relaxed);
  do {
    // Relaxed: published by the release below together with length and data.
    next.store(old, std::memory_order_relaxed);
    // Release on success: everything written to the block before this point (its next, length
    // and data on a write; the end of our reading of it on a read) happens before the popper's
    // acquire. Relaxed on failure: nothing is published and we only retry with the new top.
  } while (!top.compare_exchange_weak(old, idx, std::memory_order_release,
                                      std::memory_order_relaxed));
}

// Asks for the lines that the next message will touch before they are needed, so that their
// trips between the processors overlap instead of following one another: the heads' line (for
// writing: both sides change it) and the lines of the block `guess` that hold its next and
// length words and the first `bytes` bytes of its data. The free
// stack hands out the block freed last first, so while messages go one at a time the next
// message travels in the block that went across last, both ways. The reader asks for a message
// of the size of the one before (see Endpoint::lastLength), the writer for the first lines of
// its own (see WriteMessage). The side that will write a line asks for it for writing (one trip
// brings it over exclusive, instead of a shared copy first and the right to write after), the
// reader asks for the data lines for reading. A wrong guess costs useless fetches and nothing
// else: these are hints to the processor, and no value is read from them.
namespace detail {
inline constexpr std::uint32_t kLineBytes = 64;
// The writer warms up the block's next and length words and this much data: two lines' worth.
inline constexpr std::uint32_t kWriterWarmBytes = 2 * kLineBytes - offsetof(Block, data);

// A fetch of p's line for writing. x86 compilers turn a write hint into a plain read prefetch
// unless told that the processor has the instruction (every x86-64 that lacks it runs its
// encoding as a no-op), and a read prefetch brings a line over shared: the write after it then
// waits for a second trip, to take the other side's copy away.
inline void PrefetchForWrite(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const unsigned char*>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
}

inline void WarmUp(Section& s, std::uint32_t guess, std::uint32_t bytes, bool writing) {
  PrefetchForWrite(&s.free_head);
  if (guess == 0 || guess >= kBlockRecords) return;
  const unsigned char* block = reinterpret_cast<const unsigned char*>(&s.blocks[guess]);
  PrefetchForWrite(block);  // next and length: both sides write them
  // Blocks are not line-aligned (8 + 4104 * index): the data's lines after the block's first,
  // up to the one that holds the last of `bytes`.
  const unsigned char* line = block + kLineBytes -
                              (reinterpret_cast<std::uintptr_t>(block) & (kLineBytes - 1));
  const unsigned char* end = block + offsetof(Block, data) + (bytes < kDataBytes ? bytes : kDataBytes);
  // Two loops, not one with the choice inside: GCC 12 loses the prefetches of such a loop.
  if (writing) {
    for (; line < end; line += kLineBytes) PrefetchForWrite(line);
  } else {
    for (; line < end; line += kLineBytes) __builtin_prefetch(line, 0);
  }
}
}  // namespace detail

// ---- Endpoints --------------------------------------------------------------------------------

// A reader's knowledge of the filled stack for reading it oldest first (see ReadInOrder): the
// blocks on it from the newest it has seen (chain[0]) down to the oldest (chain[count - 1]).
// Still true later, since the writer only pushes on top; any other read starts it afresh.
struct InOrderCursor {
  std::uint32_t chain[kUsableBlocks] = {};
  std::uint32_t count = 0;
};

// What one side of a channel holds: the two events, the section and its view. A plain record so
// that the `ipc` program's endpoint record and the ryIPC endpoint classes can hold or wrap it. A
// null view means the channel is not usable: Write and Read then return 0 at once.
struct Endpoint {
  pal::HANDLE section = nullptr;
  pal::HANDLE filled = nullptr;
  pal::HANDLE avail = nullptr;
  Section* view = nullptr;
  // The role word this endpoint set in the section (its process's identity) and where, so that
  // Close gives the role back; 0 when it holds none.
  std::uint64_t identity = 0;
  std::size_t roleOffset = 0;
  InOrderCursor inOrder;  // the reader's, for ReadInOrder
  // The reader's spin before it sleeps (ReadInOrder): how long, in microseconds, it keeps looking
  // at the filled stack before it waits on the event. 0: it sleeps at once.
  std::uint32_t spinUs = 0;
  // The block this endpoint handed to the other side last (written, or read and freed), 0 for
  // none yet, and the reader's last message's length: only guesses at where the next message
  // comes or goes and how many lines it fills (see WarmUp), never trusted.
  std::uint32_t lastBlock = 0;
  std::uint32_t lastLength = 0;
};

// The step of Create or Open that failed, or Done.
enum class Step : int {
  Done = 0,
  FilledEvent,  // creating or opening the filled event
  AvailEvent,   // creating or opening the avail event
  Section,      // creating (Create) or opening (Open) the section
  View,         // mapping the view
  Role,         // the channel has a live reader (Create) or writer (Open) already
};

inline const char* StepName(Step step) {
  switch (step) {
    case Step::Done: return "done";
    case Step::FilledEvent: return "filled event";
    case Step::AvailEvent: return "avail event";
    case Step::Section: return "section";
    case Step::View: return "view";
    case Step::Role: return "role";
  }
  return "unknown";
}

namespace detail {
inline bool Usable(pal::HANDLE h) { return h != nullptr && h != pal::INVALID_HANDLE_VALUE; }

// Both sides make the events the same way: the first one creates them, the other opens them.
inline Step OpenEvents(Endpoint& e, const ObjectNameRefs& names) {
  pal::HANDLE h = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, names.filled);
  if (!Usable(h)) return Step::FilledEvent;
  e.filled = h;
  h = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, names.avail);
  if (!Usable(h)) return Step::AvailEvent;
  e.avail = h;
  return Step::Done;
}

inline Step MapView(Endpoint& e) {
  void* v = pal::MapViewOfFile(e.section, pal::FILE_MAP_ALL_ACCESS, 0, 0, kSectionBytes);
  if (v == nullptr) return Step::View;
  e.view = static_cast<Section*>(v);
  return Step::Done;
}
}  // namespace detail

namespace detail {
// How long a new writer waits for the reader to let go of the block it may hold, and for a
// reader that is giving back a dead writer's block to finish. Both take microseconds unless
// that process is stopped.
inline constexpr pal::DWORD kHandOverMs = 1000;

// Gives back to the free stack every block that is on neither stack: what a writer that died
// between its pop and its push held. The caller holds the writer's role (a new writer, or the
// reader marked Recovering), so no writer moves a block meanwhile. When the reader may be running
// (a new writer calls this), the filled stack is first taken off whole, so that the reader can
// pop nothing, and the sweep waits until the reader holds no block; then both stacks are still
// and every block not on one of them is lost. A stack that does not add up (a cycle, an index out
// of range: damage) is left as it is, and so is everything when the reader stays busy.
inline void GiveBackLostBlocks(Section& s, bool readerMayRun) {
  std::atomic_ref<std::uint32_t> filled(s.filled_head);
  std::uint32_t taken = 0;
  if (readerMayRun) {
    // Sequentially consistent, with the busy load below: either the reader's busy mark is seen
    // here, or the reader sees the stack taken off (ReadMessage's pop fails its compare-exchange;
    // ReadInOrder's load of the head finds 0) and takes nothing.
    taken = filled.exchange(0, std::memory_order_seq_cst);
    std::atomic_ref<std::uint64_t> busy = Word64(s, kReaderBusyOffset);
    const pal::DWORD begin = pal::GetTickCount();
    while (busy.load(std::memory_order_seq_cst) != 0) {
      if (pal::GetTickCount() - begin > kHandOverMs) {
        filled.store(taken, std::memory_order_release);
        return;
      }
      pal::Sleep(1);
    }
  } else {
    taken = filled.load(std::memory_order_acquire);
  }
  bool on[kBlockRecords] = {};
  auto walk = [&](std::uint32_t idx) {
    for (std::uint32_t steps = 0; idx != 0; ++steps) {
      if (idx >= kBlockRecords || on[idx] || steps == kUsableBlocks) return false;
      on[idx] = true;
      idx = std::atomic_ref<std::uint32_t>(s.blocks[idx].next).load(std::memory_order_relaxed);
    }
    return true;
  };
  const bool whole =
      walk(std::atomic_ref<std::uint32_t>(s.free_head).load(std::memory_order_acquire)) &&
      walk(taken);
  if (whole) {
    for (std::uint32_t k = 1; k < kBlockRecords; ++k) {
      if (!on[k]) Push(s, s.free_head, k);
    }
  }
  // Nobody pushed onto the filled stack meanwhile: only a writer does, and we hold that role.
  if (readerMayRun) filled.store(taken, std::memory_order_release);
}

// Writer: takes the writer's role, unless a live process holds it. After a writer that died,
// gives back what it held. Waits (briefly) while the reader gives it back itself.
inline bool ClaimWriter(Endpoint& e) {
  const std::uint64_t self = SelfIdentity();
  if (self == 0) return true;  // /proc cannot say who we are: we keep no role
  std::atomic_ref<std::uint64_t> role = Word64(*e.view, kWriterRoleOffset);
  const pal::DWORD begin = pal::GetTickCount();
  std::uint64_t seen = role.load(std::memory_order_acquire);
  for (;;) {
    if (seen == kRoleRecovering) {
      if (pal::GetTickCount() - begin > kHandOverMs) return false;
      pal::Sleep(1);
      seen = role.load(std::memory_order_acquire);
      continue;
    }
    if (PeerOf(seen) == Peer::Present) return false;
    if (role.compare_exchange_weak(seen, self, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      break;
    }
  }
  e.identity = self;
  e.roleOffset = kWriterRoleOffset;
  if (seen != kRoleUnknown && seen != kRoleGone) {
    GiveBackLostBlocks(*e.view, true);
    pal::SetEvent(e.filled);  // a reader that found the stack taken off looks again
  }
  return true;
}
}  // namespace detail

// The reading side: creates the filled event, the avail event and the section, maps the view
// and writes the initial contents. Stops at the first failure and says which step failed; what
// was obtained until then stays in e for Close. e must be empty (as after Close).
inline Step Create(Endpoint& e, const ObjectNameRefs& names) {
  if (Step s = detail::OpenEvents(e, names); s != Step::Done) return s;
  pal::HANDLE h = pal::CreateFileMappingA(pal::INVALID_HANDLE_VALUE, nullptr, pal::PAGE_READWRITE,
                                          0, kSectionBytes, names.section);
  if (!detail::Usable(h)) return Step::Section;
  e.section = h;
  // Initialise before publishing the view in e: a usable endpoint always has a valid section.
  const bool existed = pal::GetLastError() == pal::ERROR_ALREADY_EXISTS;
  void* v = pal::MapViewOfFile(e.section, pal::FILE_MAP_ALL_ACCESS, 0, 0, kSectionBytes);
  if (v == nullptr) return Step::View;
  Section& section = *static_cast<Section*>(v);
  // A section of that name may be left over (its maker died and its id came round again) or in
  // use: only one whose reader lives is kept as it is, and refused.
  if (existed && detail::PeerOf(detail::Word64(section, kReaderRoleOffset).load(
                     std::memory_order_acquire)) == Peer::Present) {
    pal::UnmapViewOfFile(v);
    pal::SetLastError(pal::ERROR_ALREADY_EXISTS);
    return Step::Role;
  }
  Initialise(section);
  e.identity = SelfIdentity();
  e.roleOffset = kReaderRoleOffset;
  detail::Word64(section, kReaderRoleOffset).store(e.identity, std::memory_order_release);
  e.view = &section;
  return Step::Done;
}

// The writing side: opens the section (which must exist; this does not wait for it), then creates
// or opens the two events, and maps the view. Never touches the contents. Stops at the first
// failure like Create. The section comes first so that an open of a channel that does not exist
// makes nothing: opening the events first would create two event objects for a channel that is
// not there.
inline Step Open(Endpoint& e, const ObjectNameRefs& names) {
  pal::HANDLE h = pal::OpenFileMappingA(pal::FILE_MAP_ALL_ACCESS, pal::FALSE, names.section);
  if (!detail::Usable(h)) return Step::Section;
  e.section = h;
  if (Step s = detail::OpenEvents(e, names); s != Step::Done) return s;
  if (Step s = detail::MapView(e); s != Step::Done) return s;
  if (!detail::ClaimWriter(e)) {
    pal::UnmapViewOfFile(e.view);
    e.view = nullptr;
    pal::SetLastError(pal::ERROR_BUSY);
    return Step::Role;
  }
  return Step::Done;
}

// Gives back what e holds, each part only if set, clearing it first: the filled event, the avail
// event, the view, the section. Safe on an endpoint that is empty or whose Create/Open stopped.
inline void Close(Endpoint& e) {
  // The role goes first, while the view is there; a forked child that closes its copy of the
  // endpoint leaves its parent's role alone.
  if (e.view != nullptr && e.identity != 0 &&
      static_cast<std::uint32_t>(e.identity) == static_cast<std::uint32_t>(::getpid())) {
    std::uint64_t mine = e.identity;
    detail::Word64(*e.view, e.roleOffset)
        .compare_exchange_strong(mine, kRoleGone, std::memory_order_acq_rel);
  }
  e.identity = 0;
  if (pal::HANDLE h = e.filled) {
    e.filled = nullptr;
    pal::CloseHandle(h);
  }
  if (pal::HANDLE h = e.avail) {
    e.avail = nullptr;
    pal::CloseHandle(h);
  }
  if (Section* v = e.view) {
    e.view = nullptr;
    pal::UnmapViewOfFile(v);
  }
  if (pal::HANDLE h = e.section) {
    e.section = nullptr;
    pal::CloseHandle(h);
  }
}

// ---- Messages ---------------------------------------------------------------------------------

// Writer: stores min(length, 4096) bytes of data as one message and wakes the reader. True when
// the message was stored, also an empty one; false when nothing was stored (no view, or all 127
// blocks are filled or held). Never waits: see WaitForSpace.
inline bool WriteMessage(Endpoint& e, const void* data, std::uint32_t length) {
  Section* s = e.view;
  if (s == nullptr) return false;
  const std::uint32_t n = length < kDataBytes ? length : kDataBytes;
  // The reader most likely freed the block we wrote last: it is the free stack's top. Only its
  // first lines: the rest of a long message streams in with the copy, and asking for all of
  // them first measured slower when the two processors share their caches (a 4 KB message
  // 0.36 against 0.31 us) and no faster when they do not.
  detail::WarmUp(*s, e.lastBlock, n < detail::kWriterWarmBytes ? n : detail::kWriterWarmBytes, true);
  const std::uint32_t idx = Pop(*s, s->free_head);
  if (idx == 0) return false;
  Block& b = s->blocks[idx];
  // Relaxed: published by the push's release.
  std::atomic_ref<std::uint32_t>(b.length).store(n, std::memory_order_relaxed);
  if (n != 0) std::memcpy(b.data, data, n);
  Push(*s, s->filled_head, idx);
  e.lastBlock = idx;
  // After the push: a spinning reader watches this count (see SpinForMessage).
  detail::Bump(*s, kWrittenCountOffset);
  pal::SetEvent(e.filled);
  return true;
}

// Writer: as WriteMessage, returning the bytes stored: 0 when nothing was stored, and also for a
// 0-byte message.
inline std::uint32_t Write(Endpoint& e, const void* data, std::uint32_t length) {
  if (!WriteMessage(e, data, length)) return 0;
  return length < kDataBytes ? length : kDataBytes;
}

// ---- Reading oldest first ---------------------------------------------------------------------
// The filled stack has the newest message on top, so its oldest is at the bottom. The reader,
// the stack's only popper, may unlink the bottom block: the writer only ever reads the head
// word and links its own block above the top, so no next word below the top is read or written
// by anybody else. A walk down the stack is remembered (Endpoint::inOrder) and stays true, so
// reading a batch of n messages oldest first walks it once, not n times.

namespace detail {
// Walks the filled stack from top down to stop (not included; 0 for its bottom) into c, newest
// first: in range, each block once, at most 127.
inline void WalkFilled(Section& s, std::uint32_t top, std::uint32_t stop, InOrderCursor& c) {
  bool seen[kBlockRecords] = {};
  c.count = 0;
  for (std::uint32_t idx = top; idx != stop && idx != 0 && idx < kBlockRecords && !seen[idx] && c.count < kUsableBlocks;
       idx = std::atomic_ref<std::uint32_t>(s.blocks[idx].next).load(std::memory_order_relaxed)) {
    seen[idx] = true;
    c.chain[c.count++] = idx;
  }
}

inline void Unlink(Section& s, std::uint32_t above) {
  std::atomic_ref<std::uint32_t>(s.blocks[above].next).store(0, std::memory_order_relaxed);
}

// Reader: takes the oldest block off the filled stack; 0 when there is none, or when a writer
// giving back a dead writer's block has the stack (it puts it back at once and signals).
inline std::uint32_t TakeOldest(Section& s, InOrderCursor& c) {
  std::atomic_ref<std::uint32_t> head(s.filled_head);
  for (int look = 0; look < 2; ++look) {
    // Sequentially consistent, after the busy mark: see GiveBackLostBlocks. Acquire at least:
    // every block below the top was published by a push that this load's value follows.
    const std::uint32_t top = head.load(std::memory_order_seq_cst);
    if (top == 0) return 0;
    if (c.count == 0) WalkFilled(s, top, 0, c);
    if (c.count == 0) return 0;  // a top out of range: a broken peer
    const std::uint32_t oldest = c.chain[c.count - 1];
    if (c.count > 1) {
      Unlink(s, c.chain[c.count - 2]);
      --c.count;
      return oldest;
    }
    // The newest block we knew of: still the top, or below blocks pushed since.
    std::uint32_t seen = oldest;
    if (head.compare_exchange_strong(seen, 0, std::memory_order_seq_cst,
                                     std::memory_order_seq_cst)) {
      c.count = 0;
      return oldest;
    }
    if (seen == 0) return 0;
    WalkFilled(s, seen, oldest, c);  // the blocks above it, newest first
    if (c.count != 0 &&
        std::atomic_ref<std::uint32_t>(s.blocks[c.chain[c.count - 1]].next)
                .load(std::memory_order_relaxed) == oldest) {
      Unlink(s, c.chain[c.count - 1]);
      return oldest;
    }
    c.count = 0;  // not found below them (a broken peer): look afresh
  }
  return 0;
}
}  // namespace detail

namespace detail {
// The longest spin a reader may ask for: bounded, so that a reader that spins before it sleeps
// costs one CPU only while messages come at least this often, and nothing once they stop.
inline constexpr std::uint32_t kMaxSpinUs = 1000;

// Looks at the channel for up to spinUs microseconds; true as soon as a message may be on the
// filled stack (the caller looks). A message found this way costs no system call and no
// wake-up; the writer's SetEvent finds no waiter and stays in user space.
//
// It watches the writer's count of messages written (raised right after each push) rather than
// the filled stack's head: the head shares its line with the free stack's head, which the writer
// changes twice per message (its pop and its push), and a reader that kept reading that line
// would take it away from the writer between the two, so each message would cross between the
// processors once more. The count's line is the writer's alone. A writer that keeps no count
// (a foreign one) is still seen, through a look at the head every kHeadLookPasses passes.
inline std::uint64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // a vDSO call: no system call
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

inline constexpr int kHeadLookPasses = 16;

inline bool SpinForMessage(Section& s, std::uint32_t spinUs) {
  if (spinUs > kMaxSpinUs) spinUs = kMaxSpinUs;
  std::atomic_ref<std::uint32_t> head(s.filled_head);
  std::atomic_ref<std::uint64_t> written = Count(s, kWrittenCountOffset);
  // Relaxed throughout: what is seen here is only a reason to look; the caller's take reads the
  // head with the order it needs, and spins again if it finds nothing.
  const std::uint64_t before = written.load(std::memory_order_relaxed);
  if (head.load(std::memory_order_relaxed) != 0) return true;  // came before the count was read
  const std::uint64_t end = NowUs() + spinUs;
  for (int pass = 1;; ++pass) {
    for (int i = 0; i < 64; ++i) {
      if (written.load(std::memory_order_relaxed) != before) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (pass % kHeadLookPasses == 0 && head.load(std::memory_order_relaxed) != 0) return true;
    if (NowUs() >= end) return false;
  }
}
}  // namespace detail

namespace detail {
// The one read of a message, whichever way blocks are taken: takeBlock(section, endpoint) takes
// the next block off the filled stack, 0 when there is none. Waits on the filled event while the
// channel is empty (an in-order read spins first when the endpoint asks).
//
// The busy mark's order: a take that pops the top publishes the mark with its compare-exchange's
// release (relaxed suffices); one that may change no head word needs it sequentially consistent
// (`inOrder`; see GiveBackLostBlocks).
template <class TakeBlock>
bool ReadOne(Endpoint& e, void* buffer, std::uint32_t capacity, pal::DWORD timeout,
             std::uint32_t& copied, bool inOrder, TakeBlock takeBlock) {
  const std::memory_order mark = inOrder ? std::memory_order_seq_cst : std::memory_order_relaxed;
  copied = 0;
  Section* s = e.view;
  if (s == nullptr) return false;
  std::atomic_ref<std::uint64_t> busy = Word64(*s, kReaderBusyOffset);
  std::uint32_t idx;
  for (;;) {
    // The writer most likely wrote into the block we freed last, a message of about the size of
    // the one before (see WarmUp). After a spin that saw the count move, this asks for them
    // while they are fresh from the writer.
    WarmUp(*s, e.lastBlock, e.lastLength, false);
    // Marked before the take looks at the head (see GiveBackLostBlocks): a writer that takes the
    // filled stack off either sees the mark or makes the take find nothing.
    busy.store(1, mark);
    if ((idx = takeBlock(*s, e)) != 0) break;
    busy.store(0, std::memory_order_release);
    if (inOrder && timeout != 0 && e.spinUs != 0 && SpinForMessage(*s, e.spinUs)) continue;
    // Auto-reset event: one pending signal may stand for several messages, or for one already
    // taken; either way we look again before waiting, so nothing is left behind.
    if (pal::WaitForSingleObject(e.filled, timeout) != pal::WAIT_OBJECT_0) return false;
  }
  Block& b = s->blocks[idx];
  // Read the length word once: a foreign peer could change it under us. A value over 4096 can
  // only come from such a peer; we never copy past the block's data.
  std::uint32_t n = std::atomic_ref<std::uint32_t>(b.length).load(std::memory_order_relaxed);
  if (n > kDataBytes) n = kDataBytes;
  if (n > capacity) n = capacity;
  if (n != 0) std::memcpy(buffer, b.data, n);
  Push(*s, s->free_head, idx);
  e.lastBlock = idx;
  e.lastLength = n;
  busy.store(0, std::memory_order_release);
  Bump(*s, kReadCountOffset);
  pal::SetEvent(e.avail);
  copied = n;
  return true;
}

// The one batch read, whichever way blocks are taken (see ReadOne): hands each message to
// take(data, length) before its block goes back to the free stack, and wakes the writer once,
// after the last. When take throws, its block goes back onto the filled stack and the exception
// propagates.
template <class TakeBlock, class Take>
std::uint32_t ReadBatch(Endpoint& e, std::uint32_t max, bool inOrder, TakeBlock takeBlock, Take take) {
  Section* s = e.view;
  if (s == nullptr) return 0;
  struct Batch {
    Endpoint& e;
    Section& s;
    std::uint32_t held = 0;  // the block whose message take has, until take returns
    std::uint32_t taken = 0;
    ~Batch() {
      if (held != 0) Push(s, s.filled_head, held);  // take threw: the message is not read
      Word64(s, kReaderBusyOffset).store(0, std::memory_order_release);
      if (taken != 0) pal::SetEvent(e.avail);
    }
  } batch{e, *s};
  // As in ReadOne: marked before the first take, cleared when every block is back.
  Word64(*s, kReaderBusyOffset).store(1, inOrder ? std::memory_order_seq_cst : std::memory_order_relaxed);
  while (batch.taken < max) {
    const std::uint32_t idx = takeBlock(*s, e);
    if (idx == 0) break;
    Block& b = s->blocks[idx];
    // Read once, and never past the block: see ReadOne.
    std::uint32_t n = std::atomic_ref<std::uint32_t>(b.length).load(std::memory_order_relaxed);
    if (n > kDataBytes) n = kDataBytes;
    batch.held = idx;
    take(static_cast<const unsigned char*>(b.data), n);
    batch.held = 0;
    Push(*s, s->free_head, idx);
    Bump(*s, kReadCountOffset);
    ++batch.taken;
  }
  return batch.taken;
}

// Newest first: a pop off the top. It may take a block that the in-order cursor knows, so the
// cursor starts afresh.
inline std::uint32_t TakeNewest(Section& s, Endpoint& e) {
  if (e.inOrder.count != 0) e.inOrder.count = 0;  // written only when it was used
  return Pop(s, s.filled_head);
}
inline std::uint32_t TakeOldestOf(Section& s, Endpoint& e) { return TakeOldest(s, e.inOrder); }
}  // namespace detail

// Reader: takes the most recently written message (the filled stack is LIFO) and copies at most
// capacity bytes of it into buffer; the rest of the message is dropped. Waits on the filled event
// for up to timeout milliseconds per wake-up while the channel is empty. True when a message was
// taken (its bytes copied are in `copied`, 0 for an empty message); false on time-out, on a
// failed wait and when there is no view.
inline bool ReadMessage(Endpoint& e, void* buffer, std::uint32_t capacity, pal::DWORD timeout,
                        std::uint32_t& copied) {
  return detail::ReadOne(e, buffer, capacity, timeout, copied, false, detail::TakeNewest);
}

// Reader: as ReadMessage, returning the bytes copied: 0 on time-out, on a failed wait, when there
// is no view, and for an empty message.
inline std::uint32_t Read(Endpoint& e, void* buffer, std::uint32_t capacity, pal::DWORD timeout) {
  std::uint32_t n = 0;
  ReadMessage(e, buffer, capacity, timeout, n);
  return n;
}

// Reader: takes every message that is pending, up to `max`, without waiting, and hands each to
// take(const unsigned char* data, std::uint32_t length) before its block goes back to the free
// stack (the length is at most 4096; the bytes are valid during the call only). Each message is
// popped as Read pops it, so they come in the order that as many Reads without a wait would give
// (newest first; one written meanwhile is popped next). Blocks go back one at a time, but the
// writer is woken once, after the last: a writer that waits for space then finds them all free
// and writes them in one go, instead of trading one block at a time with the reader. Returns the
// messages taken.
//
// When take throws, the message it was given stays in the channel: its block goes back onto the
// filled stack, to be taken again by the next read, and the exception propagates. The messages
// taken before it are taken, and the writer is woken for their blocks. So take must keep a
// message only when it returns. (This is the one push onto the filled stack by the reader; the
// reader is still the filled stack's only popper, which is what the stacks' safety rests on.)
template <class Take>
std::uint32_t ReadPending(Endpoint& e, std::uint32_t max, Take take) {
  return detail::ReadBatch(e, max, false, detail::TakeNewest, take);
}

// Reader: how long ReadInOrder and ReadMessageInOrder look at the channel before they sleep on
// its event (at most kMaxSpinUs; 0, the default, sleeps at once). A spinning reader takes a
// message that comes within the spin in well under a microsecond instead of paying a system
// wake-up, at the price of a CPU kept busy for that long after each message.
inline void SetSpin(Endpoint& e, std::uint32_t microseconds) {
  e.spinUs = microseconds < detail::kMaxSpinUs ? microseconds : detail::kMaxSpinUs;
}

// Reader: as ReadMessage, but takes the oldest message written (first in, first out) instead
// of the newest, spinning first when SetSpin asked for it. A reader may mix it with the other
// reads: each sees the stack as it is then.
inline bool ReadMessageInOrder(Endpoint& e, void* buffer, std::uint32_t capacity, pal::DWORD timeout,
                               std::uint32_t& copied) {
  return detail::ReadOne(e, buffer, capacity, timeout, copied, true, detail::TakeOldestOf);
}

// Reader: as Read, oldest first: the bytes copied, 0 on a time-out, a failed wait, no view, and
// for an empty message.
inline std::uint32_t ReadInOrder(Endpoint& e, void* buffer, std::uint32_t capacity, pal::DWORD timeout) {
  std::uint32_t n = 0;
  ReadMessageInOrder(e, buffer, capacity, timeout, n);
  return n;
}

// Reader: takes every message pending, up to max, oldest first, without waiting, handing each to
// take(data, length) as ReadPending does; the writer is woken once, after the last. When take
// throws, its message and those after it stay in the channel (they come first in a later read,
// but not necessarily in their order) and the exception propagates. Returns the messages taken.
template <class Take>
std::uint32_t ReadPendingInOrder(Endpoint& e, std::uint32_t max, Take take) {
  return detail::ReadBatch(e, max, true, detail::TakeOldestOf, take);
}

// Reader: takes n back off its read count, for messages that ReadPending handed to a caller who
// kept them for later and then let them go unread (a reader that closes with them in hand), so
// that the count says what was really read.
inline void Unread(Endpoint& e, std::uint64_t n) {
  if (e.view == nullptr || n == 0) return;
  std::atomic_ref<std::uint64_t> c = detail::Count(*e.view, kReadCountOffset);
  const std::uint64_t read = c.load(std::memory_order_relaxed);
  c.store(read < n ? 0 : read - n, std::memory_order_relaxed);
}

// What a writer's wait for space found.
enum class SpaceWait : int {
  Space = 0,   // the reader handed a block back: write again (it may be taken already)
  TimedOut,    // nothing within the time-out; the reader still holds the channel
  ReaderGone,  // nobody else holds the section any more: the reader has closed it or died, and
               // no block will ever come back
  Failed,      // no channel (the open failed) or the wait itself failed
};

// How often a writer that waits for space asks whether the reader still holds the channel. A
// reader that has gone is reported at most this long after the wait starts or the reader goes,
// whichever is later (plus the time of one system call).
inline constexpr pal::DWORD kReaderCheckMs = 100;

// Writer: true while somebody besides this endpoint holds the channel's section (the reader: a
// channel has one writer). A reader that dies lets go of the section at once, however it dies.
// False also when the question cannot be asked (no section).
inline bool ReaderPresent(const Endpoint& e) {
  if (e.view == nullptr) return false;
  switch (detail::PeerOf(detail::Word64(*e.view, kReaderRoleOffset).load(std::memory_order_acquire))) {
    case Peer::Present: return true;
    case Peer::Gone: return false;
    case Peer::Unknown: break;
  }
  // A reader that keeps no role word: is anybody besides us holding the section?
  pal::BOOL others = pal::FALSE;
  return pal::SectionHasOtherHolders(e.section, &others) && others;
}

// Reader: what became of the writer. Unknown until a writer of ours opened; Gone once it closed
// or its process ended (noticed at the first call after). When it died, this call (on the
// reader's thread) also gives back the block it may have held, so that the channel keeps its
// 127 blocks; a writer that opens later finds it whole.
inline Peer WriterState(Endpoint& e) {
  if (e.view == nullptr) return Peer::Unknown;
  std::atomic_ref<std::uint64_t> role = detail::Word64(*e.view, kWriterRoleOffset);
  std::uint64_t seen = role.load(std::memory_order_acquire);
  const Peer peer = detail::PeerOf(seen);
  if (peer == Peer::Gone && seen != kRoleGone && seen != kRoleRecovering &&
      role.compare_exchange_strong(seen, kRoleRecovering, std::memory_order_acq_rel)) {
    detail::GiveBackLostBlocks(*e.view, false);
    role.store(kRoleGone, std::memory_order_release);
  }
  return peer;
}

// Writer: waits up to timeout milliseconds (INFINITE: without end) for the reader to hand a block
// back, and says so, or that the reader has gone. The wait sleeps in turns of kReaderCheckMs and
// asks after each turn whether the reader still holds the section (one system call); a wait that
// is signalled at once never asks. A poll (timeout 0) that finds no space asks once.
inline SpaceWait AwaitSpace(const Endpoint& e, pal::DWORD timeout) {
  if (e.view == nullptr) return SpaceWait::Failed;
  // Space is a block on the free stack, not the event: a block already free needs no wait, and
  // the event may still be set for a block that came back before and has been used since.
  auto space = [&] {
    return std::atomic_ref<std::uint32_t>(e.view->free_head).load(std::memory_order_relaxed) != 0;
  };
  if (space()) return SpaceWait::Space;
  const pal::DWORD begin = pal::GetTickCount();
  for (;;) {
    pal::DWORD left = pal::INFINITE;
    if (timeout != pal::INFINITE) {
      // Unsigned differences survive the wrap of the tick count.
      const pal::DWORD spent = pal::GetTickCount() - begin;
      left = spent >= timeout ? 0 : timeout - spent;
    }
    const pal::DWORD turn = left < kReaderCheckMs ? left : kReaderCheckMs;
    const pal::DWORD result = pal::WaitForSingleObject(e.avail, turn);
    if (result == pal::WAIT_OBJECT_0) {
      if (space()) return SpaceWait::Space;
      continue;  // a signal for a block taken again since: wait on
    }
    if (result != pal::WAIT_TIMEOUT) return SpaceWait::Failed;
    if (!ReaderPresent(e)) return SpaceWait::ReaderGone;
    if (turn == left) return SpaceWait::TimedOut;  // that was the last turn
  }
}

// Writer: true when the reader handed a block back within the time-out (a block may already have
// been taken again: write and see). False on a time-out, when the reader has gone (reported
// within kReaderCheckMs, also for an INFINITE wait), and when there is no channel.
inline bool WaitForSpace(const Endpoint& e, pal::DWORD timeout) {
  return AwaitSpace(e, timeout) == SpaceWait::Space;
}

}  // namespace ryChannel
