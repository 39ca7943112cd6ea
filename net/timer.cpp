// The socket layer's timer (net/timer.h): a callback timer of the controller's completion port,
// whose callback runs on the worker loop that takes its firing.
#include "net/timer.h"

#include "net/controller.h"

ryTimer::ryTimer(ryHandler<pal::DWORD> onTimer) : onTimer_(onTimer) {
  rySocketController::AcquireLayer();  // throws as a socket's constructor does
  layer_ = true;
  rySocketController* const controller = rySocketController::Instance();
  if (controller != nullptr && controller->completionPort != nullptr) {
    timer_ = pal::CreatePortTimerCallback(controller->completionPort, &ryTimer::Fire, this);
  }
}

ryTimer::~ryTimer() { Close(); }

void ryTimer::Fire(void* context, pal::DWORD firings) {
  // Nothing of the timer is touched after the notification: it may close or destroy it.
  static_cast<ryTimer*>(context)->onTimer_(firings);
}

bool ryTimer::Start(pal::DWORD delayMs, pal::DWORD periodMs) {
  if (timer_ == nullptr) return false;
  return pal::SetPortTimer(timer_, pal::ULONGLONG{delayMs} * 1000u, pal::ULONGLONG{periodMs} * 1000u) != pal::FALSE;
}

bool ryTimer::Cancel() { return timer_ != nullptr && pal::CancelPortTimer(timer_) != pal::FALSE; }

void ryTimer::Close() {
  if (pal::PPORT_TIMER timer = timer_) {
    timer_ = nullptr;
    pal::CancelPortTimer(timer);
    pal::WaitPortTimerCallbacks(timer);
    pal::ClosePortTimer(timer);
  }
  if (layer_) {
    layer_ = false;
    rySocketController::ReleaseLayer();
  }
}
