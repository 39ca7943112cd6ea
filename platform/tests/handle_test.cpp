// Bad input: handles that are not objects, objects of the wrong kind, names the Linux form
// cannot carry, names taken by files that are not ours. Everything fails with a result and an
// error code, creates nothing and never crashes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "pal/event.h"
#include "pal/mapping.h"
#include "pal/thread.h"
#include "test_support.h"

namespace {

using pal::HANDLE;
using namespace std::chrono_literals;

// Linux allows 255 bytes for one file name and the prefix takes 9, so 246 are left for the
// object's name. The tests below try both sides of that limit: 247 must fail, 246 must work.
constexpr std::size_t kMaxName = 255 - 9;  // a file name less "ryfw.evt."

TEST(Handles, ValuesThatAreNotObjectsFailAtOnce) {
  const struct {
    const char* what;
    HANDLE handle;
  } cases[] = {{"NULL", nullptr},
               {"INVALID_HANDLE_VALUE", pal::INVALID_HANDLE_VALUE},
               {"current thread", pal::GetCurrentThread()},
               {"current process", pal::GetCurrentProcess()}};
  for (const auto& c : cases) {
    // Cleared in each round, so the code read after CloseHandle cannot be left over from the
    // previous row.
    pal::SetLastError(0);
    EXPECT_FALSE(pal::CloseHandle(c.handle)) << c.what;
    EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_HANDLE) << c.what;
    // The wait is given INFINITE, so it returns only if the handle is rejected before any
    // sleeping. The 5 s bound leaves room for a slow machine.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pal::WaitForSingleObject(c.handle, pal::INFINITE), pal::WAIT_FAILED) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
    EXPECT_FALSE(pal::SetEvent(c.handle)) << c.what;
    EXPECT_FALSE(pal::ResetEvent(c.handle)) << c.what;
    EXPECT_EQ(pal::MapViewOfFile(c.handle, pal::FILE_MAP_READ, 0, 0, 0), nullptr) << c.what;
  }
  // On Windows the current process handle and INVALID_HANDLE_VALUE are both -1. Here they must
  // differ, so code that compares handles can tell them apart.
  EXPECT_NE(pal::GetCurrentThread(), pal::GetCurrentProcess());
  EXPECT_NE(pal::GetCurrentProcess(), pal::INVALID_HANDLE_VALUE);
}

TEST(Handles, ObjectsOfTheWrongKindAreRefused) {
  HANDLE event = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, nullptr);
  HANDLE section = pal::CreateFileMappingA(pal::INVALID_HANDLE_VALUE, nullptr, pal::PAGE_READWRITE, 0, 4096, nullptr);
  // Both handles must be live, otherwise the refusals below would say nothing about the object's
  // kind.
  ASSERT_NE(event, nullptr);
  ASSERT_NE(section, nullptr);
  pal::SetLastError(0);
  EXPECT_FALSE(pal::SetEvent(section));
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_HANDLE);
  // A zero time-out keeps the test from hanging if a section were ever accepted as something to
  // wait on.
  EXPECT_EQ(pal::WaitForSingleObject(section, 0), pal::WAIT_FAILED);
  EXPECT_EQ(pal::MapViewOfFile(event, pal::FILE_MAP_READ, 0, 0, 0), nullptr);
  pal::DWORD code = 0;
  EXPECT_FALSE(pal::GetExitCodeThread(event, &code));
  // Closing must still succeed: the refused calls may neither use up nor damage the handle they
  // were given.
  EXPECT_TRUE(pal::CloseHandle(event));
  EXPECT_TRUE(pal::CloseHandle(section));
}

TEST(Handles, LastErrorBelongsToEachThread) {
  pal::SetLastError(1234);
  std::thread other([] {
    EXPECT_EQ(pal::GetLastError(), pal::ERROR_SUCCESS);
    pal::SetLastError(99);
  });
  // The join comes before the last read, so the other thread has certainly stored its 99 by then.
  // A value shared between threads would show 99 here instead of 1234.
  other.join();
  EXPECT_EQ(pal::GetLastError(), 1234u);
}

TEST(Names, NamesTheLinuxFormCannotCarryFailWithoutCreatingAnything) {
  // The "too long" row pads this stem in unsigned arithmetic, so the stem may have at most 247
  // characters or the count wraps. A stem of 20 gets 227 fillers, 247 in all.
  const std::string stem = pal_test::UniqueName("bad");
  const struct {
    const char* what;
    std::string name;
  } cases[] = {
      {"too long", stem + std::string(kMaxName + 1 - stem.size(), 'x')},
      {"slash", stem + "/sub"},
      {"backslash", stem + "\\sub"},
      {"newline", stem + "\nx"},
      {"control", stem + "\x01"},
      {"delete", stem + "\x7f"},
      {"far too long", std::string(5000, 'y')},
  };
  for (const auto& c : cases) {
    pal::SetLastError(0);
    EXPECT_EQ(pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, c.name.c_str()), nullptr) << c.what;
    EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_NAME) << c.what;
    pal::SetLastError(0);
    EXPECT_EQ(pal::CreateFileMappingA(pal::INVALID_HANDLE_VALUE, nullptr, pal::PAGE_READWRITE, 0, 4096, c.name.c_str()),
              nullptr)
        << c.what;
    EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_NAME) << c.what;
    pal::SetLastError(0);
    // Opening a name that does not exist returns null as well, so the error code is what shows
    // that the name itself was refused.
    EXPECT_EQ(pal::OpenFileMappingA(pal::FILE_MAP_READ, pal::FALSE, c.name.c_str()), nullptr) << c.what;
    EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_NAME) << c.what;
  }
  // The bare stem is what would appear if a bad name were cut at its first forbidden character, as
  // "/sub" would be.
  EXPECT_FALSE(pal_test::FileExists(pal_test::EventFile(stem)));
  EXPECT_FALSE(pal_test::FileExists(pal_test::SectionFile(stem)));
}

TEST(Names, TheLongestNameAndUnusualBytesWork) {
  const std::string stem = pal_test::UniqueName("ok");
  // The first name is exactly 246 bytes long. The second has a space, dots, a dash and two bytes
  // above 0x7f, which must not be mistaken for control characters.
  for (const std::string& name : {stem + std::string(kMaxName - stem.size(), 'z'), stem + " spaced.dots-\xc3\xa9"}) {
    HANDLE e = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, name.c_str());
    ASSERT_NE(e, nullptr) << name.size();
    EXPECT_TRUE(pal_test::FileExists(pal_test::EventFile(name)));
    pal::CloseHandle(e);
    // This was the only handle, so closing it must also remove the file.
    EXPECT_FALSE(pal_test::FileExists(pal_test::EventFile(name)));
  }
}

TEST(Names, AnEmptyNameMakesAnUnnamedObject) {
  HANDLE e = pal::CreateEventA(nullptr, pal::FALSE, pal::TRUE, "");
  ASSERT_NE(e, nullptr);
  // The event was created signalled, so a wait of zero succeeds at once.
  EXPECT_EQ(pal::WaitForSingleObject(e, 0), pal::WAIT_OBJECT_0);
  pal::CloseHandle(e);
  // Opening differs from creating: without a name there is nothing to look up, so null and empty
  // both fail.
  EXPECT_EQ(pal::OpenFileMappingA(pal::FILE_MAP_READ, pal::FALSE, nullptr), nullptr);
  EXPECT_EQ(pal::OpenFileMappingA(pal::FILE_MAP_READ, pal::FALSE, ""), nullptr);
}

// Someone else's file, a symbolic link, or a held file that is not an event of ours under the
// name: the open is refused and the file left alone.
TEST(Names, FilesThatAreNotOursAreRefusedAndLeftAlone) {
  const std::string linked = pal_test::UniqueName("link");
  ASSERT_EQ(symlink("/dev/null", pal_test::EventFile(linked).c_str()), 0);
  pal::SetLastError(0);
  EXPECT_EQ(pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, linked.c_str()), nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(pal_test::FileExists(pal_test::EventFile(linked)));
  // The refused call leaves the link in place, so the test has to remove it.
  unlink(pal_test::EventFile(linked).c_str());

  // A held file of the right owner that is not an event (16 bytes of garbage). Built and locked
  // under a name without our prefix, then linked into place, so that no reclaiming scan of a
  // parallel test sees it unheld.
  const std::string garbage = pal_test::UniqueName("garbage");
  // A hard link cannot cross file systems, so the scratch file must be on the one that holds the
  // event files.
  const std::string scratch = "/dev/shm/" + garbage;
  const int fd = open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "not an event....", 16), 16);
  // The zeroed fields matter: start 0 and length 0 lock the whole file, and F_OFD_SETLK demands a
  // process id of 0.
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  // This lock belongs to the open file description, not the process, so it survives if another
  // descriptor of the same file is closed here. It also stays with the file when it gets its
  // second name.
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  ASSERT_EQ(link(scratch.c_str(), pal_test::EventFile(garbage).c_str()), 0);
  unlink(scratch.c_str());
  pal::SetLastError(0);
  EXPECT_EQ(pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, garbage.c_str()), nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_HANDLE);
  EXPECT_TRUE(pal_test::FileExists(pal_test::EventFile(garbage)));
  unlink(pal_test::EventFile(garbage).c_str());
  // Closing drops the lock, so it comes after the unlink; otherwise the name would briefly stand
  // for an unheld file.
  close(fd);

  // Returning here counts as a pass, so checks that need no root must stay above this line.
  if (geteuid() != 0) return;  // only root can make a file that belongs to somebody else
  const std::string foreign = pal_test::UniqueName("foreign");
  const int other = open(pal_test::SectionFile(foreign).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ASSERT_GE(other, 0);
  ASSERT_EQ(fchown(other, 65534, 65534), 0);
  pal::SetLastError(0);
  EXPECT_EQ(pal::OpenFileMappingA(pal::FILE_MAP_READ, pal::FALSE, foreign.c_str()), nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_ACCESS_DENIED);
  // Creating must fail too, neither adopting the foreign section nor replacing it.
  EXPECT_EQ(pal::CreateFileMappingA(pal::INVALID_HANDLE_VALUE, nullptr, pal::PAGE_READWRITE, 0, 4096, foreign.c_str()),
            nullptr);
  EXPECT_TRUE(pal_test::FileExists(pal_test::SectionFile(foreign)));
  unlink(pal_test::SectionFile(foreign).c_str());
  close(other);
}

}  // namespace
