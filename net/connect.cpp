// Connecting: ConnectEx with the connection's first bytes, and its completion.
//
// ConnectEx is always there on this platform, so there is no fallback to a plain connect(): a
// connect in progress would have nothing to complete it. A socket whose ConnectEx cannot be
// fetched fails its connect at once, like any other connect refused at once.
#include <algorithm>
#include <cstring>

#include "net/controller.h"
#include "net/socket.h"

bool rySocket::sckConnect(ryString address, const char* data, unsigned length) {
  if (kind != kStream) return false;  // the text goes with its parameter, on every path
  open.store(false);
  listening.store(false);
  closed.store(false);
  // ConnectEx needs a bound socket: on the port the socket was made for, since the one its last
  // connection had may still be held by that connection's close.
  // Why it failed, when it fails at once, is left as the thread's last error.
  int error = 0;
  if (handle.load() == 0 && !sckOpen(kind, protocol, askedPort_, true)) error = pal::WSAGetLastError();

  pal::LPFN_CONNECTEX connectEx = nullptr;
  pal::GUID guid = pal::WSAID_CONNECTEX;
  pal::DWORD returned = 0;
  if (pal::WSAIoctl(handle.load(), pal::SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid,
                    &connectEx, sizeof connectEx, &returned, nullptr, nullptr) != 0) {
    connectEx = nullptr;
  }
  // Not looked at: a text that does not parse leaves a cleared target, and the system's answer
  // to that decides.
  ryAddress target;
  target.Clear();
  target.Parse(std::move(address));
  remoteAddress = target;
  TiePort();

  rySocketController* const controller = rySocketController::Instance();
  if (connectEx == nullptr || controller == nullptr) {
    if (error == 0) error = pal::WSAGetLastError();
    sckClose();
    pal::WSASetLastError(error);
    return false;
  }
  rySocketController::CONNECT_OVERLAPPED* record = controller->connectPool.Pop();
  std::memset(record, 0, sizeof *record);
  record->head.op = rySocketController::OP_CONNECT;
  record->head.owner = this;
  record->head.connection = Connection();
  // A connection always carries at least one byte: a single zero when there is no data.
  std::uint32_t n = std::min(length, static_cast<unsigned>(kConnectData));
  if (data != nullptr && n > 0) {
    std::memcpy(record->buffer, data, n);
  } else {
    record->buffer[0] = 0;
    n = 1;
  }
  // Counted and held before posting: the completion may run before ConnectEx returns.
  connects.Increment();
  Hold();
  // The count goes to a local: see net/transfer.cpp.
  pal::DWORD atOnce = 0;
  if (connectEx(handle.load(), remoteAddress.AsSockaddr(), sizeof remoteAddress, record->buffer, n,
                &atOnce, &record->head.overlapped) ||
      pal::WSAGetLastError() == pal::WSA_IO_PENDING) {
    TiePort();
    return true;
  }
  // Refused at once (any code but 997): no completion comes for it. Counted back before the
  // close, so that the close does not wait for this connect.
  error = pal::WSAGetLastError();
  connects.Decrement();
  std::memset(record->buffer, 0, n);  // see the dispatch in net/controller.cpp
  controller->connectPool.Push(record);
  sckClose();
  Unhold();  // never the last: the caller holds the socket
  pal::WSASetLastError(error);
  return false;
}

void rySocket::CompleteConnect(bool ok, std::uint32_t bytes, int error, std::uint32_t connection) {
  // Every connect sends at least one byte, so a count of 0 is a connection that did not carry
  // its data (-1); a failed connect (refused, reset, its handle closed) is told its code.
  int outcome = 0;
  if (!ok) {
    outcome = error != 0 ? error : -1;
  } else if (bytes == 0) {
    outcome = -1;
  }
  // A connect that a close overtook tells nothing: the close has told OnClose already, and
  // the socket may be connecting again, which this outcome must not open or close.
  if (!Abandoned() && Connection() == connection) OnConnect(outcome, nullptr, 0);
  connects.Decrement();
}
