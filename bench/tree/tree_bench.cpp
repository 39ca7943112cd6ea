// Insert, find and remove of 100 000 address keys: the locked intrusive red-black tree against
// std::set of the same keys in the same order.
//
// The tree's members are made once, before timing, as an intrusive container's users make them;
// std::set allocates a node per insert, which is part of what it costs. The tree also takes its
// lock on every operation and Find hands out (and the caller gives back) a reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "core/tree.h"
#include "net/address.h"

namespace {

constexpr int kKeys = 100000;

class Peer : public ryNode<ryAddress, ryObject> {};
using Tree = ryBsp<ryAddress, Peer>;

// kKeys distinct addresses in random order, and a second random order to look them up in.
struct Keys {
  std::vector<ryAddress> insertOrder;
  std::vector<ryAddress> lookupOrder;

  Keys() {
    std::mt19937 random(7);
    std::set<ryAddress> unique;
    while (unique.size() < static_cast<std::size_t>(kKeys)) {
      ryAddress a;
      a.family = 2;
      a.address = static_cast<std::uint32_t>(random());
      a.port = static_cast<std::uint16_t>(random());
      if (unique.insert(a).second) insertOrder.push_back(a);
    }
    lookupOrder = insertOrder;
    std::shuffle(lookupOrder.begin(), lookupOrder.end(), random);
  }
};

const Keys& TheKeys() {
  static const Keys keys;
  return keys;
}

// Members kept alive by the benchmark's own reference.
struct Members {
  std::vector<Peer*> peers;
  Members() {
    for (int i = 0; i < kKeys; ++i) peers.push_back(new Peer());
  }
  ~Members() {
    for (Peer* p : peers) p->Release();
  }
};

void Fill(Tree& tree, const Members& m, const Keys& keys) {
  for (int i = 0; i < kKeys; ++i) tree.Insert(m.peers[static_cast<std::size_t>(i)], keys.insertOrder[static_cast<std::size_t>(i)]);
}

void BM_TreeInsert(benchmark::State& state) {
  const Keys& keys = TheKeys();
  Members m;
  Tree tree;
  for (auto _ : state) {
    Fill(tree, m, keys);
    state.PauseTiming();
    tree.Clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_SetInsert(benchmark::State& state) {
  const Keys& keys = TheKeys();
  std::set<ryAddress> set;
  for (auto _ : state) {
    for (const ryAddress& a : keys.insertOrder) set.insert(a);
    state.PauseTiming();
    set.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_TreeFind(benchmark::State& state) {
  const Keys& keys = TheKeys();
  Members m;
  Tree tree;
  Fill(tree, m, keys);
  for (auto _ : state) {
    for (const ryAddress& a : keys.lookupOrder) {
      Peer* p = tree.Find(a);
      benchmark::DoNotOptimize(p);
      p->Release();
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_SetFind(benchmark::State& state) {
  const Keys& keys = TheKeys();
  std::set<ryAddress> set(keys.insertOrder.begin(), keys.insertOrder.end());
  for (auto _ : state) {
    for (const ryAddress& a : keys.lookupOrder) {
      auto it = set.find(a);
      benchmark::DoNotOptimize(it);
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_TreeRemove(benchmark::State& state) {
  const Keys& keys = TheKeys();
  Members m;
  Tree tree;
  // Removal of members in hand, in lookup order, so that it does not follow insertion.
  std::vector<Peer*> order;
  for (auto _ : state) {
    state.PauseTiming();
    Fill(tree, m, keys);
    order.clear();
    for (const ryAddress& a : keys.lookupOrder) {
      Peer* p = tree.Find(a);
      order.push_back(p);
      p->Release();
    }
    state.ResumeTiming();
    for (Peer* p : order) tree.Remove(p);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_SetRemove(benchmark::State& state) {
  const Keys& keys = TheKeys();
  std::set<ryAddress> set;
  for (auto _ : state) {
    state.PauseTiming();
    set.insert(keys.insertOrder.begin(), keys.insertOrder.end());
    state.ResumeTiming();
    for (const ryAddress& a : keys.lookupOrder) set.erase(a);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// Removal by key on both sides: a Find, then the Remove of what it found.
void BM_TreeRemoveByKey(benchmark::State& state) {
  const Keys& keys = TheKeys();
  Members m;
  Tree tree;
  for (auto _ : state) {
    state.PauseTiming();
    Fill(tree, m, keys);
    state.ResumeTiming();
    for (const ryAddress& a : keys.lookupOrder) {
      Peer* p = tree.Find(a);
      tree.Remove(p);
      p->Release();
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// Removal of an element already in hand on both sides: the set's iterator, the tree's member.
void BM_SetRemoveByIterator(benchmark::State& state) {
  const Keys& keys = TheKeys();
  std::set<ryAddress> set;
  std::vector<std::set<ryAddress>::iterator> order;
  for (auto _ : state) {
    state.PauseTiming();
    set.insert(keys.insertOrder.begin(), keys.insertOrder.end());
    order.clear();
    for (const ryAddress& a : keys.lookupOrder) order.push_back(set.find(a));
    state.ResumeTiming();
    for (auto it : order) set.erase(it);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

}  // namespace

BENCHMARK(BM_TreeInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeRemove)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetRemoveByIterator)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeRemoveByKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetRemove)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
