// Named-object lifetime across processes: the last holder removes the name, whoever it is;
// SIGINT, SIGTERM and SIGHUP remove what only the dying process held; what a SIGKILL leaves is
// reclaimed by the next process that creates a named object; races of open and close never
// remove a name somebody holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "pal/event.h"
#include "pal/mapping.h"
#include "test_support.h"

namespace {

using pal::HANDLE;
using pal_test::EventFile;
using pal_test::FileExists;
using pal_test::SectionFile;
using pal_test::UniqueName;

HANDLE OpenEvent(const std::string& name) { return pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, name.c_str()); }
HANDLE OpenSection(const std::string& name) {
  return pal::CreateFileMappingA(pal::INVALID_HANDLE_VALUE, nullptr, pal::PAGE_READWRITE, 0, 4096, name.c_str());
}

// After a reclaiming scan. Another test process may be reclaiming the same left-over at that
// moment: it then holds the write lock our scan needs and removes the file a moment later.
bool GoneSoon(const std::string& path) {
  return pal_test::WaitUntil([&] { return !FileExists(path); });
}

TEST(Lifetime, TheLastOfSeveralHandlesInOneProcessRemovesTheName) {
  struct Case {
    const char* what;
    HANDLE (*open)(const std::string&);
    std::string (*file)(const std::string&);
  } kinds[] = {{"event", OpenEvent, EventFile}, {"section", OpenSection, SectionFile}};
  for (const Case& kind : kinds) {
    for (bool creatorFirst : {true, false}) {
      const std::string name = UniqueName("last");
      HANDLE creator = kind.open(name);
      HANDLE opener = kind.open(name);
      ASSERT_NE(creator, nullptr) << kind.what;
      ASSERT_NE(opener, nullptr) << kind.what;
      pal::CloseHandle(creatorFirst ? creator : opener);
      EXPECT_TRUE(FileExists(kind.file(name))) << kind.what;
      pal::CloseHandle(creatorFirst ? opener : creator);
      EXPECT_FALSE(FileExists(kind.file(name))) << kind.what;
    }
  }
}

class EndedBySignal : public ::testing::TestWithParam<int> {};

TEST_P(EndedBySignal, RemovesWhatOnlyItHeldAndDiesOfTheSignal) {
  const std::string event = UniqueName("sigevt");
  const std::string section = UniqueName("sigmem");
  pal_test::Helper helper({"hold", event, section});
  ASSERT_TRUE(helper.Started());
  ASSERT_EQ(helper.ReadLine(), "ready");
  EXPECT_TRUE(FileExists(EventFile(event)));
  EXPECT_TRUE(FileExists(SectionFile(section)));
  helper.Signal(GetParam());
  const int status = helper.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), GetParam());
  EXPECT_FALSE(FileExists(EventFile(event)));
  EXPECT_FALSE(FileExists(SectionFile(section)));
}

INSTANTIATE_TEST_SUITE_P(IntTermHup, EndedBySignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

// A signal sent to a process lands on any of its threads, and senders often send it more than
// once (to the process and to its group, or again when it does not go at once): the second
// delivery, on another thread while the first one's clean-up runs, must not end the process
// before that clean-up is done.
TEST(Lifetime, RepeatedSignalsOnSeveralThreadsStillRemoveEverything) {
  constexpr int kRounds = 10;
  int left = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string event = UniqueName("repevt");
    const std::string section = UniqueName("repmem");
    pal_test::Helper helper({"hold", event, section, "threads"});
    ASSERT_EQ(helper.ReadLine(), "ready");
    for (int i = 0; i < 4; ++i) helper.Signal(SIGTERM);
    const int status = helper.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    for (const std::string& path : {EventFile(event), SectionFile(section)}) {
      if (FileExists(path)) {
        ++left;
        unlink(path.c_str());
      }
    }
  }
  EXPECT_EQ(left, 0);
}

// Two processes that hold the same objects and are ended together (Ctrl-C reaches a whole
// process group): each handler sees the other as a holder, yet the last to go must remove the
// names.
TEST(Lifetime, TwoHoldersEndedTogetherLeaveNothing) {
  constexpr int kRounds = 20;
  int left = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string event = UniqueName("bothevt");
    const std::string section = UniqueName("bothmem");
    pal_test::Helper first({"hold", event, section});
    pal_test::Helper second({"hold", event, section});
    ASSERT_EQ(first.ReadLine(), "ready");
    ASSERT_EQ(second.ReadLine(), "ready");
    first.Signal(SIGTERM);
    second.Signal(SIGTERM);
    first.Wait();
    second.Wait();
    for (const std::string& path : {EventFile(event), SectionFile(section)}) {
      if (FileExists(path)) {
        ++left;
        unlink(path.c_str());
      }
    }
  }
  EXPECT_EQ(left, 0);
}

// A program that installed its own handler keeps it; what it leaves is reclaimed later.
TEST(Lifetime, AProgramsOwnSignalHandlerIsLeftInPlace) {
  const std::string event = UniqueName("ownevt");
  const std::string section = UniqueName("ownmem");
  pal_test::Helper helper({"hold", event, section, "own"});
  ASSERT_EQ(helper.ReadLine(), "ready");
  helper.Signal(SIGTERM);
  EXPECT_EQ(helper.ExitCode(), 3);  // its own handler ran and called _exit
  // Nobody holds the files now; the next create (here, in this process) removes them.
  HANDLE other = OpenEvent(UniqueName("trigger"));
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(GoneSoon(EventFile(event)));
  EXPECT_TRUE(GoneSoon(SectionFile(section)));
  pal::CloseHandle(other);
}

TEST(Lifetime, WhatAKilledProcessLeftIsReclaimedByTheNextCreateElsewhere) {
  const std::string event = UniqueName("killevt");
  const std::string section = UniqueName("killmem");
  {
    pal_test::Helper holder({"hold", event, section});
    ASSERT_EQ(holder.ReadLine(), "ready");
    holder.Signal(SIGKILL);
    const int status = holder.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  // (Another test process creating a named object meanwhile may already have reclaimed them.)
  pal_test::Helper creator({"create", UniqueName("fresh")});
  EXPECT_EQ(creator.ExitCode(), 0);
  EXPECT_TRUE(GoneSoon(EventFile(event)));
  EXPECT_TRUE(GoneSoon(SectionFile(section)));
}

// An object whose holders all died does not exist any more: opening finds nothing, creating
// makes a fresh one with the initial state asked for.
TEST(Lifetime, ALeftOverNameIsNotOpenedAsIfAlive) {
  const std::string event = UniqueName("stale");
  const std::string section = UniqueName("stalemem");
  {
    pal_test::Helper holder({"hold", event, section});
    ASSERT_EQ(holder.ReadLine(), "ready");
    holder.Signal(SIGKILL);
    holder.Wait();
  }
  EXPECT_EQ(pal::OpenFileMappingA(pal::FILE_MAP_ALL_ACCESS, pal::FALSE, section.c_str()), nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(FileExists(SectionFile(section)));
  HANDLE e = pal::CreateEventA(nullptr, pal::FALSE, pal::TRUE, event.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_SUCCESS);
  EXPECT_EQ(pal::WaitForSingleObject(e, 0), pal::WAIT_OBJECT_0);  // the initial state we asked for
  pal::CloseHandle(e);
}

TEST(Lifetime, ANameHeldByAnotherProcessSurvivesOurClose) {
  const std::string event = UniqueName("theirs");
  const std::string section = UniqueName("theirsmem");
  pal_test::Helper holder({"hold", event, section});
  ASSERT_EQ(holder.ReadLine(), "ready");
  HANDLE e = OpenEvent(event);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_ALREADY_EXISTS);
  HANDLE m = pal::OpenFileMappingA(pal::FILE_MAP_ALL_ACCESS, pal::FALSE, section.c_str());
  ASSERT_NE(m, nullptr);
  pal::CloseHandle(e);
  pal::CloseHandle(m);
  EXPECT_TRUE(FileExists(EventFile(event)));
  EXPECT_TRUE(FileExists(SectionFile(section)));
  holder.Signal(SIGTERM);
  holder.Wait();
  EXPECT_FALSE(FileExists(EventFile(event)));
  EXPECT_FALSE(FileExists(SectionFile(section)));
}

TEST(Lifetime, OurNameSurvivesAnotherProcessOpeningAndClosingIt) {
  const std::string event = UniqueName("ours");
  HANDLE e = OpenEvent(event);
  ASSERT_NE(e, nullptr);
  pal_test::Helper opener({"create", event});
  EXPECT_EQ(opener.ExitCode(), 0);
  EXPECT_TRUE(FileExists(EventFile(event)));
  pal::CloseHandle(e);
  EXPECT_FALSE(FileExists(EventFile(event)));
}

TEST(Lifetime, NormalExitWithHandlesStillOpenRemovesTheNames) {
  const std::string event = UniqueName("exitevt");
  const std::string section = UniqueName("exitmem");
  pal_test::Helper helper({"exit-open", event, section});
  EXPECT_EQ(helper.ExitCode(), 0);
  EXPECT_FALSE(FileExists(EventFile(event)));
  EXPECT_FALSE(FileExists(SectionFile(section)));
}

// A forked child shares its parent's descriptors and locks; its exit must not take the
// parent's names with it.
TEST(Lifetime, AForkedChildsExitKeepsTheParentsNames) {
  const std::string event = UniqueName("fork");
  pal_test::Helper helper({"fork-exit", event});
  EXPECT_EQ(helper.ReadLine(), "kept");
  EXPECT_EQ(helper.ExitCode(), 0);
  EXPECT_FALSE(FileExists(EventFile(event)));
}

// Another program that follows the documented protocol (a whole-file read lock while it holds
// the object, a write-lock test before it removes the name) counts as a holder.
TEST(Lifetime, AForeignHolderFollowingTheProtocolIsCounted) {
  const std::string section = UniqueName("foreign");
  HANDLE m = OpenSection(section);
  ASSERT_NE(m, nullptr);
  const int fd = open(SectionFile(section).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLKW, &lock), 0);
  pal::CloseHandle(m);
  EXPECT_TRUE(FileExists(SectionFile(section)));
  lock.l_type = F_WRLCK;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);  // nobody else holds it now
  EXPECT_EQ(unlink(SectionFile(section).c_str()), 0);
  close(fd);
}

// The last two holders closing at the same moment: each may find the other still holding the
// object, and still one of them must remove the name.
TEST(Lifetime, TwoLastHoldersClosingTogetherStillRemoveTheName) {
  constexpr int kRounds = 2000;
  HANDLE second = nullptr;
  std::atomic<int> arrived{0};
  // Both threads spin until the other has arrived too; one then waits a little longer, a
  // different time each round, so that the two closes overlap in every possible way.
  auto meet = [&](int step) {
    arrived.fetch_add(1);
    while (arrived.load() < 2 * step) {
    }
  };
  std::thread other([&] {
    for (int round = 1; round <= kRounds; ++round) {
      meet(2 * round - 1);
      for (int spin = (round * 37) % 4000; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      pal::CloseHandle(second);
      meet(2 * round);
    }
  });
  int left = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const std::string name = UniqueName("pair");
    HANDLE first = OpenEvent(name);
    second = OpenEvent(name);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    meet(2 * round - 1);
    pal::CloseHandle(first);
    meet(2 * round);
    // When both closes drop their locks before either takes the write lock, a reclaiming scan
    // of another process may take it first: then that scan removes the name, a moment later.
    if (!GoneSoon(EventFile(name))) {
      ++left;
      unlink(EventFile(name).c_str());
    }
  }
  other.join();
  EXPECT_EQ(left, 0);
}

// Processes and threads that open and close one name at the same time: a holder must always
// find the file there (a last closer racing with an opener must not remove a held name), and
// nothing is left at the end.
TEST(Lifetime, ConcurrentOpensAndClosesNeverRemoveAHeldName) {
  const std::string event = UniqueName("churn");
  constexpr int kRounds = 400;
  pal_test::Helper first({"churn", event, std::to_string(kRounds)});
  pal_test::Helper second({"churn", event, std::to_string(kRounds)});
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        HANDLE e = OpenEvent(event);
        if (e == nullptr || !FileExists(EventFile(event))) missing.fetch_add(1);
        pal::CloseHandle(e);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(first.ExitCode(), 0);
  EXPECT_EQ(second.ExitCode(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_FALSE(FileExists(EventFile(event)));
}

// A closer or reclaimer holds its write lock only while it removes the name; one that is stopped
// there (SIGSTOP, a debugger) must not block every opener of the name for ever. The open gives
// up after its bound (about 2 s) with ERROR_TIMEOUT, and the name works again once the stopped
// process is gone.
TEST(Lifetime, AnOpenBlockedByAStoppedWriteLockHolderFailsWithinItsBound) {
  struct Kind {
    const char* what;
    std::string (*file)(const std::string&);
    HANDLE (*open)(const std::string&);
    std::uint32_t bytes;
  } kinds[] = {{"event", EventFile, OpenEvent, 16},
               {"section", SectionFile,
                [](const std::string& n) {
                  return pal::OpenFileMappingA(pal::FILE_MAP_ALL_ACCESS, pal::FALSE, n.c_str());
                },
                4096}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    const std::string name = UniqueName("stopped");
    const std::string path = kind.file(name);
    const std::string temp = "/dev/shm/" + name + ".building";  // made before fork: no malloc after
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      // An object in the documented form (an event: magic, version 1, auto-reset, not set),
      // built under a name nobody scans and write-locked before it gets its real name, so that
      // no reclaiming scan of another test process can take it meanwhile: then the last
      // closer's step, a whole-file write lock, held by a process that stops. Its output goes
      // to /dev/null, so a stopped holder never keeps the test's output open.
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      const int fd = open(temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
      const std::uint32_t header[4] = {0x56455952u, 1, 0, 0};
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      const bool made = fd >= 0 && ftruncate(fd, kind.bytes) == 0 &&
                        (kind.bytes != 16 || pwrite(fd, header, sizeof header, 0) == 16) &&
                        fcntl(fd, F_OFD_SETLK, &lock) == 0 && link(temp.c_str(), path.c_str()) == 0;
      unlink(temp.c_str());
      const char byte = made ? 'y' : 'n';
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      raise(SIGSTOP);
      _exit(0);
    }
    // Whatever happens below, the holder goes with the test.
    struct Reaper {
      pid_t pid;
      ~Reaper() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    } reaper{holder};
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ASSERT_EQ(byte, 'y');
    int stopped = 0;
    ASSERT_EQ(waitpid(holder, &stopped, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(stopped));

    std::atomic<bool> done{false};
    HANDLE opened = nullptr;
    pal::DWORD error = 0;
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    std::thread opener([&] {
      opened = kind.open(name);
      error = pal::GetLastError();
      took = std::chrono::steady_clock::now() - started;
      done.store(true);
    });
    const bool inTime = pal_test::WaitUntil([&] { return done.load(); }, std::chrono::seconds(15));
    // Gone for good, the holder no longer holds anything (this also frees an open still waiting).
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    reaper.pid = -1;
    opener.join();
    EXPECT_TRUE(inTime) << "the open waited for the stopped holder";
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(error, pal::ERROR_TIMEOUT);
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    if (opened != nullptr) pal::CloseHandle(opened);
    // Nobody holds the file now: it counts as left behind, and making the object again works.
    HANDLE fresh = kind.bytes == 16 ? OpenEvent(name) : OpenSection(name);
    ASSERT_NE(fresh, nullptr);
    pal::CloseHandle(fresh);
    EXPECT_FALSE(FileExists(path));
  }
}

}  // namespace
