// Connecting: ConnectEx with the connection's first bytes, and its completion.
//
// ConnectEx is always there on this platform, so there is no fallback to a plain connect(): a
// connect in progress would have nothing to complete it. A socket whose ConnectEx cannot be
// fetched fails its connect at once, like any other connect refused at once.
//
// A socket made for port 0 connects from a handle that was never bound: the system picks the
// local port as it connects, and may pick one whose earlier connections wait in TIME_WAIT
// towards other peers. Binding port 0 first could not (such ports count as taken), so clients
// that connect and close quickly would run out of ports.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/controller.h"
#include "net/timer.h"
#include "net/socket.h"

namespace {

// host:port text whose host is a name (or anything the dotted parse refused) and whose port is
// 1 to 65535: looked up with the platform's thread-safe lookup. False, with the last error set,
// when the text has that form and the name has no address; false without an error when the text
// is not of that form (the connect then goes to the cleared address, as for any text that does
// not parse).
bool LookUp(const char* text, ryAddress* target, bool* named) {
  *named = false;
  if (text == nullptr) return false;
  const char* colon = std::strrchr(text, ':');
  if (colon == nullptr || colon == text || colon[1] == 0) return false;
  long port = 0;
  for (const char* digit = colon + 1; *digit != 0; ++digit) {
    if (*digit < '0' || *digit > '9' || port > 65535) return false;
    port = port * 10 + (*digit - '0');
  }
  if (port < 1 || port > 65535) return false;
  *named = true;
  const std::string host(text, colon);
  in_addr found{};
  if (!pal::GetHostAddress(host.c_str(), &found)) {
    pal::WSASetLastError(pal::WSAHOST_NOT_FOUND);
    return false;
  }
  target->Clear();
  target->family = AF_INET;
  target->port = htons(static_cast<std::uint16_t>(port));
  std::memcpy(&target->address, &found, sizeof found);
  return true;
}

}  // namespace

bool rySocket::sckConnect(ryString address, const char* data, unsigned length) {
  if (kind != kStream) return false;  // the text goes with its parameter, on every path
  // More than a connect carries is refused, as a send of more than a send carries is: nothing
  // is cut silently, and nothing changes.
  if (data != nullptr && length > static_cast<unsigned>(kConnectData)) {
    pal::WSASetLastError(pal::WSAEMSGSIZE);
    return false;
  }
  CallHold hold(this);
  ClearFlagsToReopen(false);
  // A port asked for is bound (again: the one the last connection had may still be held by
  // that connection's close, so it is the port the socket was made for). With none asked for,
  // the handle stays unbound and the system picks the port; a handle that sckOpen bound to
  // port 0 is replaced by an unbound one.
  // Why it failed, when it fails at once, is left as the thread's last error.
  int error = 0;
  if ((handle.load() == 0 || spareBind_.load()) &&
      !sckOpen(kind, protocol, askedPort_, askedPort_ != 0)) {
    error = pal::WSAGetLastError();
  }
  spareBind_.store(false);

  pal::LPFN_CONNECTEX connectEx = nullptr;
  pal::GUID guid = pal::WSAID_CONNECTEX;
  pal::DWORD returned = 0;
  if (pal::WSAIoctl(handle.load(), pal::SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid,
                    &connectEx, sizeof connectEx, &returned, nullptr, nullptr) != 0) {
    connectEx = nullptr;
  }
  // A dotted host goes through the address's own parse. Otherwise a host name is looked up; a
  // text of neither form leaves a cleared target, and the system's answer to that decides.
  ryAddress target;
  target.Clear();
  const std::string text = address.c_str() != nullptr ? address.c_str() : "";
  if (!target.Parse(std::move(address))) {
    ryAddress named;
    bool isName = false;
    if (LookUp(text.c_str(), &named, &isName)) {
      target = named;
    } else if (isName && error == 0) {
      error = pal::WSAHOST_NOT_FOUND;
    }
  }
  {
    // Under the post lock: a delivery of the connection before may be copying it.
    std::lock_guard<std::mutex> guard(postLock_);
    remoteAddress = target;
  }
  TiePort();

  rySocketController* const controller = rySocketController::Instance();
  if (connectEx == nullptr || controller == nullptr || error != 0) {
    if (error == 0) error = pal::WSAGetLastError();
    sckClose();
    pal::WSASetLastError(error);
    return false;
  }
  rySocketController::CONNECT_OVERLAPPED* record = controller->connectPool.Pop();
  std::memset(record, 0, sizeof *record);
  record->head.op = rySocketController::OP_CONNECT;
  record->head.owner = this;
  // A connection always carries at least one byte: a single zero when there is no data.
  std::uint32_t n = length;
  if (data != nullptr && n > 0) {
    std::memcpy(record->buffer, data, n);
  } else {
    record->buffer[0] = 0;
    n = 1;
  }
  // Made before posting, so that the completion, which may come at once, sees it.
  if (connectTimer_ == nullptr && connectTimeoutMs.load(std::memory_order_relaxed) != pal::INFINITE) {
    connectTimer_ = new ryTimer(ryHandler<pal::DWORD>::Member<&rySocket::ConnectOverdue>(this));
  }
  // Counted and held before posting: the completion may run before ConnectEx returns.
  connects.Increment();
  Hold();
  // The count goes to a local: see net/transfer.cpp.
  pal::DWORD atOnce = 0;
  bool posted = false;
  std::uint32_t connection = 0;  // the record is not to be read once posted: it may be back in its pool
  {
    // The handle is read and posted on in one step that a close cannot come between.
    std::lock_guard<std::mutex> guard(postLock_);
    connection = record->head.connection = Connection();
    const pal::SOCKET s = handle.load();
    if (s != 0) {
      posted = connectEx(s, remoteAddress.AsSockaddr(), sizeof remoteAddress, record->buffer, n,
                         &atOnce, &record->head.overlapped) ||
               pal::WSAGetLastError() == pal::WSA_IO_PENDING;
    } else {
      pal::WSASetLastError(pal::WSAENOTSOCK);
    }
  }
  if (posted) {
    TiePort();
    ArmConnectTimeout(connection);
    return true;
  }
  // Refused at once (any code but 997): no completion comes for it. Counted back before the
  // close, so that the close does not wait for this connect.
  error = pal::WSAGetLastError();
  connects.Decrement();
  std::memset(record->buffer, 0, n);  // see the dispatch in net/controller.cpp
  controller->connectPool.Push(record);
  sckClose();
  UnholdNotLast();  // the call holds the socket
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
  // A time-out still armed is not needed any more: its hold goes back (the operation's own
  // hold keeps the socket).
  if (connectTimer_ != nullptr && connectTimer_->Cancel()) UnholdNotLast();
  // A connect that a close overtook tells nothing: the close has told OnClose already, and
  // the socket may be connecting again, which this outcome must not open or close. Nor does
  // one that its time-out has ended.
  if (!Abandoned() && Connection() == connection && connectTold_.exchange(connection) != connection) {
    // The port the system picked as it connected.
    if (outcome == 0) UpdateLocalAddress();
    OnConnect(outcome, nullptr, 0);
  }
  connects.Decrement();
}

void rySocket::ArmConnectTimeout(std::uint32_t connection) {
  const unsigned ms = connectTimeoutMs.load(std::memory_order_relaxed);
  if (ms == pal::INFINITE || connectTimer_ == nullptr) return;
  // The call holds the socket, so none of these holds is the last. An earlier connect's
  // time-out still armed hands its hold on to this one.
  Hold();
  if (connectTimer_->Cancel()) UnholdNotLast();
  connectTimedFor_.store(connection, std::memory_order_relaxed);  // published by the arming
  if (!connectTimer_->Start(ms)) UnholdNotLast();
}

void rySocket::ConnectOverdue(pal::DWORD) {
  const std::uint32_t connection = connectTimedFor_.load(std::memory_order_relaxed);
  if (!Abandoned() && Connection() == connection && connectTold_.exchange(connection) != connection) {
    // Told first, then closed: the close makes the connect come back failed, and that
    // completion, of a connection that is gone, tells nothing more.
    OnConnect(pal::WSAETIMEDOUT, nullptr, 0);
    sckClose();
  }
  Unhold();  // the time-out's hold; the last one destroys the socket (and this timer with it)
}
