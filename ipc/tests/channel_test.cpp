// Tests of the shared-memory channel layout: names, the section's bytes, the two stacks, the
// message operations and their limits, foreign words in the section, failed opens, a writer
// thread under stress, a writer in another process, and the `ipc` program run as a process.
//
// Every channel here is named after this process (IPC_<pid>_...), so tests running side by side
// never meet, and every test checks that nothing of this process is left in /dev/shm.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipc/channel.h"
#include "ipc/tests/test_message.h"
#include "pal/thread.h"

extern char** environ;

namespace {

using namespace ryChannel;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- helpers ----------------------------------------------------------------------------------

std::string NameToken(pid_t pid) {
  char token[32];
  std::snprintf(token, sizeof token, "IPC_%04u_", static_cast<unsigned>(pid));
  return token;
}

// Entries of /dev/shm whose names carry the channel names of process pid.
std::vector<std::string> ShmEntriesOf(pid_t pid) {
  std::vector<std::string> found;
  const std::string token = NameToken(pid);
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* entry = readdir(dir)) {
      if (std::strstr(entry->d_name, token.c_str()) != nullptr) found.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  return found;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += (s.empty() ? "" : ", ") + e;
  return s;
}

#define EXPECT_NOTHING_LEFT_OF(pid)                                      \
  do {                                                                   \
    const auto left = ShmEntriesOf(pid);                                 \
    EXPECT_TRUE(left.empty()) << "left in /dev/shm: " << Joined(left);   \
  } while (0)

std::string NewBaseName() {
  static std::atomic<std::uint32_t> counter{1};
  char base[kMaxBaseNameLength + 1];
  FormatBaseName(base, sizeof base, pal::GetCurrentProcessId(), pal::GetCurrentThreadId(),
                 counter.fetch_add(1, std::memory_order_relaxed) + 1);
  return base;
}

// A 32-bit little-endian word at a byte offset of the section, read from its raw bytes so that
// the tests do not lean on the struct they check.
std::uint32_t Word(const Section* view, std::size_t offset) {
  std::uint32_t w;
  std::memcpy(&w, reinterpret_cast<const unsigned char*>(view) + offset, sizeof w);
  return w;
}
void SetWord(Section* view, std::size_t offset, std::uint32_t w) {
  std::memcpy(reinterpret_cast<unsigned char*>(view) + offset, &w, sizeof w);
}
constexpr std::size_t kFreeHead = 0;
constexpr std::size_t kFilledHead = 4;
constexpr std::size_t NextOf(std::uint32_t k) { return 8 + std::size_t{k} * 4104; }
constexpr std::size_t LengthOf(std::uint32_t k) { return NextOf(k) + 4; }
constexpr std::size_t DataOf(std::uint32_t k) { return NextOf(k) + 8; }

// The indices of a stack from its top, following next words (at most 128 steps).
std::vector<std::uint32_t> Stack(const Section* view, std::size_t headOffset) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t idx = Word(view, headOffset); idx != 0 && out.size() <= kBlockRecords;
       idx = Word(view, NextOf(idx))) {
    out.push_back(idx);
    if (idx >= kBlockRecords) break;
  }
  return out;
}

std::vector<std::uint32_t> Range(std::uint32_t from, std::uint32_t to) {  // from..to inclusive
  std::vector<std::uint32_t> v;
  for (std::uint32_t k = from; k <= to; ++k) v.push_back(k);
  return v;
}

// A child process, spawned with posix_spawn (safe beside the sanitizers' threads).
struct Child {
  pid_t pid = -1;
  int out = -1;  // its stdout when captured, else -1
  int err = -1;  // its stderr when captured, else -1
};

// Starts args[0] with the given arguments. The child gets the default action for SIGINT and
// SIGTERM and no blocked signals, whatever this process inherited (a shell starts background
// jobs with SIGINT ignored, which the child would keep).
Child Spawn(const std::vector<std::string>& args, bool captureOutput) {
  Child child;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (captureOutput && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);  // dup2 clears CLOEXEC
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawn(&child.pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (captureOutput) {
    close(out[1]);
    close(err[1]);
    child.out = out[0];
    child.err = err[0];
  }
  if (rc != 0) {
    child.pid = -1;
    if (child.out >= 0) close(child.out);
    if (child.err >= 0) close(child.err);
    child.out = child.err = -1;
  }
  return child;
}

// Waits for the child to end within the time-out; false (child still running) when it did not.
bool WaitForExit(pid_t pid, int& status, milliseconds timeout) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    close(pidfd);
    if (ready <= 0) return false;
  }
  return waitpid(pid, &status, 0) == pid;
}

// Ends a child that outlived its test, so that a failing test does not leave it behind.
void Reap(Child& child) {
  if (child.pid > 0) {
    int status = 0;
    if (!WaitForExit(child.pid, status, milliseconds(0))) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
    }
    child.pid = -1;
  }
  if (child.out >= 0) close(child.out);
  if (child.err >= 0) close(child.err);
  child.out = child.err = -1;
}

// Reads one line from fd within the deadline; false on time-out or end of file.
bool ReadLine(int fd, std::string& pending, std::string& line, Clock::time_point deadline) {
  for (;;) {
    const auto nl = pending.find('\n');
    if (nl != std::string::npos) {
      line = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string ReadAll(int fd) {
  std::string s;
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) s.append(buffer, static_cast<std::size_t>(n));
  return s;
}

// ---- names ------------------------------------------------------------------------------------

TEST(ChannelNames, BaseNameFieldsHaveAtLeastFourDigits) {
  struct Case {
    std::uint32_t pid, tid, counter;
    const char* want;
  } const cases[] = {
      {1234, 88, 2, "IPC_1234_0088_0002"},
      {1234, 88, 3, "IPC_1234_0088_0003"},
      {0, 0, 0, "IPC_0000_0000_0000"},
      {12345, 7, 10000, "IPC_12345_0007_10000"},
      {4294967295u, 4294967295u, 4294967295u, "IPC_4294967295_4294967295_4294967295"},
  };
  for (const Case& c : cases) {
    char out[kMaxBaseNameLength + 1];
    ASSERT_TRUE(FormatBaseName(out, sizeof out, c.pid, c.tid, c.counter)) << c.want;
    EXPECT_STREQ(out, c.want);
  }
}

TEST(ChannelNames, TooSmallBufferGivesEmptyName) {
  // The size is opaque to the compiler, which would otherwise warn of the truncation we test.
  static volatile std::size_t tiny = 10;
  const std::size_t size = tiny;
  std::vector<char> out(size, 'x');
  EXPECT_FALSE(FormatBaseName(out.data(), size, 1234, 88, 2));
  EXPECT_STREQ(out.data(), "");
  out.assign(size, 'x');
  EXPECT_FALSE(FormatObjectName(out.data(), size, "IPC_1234_0088_0002", kFilledSuffix));
  EXPECT_STREQ(out.data(), "");
}

TEST(ChannelNames, ObjectNamesAppendTheSuffixes) {
  ObjectNames names;
  ASSERT_TRUE(names.Build("IPC_1234_0088_0002"));
  EXPECT_STREQ(names.filled, "IPC_1234_0088_0002_evt_filled");
  EXPECT_STREQ(names.avail, "IPC_1234_0088_0002_evt_avail");
  EXPECT_STREQ(names.section, "IPC_1234_0088_0002_mem");

  ASSERT_TRUE(names.Build("IPC_4294967295_4294967295_4294967295"));  // the longest base name
  EXPECT_STREQ(names.filled, "IPC_4294967295_4294967295_4294967295_evt_filled");

  const std::string tooLong(kMaxBaseNameLength + 1, 'x');
  for (const char* bad : {static_cast<const char*>(nullptr), "", tooLong.c_str()}) {
    ObjectNames n;
    EXPECT_FALSE(n.Build(bad));
  }
}

// ---- one channel in this process --------------------------------------------------------------

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(names_.Build(NewBaseName().c_str()));
    ASSERT_EQ(Create(reader_, names_.Refs()), Step::Done);
    ASSERT_EQ(Open(writer_, names_.Refs()), Step::Done);
    ASSERT_NE(reader_.view, nullptr);
    ASSERT_NE(writer_.view, nullptr);
  }
  void TearDown() override {
    Close(writer_);
    Close(reader_);
    EXPECT_NOTHING_LEFT_OF(getpid());
  }

  // Writes count one-byte messages holding 1, 2, ... (mod 256); all must fit.
  void Fill(std::uint32_t count) {
    for (std::uint32_t i = 1; i <= count; ++i) {
      const auto byte = static_cast<unsigned char>(i);
      ASSERT_EQ(Write(writer_, &byte, 1), 1u) << "write " << i;
    }
  }
  std::vector<std::uint32_t> FreeStack() const { return Stack(reader_.view, kFreeHead); }
  std::vector<std::uint32_t> FilledStack() const { return Stack(reader_.view, kFilledHead); }

  ObjectNames names_;
  Endpoint reader_;
  Endpoint writer_;
};

TEST_F(ChannelTest, FreshSectionHasTheInitialBytes) {
  // The expected image, built from the byte offsets alone: free_head 1, filled_head 0, next of
  // block k = k + 1 for k = 1..126, everything else zero.
  std::vector<unsigned char> want(kSectionBytes, 0);
  auto put = [&](std::size_t off, std::uint32_t w) { std::memcpy(&want[off], &w, 4); };
  put(kFreeHead, 1);
  for (std::uint32_t k = 1; k <= 126; ++k) put(NextOf(k), k + 1);
  std::vector<unsigned char> cleared = want;
  // And in record 0, who reads and who writes: each side's process.
  std::memcpy(&want[kReaderRoleOffset], &reader_.identity, 8);
  std::memcpy(&want[kWriterRoleOffset], &writer_.identity, 8);
  EXPECT_EQ(reader_.identity, SelfIdentity());
  EXPECT_EQ(writer_.identity, SelfIdentity());
  EXPECT_EQ(std::memcmp(reader_.view, want.data(), kSectionBytes), 0);
  EXPECT_EQ(FreeStack(), Range(1, 127));
  EXPECT_TRUE(FilledStack().empty());
  // The opener sees the same bytes through its own view.
  EXPECT_EQ(std::memcmp(writer_.view, want.data(), kSectionBytes), 0);

  // Initialising clears whatever a section held before.
  std::memset(reader_.view, 0xAB, kSectionBytes);
  Initialise(*reader_.view);
  EXPECT_EQ(std::memcmp(reader_.view, cleared.data(), kSectionBytes), 0);
}

TEST_F(ChannelTest, HoldsAtMost127MessagesInFlight) {
  Fill(127);
  EXPECT_TRUE(FreeStack().empty());
  EXPECT_EQ(FilledStack().size(), 127u);
  const unsigned char byte = 0;
  EXPECT_EQ(Write(writer_, &byte, 1), 0u);  // the 128th
  EXPECT_EQ(FilledStack().size(), 127u);

  unsigned char got = 0;
  ASSERT_EQ(Read(reader_, &got, 1, 0), 1u);
  EXPECT_EQ(got, 127);                        // the newest
  EXPECT_EQ(Write(writer_, &byte, 1), 1u);   // room for exactly one more
  EXPECT_EQ(Write(writer_, &byte, 1), 0u);
}

TEST_F(ChannelTest, DeliversTheNewestMessageFirst) {
  for (const char* m : {"M1", "M2", "M3"}) ASSERT_EQ(Write(writer_, m, 2), 2u);
  for (const char* want : {"M3", "M2", "M1"}) {
    char got[3] = {};
    ASSERT_EQ(Read(reader_, got, 2, 0), 2u);
    EXPECT_STREQ(got, want);
  }
  char got[3];
  EXPECT_EQ(Read(reader_, got, 2, 0), 0u);
}

TEST_F(ChannelTest, WriteStoresAtMostABlockAndReadAtMostItsCapacity) {
  struct Case {
    const char* what;
    std::uint32_t length, capacity, wantStored, wantCopied;
  } const cases[] = {
      {"empty message", 0, 100, 0, 0},
      {"one byte", 1, 1, 1, 1},
      {"a full block", 4096, 4096, 4096, 4096},
      {"more than a block", 5000, 8192, 4096, 4096},
      {"cut by the reader's capacity", 100, 10, 100, 10},
      {"reader with no room", 100, 0, 100, 0},
  };
  constexpr std::size_t kGuard = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> source(c.length + 1);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 7 + 1);
    ASSERT_EQ(Write(writer_, source.data(), c.length), c.wantStored);
    EXPECT_EQ(FilledStack().size(), 1u);  // even an empty message takes a block
    EXPECT_EQ(pal::WaitForSingleObject(reader_.filled, 0), pal::WAIT_OBJECT_0) << "filled not set";

    std::vector<unsigned char> buffer(c.capacity + kGuard, 0xEE);
    ASSERT_EQ(Read(reader_, buffer.data(), c.capacity, 0), c.wantCopied);
    EXPECT_EQ(std::memcmp(buffer.data(), source.data(), c.wantCopied), 0);
    for (std::size_t i = c.wantCopied; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " written past the copy";
    }
    EXPECT_EQ(pal::WaitForSingleObject(writer_.avail, 0), pal::WAIT_OBJECT_0) << "avail not set";
    // The rest of a cut message is gone and its block is free again.
    EXPECT_TRUE(FilledStack().empty());
    EXPECT_EQ(FreeStack().size(), 127u);
  }
}

TEST_F(ChannelTest, ReadOnAnEmptyChannelTimesOut) {
  char buffer[16];
  auto t0 = Clock::now();
  EXPECT_EQ(Read(reader_, buffer, sizeof buffer, 0), 0u);
  EXPECT_LT(Clock::now() - t0, milliseconds(1000));  // "at once", with room for a slow machine

  t0 = Clock::now();
  EXPECT_EQ(Read(reader_, buffer, sizeof buffer, 50), 0u);
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, milliseconds(40));
  EXPECT_LT(waited, milliseconds(5000));

  // A wait that times out leaves the writer's side unchanged.
  EXPECT_EQ(FreeStack().size(), 127u);
}

TEST_F(ChannelTest, TheBlockJustReadIsTheNextOneWritten) {
  Fill(2);                          // blocks 1 and 2; 2 is on top of the filled stack
  unsigned char got;
  ASSERT_EQ(Read(reader_, &got, 1, 0), 1u);  // takes block 2 and puts it back on the free stack
  EXPECT_EQ(Word(reader_.view, kFreeHead), 2u);
  const unsigned char byte = 9;
  ASSERT_EQ(Write(writer_, &byte, 1), 1u);
  EXPECT_EQ(Word(reader_.view, kFilledHead), 2u);
  EXPECT_EQ(FilledStack(), (std::vector<std::uint32_t>{2, 1}));
}

// A peer that does not keep to the format can put any value into the section's words. The
// reader must never copy past a block, nor follow an index out of the section.
TEST_F(ChannelTest, ForeignLengthWordNeverCopiesPastTheBlock) {
  for (std::uint32_t foreign : {4097u, 65536u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(foreign);
    // Fill every block so that the message on top sits in block 127, the last in the section:
    // copying past its data would leave the section.
    Fill(127);
    ASSERT_EQ(Word(reader_.view, kFilledHead), 127u);
    std::memset(reinterpret_cast<unsigned char*>(reader_.view) + DataOf(127), 0x5A, kDataBytes);
    SetWord(reader_.view, LengthOf(127), foreign);

    std::vector<unsigned char> buffer(2 * kDataBytes, 0xEE);
    ASSERT_EQ(Read(reader_, buffer.data(), 2 * kDataBytes, 0), kDataBytes);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], i < kDataBytes ? 0x5A : 0xEE) << "byte " << i;
    }
    unsigned char drain[1];
    while (Read(reader_, drain, 1, 0) != 0) {
    }
    ASSERT_EQ(FreeStack().size(), 127u);
  }
}

TEST_F(ChannelTest, ForeignIndexOutsideTheSectionReadsAsAnEmptyStack) {
  struct Case {
    const char* what;
    std::size_t offset;     // the word a foreign peer spoils
    std::uint32_t value;
  } const cases[] = {
      {"filled head past the last block", kFilledHead, 128},
      {"filled head far out", kFilledHead, 0xFFFFFFFFu},
      {"free head past the last block", kFreeHead, 128},
      {"next word of the free top", NextOf(1), 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Initialise(*reader_.view);
    SetWord(reader_.view, c.offset, c.value);
    unsigned char buffer[8];
    EXPECT_EQ(Read(reader_, buffer, sizeof buffer, 0), 0u);
    const unsigned char byte = 1;
    std::uint32_t written = 0;
    while (written < 200 && Write(writer_, &byte, 1) == 1) ++written;
    // A spoiled free head gives no block at all; a spoiled next word lets only its block out.
    EXPECT_EQ(written, c.offset == kFreeHead ? 0u : c.offset == NextOf(1) ? 1u : 127u);
  }
  Initialise(*reader_.view);
}

// A peer that pushes one block twice leaves it with a next word naming itself: the stack would
// then hand that block out for ever (messages delivered again and again, blocks written while
// they sit on the other stack). Such a block ends its stack: it is taken once, and the stack is
// empty after it.
TEST_F(ChannelTest, ABlockWhoseNextIsItselfIsTakenOnceAndEndsItsStack) {
  struct Case {
    const char* what;
    bool filled;  // the filled stack (the reader pops it), else the free stack (the writer)
  } const cases[] = {{"a message block pushed twice", true}, {"a free block pushed twice", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Initialise(*reader_.view);
    unsigned char buffer[8] = {};
    if (c.filled) {
      const unsigned char byte = 7;
      ASSERT_EQ(Write(writer_, &byte, 1), 1u);
      ASSERT_EQ(FilledStack(), std::vector<std::uint32_t>{1});
      SetWord(reader_.view, NextOf(1), 1);  // what a second push of block 1 writes
      ASSERT_EQ(Read(reader_, buffer, sizeof buffer, 0), 1u);
      EXPECT_EQ(buffer[0], 7);
      EXPECT_EQ(Read(reader_, buffer, sizeof buffer, 0), 0u) << "delivered twice";
    } else {
      SetWord(reader_.view, NextOf(1), 1);  // block 1 on top of the free stack, twice
      const unsigned char byte = 9;
      std::uint32_t written = 0;
      while (written < 200 && Write(writer_, &byte, 1) == 1) ++written;
      EXPECT_EQ(written, 1u) << "the writer took the block again while it held a message";
      EXPECT_EQ(FilledStack(), std::vector<std::uint32_t>{1});
      ASSERT_EQ(Read(reader_, buffer, sizeof buffer, 0), 1u);
      EXPECT_EQ(buffer[0], 9);
      EXPECT_EQ(Read(reader_, buffer, sizeof buffer, 0), 0u);
    }
    // Every block is in one place at most once, and the free stack is not endless.
    const auto free = FreeStack();
    auto sorted = free;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_LE(free.size(), 127u);
    EXPECT_TRUE(FilledStack().empty());
  }
  Initialise(*reader_.view);
}

// ---- endpoints that are not usable ------------------------------------------------------------

TEST(ChannelEndpoint, OpenOfAMissingChannelStopsAtTheSectionAndMakesNothing) {
  ObjectNames names;
  ASSERT_TRUE(names.Build(NewBaseName().c_str()));  // never created
  Endpoint writer;
  EXPECT_EQ(Open(writer, names.Refs()), Step::Section);
  // The section is opened first, so no event was made for a channel that is not there.
  EXPECT_EQ(writer.filled, nullptr);
  EXPECT_EQ(writer.avail, nullptr);
  EXPECT_EQ(writer.section, nullptr);
  EXPECT_EQ(writer.view, nullptr);
  EXPECT_NOTHING_LEFT_OF(getpid());

  const char m[] = "x";
  char buffer[8];
  const auto t0 = Clock::now();
  EXPECT_EQ(Write(writer, m, 1), 0u);
  EXPECT_EQ(Read(writer, buffer, sizeof buffer, pal::INFINITE), 0u);  // no view: at once
  EXPECT_FALSE(WaitForSpace(writer, pal::INFINITE));
  EXPECT_EQ(AwaitSpace(writer, pal::INFINITE), SpaceWait::Failed);
  EXPECT_LT(Clock::now() - t0, milliseconds(1000));
  Close(writer);
}

TEST(ChannelEndpoint, EmptyEndpointDoesNothingAndNeverBlocks) {
  Endpoint none;
  const char m[] = "x";
  char buffer[8];
  EXPECT_EQ(Write(none, m, 1), 0u);
  EXPECT_EQ(Read(none, buffer, sizeof buffer, pal::INFINITE), 0u);
  EXPECT_FALSE(WaitForSpace(none, pal::INFINITE));  // no event: the wait fails at once
  Close(none);
  Close(none);
}

TEST(ChannelEndpoint, CreateAndOpenStopAtTheFirstFailingStep) {
  // A '/' cannot be part of an object's name: the platform refuses it. Create makes the filled
  // event, the avail event, then the section; Open opens the section (of a channel that exists
  // here), then the filled and the avail event. What each got before the failing step stays in
  // the endpoint for Close.
  ObjectNames good;
  ASSERT_TRUE(good.Build(NewBaseName().c_str()));
  const char* bad = "IPC_bad/name";
  Endpoint reader;
  ASSERT_EQ(Create(reader, good.Refs()), Step::Done);
  struct Case {
    const char* what;
    bool create;
    ObjectNameRefs names;
    Step want;
    bool filledKept, availKept, sectionKept;
  } const cases[] = {
      {"create: filled event", true, {bad, good.avail, good.section}, Step::FilledEvent, false, false, false},
      {"create: avail event", true, {good.filled, bad, good.section}, Step::AvailEvent, true, false, false},
      {"create: section", true, {good.filled, good.avail, bad}, Step::Section, true, true, false},
      {"open: section", false, {good.filled, good.avail, bad}, Step::Section, false, false, false},
      {"open: filled event", false, {bad, good.avail, good.section}, Step::FilledEvent, false, false, true},
      {"open: avail event", false, {good.filled, bad, good.section}, Step::AvailEvent, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Endpoint e;
    EXPECT_EQ(c.create ? Create(e, c.names) : Open(e, c.names), c.want);
    EXPECT_EQ(e.filled != nullptr, c.filledKept);
    EXPECT_EQ(e.avail != nullptr, c.availKept);
    EXPECT_EQ(e.section != nullptr, c.sectionKept);
    EXPECT_EQ(e.view, nullptr);
    Close(e);
  }
  Close(reader);
  EXPECT_NOTHING_LEFT_OF(getpid());
}

// ---- the writer learns that its reader has gone -----------------------------------------------

TEST_F(ChannelTest, WriterLearnsThatTheReaderClosed) {
  EXPECT_TRUE(ReaderPresent(writer_));
  EXPECT_EQ(AwaitSpace(writer_, 0), SpaceWait::Space) << "blocks are free: no wait";
  Fill(kUsableBlocks);
  EXPECT_EQ(AwaitSpace(writer_, 0), SpaceWait::TimedOut) << "nothing read yet, reader there";
  EXPECT_EQ(AwaitSpace(writer_, 250), SpaceWait::TimedOut);
  char byte;
  ASSERT_EQ(Read(reader_, &byte, 1, 0), 1u);
  EXPECT_EQ(AwaitSpace(writer_, 0), SpaceWait::Space);
  EXPECT_EQ(AwaitSpace(writer_, 0), SpaceWait::Space) << "the block is still free";

  Close(reader_);
  EXPECT_FALSE(ReaderPresent(writer_));
  Fill(1);
  const auto t0 = Clock::now();
  EXPECT_EQ(AwaitSpace(writer_, 0), SpaceWait::ReaderGone) << "a poll asks too";
  EXPECT_EQ(AwaitSpace(writer_, pal::INFINITE), SpaceWait::ReaderGone);
  EXPECT_FALSE(WaitForSpace(writer_, pal::INFINITE));
  EXPECT_LT(Clock::now() - t0, milliseconds(5000));
}

// One writer and one reader: a second of either is refused while the first lives, and each side
// sees the other come and go.
TEST_F(ChannelTest, ASecondWriterOrReaderIsRefusedWhileTheFirstLives) {
  EXPECT_EQ(WriterState(reader_), Peer::Present);
  Endpoint second;
  EXPECT_EQ(Open(second, names_.Refs()), Step::Role);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_BUSY);
  EXPECT_EQ(second.view, nullptr);
  Close(second);
  Endpoint reader;
  EXPECT_EQ(Create(reader, names_.Refs()), Step::Role) << "the reader lives: its section stays";
  EXPECT_EQ(reader.view, nullptr);
  Close(reader);
  EXPECT_EQ(FreeStack(), Range(1, 127));

  Close(writer_);
  EXPECT_EQ(WriterState(reader_), Peer::Gone);
  ASSERT_EQ(Open(second, names_.Refs()), Step::Done) << "the first writer closed";
  EXPECT_EQ(WriterState(reader_), Peer::Present);
  EXPECT_TRUE(ReaderPresent(second));
  Close(second);
}

// Oldest first beside the newest-first Read: each read takes what it promises from the stack as
// it is, whatever read came before, and every block comes back.
TEST_F(ChannelTest, ReadInOrderTakesTheOldestBesideReadsThatTakeTheNewest) {
  auto write = [&](std::initializer_list<unsigned char> bytes) {
    for (unsigned char b : bytes) ASSERT_EQ(Write(writer_, &b, 1), 1u);
  };
  auto inOrder = [&] {
    unsigned char b = 0;
    return ReadInOrder(reader_, &b, 1, 0) == 1 ? int{b} : -1;
  };
  auto newest = [&] {
    unsigned char b = 0;
    return Read(reader_, &b, 1, 0) == 1 ? int{b} : -1;
  };
  write({1, 2, 3, 4, 5});
  EXPECT_EQ(inOrder(), 1);
  EXPECT_EQ(inOrder(), 2);
  write({6});  // above what the first look saw
  EXPECT_EQ(inOrder(), 3);
  EXPECT_EQ(newest(), 6);
  EXPECT_EQ(inOrder(), 4);
  write({7, 8});
  EXPECT_EQ(inOrder(), 5);
  EXPECT_EQ(inOrder(), 7);
  EXPECT_EQ(inOrder(), 8);
  EXPECT_EQ(inOrder(), -1);
  write({9, 10, 11});
  std::vector<int> taken;
  EXPECT_EQ(ReadPendingInOrder(reader_, kUsableBlocks, [&](const unsigned char* d, std::uint32_t n) {
              ASSERT_EQ(n, 1u);
              taken.push_back(d[0]);
            }), 3u);
  EXPECT_EQ(taken, (std::vector<int>{9, 10, 11}));
  Fill(kUsableBlocks);
  for (std::uint32_t i = 1; i <= kUsableBlocks; ++i) ASSERT_EQ(inOrder(), static_cast<int>(i & 0xFF));
  EXPECT_EQ(FreeStack().size(), kUsableBlocks);
  EXPECT_TRUE(FilledStack().empty());
}

// A reader that spins before it sleeps still gets every message in order, from a writer that
// sometimes pauses longer than the spin, and a spin is bounded.
TEST_F(ChannelTest, ASpinningReaderGetsEveryMessageInOrderAndSpinsBoundedly) {
  SetSpin(reader_, 1u << 30);
  EXPECT_EQ(reader_.spinUs, detail::kMaxSpinUs);
  SetSpin(reader_, 20);
  char byte = 0;
  EXPECT_EQ(ReadInOrder(reader_, &byte, 1, 0), 0u) << "a poll does not spin";
  const auto t0 = Clock::now();
  EXPECT_EQ(ReadInOrder(reader_, &byte, 1, 50), 0u) << "the time-out still ends the wait";
  EXPECT_GE(Clock::now() - t0, milliseconds(40));
  constexpr int kMessages = 3000;
  std::thread writing([&] {
    for (int i = 0; i < kMessages; ++i) {
      const auto b = static_cast<unsigned char>(i);
      while (Write(writer_, &b, 1) != 1) WaitForSpace(writer_, 1000);
      if (i % 100 == 0) std::this_thread::sleep_for(milliseconds(1));  // longer than the spin
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    unsigned char b = 0;
    ASSERT_EQ(ReadInOrder(reader_, &b, 1, 10000), 1u) << i;
    ASSERT_EQ(b, static_cast<unsigned char>(i));
  }
  writing.join();
}

// A spinning reader watches the writer's count of messages written; a writer that keeps none (a
// foreign one, following the layout alone) is still seen within the spin, from the filled head.
// The message here comes with no event at all, so only the spin can find it. The two threads
// run on two CPUs (on one, the writer would get the CPU only once the spin is over). A round
// whose push comes after the spin (a starved thread) is taken afterwards and tried again.
TEST_F(ChannelTest, ASpinningReaderSeesAWriterThatKeepsNoCount) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  auto pin = [](int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);  // the calling thread
  };
  struct Restore {
    cpu_set_t set;
    ~Restore() { sched_setaffinity(0, sizeof set, &set); }
  } restore{allowed};
  pin(cpus[0]);
  SetSpin(reader_, detail::kMaxSpinUs);
  Section& s = *writer_.view;
  bool seen = false;
  for (int round = 0; round < 20 && !seen; ++round) {
    std::atomic<bool> running{false}, reading{false};
    std::thread foreign([&] {
      pin(cpus[1]);
      running.store(true);
      while (!reading.load()) std::this_thread::yield();
      // Into the spin, by the clock: a sleep this short may take a millisecond on a busy machine.
      const auto start = Clock::now();
      while (Clock::now() - start < std::chrono::microseconds(200)) {
      }
      const std::uint32_t idx = Pop(s, s.free_head);
      ASSERT_NE(idx, 0u);
      std::atomic_ref<std::uint32_t>(s.blocks[idx].length).store(1, std::memory_order_relaxed);
      s.blocks[idx].data[0] = static_cast<unsigned char>(round);
      Push(s, s.filled_head, idx);  // no count, no SetEvent
    });
    unsigned char b = 0xFF;
    while (!running.load()) std::this_thread::yield();  // a thread may take a while to start
    reading.store(true);
    seen = ReadInOrder(reader_, &b, 1, 20) == 1;
    foreign.join();
    if (seen) {
      EXPECT_EQ(b, static_cast<unsigned char>(round));
    } else {
      ASSERT_EQ(ReadInOrder(reader_, &b, 1, 0), 1u) << "the late message is there";
    }
  }
  EXPECT_TRUE(seen) << "no spin saw a message that came within it";
  EXPECT_EQ(FreeStack().size(), kUsableBlocks);
}

TEST_F(ChannelTest, WriterCountsAndReaderCountsSitInRecordZero) {
  // The counts that tools read from outside; the stacks never touch record 0.
  auto count = [&](std::size_t offset) {
    std::uint64_t v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(reader_.view) + offset, sizeof v);
    return v;
  };
  EXPECT_EQ(count(kWrittenCountOffset), 0u);
  Fill(5);
  ASSERT_TRUE(WriteMessage(writer_, nullptr, 0)) << "an empty message is a message";
  char buffer[8];
  std::uint32_t n = 99;
  ASSERT_TRUE(ReadMessage(reader_, buffer, sizeof buffer, 0, n));
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(Read(reader_, buffer, sizeof buffer, 0), 1u);
  Endpoint none;
  EXPECT_FALSE(ReadMessage(none, buffer, sizeof buffer, 0, n)) << "no view";
  EXPECT_FALSE(WriteMessage(none, "x", 1));
  EXPECT_EQ(count(kWrittenCountOffset), 6u);
  EXPECT_EQ(count(kReadCountOffset), 2u);
  EXPECT_EQ(Word(reader_.view, NextOf(0)), 0u);
  EXPECT_EQ(Word(reader_.view, LengthOf(0)), 0u);
}

// ---- taking every pending message at once ------------------------------------------------------

TEST_F(ChannelTest, ReadPendingTakesInReadOrderAndGivesEveryBlockBack) {
  std::vector<int> got;
  auto take = [&](const unsigned char* data, std::uint32_t n) {
    ASSERT_EQ(n, 1u);
    got.push_back(data[0]);
  };
  Fill(5);
  EXPECT_EQ(ReadPending(reader_, 3, take), 3u);  // at most max
  EXPECT_EQ(got, (std::vector<int>{5, 4, 3}));
  EXPECT_EQ(pal::WaitForSingleObject(writer_.avail, 0), pal::WAIT_OBJECT_0) << "writer not woken";
  EXPECT_EQ(FreeStack().size(), 125u);
  // A message written while a batch is taken is popped next, as a Read would pop it.
  got.clear();
  const auto writeNine = [&](const unsigned char* data, std::uint32_t n) {
    take(data, n);
    if (got.size() == 1) {
      ASSERT_EQ(Write(writer_, "\x09", 1), 1u);
    }
  };
  EXPECT_EQ(ReadPending(reader_, kUsableBlocks, writeNine), 3u);
  EXPECT_EQ(got, (std::vector<int>{2, 9, 1}));
  // Nothing pending: nothing taken, nobody woken, every block free.
  got.clear();
  EXPECT_EQ(pal::WaitForSingleObject(writer_.avail, 0), pal::WAIT_OBJECT_0);
  EXPECT_EQ(ReadPending(reader_, kUsableBlocks, take), 0u);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(pal::WaitForSingleObject(writer_.avail, 0), static_cast<pal::DWORD>(pal::WAIT_TIMEOUT));
  EXPECT_EQ(FreeStack().size(), 127u);
  std::uint64_t read;
  std::memcpy(&read, reinterpret_cast<const unsigned char*>(reader_.view) + kReadCountOffset, 8);
  EXPECT_EQ(read, 6u);
  Endpoint none;
  EXPECT_EQ(ReadPending(none, kUsableBlocks, take), 0u) << "no view";
}

// A take that throws has not kept its message: the message stays in the channel, to be taken
// by the next read, and every block is back on one of the stacks.
TEST_F(ChannelTest, ReadPendingLeavesTheMessageWhoseTakeThrowsInTheChannel) {
  struct Refused {};
  for (const int refuse : {5, 3, 1}) {  // the first message taken, one in the middle, the last
    SCOPED_TRACE(refuse);
    Fill(5);
    std::vector<int> got;
    bool refused = false;
    EXPECT_THROW(ReadPending(reader_, kUsableBlocks,
                             [&](const unsigned char* data, std::uint32_t) {
                               if (data[0] == refuse && !refused) {
                                 refused = true;
                                 throw Refused{};
                               }
                               got.push_back(data[0]);
                             }),
                 Refused);
    const std::size_t before = got.size();
    EXPECT_EQ(FilledStack().size(), 5 - before);
    EXPECT_EQ(FreeStack().size(), 122 + before);
    // The writer is woken for the blocks handed back before the throw, and only then.
    EXPECT_EQ(pal::WaitForSingleObject(writer_.avail, 0),
              before == 0 ? static_cast<pal::DWORD>(pal::WAIT_TIMEOUT) : pal::WAIT_OBJECT_0);
    EXPECT_EQ(ReadPending(reader_, kUsableBlocks,
                          [&](const unsigned char* data, std::uint32_t) { got.push_back(data[0]); }),
              5 - before);
    std::vector<int> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{1, 2, 3, 4, 5})) << "each message exactly once";
    EXPECT_EQ(got[before], refuse) << "the refused message is the next one taken";
    EXPECT_EQ(FreeStack().size(), 127u);
    EXPECT_TRUE(FilledStack().empty());
    pal::WaitForSingleObject(writer_.avail, 0);
  }
}

// ---- a writer thread under stress -------------------------------------------------------------

// The writer either opens the channel by name, as a real writer does (its own view of the same
// memory), or uses the reader's view and handles. Only the second lets ThreadSanitizer follow the
// block bytes from one thread to the other (it tells memory apart by address, and two views have
// different addresses), so that is the case that checks the stacks' memory orders. The reader
// takes one message per Read, or every pending one per ReadPending and waits on the filled
// event when there is none.
struct ThreadCase {
  const char* name;
  bool sharedView;
  bool batch;
};
// Test lists show the case's name, not its bytes.
void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

class ChannelThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(ChannelThreads, EveryMessageArrivesOnceAndWhole) {
  const bool sharedView = GetParam().sharedView;
  // Enough messages that both sides often find their stack empty and sleep on their event.
  constexpr std::uint32_t kMessages = 40000;
  ObjectNames names;
  ASSERT_TRUE(names.Build(NewBaseName().c_str()));
  Endpoint reader;
  ASSERT_EQ(Create(reader, names.Refs()), Step::Done);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    Endpoint w = sharedView ? reader : Endpoint{};
    if (!sharedView && Open(w, names.Refs()) != Step::Done) {
      ADD_FAILURE() << "open failed";
      stop.store(true);
      Close(w);
      return;
    }
    std::vector<unsigned char> m(kDataBytes);
    for (std::uint32_t seq = 0; seq < kMessages && !stop.load(std::memory_order_relaxed);) {
      const std::uint32_t n = channel_test::MakeMessage(seq, m.data());
      if (Write(w, m.data(), n) == n) {
        ++seq;
      } else {
        WaitForSpace(w, 1000);  // bounded so that a reader that gave up does not hold us
      }
    }
    if (!sharedView) Close(w);
  });

  std::vector<bool> seen(kMessages, false);
  std::uint32_t received = 0;
  bool bad = false;
  auto check = [&](const unsigned char* data, std::uint32_t n) {
    std::uint32_t seq;
    if (!channel_test::CheckMessage(data, n, seq) || seq >= kMessages || seen[seq]) {
      ADD_FAILURE() << "bad, unknown or repeated message (" << n << " bytes) after " << received;
      bad = true;
      return;
    }
    seen[seq] = true;
    ++received;
  };
  std::vector<unsigned char> buffer(kDataBytes);
  while (received < kMessages && !bad) {
    bool got;
    if (GetParam().batch) {
      got = ReadPending(reader, kUsableBlocks, check) != 0 ||
            pal::WaitForSingleObject(reader.filled, 20000) == pal::WAIT_OBJECT_0;
    } else {
      const std::uint32_t n = Read(reader, buffer.data(), kDataBytes, 20000);
      if ((got = n != 0)) check(buffer.data(), n);
    }
    if (!got) {
      ADD_FAILURE() << "no message within 20 s after " << received;
      break;
    }
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(received, kMessages);
  char extra[8];
  EXPECT_EQ(Read(reader, extra, sizeof extra, 0), 0u);  // nothing beyond what was written
  EXPECT_EQ(Stack(reader.view, kFreeHead).size(), 127u);
  Close(reader);
  EXPECT_NOTHING_LEFT_OF(getpid());
}

INSTANTIATE_TEST_SUITE_P(Views, ChannelThreads,
                         ::testing::Values(ThreadCase{"OwnView", false, false},
                                           ThreadCase{"SharedView", true, false},
                                           ThreadCase{"OwnViewReadPending", false, true},
                                           ThreadCase{"SharedViewReadPending", true, true}),
                         [](const ::testing::TestParamInfo<ThreadCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- a writer in another process --------------------------------------------------------------

class ChannelProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = NewBaseName();
    ASSERT_TRUE(names_.Build(base_.c_str()));
    ASSERT_EQ(Create(reader_, names_.Refs()), Step::Done);
  }
  void TearDown() override {
    Reap(peer_);
    Close(reader_);
    EXPECT_NOTHING_LEFT_OF(getpid());
  }
  void StartPeer(const std::string& base, std::uint32_t count, const char* mode) {
    peer_ = Spawn({RY_CHANNEL_PEER, base, std::to_string(count), mode}, true);
    ASSERT_GT(peer_.pid, 0) << "cannot start " << RY_CHANNEL_PEER;
  }
  // Waits for the peer and returns its exit code (-1 if it did not exit normally).
  int PeerExit(std::string* output = nullptr, std::string* errors = nullptr) {
    int status = 0;
    if (!WaitForExit(peer_.pid, status, milliseconds(60000))) return -1;
    peer_.pid = -1;
    if (output != nullptr) *output = ReadAll(peer_.out);
    if (errors != nullptr) *errors = ReadAll(peer_.err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string base_;
  ObjectNames names_;
  Endpoint reader_;
  Child peer_;
};

TEST_F(ChannelProcesses, MessagesFromAnotherProcessArriveNewestFirstUpToTheCapacity) {
  StartPeer(base_, 200, "burst");  // more than fit: it stops at the first full write
  std::string out;
  ASSERT_EQ(PeerExit(&out), 0);
  EXPECT_EQ(out, "127\n");
  std::vector<unsigned char> buffer(kDataBytes);
  for (std::uint32_t want = 127; want-- > 0;) {
    const std::uint32_t n = Read(reader_, buffer.data(), kDataBytes, 0);
    std::uint32_t seq = ~0u;
    ASSERT_TRUE(channel_test::CheckMessage(buffer.data(), n, seq)) << "message " << want;
    ASSERT_EQ(seq, want);
  }
  EXPECT_EQ(Read(reader_, buffer.data(), kDataBytes, 0), 0u);
}

TEST_F(ChannelProcesses, StreamFromAnotherProcessArrivesOnceAndWhole) {
  constexpr std::uint32_t kMessages = 20000;
  StartPeer(base_, kMessages, "stream");
  std::vector<bool> seen(kMessages, false);
  std::vector<unsigned char> buffer(kDataBytes);
  std::uint32_t received = 0;
  while (received < kMessages) {
    const std::uint32_t n = Read(reader_, buffer.data(), kDataBytes, 20000);
    ASSERT_NE(n, 0u) << "no message within 20 s after " << received;
    std::uint32_t seq;
    ASSERT_TRUE(channel_test::CheckMessage(buffer.data(), n, seq)) << "after " << received;
    ASSERT_LT(seq, kMessages);
    ASSERT_FALSE(seen[seq]) << "message " << seq << " twice";
    seen[seq] = true;
    ++received;
  }
  EXPECT_EQ(PeerExit(), 0);
}

// A writer killed at whatever point of a write leaves no block lost: the reader (when it next
// asks after the writer) or the next writer to open gives back the block the dead writer held.
// A reader thread keeps reading while the writer dies, so that the writer is writing (not
// waiting for space) when the kill comes, at a point that varies.
TEST_F(ChannelProcesses, ABlockInAKilledWritersHandIsGivenBack) {
  std::atomic<bool> stop{false};
  std::atomic<bool> readerRecovers{false};
  std::atomic<std::uint64_t> taken{0};
  std::thread reading([&] {
    std::vector<unsigned char> buffer(kDataBytes);
    std::uint32_t copied = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      if (ReadMessage(reader_, buffer.data(), kDataBytes, 1, copied)) {
        taken.fetch_add(1, std::memory_order_relaxed);
      } else if (readerRecovers.load(std::memory_order_relaxed)) {
        WriterState(reader_);
      }
    }
  });
  // Walked while the reading thread pushes onto the stack: atomic loads, as the channel's own.
  auto freeBlocks = [&] {
    std::size_t n = 0;
    Section& s = *reader_.view;
    for (std::uint32_t idx = std::atomic_ref<std::uint32_t>(s.free_head).load(std::memory_order_acquire);
         idx != 0 && idx < kBlockRecords && n <= kBlockRecords; ++n) {
      idx = std::atomic_ref<std::uint32_t>(s.blocks[idx].next).load(std::memory_order_relaxed);
    }
    return n;
  };
  for (int round = 0; round < 100; ++round) {
    const bool byReader = round % 2 == 0;
    readerRecovers = byReader;
    StartPeer(base_, 1u << 30, "stream");
    // Let it write a varying number of messages first.
    const std::uint64_t until = taken.load() + 1 + static_cast<std::uint64_t>(round % 7) * 50;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (taken.load() < until && Clock::now() < deadline) std::this_thread::yield();
    kill(peer_.pid, SIGKILL);
    PeerExit();
    Reap(peer_);
    if (!byReader) {
      StartPeer(base_, 0, "burst");  // opens (and so gives back), writes nothing, closes
      EXPECT_EQ(PeerExit(), 0);
      Reap(peer_);
    }
    // Everything pending is read by the thread; then every block is free again.
    const auto drained = Clock::now() + std::chrono::seconds(2);
    while (freeBlocks() < kUsableBlocks && Clock::now() < drained) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    if (freeBlocks() != kUsableBlocks) {
      ADD_FAILURE() << "round " << round << (byReader ? " (reader)" : " (next writer)") << ": "
                    << kUsableBlocks - freeBlocks() << " block(s) lost";
      break;
    }
  }
  stop = true;
  reading.join();
}

TEST_F(ChannelProcesses, StreamFromAnotherProcessArrivesInOrder) {
  constexpr std::uint32_t kMessages = 20000;
  StartPeer(base_, kMessages, "stream");
  std::vector<unsigned char> buffer(kDataBytes);
  for (std::uint32_t want = 0; want < kMessages; ++want) {
    const std::uint32_t n = ReadInOrder(reader_, buffer.data(), kDataBytes, 20000);
    std::uint32_t seq = ~0u;
    ASSERT_TRUE(channel_test::CheckMessage(buffer.data(), n, seq)) << "message " << want;
    ASSERT_EQ(seq, want);
  }
  EXPECT_EQ(PeerExit(), 0);
}

TEST_F(ChannelProcesses, OpenOfAMissingChannelFailsAndLeavesNothing) {
  const std::string missing = NewBaseName();  // named after this process, never created
  StartPeer(missing, 1, "stream");
  std::string errors;
  EXPECT_EQ(PeerExit(nullptr, &errors), 3);
  EXPECT_EQ(errors, "open failed at the section\n");
}

// ---- the `ipc` program ------------------------------------------------------------------------

struct RateLine {
  long long server, client;
  unsigned long long rate, amount;
};

// Parses one line of exactly "Server:%01d\tClient%01d\tRate: %01u\tAmount: %01u\n": the values
// are read back, printed again with that format, and must give the same text.
bool ParseRateLine(const std::string& line, RateLine& r) {
  int server = 0, client = 0;
  unsigned rate = 0, amount = 0;
  if (std::sscanf(line.c_str(), "Server:%d\tClient%d\tRate: %u\tAmount: %u", &server, &client,
                  &rate, &amount) != 4) {
    return false;
  }
  char again[128];
  std::snprintf(again, sizeof again, "Server:%01d\tClient%01d\tRate: %01u\tAmount: %01u\n", server,
                client, rate, amount);
  if (line != again) return false;
  r = {server, client, rate, amount};
  return true;
}

class IpcProgram : public ::testing::TestWithParam<int> {};

TEST_P(IpcProgram, PrintsRateLinesAndLeavesNothingAfterTheSignal) {
  const int signal = GetParam();
  const auto started = Clock::now();
  Child ipc = Spawn({RY_IPC_PROGRAM}, true);
  ASSERT_GT(ipc.pid, 0) << "cannot start " << RY_IPC_PROGRAM;

  constexpr int kLines = 3;
  std::string pending, line;
  std::vector<RateLine> lines;
  const auto deadline = started + std::chrono::seconds(60);
  Clock::duration firstLineAfter{};
  while (static_cast<int>(lines.size()) < kLines) {
    if (!ReadLine(ipc.out, pending, line, deadline)) {
      ADD_FAILURE() << "only " << lines.size() << " lines";
      break;
    }
    if (lines.empty()) firstLineAfter = Clock::now() - started;
    RateLine r{};
    if (!ParseRateLine(line, r)) {
      ADD_FAILURE() << "not a rate line: \"" << line << "\"";
      break;
    }
    lines.push_back(r);
  }
  // The program must still be running: it ends only when killed.
  int status = 0;
  ASSERT_FALSE(WaitForExit(ipc.pid, status, milliseconds(0))) << "ipc ended by itself";
  // Its channel is the first of the process, made by its main thread (whose id is the pid).
  {
    char base[kMaxBaseNameLength + 1];
    FormatBaseName(base, sizeof base, static_cast<std::uint32_t>(ipc.pid),
                   static_cast<std::uint32_t>(ipc.pid), 2);
    const auto held = ShmEntriesOf(ipc.pid);
    for (const char* suffix : {kFilledSuffix, kAvailSuffix, kSectionSuffix}) {
      const std::string name = std::string(base) + suffix;
      bool found = false;
      for (const auto& e : held) found = found || e.find(name) != std::string::npos;
      EXPECT_TRUE(found) << name << " not among: " << Joined(held);
    }
  }
  ASSERT_EQ(kill(ipc.pid, signal), 0);
  const bool ended = WaitForExit(ipc.pid, status, milliseconds(30000));
  const pid_t pid = ipc.pid;
  if (ended) ipc.pid = -1;
  // The program writes nothing but its rate lines; anything on stderr (a sanitizer's report,
  // say) is a fault.
  const std::string errors = ended ? ReadAll(ipc.err) : std::string();
  Reap(ipc);
  EXPECT_EQ(errors, "");
  ASSERT_TRUE(ended) << "ipc did not end on signal " << signal;
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == signal) ||
              (WIFEXITED(status) && (WEXITSTATUS(status) == 0 ||
                                     WEXITSTATUS(status) == 128 + signal)))
      << "status " << status;
  EXPECT_NOTHING_LEFT_OF(pid);

  ASSERT_EQ(static_cast<int>(lines.size()), kLines);
  EXPECT_GT(firstLineAfter, milliseconds(1000));
  long long lastServer = 0, lastClient = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const RateLine& r = lines[i];
    SCOPED_TRACE("line " + std::to_string(i + 1));
    EXPECT_GT(r.rate, 0u);  // the writer runs, so every interval reads something
    // Amount is printed as the low 32 bits of the byte count, which a fast machine passes in a
    // second (1.44 million 3000-byte reads).
    EXPECT_EQ(r.amount, (3000 * r.rate) & 0xFFFFFFFFu);
    // Blocks in flight: at most 127 written but not yet read. Each count is printed as its own
    // thread last stored it, so the writer's may lag its message by one either way.
    EXPECT_GE(r.client - r.server, -1);
    EXPECT_LE(r.client - r.server, 128);
    EXPECT_GE(r.server, lastServer);
    EXPECT_GE(r.client, lastClient);
    lastServer = r.server;
    lastClient = r.client;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, IpcProgram, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGTERM ? std::string("SIGTERM")
                                                        : std::string("SIGINT");
                         });

}  // namespace
