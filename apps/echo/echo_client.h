// The echo load client on the socket layer: C connections, each sending N messages of S bytes
// and waiting for each echo, checking every byte that comes back and timing every round trip.
//
// A connection is a ryTCP that drives itself from its notifications: the connect carries the
// start of the first message, and each OnData that completes a piece sends the next one, so no
// thread of the program's own is busy while the messages run. Pieces go one at a time (a stream
// socket has one send in flight), each at most 1400 bytes, the first at most 1024 (what a
// connect carries).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ryecho {

struct ClientOptions {
  std::string address;  // dotted host:port
  int connections = 1;
  std::uint32_t messages = 1000;
  std::uint32_t size = 32;
  // The run fails when no byte has come back for this long.
  unsigned silenceMs = 10000;
};

struct ClientResult {
  bool ok = false;
  std::string error;  // the first failure, in a few words
  std::uint64_t messages = 0;
  double seconds = 0;
  double p50Us = 0, p99Us = 0;
};

ClientResult RunClient(const ClientOptions& options);

}  // namespace ryecho
