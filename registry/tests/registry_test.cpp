// The registries as the process start-up leaves them, and the operations they offer while the
// process runs. What happens to them at exit is tested in a process of its own (exit_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/range_set.h"
#include "pal/event.h"
#include "pal/handle.h"
#include "registry/file_manager.h"
#include "registry/network.h"
#include "registry/pipe.h"
#include "registry/subscription.h"

// The globals themselves, to check that the instance pointers lead to them.
extern ryNetwork ryNetworkRegistry;
extern ryPipe::Impl::Lookup ryPipeLookup;
extern ryIO_FileManager ryFileManager;

namespace {

using ryPipe::Impl::Lookup;
using ryPipe::Impl::Network;

// Counts its destructions, so that a test sees how often it was released for good.
class Counted : public ryObject {
 public:
  explicit Counted(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
  ~Counted() override { destroyed_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<int>& destroyed_;
};

class CountedInner : public Network::Inner {
 public:
  explicit CountedInner(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
  ~CountedInner() override { destroyed_.fetch_add(1, std::memory_order_relaxed); }
  void Close() override { closed.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int> closed{0};

 private:
  std::atomic<int>& destroyed_;
};

TEST(RegistryStartup, InstancesPointAtTheGlobals) {
  EXPECT_EQ(ryNetwork::Instance(), &ryNetworkRegistry);
  EXPECT_EQ(Lookup::Instance(), &ryPipeLookup);
  EXPECT_EQ(ryIO_FileManager::Instance(), &ryFileManager);
}

TEST(RegistryStartup, ContainersStartEmpty) {
  ryNetwork& network = *ryNetwork::Instance();
  EXPECT_EQ(network.Held(), nullptr);
  EXPECT_TRUE(network.Text(0).IsNull());
  EXPECT_TRUE(network.Text(1).IsNull());
  for (int i = 0; i < 3; ++i) {
    // No block until first used: the registries make no range-set holder besides the lookup.
    EXPECT_EQ(network.Connections(i).Block(), nullptr) << "array " << i;
  }
  Lookup& lookup = *Lookup::Instance();
  EXPECT_EQ(lookup.JunctionTree().Size(), 0);
  EXPECT_EQ(lookup.ConnectionTree().Size(), 0);
  EXPECT_EQ(lookup.GetNetwork(), nullptr);
  ryIO_FileManager& files = *ryIO_FileManager::Instance();
  EXPECT_EQ(files.Files().Size(), 0);
  EXPECT_EQ(files.ByName().Size(), 0);
  EXPECT_EQ(files.ByName().Nodes().BatchCount(), 0);  // no record built until one is asked for
  EXPECT_EQ(ryPipeSubscriptions.BatchCount(), 0);
}

TEST(RegistryStartup, LookupHoldsTheRangeOfZeroAndCountsAsPoolUser) {
  const Lookup& lookup = *Lookup::Instance();
  const ryRangeSet& ranges = lookup.Ranges();
  EXPECT_EQ(ranges.Nodes(), 2);
  EXPECT_TRUE(ranges.IsSound());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  ranges.ForEachRange([&](std::uint32_t b, std::uint32_t e) { seen.emplace_back(b, e); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 0u);
  EXPECT_EQ(seen[0].second, 1u);
  EXPECT_TRUE(ranges.Contains(0));
  EXPECT_FALSE(ranges.Contains(1));
  // The lookup is the only range-set holder this test program has.
  EXPECT_EQ(ryRangePoolUsers.load(), 1);
}

TEST(RegistryStartup, LookupIdentifierIsARandomUuid) {
  const pal::GUID& id = Lookup::Instance()->Identifier();
  EXPECT_EQ(id.Data3 >> 12, 4) << "version 4";
  EXPECT_EQ(id.Data4[0] & 0xC0, 0x80) << "RFC 4122 variant";
  const auto* bytes = reinterpret_cast<const unsigned char*>(&id);
  int nonzero = 0;
  for (std::size_t i = 0; i < sizeof id; ++i) nonzero += bytes[i] != 0;
  EXPECT_GT(nonzero, 2) << "more than the version and variant bits are set";
}

TEST(RegistryStartup, FileEventIsUnnamedAutoResetAndClear) {
  const pal::HANDLE event = ryIO_FileManager::Instance()->FileEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(pal::WaitForSingleObject(event, 0), pal::WAIT_TIMEOUT) << "created not signalled";
  ASSERT_TRUE(pal::SetEvent(event));
  EXPECT_EQ(pal::WaitForSingleObject(event, 0), pal::WAIT_OBJECT_0);
  EXPECT_EQ(pal::WaitForSingleObject(event, 0), pal::WAIT_TIMEOUT) << "the wait reset it";
}

// ReleaseHeld and Hold on the process's ryNetwork; each case leaves nothing held.
TEST(NetworkHeld, ReleaseHeldWithNothingHeldDoesNothing) {
  ryNetwork& network = *ryNetwork::Instance();
  ASSERT_EQ(network.Held(), nullptr);
  network.ReleaseHeld();
  network.ReleaseHeld();
  EXPECT_EQ(network.Held(), nullptr);
}

TEST(NetworkHeld, ReleaseHeldTwiceReleasesOnce) {
  ryNetwork& network = *ryNetwork::Instance();
  std::atomic<int> destroyed{0};
  auto* object = new Counted(destroyed);
  network.Hold(object);
  object->Release();  // the registry's reference is now the only one
  EXPECT_EQ(network.Held(), object);
  EXPECT_EQ(destroyed.load(), 0);
  network.ReleaseHeld();
  EXPECT_EQ(network.Held(), nullptr);
  EXPECT_EQ(destroyed.load(), 1);
  network.ReleaseHeld();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(NetworkHeld, HoldingAnotherObjectReleasesTheFirstOnce) {
  ryNetwork& network = *ryNetwork::Instance();
  std::atomic<int> destroyed{0};
  auto* first = new Counted(destroyed);
  auto* second = new Counted(destroyed);
  network.Hold(first);
  first->Release();
  network.Hold(second);
  second->Release();
  EXPECT_EQ(destroyed.load(), 1) << "the first went when the second took its place";
  network.Hold(nullptr);
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_EQ(network.Held(), nullptr);
}

// The socket layer may call ReleaseHeld from whichever thread lets the last but one socket go;
// however many threads call it at once, the held object is released exactly once.
TEST(NetworkHeld, ConcurrentReleaseHeldReleasesOnce) {
  ryNetwork& network = *ryNetwork::Instance();
  constexpr int kRounds = 200;
  constexpr int kThreads = 4;
  std::atomic<int> destroyed{0};
  for (int round = 0; round < kRounds; ++round) {
    auto* object = new Counted(destroyed);
    network.Hold(object);
    object->Release();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ready.fetch_add(1, std::memory_order_acq_rel);
        while (ready.load(std::memory_order_acquire) < kThreads) {
        }
        network.ReleaseHeld();
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(destroyed.load(), round + 1) << "round " << round;
  }
  EXPECT_EQ(network.Held(), nullptr);
}

TEST(PipeNetwork, InnerIsReleasedOnceWhetherTakenOrNot) {
  std::atomic<int> destroyed{0};
  {
    auto* inner = new CountedInner(destroyed);
    auto* network = new Network(inner);
    inner->Release();  // the network's reference is the only one
    EXPECT_EQ(network->GetInner(), inner);
    network->Release();  // the network goes and lets its inner object go
    EXPECT_EQ(destroyed.load(), 1);
  }
  {
    auto* inner = new CountedInner(destroyed);
    auto* network = new Network(inner);
    inner->Release();
    Network::Inner* taken = network->TakeInner();
    EXPECT_EQ(taken, inner);
    EXPECT_EQ(network->GetInner(), nullptr);
    network->Release();
    EXPECT_EQ(destroyed.load(), 1) << "a taken inner object is the taker's to release";
    taken->Release();
    EXPECT_EQ(destroyed.load(), 2);
  }
}

TEST(PipeLookup, SetNetworkHoldsItsOwnReferenceAndReplacesWithoutClosing) {
  Lookup& lookup = *Lookup::Instance();
  std::atomic<int> innerDestroyed{0};
  std::atomic<int> networksDestroyed{0};
  struct CountedNetwork : Network {
    CountedNetwork(Inner* inner, std::atomic<int>& destroyed) : Network(inner), d(destroyed) {}
    ~CountedNetwork() override { d.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int>& d;
  };
  auto* inner = new CountedInner(innerDestroyed);
  inner->AddRef();  // keep one to look at after the network has gone
  auto* network = new CountedNetwork(inner, networksDestroyed);
  inner->Release();
  lookup.SetNetwork(network);
  network->Release();
  EXPECT_EQ(lookup.GetNetwork(), network);
  EXPECT_EQ(networksDestroyed.load(), 0);
  lookup.SetNetwork(nullptr);
  EXPECT_EQ(networksDestroyed.load(), 1);
  EXPECT_EQ(inner->closed.load(), 0) << "only the lookup's destruction tells the inner object";
  EXPECT_EQ(innerDestroyed.load(), 0);
  inner->Release();
  EXPECT_EQ(innerDestroyed.load(), 1);
}

// The key orders of the registries' trees: the trees are never filled by the framework, but
// their orders must be sound for any code that does.
TEST(RegistryKeys, FileNamesSortByTextWithNullAsEmpty) {
  using Order = ryKeyOrder<ryString>;
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0}, {nullptr, "", 0},     {"", "a", -1},       {"a", "b", -1},
      {"b", "a", 1},         {"ab", "a", 1},       {"same", "same", 0}, {"Z", "a", -1},
  };
  for (const Case& c : cases) {
    const ryString a(c.a), b(c.b);
    const int r = Order::Compare(a, b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
  }
}

TEST(RegistryKeys, FilesByNameTreeWalksInNameOrder) {
  // A tree of the file manager's type, filled from its own factory.
  ryIO_FileManager::FilesByName tree;
  const char* names[] = {"m.txt", "a.txt", "z.txt", "b.txt"};
  for (const char* name : names) {
    ryIO_OpenFile* record = tree.NewNode();
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(tree.Insert(record, ryString(name)));
    record->Release();
  }
  ryIO_OpenFile* duplicate = tree.NewNode();
  EXPECT_FALSE(tree.Insert(duplicate, ryString("a.txt")));
  duplicate->Release();
  std::vector<std::string> walked;
  for (ryIO_OpenFile* f = tree.First(); f != nullptr;) {
    walked.emplace_back(f->Key().c_str());
    ryIO_OpenFile* next = tree.Next(f);
    f->Release();
    f = next;
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"a.txt", "b.txt", "m.txt", "z.txt"}));
}

TEST(RegistryKeys, PipeAddressesSortByOwnerThenNumber) {
  ryUAddress a, b;
  a.owner.bytes[0] = 1;
  b.owner.bytes[0] = 2;
  a.number = 9;
  b.number = 1;
  EXPECT_LT(ryKeyOrder<ryUAddress>::Compare(a, b), 0) << "owner decides first";
  b.owner = a.owner;
  EXPECT_GT(ryKeyOrder<ryUAddress>::Compare(a, b), 0) << "then the number";
  b.number = 9;
  EXPECT_EQ(ryKeyOrder<ryUAddress>::Compare(a, b), 0);
  ryUnique u, v;
  v.bytes[15] = 1;
  EXPECT_LT(ryKeyOrder<ryUnique>::Compare(u, v), 0);
  EXPECT_EQ(ryKeyOrder<ryUnique>::Compare(u, u), 0);
}

}  // namespace
