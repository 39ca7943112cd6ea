// The load generator: its own code, so that every server is driven by exactly the same client.
// It runs on raw non-blocking sockets and epoll, or (onPort) on the platform's completion port.
//
// C connections are spread over T threads, each with its own epoll (or port). Every connection
// runs a closed loop: it sends a message of S bytes, waits until the whole echo is back (checking
// every byte), takes the round-trip time, and sends the next. With `depth` above 1 a connection keeps
// that many messages in flight instead of one (a pipelined stream), each still timed from its
// own send to the end of its own echo.
#pragma once

#include <cstdint>
#include <string>

namespace echo_bench {

struct LoadSpec {
  std::uint16_t port = 0;
  int connections = 1;
  int size = 32;
  int depth = 1;
  int threads = 1;
  bool onPort = false;
  double warmupSeconds = 0.3;
  double seconds = 1.5;
};

struct LoadResult {
  bool ok = false;
  std::string error;          // why it failed (a connection broke, a byte was wrong)
  std::uint64_t messages = 0;  // echoes completed inside the measured window
  double messagesPerSecond = 0;
  double p50Us = 0, p99Us = 0;  // round-trip time of the messages of the window
};

LoadResult RunLoad(const LoadSpec& spec);

// A connection storm: C connections opened at once (non-blocking connects from T threads that
// start together), each sending one message of S bytes as soon as it is connected and timed from
// its connect call to the end of its echo (every byte checked). A connection whose SYN the server
// dropped from a full accept queue is retried by the kernel after a second, so "late" (first
// echo over lateMs) counts the connections the server did not take in time. Bounded: what has
// no echo after `seconds` counts as unanswered (and late). All connections stay open until the
// end and are then reset, so that repeated storms leave no TIME_WAIT behind on the client side.
struct StormSpec {
  std::uint16_t port = 0;
  int connections = 10000;
  int size = 32;
  int threads = 1;
  double seconds = 10;
  double lateMs = 1000;
};

struct StormResult {
  bool ok = false;
  std::string error;    // a wrong byte, a connection refused or reset (the first such)
  int connections = 0;
  int answered = 0;     // first echo complete
  int late = 0;         // first echo after lateMs, or none
  int failed = 0;       // refused, reset or closed by the server before its echo
  double p50Ms = 0, p99Ms = 0, maxMs = 0;  // of the answered connections' first echoes
};

StormResult RunStorm(const StormSpec& spec);

}  // namespace echo_bench
