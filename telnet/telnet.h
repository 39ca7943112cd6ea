// The line client: a TCP socket of the socket layer that speaks a text protocol made of lines.
//
// ryTelnet::TCPString cuts what arrives into lines at each line feed and hands every complete
// line to OnLine, which a derived class supplies; it sends text in pieces that fit one send.
// ryTelnet::Client adds connecting to an address given as text. Both are abstract. The security
// service client (telnet/security_client.h) is the concrete class built on them.
//
// Ownership and threads: as for every socket (net/socket.h), the creator holds the first
// reference and gives it up with Release. OnData, and so OnLine, runs on a worker thread of the
// socket layer, never two at a time for one socket; the framer it feeds is touched by no other
// thread. SendText may be called from any thread, a worker's among them: each text goes out
// whole, texts sent at the same time one after another. A text is never left half sent on an
// open connection: it is taken whole or refused whole, and when the socket refuses a piece
// after the first (its connection failing, or a send of another kind filling its queue) the
// client drops the connection (LastFault: kTextCut), so no later text is glued to the half.
//
// Every call of the line client, and of the classes built on it, holds the object for its
// whole length (CallRef), as the socket layer's own calls do: a handler that gives up the last
// reference while another thread is inside a request does not free the object under it; the
// object goes when that request returns.
//
// What a peer can make the client hold is bounded: an unfinished line of at most kMaxLine bytes,
// and at most kMaxQueuedTexts texts (kMaxQueuedBytes bytes) left by worker threads for the
// sending thread. Past either bound the client drops the connection as the peer's fault;
// LastFault tells which bound it was.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/string.h"
#include "net/socket.h"
#include "telnet/line_framer.h"

namespace ryTelnet {

class TCPString : public ryTCP {
 public:
  // Text goes out in pieces of at most this many bytes: the most that one send carries.
  static constexpr int kSendPiece = rySocket::kMaxSend;
  // The longest line that is delivered; a peer that sends more without a line feed is cut off
  // (the connection is closed) and nothing more of that connection is delivered.
  static constexpr std::size_t kMaxLine = LineFramer::kMaxLine;

  // Texts that worker threads may leave for the sending thread at one time, and their bytes
  // together. A worker leaves a text when it replies to a line while another thread is inside
  // a send; a peer that stops reading and keeps sending lines that ask for replies would
  // otherwise make the client keep a copy of every reply. The client's own replies (the login
  // steps) need at most three; the rest is what handlers send. Past either bound the
  // connection is dropped (LastFault: kSendQueueFull).
  static constexpr std::size_t kMaxQueuedTexts = 64;
  static constexpr std::size_t kMaxQueuedBytes = 64 * 1024;

  // Why the client itself dropped its present (or last) connection; kNone when it did not.
  // Cleared when a new connection starts.
  enum class Fault {
    kNone,
    kLineTooLong,     // the peer sent more than kMaxLine bytes without a line feed
    kSendQueueFull,   // worker threads left more than the queue's bound for the sending thread
    kTextCut,         // a text could not go out whole once part of it was on the wire, or a
                      // text left for the sending thread could not go whole at its turn
  };

  // An unconnected TCP socket: no port, no handle yet.
  TCPString() : ryTCP(0, 0) {}

  // Sends the bytes of text without its terminating zero, unchanged (no line end is added), in
  // pieces of kSendPiece bytes, each waiting for the previous one without a time limit. No
  // other text's pieces come between them: while another thread sends, an application thread
  // waits its turn, and a worker thread (which must not wait for a send that may need its own
  // loop to complete) leaves a copy for the sending thread to send next, wiped once it has
  // gone. True for the empty text, which sends nothing. False for null text and for a text
  // the socket does not take whole:
  //   - refused whole, nothing sent: the first piece was refused, or, on a worker thread
  //     (where a send that finds the socket's queue full fails at once rather than waiting),
  //     the queue has no room for the whole text now;
  //   - cut: a later piece was refused; the connection is then dropped (kTextCut), unless it
  //     had ended already.
  //
  // Left to the sending thread, a text returns true at once: it has been handed over, not sent.
  // It goes out after what that thread sends now, if its connection is still the socket's by
  // then; when that connection ends first (the peer closes, a send fails, the client drops it,
  // or a new connection begins), the text is wiped and never sent, and the caller learns it
  // only from the connection's end (OnClose, `closed`). A text that would take the queue past
  // its bound is not kept: the connection is dropped and the result is false.
  bool SendText(const char* text);

  Fault LastFault() const noexcept { return fault_.load(std::memory_order_acquire); }
  // Texts left for the sending thread now, and the most there have been at once since the
  // object was made (for tests and diagnostics).
  std::size_t QueuedTexts() const;
  std::size_t PeakQueuedTexts() const;

  // Line framing: the received piece is added to the pending text, and every line it
  // completes goes to OnLine in order. A zero byte ends its line's text (the rest of that line
  // is dropped, its line feed still counts), wherever TCP cut the stream. A line that grows past kMaxLine closes the
  // connection. Once the connection has closed (an OnLine that closed it, say), the rest of the
  // piece is not delivered: it belongs to a connection that has gone.
  void OnData(const char* data, int length, const ryAddress* from) override;

  // Called once for every complete line, in the order of arrival: the bytes before the line
  // feed (a carriage return before it stays), zero-terminated, never null, maybe empty, valid
  // only during the call.
  virtual void OnLine(const char* line) = 0;

 protected:
  // Holds the object for the length of a call: a reference, given back when the call returns,
  // which may then be the last one.
  class CallRef {
   public:
    explicit CallRef(ryObject* object) noexcept : object_(object) { object_->AddRef(); }
    ~CallRef() { object_->Release(); }
    CallRef(const CallRef&) = delete;
    CallRef& operator=(const CallRef&) = delete;

   private:
    ryObject* object_;
  };

  // The next byte that arrives starts a new stream: the pending text of the old connection, and
  // a cut-off, are forgotten. Called before each connect. Only the receive handler touches the
  // framer, so this leaves it a mark rather than resetting it from the caller's thread.
  void StartNewStream() noexcept {
    fault_.store(Fault::kNone, std::memory_order_release);
    newStream_.store(true, std::memory_order_release);
  }

 private:
  // A text a worker left for the sending thread, and the connection it was meant for.
  struct Queued {
    ryString text;
    std::uint32_t connection = 0;
  };

  // Sends one text's pieces: whole, refused whole or cut (see SendText).
  bool SendPieces(const char* text, std::size_t length);
  // Whether the socket's send queue takes length more bytes now without a wait (as sckSend
  // decides it). Texts go out through SendText alone, one thread at a time, so nothing else
  // adds to the queue meanwhile and what fits stays fitting.
  bool QueueTakes(std::size_t length) const noexcept;
  // Drops the connection for the peer's fault.
  void Drop(Fault why);
  // Drops the connection (kTextCut) when it is still this one and open: a text meant for it
  // did not go out whole.
  void Cut(std::uint32_t connection);

  LineFramer framer_;
  std::atomic<bool> newStream_{false};
  // release/acquire: a thread that sees the socket closed and reads the fault afterwards sees
  // the fault that the dropping thread stored before it closed.
  std::atomic<Fault> fault_{Fault::kNone};
  // Whether a thread sends, and the texts workers left for it with their bytes; under
  // sendLock_. turn_ wakes an application thread waiting for the sending thread to finish.
  mutable std::mutex sendLock_;
  std::condition_variable turn_;
  std::deque<Queued> queued_;
  std::size_t queuedBytes_ = 0;
  std::size_t peakQueued_ = 0;
  bool sending_ = false;
};

class Client : public TCPString {
 public:
  Client() = default;

  // Connects to host:port text (the host in dotted form) with no initial data, so the socket
  // layer sends a single zero byte ahead of the first line. The socket's own result: true when
  // the connect was started.
  bool Connect(ryString address);
};

}  // namespace ryTelnet
