// ryipc: the shared-memory channel from Python. A Reader creates a channel (and its name) and
// reads from it; a Writer opens a channel by name and writes into it. Both wrap the framework's
// endpoint classes (ipc/endpoint.h) and add nothing to the channel's format.
//
// Waits release the GIL and sleep in slices of kSliceMs, checking between slices for signals
// (PyErr_CheckSignals), so that Ctrl-C ends a wait with KeyboardInterrupt. A read or write that
// needs no wait keeps the GIL: it is a few hundred nanoseconds of work.
//
// One thread at a time per endpoint: the channel has one reading and one writing thread, and its
// stacks are not safe for two. A second thread that calls into an endpoint while another waits
// in it gets RuntimeError instead of corrupting the stacks.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/endpoint.h"
#include "ipc/pending_watch.h"
#include "pal/error_text.h"
#include "pal/handle.h"

namespace py = pybind11;

namespace {

constexpr pal::DWORD kSliceMs = 50;
constexpr std::uint32_t kMaxMessage = ryChannel::kDataBytes;
// How long a read that finds the channel empty looks at it before it sleeps, by default: not at
// all, as the C++ reader. A reader that asks for a spin takes a message that comes within it
// without a wake-up, and its writer needs no system call to wake it (see ryChannel::SetSpin).
constexpr std::uint32_t kDefaultSpinUs = 0;

// The exception types, made once when the module is imported.
PyObject* g_channelError = nullptr;
PyObject* g_readerGoneError = nullptr;
PyObject* g_writerGoneError = nullptr;

// Raised in C++, turned into ChannelError (or ReaderGoneError) with .code and .text.
struct ChannelFailure {
  PyObject* type;
  std::optional<pal::DWORD> code;
  std::string message;
};

[[noreturn]] void Fail(const std::string& what, pal::DWORD code) {
  throw ChannelFailure{g_channelError, code, what + ": " + pal::ErrorText(code)};
}

void Translate(const ChannelFailure& failure) {
  py::object type = py::reinterpret_borrow<py::object>(failure.type);
  py::object error = type(failure.message);
  if (failure.code) {
    error.attr("code") = *failure.code;
    error.attr("text") = pal::ErrorText(*failure.code);
  } else {
    error.attr("code") = py::none();
    error.attr("text") = failure.message;
  }
  PyErr_SetObject(failure.type, error.ptr());
}

// Marks an endpoint as in use by the calling thread for the length of one call.
class OneThread {
 public:
  explicit OneThread(std::atomic<bool>& busy) : busy_(busy) {
    // Acquire/release: the endpoint's own state (the view's words are atomics anyway) written by
    // the previous user is seen by the next one.
    if (busy_.exchange(true, std::memory_order_acquire)) {
      throw std::runtime_error("the channel endpoint is in use by another thread");
    }
  }
  ~OneThread() { busy_.store(false, std::memory_order_release); }
  OneThread(const OneThread&) = delete;
  OneThread& operator=(const OneThread&) = delete;

 private:
  std::atomic<bool>& busy_;
};

// A time-out in seconds (None: without end) as a deadline for the slices.
class Deadline {
 public:
  explicit Deadline(std::optional<double> seconds) {
    if (!seconds) return;
    if (std::isnan(*seconds) || *seconds < 0) throw py::value_error("timeout must be None or >= 0");
    infinite_ = false;
    const double ms = std::ceil(*seconds * 1000.0);
    end_ = Clock::now() + std::chrono::milliseconds(ms > 1e12 ? static_cast<long long>(1e12)
                                                              : static_cast<long long>(ms));
  }
  // The next slice: at most kSliceMs, never past the deadline.
  pal::DWORD Slice() const {
    if (infinite_) return kSliceMs;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    if (left <= 0) return 0;
    return left < kSliceMs ? static_cast<pal::DWORD>(left) : kSliceMs;
  }
  bool Passed() const { return !infinite_ && Clock::now() >= end_; }
  double SecondsLeft() const {
    const double left = std::chrono::duration<double>(end_ - Clock::now()).count();
    return left > 0 ? left : 0;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool infinite_ = true;
  Clock::time_point end_{};
};

// Between two slices: Ctrl-C (or another signal whose handler raises) ends the wait.
void CheckSignals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// The reader's descriptor for event loops: an eventfd that the channel's pending watch
// (ipc/pending_watch.h) makes readable when messages are pending, and that the reader clears
// when a read finds none.
class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup() { Stop(); }

  bool Active() const { return fd_ >= 0; }

  int Start(const ryIPC::Server& server) {
    if (fd_ >= 0) return fd_;
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) Fail("cannot make the reader's descriptor", pal::ERROR_NOT_ENOUGH_MEMORY);
    fd_ = fd;
    watch_ = std::make_unique<ryIPC::PendingWatch>(server, [fd] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
    });
    return fd_;
  }

  // Called by the reader when a read found nothing: readable again only for a new message (the
  // reader then looks once more).
  void Clear() {
    std::uint64_t count;
    while (read(fd_, &count, sizeof count) == sizeof count) {
    }
    watch_->Rearm();
  }

  void Stop() {
    if (fd_ < 0) return;
    watch_.reset();  // its thread ends within one turn
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::unique_ptr<ryIPC::PendingWatch> watch_;
};

class Reader {
  static std::vector<std::uint32_t> Reserved(std::size_t n) {
    std::vector<std::uint32_t> v;
    v.reserve(n);
    return v;
  }

 public:
  explicit Reader(std::uint32_t spinUs) : server_(new ryIPC::Server) {
    if (server_->View() == nullptr) {
      const pal::DWORD code = pal::GetLastError();
      server_.reset();
      Fail("cannot create a channel", code == pal::ERROR_SUCCESS ? pal::ERROR_NOT_ENOUGH_MEMORY : code);
    }
    server_->SetSpin(spinUs);
    name_ = server_->GetName().c_str();
  }

  const std::string& Name() const { return name_; }
  bool Closed() const { return server_ == nullptr; }

  // The next message as bytes (see taken_ for the order), or None when none came within the
  // time-out.
  py::object Read(std::optional<double> timeout) {
    OneThread guard(busy_);
    Open();
    if (py::object next = Taken(); !next.is_none()) return next;
    // Everything that is pending, in one go: see the comment on staged_.
    server_->ReadPendingInOrder(ryChannel::kUsableBlocks, [&](const unsigned char* data, std::uint32_t n) {
      // Either throws (out of memory: the message stays in the channel) or keeps the message.
      const char* bytes = reinterpret_cast<const char*>(data);
      staged_.insert(staged_.end(), bytes, bytes + n);
      stagedEnds_.push_back(static_cast<std::uint32_t>(staged_.size()));  // room reserved
    });
    if (py::object next = Taken(); !next.is_none()) return next;
    char buffer[kMaxMessage];
    std::uint32_t n = 0;
    const Deadline deadline(timeout);
    for (;;) {
      const pal::DWORD slice = deadline.Slice();
      bool got = false;
      if (slice > 0) {
        py::gil_scoped_release release;
        got = server_->ReadMessageInOrder(buffer, sizeof buffer, slice, n);
      }
      if (got) return py::bytes(buffer, n);
      CheckSignals();
      if (closing_.load(std::memory_order_acquire)) throw py::value_error("the channel is closed");
      // After a slice without a message (not on a poll: the question costs a look at /proc).
      if (slice > 0 && server_->WriterState() == ryChannel::Peer::Gone) {
        // A message written just before the writer went still comes first.
        if (server_->ReadMessageInOrder(buffer, sizeof buffer, 0, n)) return py::bytes(buffer, n);
        throw ChannelFailure{g_writerGoneError, std::nullopt,
                             "the writer of channel '" + name_ + "' has gone"};
      }
      if (slice == 0 || deadline.Passed()) {
        // Nothing pending: the descriptor stops being readable, unless a message came meanwhile
        // (looked for after clearing it, so that none is missed).
        if (wakeup_.Active()) {
          wakeup_.Clear();
          if (server_->ReadMessageInOrder(buffer, sizeof buffer, 0, n)) return py::bytes(buffer, n);
        }
        return py::none();
      }
    }
  }

  // A descriptor that is readable while messages are pending, for select, poll, epoll and
  // asyncio. Made on the first call (with the thread that watches the channel for it).
  int FileNo() {
    OneThread guard(busy_);
    Open();
    return wakeup_.Start(*server_);
  }

  bool WriterPresent() {
    OneThread guard(busy_);
    Open();
    return server_->WriterState() == ryChannel::Peer::Present;
  }

  // From any thread: a read that waits in another thread ends (ValueError) within one slice.
  // Messages taken into a batch and not yet returned are not counted as read.
  void Close() {
    closing_.store(true, std::memory_order_release);
    // Acquire/release as OneThread: wait for the reading thread to leave, letting it run.
    while (busy_.exchange(true, std::memory_order_acquire)) {
      py::gil_scoped_release release;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (server_ != nullptr) server_->Unread(stagedEnds_.size() - next_);
    {
      py::gil_scoped_release release;
      wakeup_.Stop();
    }
    server_.reset();
    staged_.clear();
    stagedEnds_.clear();
    next_ = 0;
    busy_.store(false, std::memory_order_release);
  }

 private:
  void Open() const {
    if (server_ == nullptr) throw py::value_error("the channel is closed");
  }

  // The next message taken earlier, or None. When its bytes object cannot be made, the message
  // stays staged for the next read.
  py::object Taken() {
    if (next_ == stagedEnds_.size()) {
      staged_.clear();
      stagedEnds_.clear();
      next_ = 0;
      return py::none();
    }
    const std::uint32_t begin = next_ == 0 ? 0 : stagedEnds_[next_ - 1];
    py::bytes message(staged_.data() + begin, stagedEnds_[next_] - begin);
    ++next_;
    return message;
  }

  std::unique_ptr<ryIPC::Server> server_;
  Wakeup wakeup_;
  // Messages taken off the channel but not yet returned, oldest first: their bytes back to back
  // in staged_, message i ending at stagedEnds_[i]; next_ is the next to return. A read that
  // finds none left takes every pending message at once: the writer, if it waits for space, is
  // woken once for all of them and refills the channel while these are handed out, instead of
  // the two sides passing the stacks' cache lines back and forth for every message (with the
  // writer on another CPU that trade costs more than half the rate). Messages written meanwhile
  // are newer, and come after the batch: reads return the messages in the order written. If
  // staging a message fails (out of memory), that message and the ones after it stay in the
  // channel (see ReadPendingInOrder) and those already staged stay here for the next read.
  //
  // The bytes objects are made one at a time, as reads return them, not for the whole batch at
  // once: a batch of large messages as live objects (127 of 4 KB, each its own malloc block)
  // raised the heap by half a megabyte that went back to the system when they were freed, only
  // to be faulted in again, page by page, for the next batch (a third of a microsecond per
  // message at 4000 bytes). staged_ keeps its room from batch to batch.
  std::vector<char> staged_;
  std::vector<std::uint32_t> stagedEnds_ = Reserved(ryChannel::kUsableBlocks);
  std::size_t next_ = 0;
  std::string name_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> closing_{false};
};

class Writer {
 public:
  explicit Writer(const std::string& name) : name_(name) {
    auto* client = new ryIPC::Client(name.c_str());
    if (!client->IsOpen()) {
      const pal::DWORD code = client->Error();
      client->Release();
      Fail("cannot open channel '" + name + "'", code);
    }
    client_ = client;
  }
  ~Writer() { Drop(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  const std::string& Name() const { return name_; }
  bool Closed() const { return client_ == nullptr; }

  // Stores data as one message. False when all blocks are in flight (wait for space and write
  // again). More than 4096 bytes is refused rather than cut.
  // As Write, waiting up to timeout seconds (None: without end) for space while the channel is
  // full: False when none came; ReaderGoneError once the reader has gone.
  bool WriteWaiting(const py::object& data, std::optional<double> timeout) {
    const Deadline deadline(timeout);
    for (;;) {
      if (Write(data)) return true;
      if (deadline.Passed()) return false;
      std::optional<double> left;
      if (timeout) left = deadline.SecondsLeft();
      if (!WaitForSpace(left)) return false;
    }
  }

  bool Write(const py::object& data) {
    OneThread guard(busy_);
    Open();
    // bytes, the usual case, without the buffer protocol (whose request copies the shape and
    // strides into two vectors: a third of a one-byte write's time).
    if (PyBytes_CheckExact(data.ptr())) {
      const auto bytes = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
      CheckSize(bytes);
      return client_->WriteMessage(PyBytes_AS_STRING(data.ptr()), static_cast<std::uint32_t>(bytes));
    }
    if (!PyObject_CheckBuffer(data.ptr())) throw py::type_error("data must be a bytes-like object");
    // Any buffer the protocol gives, in its own layout (strided, reversed, several dimensions):
    // its len is the bytes of the elements it shows, whatever their spacing.
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_FULL_RO) != 0) throw py::error_already_set();
    const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
    const auto bytes = static_cast<std::size_t>(view.len);
    CheckSize(bytes);
    if (PyBuffer_IsContiguous(&view, 'C')) {
      return client_->WriteMessage(view.buf, static_cast<std::uint32_t>(bytes));
    }
    // Not one run of bytes: gather the elements, in C order, as bytes() of it would.
    char gathered[kMaxMessage];
    if (PyBuffer_ToContiguous(gathered, &view, view.len, 'C') != 0) throw py::error_already_set();
    return client_->WriteMessage(gathered, static_cast<std::uint32_t>(bytes));
  }

  // True when the reader handed a block back within the time-out, False when it did not;
  // ReaderGoneError when the reader has closed the channel or died.
  bool WaitForSpace(std::optional<double> timeout) {
    OneThread guard(busy_);
    Open();
    const Deadline deadline(timeout);
    for (;;) {
      const pal::DWORD slice = deadline.Slice();
      ryChannel::SpaceWait result;
      {
        py::gil_scoped_release release;
        result = client_->AwaitSpace(slice);
      }
      switch (result) {
        case ryChannel::SpaceWait::Space:
          return true;
        case ryChannel::SpaceWait::ReaderGone:
          throw ChannelFailure{g_readerGoneError, std::nullopt,
                               "the reader of channel '" + name_ + "' has gone"};
        case ryChannel::SpaceWait::Failed:
          Fail("waiting for space on channel '" + name_ + "'", pal::GetLastError());
        case ryChannel::SpaceWait::TimedOut:
          break;
      }
      CheckSignals();
      if (slice == 0 || deadline.Passed()) return false;
    }
  }

  bool ReaderPresent() {
    OneThread guard(busy_);
    Open();
    return client_->ReaderPresent();
  }

  void Close() {
    OneThread guard(busy_);
    Drop();
  }

 private:
  // More than 4096 bytes is refused rather than cut.
  static void CheckSize(std::size_t bytes) {
    if (bytes > kMaxMessage) {
      throw py::value_error("a message holds at most 4096 bytes, not " + std::to_string(bytes));
    }
  }
  void Open() const {
    if (client_ == nullptr) throw py::value_error("the channel is closed");
  }
  void Drop() {
    if (ryIPC::Client* client = client_) {
      client_ = nullptr;
      client->Release();  // reference counted: the last release closes it
    }
  }

  std::string name_;
  ryIPC::Client* client_ = nullptr;
  std::atomic<bool> busy_{false};
};

}  // namespace

// ---- The two calls made once per message --------------------------------------------------
// Writer.write and Reader.read go through CPython's fast call convention (METH_FASTCALL) rather
// than pybind11's dispatcher, whose work per call (about 120 ns here: as much as the rest of a
// one-byte write) was most of what a message cost a Python program. They take their arguments
// as the pybind11 definitions of the other methods do (positional or by keyword) and raise what
// those would raise.

// Sets the Python error for the C++ exception being handled, as pybind11's dispatcher would for
// the exceptions these calls throw. Returns null, for the call to return.
PyObject* RaiseCurrent() {
  try {
    try {
      throw;
    } catch (py::error_already_set& e) {
      e.restore();
    } catch (const py::builtin_exception& e) {
      e.set_error();
    } catch (const ChannelFailure& failure) {
      Translate(failure);
    }
  } catch (py::error_already_set& e) {  // making the exception failed: raise that instead
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown error");
  }
  return nullptr;
}

// Takes a call's arguments, by position or by keyword, into values[i] for names[i] (null when
// not given). False, with TypeError set, for too many, unknown, repeated or missing ones (the
// first `required` names must be given).
template <std::size_t N>
bool TakeArguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   const char* const (&names)[N], std::size_t required, PyObject* (&values)[N]) {
  for (auto& v : values) v = nullptr;
  if (nargs > static_cast<Py_ssize_t>(N)) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %d arguments (%zd given)", function,
                 static_cast<int>(N), nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    std::size_t i = 0;
    while (i < N && PyUnicode_CompareWithASCIIString(key, names[i]) != 0) ++i;
    if (i == N || values[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got %s argument '%U'", function,
                   i == N ? "an unexpected keyword" : "multiple values for", key);
      return false;
    }
    values[i] = args[nargs + k];
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (values[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, names[i]);
      return false;
    }
  }
  return true;
}

// A time-out argument: None for no limit, otherwise a number of seconds (given: `absent`).
std::optional<double> Timeout(PyObject* value, std::optional<double> absent) {
  if (value == nullptr) return absent;
  if (value == Py_None) return std::nullopt;
  const double seconds = PyFloat_AsDouble(value);
  if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return seconds;
}

PyObject* WriterWrite(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"data", "timeout"};
  PyObject* values[2];
  if (!TakeArguments("write", args, nargs, kwnames, names, 1, values)) return nullptr;
  try {
    Writer& w = py::handle(self).cast<Writer&>();
    const py::handle data(values[0]);
    const std::optional<double> timeout = Timeout(values[1], 0.0);
    const bool written =
        timeout && *timeout == 0 ? w.Write(py::reinterpret_borrow<py::object>(data))
                                 : w.WriteWaiting(py::reinterpret_borrow<py::object>(data), timeout);
    return py::bool_(written).release().ptr();
  } catch (...) {
    return RaiseCurrent();
  }
}

PyObject* ReaderRead(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"timeout"};
  PyObject* values[1];
  if (!TakeArguments("read", args, nargs, kwnames, names, 0, values)) return nullptr;
  try {
    Reader& r = py::handle(self).cast<Reader&>();
    return r.Read(Timeout(values[0], std::nullopt)).release().ptr();
  } catch (...) {
    return RaiseCurrent();
  }
}

// Adds a fast-call method to a class made by pybind11. `def` must live as long as the module.
void AddFastMethod(const py::handle& type, PyMethodDef* def) {
  py::object method = py::reinterpret_steal<py::object>(
      PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), def));
  if (!method) throw py::error_already_set();
  type.attr(def->ml_name) = method;
}

PYBIND11_MODULE(ryipc, m) {
  m.doc() =
      "The framework's shared-memory channel: a one-way queue of up to 127 messages of at most "
      "4096 bytes between processes of one user. A Reader creates a channel; a Writer opens it "
      "by the reader's name. Messages are read in the order they were written.";
  m.attr("__version__") = RYIPC_VERSION;
  m.attr("MAX_MESSAGE") = kMaxMessage;
  m.attr("BLOCKS") = ryChannel::kUsableBlocks;

  g_channelError = PyErr_NewExceptionWithDoc(
      "ryipc.ChannelError",
      "A channel operation failed. .code is the platform's error code (None when there is "
      "none), .text its description.",
      PyExc_Exception, nullptr);
  g_readerGoneError = PyErr_NewExceptionWithDoc(
      "ryipc.ReaderGoneError",
      "The reader has closed the channel or died: no block will come back.", g_channelError,
      nullptr);
  g_writerGoneError = PyErr_NewExceptionWithDoc(
      "ryipc.WriterGoneError",
      "The writer has closed the channel or died, and nothing is left to read. A new writer may "
      "open the channel; reads then go on.", g_channelError, nullptr);
  m.attr("ChannelError") = py::reinterpret_borrow<py::object>(g_channelError);
  m.attr("WriterGoneError") = py::reinterpret_borrow<py::object>(g_writerGoneError);
  m.attr("ReaderGoneError") = py::reinterpret_borrow<py::object>(g_readerGoneError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ChannelFailure& failure) {
      Translate(failure);
    }
  });

  static PyMethodDef readMethod = {
      "read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&ReaderRead)),
      METH_FASTCALL | METH_KEYWORDS,
      "read($self, /, timeout=None)\n--\n\n"
      "Takes the next message, oldest first (in the order written), as bytes. Waits up to timeout "
      "seconds (None: without end) while the channel is empty; None on time-out. Raises "
      "WriterGoneError within 0.1 s once the writer has closed or died and nothing is left (a "
      "poll, timeout=0, does not ask). Ctrl-C ends the wait with KeyboardInterrupt."};
  static PyMethodDef writeMethod = {
      "write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&WriterWrite)),
      METH_FASTCALL | METH_KEYWORDS,
      "write($self, /, data, timeout=0)\n--\n\n"
      "Stores data (bytes-like, at most 4096 bytes) as one message; True when it was stored. "
      "With timeout 0 it never waits: False when all 127 blocks are in flight. Otherwise it waits "
      "up to timeout seconds (None: without end) for the reader to hand a block back: False when "
      "none came, ReaderGoneError once the reader has gone."};

  py::class_<Reader> reader(m, "Reader",
                     "Creates a new channel, under a fresh name, and reads from it. Use as a "
                     "context manager, or close() it.");
  reader.def(py::init<std::uint32_t>(), py::arg("spin_us") = kDefaultSpinUs,
             "Reader(spin_us=0)\n\nA read that finds the channel empty looks at it for up to "
             "spin_us microseconds (at most 1000) before it sleeps: a message that comes within "
             "that time arrives in about a microsecond instead of a system wake-up's tens, at "
             "the price of a CPU kept busy for that long after each message. 0, the default, "
             "sleeps at once.")
      .def_property_readonly("name", &Reader::Name, "The channel's name: give it to the writer.")
      .def_property_readonly("closed", &Reader::Closed)
      .def_property_readonly("writer_present", &Reader::WriterPresent,
                             "True while a writer holds the channel and its process runs.")
      .def("fileno", &Reader::FileNo,
           "fileno() -> int\n\nA descriptor that is readable while messages are pending, for "
           "select, poll, epoll, selectors and asyncio (loop.add_reader): when it is, read(0) "
           "until it returns None, which makes it unreadable again. It belongs to the reader "
           "and is closed with it; a thread of the reader watches the channel for it.")
      .def("__iter__", [](Reader& r) -> Reader& { return r; }, py::return_value_policy::reference)
      .def("__next__",
           [](Reader& r) {
             try {
               return r.Read(std::nullopt);
             } catch (const ChannelFailure& failure) {
               if (failure.type == g_writerGoneError) throw py::stop_iteration();
               throw;
             }
           },
           "The next message, waiting without end; the iteration ends once the writer has gone "
           "and nothing is left.")
      .def("close", &Reader::Close, "Closes the channel; its name goes with its last holder.")
      .def("__enter__", [](Reader& r) -> Reader& { return r; }, py::return_value_policy::reference)
      .def("__exit__", [](Reader& r, py::args) { r.Close(); })
      .def("__repr__", [](const Reader& r) {
        return "<ryipc.Reader " + r.Name() + (r.Closed() ? " closed>" : ">");
      });
  AddFastMethod(reader, &readMethod);

  py::class_<Writer> writer(m, "Writer",
                     "Opens the channel of that name, which a Reader has created, and writes "
                     "into it. ChannelError when there is no such channel.");
  writer.def(py::init<const std::string&>(), py::arg("name"))
      .def_property_readonly("name", &Writer::Name)
      .def_property_readonly("closed", &Writer::Closed)
      .def_property_readonly("reader_present", &Writer::ReaderPresent,
                             "True while the reader holds the channel.")
      .def("wait_for_space", &Writer::WaitForSpace, py::arg("timeout") = py::none(),
           "wait_for_space(timeout=None) -> bool\n\nWaits up to timeout seconds (None: without "
           "end) for the reader to hand a block back. False on time-out. Raises ReaderGoneError "
           "within 0.1 s once the reader has closed the channel or died.")
      .def("close", &Writer::Close)
      .def("__enter__", [](Writer& w) -> Writer& { return w; }, py::return_value_policy::reference)
      .def("__exit__", [](Writer& w, py::args) { w.Close(); })
      .def("__repr__", [](const Writer& w) {
        return "<ryipc.Writer " + w.Name() + (w.Closed() ? " closed>" : ">");
      });
  AddFastMethod(writer, &writeMethod);
}
