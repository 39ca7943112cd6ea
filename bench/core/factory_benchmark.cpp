// Factory Get + Release against new/delete of the same pooled object.
#include <benchmark/benchmark.h>

#include "core/factory.h"

namespace {

class Item : public ryFObject {
 public:
  int value = 0;
};

ryFManager<Item, 64> factory;

void FactoryGetRelease(benchmark::State& state) {
  for (auto _ : state) {
    Item* item = factory.Get();
    benchmark::DoNotOptimize(item);
    item->Release();  // back to the factory's free list
  }
  state.SetItemsProcessed(state.iterations());
}

void ItemNewDelete(benchmark::State& state) {
  for (auto _ : state) {
    auto* item = new Item;
    benchmark::DoNotOptimize(item);
    delete item;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(FactoryGetRelease)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(ItemNewDelete)->Threads(1)->Threads(8)->UseRealTime();
