// ryRef: the owning holder of one reference on a counted object.
#include <gtest/gtest.h>

#include <concepts>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/object.h"
#include "core/ref.h"

namespace {

class Counted : public ryObject {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  // Counts instead of setting a flag, so a second destruction would show up as 2.
  ~Counted() override { ++*destroyed_; }

 private:
  // Not owned; the int must outlive the object, so tests declare it before their holders.
  int* destroyed_;
};

class Derived final : public Counted {
 public:
  using Counted::Counted;
};

// RefCount counts references beyond the first: 0 means one holder, and the object dies when that
// one goes.
TEST(Ref, AdoptTakesOverAndTheLastHolderDestroys) {
  int destroyed = 0;
  {
    ryRef<Counted> a = ryRef<Counted>::Adopt(new Counted(&destroyed));
    EXPECT_EQ(a->RefCount(), 0) << "adopting takes no extra reference";
    ryRef<Counted> b = a;  // copy: a second reference
    EXPECT_EQ(a->RefCount(), 1);
    ryRef<Counted> c = std::move(b);  // move: the same reference, b empty
    EXPECT_FALSE(b);
    EXPECT_EQ(c.Get(), a.Get());
    EXPECT_EQ(a->RefCount(), 1);
    c.Reset();
    EXPECT_EQ(a->RefCount(), 0);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

// Share leaves the creator's own reference in place, so the raw pointer stays valid after the
// inner scope and can still be adopted. Detach empties the holder without releasing, which is why
// Release has to be called by hand.
TEST(Ref, ShareAddsAReferenceAndDetachHandsItBack) {
  int destroyed = 0;
  Counted* raw = new Counted(&destroyed);
  {
    ryRef<Counted> shared = ryRef<Counted>::Share(raw);
    EXPECT_EQ(raw->RefCount(), 1);
  }
  EXPECT_EQ(raw->RefCount(), 0);
  ryRef<Counted> held = ryRef<Counted>::Adopt(raw);
  Counted* back = held.Detach();
  EXPECT_FALSE(held);
  EXPECT_EQ(back, raw);
  EXPECT_EQ(destroyed, 0);
  back->Release();
  EXPECT_EQ(destroyed, 1);
}

TEST(Ref, AssignmentReleasesTheOldObjectAndSurvivesSelfAssignment) {
  int destroyed = 0;
  auto a = ryMakeRef<Counted>(&destroyed);
  auto b = ryMakeRef<Counted>(&destroyed);
  ryRef<Counted>& alias = a;
  // The count is 0 here, so releasing the old object before taking the new reference would destroy
  // it.
  a = alias;  // self-assignment keeps the object
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(a->RefCount(), 0);
  // Both objects share one counter, so 1 means that only the first is gone; a and b now hold the
  // second.
  a = b;  // the first object's only reference goes
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(b->RefCount(), 1);
  a = nullptr;
  EXPECT_EQ(b->RefCount(), 0);
  EXPECT_TRUE(a == nullptr);
}

TEST(Ref, HolderOfADerivedClassConvertsToTheBase) {
  int destroyed = 0;
  {
    ryRef<Derived> derived = ryMakeRef<Derived>(&destroyed);
    ryRef<Counted> copied = derived;
    EXPECT_EQ(derived->RefCount(), 1);
    // The reference moves along with the pointer, so the count stays at 1. The last release may
    // come through the base holder, which works because the destructor is virtual.
    ryRef<ryObject> moved = std::move(derived);
    EXPECT_FALSE(derived);
    EXPECT_EQ(copied->RefCount(), 1);
  }
  EXPECT_EQ(destroyed, 1);
}

// The conversions between holders are those of the pointers they hold: a holder converts where
// the pointer does, and the type traits (and so overload resolution and generic code) say so.
class Unrelated : public ryObject {};
// A class with two ryObject bases: its pointer converts to no ryObject (ambiguous), so no
// holder of it converts to a holder of ryObject.
class TwoObjects : public Counted, public Unrelated {};

static_assert(std::is_nothrow_convertible_v<ryRef<Derived>, ryRef<Counted>>);
static_assert(std::is_nothrow_convertible_v<const ryRef<Derived>&, ryRef<ryObject>>);
static_assert(std::is_nothrow_convertible_v<ryRef<Counted>, ryRef<const Counted>>);
static_assert(!std::is_constructible_v<ryRef<Counted>, ryRef<Unrelated>>, "unrelated classes");
static_assert(!std::is_constructible_v<ryRef<Counted>, const ryRef<Unrelated>&>);
static_assert(!std::is_constructible_v<ryRef<Derived>, ryRef<Counted>>, "base to derived");
static_assert(!std::is_constructible_v<ryRef<Derived>, const ryRef<Counted>&>);
static_assert(!std::is_constructible_v<ryRef<Counted>, ryRef<const Counted>>, "dropping const");
static_assert(!std::is_constructible_v<ryRef<ryObject>, ryRef<TwoObjects>>, "ambiguous base");

// An overload set on holders of unrelated classes picks the one the pointer would pick (only
// declared: they are named in unevaluated calls).
struct Overloads {
  static int Pick(ryRef<Counted>);
  static char Pick(ryRef<Unrelated>);
};
template <class R>
concept PicksCounted = requires(R r) {
  { Overloads::Pick(std::move(r)) } -> std::same_as<int>;
};
static_assert(PicksCounted<ryRef<Derived>>, "Pick(ryRef<Derived>) is ambiguous");
static_assert(PicksCounted<const ryRef<Derived>&>, "Pick(const ryRef<Derived>&) is ambiguous");

// Holders compare where their pointers do, both ways round, and only there.
template <class A, class B>
concept Comparable = requires(const A& a, const B& b) {
  { a == b } -> std::same_as<bool>;
  { b == a } -> std::same_as<bool>;
  { a != b } -> std::same_as<bool>;
};
static_assert(Comparable<ryRef<Counted>, ryRef<Counted>>);
static_assert(Comparable<ryRef<Counted>, ryRef<Derived>>, "base == derived is ambiguous");
static_assert(Comparable<ryRef<ryObject>, ryRef<Derived>>);
static_assert(Comparable<ryRef<const Counted>, ryRef<Derived>>);
static_assert(!Comparable<ryRef<Counted>, ryRef<Unrelated>>);
static_assert(!Comparable<ryRef<ryObject>, ryRef<TwoObjects>>);

TEST(Ref, HoldersOfRelatedClassesCompareTheirPointersWithoutTakingAReference) {
  // Counts the releases that leave holders behind: a comparison made through a converted
  // temporary holder would take a reference and give it back, and show here.
  class Probe final : public Counted {
   public:
    using Counted::Counted;
    void OnRelease(int) override { ++releases; }
    int releases = 0;
  };
  int destroyed = 0;
  {
    ryRef<Probe> derived = ryMakeRef<Probe>(&destroyed);
    ryRef<Counted> base = derived;
    ryRef<Counted> other = ryMakeRef<Counted>(&destroyed);
    const int releasesBefore = derived->releases;
    EXPECT_TRUE(base == derived);
    EXPECT_TRUE(derived == base);
    EXPECT_FALSE(base != derived);
    EXPECT_TRUE(other != derived);
    EXPECT_FALSE(derived == other);
    EXPECT_EQ(derived->releases, releasesBefore) << "the comparison went through a holder";
    EXPECT_EQ(derived->RefCount(), 1);
    EXPECT_TRUE(ryRef<Counted>() == ryRef<Derived>()) << "two empty holders are equal";
    EXPECT_TRUE(ryRef<Probe>() != derived);
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(Ref, HolderComparesThroughThePointerConversionOfASecondBase) {
  // A class whose counted part is its second base, at another address than the object itself:
  // the comparison is made on the converted pointers, as T* == U* is.
  class Tagged {
   public:
    virtual ~Tagged() = default;
    int tag = 0;
  };
  class Mixed final : public Tagged, public Counted {
   public:
    using Counted::Counted;
  };
  int destroyed = 0;
  {
    auto mixed = ryMakeRef<Mixed>(&destroyed);
    ryRef<Counted> counted = mixed;
    ASSERT_NE(static_cast<const void*>(counted.Get()), static_cast<const void*>(mixed.Get()));
    EXPECT_TRUE(counted == mixed);
    EXPECT_TRUE(mixed == counted);
    EXPECT_FALSE(counted == ryRef<Mixed>());
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(Ref, CopiesOnManyThreadsDestroyTheObjectOnce) {
  int destroyed = 0;
  {
    auto shared = ryMakeRef<Counted>(&destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // Each thread gets a holder of its own (a copy made here) and copies it many times.
      threads.emplace_back([mine = shared] {
        for (int i = 0; i < 10000; ++i) {
          ryRef<Counted> copy = mine;
          ryRef<Counted> moved = std::move(copy);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // The captured copies must be gone once the threads are joined. The main thread then drops the
    // last reference, so a plain int is enough for the counter.
    EXPECT_EQ(shared->RefCount(), 0);
  }
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
