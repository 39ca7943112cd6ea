#include "apps/echo/echo_client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "net/socket.h"
#include "pal/error_text.h"
#include "apps/echo/round_trips.h"

namespace ryecho {
namespace {

// What all connections of one run share: the count still running, the first error, the time
// of the last byte that came back, and the wake-up of the waits for the connects. Each
// connection holds it: a connection's last notification may still run on a worker after the
// run itself has ended (a failed connect closes its socket there), so it lives until the last
// connection is destroyed.
class Run {
 public:
  explicit Run(int connections) : running_(connections) {}

  void Finished() {
    std::lock_guard<std::mutex> hold(lock_);
    if (--running_ == 0) changed_.notify_all();
  }
  void Fail(std::string why) {
    std::lock_guard<std::mutex> hold(lock_);
    if (error_.empty()) error_ = std::move(why);
    changed_.notify_all();
  }
  void Progress() { lastByteNs_.store(NowNs(), std::memory_order_relaxed); }

  // A connect has come to its end: wakes WaitUntil.
  void ConnectEnded() {
    std::lock_guard<std::mutex> hold(lock_);
    changed_.notify_all();
  }
  // Waits up to timeoutMs for ready() (checked after each ConnectEnded); its last value.
  template <class Ready>
  bool WaitUntil(unsigned timeoutMs, Ready ready) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), ready);
  }

  // Waits until every connection has finished or one failed; false (with error) on a failure
  // or when nothing has come back for silenceMs.
  bool Wait(unsigned silenceMs, std::string& error) {
    std::unique_lock<std::mutex> hold(lock_);
    Progress();
    for (;;) {
      if (!error_.empty()) {
        error = error_;
        return false;
      }
      if (running_ == 0) return true;
      changed_.wait_for(hold, std::chrono::milliseconds(100));
      const std::int64_t quiet = NowNs() - lastByteNs_.load(std::memory_order_relaxed);
      if (quiet > static_cast<std::int64_t>(silenceMs) * 1000000 && error_.empty() &&
          running_ > 0)
        error_ = "no answer from the server for " + std::to_string(silenceMs / 1000) + " s";
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int running_;
  std::string error_;
  std::atomic<std::int64_t> lastByteNs_{0};
};

class EchoClient final : public ryTCP {
 public:
  EchoClient(std::shared_ptr<Run> run, const ClientOptions& options, int id)
      : ryTCP(0, 0), run_(std::move(run)), messages_(options.messages), size_(options.size),
        id_(static_cast<std::uint32_t>(id)) {}

  // Starts the connect, which carries the first piece of the first message.
  bool Start(const std::string& address) {
    pieceEnd_ = std::min<std::uint32_t>(size_, kConnectData);
    Fill(0, pieceEnd_);
    startNs_ = NowNs();
    return sckConnect(ryString(address.c_str()), piece_, pieceEnd_);
  }

  const std::vector<std::uint32_t>& Latencies() const { return latencies_; }
  // The error of a connect that failed (0 while none has): a WSA code when the layer knows it.
  int ConnectError() const { return connectError_.load(std::memory_order_acquire); }

  void OnConnect(int error, const char* data, int length) override {
    if (error != 0) {
      connectError_.store(error, std::memory_order_release);
    } else {
      connected_.store(true, std::memory_order_release);
    }
    run_->ConnectEnded();
    ryTCP::OnConnect(error, data, length);
  }
  // Waits up to timeoutMs for the connect's outcome; true when it connected, also when the
  // connection has closed since (its messages may all be done by then; a close that cut them
  // short is the run's failure to tell).
  bool WaitConnect(unsigned timeoutMs) {
    const auto connected = [this] { return connected_.load(std::memory_order_acquire); };
    run_->WaitUntil(timeoutMs, [&] { return connected() || ConnectError() != 0; });
    return connected();
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

  void OnData(const char* data, int length, const ryAddress*) override {
    run_->Progress();
    for (int i = 0; i < length; ++i) {
      if (pos_ == pieceEnd_) return Fail("the server sent bytes that were not sent to it");
      if (static_cast<char>(Expected(message_, pos_)) != data[i])
        return Fail("wrong byte in message " + std::to_string(message_) + " at offset " +
                    std::to_string(pos_));
      ++pos_;
    }
    if (pos_ < pieceEnd_) return;  // the rest of this piece is still on its way
    if (pos_ == size_) {           // the whole message is back
      // The times grow with the messages done: a long run must not claim all their memory
      // before it starts.
      try {
        latencies_.push_back(static_cast<std::uint32_t>(
            std::min<std::int64_t>(NowNs() - startNs_, UINT32_MAX)));
      } catch (const std::bad_alloc&) {
        return Fail("out of memory for the round trip times");
      }
      if (++message_ == messages_) {
        done_.store(true, std::memory_order_release);
        return run_->Finished();
      }
      pos_ = 0;
      startNs_ = NowNs();
    }
    pieceEnd_ = pos_ + std::min<std::uint32_t>(size_ - pos_, kMaxSend);
    Fill(pos_, pieceEnd_);
    if (!sckSend(piece_, static_cast<int>(pieceEnd_ - pos_), nullptr, kSendWaitMs))
      Fail("a send failed");
  }

  void OnClose() override {
    if (!Done()) Fail("the connection was closed");
  }

 private:
  static constexpr unsigned kSendWaitMs = 10000;

  // The byte at `offset` of message `message` of this connection: every connection and every
  // message differ, so a byte from the wrong place is caught.
  std::uint8_t Expected(std::uint32_t message, std::uint32_t offset) const {
    return static_cast<std::uint8_t>(message * 131 + offset * 7 + id_ * 29 + (offset >> 8));
  }
  void Fill(std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i)
      piece_[i - from] = static_cast<char>(Expected(message_, i));
  }
  void Fail(std::string why) {
    if (failed_.exchange(true)) return;
    run_->Fail(std::move(why));
  }

  const std::shared_ptr<Run> run_;
  const std::uint32_t messages_, size_, id_;
  // Touched only by this connection's notifications, which run one at a time.
  std::uint32_t message_ = 0;   // the message under way
  std::uint32_t pos_ = 0;       // bytes of it echoed so far
  std::uint32_t pieceEnd_ = 0;  // bytes of it sent so far
  std::int64_t startNs_ = 0;
  char piece_[kMaxSend];
  std::vector<std::uint32_t> latencies_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> connectError_{0};
};

// Why a connect failed, for its one line: the code as text ("connection refused
// (WSAECONNREFUSED, 10061)"); nothing for 0 and for -1 (a connect that came back without a code).
std::string ConnectFailure(int code) {
  if (code == 0 || code == -1) return "";
  if (code == pal::WSAEMFILE || code == pal::WSAENOBUFS)
    return ": out of descriptors or memory: " + pal::ErrorText(static_cast<pal::DWORD>(code));
  return ": " + pal::ErrorText(static_cast<pal::DWORD>(code));
}

}  // namespace

ClientResult RunClient(const ClientOptions& options) {
  ClientResult result;
  auto run = std::make_shared<Run>(options.connections);
  std::vector<EchoClient*> clients;
  const std::int64_t began = NowNs();
  bool connected = true;
  int code = 0;  // why the first connect that failed did
  for (int i = 0; i < options.connections && connected; ++i) {
    clients.push_back(new EchoClient(run, options, i));
    connected = clients.back()->Start(options.address);
    if (!connected) code = pal::WSAGetLastError();
  }
  for (EchoClient* c : clients) {
    if (!connected) break;
    connected = c->WaitConnect(5000);
    if (!connected) code = c->ConnectError();
  }
  if (!connected) {
    result.error = "cannot connect to " + options.address + ConnectFailure(code);
  } else if (run->Wait(options.silenceMs, result.error)) {
    result.ok = true;
  }
  result.seconds = static_cast<double>(NowNs() - began) / 1e9;
  std::vector<std::uint32_t> all;
  for (EchoClient* c : clients) {
    c->sckClose();
    // After a failure others may still be running; their figures are not wanted then.
    if (result.ok) all.insert(all.end(), c->Latencies().begin(), c->Latencies().end());
    c->Release();
  }
  result.messages = all.size();
  result.p50Us = PercentileUs(all, 0.50);
  result.p99Us = PercentileUs(all, 0.99);
  return result;
}

}  // namespace ryecho
