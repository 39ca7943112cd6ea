// The state word of an event: one 32-bit futex word that holds the whole state, so that every
// change is one compare-exchange and a set never has to ask a second word whether somebody
// waits. Internal to the platform layer; used by events (unnamed words live in the object,
// named ones in a shared file) and by thread objects (their "ended" state).
//
// Bits:
//   bit 0       S  signalled
//   bits 1..15  W  waiters that have registered and are not yet released (at most 32767)
//   bits 16..31    auto-reset:   H, hand-offs: waiters released by a set but not yet awake
//                  manual-reset: G, generation, raised by every set that releases waiters
//
// Auto-reset: a set with W > 0 moves one waiter from W to H and wakes one sleeper; with W = 0
// it sets S. A registered waiter leaves by taking one H; a waiter that has not registered (a
// poll or the short spin before sleeping) can only take S. So a set releases exactly one
// waiter, two sets with two waiters release both, and a set with nobody waiting stays set.
// Invariant: S = 1 implies W = 0 (a wait that finds S takes it instead of registering).
//
// Manual-reset: a set turns S on and, when W > 0, clears W, raises G and wakes every sleeper.
// A registered waiter is released when G differs from the value it registered under, even if
// the event was reset again before it woke. G has 16 bits: a waiter that slept through exactly
// 65536 releasing sets would miss them; that needs 65536 other waiters to come and go while it
// is not scheduled, and is left alone.
//
// Memory order: every change is an RMW on this one word, so all of them fall into the word's
// single modification order and no Dekker-style fence pairing is needed: a set that reads W = 0
// in the same RMW that sets S cannot miss a waiter that registers, because that registration is
// an RMW on the same word and either comes before (the set sees W > 0 and wakes) or after (the
// registration sees S and takes it). Sets are release RMWs (also when nothing changes: the
// no-op store keeps the setter's earlier writes visible to the waiter that takes the signal);
// the RMW or load that releases a waiter is acquire. Registration itself publishes nothing and
// is relaxed.
#pragma once

#include <cstdint>

#include "pal/types.h"

namespace pal::detail::event_word {

inline constexpr std::uint32_t kSignalled = 1u;
inline constexpr std::uint32_t kWaiterOne = 1u << 1;
inline constexpr std::uint32_t kWaiterMask = 0x7FFFu << 1;
inline constexpr std::uint32_t kHighOne = 1u << 16;
inline constexpr std::uint32_t kMaxWaiters = 0x7FFFu;

inline constexpr std::uint32_t Waiters(std::uint32_t v) { return (v & kWaiterMask) >> 1; }
inline constexpr std::uint32_t High(std::uint32_t v) { return v >> 16; }

// The initial word of an event.
inline constexpr std::uint32_t Initial(bool signalled) { return signalled ? kSignalled : 0u; }

// `shared` selects process-shared futex operations (the word lives in a shared mapping);
// otherwise the cheaper process-private ones are used.
void Set(std::uint32_t* word, bool manual, bool shared);
void Reset(std::uint32_t* word);
DWORD Wait(std::uint32_t* word, bool manual, bool shared, DWORD milliseconds);

}  // namespace pal::detail::event_word
