// The port's balancer: the rule is written in balancer.h.
#include "balancer.h"

namespace pal::detail {
namespace {

// Time from `since` to `now`, 0 when `since` is later (read racily from another thread).
std::uint64_t Since(std::uint64_t since, std::uint64_t now) { return now > since ? now - since : 0; }

}  // namespace

void Balancer::Enter(unsigned home, std::uint64_t now) {
  // Relaxed: only a hint to the other shards' threads (see HelpFor).
  Of(home).inGet.fetch_add(1, std::memory_order_relaxed);
  if (count_ > 1) Of(home).seenAt.store(now, std::memory_order_relaxed);
}

bool Balancer::Leave(unsigned home, std::uint64_t now) {
  // Stored before the count falls: a thread that sees it fallen (acquire, in HelpFor) sees when.
  if (count_ > 1) Of(home).seenAt.store(now, std::memory_order_relaxed);
  // Sequentially consistent, as are the sleeper's count and look: see the rule.
  return Of(home).inGet.fetch_sub(1, std::memory_order_seq_cst) == 1 && count_ > 1;
}

void Balancer::Sleeping() { sleepers_.fetch_add(1, std::memory_order_seq_cst); }

bool Balancer::Watching(unsigned home) {
  const bool watching =
      count_ > 1 && ((recruited_.load(std::memory_order_relaxed) && recruited_.exchange(false, std::memory_order_acquire)) ||
                     OthersUnattended(home));
  if (watching) watchers_.fetch_add(1, std::memory_order_seq_cst);
  return watching;
}

void Balancer::Awake(bool watching) {
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
  if (watching) watchers_.fetch_sub(1, std::memory_order_seq_cst);
}

bool Balancer::Recruit() {
  // A watcher already looks at every shard nobody waits on; with nobody asleep, every thread is
  // running and comes back to the port by itself.
  if (sleepers_.load(std::memory_order_seq_cst) == 0 || watchers_.load(std::memory_order_seq_cst) != 0) return false;
  // Stored only past the checks above: a loop leaves the port for every notification, and a
  // store each time would pass this cache line between the loops. Release: pairs with the
  // exchange in Watching.
  recruited_.store(true, std::memory_order_release);
  return true;
}

bool Balancer::OthersUnattended(unsigned home) const {
  for (unsigned i = 1; i < count_; ++i) {
    const Presence& p = Of((home + i) % count_);
    // Sequentially consistent, as the count of sleepers before it: see the rule.
    if (p.inGet.load(std::memory_order_seq_cst) == 0 && p.HasWork()) return true;
  }
  return false;
}

Balancer::Help Balancer::HelpFor(unsigned shard, std::uint64_t now, bool anyAway) const {
  const Presence& p = Of(shard);
  if (!p.HasWork()) return Help::None;
  // A shard that is merely between two completions keeps its work (and its caches).
  const bool stalled = Since(p.seenAt.load(std::memory_order_relaxed), now) >= kStallUs;
  if (p.inGet.load(std::memory_order_acquire) == 0) return anyAway || stalled ? Help::Away : Help::None;
  if (p.backlog.load(std::memory_order_relaxed) != 0) return stalled ? Help::Inside : Help::None;
  const bool mayLook = lookedAt_.load(std::memory_order_relaxed) != now / kStallUs;
  return SleptLong(shard, now) && mayLook ? Help::Inside : Help::None;
}

bool Balancer::SleptLong(unsigned shard, std::uint64_t now) const {
  const std::uint64_t at = Of(shard).sleptAt.load(std::memory_order_relaxed);
  return at != 0 && Since(at - 1, now) >= kStallUs;
}

bool Balancer::ClaimLook(std::uint64_t now) {
  const std::uint64_t slot = now / kStallUs;
  std::uint64_t last = lookedAt_.load(std::memory_order_relaxed);
  return last != slot && lookedAt_.compare_exchange_strong(last, slot, std::memory_order_relaxed);
}

bool Balancer::Attended() const {
  const bool watched = sleepers_.load() == 0 || watchers_.load() != 0 || recruited_.load();
  for (unsigned i = 0; i < count_ && count_ > 1; ++i) {
    if (!Attends(i) && Of(i).HasWork() && !watched) return false;
  }
  return true;
}

}  // namespace pal::detail
