// ryString construction and destruction of short texts against std::string, and formatting of
// the harness's rate line against snprintf into a std::string.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/string.h"

namespace {

// 12 characters fit std::string's own small buffer; 40 do not.
const char kTiny[] = "hello, world";
const char kShort[] = "a text of forty characters, give or take";

template <const char* Text>
void RyStringMake(benchmark::State& state) {
  for (auto _ : state) {
    ryString s(Text);
    // s dies at the end of each pass, so its destruction is timed too; handing out its pointer
    // keeps the compiler from dropping the string.
    benchmark::DoNotOptimize(s.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

template <const char* Text>
void StdStringMake(benchmark::State& state) {
  for (auto _ : state) {
    std::string s(Text);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// n changes on each pass, so the text does too, growing with n's digits: 47 characters at n = 1,
// 49 at n = 10.
void RyStringFormat(benchmark::State& state) {
  unsigned n = 0;
  for (auto _ : state) {
    ++n;
    ryString s = ryString::Format("Server:%01d\tClient%01d\tRate: %01u\tAmount: %01u\n", 1234567,
                                  1234600, n, n);
    benchmark::DoNotOptimize(s.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void StdStringFormat(benchmark::State& state) {
  unsigned n = 0;
  for (auto _ : state) {
    ++n;
    const char* format = "Server:%01d\tClient%01d\tRate: %01u\tAmount: %01u\n";
    // A null buffer of size 0 makes snprintf only measure; the length it returns leaves out the
    // terminator.
    const int length = std::snprintf(nullptr, 0, format, 1234567, 1234600, n, n);
    std::string s(static_cast<std::size_t>(length), '\0');
    // The extra 1 makes room for the terminator, which lands on the string's own; with size()
    // alone the final newline would be cut off.
    std::snprintf(s.data(), s.size() + 1, format, 1234567, 1234600, n, n);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The number in the name is the text's length; rates are taken from wall-clock time.
BENCHMARK(RyStringMake<kTiny>)->Name("RyStringMake/12")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(StdStringMake<kTiny>)->Name("StdStringMake/12")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(RyStringMake<kShort>)->Name("RyStringMake/40")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(StdStringMake<kShort>)->Name("StdStringMake/40")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(RyStringFormat)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(StdStringFormat)->Threads(1)->Threads(8)->UseRealTime();
