// The ryIPC endpoints: naming a new channel and opening both sides through the channel layout.
#include "ipc/endpoint.h"

#include <atomic>

#include "pal/handle.h"
#include "pal/thread.h"

namespace ryIPC {
namespace {

// The process's channel counter. Constant-initialised to 1, so it is valid before any code runs
// and the first Creates of a process may race: each increment hands out its own value, 2 first.
// Relaxed: the values only need to be distinct, nothing is published through the counter.
constinit std::atomic<std::uint32_t> channelCounter{1};

// The three object names of the channel with base name `base`, kept alive by the caller for the
// duration of a create or open. False when base is empty or a name could not be built.
struct ObjectNames {
  ryString filled;
  ryString avail;
  ryString section;

  bool Build(const ryString& base) {
    if (base.IsEmpty()) return false;
    avail = base;
    avail += ryChannel::kAvailSuffix;
    if (avail.IsEmpty()) return false;
    filled = base;
    filled += ryChannel::kFilledSuffix;
    if (filled.IsEmpty()) return false;
    section = base;
    section += ryChannel::kSectionSuffix;
    return !section.IsEmpty();
  }

  ryChannel::ObjectNameRefs Refs() const { return {filled.c_str(), avail.c_str(), section.c_str()}; }
};

}  // namespace

Server::Server() {
  try {
    Create();
  } catch (...) {
    // Only building a name can throw (out of memory). Whatever was opened goes with it.
    ryChannel::Close(channel_);
    throw;
  }
}

Server::~Server() { ryChannel::Close(channel_); }

void Server::Create() {
  const pal::DWORD process = pal::GetCurrentProcessId();
  const pal::DWORD thread = pal::GetCurrentThreadId();
  const std::uint32_t counter = channelCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  name_ = ryString::Format(ryChannel::kBaseNameFormat, static_cast<unsigned>(process),
                           static_cast<unsigned>(thread), static_cast<unsigned>(counter));
  ObjectNames names;  // destroyed on every path
  if (!names.Build(name_)) return;
  ryChannel::Create(channel_, names.Refs());
}

Client::Client(const char* name) : name_(name) {
  ObjectNames names;
  if (!names.Build(name_)) {
    error_ = pal::ERROR_INVALID_NAME;
    failedStep_ = ryChannel::Step::Section;
    return;
  }
  failedStep_ = ryChannel::Open(channel_, names.Refs());
  if (failedStep_ == ryChannel::Step::Done) return;
  // The failing call's code, before Close sets codes of its own.
  error_ = pal::GetLastError();
  if (error_ == pal::ERROR_SUCCESS) error_ = pal::ERROR_INVALID_HANDLE;
  // Whatever was opened goes at once: a writer that cannot write must not keep the channel's
  // events (or its section) alive.
  ryChannel::Close(channel_);
}

Client::~Client() { ryChannel::Close(channel_); }

}  // namespace ryIPC
