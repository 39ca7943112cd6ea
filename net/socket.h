// The socket object: one TCP stream or UDP datagram socket whose input and output run through
// the socket layer's completion port (net/controller.h), and its virtual interface.
//
// Ownership:
// - A socket is made with new and given up with Release. The creator holds the first reference;
//   a listener's `children` tree holds one on each accepted connection; `parent` is a plain
//   pointer back to the listener.
// - Every operation in flight keeps its socket alive: posting one takes a hold on the socket, and
//   the worker gives it back after the completion has been handled. So the object is destroyed
//   only when its last reference is gone and its last operation has come back. When the last
//   reference goes while operations are still in flight, the socket is closed at once (no
//   notification is called for that close), the operations come back failed, and the last one
//   destroys the object on the worker that handled it.
// - An accepted child also keeps its listener alive until it has left the listener's tree, so a
//   child that is closing never calls into a listener that is gone.
//
// - A call on a socket (a command, sckClose, WaitConnected) holds it too until it returns, so a
//   socket that releases itself in a notification meanwhile (in OnConnect, say) is not destroyed
//   under the call.
//
// Threads: applications call the commands on their own threads; the worker loops call the
// notifications, sckReceive and sckAccept on any of theirs. No call runs a notification of a
// completion: those run only on the worker loops (a call's own documented notifications, such as
// sckClose's OnClose, stay). The flags are atomics that any thread may read; the counters change
// only through their own operations. Only one receive is in flight per socket, so OnReceive and
// OnData of one socket never run on two threads at once.
//
// Lock order: a socket's post lock (postLock_) before the platform's locks; no other lock of the
// layer is taken under it, and no notification runs while it is held.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/node.h"
#include "core/string.h"
#include "core/tree.h"
#include "net/address.h"
#include "net/record_head.h"
#include "net/handler.h"
#include "pal/check.h"
#include "pal/time.h"
#include "pal/winsock.h"
#include "threadpool/counter.h"

class rySocketController;
class ryTimer;
struct ryIoRecord;  // a send's piece (net/controller.h)
struct ryGather;    // a gathered send's buffers (net/controller.h)

class rySocket : public ryNode<ryAddress, ryObject> {
 public:
  static constexpr int kStream = 0;    // kind: TCP
  static constexpr int kDatagram = 1;  // kind: UDP
  // A send carries at most this many bytes; longer data is sent as a series of sends.
  static constexpr int kMaxSend = 1400;
  // OnData gets at most this many bytes at a time.
  static constexpr int kMaxReceive = 1401;
  // A stream receive takes at most this many bytes from the system in one call (receiveSize).
  static constexpr int kMaxReceiveSize = 16384;
  // Bytes a stream may hold in its send queue by default (sendQueueLimit).
  static constexpr std::int32_t kSendQueueLimit = 256 * 1024;
  // First data that an accept waits for, and that a connect carries, at most.
  static constexpr int kAcceptData = 960;
  static constexpr int kConnectData = 1024;
  // What sckClose gives the operations in flight to come back.
  static constexpr unsigned kCloseWaitMs = 100;
  // What a stream's close gives the sends it accepted to go out by default (closeSendMs).
  static constexpr unsigned kCloseSendMs = 10000;
  // A listener drops a client that has sent nothing for more than this many whole seconds
  // (firstDataSeconds).
  static constexpr unsigned kFirstDataSeconds = 5;

  // With handle 0, makes and binds a handle of its own on the local port (0: any free port);
  // a datagram socket is then open, with its first receive in flight already while a derived
  // class's constructor runs. So a datagram socket bound to a port that peers already know can
  // be notified before a derived constructor has finished: the datagram reaches rySocket's own
  // OnData (and is lost) or the derived OnData while the derived members are still being built.
  // The safe patterns: bind such a socket on port 0 (peers learn the port only afterwards), or
  // keep everything the derived OnData needs out of the derived constructor's work (built
  // before rySocket's constructor runs, in a base class listed first). With a handle, adopts it
  // (an accepted connection). The first socket of the process starts the layer; when it cannot,
  // the constructor throws the text "Could not start WSA" (a const char*), and nothing of the
  // socket is left behind.
  rySocket(int kind, int protocol, int port, pal::SOCKET handle);
  ~rySocket() override;

  // How many worker loops the layer starts when the process's first socket is made (and the
  // first after the layer has stopped): 0, the default, one per processor the process may run
  // on (its affinity mask, as taskset or a container's CPU set gives it). Set it before making
  // the first socket; a running layer keeps its count.
  static void SetWorkerLoops(std::uint32_t loops) noexcept;
  // The count the layer starts next, from SetWorkerLoops or the affinity mask (0 when neither
  // can tell).
  static std::uint32_t WorkerLoops() noexcept;

  // ryObject's release; when the last reference goes while operations are in flight, the socket
  // is closed without notifications and destroyed when the last of them has come back.
  int Release() override;

  // ---- the table of virtual operations, in slot order --------------------------------------

  // Starts listening on the first call and posts one accept on every call. False for a datagram
  // socket or when listen fails ("rySocket - sckListen() failed!\n" on standard output).
  virtual bool sckListen();
  // Connects to host:port text (a dotted address, or a host name, looked up in the call),
  // sending the `length` bytes of data (at most 1024) with the connect, or a single zero byte
  // when there are none. When the socket was made for port 0, the system picks the local port as
  // it connects. True when the connect was started; OnConnect tells the outcome. False when it
  // failed at once (the socket is then closed, and the thread's WSAGetLastError says why:
  // WSAEMFILE when no socket could be made, WSAHOST_NOT_FOUND for a name without an address),
  // on a datagram socket, or for data over 1024 bytes (WSAEMSGSIZE; nothing changes).
  virtual bool sckConnect(ryString address, const char* data, unsigned length);
  // The outcome of opening: error 0 opens the socket (OnOpen, port tie, first receive unless
  // listening, stateEvent set); any other error closes it. data and length carry the first data
  // of an accepted connection. A connect that failed passes its WSA code (WSAECONNREFUSED, ...),
  // one that connected without carrying its data -1.
  virtual void OnConnect(int error, const char* data, int length);
  // Posts one accept on a listening socket.
  virtual bool sckAccept();
  // Posts one receive (an open socket keeps exactly one in flight; applications need not call it).
  virtual bool sckReceive();
  // Received data; calls OnData with the same arguments.
  virtual void OnReceive(const char* data, int length, const ryAddress* from);
  // Sends head and then body as one send (at most 1400 bytes together).
  virtual bool sckSendPair(const char* head, int headLength, const char* body, int bodyLength,
                           const ryAddress* to, unsigned timeoutMs);
  // Sends 0 to 1400 bytes; the data is copied, so the caller's buffer is free on return. `to` is
  // required on a datagram socket. No notification runs inside it, on any thread.
  // A stream's pieces join the socket's send queue, in the order the sends were made, and go out
  // from there (several at a time, gathered into one system call), so a send never waits for
  // the one before it. The queue holds at most sendQueueLimit bytes: past it a send on an
  // application thread waits up to timeoutMs (pal::INFINITE: no bound) for room, and one on a
  // worker loop (inside a notification) fails at once (WSAEWOULDBLOCK), so a peer that reads
  // nothing can neither make the process hold more nor stall a loop. A datagram send waits (on
  // an application thread; fails at once inside a notification) while 2001 sends are in flight.
  virtual bool sckSend(const char* data, int length, const ryAddress* to, unsigned timeoutMs);
  // Asked once per accepted connection with its first data (at most 960 bytes) and the
  // client's address; true keeps the connection. Refuses here.
  virtual bool OnAccept(const char* data, int length, const ryAddress* peer);
  // A send has completed with this many bytes. Nothing here.
  virtual void OnSent(int bytes, const ryAddress* to);
  // Never called by the layer.
  virtual void OnReserved();
  // The socket has opened (always 0). Nothing here.
  virtual void OnOpen(int);
  // The end of sckClose. Nothing here.
  virtual void OnClose();
  // Makes the object for an accepted handle, holding its first reference for the caller. Null
  // here (so a plain rySocket listener refuses every connection).
  virtual rySocket* NewConnection(pal::SOCKET handle);
  // Called by a closing child on its listener: calls removalHandler with the child's
  // localAddress, closes the child and takes it out of `children`. False when it was not a child.
  virtual bool RemoveChild(rySocket* child);
  // Received data (1 to 1401 bytes, valid only during the call) and its sender: the datagram's
  // sender, or remoteAddress on a stream. Nothing here.
  virtual void OnData(const char* data, int length, const ryAddress* from);
  // The peer of a stream has closed its sending side (after the last OnData of the socket): no
  // data comes any more and no receive is posted, but the socket stays open for sending. Here
  // the socket closes once its reply is done: every send accepted has gone out, no application
  // thread waits for room, and no one holds a reference on it besides its owner (the creator,
  // or a listener's tree). So a request-response peer gets the whole reply, of any size, also
  // when a thread of the application sends it: that thread holds the socket (AddRef) while it
  // works on it, as it must to use the socket at all, and Releases it when it has sent the last
  // piece. A class that wants another ending overrides it. A peer that is gone entirely still
  // ends the socket: a send to it fails, which closes it.
  virtual void OnPeerShutdown();
  // The stream has been idle for idleTimeoutMs: nothing received and no send completed for that
  // long. Runs on a worker loop, once per connection; the socket may still send here (a goodbye:
  // it goes out before the end of the stream, as after any sckClose). Nothing here; the socket
  // is then closed (sckClose) unless this closed it already.
  virtual void OnIdle();

  // ---- the rest -------------------------------------------------------------------------------

  // Makes a new handle (replacing any old one) and, with bind, binds it to the port on all
  // interfaces. A datagram socket is then open. False when no handle could be made or bound.
  bool sckOpen(int kind, int protocol, int port, bool bind);
  // Refreshes localAddress from the handle; an address bound to all interfaces is replaced by
  // the host's first address.
  void UpdateLocalAddress();
  // Closes the socket and its children; always 0, and at once when already closed. Waits up to
  // 100 ms for the operations in flight to come back (not on a worker thread of the layer, where
  // only the wait itself would hold them up); a listener closes all its children first and then
  // waits once for all of them, so its close takes about 100 ms however many it has.
  // A stream whose sends have not all gone out is closed for the application at once (OnClose
  // runs, no send or notification is taken any more), but keeps its connection until they have
  // gone, and then ends it as the system's close does (the peer sees the end after the last
  // byte). What has not gone within closeSendMs is dropped and the connection is reset, so a
  // peer never takes a cut stream for a whole one.
  int sckClose();
  // Closes like sckClose, but drops what is still queued at once and resets the connection.
  int sckAbort();
  // Closes the socket once every send accepted so far has gone out and no application thread
  // waits for room for another: at once when none is queued or in flight.
  void CloseWhenSent();
  // True once the socket is open; false when it closes, or when timeoutMs passes (then the
  // socket is closed).
  bool WaitConnected(unsigned timeoutMs);
  // The number of the socket's present connection (or opening): every handle that goes moves
  // it on. A notification can tell by it whether the connection it was called for is still
  // the socket's.
  std::uint32_t Connection() const noexcept { return connection_.load(std::memory_order_acquire); }

  // ---- fields ---------------------------------------------------------------------------------

  std::atomic<pal::SOCKET> handle{0};  // 0: none
  int nonBlocking = 1;                 // every handle is switched to non-blocking mode
  int kind = kStream;
  int protocol = 0;
  ryAddress localAddress;   // bound local address
  // The connect target, or the peer of an accepted connection. A connect replaces it, and a
  // stream delivery copies it for OnData, under postLock_.
  ryAddress remoteAddress;
  std::atomic<int> portBound{0};  // the current handle is tied to the completion port
  std::atomic<bool> closed{false};
  std::atomic<bool> open{false};
  pal::HANDLE stateEvent = nullptr;  // auto-reset; set when the socket opens and when it closes
  std::atomic<bool> listening{false};
  ryCounter sends;     // sends in flight
  ryCounter receives;  // receives in flight
  ryCounter accepts;   // accepts in flight
  ryCounter connects;  // connects in flight
  std::atomic<std::int32_t> queuedBytes{0};  // bytes of the sends queued or in flight
  std::atomic<int> sendsWaitingForRoom{0};   // application threads whose send waits for room
  // A stream receive takes at most this many bytes (1 to kMaxReceiveSize; read at each
  // receive); OnData still gets them in pieces of at most kMaxReceive.
  std::atomic<int> receiveSize{kMaxReceiveSize};
  // Bytes a stream's send queue may hold (queuedBytes) before a send waits or fails; a single
  // piece is always taken into an empty queue.
  std::atomic<std::int32_t> sendQueueLimit{kSendQueueLimit};
  // How long sckClose lets a stream's accepted sends go out before it resets the connection
  // (milliseconds; read as the close begins).
  std::atomic<unsigned> closeSendMs{kCloseSendMs};
  // Flow control for a stream (off by default): while set, the next receive is posted only
  // while the send queue has room for the answer to a whole receive (receiveSize bytes below
  // sendQueueLimit), and otherwise once the sends have made that room. So the sends that OnData
  // makes in answer to what it gets never find the queue full, and a peer that reads slowly
  // slows down its own sending instead of being dropped.
  std::atomic<bool> holdReceivesWhileFull{false};
  // While a receive is held back that way, a connection whose sends make no progress for this
  // long (milliseconds; pal::INFINITE: no bound) is dropped with sckAbort: its peer reads nothing.
  std::atomic<unsigned> sendStallMs{pal::INFINITE};
  // A stream's connect that has not come back this long after sckConnect (milliseconds; read as
  // each connect starts; pal::INFINITE, the default: the system's own bound) is ended: OnConnect
  // is told WSAETIMEDOUT, once, and the socket closed, never left half-open. A connect that
  // comes back first is told its own outcome.
  std::atomic<unsigned> connectTimeoutMs{pal::INFINITE};
  // A stream connection on which nothing is received and no send completes for this long
  // (milliseconds; pal::INFINITE, the default, or 0: never) is told OnIdle and then closed.
  // Read as each connection opens (set it before the connect, or in NewConnection or OnOpen for
  // an accepted one); a listener's own value is not used.
  std::atomic<unsigned> idleTimeoutMs{pal::INFINITE};
  // A listener drops an accepted client that has sent nothing for more than this many whole
  // seconds of being connected (at most 86 400), found by a sweep within about a second more.
  // Read by each sweep; set it before sckListen.
  std::atomic<unsigned> firstDataSeconds{kFirstDataSeconds};
  // Called with the child's localAddress when an accepted child is removed; empty unless set.
  ryHandler<const ryAddress*> removalHandler;
  std::atomic<rySocket*> parent{nullptr};  // the listener that accepted this one; not counted
  ryBsp<ryAddress, rySocket> children;     // accepted connections, one reference on each

 private:
  friend class rySocketController;

  // Sets the socket's handle up: non-blocking, both system buffers requested at 0.
  void SetUpHandle(pal::SOCKET s);
  // Ties the handle to the completion port once.
  void TiePort();
  // The handle closed and cleared (nothing when there is none); the pieces still queued for it
  // are dropped.
  void CloseHandleNow();
  // A handle taken from the socket, for CloseTaken once postLock_ is released.
  struct TakenHandle {
    pal::SOCKET s = 0;
    bool cut = false;      // sends accepted for it had not all gone out: its close resets
    bool watched = false;  // the controller watched it (see Overdue): it unwatches it now
    std::uint32_t connection = 0;  // the connection it was
  };
  // With postLock_ held: the handle taken and cleared, and the connection number moved on; the
  // pieces still queued for it are dropped, and a drain ends.
  TakenHandle TakeHandleLocked();
  // Closes a taken handle: with a reset when its stream was cut.
  void CloseTaken(const TakenHandle& taken);
  // With postLock_ held, as a close begins: when the stream still has sends to go out, keeps the
  // handle for them (draining_) and says so; the last send's completion then closes it, or the
  // controller's sweep resets it once closeSendMs has passed.
  bool StartDrainLocked();
  // With postLock_ held: asks the controller to watch this connection until `due`, once.
  void WatchLocked(rySocketController& controller, pal::DWORD due);
  // Whether the send queue has room for the answer to a whole receive (holdReceivesWhileFull).
  bool RoomForReceive() const noexcept;
  // What one stream receive takes now: receiveSize, within 1 to kMaxReceiveSize.
  int ReceiveSizeNow() const noexcept {
    return std::clamp(receiveSize.load(std::memory_order_relaxed), 1, kMaxReceiveSize);
  }
  // After a delivery on a stream that holds receives while full: true when the next receive
  // for `connection` is held back (the queue lacks room) until a send completion makes room
  // and posts it, or is not wanted (the connection has gone); false when it is to be posted.
  bool HoldReceive(std::uint32_t connection);
  // What a flush of the send queue did, for FinishFlush once postLock_ is released.
  struct Flushed {
    bool taken = false;         // the flush was made (FlushSendsLocked)
    int error = 0;              // the code the queue's send was refused with
    ryIoRecord* finished = nullptr;  // the send that finished at once, for this thread to complete
    TakenHandle cut;            // a drain whose sends were refused: its handle, to close
  };
  // Posts the next receive of `connection` through sckReceive. Given `flush`, the delivery's
  // queued sends go out under the same hold of postLock_ as that post (PostReceive fills it in),
  // before the receive; the caller then finishes them (FinishFlush), or flushes them itself
  // when the post did not take them.
  void Repost(std::uint32_t connection, Flushed* flush = nullptr);
  // The sweep, for a watched connection that is due (all: the loops are ending): a drain past
  // its bound is reset, a held receive whose sends made no progress for sendStallMs drops the
  // connection (sckAbort); otherwise the connection is watched again.
  void Overdue(std::uint32_t connection, bool all);
  // Marks the socket neither closed nor open (and listening or not) for a new connect or listen,
  // after any close in progress has taken its handle.
  void ClearFlagsToReopen(bool listen);
  // sckClose in its three steps, so that a listener can close all its children and then wait
  // once for all of them: the flags and the handle (false when already closed), whether
  // operations are still out, and the rest (the listener, the children, OnClose).
  bool BeginClose(bool abortive = false);
  bool OperationsOut() const;
  void FinishClose();
  // Closes every child (each one leaves the tree itself), then empties the tree.
  void CloseChildren();
  // Leaves the listener, if any: its RemoveChild (its own one when its last reference has gone),
  // then gives back the hold this child had on it.
  void LeaveParent();
  // The close that runs when the last reference has gone: flags, handle, accept sockets,
  // parent and children; no wait and no notification of this socket. What is still queued goes
  // out first (as after sckClose), unless `drain` is false.
  void CloseAbandoned(bool drain = true);
  // Closes the accept sockets of this listener's accepts in flight, so that they come back.
  void CloseAcceptSockets();
  // Makes child an accepted connection of this listener under the key peer. False when a child
  // with that key is there already, or when this listener closed meanwhile (the child is then
  // closed too).
  bool AdoptChild(rySocket* child, const ryAddress& peer);

  // Holds on the object besides its references: one for all references together, one per
  // operation in flight and one per attached child. The last one given back destroys it.
  void Hold() noexcept { holds_.fetch_add(1, std::memory_order_relaxed); }
  void Unhold() noexcept;
  // Gives back a hold that cannot be the last (the caller holds the socket besides); checked.
  void UnholdNotLast() noexcept {
    [[maybe_unused]] const std::int32_t before = holds_.fetch_sub(1, std::memory_order_acq_rel);
    RY_ASSERT(before > 1);
  }
  bool Abandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }

  // Completion steps, run by a worker with the operation's hold (ok: the port reported success).
  // `connection` is the connection number the operation was posted under (Connection()): one
  // posted before the socket's last close acts on nothing of the connection it has now.
  void CompleteConnect(bool ok, std::uint32_t bytes, int error, std::uint32_t connection);
  // The connect time-out (connectTimeoutMs): armed by sckConnect once its connect is posted,
  // holding the socket while armed; on a worker loop, ConnectOverdue ends the connect when it
  // is still the one of the connection armed for.
  void ArmConnectTimeout(std::uint32_t connection);
  void ConnectOverdue(pal::DWORD firings);
  ryTimer* connectTimer_ = nullptr;  // made at the first connect with a time-out; owned
  std::atomic<std::uint32_t> connectTimedFor_{0};  // the connection the time-out is armed for
  // The connection whose connect outcome OnConnect was told (the completion's or the
  // time-out's, whichever came first): the other tells nothing.
  std::atomic<std::uint32_t> connectTold_{~std::uint32_t{0}};
  // The idle time-out (idleTimeoutMs): one timer per socket, armed as a connection opens and
  // holding the socket while armed. Activity only stamps lastActive_ (no timer call per
  // message); when the timer fires, IdleOverdue arms it again for what is left of the time-out
  // since the last activity, or tells OnIdle and closes. Arming and re-arming happen under
  // postLock_ and only while the connection is open, so a close (which sets `closed` under
  // that lock and then cancels) never leaves the timer armed behind it.
  void ArmIdleTimeout();
  void DisarmIdleTimeout();
  void IdleOverdue(pal::DWORD firings);
  // A receive with data or a completed send of the present connection: cheap, a clock read
  // and a relaxed store, and nothing at all while no idle time-out is armed.
  void NoteActivity() noexcept {
    if (idleMs_.load(std::memory_order_relaxed) != 0) lastActive_.store(pal::timeGetTime(), std::memory_order_relaxed);
  }
  std::atomic<ryTimer*> idleTimer_{nullptr};  // made at the first connection with a time-out; owned
  std::atomic<unsigned> idleMs_{0};  // the time-out of the connection armed for (0: none)
  std::atomic<std::uint32_t> idleTimedFor_{0};  // that connection (postLock_ to write)
  std::atomic<pal::DWORD> lastActive_{0};  // timeGetTime of its last activity
  // peer: the datagram's sender, null for a stream. remote: for a stream, remoteAddress as the
  // caller read it under postLock_ while it posted this receive (null: read here, under it).
  void CompleteReceive(bool ok, std::uint32_t bytes, char* buffer, const ryAddress* peer,
                       int error, std::uint32_t connection, const ryAddress* remote = nullptr);
  // Takes back the record: a datagram's, or the first piece of a stream's gathered send (and the
  // sends after it that finish at once here, see PostQueuedLocked). `stamped`: the send
  // finished at once inside a delivery, which noted the connection's activity already.
  void CompleteSend(ryIoRecord* record, bool ok, std::uint32_t bytes, bool stamped = false);
  // A stream's gathered send done: tells OnSent of its pieces and takes them back, then posts
  // what was queued meanwhile. Returns that next send when it finished at once and is this
  // thread's to complete (only when `finishHere`), null otherwise.
  ryIoRecord* CompleteStreamSend(ryIoRecord* record, bool ok, bool finishHere, bool stamped);
  // The common body of sckSend and sckSendPair, and its two kinds.
  bool PostSend(const char* head, int headLength, const char* body, int bodyLength,
                const ryAddress* to, unsigned timeoutMs, bool pair);
  bool PostStreamPiece(const char* head, int headLength, const char* body, int bodyLength,
                       const ryAddress* to, unsigned timeoutMs);
  bool PostDatagram(const char* head, int headLength, const char* body, int bodyLength,
                    const ryAddress* to);
  // With postLock_ held: waits for room for `bytes` more in the send queue (see sckSend).
  bool WaitForRoom(std::unique_lock<std::mutex>& lock, std::int32_t bytes, unsigned timeoutMs,
                   std::uint32_t connection);
  // With postLock_ held: posts the queue's first pieces (up to pal::kMaxSendBuffers) as one
  // gathered send. 0, or the code it was refused with (the queue is then dropped). Given
  // `finishedHere` (a worker loop, in the layer's own code, never inside an application's
  // call), a send that finishes at once queues no completion: *finishedHere gets its record,
  // for the caller to complete (CompleteSend) and then give back the hold it took.
  int PostQueuedLocked(ryIoRecord** finishedHere = nullptr);
  // With postLock_ held: gives the gathered send's buffers back, if it had them.
  void ReleaseGatherLocked();
  // With postLock_ held: gives back a chain of pieces, settling the counts (queuedBytes only
  // when their bytes are still `counted` in it).
  void DropPiecesLocked(ryIoRecord* first, bool counted = true);
  // Posts what the socket's notifications queued while this thread delivered its data: the
  // locked step (with postLock_ held), and the rest once it is released (the completion of a
  // send that finished at once, the close of a connection found gone).
  void FlushSends();
  void FlushSendsLocked(Flushed& flushed);
  void FinishFlush(const Flushed& flushed);
  // The peer's half-close (a stream receive of 0 bytes).
  void PeerShutdown();
  // A send found the connection gone: the socket stops sending at once and is closed on a worker
  // loop (OP_CLOSE), so that OnClose and the listener's RemoveChild never run inside the send.
  void CloseLater();
  void CompleteCloseLater(std::uint32_t connection);

  // Relaxed increments: a new hold is only made while another is held. acq_rel on the way down:
  // the thread that destroys the object sees every write of the threads that held it.
  std::atomic<std::int32_t> holds_{1};
  std::atomic<bool> abandoned_{false};  // the last reference has gone
  // Accepts that could not be posted; the sweep posts them later.
  std::atomic<std::int32_t> missingAccepts_{0};
  // Moved on by CloseHandleNow; see Connection().
  std::atomic<std::uint32_t> connection_{0};
  // Set when destruction begins: calls made by the destructor take no hold.
  std::atomic<bool> destroying_{false};
  // Guards the replacement of the handle (with connection_), the send queue below, and every
  // post on the handle: reading the handle and posting on it are one step that a close cannot
  // come between.
  std::mutex postLock_;
  std::condition_variable sendRoom_;  // with postLock_: the queue shrank, or the socket closed
  ryIoRecord* sendHead_ = nullptr;  // queued pieces, oldest first (postLock_)
  ryIoRecord* sendTail_ = nullptr;
  ryIoRecord* inFlight_ = nullptr;  // the gathered send posted, its pieces in order
  ryGather* gather_ = nullptr;  // its buffers when it has several, kept until it completes
  // A close that waits (written under postLock_; Release reads it without): kWhenSent for
  // CloseWhenSent, kWhenDone for the default OnPeerShutdown, kNone otherwise.
  static constexpr int kNone = 0;
  static constexpr int kWhenSent = 1;
  static constexpr int kWhenDone = 2;
  std::atomic<int> closeWhenSent_{kNone};
  // With postLock_ held: whether the close that waits may happen now (see CloseWhenSent).
  bool ReadyToCloseLocked() const;
  // Closes the socket when the close that waits may happen now.
  void CloseIfReady();
  // Closed, and keeping the handle until the queue has gone out (written under postLock_; read
  // without it by the completions, which then tell the application nothing).
  std::atomic<bool> draining_{false};
  pal::DWORD drainDue_ = 0;  // when the drain is reset (postLock_)
  // The receive is held back for a full queue (postLock_); see holdReceivesWhileFull.
  bool receiveHeld_ = false;
  // When a send of the held connection last completed (postLock_).
  pal::DWORD lastSent_ = 0;
  // The controller watches this connection (postLock_): a drain, or a held receive.
  bool watched_ = false;
  // The handle was bound to port 0 by sckOpen and not used yet: a connect replaces it by an
  // unbound one, so that the system picks the port as it connects.
  std::atomic<bool> spareBind_{false};
  // Posts one receive for the given connection; nothing when the socket has left it. A stream
  // whose last receive did not fill its buffer (it has read all there was) parks a zero-byte
  // receive (readyRecord_), which holds no buffer while the connection is idle; CompleteReady
  // then takes a buffer and receives what has come. One whose last receive was full (more is
  // likely waiting) receives into a buffer at once.
  bool PostReceive(std::uint32_t connection);
  // The zero-byte receive has come back: the socket is readable (or failed).
  void CompleteReady(bool ok, int error, std::uint32_t connection);
  ryRecordHead readyRecord_{};
  // The last stream receive filled its buffer (written by the one receive in flight).
  std::atomic<bool> fullReceive_{false};
  // The local port the socket was made for (host order; 0: any). A connect after a close binds
  // this one again, not the one the last connection was given, which may still be in use.
  int askedPort_ = 0;

  // Holds the socket for the length of a call (see the ownership note at the top).
  class CallHold {
   public:
    // No hold while the object is being destroyed: by then holds_ is 0 (destroyed by its last
    // hold) and a derived destructor may still call in, or destroying_ is set.
    explicit CallHold(rySocket* s) noexcept
        : s_(s->destroying_.load(std::memory_order_relaxed) ||
                     s->holds_.load(std::memory_order_acquire) == 0
                 ? nullptr
                 : s) {
      if (s_ != nullptr) s_->Hold();
    }
    ~CallHold() {
      if (s_ != nullptr) s_->Unhold();
    }
    CallHold(const CallHold&) = delete;
    CallHold& operator=(const CallHold&) = delete;

   private:
    rySocket* s_;
  };
};

// A TCP socket whose listener makes ryTCP objects for its accepted connections.
class ryTCP : public rySocket {
 public:
  ryTCP(int port, pal::SOCKET handle) : rySocket(kStream, 0, port, handle) {}
  // A new ryTCP adopting the accepted handle, holding its first reference for the caller.
  rySocket* NewConnection(pal::SOCKET handle) override;
};
