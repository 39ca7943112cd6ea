// Pointer arrays: deferred changes during walks, copy-on-write, held references, the range-node
// pool's users, and many threads at once.
#include "core/array.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ostream>
#include <atomic>
#include <cctype>
#include <barrier>
#include <random>
#include <cstdint>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t E = ryArrayData::kSlot;

// Elements are addresses of these cells; a test reads them back as cell numbers.
int cells[64];
int* Cell(int i) { return &cells[i]; }
int Number(const int* p) { return static_cast<int>(p - cells); }

using Array = ryArray<int*>;

std::vector<int> Contents(Array& array) {
  std::vector<int> out;
  Array::SharedWalk walk(array);
  for (int* p : walk) out.push_back(Number(p));
  return out;
}

void Fill(Array& array, const std::vector<int>& numbers) {
  for (int n : numbers) array.Append(Cell(n));
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> Ranges(const ryRangeSet& set) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  set.ForEachRange([&](std::uint32_t a, std::uint32_t b) { out.emplace_back(a, b); });
  return out;
}

// A reference-counted element that counts its own destruction.
struct Tracked : ryObject {
  explicit Tracked(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~Tracked() override { destroyed_->fetch_add(1); }
  std::atomic<int>* destroyed_;
};

// Every test leaves the process without range-set holders, so each starts from a known count.
class ArrayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ryRangePoolUsers.load(), 0); }
  void TearDown() override { EXPECT_EQ(ryRangePoolUsers.load(), 0) << "a block was left alive"; }
};

// A test name from a case's description: its letters and digits.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* p = info.param.name; *p != 0; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
  }
  return name;
}

// ---- changes made during a walk -------------------------------------------------------------

// One step inside the walk. Numbers name cells; index is a position in the array. The "other"
// steps change a second array, and LetGo makes the walked array let go of its block.
struct Step {
  enum Kind { kRemove, kAppend, kInsert, kRemoveAt, kNestedBegin, kNestedEnd, kOtherRemove,
              kOtherAppend, kLetGo } kind;
  int number = 0;
  int index = 0;
};
Step Remove(int n) { return {Step::kRemove, n, 0}; }
Step Append(int n) { return {Step::kAppend, n, 0}; }
Step Insert(int at, int n) { return {Step::kInsert, n, at}; }
Step RemoveAt(int at) { return {Step::kRemoveAt, 0, at}; }
Step Nested() { return {Step::kNestedBegin}; }
Step Unnest() { return {Step::kNestedEnd}; }
Step OtherRemove(int n) { return {Step::kOtherRemove, n, 0}; }
Step OtherAppend(int n) { return {Step::kOtherAppend, n, 0}; }
Step LetGo() { return {Step::kLetGo}; }  // a.Assign(an empty array)

// Applies one step to array (other is the second array); nested holds the nested walks begun.
// RemoveAt needs the walk itself: the caller does it.
void ApplyStep(const Step& s, Array& array, Array* other, std::vector<Array::SharedWalk*>& nested) {
  switch (s.kind) {
    case Step::kRemove: array.Remove(Cell(s.number)); break;
    case Step::kAppend: array.Append(Cell(s.number)); break;
    case Step::kInsert: array.Insert(static_cast<std::size_t>(s.index), Cell(s.number)); break;
    case Step::kRemoveAt: break;
    case Step::kNestedBegin: nested.push_back(new Array::SharedWalk(array)); break;
    case Step::kNestedEnd:
      delete nested.back();
      nested.pop_back();
      break;
    case Step::kOtherRemove: other->Remove(Cell(s.number)); break;
    case Step::kOtherAppend: other->Append(Cell(s.number)); break;
    case Step::kLetGo: {
      Array empty;
      array.Assign(empty);
      break;
    }
  }
}

struct DeferredCase {
  const char* name;
  std::vector<int> initial;
  bool owning;  // an owning walk (needed for RemoveAt) or a shared one
  std::vector<Step> steps;
  // The removed ranges the block holds just before the outer walk ends, in slots.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> recorded;
  std::vector<int> after;
};
// The test list shows a case by its name, not by its bytes.
void PrintTo(const DeferredCase& c, std::ostream* out) { *out << c.name; }

const DeferredCase kDeferredCases[] = {
    {"three first removals merge into one range", {0, 1, 2, 3, 4}, false,
     {Remove(0), Remove(1), Remove(2)}, {{0, 3}}, {3, 4}},
    {"removals in falling order stay apart", {0, 1, 2, 3, 4}, false,
     {Remove(4), Remove(2), Remove(0)}, {{0, 1}, {2, 3}, {4, 5}}, {1, 3}},
    {"a gap filled last joins both neighbours", {0, 1, 2, 3, 4}, false,
     {Remove(1), Remove(3), Remove(2)}, {{1, 4}}, {0, 4}},
    {"removing one element twice removes it once", {0, 1, 2, 3, 4}, false,
     {Remove(1), Remove(1)}, {{1, 2}}, {0, 2, 3, 4}},
    {"a second removal of a duplicate takes the next copy", {7, 8, 7, 9}, false,
     {Remove(7), Remove(7)}, {{0, 1}, {2, 3}}, {8, 9}},
    {"removing an absent element changes nothing", {0, 1, 2}, false, {Remove(9)}, {}, {0, 1, 2}},
    {"an append lands behind every element", {0, 1, 2}, false, {Append(9), Remove(0)}, {{0, 1}},
     {1, 2, 9}},
    {"an element removed and appended again moves to the end", {0, 1, 2}, false,
     {Remove(1), Append(1)}, {{1, 2}}, {0, 2, 1}},
    {"an element appended and removed in one walk never lands", {0, 1, 2}, false,
     {Append(9), Remove(9)}, {}, {0, 1, 2}},
    {"an insert goes before the element at its index", {0, 1, 2, 3, 4}, false, {Insert(2, 9)}, {},
     {0, 1, 9, 2, 3, 4}},
    {"two inserts at one index land in the order made", {0, 1, 2}, false,
     {Insert(1, 8), Insert(1, 9)}, {}, {0, 8, 9, 1, 2}},
    {"an insert past the end lands before the appends", {0, 1, 2}, false,
     {Append(8), Insert(40, 9)}, {}, {0, 1, 2, 9, 8}},
    {"an insert behind a removal moves down with it", {0, 1, 2, 3, 4}, false,
     {Insert(3, 9), Remove(0)}, {{0, 1}}, {1, 2, 9, 3, 4}},
    {"an insert aimed inside removed elements lands where they were", {0, 1, 2, 3, 4}, false,
     {Remove(1), Remove(2), Remove(3), Insert(2, 9)}, {{1, 4}}, {0, 9, 4}},
    {"an insert aimed inside a removal at the front lands at the front", {0, 1, 2, 3, 4}, false,
     {Remove(0), Remove(1), Remove(2), Insert(1, 9)}, {{0, 3}}, {9, 3, 4}},
    {"an inserted element removed in the same walk never lands", {0, 1, 2}, false,
     {Insert(1, 9), Remove(9)}, {}, {0, 1, 2}},
    {"a nested walk's changes wait for the outer walk", {0, 1, 2, 3, 4}, false,
     {Nested(), Remove(0), Append(9), Unnest(), Remove(1)}, {{0, 2}}, {2, 3, 4, 9}},
    {"removal by index in an owning walk", {0, 1, 2, 3, 4}, true,
     {RemoveAt(0), RemoveAt(1), RemoveAt(2)}, {{0, 3}}, {3, 4}},
    {"removal by index past the end changes nothing", {0, 1}, true, {RemoveAt(2)}, {}, {0, 1}},
    {"everything removed leaves the array empty", {0, 1, 2}, true,
     {RemoveAt(2), Remove(0), RemoveAt(1)}, {{0, 3}}, {}},
};

class DeferredChanges : public ArrayTest, public ::testing::WithParamInterface<DeferredCase> {};

template <class Walk>
void RunSteps(Array& array, Walk& walk, const DeferredCase& c) {
  std::vector<Array::SharedWalk*> nested;
  for (const Step& s : c.steps) {
    ApplyStep(s, array, nullptr, nested);
    if (s.kind == Step::kRemoveAt) {
      if constexpr (std::is_same_v<Walk, Array::OwningWalk>) walk.RemoveAt(s.index);
    }
    // The inner end applies nothing: the outer walk is still in progress.
    if (s.kind == Step::kNestedEnd) {
      EXPECT_EQ(array.Size(), c.initial.size());
    }
  }
  ASSERT_TRUE(nested.empty());
  auto recordedBytes = c.recorded;
  for (auto& r : recordedBytes) r = {r.first * E, r.second * E};
  EXPECT_EQ(Ranges(walk.Block()->Removed()), recordedBytes);
  EXPECT_TRUE(walk.Block()->Removed().IsSound());
  // The walk still sees every element it began with, removed or not.
  std::vector<int> seen;
  for (int* p : walk) seen.push_back(Number(p));
  EXPECT_EQ(seen, c.initial);
  EXPECT_EQ(array.Size(), c.initial.size());
}

TEST_P(DeferredChanges, AppliedWhenTheOutermostWalkEnds) {
  const DeferredCase& c = GetParam();
  Array array;
  Fill(array, c.initial);
  if (c.owning) {
    Array::OwningWalk walk(array);
    RunSteps(array, walk, c);
  } else {
    Array::SharedWalk walk(array);
    RunSteps(array, walk, c);
  }
  EXPECT_EQ(Contents(array), c.after);
  Array::SharedWalk after(array);
  EXPECT_TRUE(after.Block()->Removed().Empty());
  EXPECT_EQ(after.Block()->Pending().used, 0u);
  EXPECT_EQ(after.Block()->Inserts().Size(), 0);
}

INSTANTIATE_TEST_SUITE_P(Walks, DeferredChanges, ::testing::ValuesIn(kDeferredCases),
                         CaseName<DeferredCase>);

// What a walk's changes must come to, kept as plain lists: the elements the walk began with
// (with the indices removed), the inserts in the order made, and the appends.
struct DeferredModel {
  std::vector<int> original;
  std::vector<bool> removed;
  std::vector<std::pair<std::size_t, std::vector<int>>> inserts;  // index, elements
  std::vector<int> pending;

  explicit DeferredModel(std::vector<int> o) : original(std::move(o)), removed(original.size()) {}

  void Remove(int v) {
    for (std::size_t i = 0; i < original.size(); ++i) {
      if (original[i] == v && !removed[i]) {
        removed[i] = true;
        return;
      }
    }
    for (auto& insert : inserts) {
      auto at = std::find(insert.second.begin(), insert.second.end(), v);
      if (at != insert.second.end()) {
        insert.second.erase(at);
        return;
      }
    }
    auto at = std::find(pending.begin(), pending.end(), v);
    if (at != pending.end()) pending.erase(at);
  }
  void RemoveAt(std::size_t i) {
    if (i < original.size()) removed[i] = true;
  }
  // An insert lands before the first element at or after its index that is kept, or at the
  // end; inserts that land in one place keep the order they were made in.
  std::vector<int> After() const {
    std::vector<std::vector<int>> before(original.size() + 1);
    for (const auto& [index, elements] : inserts) {
      std::size_t spot = std::min(index, original.size());
      while (spot < original.size() && removed[spot]) ++spot;
      before[spot].insert(before[spot].end(), elements.begin(), elements.end());
    }
    std::vector<int> out;
    for (std::size_t i = 0; i <= original.size(); ++i) {
      out.insert(out.end(), before[i].begin(), before[i].end());
      if (i < original.size() && !removed[i]) out.push_back(original[i]);
    }
    out.insert(out.end(), pending.begin(), pending.end());
    return out;
  }
};

TEST_F(ArrayTest, DeferredChangesMatchAModelUnderRandomWalks) {
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    // Few distinct numbers, so duplicates and removals of absent elements are common.
    std::vector<int> initial(random() % 24);
    for (int& n : initial) n = static_cast<int>(random() % 12);
    Array array;
    Fill(array, initial);
    // Every third round the walked block is shared with another array, which must neither
    // change what the walk's changes come to nor see any of them.
    Array other;
    if (round % 3 == 0) other.Assign(array);
    DeferredModel model(initial);
    const bool owning = random() % 2 == 0;
    {
      Array::OwningWalk* owningWalk = owning ? new Array::OwningWalk(array) : nullptr;
      Array::SharedWalk* sharedWalk = owning ? nullptr : new Array::SharedWalk(array);
      std::vector<Array::SharedWalk*> nested;
      const int steps = static_cast<int>(random() % 20);
      for (int s = 0; s < steps; ++s) {
        const int n = static_cast<int>(random() % 14);  // 12 and 13 never in the array
        switch (random() % 7) {
          case 0:
          case 1:
            array.Remove(Cell(n));
            model.Remove(n);
            break;
          case 2:
            array.Append(Cell(n));
            model.pending.push_back(n);
            break;
          case 3: {
            const std::size_t at = random() % (initial.size() + 3);
            array.Insert(at, Cell(n));
            model.inserts.push_back({at, {n}});
            break;
          }
          case 4: {
            int two[2] = {n, static_cast<int>(random() % 12)};
            int* cellsOfTwo[2] = {Cell(two[0]), Cell(two[1])};
            const std::size_t at = random() % (initial.size() + 1);
            array.Insert(at, cellsOfTwo, 2);
            model.inserts.push_back({at, {two[0], two[1]}});
            break;
          }
          case 5:
            if (owningWalk != nullptr && !initial.empty()) {
              const std::size_t at = random() % initial.size();
              owningWalk->RemoveAt(at);
              model.RemoveAt(at);
            }
            break;
          default:
            if (nested.empty() || random() % 2 == 0) {
              nested.push_back(new Array::SharedWalk(array));
            } else {
              delete nested.back();
              nested.pop_back();
            }
        }
      }
      for (auto* walk : nested) delete walk;
      EXPECT_EQ(array.Size(), initial.size());
      delete owningWalk;
      delete sharedWalk;
    }
    ASSERT_EQ(Contents(array), model.After()) << "round " << round;
    if (round % 3 == 0) {
      ASSERT_EQ(Contents(other), initial) << "round " << round;
    }
  }
}

TEST_F(ArrayTest, ChangesOutsideAWalkApplyAtOnce) {
  Array array;
  EXPECT_EQ(array.Size(), 0u);
  EXPECT_FALSE(array.Remove(Cell(0)));
  Fill(array, {0, 1, 2, 3});
  EXPECT_TRUE(array.Remove(Cell(1)));
  EXPECT_EQ(Contents(array), (std::vector<int>{0, 2, 3}));
  array.Insert(0, Cell(7));
  array.Insert(2, Cell(8));
  array.Insert(99, Cell(9));
  EXPECT_EQ(Contents(array), (std::vector<int>{7, 0, 8, 2, 3, 9}));
  int* two[] = {Cell(5), Cell(6)};
  array.Insert(1, two, 2);
  array.Insert(1, two, 0);
  EXPECT_EQ(Contents(array), (std::vector<int>{7, 5, 6, 0, 8, 2, 3, 9}));
  array.Append(nullptr);
  EXPECT_EQ(array.Size(), 9u);
  EXPECT_TRUE(array.Remove(nullptr));
  EXPECT_EQ(array.Size(), 8u);
}

TEST_F(ArrayTest, GrowthKeepsEveryElementInOrder) {
  // Crosses several reallocations of items (256 bytes first, then by half again plus 64).
  Array array;
  std::vector<int> expected;
  for (int i = 0; i < 1000; ++i) {
    array.Append(Cell(i % 64));
    expected.push_back(i % 64);
  }
  EXPECT_EQ(Contents(array), expected);
  Array::SharedWalk walk(array);
  EXPECT_GE(walk.Block()->Items().capacity, 1000 * E);
}

TEST_F(ArrayTest, WalkOfAnEmptyArrayIsEmpty) {
  Array array;
  {
    Array::SharedWalk walk(array);
    EXPECT_EQ(walk.size(), 0u);
    EXPECT_EQ(walk.begin(), walk.end());
    array.Append(Cell(1));  // pending: the walk stays empty
    EXPECT_EQ(walk.size(), 0u);
  }
  EXPECT_EQ(Contents(array), std::vector<int>{1});
}

// ---- sharing and copy-on-write ----------------------------------------------------------------

TEST_F(ArrayTest, AssignSharesUntilTheFirstChange) {
  Array a;
  Fill(a, {0, 1, 2});
  Array b;
  b.Assign(a);
  ryArrayData* const first = a.Block();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(b.Block(), first);
  {
    // A shared walk reads the shared block itself; an owning walk takes a copy first.
    Array::SharedWalk walk(b);
    EXPECT_EQ(walk.Block(), first);
  }
  EXPECT_EQ(b.Block(), a.Block());
  a.Append(Cell(3));
  EXPECT_NE(b.Block(), a.Block());
  EXPECT_EQ(Contents(a), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(Contents(b), (std::vector<int>{0, 1, 2}));

  Array c;
  c.Assign(b);
  ryArrayData* shared = b.Block();
  { Array::OwningWalk walk(c); EXPECT_NE(walk.Block(), shared); }
  c.Remove(Cell(0));
  EXPECT_EQ(Contents(b), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Contents(c), (std::vector<int>{1, 2}));
}

TEST_F(ArrayTest, AssignFromAnArrayWithoutElementsLeavesNoBlock) {
  Array never;       // never had a block
  Array emptied;     // has a block with nothing in it
  emptied.Append(Cell(0));
  emptied.Remove(Cell(0));
  ASSERT_NE(emptied.Block(), nullptr);
  for (Array* source : {&never, &emptied}) {
    Array target;
    Fill(target, {1, 2});
    target.Assign(*source);
    EXPECT_EQ(target.Block(), nullptr);
    EXPECT_EQ(target.Size(), 0u);
  }
}

TEST_F(ArrayTest, AssignToItselfKeepsTheElements) {
  Array a;
  Fill(a, {0, 1});
  a.Assign(a);
  EXPECT_EQ(Contents(a), (std::vector<int>{0, 1}));
}

TEST_F(ArrayTest, CrossAssignOnTwoThreadsDoesNotDeadlock) {
  // a.Assign(b) and b.Assign(a) at once: each takes both arrays' locks, which must come in one
  // order whichever array is the target.
  Array a, b;
  Fill(a, {0, 1});
  Fill(b, {2, 3});
  std::atomic<bool> go{false};
  std::thread other([&] {
    while (!go.load()) {
    }
    for (int i = 0; i < 50000; ++i) b.Assign(a);
  });
  go.store(true);
  for (int i = 0; i < 50000; ++i) a.Assign(b);
  other.join();
  EXPECT_EQ(Contents(a), Contents(b));
}

TEST_F(ArrayTest, AssignDuringAWalkCopiesTheArrayAsItWillBe) {
  // The walked array keeps its recorded changes, and the copy shows them applied.
  Array a;
  Fill(a, {0, 1, 2});
  Array b;
  {
    Array::SharedWalk walk(a);
    a.Remove(Cell(0));
    a.Append(Cell(5));
    b.Assign(a);
    EXPECT_NE(b.Block(), walk.Block());
    a.Remove(Cell(2));  // a's block is not shared: recorded on the walked block
    EXPECT_EQ(walk.Block(), a.Block());
  }
  EXPECT_EQ(Contents(a), (std::vector<int>{1, 5}));
  EXPECT_EQ(Contents(b), (std::vector<int>{1, 2, 5}));
}

TEST_F(ArrayTest, WalkKeepsItsBlockWhenTheArrayLetsGoOfIt) {
  // Inside a walk of a, a moves to a copy and, on another thread, the only other holder lets
  // go: the walk still holds the block it reads (AddressSanitizer catches a read after it is
  // freed).
  Array a;
  Fill(a, {0, 1, 2});
  Array b;
  b.Assign(a);
  Array nothing;
  {
    Array::SharedWalk walk(a);
    a.Remove(Cell(1));  // shared: a takes a copy and applies at once
    std::thread([&] { b.Assign(nothing); }).join();  // the walked block's last array holder
    a.Assign(nothing);
    std::vector<int> seen;
    for (int* p : walk) seen.push_back(Number(p));
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  }
  EXPECT_EQ(a.Size(), 0u);
  EXPECT_EQ(b.Size(), 0u);
}

// ---- the same walk over a private block and over a shared one ----------------------------------
//
// Whether a walked array shares its block with another array (after an Assign the caller may
// not even know about) must not change what its walk-time changes come to, nor what the other
// array holds at any moment. Each case runs twice: once with a and b holding equal private
// blocks, once with b.Assign(a) first, and every observation must agree.

struct SharedCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<int> after;  // a once the walk has ended
};

const SharedCase kSharedCases[] = {
    {"removal append and inserts", {Remove(0), Append(8), Insert(2, 9), Insert(99, 7)},
     {1, 9, 2, 3, 4, 7, 8}},
    {"inserts before the first removal", {Insert(1, 9), Remove(0), Remove(4)}, {9, 1, 2, 3}},
    {"append then remove it", {Append(8), Remove(8), Remove(2)}, {0, 1, 3, 4}},
    {"nested walk begun after the first change", {Remove(1), Nested(), Remove(2), Append(8),
     Unnest(), Insert(0, 9)}, {9, 0, 3, 4, 8}},
    {"the other array changes inside the walk", {OtherRemove(0), OtherAppend(8), Remove(4)},
     {0, 1, 2, 3}},
    {"the walked array changes first, the other after", {Remove(0), OtherRemove(1),
     OtherAppend(8), Append(9)}, {1, 2, 3, 4, 9}},
    {"the walked array lets go and the other changes", {Remove(3), LetGo(), OtherRemove(0),
     OtherAppend(8), Append(9)}, {9}},
};

// What one run shows: sizes and contents inside the walk after the steps, and after it.
struct SharedRun {
  std::size_t aInside = 0;
  std::size_t bInside = 0;
  std::vector<int> bContentsInside;
  std::vector<int> seenByWalk;
  std::vector<int> aAfter;
  std::vector<int> bAfter;
  bool operator==(const SharedRun&) const = default;
};

std::ostream& operator<<(std::ostream& out, const std::vector<int>& v) {
  out << '{';
  for (int n : v) out << ' ' << n;
  return out << " }";
}
std::ostream& operator<<(std::ostream& out, const SharedRun& r) {
  return out << "a inside " << r.aInside << ", b inside " << r.bInside << ' ' << r.bContentsInside
             << ", walk saw " << r.seenByWalk << ", a after " << r.aAfter << ", b after "
             << r.bAfter;
}

SharedRun RunShared(const SharedCase& c, bool shared) {
  const std::vector<int> initial{0, 1, 2, 3, 4};
  SharedRun run;
  Array a, b;
  Fill(a, initial);
  if (shared) {
    b.Assign(a);
    EXPECT_EQ(b.Block(), a.Block());
  } else {
    Fill(b, initial);
  }
  {
    Array::SharedWalk walk(a);
    std::vector<Array::SharedWalk*> nested;
    for (const Step& s : c.steps) ApplyStep(s, a, &b, nested);
    for (auto* w : nested) delete w;
    run.aInside = a.Size();
    run.bInside = b.Size();
    run.bContentsInside = Contents(b);
    for (int* p : walk) run.seenByWalk.push_back(Number(p));
  }
  run.aAfter = Contents(a);
  run.bAfter = Contents(b);
  return run;
}

void PrintTo(const SharedCase& c, std::ostream* out) { *out << c.name; }

class SharedOrPrivate : public ArrayTest, public ::testing::WithParamInterface<SharedCase> {};

TEST_P(SharedOrPrivate, WalkTimeChangesComeToTheSame) {
  const SharedCase& c = GetParam();
  const SharedRun alone = RunShared(c, false);
  const SharedRun shared = RunShared(c, true);
  EXPECT_EQ(alone.aAfter, c.after);
  EXPECT_EQ(alone.seenByWalk, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(shared, alone) << "shared: " << shared << "\nprivate: " << alone;
}

INSTANTIATE_TEST_SUITE_P(Walks, SharedOrPrivate, ::testing::ValuesIn(kSharedCases),
                         CaseName<SharedCase>);

TEST_F(ArrayTest, ReadersOfABlockAWalkLetGoOfNeverRaceWithTheWalksEnd) {
  // a and b share a block; inside a walk of a, a moves to a copy and b changes. Meanwhile
  // another thread reads b's size under b's lock alone. The end of a's walk must not write
  // anything b's readers read (ThreadSanitizer reports the race if it does).
  Array a, b;
  Fill(a, {0, 1, 2, 3, 4});
  b.Assign(a);
  std::atomic<bool> stop{false};
  std::atomic<bool> reading{false};
  std::size_t lastSeen = 0;
  std::thread reader;
  {
    Array::SharedWalk walk(a);
    a.Remove(Cell(0));
    b.Remove(Cell(1));
    reader = std::thread([&] {
      for (;;) {
        const bool last = stop.load();
        lastSeen = b.Size();
        reading.store(true);
        if (last) return;
      }
    });
    while (!reading.load()) std::this_thread::yield();
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(lastSeen, 4u);
  EXPECT_EQ(Contents(a), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(Contents(b), (std::vector<int>{0, 2, 3, 4}));
}

TEST_F(ArrayTest, AWalkWritingToAnArraySharingItsBlockDoesNotDeadlockAPlainWriter) {
  // Thread 1 walks a and, inside the walk, changes c; thread 2 keeps making c share a's block
  // again and changes it the plain way. Both must get through. Run in a child process, so a
  // deadlock fails the test instead of hanging the suite.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Array a, c;
    Fill(a, {0, 1, 2, 3});
    constexpr int kRounds = 20000;
    std::thread walker([&] {
      for (int i = 0; i < kRounds; ++i) {
        Array::SharedWalk walk(a);
        c.Append(Cell(9));
        c.Remove(Cell(9));
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      c.Assign(a);
      c.Append(Cell(8));
      c.Remove(Cell(8));
    }
    walker.join();
    _exit(Contents(a) == std::vector<int>{0, 1, 2, 3} ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the walker and the plain writer deadlocked";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- held references ------------------------------------------------------------------------

class ObjectsTest : public ArrayTest {
 protected:
  std::vector<Tracked*> Make(int n) {
    std::vector<Tracked*> out;
    for (int i = 0; i < n; ++i) out.push_back(new Tracked(&destroyed));
    return out;
  }
  std::atomic<int> destroyed{0};
};

TEST_F(ObjectsTest, RemoveAllReleasesEachElementOnceAndEmpties) {
  ryObjects<Tracked> objects;
  auto elements = Make(5);
  for (Tracked* t : elements) objects.Append(t);  // the array adopts each creation reference
  objects.Append(nullptr);
  elements[0]->AddRef();  // kept by the test beyond the array's
  objects.RemoveAll();
  EXPECT_EQ(objects.Size(), 0u);
  EXPECT_EQ(destroyed.load(), 4);
  EXPECT_EQ(elements[0]->RefCount(), 0);
  elements[0]->Release();
  EXPECT_EQ(destroyed.load(), 5);
  objects.RemoveAll();  // nothing left: nothing more released
  EXPECT_EQ(destroyed.load(), 5);
}

TEST_F(ObjectsTest, RemoveAllInsideAWalkEmptiesAtTheOutermostEnd) {
  ryObjects<Tracked> objects;
  for (Tracked* t : Make(3)) objects.Append(t);
  {
    ryObjects<Tracked>::SharedWalk walk(objects);
    objects.RemoveAll();
    EXPECT_EQ(destroyed.load(), 3);
    EXPECT_EQ(walk.size(), 3u);
    for (Tracked* t : walk) EXPECT_EQ(t, nullptr);  // released slots are cleared first
  }
  EXPECT_EQ(objects.Size(), 0u);
}

TEST_F(ObjectsTest, RemoveAllInsideAWalkWaitsForItWhetherOrNotTheBlockIsShared) {
  // The same walk over a private block and over one shared with another array: the size seen
  // inside the walk, the array after it and the references released must agree, and the
  // other array keeps its elements.
  struct Seen {
    std::size_t inside;
    std::size_t after;
    std::size_t otherAfter;
  };
  auto run = [&](bool shared) {
    std::atomic<int> gone{0};
    std::vector<Tracked*> elements;
    for (int i = 0; i < 3; ++i) elements.push_back(new Tracked(&gone));
    Seen seen{};
    {
      ryObjects<Tracked> objects, other;
      for (Tracked* t : elements) objects.Append(t);
      if (shared) {
        other.Assign(objects);
      } else {
        for (Tracked* t : elements) {
          t->AddRef();
          other.Append(t);
        }
      }
      {
        ryObjects<Tracked>::SharedWalk walk(objects);
        objects.RemoveAll();
        seen.inside = objects.Size();
      }
      seen.after = objects.Size();
      seen.otherAfter = other.Size();
      EXPECT_EQ(gone.load(), 0);  // the other array still holds every element
    }
    EXPECT_EQ(gone.load(), 3);
    return seen;
  };
  const Seen alone = run(false);
  const Seen shared = run(true);
  EXPECT_EQ(alone.inside, 3u);
  EXPECT_EQ(alone.after, 0u);
  EXPECT_EQ(alone.otherAfter, 3u);
  EXPECT_EQ(shared.inside, alone.inside);
  EXPECT_EQ(shared.after, alone.after);
  EXPECT_EQ(shared.otherAfter, alone.otherAfter);
}

TEST_F(ObjectsTest, DestructorReleasesEachElementOnce) {
  {
    ryObjects<Tracked> objects;
    for (Tracked* t : Make(4)) objects.Append(t);
  }
  EXPECT_EQ(destroyed.load(), 4);
}

TEST_F(ObjectsTest, RemoveHandsTheReferenceBack) {
  ryObjects<Tracked> objects;
  auto elements = Make(2);
  for (Tracked* t : elements) objects.Append(t);
  EXPECT_TRUE(objects.Remove(elements[0]));
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(elements[0]->Release(), -1);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ObjectsTest, SharedBlocksReleaseEachElementOnce) {
  // Two arrays that share a block each end up holding their own references: destroying both
  // releases every element exactly once, whichever goes first and whatever is copied.
  auto elements = Make(3);
  {
    ryObjects<Tracked> first;
    for (Tracked* t : elements) first.Append(t);
    {
      ryObjects<Tracked> second;
      second.Assign(first);
      EXPECT_EQ(second.Block(), first.Block());
      ryObjects<Tracked> third;
      third.Assign(first);
      third.Append(nullptr);  // a private copy: it takes its own references
      EXPECT_EQ(elements[0]->RefCount(), 1);
    }
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(elements[0]->RefCount(), 0);
  }
  EXPECT_EQ(destroyed.load(), 3);
}

TEST_F(ObjectsTest, AssignDroppingTheLastHoldReleasesTheElements) {
  ryObjects<Tracked> objects;
  for (Tracked* t : Make(2)) objects.Append(t);
  ryObjects<Tracked> empty;
  objects.Assign(empty);
  EXPECT_EQ(destroyed.load(), 2);
}

TEST_F(ObjectsTest, AssignAcrossOwnershipCopies) {
  // A plain array holds bare pointers; a ryObjects assigned from it takes references of its own,
  // and a plain array assigned from a ryObjects takes none.
  auto elements = Make(2);
  ryArray<Tracked*> plain;
  for (Tracked* t : elements) plain.Append(t);
  {
    ryObjects<Tracked> objects;
    objects.Assign(plain);
    EXPECT_NE(objects.Block(), plain.Block());
    EXPECT_EQ(elements[0]->RefCount(), 1);
    ryArray<Tracked*> back;
    back.Assign(objects);
    EXPECT_NE(back.Block(), objects.Block());
    EXPECT_EQ(elements[0]->RefCount(), 1);
  }
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(elements[0]->RefCount(), 0);
  for (Tracked* t : elements) t->Release();
  EXPECT_EQ(destroyed.load(), 2);
}

TEST_F(ObjectsTest, CopyDuringAWalkHoldsOnlyWhatRemains) {
  // A removal recorded during a walk hands its reference back at once; a copy taken then must
  // not count that element among its own.
  auto elements = Make(3);
  ryObjects<Tracked> objects;
  for (Tracked* t : elements) objects.Append(t);
  {
    ryObjects<Tracked> copy;
    {
      ryObjects<Tracked>::SharedWalk walk(objects);
      objects.Remove(elements[1]);
      copy.Assign(objects);
    }
    EXPECT_EQ(copy.Size(), 2u);
    EXPECT_EQ(elements[1]->RefCount(), 0);  // only the test's, handed back by Remove
    elements[1]->Release();
  }
  EXPECT_EQ(destroyed.load(), 1);
}

// ---- the range-node pool's users ------------------------------------------------------------

TEST_F(ArrayTest, RangePoolClearedWithTheLastBlockAndRefilledByTheNext) {
  auto removeDuringWalk = [](Array& array) {
    Array::SharedWalk walk(array);
    array.Remove(Cell(0));
    EXPECT_TRUE(ryRangePool.IsAlive());  // the removal took a node
  };
  {
    Array first;
    Fill(first, {0, 1});
    EXPECT_EQ(ryRangePoolUsers.load(), 1);
    {
      Array second;
      Fill(second, {0});
      EXPECT_EQ(ryRangePoolUsers.load(), 2);
      removeDuringWalk(second);
    }
    // One block remains: the pool stays.
    EXPECT_EQ(ryRangePoolUsers.load(), 1);
    EXPECT_TRUE(ryRangePool.IsAlive());
    removeDuringWalk(first);
  }
  EXPECT_EQ(ryRangePoolUsers.load(), 0);
  EXPECT_FALSE(ryRangePool.IsAlive());
  EXPECT_EQ(ryRangePool.ChunkCount(), 0u);

  Array next;
  Fill(next, {0, 1, 2});
  EXPECT_FALSE(ryRangePool.IsAlive());  // a block alone takes no node
  removeDuringWalk(next);
  EXPECT_EQ(ryRangePool.ChunkCount(), 1u);
  EXPECT_EQ(Contents(next), (std::vector<int>{1, 2}));
}

TEST_F(ArrayTest, RangePoolSurvivesHoldersComingAndGoingOnManyThreads) {
  // Blocks are made and destroyed on several threads at once, so the users count falls to 0
  // and rises again over and over while other threads take and give back nodes. A clear that
  // overlapped a new holder's first node would free memory still in use (AddressSanitizer,
  // ThreadSanitizer) or lose the node's chunk.
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::barrier start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        Array array;
        Fill(array, {0, 1, 2, 3});
        {
          Array::SharedWalk walk(array);
          array.Remove(Cell(1));
          array.Remove(Cell(3));
        }
        if (Contents(array) != std::vector<int>{0, 2}) wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ryRangePoolUsers.load(), 0);
  EXPECT_FALSE(ryRangePool.IsAlive());
}

// ---- many threads ---------------------------------------------------------------------------

TEST_F(ArrayTest, ConcurrentWalkersAndWritersLoseNothing) {
  // Writers append their own numbers in rising order and take some back, half of them from
  // inside walks (deferred); walkers and snapshot takers check that each writer's numbers
  // stay in rising order (appends land at the end, removals keep order). At the end every
  // number that was not taken back is there exactly once.
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 400;
  constexpr std::uintptr_t kStride = 1 << 20;
  auto value = [](int writer, int i) {
    return reinterpret_cast<int*>((writer + 1) * kStride + static_cast<std::uintptr_t>(i) * 8);
  };
  auto writerOf = [](const int* p) {
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(p) / kStride) - 1;
  };
  auto ordered = [&](auto& walk) {
    std::uintptr_t last[kWriters] = {};
    for (int* p : walk) {
      const int w = writerOf(p);
      if (w < 0 || w >= kWriters) return false;
      const auto v = reinterpret_cast<std::uintptr_t>(p);
      if (v <= last[w]) return false;
      last[w] = v;
    }
    return true;
  };

  Array shared;
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> disorder{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        if (i % 2 == 0) {
          shared.Append(value(w, i));
        } else {
          // From inside a walk: the append waits in pending until the walk ends.
          Array::OwningWalk walk(shared);
          shared.Append(value(w, i));
          if (!ordered(walk)) disorder.fetch_add(1);
        }
        if (i % 3 == 2) {
          if (i % 2 == 0) {
            shared.Remove(value(w, i - 1));
          } else {
            Array::SharedWalk walk(shared);
            shared.Remove(value(w, i - 1));
          }
        }
      }
      writersLeft.fetch_sub(1);
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      while (writersLeft.load() > 0) {
        if (r == 0) {
          Array::SharedWalk walk(shared);
          if (!ordered(walk)) disorder.fetch_add(1);
        } else {
          // A snapshot shares the block; changing it must leave the original alone (the
          // final comparison would find the stray element).
          Array snapshot;
          snapshot.Assign(shared);
          std::size_t before = 0;
          {
            Array::SharedWalk walk(snapshot);
            if (!ordered(walk)) disorder.fetch_add(1);
            before = walk.size();
          }
          snapshot.Append(reinterpret_cast<int*>(std::uintptr_t{8}));
          if (snapshot.Size() != before + 1) disorder.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(disorder.load(), 0);

  std::vector<int*> expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      const bool takenBack = i % 3 == 1 && i + 1 < kPerWriter;
      if (!takenBack) expected.push_back(value(w, i));
    }
  }
  std::vector<int*> actual;
  {
    Array::SharedWalk walk(shared);
    actual.assign(walk.begin(), walk.end());
    EXPECT_TRUE(ordered(walk));
  }
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, expected);
}

}  // namespace
