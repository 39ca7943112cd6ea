// Listening and posting accepts. The accept completion, CompleteAccept and the sweep of silent
// clients are the controller's (net/controller.cpp).
#include <cstdio>
#include <cstring>

#include "net/controller.h"
#include "net/socket.h"

bool rySocket::sckListen() {
  if (kind != kStream) return false;
  if (!listening.load()) {
    ClearFlagsToReopen(true);
    if (handle.load() == 0) sckOpen(kind, protocol, ntohs(localAddress.port), true);
    TiePort();
    if (pal::listen(handle.load(), pal::WSA_SOMAXCONN) != 0) {
      // The socket stays marked listening: a later call goes straight to posting an accept.
      std::printf("rySocket - sckListen() failed!\n");
      std::fflush(stdout);
      return false;
    }
    UpdateLocalAddress();
    OnConnect(0, nullptr, 0);  // open, stateEvent set; no receive, since it listens
  }
  // An accept that cannot be posted now (no descriptor to spare) is posted by the sweep later,
  // so the listener still gets every accept it asked for.
  if (!sckAccept()) {
    if (rySocketController* const controller = rySocketController::Instance()) {
      controller->AcceptMissing(this);
    }
  }
  return true;
}

bool rySocket::sckAccept() {
  rySocketController* const controller = rySocketController::Instance();
  if (controller == nullptr) return false;
  const pal::SOCKET s = pal::socket(AF_INET, SOCK_STREAM, protocol);
  if (s == pal::INVALID_SOCKET) return false;
  SetUpHandle(s);
  rySocketController::ACCEPT_OVERLAPPED* record = controller->acceptPool.Pop();
  std::memset(record, 0, sizeof *record);
  // The child made for it later ties the same handle again, which changes nothing.
  pal::CreateIoCompletionPort(s, controller->completionPort, reinterpret_cast<pal::ULONG_PTR>(this), 0);
  record->head.op = rySocketController::OP_ACCEPT;
  record->head.owner = this;
  record->acceptHandle = s;
  record->dataLength = kAcceptData;
  // Counted, held and listed before posting: the completion may run before AcceptEx returns,
  // and it takes the record out of the list.
  accepts.Increment();
  Hold();
  controller->acceptList.Append(record);
  // The connection is taken at once, with no first data (its addresses go after the room
  // for it); the controller then waits for the first data on the record (StartFirstData), so
  // clients that stay silent never keep this listener from taking the next connections. The
  // count goes to a local: see net/transfer.cpp.
  pal::DWORD atOnce = 0;
  bool posted = false;
  {
    // The handle is read and posted on in one step that a close cannot come between.
    std::lock_guard<std::mutex> guard(postLock_);
    posted = pal::AcceptEx(handle.load(), s, record->buffer + kAcceptData, 0, 32, 32, &atOnce,
                           &record->head.overlapped) ||
             pal::WSAGetLastError() == pal::WSA_IO_PENDING;
  }
  if (posted) return true;
  controller->acceptList.Remove(record);
  accepts.Decrement();
  if (const pal::SOCKET taken = ryTakeAcceptHandle(record)) pal::closesocket(taken);
  controller->acceptPool.Push(record);
  UnholdNotLast();  // the caller holds the socket
  return false;
}
