// File mappings: sections of shared memory, unnamed (a memfd) or named (a file under /dev/shm
// whose bytes are the section itself from offset 0, so another program can map it directly).
//
// Where this departs from Windows sections, and why:
// - Only memory-backed sections: `file` must be INVALID_HANDLE_VALUE, anything else fails with
//   ERROR_INVALID_PARAMETER.
// - The size of a new section is reserved at once (posix_fallocate), as Windows commits page
//   file space: a full /dev/shm fails the create with ERROR_NOT_ENOUGH_MEMORY instead of
//   killing the process with SIGBUS at a later write.
// - Opening an existing section (CreateFileMappingA on a name that exists, OpenFileMappingA)
//   takes its size from the file and ignores the size asked for.
// - Protection and access belong to the handle, not to the section: the file keeps only the
//   bytes, so a section created PAGE_READONLY can be opened for writing through another
//   handle. A view cannot exceed its handle's access (ERROR_ACCESS_DENIED).
// - View offsets must be multiples of the page size (Windows: 64 KB allocation granularity,
//   a multiple of it). A view beyond the end of the section fails with ERROR_ACCESS_DENIED.
// - A view keeps its section alive (and so its name, for other processes to open) until it
//   is unmapped, as on Windows. UnmapViewOfFile accepts only the exact base of a view.
// - No copy-on-write or executable views; the inherit flag is ignored.
// - SectionHasOtherHolders (pal/holders.h) tells whether a named section has holders besides one
//   handle; Windows offers no such question.
#include "pal/mapping.h"
#include "pal/holders.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>

#include "kernel_object.h"
#include "named_object.h"

namespace pal {
namespace detail {
namespace {

class MappingObject final : public KernelObject {
 public:
  MappingObject(int fd, std::uint64_t size, DWORD access)
      : KernelObject(ObjectKind::Mapping), fd_(fd), size_(size), access_(access) {}
  MappingObject(NamedFile&& file, std::uint64_t size, DWORD access)
      : KernelObject(ObjectKind::Mapping), fd_(file.fd), size_(size), access_(access),
        file_(std::move(file)) {}

  int Fd() const { return fd_; }
  const NamedFile& File() const { return file_; }  // empty for an unnamed section
  std::uint64_t Size() const { return size_; }
  DWORD Access() const { return access_; }

 private:
  ~MappingObject() override {
    if (file_.fd >= 0) {
      CloseNamed(file_);
    } else if (fd_ >= 0) {
      close(fd_);
    }
  }

  int fd_;
  std::uint64_t size_;
  DWORD access_;
  NamedFile file_;
};

struct View {
  std::size_t length;
  MappingObject* section;  // holds one reference
};

// Every mapped view by base address. Lock order: taken alone, never while another pal lock is
// held.
std::mutex g_viewMutex;
std::map<std::uintptr_t, View>& Views() {
  static auto* views = new std::map<std::uintptr_t, View>();  // never destroyed: views may
  return *views;                                              // outlive static destruction
}

std::uint64_t SizeFrom(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

DWORD AccessForProtect(DWORD protect) {
  return (protect & 0xFF) == PAGE_READWRITE ? FILE_MAP_ALL_ACCESS : FILE_MAP_READ;
}

HANDLE MakeUnnamed(std::uint64_t size, DWORD access) {
  const int fd = memfd_create("ryfw-section", MFD_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (const int rc = posix_fallocate(fd, 0, static_cast<off_t>(size)); rc != 0) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* section = new (std::nothrow) MappingObject(fd, size, access);
  if (section == nullptr) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return ToHandle(section);
}

HANDLE OpenSection(const char* name, bool create, std::uint64_t size, DWORD access) {
  NamedFile file;
  bool existed = false;
  if (DWORD error = OpenNamed(NameKind::Mapping, name, create, size, nullptr, file, existed);
      error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  struct stat st {};
  if (fstat(file.fd, &st) != 0) {
    CloseNamed(file);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto* section = new (std::nothrow) MappingObject(std::move(file), static_cast<std::uint64_t>(st.st_size), access);
  if (section == nullptr) {
    CloseNamed(file);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return ToHandle(section);
}

}  // namespace
}  // namespace detail

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name) {
  const DWORD page = protect & 0xFF;
  const std::uint64_t size = detail::SizeFrom(maximumSizeHigh, maximumSizeLow);
  if (file != INVALID_HANDLE_VALUE || (page != PAGE_READONLY && page != PAGE_READWRITE) || size == 0 ||
      size > static_cast<std::uint64_t>(INT64_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const DWORD access = detail::AccessForProtect(protect);
  if (name == nullptr || *name == '\0') return detail::MakeUnnamed(size, access);
  return detail::OpenSection(name, true, size, access);
}

HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL, LPCSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return detail::OpenSection(name, false, 0, desiredAccess);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
  auto* section = detail::ObjectFromHandle<detail::MappingObject>(mapping, detail::ObjectKind::Mapping);
  if (section == nullptr) return nullptr;
  const bool wantWrite = (desiredAccess & FILE_MAP_WRITE) != 0;
  const bool wantRead = wantWrite || (desiredAccess & FILE_MAP_READ) != 0;
  const std::uint64_t offset = detail::SizeFrom(offsetHigh, offsetLow);
  const auto pageSize = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  if (!wantRead || offset % pageSize != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const DWORD handleAccess = section->Access();
  if (wantWrite && (handleAccess & FILE_MAP_WRITE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const std::uint64_t size = section->Size();
  if (offset >= size || (bytes != 0 && bytes > size - offset)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const std::size_t length = bytes != 0 ? bytes : static_cast<std::size_t>(size - offset);
  void* base = mmap(nullptr, length, wantWrite ? (PROT_READ | PROT_WRITE) : PROT_READ, MAP_SHARED,
                    section->Fd(), static_cast<off_t>(offset));
  if (base == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  section->AddRef();  // the view's own reference
  {
    std::lock_guard<std::mutex> guard(detail::g_viewMutex);
    detail::Views()[reinterpret_cast<std::uintptr_t>(base)] = detail::View{length, section};
  }
  SetLastError(ERROR_SUCCESS);
  return base;
}

BOOL UnmapViewOfFile(LPCVOID base) {
  detail::View view{};
  {
    std::lock_guard<std::mutex> guard(detail::g_viewMutex);
    auto& views = detail::Views();
    auto it = views.find(reinterpret_cast<std::uintptr_t>(base));
    if (base == nullptr || it == views.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    view = it->second;
    views.erase(it);
  }
  munmap(const_cast<void*>(base), view.length);
  view.section->Release();
  return TRUE;
}

BOOL SectionHasOtherHolders(HANDLE handle, BOOL* others) {
  auto* section = detail::ObjectFromHandle<detail::MappingObject>(handle, detail::ObjectKind::Mapping);
  if (section == nullptr) return FALSE;
  bool held = false;
  if (others == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (const DWORD error = detail::HasOtherHolders(section->File(), held); error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  *others = held ? TRUE : FALSE;
  return TRUE;
}

}  // namespace pal
