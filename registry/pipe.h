// The pipe lookup: the process-wide registry of pipe junctions and pipe network connections,
// with the key types its trees sort by.
//
// Ownership: the one ryPipe::Impl::Lookup is a global built before main and destroyed at exit
// (core/startup_order.h); code reaches it through Instance(). Its two trees hold one reference
// on each member; it owns its range set's boundary nodes (cells of the process range-node pool,
// which it counts itself a user of for its whole life) and holds one counted reference on its
// network object, which in turn holds one on its inner object.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/lock.h"
#include "core/node.h"
#include "core/object.h"
#include "core/range_set.h"
#include "core/singleton.h"
#include "core/tree.h"
#include "pal/uuid.h"

// A 16-byte unique identifier as a tree key, ordered by its bytes.
struct ryUnique {
  unsigned char bytes[16] = {};

  static int Compare(const ryUnique& a, const ryUnique& b) noexcept {
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes);
  }
};

// A pipe address: the identifier of the process that owns the pipe and a number within it,
// ordered by identifier, then number.
struct ryUAddress {
  ryUnique owner;
  std::uint32_t number = 0;

  static int Compare(const ryUAddress& a, const ryUAddress& b) noexcept {
    if (const int c = ryUnique::Compare(a.owner, b.owner); c != 0) return c;
    if (a.number != b.number) return a.number < b.number ? -1 : 1;
    return 0;
  }
};

template <>
struct ryKeyOrder<ryUnique> {
  static int Compare(const ryUnique& a, const ryUnique& b) { return ryUnique::Compare(a, b); }
  static void Assign(ryUnique& to, const ryUnique& from) { to = from; }
};

template <>
struct ryKeyOrder<ryUAddress> {
  static int Compare(const ryUAddress& a, const ryUAddress& b) { return ryUAddress::Compare(a, b); }
  static void Assign(ryUAddress& to, const ryUAddress& from) { to = from; }
};

namespace ryPipe {

// A junction of pipes, keyed by its pipe address. What a junction does lies outside this
// framework; only the lookup's tree needs the type.
class Junction : public ryNode<ryUAddress, ryObject> {};

namespace Impl {

// The network side of the pipes: a reference-counted object that holds one counted reference
// on an inner object. The lookup that holds a network tells the inner object (Close) before it
// lets the network go.
class Network : public ryObject {
 public:
  // A connection of the pipe network, keyed by the peer's identifier; only the lookup's tree
  // needs the type.
  class Connection : public ryNode<ryUnique, ryObject> {};

  // The part of the network that must hear of the lookup's end before it is let go.
  class Inner : public ryObject {
   public:
    // Called once, by the destruction of the lookup that holds the network, before the
    // lookup releases this object.
    virtual void Close() = 0;
  };

  // Holds inner (a new reference is taken; null holds nothing).
  explicit Network(Inner* inner = nullptr) noexcept : inner_(inner) {
    if (inner != nullptr) inner->AddRef();
  }
  // Releases the inner object if it is still held.
  ~Network() override {
    if (Inner* inner = TakeInner()) inner->Release();
  }

  // Hands the held inner object and its reference to the caller, leaving none held.
  Inner* TakeInner() noexcept { return inner_.exchange(nullptr, std::memory_order_acq_rel); }
  // The held inner object, without a reference for the caller.
  Inner* GetInner() const noexcept { return inner_.load(std::memory_order_acquire); }

 private:
  // Exchanged so that only one taker gets the reference; acq_rel so that the taker sees the
  // object as the thread that stored it left it.
  std::atomic<Inner*> inner_;
};

class Lookup : public rySingleton<Lookup> {
 public:
  using Junctions = ryBsp<ryUAddress, Junction>;
  using Connections = ryBsp<ryUnique, Network::Connection>;

  // Publishes the instance, builds both trees empty, the lock, an empty range set, no network
  // object and a fresh identifier from UuidCreate; then counts itself among the range-node
  // pool's users and adds [0, 1) to its ranges (two boundary nodes: 0 opening, 1 closing).
  Lookup();
  // Tells and releases the network's inner object, releases the network object, gives the
  // range nodes back and stops counting itself a pool user (clearing the pool when it was the
  // last one); then the lock, the connections tree and the junctions tree go, and the instance
  // is cleared.
  ~Lookup() override;

  // Gives the lookup a reference on network to hold (a new one is taken; null holds nothing)
  // and releases the one held before, without telling its inner object.
  void SetNetwork(Network* network);
  // The held network object, without a reference for the caller.
  Network* GetNetwork() const noexcept { return network_.load(std::memory_order_acquire); }

  // For tests and diagnostics.
  const pal::GUID& Identifier() const noexcept { return id_; }
  const ryRangeSet& Ranges() const noexcept { return ranges_; }
  Junctions& JunctionTree() noexcept { return junctions_; }
  Connections& ConnectionTree() noexcept { return connections_; }

 private:
  Junctions junctions_;
  Connections connections_;
  ryCriticalSection lock_;
  ryRangeSet ranges_;  // empty until the constructor's last step
  // Exchanged so that only one taker releases it; acq_rel as for the inner object.
  std::atomic<Network*> network_{nullptr};
  pal::GUID id_{};
};

}  // namespace Impl
}  // namespace ryPipe
