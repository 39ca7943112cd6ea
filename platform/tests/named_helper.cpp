// A second process for the platform tests: it opens, creates, holds or uses named objects as
// told on its command line and reports on stdout (one line per report, flushed).
//
//   set EVENT                  open EVENT and set it
//   wait EVENT MS              open EVENT and wait; exit 0 when signalled, 1 on time-out
//   map-read SECTION           open SECTION by name and print its first bytes as text
//   map-write SECTION TEXT     open SECTION by name and write TEXT at its start
//   hold EVENT SECTION [own|threads]
//                              create both, print "ready", wait for ever; with "own", install a
//                              SIGTERM handler of our own first (it exits with status 3); with
//                              "threads", three more threads wait for ever too, so that signals
//                              sent to the process may land on any of four threads
//   create EVENT               create EVENT, close it, exit
//   exit-open EVENT SECTION    create both and return from main without closing them
//   fork-exit EVENT            create EVENT, fork a child that calls exit(); print "kept" if the
//                              name survived the child, "removed" otherwise
//   churn EVENT N              N times: open or create EVENT, check its file is there, close;
//                              exit 2 at the first time the file was missing while held
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pal/event.h"
#include "pal/mapping.h"
#include "pal/thread.h"

// Handles left open on purpose; outside any unnamed namespace so their stores are never dropped.
pal::HANDLE g_keptOpen[2];

namespace {

pal::DWORD WaitForEver(void* event) {
  pal::WaitForSingleObject(static_cast<pal::HANDLE>(event), pal::INFINITE);
  return 0;
}

constexpr pal::DWORD kSectionBytes = 65536;

std::string EventPath(const char* name) { return std::string("/dev/shm/ryfw.evt.") + name; }

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

void Report(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void OnOwnSigterm(int) { _exit(3); }

int Run(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  const char* name = argv[2];
  if (mode == "set") {
    pal::HANDLE e = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, name);
    if (e == nullptr) return 10;
    pal::SetEvent(e);
    pal::CloseHandle(e);
    return 0;
  }
  if (mode == "wait" && argc >= 4) {
    pal::HANDLE e = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, name);
    if (e == nullptr) return 10;
    const pal::DWORD result = pal::WaitForSingleObject(e, static_cast<pal::DWORD>(std::strtoul(argv[3], nullptr, 10)));
    pal::CloseHandle(e);
    return result == pal::WAIT_OBJECT_0 ? 0 : 1;
  }
  if (mode == "map-read" || (mode == "map-write" && argc >= 4)) {
    pal::HANDLE m = pal::OpenFileMappingA(pal::FILE_MAP_ALL_ACCESS, pal::FALSE, name);
    if (m == nullptr) return 10;
    auto* view = static_cast<char*>(pal::MapViewOfFile(m, pal::FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (view == nullptr) return 11;
    if (mode == "map-read") {
      Report(std::string(view, strnlen(view, 256)).c_str());
    } else {
      std::strcpy(view, argv[3]);
    }
    pal::UnmapViewOfFile(view);
    pal::CloseHandle(m);
    return 0;
  }
  if (mode == "hold" && argc >= 4) {
    if (argc >= 5 && std::strcmp(argv[4], "own") == 0) signal(SIGTERM, OnOwnSigterm);
    pal::HANDLE e = pal::CreateEventA(nullptr, pal::TRUE, pal::FALSE, name);
    pal::HANDLE m = pal::CreateFileMappingA(pal::INVALID_HANDLE_VALUE, nullptr, pal::PAGE_READWRITE, 0,
                                            kSectionBytes, argv[3]);
    void* view = m != nullptr ? pal::MapViewOfFile(m, pal::FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
    if (e == nullptr || view == nullptr) return 10;
    pal::HANDLE never = pal::CreateEventA(nullptr, pal::TRUE, pal::FALSE, nullptr);
    if (argc >= 5 && std::strcmp(argv[4], "threads") == 0) {
      for (int i = 0; i < 3; ++i) {
        pal::CreateThread(nullptr, 0, &WaitForEver, never, 0, nullptr);
      }
    }
    Report("ready");
    pal::WaitForSingleObject(never, pal::INFINITE);
    return 0;
  }
  if (mode == "create") {
    pal::HANDLE e = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, name);
    if (e == nullptr) return 10;
    pal::CloseHandle(e);
    return 0;
  }
  if (mode == "exit-open" && argc >= 4) {
    pal::HANDLE e = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, name);
    pal::HANDLE m = pal::CreateFileMappingA(pal::INVALID_HANDLE_VALUE, nullptr, pal::PAGE_READWRITE, 0,
                                            kSectionBytes, argv[3]);
    if (e == nullptr || m == nullptr) return 10;
    // The handles stay open: the exit clean-up must remove the names. Kept in globals so that
    // the leak checker of sanitizer builds sees them as still reachable, not lost.
    g_keptOpen[0] = e;
    g_keptOpen[1] = m;
    return 0;
  }
  if (mode == "fork-exit") {
    pal::HANDLE e = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, name);
    if (e == nullptr) return 10;
    const pid_t child = fork();
    if (child == 0) std::exit(0);  // runs the exit clean-up in the child
    int status = 0;
    waitpid(child, &status, 0);
    Report(Exists(EventPath(name)) ? "kept" : "removed");
    pal::CloseHandle(e);
    return 0;
  }
  if (mode == "churn" && argc >= 4) {
    const long rounds = std::strtol(argv[3], nullptr, 10);
    const std::string path = EventPath(name);
    for (long i = 0; i < rounds; ++i) {
      pal::HANDLE e = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, name);
      if (e == nullptr) return 10;
      if (!Exists(path)) return 2;
      pal::CloseHandle(e);
    }
    return 0;
  }
  return 64;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
