// Removing elements while walking: ryArray's deferred removals against std::vector.
//
// Every case starts from the same n pointers and removes the same ones. The array copies a
// shared source on its owning walk (the copy-on-write copy); the vectors copy the source by
// assignment, so both pay one copy of n pointers per iteration. Patterns:
//   every2   every second element     (n / 2 separate ranges)
//   every16  every sixteenth element  (n / 16 separate ranges)
//   front    the first half           (one range)
//
//   ./array_bench --benchmark_filter=... (build in Release)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/array.h"

namespace {

enum Pattern { kEvery2, kEvery16, kFront };

bool Removed(Pattern pattern, std::size_t i, std::size_t n) {
  switch (pattern) {
    case kEvery2: return i % 2 == 0;
    case kEvery16: return i % 16 == 0;
    case kFront: return i < n / 2;
  }
  return false;
}

int* Element(std::size_t i) { return reinterpret_cast<int*>((i + 1) * 16); }
std::size_t Index(const int* p) { return reinterpret_cast<std::uintptr_t>(p) / 16 - 1; }

void SetLabel(benchmark::State& state, Pattern pattern) {
  static const char* const names[] = {"every2", "every16", "front"};
  state.SetLabel(names[pattern]);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The walk visits every slot and removes the matching ones by index; the end of the walk
// applies them.
void ArrayWalkRemove(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto pattern = static_cast<Pattern>(state.range(1));
  ryArray<int*> source;
  for (std::size_t i = 0; i < n; ++i) source.Append(Element(i));
  ryArray<int*> array;
  for (auto _ : state) {
    array.Assign(source);
    {
      ryArray<int*>::OwningWalk walk(array);
      for (std::size_t i = 0; i < walk.size(); ++i) {
        if (Removed(pattern, Index(walk[i]), n)) walk.RemoveAt(i);
      }
    }
    benchmark::DoNotOptimize(array.Size());
  }
  SetLabel(state, pattern);
}

// The same through Remove(element) from inside a shared walk, as code called back from a walk
// does it: each removal searches from the start.
void ArrayWalkRemoveByValue(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto pattern = static_cast<Pattern>(state.range(1));
  ryArray<int*> source;
  for (std::size_t i = 0; i < n; ++i) source.Append(Element(i));
  ryArray<int*> array;
  for (auto _ : state) {
    array.Assign(source);
    array.Append(nullptr);  // a private copy, as the owning walk above makes
    array.Remove(nullptr);
    {
      ryArray<int*>::SharedWalk walk(array);
      for (int* p : walk) {
        if (Removed(pattern, Index(p), n)) array.Remove(p);
      }
    }
    benchmark::DoNotOptimize(array.Size());
  }
  SetLabel(state, pattern);
}

// The usual loop: erase while iterating.
void VectorEraseInLoop(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto pattern = static_cast<Pattern>(state.range(1));
  std::vector<int*> source;
  for (std::size_t i = 0; i < n; ++i) source.push_back(Element(i));
  std::vector<int*> v;
  for (auto _ : state) {
    v = source;
    for (auto it = v.begin(); it != v.end();) {
      it = Removed(pattern, Index(*it), n) ? v.erase(it) : it + 1;
    }
    benchmark::DoNotOptimize(v.data());
  }
  SetLabel(state, pattern);
}

// The same removals by value: each one searches from the start, as Remove does.
void VectorEraseFind(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto pattern = static_cast<Pattern>(state.range(1));
  std::vector<int*> source;
  for (std::size_t i = 0; i < n; ++i) source.push_back(Element(i));
  std::vector<int*> v;
  for (auto _ : state) {
    v = source;
    for (int* p : source) {
      if (Removed(pattern, Index(p), n)) v.erase(std::find(v.begin(), v.end(), p));
    }
    benchmark::DoNotOptimize(v.data());
  }
  SetLabel(state, pattern);
}

// The copies alone, to take out of the figures above: the array makes a new block each time
// (two locks set up, a pool user counted), the vector reuses its memory.
void ArrayCopyOnly(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  ryArray<int*> source;
  for (std::size_t i = 0; i < n; ++i) source.Append(Element(i));
  ryArray<int*> array;
  for (auto _ : state) {
    array.Assign(source);
    ryArray<int*>::OwningWalk walk(array);
    benchmark::DoNotOptimize(walk.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void VectorCopyOnly(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<int*> source;
  for (std::size_t i = 0; i < n; ++i) source.push_back(Element(i));
  std::vector<int*> v;
  for (auto _ : state) {
    v = source;
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The one-pass compaction, for reference: what a walk with no deferral could cost at best.
void VectorEraseIf(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto pattern = static_cast<Pattern>(state.range(1));
  std::vector<int*> source;
  for (std::size_t i = 0; i < n; ++i) source.push_back(Element(i));
  std::vector<int*> v;
  for (auto _ : state) {
    v = source;
    std::erase_if(v, [&](int* p) { return Removed(pattern, Index(p), n); });
    benchmark::DoNotOptimize(v.data());
  }
  SetLabel(state, pattern);
}

void Cases(benchmark::internal::Benchmark* b) {
  for (int n : {64, 1024, 16384}) {
    for (int pattern : {kEvery2, kEvery16, kFront}) b->Args({n, pattern});
  }
}

// Keeps the process's range-node pool from being cleared and refilled whenever the last array
// block of an iteration goes (a process normally has a long-lived holder).
ryRangePoolUser keepPool;

}  // namespace

BENCHMARK(ArrayWalkRemove)->Apply(Cases);
BENCHMARK(ArrayWalkRemoveByValue)->Apply(Cases);
BENCHMARK(VectorEraseInLoop)->Apply(Cases);
BENCHMARK(VectorEraseFind)->Apply(Cases);
BENCHMARK(VectorEraseIf)->Apply(Cases);
BENCHMARK(ArrayCopyOnly)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(VectorCopyOnly)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK_MAIN();
