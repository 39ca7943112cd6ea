// File mappings: create, open and map; views that share bytes; the section file as raw bytes;
// bad arguments; a section seen from another process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "pal/mapping.h"
#include "test_support.h"

namespace {

using pal::HANDLE;

// 128 whole pages of 4096 bytes make 524288, so 1032 bytes spill into a 129th page. A size that
// was rounded to pages anywhere would show up in the tests that touch the last byte or read the
// file length.
constexpr pal::DWORD kBytes = 525320;  // the channel's section: not a multiple of the page

// An empty name is passed on as a null pointer, which asks for an unnamed section. The size goes
// in the low half only, with the high half fixed at 0. A failed create comes back as null, so
// callers assert on the result before mapping it.
HANDLE MakeSection(const std::string& name, pal::DWORD bytes = kBytes, pal::DWORD protect = pal::PAGE_READWRITE) {
  return pal::CreateFileMappingA(pal::INVALID_HANDLE_VALUE, nullptr, protect, 0, bytes,
                                 name.empty() ? nullptr : name.c_str());
}

TEST(Mapping, CreateOpenMapUnmapAndNameGoesWithTheLastHandle) {
  const std::string name = pal_test::UniqueName("mem");
  HANDLE created = MakeSection(name);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_SUCCESS);
  auto* a = static_cast<unsigned char*>(pal::MapViewOfFile(created, pal::FILE_MAP_ALL_ACCESS, 0, 0, kBytes));
  ASSERT_NE(a, nullptr);
  // A step just under a page samples each of the first 128 pages: the last index reached is 128 *
  // 4093 = 523904, in page 127. The partial page after it is missed, hence the separate check of
  // the final byte.
  for (pal::DWORD i = 0; i < kBytes; i += 4093) ASSERT_EQ(a[i], 0) << "sections start zero-filled";
  EXPECT_EQ(a[kBytes - 1], 0);

  HANDLE opened = pal::OpenFileMappingA(pal::FILE_MAP_ALL_ACCESS, pal::FALSE, name.c_str());
  ASSERT_NE(opened, nullptr);
  // A length of 0 maps from the offset to the end of the section, so the last byte is reachable
  // through this view too.
  auto* b = static_cast<unsigned char*>(pal::MapViewOfFile(opened, pal::FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(b, nullptr);
  // Different addresses make the checks below meaningful: equal bytes then come from shared
  // memory, not from one pointer compared with itself.
  ASSERT_NE(a, b);
  a[0] = 0x11;
  a[kBytes - 1] = 0x22;
  EXPECT_EQ(b[0], 0x11);
  EXPECT_EQ(b[kBytes - 1], 0x22);
  b[4096] = 0x33;
  EXPECT_EQ(a[4096], 0x33);

  // Views and handles are released in mixed order, leaving one handle as the sole holder, to show
  // that the name goes with the last of them and not with the creator's handle.
  EXPECT_TRUE(pal::UnmapViewOfFile(a));
  EXPECT_TRUE(pal::CloseHandle(created));
  EXPECT_TRUE(pal::UnmapViewOfFile(b));
  EXPECT_TRUE(pal_test::FileExists(pal_test::SectionFile(name)));  // `opened` still holds it
  EXPECT_TRUE(pal::CloseHandle(opened));
  EXPECT_FALSE(pal_test::FileExists(pal_test::SectionFile(name)));
}

TEST(Mapping, CreateOnAnExistingNameOpensItWithItsOwnSize) {
  const std::string name = pal_test::UniqueName("again");
  HANDLE first = MakeSection(name, 8192);
  ASSERT_NE(first, nullptr);
  // Asking for 65536 bytes on a name that has 8192 still yields a usable handle; only the last
  // error tells the caller that the section existed already. The 65536-byte view then fails
  // because the section did not grow, while a length of 0 maps what is really there.
  HANDLE second = MakeSection(name, 65536);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(pal::MapViewOfFile(second, pal::FILE_MAP_ALL_ACCESS, 0, 0, 65536), nullptr);
  void* whole = pal::MapViewOfFile(second, pal::FILE_MAP_ALL_ACCESS, 0, 0, 0);
  EXPECT_NE(whole, nullptr);
  pal::UnmapViewOfFile(whole);
  pal::CloseHandle(first);
  pal::CloseHandle(second);
}

TEST(Mapping, OpenOfAMissingNameFailsAndCreatesNothing) {
  const std::string name = pal_test::UniqueName("missing");
  // Cleared first, so that the code read afterwards must come from the failed open.
  pal::SetLastError(0);
  EXPECT_EQ(pal::OpenFileMappingA(pal::FILE_MAP_ALL_ACCESS, pal::FALSE, name.c_str()), nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(pal_test::FileExists(pal_test::SectionFile(name)));
}

// The file under /dev/shm holds the section's bytes from offset 0, so any program can map it.
TEST(Mapping, TheSectionFileIsTheRawBytes) {
  const std::string name = pal_test::UniqueName("raw");
  HANDLE section = MakeSection(name);
  ASSERT_NE(section, nullptr);
  auto* view = static_cast<char*>(pal::MapViewOfFile(section, pal::FILE_MAP_ALL_ACCESS, 0, 0, kBytes));
  ASSERT_NE(view, nullptr);
  std::memcpy(view, "head", 4);
  std::memcpy(view + kBytes - 4, "tail", 4);
  const int fd = open(pal_test::SectionFile(name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The length must be exact: rounded up to whole pages it would be 129 * 4096 = 528384.
  EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(kBytes));
  char bytes[4];
  ASSERT_EQ(pread(fd, bytes, 4, 0), 4);
  EXPECT_EQ(std::memcmp(bytes, "head", 4), 0);
  ASSERT_EQ(pread(fd, bytes, 4, kBytes - 4), 4);
  EXPECT_EQ(std::memcmp(bytes, "tail", 4), 0);
  close(fd);
  pal::UnmapViewOfFile(view);
  pal::CloseHandle(section);
}

// A view keeps its section, and so its name, alive after the last handle is closed.
TEST(Mapping, AViewOutlivesItsHandle) {
  const std::string name = pal_test::UniqueName("view");
  HANDLE section = MakeSection(name);
  ASSERT_NE(section, nullptr);
  auto* view = static_cast<char*>(pal::MapViewOfFile(section, pal::FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  pal::CloseHandle(section);
  std::strcpy(view, "still here");
  HANDLE again = pal::OpenFileMappingA(pal::FILE_MAP_READ, pal::FALSE, name.c_str());
  ASSERT_NE(again, nullptr);
  auto* other = static_cast<char*>(pal::MapViewOfFile(again, pal::FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(other, "still here");
  pal::UnmapViewOfFile(other);
  // This closes the only open handle, and the name must still stay, because the first view counts
  // as a holder by itself. Unmapping that view is what finally removes the file.
  pal::CloseHandle(again);
  EXPECT_TRUE(pal_test::FileExists(pal_test::SectionFile(name)));
  pal::UnmapViewOfFile(view);
  EXPECT_FALSE(pal_test::FileExists(pal_test::SectionFile(name)));
}

TEST(Mapping, UnnamedSectionsShareBytesBetweenTheirViews) {
  HANDLE section = MakeSection("", 3 * 4096);
  ASSERT_NE(section, nullptr);
  auto* whole = static_cast<char*>(pal::MapViewOfFile(section, pal::FILE_MAP_ALL_ACCESS, 0, 0, 0));
  // The offset 8192 selects the third page, so byte 8199 of the whole view is byte 7 of this one.
  auto* last = static_cast<char*>(pal::MapViewOfFile(section, pal::FILE_MAP_ALL_ACCESS, 0, 2 * 4096, 4096));
  ASSERT_NE(whole, nullptr);
  ASSERT_NE(last, nullptr);
  whole[2 * 4096 + 7] = 'x';
  EXPECT_EQ(last[7], 'x');
  // The handle goes first on purpose: both views must still unmap successfully without it.
  pal::CloseHandle(section);
  EXPECT_TRUE(pal::UnmapViewOfFile(whole));
  EXPECT_TRUE(pal::UnmapViewOfFile(last));
}

TEST(Mapping, UnmapAcceptsOnlyTheBaseOfALiveView) {
  HANDLE section = MakeSection("", 8192);
  ASSERT_NE(section, nullptr);
  auto* view = static_cast<char*>(pal::MapViewOfFile(section, pal::FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  int local = 0;
  EXPECT_FALSE(pal::UnmapViewOfFile(nullptr));
  EXPECT_FALSE(pal::UnmapViewOfFile(&local));
  // Page-aligned and inside the live view, yet refused, since only the address that the mapping
  // returned is accepted. The error check that follows covers this last call of the three.
  EXPECT_FALSE(pal::UnmapViewOfFile(view + 4096));
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_ADDRESS);
  EXPECT_TRUE(pal::UnmapViewOfFile(view));
  EXPECT_FALSE(pal::UnmapViewOfFile(view));  // already gone
  pal::CloseHandle(section);
}

TEST(Mapping, ViewsNeverExceedTheHandleOrTheSection) {
  const std::string name = pal_test::UniqueName("limits");
  HANDLE section = MakeSection(name, 8192);
  ASSERT_NE(section, nullptr);
  HANDLE readOnly = pal::OpenFileMappingA(pal::FILE_MAP_READ, pal::FALSE, name.c_str());
  ASSERT_NE(readOnly, nullptr);
  HANDLE readOnlySection = MakeSection("", 4096, pal::PAGE_READONLY);
  ASSERT_NE(readOnlySection, nullptr);
  // Each row breaks one limit. 8193 is one byte more than the section has; offset 8192 leaves
  // nothing to map; offset 100 with 16 bytes would fit, but does not start on a page.
  struct Case {
    const char* what;
    HANDLE handle;
    pal::DWORD access, offset;
    pal::SIZE_T bytes;
    pal::DWORD error;
  } cases[] = {
      {"write view of a read handle", readOnly, pal::FILE_MAP_WRITE, 0, 0, pal::ERROR_ACCESS_DENIED},
      {"write view of a read-only section", readOnlySection, pal::FILE_MAP_ALL_ACCESS, 0, 0, pal::ERROR_ACCESS_DENIED},
      {"past the end", section, pal::FILE_MAP_READ, 0, 8193, pal::ERROR_ACCESS_DENIED},
      {"offset at the end", section, pal::FILE_MAP_READ, 8192, 0, pal::ERROR_ACCESS_DENIED},
      {"offset not on a page", section, pal::FILE_MAP_READ, 100, 16, pal::ERROR_INVALID_PARAMETER},
      {"no access asked", section, 0, 0, 0, pal::ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Several neighbouring rows expect the same code, so without this reset an error left by one
    // row could satisfy the next.
    pal::SetLastError(0);
    EXPECT_EQ(pal::MapViewOfFile(c.handle, c.access, 0, c.offset, c.bytes), nullptr) << c.what;
    EXPECT_EQ(pal::GetLastError(), c.error) << c.what;
  }
  // The counterpart to the refusals: the read handle does map for reading, here the second page,
  // as length 0 from offset 4096 covers the remaining 4096 bytes.
  void* readView = pal::MapViewOfFile(readOnly, pal::FILE_MAP_READ, 0, 4096, 0);
  EXPECT_NE(readView, nullptr);
  pal::UnmapViewOfFile(readView);
  pal::CloseHandle(readOnlySection);
  pal::CloseHandle(readOnly);
  pal::CloseHandle(section);
}

TEST(Mapping, BadCreateArgumentsFailWithoutCreating) {
  const std::string name = pal_test::UniqueName("badargs");
  // A real open descriptor, so the first row is refused for naming a file at all and not for a bad
  // number.
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct Case {
    const char* what;
    HANDLE file;
    pal::DWORD protect, high, low;
  } cases[] = {
      {"a file handle", reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)), pal::PAGE_READWRITE, 0, 4096},
      {"a null file", nullptr, pal::PAGE_READWRITE, 0, 4096},
      {"size 0", pal::INVALID_HANDLE_VALUE, pal::PAGE_READWRITE, 0, 0},
      {"unknown protection", pal::INVALID_HANDLE_VALUE, 0x40, 0, 4096},
  };
  // All rows share one name, so the file check also shows that no earlier row left a section
  // behind.
  for (const Case& c : cases) {
    pal::SetLastError(0);
    EXPECT_EQ(pal::CreateFileMappingA(c.file, nullptr, c.protect, c.high, c.low, name.c_str()), nullptr) << c.what;
    EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_PARAMETER) << c.what;
    EXPECT_FALSE(pal_test::FileExists(pal_test::SectionFile(name))) << c.what;
  }
  close(fd);
  EXPECT_EQ(pal::MapViewOfFile(nullptr, pal::FILE_MAP_READ, 0, 0, 0), nullptr);
  EXPECT_EQ(pal::MapViewOfFile(pal::INVALID_HANDLE_VALUE, pal::FILE_MAP_READ, 0, 0, 0), nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_HANDLE);
}

TEST(Mapping, AnotherProcessSeesTheCreatorsBytesAndWritesBack) {
  const std::string name = pal_test::UniqueName("xproc");
  HANDLE section = MakeSection(name);
  ASSERT_NE(section, nullptr);
  auto* view = static_cast<char*>(pal::MapViewOfFile(section, pal::FILE_MAP_ALL_ACCESS, 0, 0, kBytes));
  ASSERT_NE(view, nullptr);
  std::strcpy(view, "from the creator");
  {
    pal_test::Helper reader({"map-read", name});
    ASSERT_TRUE(reader.Started());
    EXPECT_EQ(reader.ReadLine(), "from the creator");
    EXPECT_EQ(reader.ExitCode(), 0);
  }
  {
    pal_test::Helper writer({"map-write", name, "from the opener"});
    // The exit code is taken before the view is read, so the writer has finished by then. The view
    // was mapped before the writer started and must show the new text without being mapped again.
    // The new text is one character shorter, so the comparison also needs the writer's terminating
    // zero: without it the old final "r" would still follow.
    EXPECT_EQ(writer.ExitCode(), 0);
    EXPECT_STREQ(view, "from the opener");
  }
  pal::UnmapViewOfFile(view);
  pal::CloseHandle(section);
  // Both helpers have exited, so this process was the last holder and its close must remove the
  // name.
  EXPECT_FALSE(pal_test::FileExists(pal_test::SectionFile(name)));
}

}  // namespace
