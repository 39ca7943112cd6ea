// The timer store of a port's shard: a 4-ary heap of deadlines (timer_store.h).
#include "timer_store.h"

#include <climits>
#include <cstring>
#include <new>

namespace pal::detail {

namespace {

constexpr std::size_t kLine = 64;
// Slots before slots_[1] in the allocation, so that every group of four children (which starts
// at 4i + 1) begins a cache line: the root sits in the line's last 16 bytes.
constexpr std::size_t kLead = 3;

// Saturates instead of wrapping: a deadline past the clock's range is "never", less one (kNever
// itself stands for "nothing armed").
std::uint64_t AddSat(std::uint64_t a, std::uint64_t b) {
  return b >= TimerStore::kNever - 1 - a ? TimerStore::kNever - 1 : a + b;
}

}  // namespace

TimerStore::~TimerStore() {
  ::operator delete(storage_, std::align_val_t{kLine});
}

bool TimerStore::Reserve(std::size_t count) {
  if (count <= capacity_) return true;
  if (count > TimerNode::kNotArmed) return false;
  void* storage = ::operator new((count + kLead) * sizeof(Slot), std::align_val_t{kLine}, std::nothrow);
  if (storage == nullptr) return false;
  Slot* slots = static_cast<Slot*>(storage) + kLead;
  if (count_ != 0) std::memcpy(slots, slots_, count_ * sizeof(Slot));
  ::operator delete(storage_, std::align_val_t{kLine});
  storage_ = storage;
  slots_ = slots;
  capacity_ = count;
  return true;
}

void TimerStore::SiftUp(std::size_t i, Slot s) {
  while (i != 0) {
    std::size_t parent = (i - 1) / kArity;
    if (slots_[parent].dueUs <= s.dueUs) break;
    Place(i, slots_[parent]);
    i = parent;
  }
  Place(i, s);
}

void TimerStore::SiftDown(std::size_t i, Slot s) {
  for (;;) {
    std::size_t first = i * kArity + 1;
    if (first >= count_) break;
    std::size_t last = first + kArity < count_ ? first + kArity : count_;
    std::size_t least = first;
    for (std::size_t c = first + 1; c < last; ++c) {
      if (slots_[c].dueUs < slots_[least].dueUs) least = c;
    }
    if (s.dueUs <= slots_[least].dueUs) break;
    Place(i, slots_[least]);
    i = least;
  }
  Place(i, s);
}

void TimerStore::Settle(std::size_t i, Slot s) {
  if (i != 0 && s.dueUs < slots_[(i - 1) / kArity].dueUs) {
    SiftUp(i, s);
  } else {
    SiftDown(i, s);
  }
}

bool TimerStore::Arm(TimerNode& node, std::uint64_t dueUs, std::uint64_t periodUs) {
  if (dueUs == kNever) dueUs = kNever - 1;
  node.periodUs = periodUs;
  if (node.Armed()) {
    Settle(node.slot, Slot{dueUs, &node});
    return true;
  }
  if (count_ == capacity_ && !Reserve(capacity_ == 0 ? 64 : capacity_ * 2)) return false;
  ++count_;
  SiftUp(count_ - 1, Slot{dueUs, &node});
  return true;
}

bool TimerStore::Remove(TimerNode& node) {
  if (!node.Armed()) return false;
  std::size_t i = node.slot;
  node.slot = TimerNode::kNotArmed;
  --count_;
  if (i != count_) Settle(i, slots_[count_]);
  return true;
}

int TimerStore::WaitMs(std::uint64_t nowUs) const {
  std::uint64_t us = WaitUs(nowUs);
  if (us == kNever) return -1;
  std::uint64_t ms = us / 1000 + (us % 1000 != 0 ? 1 : 0);
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::uint64_t TimerStore::WaitUs(std::uint64_t nowUs) const {
  std::uint64_t due = NearestUs();
  if (due == kNever) return kNever;
  return due <= nowUs ? 0 : due - nowUs;
}

DueTimer TimerStore::TakeDue(std::uint64_t nowUs) {
  if (count_ == 0 || slots_[0].dueUs > nowUs) return {};
  TimerNode* node = slots_[0].node;
  DueTimer due{node, slots_[0].dueUs, 1};
  if (node->periodUs == 0) {
    Remove(*node);
    return due;
  }
  // The next point of the grid after now: every deadline up to now is one firing, taken at once.
  std::uint64_t missed = (nowUs - due.dueUs) / node->periodUs;
  due.firings = missed + 1;
  std::uint64_t step;
  if (__builtin_mul_overflow(due.firings, node->periodUs, &step)) step = kNever;
  SiftDown(0, Slot{AddSat(due.dueUs, step), node});
  return due;
}

}  // namespace pal::detail
