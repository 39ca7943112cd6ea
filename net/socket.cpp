// The socket object: construction, opening, closing, children and destruction, and the default
// notifications.
#include "net/socket.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "net/controller.h"
#include "net/timer.h"
#include "pal/event.h"
#include "pal/handle.h"
#include "pal/time.h"
#include "threadpool/sleep.h"

rySocket::rySocket(int socketKind, int socketProtocol, int port, pal::SOCKET adopted) {
  localAddress.Clear();
  remoteAddress.Clear();
  stateEvent = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, nullptr);
  try {
    rySocketController::AcquireLayer();
  } catch (...) {
    // The members take themselves apart as the exception leaves; the event is ours to close.
    pal::CloseHandle(stateEvent);
    stateEvent = nullptr;
    throw;
  }
  kind = socketKind;
  protocol = socketProtocol;
  askedPort_ = port;
  localAddress.port = htons(static_cast<std::uint16_t>(port));
  if (adopted == 0) {
    // Not looked at: a socket whose handle could not be made exists without one, and a later
    // sckListen or sckConnect tries again.
    sckOpen(kind, protocol, port, true);
  } else {
    handle.store(adopted);
    SetUpHandle(adopted);
  }
}

rySocket::~rySocket() {
  destroying_.store(true, std::memory_order_relaxed);
  if (holds_.load(std::memory_order_acquire) != 0) {
    // Destroyed directly rather than through Release: close now and wait for the operations in
    // flight, which come back failed once the handle is closed. On a worker thread only a
    // bounded wait is possible, since the loop that would bring them back may be this one. No
    // drain: the object is going now. A connect time-out still armed gives its hold back at
    // once rather than be waited for.
    if (connectTimer_ != nullptr && connectTimer_->Cancel()) holds_.fetch_sub(1, std::memory_order_acq_rel);
    if (ryTimer* idle = idleTimer_.load(std::memory_order_acquire); idle != nullptr && idle->Cancel()) {
      holds_.fetch_sub(1, std::memory_order_acq_rel);
    }
    CloseAbandoned(false);
    const bool worker = rySocketController::OnWorkerThread();
    pal::timeBeginPeriod(1);
    const pal::DWORD start = pal::timeGetTime();
    while (holds_.load(std::memory_order_acquire) > 1 &&
           (!worker || pal::timeGetTime() - start < kCloseWaitMs)) {
      rySleep(1);
    }
    pal::timeEndPeriod(1);
  }
  CloseHandleNow();
  CloseChildren();
  sckClose();  // only rySocket's own notifications run now
  rySocketController::ReleaseLayer();
  // Its notification holds the socket, so none runs now but perhaps the one this destructor
  // runs in (its last hold given back), which the timer does not wait for.
  delete connectTimer_;
  delete idleTimer_.load(std::memory_order_acquire);
  pal::CloseHandle(stateEvent);
  // The counters close their events and the tree goes as the members are destroyed.
}

int rySocket::Release() {
  const int seen = count_.load(std::memory_order_relaxed);
  if (seen >= 1) OnRelease(seen);
  // Held across the drop: another thread may release the last reference meanwhile, and the
  // look below must not find the object gone.
  Hold();
  const int now = DropReference();
  if (now != -1) {
    // The reference of a thread that answered a half-closed peer (see OnPeerShutdown). Read
    // with a read-modify-write, ordered with OnPeerShutdown's exchange: either that one comes
    // after and sees this drop, or this sees its flag.
    if (now == 0 && closeWhenSent_.fetch_add(0, std::memory_order_acq_rel) == kWhenDone) CloseIfReady();
    Unhold();
    return now;
  }
  UnholdNotLast();  // never the last: the references' own hold goes below
  // The last reference has gone. Close without telling anyone; the operations still in flight
  // come back failed, and the last of them destroys the object.
  CloseAbandoned();
  rySocketController* const controller = rySocketController::Instance();
  const bool serveHere = holds_.load(std::memory_order_acquire) > 1 && controller != nullptr &&
                         controller->workers.Count() <= 0 && !rySocketController::OnWorkerThread();
  // No loop runs any more to bring those operations back (the thread pool has shut down):
  // bring them back here. The reference, taken while this socket still keeps the layer up,
  // keeps the controller for this thread even when another one serving at the same time
  // brings back this socket's last operation and so stops the layer.
  if (serveHere) controller->AddRef();
  Unhold();
  if (serveHere) {
    controller->ServeLeftovers();
    controller->Release();
  }
  return -1;
}

void rySocket::Unhold() noexcept {
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// ---- the handle ------------------------------------------------------------------------------

void rySocket::SetUpHandle(pal::SOCKET s) {
  if (nonBlocking == 1) {
    pal::u_long on = 1;
    pal::ioctlsocket(s, FIONBIO, &on);
  }
  // A request for no system buffers, so that data moves between the records and the network.
  const int zero = 0;
  pal::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&zero), sizeof zero);
  pal::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&zero), sizeof zero);
}

void rySocket::TiePort() {
  rySocketController* const controller = rySocketController::Instance();
  if (controller == nullptr) return;
  // Under the post lock, so that the flag always describes the handle there is now.
  std::lock_guard<std::mutex> guard(postLock_);
  const pal::SOCKET s = handle.load();
  if (s == 0 || portBound.load() != 0) return;
  // The result is not looked at: a handle already tied stays tied to the same port.
  pal::CreateIoCompletionPort(s, controller->completionPort, reinterpret_cast<pal::ULONG_PTR>(this), 0);
  portBound.store(1);
}

void rySocket::CloseHandleNow() {
  TakenHandle taken;
  {
    // Under the post lock: a post reads the handle and posts on it in one step, so it is on
    // the old handle (whose close then aborts it) or sees none.
    std::lock_guard<std::mutex> guard(postLock_);
    taken = TakeHandleLocked();
  }
  CloseTaken(taken);
}

rySocket::TakenHandle rySocket::TakeHandleLocked() {
  // Moved on before the handle goes: the operations it made come back, and a post that
  // holds the old number, see that they are of an earlier connection.
  TakenHandle taken;
  taken.connection = connection_.fetch_add(1, std::memory_order_acq_rel);
  // Taken with an exchange, so that two closers close it once.
  taken.s = handle.exchange(0);
  taken.cut = sendHead_ != nullptr || inFlight_ != nullptr;
  draining_.store(false);
  receiveHeld_ = false;
  taken.watched = watched_;
  watched_ = false;
  portBound.store(0);
  spareBind_.store(false);
  // What was queued for this connection never goes out; the send in flight comes back
  // aborted. A sender waiting for room sees the socket closed.
  if (sendHead_ != nullptr) {
    DropPiecesLocked(sendHead_);
    sendHead_ = sendTail_ = nullptr;
  }
  closeWhenSent_.store(kNone);
  sendRoom_.notify_all();
  return taken;
}

void rySocket::CloseTaken(const TakenHandle& taken) {
  if (taken.watched) {
    if (rySocketController* const controller = rySocketController::Instance()) {
      controller->Unwatch(this, taken.connection);
    }
  }
  if (taken.s == 0) return;
  if (taken.cut) {
    // Lingering for no time makes the system's close a reset: the peer learns that the stream
    // was cut instead of seeing a clean end after a part of it.
    const linger reset{1, 0};
    pal::setsockopt(taken.s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  }
  pal::closesocket(taken.s);
}

bool rySocket::StartDrainLocked() {
  if (kind != kStream || handle.load() == 0 || (sendHead_ == nullptr && inFlight_ == nullptr)) return false;
  // Once the loops end (the process exits) nothing would bring the sends back: no drain.
  rySocketController* const controller = rySocketController::Instance();
  if (controller == nullptr || !controller->LoopsGoOn()) return false;
  draining_.store(true);
  receiveHeld_ = false;  // nothing is received any more
  drainDue_ = pal::timeGetTime() + closeSendMs.load(std::memory_order_relaxed);
  WatchLocked(*controller, drainDue_);
  return true;
}

void rySocket::WatchLocked(rySocketController& controller, pal::DWORD due) {
  // Unwatched by whoever ends what is watched (TakeHandleLocked, a resumed receive), under
  // this lock, or taken off the list by the sweep, which hands it to Overdue.
  if (watched_) return;
  watched_ = true;
  controller.Watch(this, Connection(), due);
}

void rySocket::Overdue(std::uint32_t connection, bool all) {
  rySocketController* const controller = rySocketController::Instance();
  TakenHandle taken;
  bool drop = false;
  {
    std::lock_guard<std::mutex> guard(postLock_);
    if (!watched_ || Connection() != connection) return;  // ended meanwhile
    watched_ = false;  // the sweep took it off the list
    const pal::DWORD now = pal::timeGetTime();
    const auto passed = [now](pal::DWORD due) { return static_cast<std::int32_t>(due - now) <= 0; };
    if (draining_.load()) {
      // Closed already: only the drain's own bound counts.
      if (all || passed(drainDue_)) {
        taken = TakeHandleLocked();
        taken.cut = true;
      } else if (controller != nullptr) {
        WatchLocked(*controller, drainDue_);
      }
    } else if (receiveHeld_ && !all) {
      const pal::DWORD stallDue = lastSent_ + sendStallMs.load(std::memory_order_relaxed);
      if (passed(stallDue)) {
        drop = true;
      } else if (controller != nullptr) {
        WatchLocked(*controller, stallDue);
      }
    }
  }
  taken.watched = false;  // off the list already
  CloseTaken(taken);
  if (drop) sckAbort();
}

void rySocket::ClearFlagsToReopen(bool listen) {
  // The close that set `closed` held this lock until it had taken its handle, so a socket
  // that was seen closed is opened again on a new handle, not on the one that close takes.
  // A connection still draining after its close is cut (reset) for the new one.
  TakenHandle taken;
  {
    std::lock_guard<std::mutex> guard(postLock_);
    if (draining_.load()) taken = TakeHandleLocked();
    listening.store(listen);
    open.store(false);
    closed.store(false);
  }
  CloseTaken(taken);
}

bool rySocket::sckOpen(int socketKind, int socketProtocol, int port, bool bind) {
  CallHold hold(this);
  const int type = socketKind == kDatagram ? SOCK_DGRAM : SOCK_STREAM;
  CloseHandleNow();
  pal::SOCKET s = pal::socket(AF_INET, type, socketProtocol);
  if (s == pal::INVALID_SOCKET) s = pal::socket(AF_INET, type, socketProtocol);
  if (s == pal::INVALID_SOCKET) return false;
  handle.store(s);
  SetUpHandle(s);
  if (bind) {
    localAddress.Clear();
    remoteAddress.Clear();
    localAddress.family = AF_INET;
    localAddress.port = htons(static_cast<std::uint16_t>(port));
    localAddress.address = htonl(INADDR_ANY);
    if (pal::bind(s, localAddress.AsSockaddr(), sizeof localAddress) != 0) {
      CloseHandleNow();
      return false;
    }
    UpdateLocalAddress();
    spareBind_.store(port == 0 && socketKind == kStream);
  }
  // A datagram socket is open as soon as it exists, with its first receive in flight.
  if (socketKind == kDatagram) {
    closed.store(false);
    OnConnect(0, nullptr, 0);
  }
  return true;
}

void rySocket::UpdateLocalAddress() {
  localAddress.Clear();
  int length = sizeof localAddress;
  if (pal::getsockname(handle.load(), localAddress.AsSockaddr(), &length) != 0) {
    localAddress.Clear();
    return;
  }
  if (localAddress.address != 0) return;
  // Bound to all interfaces: name the host's first address instead.
  char name[1024];
  if (pal::gethostname(name, sizeof name) != 0) return;
  name[sizeof name - 1] = 0;
  in_addr found{};
  if (pal::GetHostAddress(name, &found)) std::memcpy(&localAddress.address, &found, sizeof found);
}

// ---- opening and closing ---------------------------------------------------------------------

void rySocket::OnConnect(int error, const char* data, int length) {
  (void)data;
  (void)length;
  if (error != 0) {
    sckClose();
    return;
  }
  open.store(true);
  // A close that came meanwhile (from another thread, or from a derived OnConnect before it
  // called this one) stands: the socket is not opened again, and told nothing more.
  if (closed.load()) {
    open.store(false);
    return;
  }
  OnOpen(0);
  TiePort();
  ArmIdleTimeout();  // before the first receive, so that its data counts as activity
  if (!listening.load()) sckReceive();
  pal::SetEvent(stateEvent);
}

namespace {

// The operations in flight get up to 100 ms to come back; they come back as soon as a worker
// has handled their failure. A worker thread does not wait: it would only hold up the loop that
// brings them back (with one processor, the only one).
template <class Out>
void WaitForOperations(const Out& out) {
  if (rySocketController::OnWorkerThread()) return;
  pal::timeBeginPeriod(1);
  const pal::DWORD start = pal::timeGetTime();
  while (pal::timeGetTime() - start < rySocket::kCloseWaitMs && out()) rySleep(1);
  pal::timeEndPeriod(1);
}

}  // namespace

int rySocket::sckClose() {
  CallHold hold(this);
  if (!BeginClose()) return 0;
  WaitForOperations([this] { return OperationsOut(); });
  FinishClose();
  return 0;
}

int rySocket::sckAbort() {
  CallHold hold(this);
  if (!BeginClose(true)) return 0;
  WaitForOperations([this] { return OperationsOut(); });
  FinishClose();
  return 0;
}

bool rySocket::BeginClose(bool abortive) {
  // The exchange lets exactly one of two closers at once do the work.
  TakenHandle taken;
  bool wasListening = false;
  {
    // The flags change with the handle under the post lock: whoever sees the socket closed
    // may open it again at once (see ClearFlagsToReopen).
    std::lock_guard<std::mutex> guard(postLock_);
    if (closed.exchange(true)) return false;
    open.store(false);
    wasListening = listening.exchange(false);
    if (abortive || !StartDrainLocked()) {
      taken = TakeHandleLocked();
      taken.cut = taken.cut || abortive;
    }
  }
  CloseTaken(taken);  // the operations parked on it come back failed
  DisarmIdleTimeout();
  if (wasListening) CloseAcceptSockets();
  pal::SetEvent(stateEvent);
  return true;
}

bool rySocket::OperationsOut() const {
  // A draining stream's receive and sends stay out on its handle until the drain ends, and
  // call no notification any more.
  const bool draining = draining_.load();
  return accepts.Count() > 0 || connects.Count() > 0 ||
         (!draining && (receives.Count() > 0 || sends.Count() > 0));
}

void rySocket::FinishClose() {
  LeaveParent();
  CloseChildren();
  OnClose();
}

void rySocket::CloseAbandoned(bool drain) {
  abandoned_.store(true, std::memory_order_release);
  bool wasListening = false;
  TakenHandle taken;
  {
    std::lock_guard<std::mutex> guard(postLock_);
    closed.store(true);
    open.store(false);
    wasListening = listening.exchange(false);
    // A drain begun by sckClose goes on; so does one that begins here.
    if (!drain || !(draining_.load() || StartDrainLocked())) taken = TakeHandleLocked();
  }
  CloseTaken(taken);
  DisarmIdleTimeout();
  if (wasListening) CloseAcceptSockets();
  pal::SetEvent(stateEvent);
  LeaveParent();
  CloseChildren();
}

void rySocket::CloseAcceptSockets() {
  rySocketController* const controller = rySocketController::Instance();
  if (controller == nullptr) return;
  // An accept whose client has connected waits on its accept socket for first data, not on the
  // listener's handle; closing that socket makes it come back now rather than after the sweep.
  ryArray<rySocketController::ACCEPT_OVERLAPPED*>::SharedWalk walk(controller->acceptList);
  for (rySocketController::ACCEPT_OVERLAPPED* record : walk) {
    if (record->head.owner != this) continue;
    if (const pal::SOCKET s = ryTakeAcceptHandle(record)) pal::closesocket(s);
  }
}

bool rySocket::WaitConnected(unsigned timeoutMs) {
  CallHold hold(this);
  pal::timeBeginPeriod(1);
  const pal::DWORD start = pal::timeGetTime();
  bool result = open.load();
  while (!result) {
    if (closed.load()) break;
    const pal::DWORD elapsed = pal::timeGetTime() - start;
    if (timeoutMs != pal::INFINITE && elapsed > timeoutMs) {
      sckClose();
      break;
    }
    // Each wait is for what is left of the time-out, so the whole call lasts about timeoutMs.
    const pal::DWORD wait = timeoutMs == pal::INFINITE ? pal::INFINITE
                            : elapsed >= timeoutMs     ? 1
                                                       : timeoutMs - elapsed + 1;
    pal::WaitForSingleObject(stateEvent, wait);
    result = open.load();
  }
  pal::timeEndPeriod(1);
  return result;
}

// ---- children ----------------------------------------------------------------------------------

bool rySocket::AdoptChild(rySocket* child, const ryAddress& peer) {
  // The child holds this listener from now until it has left the tree.
  Hold();
  child->parent.store(this);
  if (!children.Insert(child, peer)) {
    child->parent.store(nullptr);
    UnholdNotLast();  // the accept in progress holds this listener too
    return false;
  }
  // A close of this listener that began before the insert may have walked the tree without
  // seeing the child. Both sides use sequentially consistent operations on `closed`, and the
  // tree's lock orders the insert with that walk, so one of the two sees the other.
  if (closed.load()) {
    child->sckClose();
    return false;
  }
  return true;
}

void rySocket::LeaveParent() {
  rySocket* const listener = parent.exchange(nullptr);
  if (listener == nullptr) return;
  // A listener whose last reference has gone runs no code of the class derived from it any more.
  if (listener->Abandoned()) {
    listener->rySocket::RemoveChild(this);
  } else {
    listener->RemoveChild(this);
  }
  listener->Unhold();
}

void rySocket::CloseChildren() {
  // All children first, then one wait for all of their operations, then each child's rest (it
  // leaves the tree there): so closing a listener takes one close's wait, not one per child.
  std::vector<rySocket*> closing;
  rySocket* child = children.First();
  while (child != nullptr) {
    rySocket* const next = children.Next(child);
    if (child->BeginClose()) {
      closing.push_back(child);  // with the reference First or Next gave
    } else {
      child->Release();  // closed already, by its own close
    }
    child = next;
  }
  WaitForOperations([&closing] {
    return std::any_of(closing.begin(), closing.end(), [](const rySocket* c) { return c->OperationsOut(); });
  });
  for (rySocket* closed : closing) {
    closed->FinishClose();
    closed->Release();
  }
  children.Clear();
}

bool rySocket::RemoveChild(rySocket* child) {
  if (!removalHandler.Empty()) removalHandler(&child->localAddress);
  child->sckClose();
  return children.Remove(child);
}

// ---- the other defaults ------------------------------------------------------------------------

void rySocket::OnReceive(const char* data, int length, const ryAddress* from) { OnData(data, length, from); }
bool rySocket::OnAccept(const char*, int, const ryAddress*) { return false; }
void rySocket::OnSent(int, const ryAddress*) {}
void rySocket::OnReserved() {}
void rySocket::OnOpen(int) {}
void rySocket::OnClose() {}
rySocket* rySocket::NewConnection(pal::SOCKET) { return nullptr; }
void rySocket::OnData(const char*, int, const ryAddress*) {}

rySocket* ryTCP::NewConnection(pal::SOCKET accepted) { return new (std::nothrow) ryTCP(0, accepted); }

void rySocket::SetWorkerLoops(std::uint32_t loops) noexcept { rySocketController::SetWorkerLoops(loops); }

std::uint32_t rySocket::WorkerLoops() noexcept { return rySocketController::WorkerLoopsWanted(); }
