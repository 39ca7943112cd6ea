// Reference counts, intrusive lists, pooled objects and their factories, singletons.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "core/factory.h"
#include "core/link.h"
#include "core/object.h"
#include "core/singleton.h"

// Several list tests use members on the stack that keep an extra reference of their own, so no
// Release ever reaches the delete; GCC's optimiser cannot prove that and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

namespace {

// Counts its own destruction.
class Tracked : public ryItem<ryObject> {
 public:
  explicit Tracked(int* destroyed = nullptr) : destroyed_(destroyed) {}
  ~Tracked() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }

 private:
  int* destroyed_;
};

using List = ryLink<Tracked, ryObject>;

std::vector<Tracked*> Members(List& list) {
  std::vector<Tracked*> out;
  list.Lock();
  for (Tracked* t = list.Head(); t != nullptr; t = List::Next(t)) out.push_back(t);
  list.Unlock();
  return out;
}

TEST(ObjectRelease, LastReleaseDestroysAndReportsMinusOne) {
  int destroyed = 0;
  auto* object = new Tracked(&destroyed);
  EXPECT_EQ(object->RefCount(), 0);
  object->AddRef();
  EXPECT_EQ(object->Release(), 0);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(object->Release(), -1);
  EXPECT_EQ(destroyed, 1);
}

TEST(ObjectRelease, ConcurrentLastReleasesDestroyExactlyOnce) {
  // Two holders letting go at the same moment must neither leak the object nor free it twice.
  constexpr int kRounds = 20000;
  std::atomic<int> destroyed{0};
  struct Counted : ryObject {
    explicit Counted(std::atomic<int>& d) : d_(d) {}
    ~Counted() override { d_.fetch_add(1); }
    std::atomic<int>& d_;
  };
  std::vector<Counted*> objects(kRounds);
  for (auto& o : objects) {
    o = new Counted(destroyed);
    o->AddRef();
  }
  auto releaseAll = [&] {
    for (auto* o : objects) o->Release();
  };
  std::thread a(releaseAll), b(releaseAll);
  a.join();
  b.join();
  EXPECT_EQ(destroyed.load(), kRounds);
}

TEST(Link, AddingOperationsTakeOneReferenceAndKeepOrder) {
  List list;
  Tracked a, b, c, d, e;
  a.AddRef();  // keep the stack objects alive whatever the list does
  b.AddRef();
  c.AddRef();
  d.AddRef();
  e.AddRef();
  list.Prepend(&b);  // onto the empty list: head and tail
  EXPECT_EQ(list.Head(), &b);
  EXPECT_EQ(list.Tail(), &b);
  list.Append(&d);
  list.Prepend(&a);
  list.InsertAfter(&b, &c);
  list.InsertBefore(&a, &e);
  EXPECT_EQ(Members(list), (std::vector<Tracked*>{&e, &a, &b, &c, &d}));
  EXPECT_EQ(list.Size(), 5);
  for (Tracked* t : {&a, &b, &c, &d, &e}) EXPECT_EQ(t->RefCount(), 2);

  list.Append(&a);  // already a member: nothing changes
  EXPECT_EQ(list.Size(), 5);
  EXPECT_EQ(a.RefCount(), 2);

  EXPECT_TRUE(list.Remove(&a));
  EXPECT_EQ(a.RefCount(), 1);
  EXPECT_EQ(Members(list), (std::vector<Tracked*>{&e, &b, &c, &d}));
  EXPECT_FALSE(list.Remove(&a));
  list.Clear();
  EXPECT_EQ(list.Size(), 0);
  EXPECT_EQ(list.Head(), nullptr);
  for (Tracked* t : {&a, &b, &c, &d, &e}) EXPECT_EQ(t->RefCount(), 1);
}

TEST(Link, MembersOfAnotherListAreRefused) {
  List first, second;
  Tracked a, b, outsider;
  for (Tracked* t : {&a, &b, &outsider}) t->AddRef();
  first.Append(&a);
  second.Append(&b);

  second.Append(&a);               // a belongs to first
  second.InsertAfter(&b, &a);      // likewise
  first.InsertAfter(&b, &outsider);   // where is a member of the other list
  first.InsertBefore(&outsider, &b);  // where is in no list
  EXPECT_EQ(Members(first), (std::vector<Tracked*>{&a}));
  EXPECT_EQ(Members(second), (std::vector<Tracked*>{&b}));
  EXPECT_EQ(a.RefCount(), 2);
  EXPECT_EQ(b.RefCount(), 2);
  EXPECT_EQ(outsider.RefCount(), 1);
  EXPECT_FALSE(second.Remove(&a));
  EXPECT_EQ(a.Owner(), &first);
}

TEST(Link, ClearDestroysMembersWithoutOtherHolders) {
  int destroyed = 0;
  {
    List list;
    for (int i = 0; i < 3; ++i) {
      auto* t = new Tracked(&destroyed);
      list.Append(t);
      t->Release();  // the list's reference is now the only one
    }
    auto* only = new Tracked(&destroyed);
    List single;
    single.Append(only);
    only->Release();
    single.Remove(only);  // the only member: head and tail go null
    EXPECT_EQ(single.Head(), nullptr);
    EXPECT_EQ(single.Tail(), nullptr);
    EXPECT_EQ(destroyed, 1);
    list.Clear();
    EXPECT_EQ(destroyed, 4);
    EXPECT_EQ(list.Size(), 0);
  }
}

TEST(Link, ClearSurvivesAMemberWhoseDestructorRemovesAnother) {
  // The first member's destructor takes the second out of the list (and so destroys it) while
  // Clear is under way: Clear must not step on to the member that is gone.
  class Unhooker : public Tracked {
   public:
    Unhooker(List& list, Tracked* victim, int* destroyed)
        : Tracked(destroyed), list_(list), victim_(victim) {}
    ~Unhooker() override { list_.Remove(victim_); }

   private:
    List& list_;
    Tracked* victim_;
  };
  int destroyed = 0;
  List list;
  auto* victim = new Tracked(&destroyed);
  auto* last = new Tracked(&destroyed);
  auto* first = new Unhooker(list, victim, &destroyed);
  for (Tracked* t : {static_cast<Tracked*>(first), victim, last}) {
    list.Append(t);
    t->Release();  // the list's reference is the only one
  }
  list.Clear();
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(list.Size(), 0);
  EXPECT_EQ(list.Head(), nullptr);
}

TEST(Link, UnlinkPassesTheReferenceAndAdoptKeepsIt) {
  List list;
  Tracked a, b;
  a.AddRef();
  b.AddRef();
  list.Append(&a);
  list.Lock();
  EXPECT_TRUE(list.UnlinkLocked(&a));
  list.Unlock();
  EXPECT_EQ(a.RefCount(), 2);  // the caller now owns the list's reference
  EXPECT_EQ(a.Owner(), nullptr);
  list.AdoptAfter(nullptr, &a);  // empty list: a becomes the only member, no new reference
  list.AdoptAfter(&a, &b);
  EXPECT_EQ(Members(list), (std::vector<Tracked*>{&a, &b}));
  EXPECT_EQ(a.RefCount(), 2);
  EXPECT_EQ(b.RefCount(), 1);
  list.Lock();
  list.UnlinkLocked(&a);
  list.UnlinkLocked(&b);
  list.Unlock();
  a.Release();  // the reference adopted from the first unlink
}

TEST(Link, ItemDestroyedInAListLeavesIt) {
  List list;
  {
    Tracked t;
    list.Append(&t);  // count 1: the creator and the list
    EXPECT_EQ(list.Size(), 1);
  }
  EXPECT_EQ(list.Size(), 0);
  EXPECT_EQ(list.Head(), nullptr);
}

TEST(Link, ConcurrentClaimsAndRemovalsKeepEveryItemInOneList) {
  // Threads move shared items between two lists at once; an item must never end up linked in
  // both, and the counts must balance.
  constexpr int kItems = 64;
  constexpr int kRounds = 2000;
  List lists[2];
  std::vector<Tracked> items(kItems);
  for (auto& item : items) item.AddRef();
  auto mover = [&](int seed) {
    unsigned x = static_cast<unsigned>(seed) * 2654435761u + 1;
    for (int r = 0; r < kRounds; ++r) {
      x = x * 1664525u + 1013904223u;
      Tracked& item = items[(x >> 8) % kItems];
      List& target = lists[(x >> 20) & 1];
      if ((x >> 24) & 1) target.Append(&item); else target.Remove(&item);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(mover, i);
  for (auto& t : threads) t.join();
  const auto in0 = Members(lists[0]);
  const auto in1 = Members(lists[1]);
  EXPECT_EQ(static_cast<int>(in0.size()), lists[0].Size());
  EXPECT_EQ(static_cast<int>(in1.size()), lists[1].Size());
  for (auto& item : items) {
    const bool a = std::count(in0.begin(), in0.end(), &item) == 1;
    const bool b = std::count(in1.begin(), in1.end(), &item) == 1;
    EXPECT_FALSE(a && b);
    EXPECT_EQ(item.RefCount(), (a || b) ? 2 : 1);
  }
  lists[0].Clear();
  lists[1].Clear();
}

TEST(Link, RemoveNeverTakesAnItemOutOfAnotherList) {
  // One thread removes the item from L1 while another moves it L1 -> L2 -> back. A Remove on L1
  // that checked the owner and then detached without L1's lock could find the item moved to L2
  // in between and take it out of L2 instead (and report success for L1).
  constexpr int kRounds = 200000;
  constexpr auto kTimeLimit = std::chrono::seconds(4);
  List l1, l2;
  Tracked item;
  item.AddRef();  // the test's own reference: nothing here ever destroys the item
  std::atomic<bool> done{false};
  std::atomic<int> stolenFromL2{0};
  std::atomic<int> removedByOther{0};
  std::thread remover([&] {
    while (!done.load(std::memory_order_relaxed)) {
      if (l1.Remove(&item)) removedByOther.fetch_add(1, std::memory_order_relaxed);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  for (int r = 0; r < kRounds && std::chrono::steady_clock::now() < deadline; ++r) {
    l1.Append(&item);
    if (!l1.Remove(&item)) continue;  // the remover took it first
    l2.Append(&item);
    // Nobody but this thread touches L2: the item must still be there.
    if (!l2.Remove(&item)) stolenFromL2.fetch_add(1, std::memory_order_relaxed);
  }
  // On a machine too busy for the remover to win a round, it still takes one item left for it.
  if (removedByOther.load() == 0) {
    l1.Append(&item);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (removedByOther.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  }
  done.store(true);
  remover.join();
  EXPECT_EQ(stolenFromL2.load(), 0);
  EXPECT_GT(removedByOther.load(), 0);
  EXPECT_EQ(l1.Size(), 0);
  EXPECT_EQ(l2.Size(), 0);
  EXPECT_EQ(item.RefCount(), 1);
  EXPECT_EQ(item.Owner(), nullptr);
}

// A pooled object that records its lifecycle.
struct Events {
  std::vector<int> destroyed;  // ids in destruction order
};
Events* g_events = nullptr;

class Pooled : public ryFObject {
 public:
  Pooled() : id_(next_id_++) {}
  ~Pooled() override {
    if (g_events != nullptr) g_events->destroyed.push_back(id_);
  }
  void Reset() override { resets_.fetch_add(1, std::memory_order_relaxed); }
  int Id() const { return id_; }
  int Resets() const { return resets_.load(); }
  static inline int next_id_ = 0;

 private:
  int id_;
  std::atomic<int> resets_{0};
};

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { Pooled::next_id_ = 0; }
};

TEST_F(FactoryTest, HandsOutInIndexOrderAndReusesTheLastReturned) {
  ryFManager<Pooled, 4> factory;
  Pooled* first = factory.Get();
  Pooled* second = factory.Get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(factory.BatchCount(), 1);
  EXPECT_EQ(first->Id(), 0);
  EXPECT_EQ(second->Id(), 1);
  EXPECT_EQ(first->RefCount(), 1);
  EXPECT_EQ(first->Factory(), &factory.FreeList());
  EXPECT_EQ(first->Resets(), 1);  // at hand-out

  EXPECT_EQ(first->Release(), 1);  // back in the free list with its count
  EXPECT_EQ(first->Resets(), 2);   // and at return
  EXPECT_EQ(factory.FreeList().Head(), first);
  EXPECT_EQ(first->Factory(), nullptr);
  EXPECT_EQ(factory.Get(), first);
  first->Release();
  second->Release();
}

TEST_F(FactoryTest, ExtraReferenceDefersTheReturn) {
  ryFManager<Pooled, 4> factory;
  Pooled* p = factory.Get();
  p->AddRef();
  const int freeBefore = factory.FreeCount();
  EXPECT_EQ(p->Release(), 1);
  EXPECT_EQ(factory.FreeCount(), freeBefore);
  EXPECT_EQ(p->Release(), 1);
  EXPECT_EQ(factory.FreeCount(), freeBefore + 1);
}

TEST_F(FactoryTest, GrowsByOneBatchPastN) {
  ryFManager<Pooled, 8> factory;
  std::vector<Pooled*> held;
  for (int i = 0; i < 8; ++i) held.push_back(factory.Get());
  EXPECT_EQ(factory.BatchCount(), 1);
  EXPECT_EQ(factory.FreeCount(), 0);
  held.push_back(factory.Get());  // N + 1
  EXPECT_EQ(factory.BatchCount(), 2);
  EXPECT_EQ(held.back()->Id(), 8);
  for (Pooled* p : held) p->Release();
  EXPECT_EQ(factory.FreeCount(), 16);
}

TEST_F(FactoryTest, DestructionGoesByBatchThenLastItemFirst) {
  Events events;
  g_events = &events;
  {
    ryFManager<Pooled, 3> factory;
    std::vector<Pooled*> held;
    for (int i = 0; i < 4; ++i) held.push_back(factory.Get());
    for (Pooled* p : held) p->Release();
  }
  g_events = nullptr;
  EXPECT_EQ(events.destroyed, (std::vector<int>{2, 1, 0, 5, 4, 3}));
}

TEST_F(FactoryTest, ConcurrentLastReleasesReturnTheObjectExactlyOnce) {
  // Two users let go of a pooled object at the same moment: it must go back once, never be lost
  // and never be linked twice.
  ryFManager<Pooled, 64> factory;
  constexpr int kRounds = 3000;
  std::barrier sync(2);
  std::atomic<Pooled*> shared{nullptr};
  std::thread other([&] {
    for (int r = 0; r < kRounds; ++r) {
      sync.arrive_and_wait();
      shared.load()->Release();
      sync.arrive_and_wait();
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    Pooled* p = factory.Get();
    ASSERT_NE(p, nullptr);
    p->AddRef();  // a second user
    shared.store(p);
    sync.arrive_and_wait();
    p->Release();
    sync.arrive_and_wait();
    ASSERT_EQ(p->RefCount(), 1);
    ASSERT_EQ(p->Owner(), &factory.FreeList());
    ASSERT_EQ(factory.FreeCount(), 64);
  }
  other.join();
}

TEST_F(FactoryTest, ManyThreadsGettingAndReleasing) {
  ryFManager<Pooled, 16> factory;
  std::vector<std::thread> threads;
  std::atomic<int> inUse[64] = {};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < 3000; ++r) {
        Pooled* p = factory.Get();
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(inUse[p->Id()].fetch_add(1), 0) << "handed out twice";
        inUse[p->Id()].fetch_sub(1);
        p->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(factory.FreeCount(), 16 * factory.BatchCount());
  EXPECT_LE(factory.BatchCount(), 1);  // never more than 6 in use: one batch serves
}

class Service : public rySingleton<Service> {};

TEST(Singleton, InstanceIsPublishedForItsLifetime) {
  EXPECT_EQ(Service::Instance(), nullptr);
  {
    Service service;
    EXPECT_EQ(Service::Instance(), &service);
  }
  EXPECT_EQ(Service::Instance(), nullptr);
}

}  // namespace
