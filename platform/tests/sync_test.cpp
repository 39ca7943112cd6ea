// Critical sections and interlocked lists.
#include "pal/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace pal;

// --- Critical sections ----------------------------------------------------------------------

// Whether another thread can take the section right now.
bool OtherThreadCanEnter(CRITICAL_SECTION& section) {
  bool entered = false;
  std::thread other([&] {
    entered = TryEnterCriticalSection(&section) == TRUE;
    if (entered) LeaveCriticalSection(&section);
  });
  other.join();
  return entered;
}

TEST(CriticalSection, IsReentrantAndHeldUntilLeftAsOftenAsEntered) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EXPECT_EQ(TryEnterCriticalSection(&section), TRUE);  // the holder enters again
  EXPECT_FALSE(OtherThreadCanEnter(section));
  LeaveCriticalSection(&section);
  EXPECT_FALSE(OtherThreadCanEnter(section));  // still held once
  LeaveCriticalSection(&section);
  EXPECT_TRUE(OtherThreadCanEnter(section));
  DeleteCriticalSection(&section);
}

TEST(CriticalSection, ExcludesOtherThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;  // plain on purpose: only the section protects it
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        EnterCriticalSection(&section);
        EnterCriticalSection(&section);  // nested entry on the way
        ++counter;
        LeaveCriticalSection(&section);
        LeaveCriticalSection(&section);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  DeleteCriticalSection(&section);
}

// --- Interlocked lists: one thread ----------------------------------------------------------

struct alignas(16) Head {
  SLIST_HEADER header;
  Head() { InitializeSListHead(&header); }
};

TEST(SList, PushPopAreLastInFirstOutAndReportThePreviousTop) {
  Head list;
  SLIST_ENTRY a{}, b{}, c{}, d{};
  EXPECT_EQ(InterlockedPopEntrySList(&list.header), nullptr);
  EXPECT_EQ(QueryDepthSList(&list.header), 0u);

  EXPECT_EQ(InterlockedPushEntrySList(&list.header, &a), nullptr);
  EXPECT_EQ(InterlockedPushEntrySList(&list.header, &b), &a);
  EXPECT_EQ(InterlockedPushEntrySList(&list.header, &c), &b);
  EXPECT_EQ(QueryDepthSList(&list.header), 3u);

  EXPECT_EQ(InterlockedPopEntrySList(&list.header), &c);
  EXPECT_EQ(InterlockedPopEntrySList(&list.header), &b);
  EXPECT_EQ(InterlockedPushEntrySList(&list.header, &d), &a);
  EXPECT_EQ(QueryDepthSList(&list.header), 2u);
  EXPECT_EQ(InterlockedPopEntrySList(&list.header), &d);
  EXPECT_EQ(InterlockedPopEntrySList(&list.header), &a);
  EXPECT_EQ(InterlockedPopEntrySList(&list.header), nullptr);
  EXPECT_EQ(QueryDepthSList(&list.header), 0u);
}

TEST(SList, FlushTakesTheWholeChainAndPushListAddsOne) {
  Head list;
  SLIST_ENTRY a{}, b{}, c{}, x{}, y{}, z{};
  EXPECT_EQ(InterlockedFlushSList(&list.header), nullptr);  // empty: nothing to take

  InterlockedPushEntrySList(&list.header, &a);
  InterlockedPushEntrySList(&list.header, &b);
  InterlockedPushEntrySList(&list.header, &c);
  SLIST_ENTRY* chain = InterlockedFlushSList(&list.header);
  EXPECT_EQ(QueryDepthSList(&list.header), 0u);
  EXPECT_EQ(InterlockedPopEntrySList(&list.header), nullptr);
  ASSERT_EQ(chain, &c);
  EXPECT_EQ(c.Next, &b);
  EXPECT_EQ(b.Next, &a);
  EXPECT_EQ(a.Next, nullptr);

  // A private chain x -> y -> z goes on top of a in one step, as pushing z, y, x would.
  InterlockedPushEntrySList(&list.header, &a);
  x.Next = &y;
  y.Next = &z;
  EXPECT_EQ(InterlockedPushListSListEx(&list.header, &x, &z, 3), &a);
  EXPECT_EQ(QueryDepthSList(&list.header), 4u);
  for (SLIST_ENTRY* expected : {&x, &y, &z, &a}) {
    EXPECT_EQ(InterlockedPopEntrySList(&list.header), expected);
  }
  EXPECT_EQ(InterlockedPopEntrySList(&list.header), nullptr);
}

TEST(SList, PopAndPushBackOfTheSameEntryNeverRestoresTheHeader) {
  // The defence against ABA: an entry popped and pushed back leaves the same top pointer and
  // depth, but the header as a whole must differ, or a stale pop would succeed.
  Head list;
  SLIST_ENTRY a{}, b{};
  InterlockedPushEntrySList(&list.header, &a);
  InterlockedPushEntrySList(&list.header, &b);
  const SLIST_HEADER before = list.header;
  InterlockedPushEntrySList(&list.header, InterlockedPopEntrySList(&list.header));
  EXPECT_EQ(list.header.first, before.first);
  EXPECT_EQ(list.header.depth, before.depth);
  EXPECT_NE(list.header.sequence, before.sequence);
}

TEST(SList, InitializeEmptiesAUsedList) {
  Head list;
  SLIST_ENTRY a{};
  InterlockedPushEntrySList(&list.header, &a);
  InitializeSListHead(&list.header);
  EXPECT_EQ(QueryDepthSList(&list.header), 0u);
  EXPECT_EQ(InterlockedPopEntrySList(&list.header), nullptr);
}

// --- Interlocked lists: many threads --------------------------------------------------------

// An entry with a mark that says who holds it: 0 while listed, the holder's number otherwise.
struct Node {
  SLIST_ENTRY link{};
  std::atomic<int> holder{0};
};
Node* NodeOf(SLIST_ENTRY* entry) { return reinterpret_cast<Node*>(entry); }

struct StressCase {
  const char* name;
  int entries;     // few entries against many threads make pops of recycled tops (ABA) common
  int threads;
  int batch;       // entries a thread tries to hold at once
  int iterations;  // per thread
};

void PrintTo(const StressCase& c, std::ostream* out) { *out << c.name; }

class SListStress : public testing::TestWithParam<StressCase> {};

// Every thread repeatedly pops up to `batch` entries, checks that nobody else holds them,
// and pushes them back in a different order; now and then it flushes the whole list and
// pushes it back as one chain. No entry may be handed out twice, and none may be lost.
TEST_P(SListStress, NoEntryIsLostOrHandedOutTwice) {
  const StressCase& c = GetParam();
  Head list;
  std::unique_ptr<Node[]> nodes(new Node[c.entries]);
  for (int i = 0; i < c.entries; ++i) InterlockedPushEntrySList(&list.header, &nodes[i].link);

  std::atomic<long> doubleHandouts{0};
  std::atomic<long> badChains{0};
  std::latch start(c.threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < c.threads; ++t) {
    threads.emplace_back([&, me = t + 1] {
      std::minstd_rand random(static_cast<unsigned>(me));
      std::vector<Node*> held;
      start.arrive_and_wait();
      for (int i = 0; i < c.iterations; ++i) {
        if (random() % 32 == 0) {
          // Take everything, claim it, and give it back as one chain.
          SLIST_ENTRY* first = InterlockedFlushSList(&list.header);
          if (first == nullptr) continue;
          SLIST_ENTRY* last = first;
          DWORD count = 0;
          for (SLIST_ENTRY* e = first; e != nullptr; e = e->Next) {
            if (NodeOf(e)->holder.exchange(me, std::memory_order_relaxed) != 0) ++doubleHandouts;
            if (++count > static_cast<DWORD>(c.entries)) {  // a cycle: the list is corrupt
              ++badChains;
              return;
            }
            last = e;
          }
          for (SLIST_ENTRY* e = first; e != nullptr; e = e->Next) {
            NodeOf(e)->holder.store(0, std::memory_order_relaxed);
          }
          InterlockedPushListSListEx(&list.header, first, last, count);
          continue;
        }
        const int want = 1 + static_cast<int>(random() % static_cast<unsigned>(c.batch));
        for (int k = 0; k < want; ++k) {
          SLIST_ENTRY* e = InterlockedPopEntrySList(&list.header);
          if (e == nullptr) break;
          Node* node = NodeOf(e);
          if (node->holder.exchange(me, std::memory_order_relaxed) != 0) ++doubleHandouts;
          held.push_back(node);
        }
        for (Node* node : held) {
          if (node->holder.load(std::memory_order_relaxed) != me) ++doubleHandouts;
        }
        // Back in an order other than the one popped, so that entries return to the top with
        // new successors: the pattern that fools a list without a sequence number.
        if (held.size() > 1) std::swap(held.front(), held[random() % held.size()]);
        for (Node* node : held) {
          node->holder.store(0, std::memory_order_relaxed);
          InterlockedPushEntrySList(&list.header, &node->link);
        }
        held.clear();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(doubleHandouts.load(), 0);
  EXPECT_EQ(badChains.load(), 0);
  EXPECT_EQ(QueryDepthSList(&list.header), static_cast<DWORD>(c.entries));
  std::set<Node*> seen;
  int walked = 0;
  for (SLIST_ENTRY* e = InterlockedFlushSList(&list.header); e != nullptr && walked <= c.entries;
       e = e->Next, ++walked) {
    seen.insert(NodeOf(e));
    EXPECT_EQ(NodeOf(e)->holder.load(), 0);
  }
  EXPECT_EQ(walked, c.entries);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.entries));
  for (Node* node : seen) {
    EXPECT_TRUE(node >= &nodes[0] && node < &nodes[0] + c.entries);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SListStress,
    testing::Values(StressCase{"FewEntriesManyThreads", 3, 8, 2, 20000},
                    StressCase{"MoreEntriesThanHolders", 64, 8, 4, 20000},
                    StressCase{"TwoThreadsOneEntryEach", 2, 2, 1, 50000}),
    [](const testing::TestParamInfo<StressCase>& info) { return std::string(info.param.name); });

}  // namespace
