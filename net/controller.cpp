// The socket controller: starting and stopping the layer, the worker loops and the dispatch of
// completions to the sockets.
#include "net/controller.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
#include <mutex>
#include <thread>

#include "net/socket.h"
#include "net/socket_globals.h"
#include "pal/thread.h"
#include "pal/time.h"
#include "registry/network.h"
#include "threadpool/thread_pool.h"

namespace {

// An accepted client silent for more than its listener's firstDataSeconds (whole seconds) is
// dropped: the sweep for it is due when it has been connected for one second more, a few
// milliseconds after (so that the whole seconds the system reports have surely passed). At most
// a day, so that the sweep's times stay within half the millisecond clock's range.
std::uint32_t SilentSeconds(const rySocket& listener) {
  return std::min(listener.firstDataSeconds.load(std::memory_order_relaxed), 86'400u);
}
pal::DWORD DropAfterMs(std::uint32_t silentSeconds) { return (silentSeconds + 1) * 1000 + 5; }
// An accept that could not be posted is tried again this long after.
constexpr pal::DWORD kRetryMs = 500;
// Once the process has begun to exit, loops look at the thread pool's stop flag this often (it
// has no wake-up of its own for the jobs it runs).
constexpr pal::DWORD kExitPollMs = 20;

// The worker loop count asked for with SetWorkerLoops (0: from the affinity mask).
std::atomic<std::uint32_t> wantedLoops{0};
// Set by the exit hook below; read by the loops (acquire/release: nothing else rides on it).
std::atomic<bool> processExiting{false};

// The most sockets alive at once since memory was last given back (socketLock), and the peak
// from which a fall to half gives it back (see ReleaseLayer).
std::int32_t peakUsers = 0;
constexpr std::int32_t kTrimAtPeak = 1024;

// The controller the layer holds (its one reference), or null. Guarded by socketLock.
rySocketController* layerController = nullptr;
// A stopped controller that no thread could be found to destroy (the pool had nothing to give);
// the next start of the layer destroys it. Guarded by socketLock.
rySocketController* leftBehind = nullptr;

// The controller whose worker loop (or leftover service, below) the calling thread runs.
thread_local rySocketController* workerOf = nullptr;
// Set while the calling thread serves a controller's port in place of its loops: a controller
// released meanwhile is left here for that thread to destroy when it is done.
thread_local bool servingLeftovers = false;
thread_local rySocketController* destroyAfterServing = nullptr;

}  // namespace

// ---- the layer ---------------------------------------------------------------------------------

void rySocketController::AcquireLayer() {
  ryLock guard(socketLock.Native());
  // acq_rel: the count is only read by the layer under this lock and by tests; the lock orders
  // the controller's creation with it.
  const std::int32_t users = socketUsers.fetch_add(1, std::memory_order_acq_rel) + 1;
  peakUsers = std::max(peakUsers, users);
  if (users != 1) return;
  if (leftBehind != nullptr && workerOf != leftBehind) {
    // Its loops have seen `stopping` long ago; the wait in its destructor is short.
    ryReleaseAndClear(leftBehind);
  }
  pal::WSADATA data{};
  if (pal::WSAStartup(2, &data) != 0) {
    socketUsers.fetch_sub(1, std::memory_order_acq_rel);
    throw "Could not start WSA";  // the guard leaves the lock as the exception leaves
  }
  layerController = new rySocketController;
}

void rySocketController::ReleaseLayer() {
  // Once the sockets have fallen to half of their peak (of many), the memory their objects
  // and the system's took is given back to the system: freed heap stays with the process
  // otherwise, spread over the worker threads' arenas. Rare: once per halving.
  bool trim = false;
  struct Trim {
    bool& wanted;
    ~Trim() {
      if (wanted) malloc_trim(0);
    }
  } trimAfterUnlock{trim};
  ryLock guard(socketLock.Native());
  const std::int32_t left = socketUsers.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (peakUsers >= kTrimAtPeak && left < peakUsers / 2) {
    peakUsers = left;
    trim = true;
  }
  if (left == 1) {
    // The registry's held object may be that last socket; releasing it comes back here
    // (the lock is re-entrant) and stops the layer.
    if (ryNetwork* network = ryNetwork::Instance()) network->ReleaseHeld();
    return;
  }
  if (left != 0) return;
  pal::WSACleanup();
  rySocketController* controller = layerController;
  layerController = nullptr;
  if (controller == nullptr) return;
  controller->stopping.store(1, std::memory_order_release);
  if (workerOf != controller) {
    controller->Release();  // waits for its loops; none of them is this thread
    return;
  }
  // This thread is one of the controller's loops, which the destructor waits for: another
  // thread destroys it. A new socket made meanwhile gets a controller of its own (the old one
  // leaves the instance pointer alone when it goes).
  if (servingLeftovers) {
    destroyAfterServing = controller;
    return;
  }
  ryThreadPool* pool = ryThreadPool::Instance();
  ryThreadPool::ThreadSignal* signal =
      pool != nullptr
          ? pool->Run(ryDelegate::Member<&rySocketController::DestroyHandedOff>(controller), 0)
          : nullptr;
  // Without a pool job (the process is shutting down, or no thread can be had) the stopped
  // controller is left for the next start of the layer; its loops end on their own.
  if (signal != nullptr) {
    signal->Release();
  } else {
    leftBehind = controller;
  }
}

bool rySocketController::OnWorkerThread() noexcept { return workerOf != nullptr; }

void rySocketController::DestroyHandedOff() { Release(); }

void rySocketController::SetWorkerLoops(std::uint32_t loops) noexcept {
  wantedLoops.store(loops, std::memory_order_relaxed);
}

std::uint32_t rySocketController::WorkerLoopsWanted() noexcept {
  if (const std::uint32_t wanted = wantedLoops.load(std::memory_order_relaxed)) return wanted;
  pal::DWORD_PTR processMask = 0;
  pal::DWORD_PTR systemMask = 0;
  if (!pal::GetProcessAffinityMask(pal::GetCurrentProcess(), &processMask, &systemMask)) return 0;
  // The processors this process may run on, not all of the machine's: under taskset or a
  // container's CPU set, more loops than processors would only take turns.
  return static_cast<std::uint32_t>(std::popcount(static_cast<std::uint64_t>(processMask)));
}

namespace {

// At exit the thread pool stops its jobs by a flag that it raises without waking them; loops
// that sleep without a time-out would only see it after the pool's 8 s bound. Registered when the
// first controller is made, so it runs before the pool (made at start-up) is destroyed: from
// then on the loops look at the flag every few milliseconds.
void PostWakeUps() {
  ryLock guard(socketLock.Native());
  if (layerController == nullptr || layerController->completionPort == nullptr) return;
  for (std::uint32_t i = 0; i < layerController->threadCount; ++i) {
    pal::PostQueuedCompletionStatus(layerController->completionPort, 0, 0, nullptr);
  }
}

void WakeLoopsAtExit() {
  processExiting.store(true, std::memory_order_release);
  // A loop's own thread (exit called inside a notification) posts to its own shard, which only
  // it serves first: the others would sleep on until the pool's bound. A thread that waits on
  // no shard posts to each in turn.
  if (rySocketController::OnWorkerThread()) {
    std::thread poster(PostWakeUps);
    poster.join();
    return;
  }
  PostWakeUps();
}

}  // namespace

// ---- the controller ----------------------------------------------------------------------------

rySocketController::rySocketController() {
  // The pools have their first chunk from their own construction.
  pal::timeBeginPeriod(1);
  static std::once_flag exitHook;
  std::call_once(exitHook, [] { std::atexit(WakeLoopsAtExit); });
  const std::uint32_t loops = WorkerLoopsWanted();
  // One shard of the port per loop: each loop serves its own sockets' completions on its own
  // thread (pal/iocp.h).
  completionPort = pal::CreateIoCompletionPort(pal::INVALID_HANDLE_VALUE, nullptr, 0, loops);
  if (completionPort == nullptr) return;  // no loop runs; no completion is ever delivered
  threadCount = loops;
  ryThreadPool* pool = ryThreadPool::Instance();
  if (pool == nullptr) return;
  for (std::uint32_t i = 0; i < threadCount; ++i) {
    ryThreadPool::ThreadSignal* signal =
        pool->Run(ryDelegate::Member<&rySocketController::ServiceLoop>(this), 0, nullptr, &workers);
    if (signal != nullptr) signal->Release();
  }
}

rySocketController::~rySocketController() {
  stopping.store(1, std::memory_order_release);
  // A packet without a record for each loop wakes them to see the flag (a loop that took
  // another loop's packet leaves all the same, and the one left over is served by the others,
  // as the port serves a shard that nobody waits on).
  if (completionPort != nullptr) {
    for (std::uint32_t i = 0; i < threadCount; ++i) {
      pal::PostQueuedCompletionStatus(completionPort, 0, 0, nullptr);
    }
  }
  workers.Wait(0, pal::INFINITE);
  if (completionPort != nullptr) pal::CloseHandle(completionPort);
  pal::timeEndPeriod(1);
  // Then the members go: acceptList, the workers' event, and the pools (packPool, recvPool,
  // ioPool, connectPool, acceptPool), which free every record.
}

int rySocketController::ServiceLoop() {
  rySocketController* const outer = workerOf;
  workerOf = this;
  // Acquire: a loop that sees the flag sees what the stopping thread did before it. The pool's
  // own stop flag ends the loops too, so that a process that exits with sockets still open is
  // not held up by them.
  while (stopping.load(std::memory_order_acquire) == 0 && !ryThreadPool::Stopping()) {
    pal::DWORD wait = processExiting.load(std::memory_order_acquire) ? kExitPollMs : pal::INFINITE;
    // One loop takes a sweep that is due (the exchange), the others go on waiting. Relaxed: the
    // sweep takes the list's locks, which order it with what it looks at.
    std::uint32_t due = nextSweep.load(std::memory_order_relaxed);
    if (due != 0) {
      const auto left = static_cast<std::int32_t>(due - pal::timeGetTime());
      if (left <= 0) {
        if (nextSweep.compare_exchange_strong(due, 0, std::memory_order_relaxed)) {
          SweepAccepts();
          SweepWatched();
        }
        continue;
      }
      wait = std::min(wait, static_cast<pal::DWORD>(left));
    }
    ServeOne(wait);
  }
  // Leaving, perhaps for good (the pool stops): no sweep may come after this one, so a listener
  // released meanwhile while it waited on the sweep for an accept is let go now, and a stream
  // that drains after its close is reset now rather than left waiting. Still as this
  // controller's loop, so that a last socket going here hands the controller on.
  RetryAccepts();
  SweepWatched(true);
  workerOf = outer;
  return 0;
}

bool rySocketController::ServeOne(pal::DWORD ms) {
  pal::DWORD bytes = 0;
  pal::ULONG_PTR key = 0;
  pal::LPOVERLAPPED overlapped = nullptr;
  const pal::BOOL ok = pal::GetQueuedCompletionStatus(completionPort, &bytes, &key, &overlapped, ms);
  // A time-out, or a closed port; a wake-up without a record came, but asks for nothing.
  if (overlapped == nullptr) return ok != pal::FALSE;
  // The overlapped block is the record's first field, so its address is the record's.
  Dispatch(reinterpret_cast<RecordHead*>(overlapped), ok != pal::FALSE, bytes);
  return true;
}

bool rySocketController::ServesOnThisThread() const noexcept { return workerOf == this; }

void rySocketController::ServeLeftovers() {
  // Everything closesocket failed is in the queue already (it queues before it returns), so a
  // pass that finds the queue empty has delivered it all.
  rySocketController* const outer = workerOf;
  const bool outerServing = servingLeftovers;
  workerOf = this;
  servingLeftovers = true;
  while (ServeOne(0)) {
  }
  // No sweep runs any more either: it lets go of the listeners that wait on it for an accept
  // they could not post, the ones released among them last of all.
  RetryAccepts();
  workerOf = outer;
  servingLeftovers = outerServing;
  if (!outerServing) {
    if (rySocketController* released = destroyAfterServing) {
      destroyAfterServing = nullptr;
      released->Release();
    }
  }
}

void rySocketController::Dispatch(RecordHead* head, bool ok, std::uint32_t bytes) {
  rySocket* const owner = head->owner;
  switch (head->op) {
    case OP_ACCEPT: {
      auto* record = reinterpret_cast<ACCEPT_OVERLAPPED*>(head);
      // A connection just taken waits for its first data on the same record, which stays in
      // flight with its hold on the listener.
      if (record->step == kTaking && ok && StartFirstData(record)) return;
      FinishAccept(record, ok, bytes);
      acceptPool.Push(record);
      break;
    }
    // The data a record carried is wiped before the record goes back, so that what a socket
    // sent or received (a password line, say) does not stay in the pool for the next holder
    // or a core dump: only the bytes the operation carried (a send's pack with its record).
    case OP_CONNECT: {
      auto* record = reinterpret_cast<CONNECT_OVERLAPPED*>(head);
      // A failed operation's code is in its overlapped block.
      if (owner != nullptr) {
        owner->CompleteConnect(ok, bytes, static_cast<int>(record->head.overlapped.Internal),
                               head->connection);
      }
      std::memset(record->buffer, 0, sizeof record->buffer);
      connectPool.Push(record);
      break;
    }
    case OP_RECV: {
      auto* record = reinterpret_cast<RECV_OVERLAPPED*>(head);
      if (owner != nullptr) {
        owner->CompleteReceive(ok, bytes, record->buffer, nullptr,
                               static_cast<int>(record->head.overlapped.Internal),
                               head->connection);
      }
      std::memset(record->buffer, 0, std::min<std::size_t>(ok ? bytes : record->wsabuf.len,
                                                           sizeof record->buffer));
      recvPool.Push(record);
      break;
    }
    case OP_RECVFROM: {
      auto* record = reinterpret_cast<IO_OVERLAPPED*>(head);
      if (owner != nullptr) {
        owner->CompleteReceive(ok, bytes, record->buffer, &record->peer,
                               static_cast<int>(record->head.overlapped.Internal),
                               head->connection);
      }
      // A failed receive may have filled the whole buffer (a datagram too long for it).
      std::memset(record->buffer, 0, ok ? std::min<std::size_t>(bytes, sizeof record->buffer)
                                        : sizeof record->buffer);
      ioPool.Push(record);
      break;
    }
    case OP_SEND: {
      // The socket takes back the record (and, for a stream, every piece of the gathered send
      // it heads), wiped.
      auto* record = reinterpret_cast<IO_OVERLAPPED*>(head);
      if (owner != nullptr) {
        owner->CompleteSend(record, ok, bytes);
      } else {
        std::memset(record->buffer, 0, sizeof record->buffer);
        if (record->pack != nullptr) {
          std::memset(record->pack->bytes, 0, record->wsabuf.len);
          packPool.Push(record->pack);
        }
        ioPool.Push(record);
      }
      break;
    }
    case OP_RECV_READY:
      // The socket's own record: nothing to wipe or give back.
      if (owner != nullptr) {
        owner->CompleteReady(ok, static_cast<int>(head->overlapped.Internal), head->connection);
      }
      break;
    case OP_CLOSE: {
      auto* record = reinterpret_cast<IO_OVERLAPPED*>(head);
      if (owner != nullptr) owner->CompleteCloseLater(head->connection);
      ioPool.Push(record);
      break;
    }
    default:
      return;  // not one of ours (a posted packet): no record, no hold
  }
  // The hold the posting took; the last one destroys the socket (and, for the process's last
  // socket, hands the controller's destruction to another thread: this is one of its loops).
  if (owner != nullptr) owner->Unhold();
}

// ---- accepts -------------------------------------------------------------------------------------

bool rySocketController::StartFirstData(ACCEPT_OVERLAPPED* record) {
  rySocket* const listener = record->head.owner;
  if (listener == nullptr || listener->closed.load() || listener->Abandoned()) return false;
  const pal::SOCKET s = std::atomic_ref<pal::SOCKET>(record->acceptHandle).load(std::memory_order_acquire);
  if (s == 0) return false;  // the listener's close took it already
  record->step = kFirstData;
  const pal::DWORD now = pal::timeGetTime();
  std::atomic_ref<std::uint32_t>(record->takenAt).store(now, std::memory_order_relaxed);
  waitingForData.fetch_add(1, std::memory_order_relaxed);
  ScheduleSweep(now + DropAfterMs(SilentSeconds(*listener)));
  // The replacement first, while this record still holds the listener: once the receive is
  // posted, its completion may finish the record (and let go of the listener) on another loop.
  Replace(listener);
  std::memset(&record->head.overlapped, 0, sizeof record->head.overlapped);
  record->wsabuf.len = record->dataLength;
  record->wsabuf.buf = record->buffer;
  pal::DWORD atOnce = 0;  // into a local: see net/transfer.cpp
  pal::DWORD flags = 0;
  if (pal::WSARecv(s, &record->wsabuf, 1, &atOnce, &flags, &record->head.overlapped, nullptr) == 0 ||
      pal::WSAGetLastError() == pal::WSA_IO_PENDING) {
    return true;
  }
  return false;  // finished as a failed accept by the caller: it settles waitingForData
}

void rySocketController::FinishAccept(ACCEPT_OVERLAPPED* record, bool ok, std::uint32_t bytes) {
  rySocket* const listener = record->head.owner;
  const bool waited = record->step == kFirstData;
  if (waited && ok && bytes > 0) {
    record->bytes = bytes;
    CompleteAccept(record);
  } else {
    // The client closed without sending, the sweep or the listener's close closed the accept
    // socket, or the accept failed: the accept socket goes and the record leaves the list.
    if (pal::SOCKET s = ryTakeAcceptHandle(record)) pal::closesocket(s);
    acceptList.Remove(record);
  }
  if (waited) waitingForData.fetch_sub(1, std::memory_order_relaxed);
  if (listener == nullptr) return;
  listener->accepts.Decrement();
  if (!waited) {
    // An accept that ended before it took a connection is replaced, so that the number waiting
    // for connections stays what sckListen made it as long as the listener still listens.
    Replace(listener);
  } else if (acceptRetries.Size() != 0) {
    // Room again below kMaxWaitingForData, perhaps: listeners held back take connections again.
    RetryAccepts();
  }
}

void rySocketController::Replace(rySocket* listener) {
  if (!listener->listening.load() || listener->closed.load() || listener->Abandoned()) return;
  // Past the bound the connection waits in the backlog; the accept is posted when a waiting
  // connection has sent or gone (FinishAccept), or by the sweep.
  if (waitingForData.load(std::memory_order_relaxed) >= kMaxWaitingForData || !listener->sckAccept()) {
    AcceptMissing(listener);
  }
}

void rySocketController::AcceptMissing(rySocket* listener) {
  // Not lost: the sweep posts it once the system can make the accept socket again.
  if (listener->missingAccepts_.fetch_add(1) == 0) {
    listener->Hold();  // given back when the sweep lets the listener go
    acceptRetries.Append(listener);
  }
  ScheduleSweep(pal::timeGetTime() + kRetryMs);
}

void rySocketController::RetryAccepts() {
  // Once the loops are ending (the pool or this controller stops), an accept posted now would
  // never be served and would hold its listener for good: every listener is let go instead.
  const bool ending = ryThreadPool::Stopping() || stopping.load(std::memory_order_acquire) != 0;
  ryArray<rySocket*>::OwningWalk walk(acceptRetries);
  for (std::size_t i = 0; i < walk.size(); ++i) {
    rySocket* const listener = walk[i];
    const bool listening = !ending && listener->listening.load() && !listener->closed.load() &&
                           !listener->Abandoned();
    while (listening && listener->missingAccepts_.load() > 0 &&
           waitingForData.load(std::memory_order_relaxed) < kMaxWaitingForData && listener->sckAccept()) {
      listener->missingAccepts_.fetch_sub(1);
    }
    if (listening && listener->missingAccepts_.load() > 0) continue;
    // Done with it: a completion that finds a replacement missing from now on (its count going
    // from 0 to 1) lists it again. One that stopped listening wants none.
    if (!listening) listener->missingAccepts_.store(0);
    walk.RemoveAt(i);
    listener->Unhold();
  }
}

void rySocketController::ScheduleSweep(pal::DWORD due) noexcept {
  if (due == 0) due = 1;  // 0 means none
  std::uint32_t current = nextSweep.load(std::memory_order_relaxed);
  // Relaxed: the loops only read the time; an earlier one wins.
  while (current == 0 || static_cast<std::int32_t>(due - current) < 0) {
    if (!nextSweep.compare_exchange_weak(current, due, std::memory_order_relaxed)) continue;
    // The loops may all sleep without a time-out: a packet without a record wakes one to wait
    // for the new time instead. A loop that set it sees it when it next waits.
    if (!ServesOnThisThread() && completionPort != nullptr) {
      pal::PostQueuedCompletionStatus(completionPort, 0, 0, nullptr);
    }
    return;
  }
}

void rySocketController::Watch(rySocket* socket, std::uint32_t connection, pal::DWORD due) {
  socket->Hold();  // the list's, given back when the socket leaves it
  {
    std::lock_guard<std::mutex> guard(watchLock);
    watched.push_back({socket, connection, due});
  }
  ScheduleSweep(due);
}

void rySocketController::Unwatch(rySocket* socket, std::uint32_t connection) {
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(watchLock);
    const auto at = std::find_if(watched.begin(), watched.end(), [&](const Watched& w) {
      return w.socket == socket && w.connection == connection;
    });
    if (at != watched.end()) {
      *at = watched.back();
      watched.pop_back();
      found = true;
    }
  }
  if (found) socket->UnholdNotLast();  // never the last: the caller holds the socket
}

bool rySocketController::LoopsGoOn() const noexcept {
  return workers.Count() > 0 && stopping.load(std::memory_order_acquire) == 0 && !ryThreadPool::Stopping();
}

void rySocketController::SweepWatched(bool all) {
  const pal::DWORD now = pal::timeGetTime();
  std::vector<Watched> due;
  bool more = false;
  pal::DWORD next = 0;
  {
    // The list's hold on each socket taken off it keeps the socket for Overdue below.
    std::lock_guard<std::mutex> guard(watchLock);
    for (std::size_t i = 0; i < watched.size();) {
      if (all || static_cast<std::int32_t>(watched[i].due - now) <= 0) {
        due.push_back(watched[i]);
        watched[i] = watched.back();
        watched.pop_back();
        continue;
      }
      if (!more || static_cast<std::int32_t>(watched[i].due - next) < 0) next = watched[i].due;
      more = true;
      ++i;
    }
  }
  // Overdue watches the socket again (and so schedules the sweep) when it is not done.
  for (const Watched& w : due) {
    w.socket->Overdue(w.connection, all);
    w.socket->Unhold();
  }
  if (more) ScheduleSweep(next);
}

void rySocketController::CompleteAccept(ACCEPT_OVERLAPPED* record) {
  rySocket* const listener = record->head.owner;
  // Taken first, so that a sweep running at this moment cannot close it under us.
  pal::SOCKET s = ryTakeAcceptHandle(record);
  if (s != 0 && listener != nullptr) {
    std::uint32_t seconds = 0xFFFFFFFFu;
    int length = sizeof seconds;
    if (pal::getsockopt(s, SOL_SOCKET, pal::SO_CONNECT_TIME, reinterpret_cast<char*>(&seconds),
                        &length) == 0 &&
        seconds != 0xFFFFFFFFu) {
      sockaddr* local = nullptr;
      sockaddr* remote = nullptr;
      int localLength = 0;
      int remoteLength = 0;
      pal::GetAcceptExSockaddrs(record->buffer, record->dataLength, 32, 32, &local, &localLength,
                                &remote, &remoteLength);
      ryAddress peer;
      if (remote != nullptr && remoteLength >= static_cast<int>(sizeof peer)) {
        std::memcpy(static_cast<void*>(&peer), remote, sizeof peer);
      }
      const int dataBytes = static_cast<int>(record->bytes);
      if (!listener->closed.load() && !listener->Abandoned() &&
          listener->OnAccept(record->buffer, dataBytes, &peer)) {
        if (rySocket* child = listener->NewConnection(s)) {
          s = 0;  // the child owns the handle now
          if (local != nullptr && localLength >= static_cast<int>(sizeof peer)) {
            std::memcpy(static_cast<void*>(&child->localAddress), local, sizeof peer);
          }
          if (remote != nullptr && remoteLength >= static_cast<int>(sizeof peer)) {
            std::memcpy(static_cast<void*>(&child->remoteAddress), remote, sizeof peer);
          }
          if (listener->AdoptChild(child, peer)) {
            child->OnConnect(0, record->buffer, dataBytes);
          } else {
            // Refused like a connection that OnAccept declines: the handle comes back here and
            // is closed below (0 when a closing listener already closed the child).
            s = child->handle.exchange(0);
            child->portBound.store(0);
          }
          child->Release();  // NewConnection's reference; the tree holds its own
        }
      }
    }
  }
  if (s != 0) pal::closesocket(s);
  acceptList.Remove(record);
}

void rySocketController::SweepAccepts() {
  RetryAccepts();
  const pal::DWORD now = pal::timeGetTime();
  bool waiting = false;
  pal::DWORD earliest = 0;
  {
    // The walk holds the list's locks: records in it are neither removed nor reused meanwhile.
    ryArray<ACCEPT_OVERLAPPED*>::SharedWalk walk(acceptList);
    for (ACCEPT_OVERLAPPED* record : walk) {
      std::atomic_ref<pal::SOCKET> slot(record->acceptHandle);
      pal::SOCKET s = slot.load(std::memory_order_acquire);
      if (s == 0) continue;
      std::uint32_t seconds = 0xFFFFFFFFu;
      int length = sizeof seconds;
      const int rc = pal::getsockopt(s, SOL_SOCKET, pal::SO_CONNECT_TIME,
                                     reinterpret_cast<char*>(&seconds), &length);
      if (rc == 0 && seconds == 0xFFFFFFFFu) continue;  // still waiting for a connection
      // The record holds its listener while it is listed.
      const std::uint32_t silent = SilentSeconds(*record->head.owner);
      if (rc == 0 && seconds <= silent) {
        // Connected and within its time: the next sweep is due when it may be dropped.
        const std::uint32_t taken = std::atomic_ref<std::uint32_t>(record->takenAt).load(std::memory_order_relaxed);
        pal::DWORD due = taken != 0 ? taken + DropAfterMs(silent) : now + DropAfterMs(silent);
        // The system's whole seconds and our clock may differ by a little: look again soon.
        if (static_cast<std::int32_t>(due - now) <= 0) due = now + 50;
        if (!waiting || static_cast<std::int32_t>(due - earliest) < 0) earliest = due;
        waiting = true;
        continue;
      }
      // Only if the record still holds that very socket: a completion that took it meanwhile
      // may have handed it to a child.
      if (slot.compare_exchange_strong(s, 0, std::memory_order_acq_rel)) pal::closesocket(s);
    }
  }
  if (waiting) ScheduleSweep(earliest);
  if (acceptRetries.Size() != 0) ScheduleSweep(now + kRetryMs);
}
