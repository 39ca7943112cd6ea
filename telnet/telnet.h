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
// whole, texts sent at the same time one after another.
#pragma once

#include <atomic>
#include <condition_variable>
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

  // An unconnected TCP socket: no port, no handle yet.
  TCPString() : ryTCP(0, 0) {}

  // Sends the bytes of text without its terminating zero, unchanged (no line end is added), in
  // pieces of kSendPiece bytes, each waiting for the previous one without a time limit. No
  // other text's pieces come between them: while another thread sends, an application thread
  // waits its turn, and a worker thread (which must not wait for a send that may need its own
  // loop to complete) leaves a copy for the sending thread to send next, wiped once it has
  // gone. False for null text and at the first piece the socket refuses (the pieces before it
  // stay sent); true for the empty text, which sends nothing, and for a text left to the
  // sending thread.
  bool SendText(const char* text);

  // Line framing: the received piece up to a zero byte is added to the pending text, and every
  // line it completes goes to OnLine in order. A line that grows past kMaxLine closes the
  // connection. Once the connection has closed (an OnLine that closed it, say), the rest of the
  // piece is not delivered: it belongs to a connection that has gone.
  void OnData(const char* data, int length, const ryAddress* from) override;

  // Called once for every complete line, in the order of arrival: the bytes before the line
  // feed (a carriage return before it stays), zero-terminated, never null, maybe empty, valid
  // only during the call.
  virtual void OnLine(const char* line) = 0;

 protected:
  // The next byte that arrives starts a new stream: the pending text of the old connection, and
  // a cut-off, are forgotten. Called before each connect. Only the receive handler touches the
  // framer, so this leaves it a mark rather than resetting it from the caller's thread.
  void StartNewStream() noexcept { newStream_.store(true, std::memory_order_release); }

 private:
  // Sends one text's pieces.
  bool SendPieces(const char* text, std::size_t length);

  LineFramer framer_;
  std::atomic<bool> newStream_{false};
  // Whether a thread sends, and the texts workers left for it; under sendLock_. turn_ wakes an
  // application thread waiting for the sending thread to finish.
  std::mutex sendLock_;
  std::condition_variable turn_;
  std::deque<ryString> queued_;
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
