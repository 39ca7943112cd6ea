// The pooled string: where buffers come from, how they grow, and what happens at exit.
#include "core/string.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// Pool blocks the running test holds right now (the pool grows only when it runs dry, which
// these tests never make it do).
long PoolBlocksInUse() {
  return static_cast<long>(ryStringPool.ChunkCount()) * ryStringPoolType::kCellsPerChunk -
         static_cast<long>(ryStringPool.FreeCount());
}

// --- Buffers and capacities, as one table --------------------------------------------------

struct BufferCase {
  const char* name;
  // Builds the string. `before` may be set to the buffer the string had before its last step,
  // for cases that grow: then `moved` says whether the text must have left that buffer.
  std::function<ryString(const char*& before)> make;
  bool null;
  std::string text;       // the expected text (when not null)
  std::int32_t capacity;  // the expected recorded capacity
  bool moved;
};

void PrintTo(const BufferCase& c, std::ostream* out) { *out << c.name; }

const std::string k10 = Repeat('a', 10);
const std::string k222 = Repeat('b', 222);
const std::string k223 = Repeat('c', 223);
const std::string k250 = Repeat('d', 250);
const std::string k251 = Repeat('e', 251);
const std::string k254 = Repeat('f', 254);
const std::string k255 = Repeat('g', 255);
const char kSample[] = "sample";

ryString Grown(const std::string& start, const std::string& tail, const char*& before) {
  ryString s(start.c_str());
  before = s.c_str();
  s += tail.c_str();
  return s;
}
ryString Reassigned(const std::string& start, const std::string& next, const char*& before) {
  ryString s(start.c_str());
  before = s.c_str();
  s = next.c_str();
  return s;
}

const BufferCase kBufferCases[] = {
    // Construction from text: null and empty give null; up to 222 characters a pool block
    // (capacity 252); from 223 on a heap block whose capacity is the next multiple of 32 that
    // leaves room for two terminators.
    {"Default", [](const char*&) { return ryString(); }, true, "", 0, false},
    {"NullText", [](const char*&) { return ryString(static_cast<const char*>(nullptr)); }, true,
     "", 0, false},
    {"EmptyText", [](const char*&) { return ryString(""); }, true, "", 0, false},
    {"OneCharacter", [](const char*&) { return ryString("x"); }, false, "x", 252, false},
    {"Length222InPool", [](const char*&) { return ryString(k222.c_str()); }, false, k222, 252,
     false},
    {"Length223OnHeap", [](const char*&) { return ryString(k223.c_str()); }, false, k223, 256,
     false},
    {"Length254OnHeap", [](const char*&) { return ryString(k254.c_str()); }, false, k254, 256,
     false},
    {"Length255NextStep", [](const char*&) { return ryString(k255.c_str()); }, false, k255, 288,
     false},
    // Ranges: a null end gives null; otherwise a buffer is made even for no bytes.
    {"RangeBeginEqualsEnd", [](const char*&) { return ryString(kSample, kSample); }, false, "",
     252, false},
    {"RangeEndBeforeBegin", [](const char*&) { return ryString(kSample + 3, kSample); }, false,
     "", 252, false},
    {"RangeNullBegin", [](const char*&) { return ryString(nullptr, kSample); }, true, "", 0,
     false},
    {"RangeNullEnd", [](const char*&) { return ryString(kSample, nullptr); }, true, "", 0, false},
    {"RangeOfThree", [](const char*&) { return ryString(kSample + 1, kSample + 4); }, false,
     "amp", 252, false},
    // Formatting.
    {"FormatNothing", [](const char*&) { return ryString::Format("%s", ""); }, true, "", 0,
     false},
    {"FormatShort", [](const char*&) { return ryString::Format("%d-%s", 42, "x"); }, false,
     "42-x", 252, false},
    {"Format300OnHeap", [](const char*&) { return ryString::Format("%300d", 7); }, false,
     Repeat(' ', 299) + "7", 320, false},
    // Assignment: empty or null text releases; otherwise the buffer is kept while the text
    // fits with its two terminators.
    {"AssignEmptyReleases", [](const char*& b) { return Reassigned("abc", "", b); }, true, "", 0,
     false},
    {"AssignNullReleases",
     [](const char*&) {
       ryString s("abc");
       s = static_cast<const char*>(nullptr);
       return s;
     },
     true, "", 0, false},
    {"AssignToNullString",
     [](const char*&) {
       ryString s;
       s = "abc";
       return s;
     },
     false, "abc", 252, false},
    {"Assign250KeepsPoolBlock", [](const char*& b) { return Reassigned("abc", k250, b); }, false,
     k250, 252, false},
    {"Assign251MovesToHeap", [](const char*& b) { return Reassigned("abc", k251, b); }, false,
     k251, 256, true},
    {"AssignShortKeepsHeapBlock", [](const char*& b) { return Reassigned(k255, "abc", b); },
     false, "abc", 288, false},
    // Appending: a pool block is kept up to 250 characters although a new string of more than
    // 222 starts on the heap; heap blocks grow by the same rule.
    {"Append10To250KeepsPoolBlock",
     [](const char*& b) { return Grown(k10, Repeat('a', 240), b); }, false, Repeat('a', 250), 252,
     false},
    {"Append10To251MovesToHeap", [](const char*& b) { return Grown(k10, Repeat('a', 241), b); },
     false, Repeat('a', 251), 256, true},
    {"Append223To254KeepsHeapBlock",
     [](const char*& b) { return Grown(k223, Repeat('c', 31), b); }, false, Repeat('c', 254), 256,
     false},
    {"Append223To255GrowsHeapBlock",
     [](const char*& b) { return Grown(k223, Repeat('c', 32), b); }, false, Repeat('c', 255), 288,
     true},
    {"AppendEmptyToNullAllocates",
     [](const char*&) {
       ryString s;
       s += "";
       return s;
     },
     false, "", 252, false},
    {"AppendNullToNullDoesNothing",
     [](const char*&) {
       ryString s;
       s += static_cast<const char*>(nullptr);
       return s;
     },
     true, "", 0, false},
    {"AppendToText", [](const char*& b) { return Grown("abc", "def", b); }, false, "abcdef", 252,
     false},
    // Copies are deep, and the copy of an allocated empty string is null.
    {"CopyOfAllocatedEmptyIsNull",
     [](const char*&) {
       ryString empty(kSample, kSample);
       return ryString(empty);
     },
     true, "", 0, false},
};

class StringBuffers : public testing::TestWithParam<BufferCase> {};

TEST_P(StringBuffers, ComeFromTheRightPlaceWithTheRightCapacity) {
  const BufferCase& c = GetParam();
  const long blocksBefore = PoolBlocksInUse();
  {
    const char* before = nullptr;
    ryString s = c.make(before);
    const bool inPool = !c.null && c.capacity == ryString::kPoolCapacity;
    EXPECT_EQ(PoolBlocksInUse() - blocksBefore, inPool ? 1 : 0) << "pool blocks held";
    if (c.null) {
      EXPECT_EQ(s.c_str(), nullptr);
      EXPECT_EQ(s.Capacity(), 0);
      EXPECT_TRUE(s.IsEmpty());
      return;
    }
    ASSERT_NE(s.c_str(), nullptr);
    EXPECT_EQ(std::string(s.c_str()), c.text);
    EXPECT_EQ(s.Capacity(), c.capacity);
    const std::size_t length = c.text.size();
    EXPECT_EQ(s.c_str()[length + 1], 0) << "the text is followed by two zero bytes";
    EXPECT_LE(static_cast<std::int32_t>(length) + 2, s.Capacity());
    if (!inPool) {
      // A heap block of capacity + 4 bytes: the capacity word, then the text.
      EXPECT_GE(malloc_usable_size(const_cast<char*>(s.c_str()) - 4),
                static_cast<std::size_t>(c.capacity) + 4);
    }
    if (before != nullptr) {
      EXPECT_EQ(s.c_str() != before, c.moved) << "buffer moved";
    }
  }
  EXPECT_EQ(PoolBlocksInUse(), blocksBefore) << "a pool block was not given back";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringBuffers, testing::ValuesIn(kBufferCases),
    [](const testing::TestParamInfo<BufferCase>& info) { return std::string(info.param.name); });

// --- Copies, moves and texts that overlap the string ---------------------------------------

TEST(String, CopiesAreIndependentAndMovesHandTheBufferOver) {
  const long blocksBefore = PoolBlocksInUse();
  ryString original("original");
  ryString copy(original);
  EXPECT_NE(copy.c_str(), original.c_str());
  copy.data()[0] = 'O';
  EXPECT_STREQ(original.c_str(), "original");

  const char* buffer = copy.c_str();
  ryString moved(std::move(copy));
  EXPECT_EQ(moved.c_str(), buffer);
  EXPECT_TRUE(copy.IsNull());  // NOLINT(bugprone-use-after-move): moved-from is null

  ryString target("target");
  target = std::move(moved);  // the target's own block goes back to the pool
  EXPECT_EQ(target.c_str(), buffer);
  EXPECT_EQ(PoolBlocksInUse() - blocksBefore, 2);

  ryString assigned("x");
  assigned = original;
  EXPECT_STREQ(assigned.c_str(), "original");
  EXPECT_NE(assigned.c_str(), original.c_str());

  ryString& alias = original;
  original = alias;  // self-assignment keeps the text
  EXPECT_STREQ(original.c_str(), "original");
  original = std::move(alias);
  EXPECT_STREQ(original.c_str(), "original");
}

TEST(String, AssignsAndAppendsTextThatLiesInsideItself) {
  ryString s("abcdef");
  s = s.c_str() + 2;  // a tail of itself
  EXPECT_STREQ(s.c_str(), "cdef");

  // Appending itself where the result no longer fits: the text is read from the old block
  // before that block is given back.
  const std::string half = Repeat('h', 230);
  ryString heap(half.c_str());
  heap += heap.c_str();
  EXPECT_EQ(std::string(heap.c_str()), half + half);

  ryString pooled("xyz");
  pooled += pooled.c_str();
  EXPECT_STREQ(pooled.c_str(), "xyzxyz");
  const std::string big = Repeat('p', 200);
  ryString grows(big.c_str());
  grows += grows.c_str() + 50;
  EXPECT_EQ(std::string(grows.c_str()), big + Repeat('p', 150));
  EXPECT_EQ(grows.Capacity(), 352);
}

// --- Formatting ----------------------------------------------------------------------------

TEST(String, FormatMeasuresAndWritesTheSameArguments) {
  // Measuring walks the arguments once and writing walks them again; long texts in several
  // arguments show a second walk that starts from the wrong place.
  const std::string first = Repeat('1', 200);
  const std::string second = Repeat('2', 100);
  ryString s = ryString::Format("%s|%d|%s|%c", first.c_str(), 12345, second.c_str(), 'z');
  const std::string expected = first + "|12345|" + second + "|z";
  ASSERT_NE(s.c_str(), nullptr);
  EXPECT_EQ(std::string(s.c_str()), expected);
  EXPECT_EQ(s.Capacity(), ((static_cast<std::int32_t>(expected.size()) + 1) / 32 + 1) * 32);

  // The pool boundary applies to formatted text as to any other.
  EXPECT_EQ(ryString::Format("%222d", 1).Capacity(), 252);
  EXPECT_EQ(ryString::Format("%223d", 1).Capacity(), 256);

  // The rate line of the throughput harness.
  ryString line = ryString::Format("Server:%01d\tClient%01d\tRate: %01u\tAmount: %01u\n", 5, 7,
                                   3u, 3u);
  EXPECT_STREQ(line.c_str(), "Server:5\tClient7\tRate: 3\tAmount: 3\n");
}

// --- Many threads --------------------------------------------------------------------------

TEST(String, ThreadsMakeAndDestroyStringsIndependently) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  const long blocksBefore = PoolBlocksInUse();
  std::atomic<long> wrong{0};
  std::vector<std::vector<ryString>> handedOver(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        ryString s = ryString::Format("%d:%d", t, i);
        ryString copy(s);
        copy += (i % 16 == 0) ? Repeat('x', 240).c_str() : "!";  // now and then to the heap
        if (std::strncmp(copy.c_str(), s.c_str(), s.Length()) != 0) ++wrong;
        if (i % 64 == 0) handedOver[t].push_back(std::move(copy));  // destroyed by main
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t k = 0; k < handedOver[t].size(); ++k) {
      const std::string prefix = std::to_string(t) + ":" + std::to_string(k * 64);
      if (std::strncmp(handedOver[t][k].c_str(), prefix.c_str(), prefix.size()) != 0) ++wrong;
    }
  }
  handedOver.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(PoolBlocksInUse(), blocksBefore);
}

// --- After the pool is cleared (process exit) ----------------------------------------------

// Runs in a child process: it clears the process's string pool, which no other test may see.
// Reports failures on stderr and in its exit status.
[[noreturn]] void UseStringsAfterThePoolIsCleared() {
  int failures = 0;
  auto check = [&failures](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      ++failures;
    }
  };
  auto* pooled = new ryString("in a pool block");
  auto* heap = new ryString(Repeat('h', 300).c_str());
  ryString emptied("emptied later");
  const char* heapText = heap->c_str();

  ryStringPool.Clear();
  check(!ryStringPool.IsAlive(), "the cleared pool is not alive");

  // The pool block's chunk is gone: destroying the string must not touch it (AddressSanitizer
  // reports any access) nor push it into the cleared pool.
  delete pooled;
  emptied = "";
  check(emptied.IsNull(), "assigning empty text leaves the string null");
  check(ryStringPool.FreeCount() == 0 && ryStringPool.ChunkCount() == 0,
        "nothing was pushed into the cleared pool");

  // The heap block is left alone as well: its text is still readable.
  delete heap;
  check(heapText[0] == 'h' && heapText[299] == 'h' && heapText[300] == 0,
        "the heap block was not freed");
  std::free(const_cast<char*>(heapText) - 4);

  std::fflush(stderr);
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST(StringPoolClearedDeathTest, StringsDestroyedLaterNeitherPushNorFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(UseStringsAfterThePoolIsCleared(), testing::ExitedWithCode(0), "");
}

}  // namespace
