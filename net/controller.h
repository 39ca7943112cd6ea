// The socket controller: the completion port that every socket handle is tied to, the worker
// loops that take completed operations off it and hand them to the sockets, the pools of
// operation records and the list of accepts in flight.
//
// Ownership: the controller exists exactly while at least one rySocket exists. The first
// socket's constructor starts Windows Sockets and makes it (AcquireLayer); the last socket's
// destructor stops them (ReleaseLayer). The layer holds the controller's one reference. It owns
// its port, its pools (and so every record) and its list; a record names its socket by a plain
// pointer, and the socket is kept alive by the hold that the posting took on it (net/socket.h).
//
// Lock order: socketLock before anything else of the layer; acceptList's locks before a
// socket's tree lock. No lock of the layer is held while a notification runs, except that
// the sweep holds acceptList's locks while it looks at the accept sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/array.h"
#include "core/block_pool.h"
#include "core/singleton.h"
#include "net/address.h"
#include "net/record_head.h"
#include "pal/winsock.h"
#include "threadpool/counter.h"

class rySocket;

// Room for the bytes of a stream's queued send once they outgrow a record's own buffer.
struct rySendPack {
  static constexpr int kBytes = 16384;
  char bytes[kBytes];
};

// The buffers of a stream's gathered send of several pieces, kept until it completes: taken from
// a pool only for such a send, so that an idle socket does not carry them.
struct ryGather {
  pal::WSABUF buffers[pal::kMaxSendBuffers];
};

// A send's piece (either kind of socket), or a datagram receive (rySocketController::IO_OVERLAPPED).
struct ryIoRecord {
  ryRecordHead head;
  pal::WSABUF wsabuf;  // points at buffer, or at pack's bytes
  char buffer[1404];   // a datagram receive asks for at most 1401 bytes, a send carries at most 1400
  std::uint32_t bytes;
  std::uint32_t flags;
  ryAddress peer;  // the sender of a received datagram, or the destination of a sent one
  std::int32_t peerLength;
  // The next piece of the stream's send queue, or of the gathered send in flight; guarded by
  // the owner's post lock while queued (net/transfer.cpp).
  ryIoRecord* next;
  // A stream's pieces that its notifications queued one after another while a worker delivered
  // its data go out of one record, in its buffer while they fit and in a pack once they do not:
  // one record, one gathered buffer and one wipe where there would be a record per piece (a
  // 16 KB echo is 23 pieces). `lengths` say what each piece's OnSent is told.
  static constexpr int kPieces = 32;
  rySendPack* pack;  // null while the bytes are in buffer
  std::int32_t pieces;  // 1 for a single piece, whose length is wsabuf.len
  std::uint16_t lengths[kPieces];  // when pieces > 1
};

class rySocketController : public rySingleton<rySocketController> {
 public:
  // Operation codes.
  static constexpr std::int32_t OP_ACCEPT = 1;
  static constexpr std::int32_t OP_CONNECT = 2;
  static constexpr std::int32_t OP_RECV = 3;
  static constexpr std::int32_t OP_RECVFROM = 4;
  static constexpr std::int32_t OP_SEND = 5;
  // Not an operation of the system: a socket's close handed to a worker loop by a send that
  // found its connection gone (an IO_OVERLAPPED posted to the port), so that the close's
  // notifications never run inside the send.
  static constexpr std::int32_t OP_CLOSE = 6;
  // A stream's zero-byte receive (rySocket's own record, no buffer): the socket is readable.
  static constexpr std::int32_t OP_RECV_READY = 7;

  // The fields every record begins with, and the record of a send's piece (declared outside
  // the class so that net/socket.h can name it without this header).
  using RecordHead = ryRecordHead;
  using IO_OVERLAPPED = ryIoRecord;

  // An accept runs in two steps on one record: AcceptEx takes the connection from the backlog
  // (kTaking), then a receive waits on it for the first data (kFirstData). So a connection
  // that stays silent never keeps the listener from taking the next one: the listener posts
  // its replacement as soon as the connection is taken.
  static constexpr std::uint32_t kTaking = 0;
  static constexpr std::uint32_t kFirstData = 1;

  struct ACCEPT_OVERLAPPED {
    RecordHead head;
    // The socket made beforehand that AcceptEx turns into the connection; 0 once handed on or
    // closed. Taken with an exchange by whoever closes or hands it on, so it is closed once.
    pal::SOCKET acceptHandle;
    char buffer[1024];  // up to 960 bytes of first data, then the local and remote address areas
    std::uint32_t bytes;       // bytes of first data received
    std::uint32_t dataLength;  // 960
    std::uint32_t step;        // kTaking or kFirstData; written only by the record's completions
    // timeGetTime when the connection was taken; read by the sweep (relaxed: only its timing).
    std::uint32_t takenAt;
    pal::WSABUF wsabuf;        // the first-data receive: the first 960 bytes of buffer
  };

  struct CONNECT_OVERLAPPED {
    RecordHead head;
    char buffer[1024];  // the data sent with the connect
    std::uint32_t bytesSent;
  };

  // A stream receive: as much as the kernel has, up to the socket's receiveSize, in one call.
  struct RECV_OVERLAPPED {
    RecordHead head;
    pal::WSABUF wsabuf;  // points at buffer
    std::uint32_t flags;
    char buffer[16384];  // rySocket::kMaxReceiveSize
  };

  using AcceptPool = ryBlockPool<ACCEPT_OVERLAPPED, 256>;
  using ConnectPool = ryBlockPool<CONNECT_OVERLAPPED, 256>;
  using IoPool = ryBlockPool<IO_OVERLAPPED, 1024>;
  // A stream receive takes one only once its socket is readable (or after a full receive), so
  // idle streams hold none: 64 records (1 MB) per chunk.
  using RecvPool = ryBlockPool<RECV_OVERLAPPED, 64>;
  // About one per stream whose send is queued or in flight: 64 (1 MB) per chunk.
  using PackPool = ryBlockPool<rySendPack, 64>;
  // One per stream whose gathered send of several pieces is in flight: 64 (64 KB) per chunk.
  using GatherPool = ryBlockPool<ryGather, 64>;

  // Counts one more socket; the first one starts Windows Sockets and makes the controller.
  // Throws the text "Could not start WSA" when Windows Sockets cannot be started (the count is
  // then as before).
  static void AcquireLayer();
  // Counts one socket less; at one left the connection registry lets go of what it holds, at
  // none Windows Sockets is stopped and the controller destroyed (handed to a pool thread when
  // this is one of the controller's own worker threads, whose loop it would wait for).
  static void ReleaseLayer();
  // Whether the calling thread runs a worker loop of a controller.
  static bool OnWorkerThread() noexcept;
  // Sets how many worker loops the next controller starts (the first socket of the process
  // makes it, and the first socket after the layer stopped): 0, the default, runs one per
  // processor the process may run on (its affinity mask, as taskset or a container sets it).
  // Call it before making the first socket; a running controller keeps its count.
  static void SetWorkerLoops(std::uint32_t loops) noexcept;
  // The count the next controller starts, as SetWorkerLoops and the affinity mask give it
  // (0 when the mask cannot be read and no count was set).
  static std::uint32_t WorkerLoopsWanted() noexcept;

  // Connections that may wait for their first data at once, over all listeners. Past it a
  // listener takes no more connections from its backlog (they wait there, where the system
  // keeps up to SOMAXCONN) until one of the waiting ones sends or is dropped.
  static constexpr std::int32_t kMaxWaitingForData = 4096;

  rySocketController();
  ~rySocketController() override;

  // The worker loop, run once on each of threadCount pool threads. Returns 0 once `stopping` is
  // set (or the thread pool is shutting down). A loop waits on the port without a time-out
  // unless a sweep is due (the earliest time a silent client may be dropped, or an accept that
  // could not be posted is retried), so an idle layer does not wake.
  int ServiceLoop();
  // One step of a loop: takes one completion off the port (waiting up to ms) and handles it on
  // the calling thread. False when none came.
  bool ServeOne(pal::DWORD ms);
  // Whether the calling thread runs one of this controller's loops.
  bool ServesOnThisThread() const noexcept;
  // The accept completion's work with the connection (a worker's step).
  void CompleteAccept(ACCEPT_OVERLAPPED* record);
  // An accept that the listener could not post (no descriptor to spare, say) is counted as
  // missing; the sweep posts it later, holding the listener while it is listed.
  void AcceptMissing(rySocket* listener);
  // Closes the accept sockets whose client has been connected for longer than its listener's
  // firstDataSeconds without sending anything, posts the accepts that are missing, and sets when the next sweep is due.
  void SweepAccepts();
  // Makes a sweep due at timeGetTime value `due`, unless one is due earlier already.
  void ScheduleSweep(pal::DWORD due) noexcept;
  // A stream whose connection has a time limit: a drain after its close (rySocket::
  // StartDrainLocked) or a receive held back for a full queue (rySocket::HoldReceiveLocked).
  // The sweep hands it to rySocket::Overdue at timeGetTime value `due`. Unwatch when neither
  // is left. The list holds each socket (rySocket::Hold) while it is listed.
  void Watch(rySocket* socket, std::uint32_t connection, pal::DWORD due);
  void Unwatch(rySocket* socket, std::uint32_t connection);
  // Hands the watched streams that are due (all of them with `all`) to rySocket::Overdue, and
  // schedules the sweep for the next one.
  void SweepWatched(bool all = false);
  // Whether the loops still run and will go on: a drain needs them for its sends and its sweep.
  bool LoopsGoOn() const noexcept;

  // ---- fields ---------------------------------------------------------------------------------

  AcceptPool acceptPool;
  ConnectPool connectPool;
  IoPool ioPool;
  RecvPool recvPool;
  PackPool packPool;
  GatherPool gatherPool;
  std::uint32_t threadCount = 0;           // worker loops started
  pal::HANDLE completionPort = nullptr;
  std::atomic<std::int32_t> stopping{0};   // the loops end when it is non-zero
  ryCounter workers;                       // worker loops running
  // timeGetTime when the next sweep is due; 0 when none is (a due time of 0 is moved to 1).
  std::atomic<std::uint32_t> nextSweep{0};
  // Connections taken that wait for their first data, over all listeners.
  std::atomic<std::int32_t> waitingForData{0};
  ryArray<ACCEPT_OVERLAPPED*> acceptList;  // every accept record in flight, in posting order
  // Listeners whose replacement accept could not be posted (no descriptor to spare, say); the
  // sweep posts them again. Each one is held (net/socket.h) while it is listed.
  ryArray<rySocket*> acceptRetries;
  // The watched streams: the socket, its connection number and when it is due. watchLock is
  // taken under a socket's post lock, and nothing is taken under it.
  struct Watched {
    rySocket* socket;
    std::uint32_t connection;
    pal::DWORD due;
  };
  std::mutex watchLock;
  std::vector<Watched> watched;

 private:
  friend class rySocket;

  // Delivers what is queued in the port on the calling thread, for a socket released when no
  // loop runs any more (the thread pool has shut down): its failed operations still come back.
  void ServeLeftovers();
  // One completion (ok: the port reported success), with the owner's hold given back at the end.
  void Dispatch(RecordHead* head, bool ok, std::uint32_t bytes);
  void FinishAccept(ACCEPT_OVERLAPPED* record, bool ok, std::uint32_t bytes);
  // The connection of an accept has been taken: wait for its first data and replace the accept.
  // False when the wait could not be posted (the record is then finished as a failed accept).
  bool StartFirstData(ACCEPT_OVERLAPPED* record);
  // Posts a listener's accept, or counts it missing for the sweep.
  void Replace(rySocket* listener);
  // Posts the accepts that listeners are missing, and lets go of those that have all of theirs
  // again or stopped listening.
  void RetryAccepts();
  // The job that destroys a controller handed off by ReleaseLayer.
  void DestroyHandedOff();
};

// An accept socket taken out of its record: the one who gets a non-zero value closes or hands
// it on. acq_rel: the taker sees the record as the poster filled it.
inline pal::SOCKET ryTakeAcceptHandle(rySocketController::ACCEPT_OVERLAPPED* record) noexcept {
  return std::atomic_ref<pal::SOCKET>(record->acceptHandle).exchange(0, std::memory_order_acq_rel);
}
