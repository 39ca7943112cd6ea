// Timers on the socket layer's worker loops: a heartbeat every 100 ms, and a deadline that is
// cancelled before it falls due and so never runs.
//   timer      prints "tick 1" to "tick 3", then "done"
#include <atomic>
#include <cstdio>

#include "net/timer.h"
#include "pal/event.h"

struct Heartbeat {
  std::atomic<int> ticks{0};
  pal::HANDLE third = pal::CreateEventA(nullptr, pal::TRUE, pal::FALSE, nullptr);

  // On a worker loop, never two at once; `firings` is above 1 only when the loops ran late.
  void Tick(pal::DWORD firings) {
    const int n = ticks += static_cast<int>(firings);
    if (n > 3) return;
    std::printf("tick %d\n", n);
    std::fflush(stdout);
    if (n == 3) pal::SetEvent(third);
  }
  void Deadline(pal::DWORD) { std::printf("the cancelled deadline ran\n"); }
};

int main() {
  Heartbeat beat;
  ryTimer heartbeat(ryHandler<pal::DWORD>::Member<&Heartbeat::Tick>(&beat));
  ryTimer deadline(ryHandler<pal::DWORD>::Member<&Heartbeat::Deadline>(&beat));
  deadline.Start(200);
  heartbeat.Start(100, 100);  // first at 100 ms, then every 100 ms on that grid
  if (!deadline.Cancel()) return 1;  // true: it will not run
  const bool ticked = pal::WaitForSingleObject(beat.third, 5000) == pal::WAIT_OBJECT_0;
  heartbeat.Close();  // no tick runs after this, so `beat` may go
  pal::CloseHandle(beat.third);
  std::printf("done\n");
  return ticked ? 0 : 1;
}
