// The ryIPC endpoints: channel names and the counter, clients that cannot open, messages from a
// client to a server in one process, across threads and from another process, and what is left
// behind when both sides have gone.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/endpoint.h"
#include "ipc/tests/endpoint_message.h"
#include "pal/error_text.h"
#include "pal/event.h"
#include "pal/mapping.h"
#include "pal/thread.h"

extern char** environ;

namespace {

using endpoint_test::Message;

// Runs the peer program with args, collects its standard output and its exit status.
struct PeerRun {
  bool started = false;
  int status = -1;  // the exit code, or -1 when it did not exit normally
  std::string out;
};

// Starts the peer with its standard output on a pipe; returns its pid (0 on failure) and the
// read end of the pipe in *fd.
pid_t StartPeer(const std::vector<std::string>& args, int* fd) {
  std::vector<std::string> all{RY_ENDPOINT_PEER};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);  // dup2 clears CLOEXEC
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return 0;
  }
  *fd = fds[0];
  return pid;
}

// Reads the peer's output to its end and waits for it.
PeerRun FinishPeer(pid_t pid, int fd) {
  PeerRun run;
  run.started = true;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      run.out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

PeerRun RunPeer(const std::vector<std::string>& args) {
  int fd = -1;
  const pid_t pid = StartPeer(args, &fd);
  if (pid == 0) return {};
  return FinishPeer(pid, fd);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "IPC_a_b_c" split into its three numbers; false when the name does not have that form.
bool SplitName(const std::string& name, unsigned long fields[3]) {
  unsigned long a, b, c;
  int used = 0;
  if (std::sscanf(name.c_str(), "IPC_%lu_%lu_%lu%n", &a, &b, &c, &used) != 3) return false;
  if (static_cast<std::size_t>(used) != name.size()) return false;
  fields[0] = a;
  fields[1] = b;
  fields[2] = c;
  return true;
}

std::string Expected(unsigned long pid, unsigned long tid, unsigned long counter) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "IPC_%04lu_%04lu_%04lu", pid, tid, counter);
  return buffer;
}

// Entries of /dev/shm whose name contains text.
std::vector<std::string> SharedMemoryEntries(const std::string& text) {
  std::vector<std::string> out;
  if (DIR* dir = opendir("/dev/shm")) {
    while (const dirent* e = readdir(dir)) {
      if (std::strstr(e->d_name, text.c_str()) != nullptr) out.emplace_back(e->d_name);
    }
    closedir(dir);
  }
  return out;
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

// A base name that no server of this or any other test process uses.
std::string UnusedName(const char* what) {
  return "IPC_test_" + std::to_string(getpid()) + "_" + what;
}

TEST(ServerName, FirstTwoChannelsOfAProcessAre0002And0003) {
  // In a fresh process, so that no earlier Create of this one has moved the counter.
  const PeerRun run = RunPeer({"names"});
  ASSERT_TRUE(run.started);
  ASSERT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  unsigned long pid = 0, tid = 0;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "%lu %lu", &pid, &tid), 2);
  EXPECT_EQ(lines[1], Expected(pid, tid, 2));
  EXPECT_EQ(lines[2], Expected(pid, tid, 3));
}

TEST(ServerName, ConcurrentFirstCreatesGetDistinctConsecutiveCounters) {
  // The first Creates of a process racing on several threads: each gets its own counter value,
  // and together they are exactly 2, 3, ... with none lost or repeated.
  constexpr int kThreads = 8;
  const PeerRun run = RunPeer({"race", std::to_string(kThreads)});
  ASSERT_TRUE(run.started);
  ASSERT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads)) << run.out;
  std::set<unsigned long> counters;
  std::set<unsigned long> threads;
  std::set<unsigned long> processes;
  for (const std::string& line : lines) {
    unsigned long f[3];
    ASSERT_TRUE(SplitName(line, f)) << line;
    processes.insert(f[0]);
    threads.insert(f[1]);
    counters.insert(f[2]);
  }
  EXPECT_EQ(processes.size(), 1u);
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kThreads)) << "each names its own thread";
  std::set<unsigned long> expected;
  for (int i = 0; i < kThreads; ++i) expected.insert(2 + static_cast<unsigned long>(i));
  EXPECT_EQ(counters, expected);
}

TEST(ServerName, ServersOnOneThreadDifferOnlyInTheLastField) {
  ryIPC::Server first;
  ryIPC::Server second;
  const std::string a = first.GetName().c_str();
  const std::string b = second.GetName().c_str();
  unsigned long fa[3], fb[3];
  ASSERT_TRUE(SplitName(a, fa)) << a;
  ASSERT_TRUE(SplitName(b, fb)) << b;
  EXPECT_EQ(fa[0], static_cast<unsigned long>(pal::GetCurrentProcessId()));
  EXPECT_EQ(fa[1], static_cast<unsigned long>(pal::GetCurrentThreadId()));
  EXPECT_EQ(fb[0], fa[0]);
  EXPECT_EQ(fb[1], fa[1]);
  EXPECT_EQ(fb[2], fa[2] + 1);
  EXPECT_EQ(a, Expected(fa[0], fa[1], fa[2])) << "each field has at least four digits";
  for (const ryIPC::Server* s : {&first, &second}) {
    EXPECT_NE(s->FilledEvent(), nullptr);
    EXPECT_NE(s->AvailEvent(), nullptr);
    EXPECT_NE(s->SectionHandle(), nullptr);
    EXPECT_NE(s->View(), nullptr);
  }
}

TEST(Client, ThatCannotOpenSaysSoAtOnceAndLeavesNothing) {
  const std::string noServer = UnusedName("none");
  const std::string tooLong(300, 'x');
  struct Case {
    const char* what;
    const char* name;
    pal::DWORD error;
  };
  const Case cases[] = {
      {"a name without a server", noServer.c_str(), pal::ERROR_FILE_NOT_FOUND},
      {"an empty name", "", pal::ERROR_INVALID_NAME},
      {"a null name", nullptr, pal::ERROR_INVALID_NAME},
      {"a name too long for the platform", tooLong.c_str(), pal::ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ryIPC::Client client(c.name);
    EXPECT_FALSE(client.IsOpen());
    EXPECT_EQ(client.Error(), c.error);
    EXPECT_EQ(client.FailedStep(), ryChannel::Step::Section);
    EXPECT_EQ(client.SectionHandle(), nullptr);
    EXPECT_EQ(client.View(), nullptr);
    EXPECT_EQ(client.FilledEvent(), nullptr);
    EXPECT_EQ(client.AvailEvent(), nullptr);
    // While the client still exists: it made nothing and holds nothing.
    EXPECT_EQ(SharedMemoryEntries(noServer), std::vector<std::string>{});
    // The loop of a writer that waits for space ends at once instead of waiting for ever.
    const auto t0 = std::chrono::steady_clock::now();
    const char byte = 'x';
    int turns = 0;
    while (client.Write(&byte, 1) == 0 && client.WaitForSpace(pal::INFINITE)) ++turns;
    EXPECT_EQ(turns, 0);
    EXPECT_EQ(client.AwaitSpace(pal::INFINITE), ryChannel::SpaceWait::Failed);
    EXPECT_FALSE(client.ReaderPresent());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  }
}

TEST(Endpoints, ClientWritesAndServerReadsInOneProcess) {
  ryIPC::Server server;
  ryIPC::Client client(server.GetName().c_str());
  ASSERT_NE(client.View(), nullptr);
  EXPECT_STREQ(client.Name().c_str(), server.GetName().c_str());

  char buffer[4096];
  EXPECT_EQ(server.Read(buffer, sizeof buffer, 0), 0u) << "empty: returns at once";
  for (const char* m : {"one", "two", "three"}) {
    ASSERT_EQ(client.Write(m, static_cast<std::uint32_t>(std::strlen(m))), std::strlen(m));
  }
  for (const char* m : {"three", "two", "one"}) {  // the channel is a stack
    const std::uint32_t n = server.Read(buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, n), m);
  }
  // Blocks are free: no wait, however often it is asked.
  EXPECT_TRUE(client.WaitForSpace(0));
  EXPECT_TRUE(client.WaitForSpace(0));

  int written = 0;
  while (client.Write("x", 1) == 1) ++written;
  EXPECT_EQ(written, 127);
  EXPECT_FALSE(client.WaitForSpace(0)) << "full, and nobody has read";
  ASSERT_EQ(server.Read(buffer, sizeof buffer, 0), 1u);
  EXPECT_TRUE(client.WaitForSpace(0));
  EXPECT_EQ(client.Write("y", 1), 1u);
}

TEST(Endpoints, WriterThreadToReaderThread) {
  // Every message arrives once and intact while the writer keeps the channel full.
  constexpr std::uint32_t kMessages = 6000;
  ryIPC::Server server;
  const std::string name = server.GetName().c_str();
  std::thread writer([&] {
    ryIPC::Client client(name.c_str());
    ASSERT_NE(client.View(), nullptr);
    Message message;
    for (std::uint32_t seq = 0; seq < kMessages;) {
      const std::uint32_t n = message.Fill(seq);
      if (client.Write(message.bytes, n) == n) {
        ++seq;
      } else {
        ASSERT_TRUE(client.WaitForSpace(endpoint_test::kPatienceMs));
      }
    }
  });
  std::vector<bool> seen(kMessages, false);
  unsigned char buffer[4096];
  for (std::uint32_t got = 0; got < kMessages; ++got) {
    const std::uint32_t n = server.Read(buffer, sizeof buffer, endpoint_test::kPatienceMs);
    const std::int64_t seq = Message::Check(buffer, n);
    ASSERT_GE(seq, 0) << "torn or foreign message of " << n << " bytes";
    ASSERT_LT(seq, kMessages);
    ASSERT_FALSE(seen[static_cast<std::size_t>(seq)]) << "delivered twice: " << seq;
    seen[static_cast<std::size_t>(seq)] = true;
  }
  writer.join();
  EXPECT_EQ(server.Read(buffer, sizeof buffer, 0), 0u) << "nothing more than was written";
}

TEST(Endpoints, ClientInAnotherProcessWritesToServer) {
  constexpr std::uint32_t kMessages = 3000;
  ryIPC::Server server;
  int fd = -1;
  const pid_t pid = StartPeer({"write", server.GetName().c_str(), std::to_string(kMessages)}, &fd);
  ASSERT_NE(pid, 0);
  std::vector<bool> seen(kMessages, false);
  unsigned char buffer[4096];
  std::uint32_t got = 0;
  for (; got < kMessages; ++got) {
    const std::uint32_t n = server.Read(buffer, sizeof buffer, endpoint_test::kPatienceMs);
    const std::int64_t seq = Message::Check(buffer, n);
    if (seq < 0 || seq >= kMessages || seen[static_cast<std::size_t>(seq)]) {
      ADD_FAILURE() << "message " << got << ": bad, foreign or repeated (" << n << " bytes)";
      break;
    }
    seen[static_cast<std::size_t>(seq)] = true;
  }
  const PeerRun run = FinishPeer(pid, fd);
  EXPECT_EQ(got, kMessages);
  EXPECT_EQ(run.status, 0) << "3: could not open; 4: the reader stopped";
  EXPECT_EQ(server.Read(buffer, sizeof buffer, 0), 0u);
}

TEST(Endpoints, BothSidesGoneLeaveNothingBehind) {
  const int descriptors = OpenDescriptors();
  std::string name;
  {
    ryIPC::Server server;
    name = server.GetName().c_str();
    auto* client = new ryIPC::Client(name.c_str());  // reference counted: Release closes it
    ASSERT_EQ(client->Write("z", 1), 1u);
    char byte = 0;
    EXPECT_EQ(server.Read(&byte, 1, 0), 1u);
    EXPECT_EQ(client->Release(), -1);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(SharedMemoryEntries(name), std::vector<std::string>{});
  // The channel's name went with its last holder: a client that comes later finds nothing.
  ryIPC::Client late(name.c_str());
  EXPECT_EQ(late.SectionHandle(), nullptr);
  EXPECT_EQ(late.View(), nullptr);
  const std::string section = name + "_mem";
  pal::HANDLE h = pal::OpenFileMappingA(pal::FILE_MAP_ALL_ACCESS, pal::FALSE, section.c_str());
  EXPECT_EQ(h, nullptr);
  if (h != nullptr) pal::CloseHandle(h);
}

}  // namespace

namespace {

// A reader in another process that creates a channel and then holds it without reading, until a
// signal ends it; the writer here fills the channel and waits for space.
class ReaderThatGoes : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    pid_ = StartPeer({"hold"}, &fd_);
    ASSERT_NE(pid_, 0);
    // The name is the peer's first line.
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') name_ += c;
    ASSERT_FALSE(name_.empty());
  }
  void TearDown() override {
    if (pid_ != 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
    EXPECT_EQ(SharedMemoryEntries(name_), std::vector<std::string>{});
  }
  // Ends the peer with the test's signal; returns when it has gone.
  void EndReader() {
    ASSERT_EQ(kill(pid_, GetParam()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam());
    pid_ = 0;
  }

  pid_t pid_ = 0;
  int fd_ = -1;
  std::string name_;
};

TEST_P(ReaderThatGoes, WakesTheWriterWaitingForSpaceWithReaderGone) {
  using Clock = std::chrono::steady_clock;
  {
    ryIPC::Client client(name_.c_str());
    ASSERT_TRUE(client.IsOpen()) << pal::ErrorText(client.Error());
    EXPECT_TRUE(client.ReaderPresent());
    int written = 0;
    while (client.Write("x", 1) == 1) ++written;
    EXPECT_EQ(written, 127);
    // A reader that is there but does not read is no reader that has gone.
    EXPECT_EQ(client.AwaitSpace(250), ryChannel::SpaceWait::TimedOut);

    std::atomic<ryChannel::SpaceWait> result{ryChannel::SpaceWait::Space};
    std::atomic<Clock::rep> endedAt{0};
    std::thread writer([&] {
      result = client.AwaitSpace(pal::INFINITE);
      endedAt = Clock::now().time_since_epoch().count();
    });
    // Wait for the writer to be really waiting on the avail event, within a generous bound.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (pal::testing::EventWaiters(client.AvailEvent()) < 1 && Clock::now() < until) {
      std::this_thread::yield();
    }
    const auto killedAt = Clock::now();
    EndReader();
    writer.join();
    EXPECT_EQ(result.load(), ryChannel::SpaceWait::ReaderGone);
    const auto took = Clock::time_point(Clock::duration(endedAt.load())) - killedAt;
    // The wait asks every 100 ms; a loaded machine (or a sanitizer) gets far more room.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_FALSE(client.ReaderPresent());
    EXPECT_FALSE(client.WaitForSpace(pal::INFINITE));
    EXPECT_EQ(client.Write("x", 1), 0u) << "still full: nobody took anything";
  }
  // The writer was the last holder of the dead reader's objects: they went with it.
}

INSTANTIATE_TEST_SUITE_P(Signals, ReaderThatGoes, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGKILL ? "SIGKILL" : "SIGTERM");
                         });

}  // namespace

// ---- messages pending, as completions of the framework's port ---------------------------------

#include "ipc/pending_watch.h"
#include "pal/iocp.h"

namespace {

TEST(PendingWatch, PostsACompletionWhenMessagesArePendingAndAgainAfterRearm) {
  ryIPC::Server server;
  ryIPC::Client client(server.GetName().c_str());
  ASSERT_TRUE(client.IsOpen());
  pal::HANDLE port = pal::CreateIoCompletionPort(pal::INVALID_HANDLE_VALUE, nullptr, 0, 1);
  ASSERT_NE(port, nullptr);
  constexpr pal::ULONG_PTR kKey = 0x5EED;
  auto completion = [&](pal::DWORD ms) {
    pal::DWORD bytes = 1;
    pal::ULONG_PTR key = 0;
    pal::LPOVERLAPPED overlapped = nullptr;
    return pal::GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, ms) && key == kKey &&
           bytes == 0 && overlapped == nullptr;
  };
  {
    ryIPC::PendingWatch watch(server, ryIPC::PendingWatch::PostToPort(port, kKey));
    EXPECT_FALSE(completion(150)) << "nothing pending";
    char buffer[16];
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(client.Write("ab", 2), 2u);
      ASSERT_EQ(client.Write("cd", 2), 2u);
      EXPECT_TRUE(completion(10000)) << "round " << round;
      EXPECT_FALSE(completion(150)) << "once, until the reader rearms";
      EXPECT_EQ(server.ReadInOrder(buffer, sizeof buffer, 0), 2u);
      EXPECT_EQ(std::string(buffer, 2), "ab");
      EXPECT_EQ(server.ReadInOrder(buffer, sizeof buffer, 0), 2u);
      EXPECT_EQ(server.ReadInOrder(buffer, sizeof buffer, 0), 0u);
      watch.Rearm();
      EXPECT_EQ(server.ReadInOrder(buffer, sizeof buffer, 0), 0u) << "the look after Rearm";
    }
    // A message that came before the Rearm is notified after it.
    ASSERT_EQ(client.Write("ef", 2), 2u);
    EXPECT_TRUE(completion(10000));
    EXPECT_EQ(server.ReadInOrder(buffer, sizeof buffer, 0), 2u);
    ASSERT_EQ(client.Write("gh", 2), 2u);
    watch.Rearm();
    EXPECT_TRUE(completion(10000));
  }
  pal::CloseHandle(port);
}

}  // namespace
