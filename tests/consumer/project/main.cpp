// A job on the framework's thread pool, waited for through its signal.
#include <atomic>
#include <cstdio>

#include "core/ref.h"
#include "pal/event.h"
#include "threadpool/thread_pool.h"

namespace {
std::atomic<int> ran{0};
void Job() { ran.store(1); }
}  // namespace

int main() {
  auto signal = ryRef<ryThreadPool::ThreadSignal>::Adopt(
      ryThreadPool::Instance()->Run(ryDelegate::Function(&Job)));
  if (!signal || pal::WaitForSingleObject(signal->Event(), 10000) != pal::WAIT_OBJECT_0) return 1;
  std::printf("job ran: %d\n", ran.load());
  return ran.load() == 1 ? 0 : 1;
}
