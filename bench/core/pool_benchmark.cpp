// Block pool Pop + Push against malloc/free and new/delete of a record of the same size, on one
// thread and on eight threads that share the pool.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/block_pool.h"

namespace {

struct Record {
  unsigned char bytes[256];  // the string pool's block size
};

ryBlockPool<Record, 256> pool;

constexpr int kBatch = 32;

void PoolPopPush(benchmark::State& state) {
  for (auto _ : state) {
    Record* record = pool.Pop();
    benchmark::DoNotOptimize(record);
    pool.Push(record);
  }
  state.SetItemsProcessed(state.iterations());
}

void MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* record = std::malloc(sizeof(Record));
    benchmark::DoNotOptimize(record);
    std::free(record);
  }
  state.SetItemsProcessed(state.iterations());
}

void NewDelete(benchmark::State& state) {
  for (auto _ : state) {
    auto* record = new Record;
    benchmark::DoNotOptimize(record);
    delete record;
  }
  state.SetItemsProcessed(state.iterations());
}

// Holding several records at once: the list is walked deeper and the heap cannot hand back
// the block it just got.
void PoolBatch(benchmark::State& state) {
  Record* held[kBatch];
  for (auto _ : state) {
    for (auto& record : held) record = pool.Pop();
    benchmark::DoNotOptimize(held);
    for (auto* record : held) pool.Push(record);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void MallocBatch(benchmark::State& state) {
  void* held[kBatch];
  for (auto _ : state) {
    for (auto& record : held) record = std::malloc(sizeof(Record));
    benchmark::DoNotOptimize(held);
    for (auto* record : held) std::free(record);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(PoolPopPush)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(MallocFree)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(NewDelete)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(PoolBatch)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(MallocBatch)->Threads(1)->Threads(8)->UseRealTime();
