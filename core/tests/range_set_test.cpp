// Range sets: merging, taking the lowest range, shifting, clearing, and a reference model.
#include "core/range_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Range = std::pair<std::uint32_t, std::uint32_t>;
using Ranges = std::vector<Range>;

// Keeps the order in which ForEachRange visits, without sorting, so comparing the result with a
// sorted list also checks that the set walks upwards.
Ranges Read(const ryRangeSet& set) {
  Ranges out;
  set.ForEachRange([&](std::uint32_t a, std::uint32_t b) { out.emplace_back(a, b); });
  return out;
}

// The same set kept as a sorted list of disjoint, non-touching ranges.
struct Model {
  // Half-open ranges, the end excluded, in ascending order, so front() is the range TakeFirst must
  // return.
  Ranges ranges;

  // Widens a and b over whatever the new range meets, keeps the rest, then sorts. One pass is
  // enough because the old ranges don't touch each other, so absorbing one can't reach a range
  // already kept. With {10,20} and {30,40}, adding 20 to 30 grows to 10..30, then to 10..40.
  void Add(std::uint32_t a, std::uint32_t b) {
    if (b < a) std::swap(a, b);
    if (a == b) return;
    Ranges out;
    for (const Range& r : ranges) {
      if (r.second < a || r.first > b) {
        out.push_back(r);  // neither overlaps nor touches
      } else {
        a = std::min(a, r.first);
        b = std::max(b, r.second);
      }
    }
    out.emplace_back(a, b);
    std::sort(out.begin(), out.end());
    ranges = out;
  }
  // Moves each boundary on its own, so a range with from inside it gets shorter. Nothing here
  // guards against wrapping below zero or running into a lower boundary; the caller must pick an
  // amount that fits.
  void Shift(std::uint32_t from, std::uint32_t amount) {
    for (Range& r : ranges) {
      if (r.first >= from) r.first -= amount;
      if (r.second >= from) r.second -= amount;
    }
  }
  bool Contains(std::uint32_t v) const {
    for (const Range& r : ranges) {
      if (r.first <= v && v < r.second) return true;
    }
    return false;
  }
  // Lists starts and ends in strictly ascending order, since the ranges are sorted and have gaps
  // between them. The binary search in the random test depends on this.
  std::vector<std::uint32_t> Keys() const {
    std::vector<std::uint32_t> keys;
    for (const Range& r : ranges) {
      keys.push_back(r.first);
      keys.push_back(r.second);
    }
    return keys;
  }
};

// Counts the test among the pool's users, as every holder of a set must be.
class RangeSetTest : public ::testing::Test {
 protected:
  // A fixture member outlives the test body, so sets local to a test are destroyed while this user
  // is still counted.
  ryRangePoolUser user_;
};

struct AddCase {
  const char* name;
  // Must be sorted with gaps between ranges, because the test reads the set back and compares it
  // with this list before the addition.
  Ranges before;
  Range added;  // as passed to Add: may be reversed
  Ranges after;
};
// The test list shows a case by its name, not by its bytes.
void PrintTo(const AddCase& c, std::ostream* out) { *out << c.name; }

const AddCase kAddCases[] = {
    {"into an empty set", {}, {3, 7}, {{3, 7}}},
    {"reversed bounds are swapped", {}, {7, 3}, {{3, 7}}},
    {"an empty range adds nothing", {{10, 20}}, {5, 5}, {{10, 20}}},
    {"an empty range on an empty set adds nothing", {}, {5, 5}, {}},
    {"an empty range at an end adds nothing", {{10, 20}}, {20, 20}, {{10, 20}}},
    {"apart below", {{10, 20}}, {2, 8}, {{2, 8}, {10, 20}}},
    {"apart above", {{10, 20}}, {22, 30}, {{10, 20}, {22, 30}}},
    {"touching from below", {{10, 20}}, {5, 10}, {{5, 20}}},
    {"touching from above", {{10, 20}}, {20, 25}, {{10, 25}}},
    {"overlapping the start", {{10, 20}}, {5, 15}, {{5, 20}}},
    {"overlapping the end", {{10, 20}}, {15, 25}, {{10, 25}}},
    {"inside", {{10, 20}}, {12, 15}, {{10, 20}}},
    {"equal", {{10, 20}}, {10, 20}, {{10, 20}}},
    {"containing", {{10, 20}}, {5, 25}, {{5, 25}}},
    {"containing several", {{10, 20}, {30, 40}, {50, 60}}, {5, 55}, {{5, 60}}},
    {"filling a gap exactly", {{10, 20}, {30, 40}}, {20, 30}, {{10, 40}}},
    {"inside a gap", {{10, 20}, {30, 40}}, {22, 28}, {{10, 20}, {22, 28}, {30, 40}}},
    {"touching the next start only", {{10, 20}, {30, 40}}, {25, 30}, {{10, 20}, {25, 40}}},
    {"at the bottom of the value range", {{1, 4}}, {0, 1}, {{0, 4}}},
    {"at the top of the value range", {{10, 20}}, {0xFFFFFFF0u, 0xFFFFFFFFu},
     {{10, 20}, {0xFFFFFFF0u, 0xFFFFFFFFu}}},
};

class RangeSetAdd : public RangeSetTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(RangeSetAdd, MergesWithWhatItOverlapsOrTouches) {
  const AddCase& c = GetParam();
  ryRangeSet set;
  for (const Range& r : c.before) set.Add(r.first, r.second);
  ASSERT_EQ(Read(set), c.before);
  set.Add(c.added.first, c.added.second);
  EXPECT_EQ(Read(set), c.after);
  // A range costs two nodes, one per boundary, so a merge must give nodes back: filling the gap
  // between {10,20} and {30,40} goes from four nodes to two.
  EXPECT_EQ(set.Nodes(), static_cast<std::int32_t>(2 * c.after.size()));
  EXPECT_TRUE(set.IsSound());
}

INSTANTIATE_TEST_SUITE_P(Cases, RangeSetAdd, ::testing::ValuesIn(kAddCases),
                         [](const ::testing::TestParamInfo<AddCase>& info) {
                           // Test names may not contain spaces, so only letters and digits are
                           // kept: "inside a gap" becomes "insideagap". Two cases must not end up
                           // with the same name, or registration fails.
                           std::string name;
                           for (const char* p = info.param.name; *p != 0; ++p) {
                             // The cast matters because isalnum is undefined for negative char
                             // values.
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

TEST_F(RangeSetTest, TakeFirstTakesTheLowestRangeUntilNoneIsLeft) {
  ryRangeSet set;
  // A value no range here uses, to show that a failed TakeFirst leaves its first output alone.
  std::uint32_t a = 99;
  std::uint32_t b = 99;
  EXPECT_FALSE(set.TakeFirst(a, b));
  EXPECT_EQ(a, 99u);
  // Added out of order, so the lowest range is not at the root.
  set.Add(30, 40);
  set.Add(10, 20);
  set.Add(50, 60);
  set.Add(0, 5);
  Ranges taken;
  while (set.TakeFirst(a, b)) {
    taken.emplace_back(a, b);
    EXPECT_TRUE(set.IsSound());
  }
  EXPECT_EQ(taken, (Ranges{{0, 5}, {10, 20}, {30, 40}, {50, 60}}));
  EXPECT_TRUE(set.Empty());
  EXPECT_EQ(set.Nodes(), 0);
}

TEST_F(RangeSetTest, ShiftLowersEveryBoundaryFromAValueOn) {
  ryRangeSet set;
  set.Add(40, 50);
  set.Add(10, 20);
  set.Add(60, 70);
  set.Shift(15, 3);  // from inside the first range: its end moves, its start stays
  EXPECT_EQ(Read(set), (Ranges{{10, 17}, {37, 47}, {57, 67}}));
  // A zero amount must change nothing, even with from exactly on a boundary.
  set.Shift(57, 0);
  EXPECT_EQ(Read(set), (Ranges{{10, 17}, {37, 47}, {57, 67}}));
  // The lowest boundary is 10, so this is the largest shift that doesn't wrap below zero.
  set.Shift(0, 10);
  EXPECT_EQ(Read(set), (Ranges{{0, 7}, {27, 37}, {47, 57}}));
  EXPECT_TRUE(set.IsSound());
}

TEST_F(RangeSetTest, ClearGivesEveryNodeBack) {
  ryRangeSet set;
  set.Add(0, 1);  // makes sure the pool has its chunk before counting
  set.Clear();
  const std::uint32_t freeBefore = ryRangePool.FreeCount();
  // 7 and 1000 share no factor, so the 500 starts are distinct multiples of 4 in scattered order:
  // 0, 28, 56 and so on. Each range is 2 long, which leaves a gap of at least 2, so nothing merges
  // and 1000 nodes are needed.
  for (std::uint32_t i = 0; i < 500; ++i) set.Add(i * 7 % 1000 * 4, i * 7 % 1000 * 4 + 2);
  EXPECT_EQ(set.Nodes(), 1000);
  // The exact difference holds only if the nodes come from cells already free, with no chunk added
  // meanwhile.
  EXPECT_EQ(ryRangePool.FreeCount(), freeBefore - 1000);
  set.Clear();
  EXPECT_TRUE(set.Empty());
  EXPECT_EQ(set.Nodes(), 0);
  EXPECT_EQ(ryRangePool.FreeCount(), freeBefore);
  set.Add(1, 2);  // usable again
  EXPECT_EQ(Read(set), (Ranges{{1, 2}}));
}

TEST_F(RangeSetTest, DestructorGivesEveryNodeBack) {
  // The temporary dies at the end of this statement, so its nodes are back before the count is
  // read.
  ryRangeSet().Add(0, 1);  // makes sure the pool has its chunk before counting
  const std::uint32_t freeBefore = ryRangePool.FreeCount();
  {
    ryRangeSet set;
    set.Add(1, 2);
    set.Add(5, 9);
  }
  EXPECT_EQ(ryRangePool.FreeCount(), freeBefore);
}

TEST_F(RangeSetTest, MatchesAReferenceModelUnderRandomOperations) {
  // Small values make overlaps, touches and containment frequent; runs of rising and falling
  // additions make the unbalanced tree lean both ways.
  std::mt19937 random(20240611);
  // Rounds take turns with the three addition patterns. The fixed seed repeats the same operations
  // on each run, so the round and op in a failure message are enough to reproduce it.
  for (int round = 0; round < 40; ++round) {
    ryRangeSet set;
    Model model;
    for (int op = 0; op < 300; ++op) {
      const int kind = static_cast<int>(random() % 10);
      if (kind < 6) {
        const auto step = static_cast<std::uint32_t>(op);
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        switch (round % 3) {
          // The length may be 0, so scattered rounds also try empty ranges; the other two patterns
          // add at least 1.
          case 0: a = random() % 400; b = a + random() % 12; break;   // scattered
          case 1: a = step * 3; b = a + 1 + random() % 3; break;       // rising
          // The step stays below 300, so a goes no lower than 206 and can't wrap.
          default: a = 2000 - step * 6; b = a + 1 + random() % 4;      // falling
        }
        if (random() % 2 == 0) std::swap(a, b);
        set.Add(a, b);
        model.Add(a, b);
      } else if (kind < 7) {
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        const bool took = set.TakeFirst(a, b);
        ASSERT_EQ(took, !model.ranges.empty());
        if (took) {
          EXPECT_EQ(Range(a, b), model.ranges.front());
          model.ranges.erase(model.ranges.begin());
        }
      } else if (kind < 9) {
        // A shift that keeps the order: no lower than just above the key below from.
        const std::uint32_t from = random() % 420;
        const auto keys = model.Keys();
        const auto at = std::lower_bound(keys.begin(), keys.end(), from);
        // No boundary would move. This also skips the checks below, as nothing has changed since
        // they last ran.
        if (at == keys.end()) continue;
        // With keys 10, 17, 37 and from 15, the first key to move is 17 and the room is 6, so it
        // can drop to 11 but not onto 10. Without the final 1 subtracted, two boundaries could
        // meet. The lowest key has nothing below it and may go down to 0.
        const std::uint32_t room = at == keys.begin() ? *at : *at - *(at - 1) - 1;
        const std::uint32_t amount = room == 0 ? 0 : random() % (room + 1);
        set.Shift(from, amount);
        model.Shift(from, amount);
      } else {
        // Random steps of 1 to 5 sample the values, hitting starts, ends and gaps over time.
        for (std::uint32_t v = 0; v < 420; v += 1 + random() % 5) {
          ASSERT_EQ(set.Contains(v), model.Contains(v)) << "value " << v;
        }
      }
      ASSERT_TRUE(set.IsSound()) << "round " << round << " op " << op;
      ASSERT_EQ(Read(set), model.ranges) << "round " << round << " op " << op;
      ASSERT_EQ(set.Nodes(), static_cast<std::int32_t>(2 * model.ranges.size()));
    }
  }
}

// ---- the pool and its users -----------------------------------------------------------------

TEST(RangePoolUsers, TheLastUserClearsThePoolAndTheNextNodeRefillsIt) {
  ASSERT_EQ(ryRangePoolUsers.load(), 0);  // no holder in this process yet
  ryRangePoolAddUser();
  ryRangePoolAddUser();
  {
    ryRangeSet set;
    set.Add(0, 1);  // the lookup's single range
    EXPECT_TRUE(ryRangePool.IsAlive());
  }
  ryRangePoolRemoveUser();
  EXPECT_EQ(ryRangePoolUsers.load(), 1);
  EXPECT_TRUE(ryRangePool.IsAlive());
  ryRangePoolRemoveUser();
  EXPECT_EQ(ryRangePoolUsers.load(), 0);
  EXPECT_FALSE(ryRangePool.IsAlive());
  EXPECT_EQ(ryRangePool.ChunkCount(), 0u);
  {
    // Declared before the set, so it's destroyed after it: the nodes go back before the last user
    // clears the pool.
    ryRangePoolUser user;
    ryRangeSet set;
    set.Add(4, 8);
    EXPECT_EQ(ryRangePool.ChunkCount(), 1u);
    EXPECT_EQ(Read(set), (Ranges{{4, 8}}));
  }
  EXPECT_EQ(ryRangePool.ChunkCount(), 0u);
}

}  // namespace
