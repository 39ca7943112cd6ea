// Red-black trees: order and balance against a reference set, walks that outlive removals,
// membership and reference rules, clearing, the factory-backed tree and the lookup map.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/string.h"
#include "core/tree.h"

namespace {

// A member keyed by int that counts its own destruction.
class Item : public ryNode<int, ryObject> {
 public:
  explicit Item(int* destroyed = nullptr) : destroyed_(destroyed) {}
  ~Item() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }

 private:
  int* destroyed_;
};

using Tree = ryBsp<int, Item>;
using Links = ryNodeLinks<int>;

// Checks every red-black and search-tree property of tree: the root is black and has no parent,
// no red node has a red child, every path from the root down has the same number of black
// nodes, every child points back at its parent, keys rise strictly in order, every member says
// it belongs to this tree and the size is the number of members. Returns "" when all hold,
// else what failed; the keys in order go to *keys.
template <class K, class V>
std::string CheckShape(ryBsp<K, V>& tree, std::vector<K>* keys) {
  std::ostringstream fault;
  keys->clear();
  tree.Inspect([&](const ryNodeLinks<K>* root, std::int32_t size) {
    if (root != nullptr) {
      if (root->ParentLink() != nullptr) fault << "root has a parent; ";
      if (root->Colour() != ryNodeLinks<K>::kBlack) fault << "root is red; ";
    }
    // Returns the black height of the subtree (null leaves count 1), or -1 after a fault.
    auto walk = [&](auto&& self, const ryNodeLinks<K>* n, const ryNodeLinks<K>* parent) -> int {
      if (n == nullptr) return 1;
      if (n->ParentLink() != parent) fault << "wrong parent link; ";
      if (n->Tree() != &tree) fault << "member does not name the tree; ";
      const bool red = n->Colour() == ryNodeLinks<K>::kRed;
      for (int side = 0; side < 2; ++side) {
        const auto* c = n->ChildLink(side);
        if (red && c != nullptr && c->Colour() == ryNodeLinks<K>::kRed) fault << "red-red; ";
      }
      const int left = self(self, n->ChildLink(0), n);
      keys->push_back(n->Key());
      const int right = self(self, n->ChildLink(1), n);
      if (left != right) fault << "black heights " << left << " and " << right << "; ";
      return left + (red ? 0 : 1);
    };
    walk(walk, root, nullptr);
    if (static_cast<std::size_t>(size) != keys->size()) {
      fault << "size " << size << " but " << keys->size() << " members; ";
    }
  });
  for (std::size_t i = 1; i < keys->size(); ++i) {
    if (!((*keys)[i - 1] < (*keys)[i])) {
      fault << "keys out of order at " << i << "; ";
      break;
    }
  }
  return fault.str();
}

// The keys of a walk from First through Next.
std::vector<int> Walk(Tree& tree) {
  std::vector<int> out;
  for (Item* at = tree.First(); at != nullptr;) {
    out.push_back(at->Key());
    Item* next = tree.Next(at);
    at->Release();
    at = next;
  }
  return out;
}

// Members that the test keeps alive with its own reference, one per key 0..n-1, released at the
// end of the test (after the tree has let go of them).
class Pool {
 public:
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) items_.push_back(new Item(&destroyed_));
  }
  ~Pool() {
    for (Item* item : items_) item->Release();
  }
  Item* operator[](int i) const { return items_[static_cast<std::size_t>(i)]; }
  int Destroyed() const { return destroyed_; }

 private:
  int destroyed_ = 0;
  std::vector<Item*> items_;
};

TEST(Tree, RandomInsertsAndRemovesKeepOrderAndBalance) {
  // Every step is checked against std::set and the whole shape is verified after it, so a
  // fix-up that breaks a property is caught at the step that broke it.
  constexpr int kKeys = 600;
  constexpr int kSteps = 6000;
  Pool items(kKeys);
  Item* spare = new Item();  // always refused: its key is present or it is a second member
  Tree tree;
  std::set<int> expected;
  std::mt19937 random(20240611);
  std::vector<int> keys;

  for (int step = 0; step < kSteps; ++step) {
    // Grow during the first half, shrink during the second, so both fix-ups run on trees of
    // every size and the tree ends empty.
    const bool growing = step < kSteps / 2;
    const int k = static_cast<int>(random() % kKeys);
    const bool insert = (random() % 100) < (growing ? 70u : 30u);
    if (insert) {
      const bool fresh = expected.insert(k).second;
      ASSERT_EQ(tree.Insert(items[k], k), fresh) << "step " << step << " key " << k;
      if (!fresh) {
        ASSERT_FALSE(tree.Insert(spare, k)) << "a second member with a present key";
      }
    } else {
      const bool present = expected.erase(k) == 1;
      ASSERT_EQ(tree.Remove(items[k]), present) << "step " << step << " key " << k;
    }
    ASSERT_EQ(CheckShape(tree, &keys), "") << "after step " << step;
    ASSERT_EQ(keys, std::vector<int>(expected.begin(), expected.end())) << "after step " << step;
    // The tree holds exactly one reference on each member and none on the others.
    ASSERT_EQ(items[k]->RefCount(), expected.count(k) == 1 ? 1 : 0) << "after step " << step;
    if (step % 97 == 0) {
      const int probe = static_cast<int>(random() % kKeys);
      Item* found = tree.Find(probe);
      ASSERT_EQ(found != nullptr, expected.count(probe) == 1);
      if (found != nullptr) {
        EXPECT_EQ(found, items[probe]);
        EXPECT_EQ(found->RefCount(), 2) << "Find hands out a reference of its own";
        found->Release();
      }
      ASSERT_EQ(Walk(tree), keys);
    }
  }
  for (int k : expected) ASSERT_TRUE(tree.Remove(items[k]));
  ASSERT_EQ(CheckShape(tree, &keys), "");
  EXPECT_EQ(tree.Size(), 0);
  EXPECT_EQ(spare->RefCount(), 0);
  spare->Release();
}

TEST(Tree, SequentialKeysStayBalanced) {
  // Rising and falling runs are the classic worst case for an unbalanced tree: the height of a
  // red-black tree stays within 2 log2(n + 1).
  for (const bool rising : {true, false}) {
    constexpr int kKeys = 1023;
    Pool items(kKeys);
    Tree tree;
    for (int i = 0; i < kKeys; ++i) {
      const int k = rising ? i : kKeys - 1 - i;
      ASSERT_TRUE(tree.Insert(items[k], k));
    }
    std::vector<int> keys;
    ASSERT_EQ(CheckShape(tree, &keys), "");
    int height = 0;
    tree.Inspect([&](const Links* root, std::int32_t) {
      auto depth = [&](auto&& self, const Links* n) -> int {
        return n == nullptr ? 0 : 1 + std::max(self(self, n->ChildLink(0)), self(self, n->ChildLink(1)));
      };
      height = depth(depth, root);
    });
    EXPECT_LE(height, 20) << "1023 members need no more than 2 log2(1024) levels";
    // Removing every other key in the same direction keeps the properties too.
    for (int i = 0; i < kKeys; i += 2) ASSERT_TRUE(tree.Remove(items[rising ? i : kKeys - 1 - i]));
    ASSERT_EQ(CheckShape(tree, &keys), "");
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(kKeys / 2));
  }
}

TEST(Tree, MembershipIsRefusedWhereItWouldCorruptATree) {
  Pool items(4);
  Tree tree;
  Tree other;
  ASSERT_TRUE(tree.Insert(items[0], 10));
  ASSERT_TRUE(tree.Insert(items[1], 20));

  struct Case {
    const char* what;
    Tree* into;
    Item* member;
    int key;
  };
  const Case refused[] = {
      {"a second member with an equal key", &tree, items[2], 10},
      {"the same member again under its own key", &tree, items[0], 10},
      {"the same member again under a new key", &tree, items[0], 30},
      {"a member of another tree", &other, items[1], 99},
      {"no member at all", &tree, nullptr, 40},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.into->Insert(c.member, c.key));
    std::vector<int> keys;
    EXPECT_EQ(CheckShape(tree, &keys), "");
    EXPECT_EQ(keys, (std::vector<int>{10, 20}));
    EXPECT_EQ(other.Size(), 0);
    EXPECT_EQ(items[0]->RefCount(), 1);
    EXPECT_EQ(items[1]->RefCount(), 1);
    EXPECT_EQ(items[2]->RefCount(), 0);
  }
  EXPECT_EQ(items[0]->Key(), 10) << "a refused insert does not touch the member's key";

  const struct {
    const char* what;
    Tree* from;
    Item* member;
  } notMembers[] = {
      {"a member of another tree", &other, items[0]},
      {"an object never inserted", &tree, items[3]},
      {"no object at all", &tree, nullptr},
  };
  for (const auto& c : notMembers) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.from->Remove(c.member));
    EXPECT_EQ(tree.Size(), 2);
  }
  ASSERT_TRUE(tree.Remove(items[0]));
  EXPECT_FALSE(tree.Remove(items[0])) << "removed twice";
  EXPECT_EQ(items[0]->RefCount(), 0);
  EXPECT_EQ(items[0]->Tree(), nullptr);
  // Once out, it may join any tree.
  EXPECT_TRUE(other.Insert(items[0], 5));
  EXPECT_EQ(items[0]->Tree(), &other);
}

TEST(Tree, WalksOutliveRemovals) {
  constexpr int kKeys = 8;
  Pool items(kKeys);
  Tree tree;
  for (int k = kKeys - 1; k >= 0; --k) ASSERT_TRUE(tree.Insert(items[k], k));
  EXPECT_EQ(Walk(tree), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

  // Next on a member removed while it was held starts over at the (new) first member.
  Item* at = tree.First();  // 0
  Item* next = tree.Next(at);
  at->Release();
  at = next;  // 1
  ASSERT_EQ(at->Key(), 1);
  ASSERT_TRUE(tree.Remove(at));
  EXPECT_EQ(at->RefCount(), 1) << "the tree gave its reference back; the walker keeps its own";
  next = tree.Next(at);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Key(), 0);
  at->Release();
  next->Release();

  // A member removed ahead of the walker is skipped; one behind it does not disturb it.
  at = tree.Find(3);
  ASSERT_TRUE(tree.Remove(items[4]));
  ASSERT_TRUE(tree.Remove(items[2]));
  next = tree.Next(at);
  EXPECT_EQ(next->Key(), 5);
  at->Release();
  next->Release();

  // A walk that removes each member it visits visits every member once and ends empty.
  std::vector<int> visited;
  for (Item* m = tree.First(); m != nullptr;) {
    visited.push_back(m->Key());
    ASSERT_TRUE(tree.Remove(m));
    Item* n = tree.Next(m);
    m->Release();
    m = n;
  }
  EXPECT_EQ(visited, (std::vector<int>{0, 3, 5, 6, 7}));
  EXPECT_EQ(tree.Size(), 0);
  EXPECT_EQ(tree.First(), nullptr);
  EXPECT_EQ(tree.Next(nullptr), nullptr);
}

TEST(Tree, ClearReleasesEachMemberOnceAndLeavesAUsableTree) {
  int destroyed = 0;
  constexpr int kKeys = 100;
  Item* held = nullptr;
  {
    Tree tree;
    for (int k = 0; k < kKeys; ++k) {
      auto* item = new Item(&destroyed);
      ASSERT_TRUE(tree.Insert(item, k));
      if (k == 42) {
        held = item;  // keep our reference on this one
      } else {
        item->Release();  // the tree's is now the only one
      }
    }
    tree.Clear();
    EXPECT_EQ(destroyed, kKeys - 1);
    EXPECT_EQ(tree.Size(), 0);
    EXPECT_EQ(tree.First(), nullptr);
    // The member we held survived, is out of the tree and starts a walk over (on an empty tree).
    EXPECT_EQ(held->RefCount(), 0);
    EXPECT_EQ(held->Tree(), nullptr);
    EXPECT_EQ(tree.Next(held), nullptr);

    // Reusable: the held member and new ones go in.
    ASSERT_TRUE(tree.Insert(held, 7));
    for (int k = 0; k < 5; ++k) {
      auto* item = new Item(&destroyed);
      ASSERT_TRUE(tree.Insert(item, k * 2));
      item->Release();
    }
    std::vector<int> keys;
    EXPECT_EQ(CheckShape(tree, &keys), "");
    EXPECT_EQ(keys, (std::vector<int>{0, 2, 4, 6, 7, 8}));
  }  // the destructor clears
  EXPECT_EQ(destroyed, kKeys - 1 + 5);
  EXPECT_EQ(held->RefCount(), 0);
  held->Release();
  EXPECT_EQ(destroyed, kKeys + 5);
}

// A member that calls back into its tree when the tree gives up its reference on it.
class Reentrant : public ryNode<int, ryObject> {
 public:
  ryBsp<int, Reentrant>* tree = nullptr;
  Reentrant* sibling = nullptr;   // removed through the tree on release
  Reentrant* newcomer = nullptr;  // inserted on release, under newcomerKey
  int newcomerKey = 0;
  bool siblingRemoved = false;
  bool newcomerInserted = false;

  void OnRelease(int count) override {
    (void)count;
    ryBsp<int, Reentrant>* t = std::exchange(tree, nullptr);
    if (t == nullptr) return;
    if (sibling != nullptr) siblingRemoved = t->Remove(sibling);
    if (newcomer != nullptr) newcomerInserted = t->Insert(newcomer, newcomerKey);
  }
};

TEST(Tree, MembersMayCallBackIntoTheTreeWhileClearReleasesThem) {
  // While Clear releases its members, a member that calls into the tree (the lock is
  // re-entrant) finds an empty, valid tree: members still waiting for their release are out of
  // its reach, and new members it inserts stay in the tree after Clear.
  constexpr int kMembers = 20;
  std::vector<Reentrant*> members;
  std::vector<Reentrant*> newcomers;
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(new Reentrant());
    newcomers.push_back(new Reentrant());
  }
  ryBsp<int, Reentrant> tree;
  for (int i = 0; i < kMembers; ++i) {
    ASSERT_TRUE(tree.Insert(members[static_cast<std::size_t>(i)], i));
    Reentrant* m = members[static_cast<std::size_t>(i)];
    m->tree = &tree;
    // Some siblings are released before their member, some after.
    m->sibling = members[static_cast<std::size_t>((i + 7) % kMembers)];
    m->newcomer = newcomers[static_cast<std::size_t>(i)];
    m->newcomerKey = 1000 + i;
  }
  tree.Clear();
  std::vector<int> keys;
  ASSERT_EQ(CheckShape(tree, &keys), "");
  std::vector<int> expected;
  for (int i = 0; i < kMembers; ++i) {
    const Reentrant* m = members[static_cast<std::size_t>(i)];
    EXPECT_FALSE(m->siblingRemoved) << "member " << i;
    EXPECT_TRUE(m->newcomerInserted) << "member " << i;
    EXPECT_EQ(m->Tree(), nullptr);
    EXPECT_EQ(m->RefCount(), 0);
    expected.push_back(1000 + i);
  }
  EXPECT_EQ(keys, expected);
  tree.Clear();
  for (Reentrant* m : members) m->Release();
  for (Reentrant* n : newcomers) n->Release();
}

TEST(Tree, ConcurrentUsersKeepTheTreeSound) {
  // Writers insert and remove their own members while walkers walk and look up, all on one
  // tree; afterwards the tree holds exactly the members the writers left in, each with one
  // reference from the tree.
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 64;
  constexpr int kRounds = 1500;
  Pool items(kWriters * kPerWriter);
  Tree tree;
  std::atomic<int> writersLeft{kWriters};
  std::vector<std::vector<bool>> in(kWriters, std::vector<bool>(kPerWriter, false));

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 random(static_cast<unsigned>(w) + 1);
      for (int round = 0; round < kRounds; ++round) {
        const int i = static_cast<int>(random() % kPerWriter);
        const int key = w * kPerWriter + i;
        Item* item = items[key];
        const bool isIn = in[w][static_cast<std::size_t>(i)];
        if (isIn) {
          EXPECT_TRUE(tree.Remove(item));
        } else {
          EXPECT_TRUE(tree.Insert(item, key));
        }
        in[w][static_cast<std::size_t>(i)] = !isIn;
      }
      writersLeft.fetch_sub(1, std::memory_order_release);
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (writersLeft.load(std::memory_order_acquire) > 0) {
        for (Item* at = tree.First(); at != nullptr;) {
          // A handed-out member carries the walker's reference beside the test's own, and its
          // key (written by Insert under the lock) is read without a race.
          EXPECT_GE(at->RefCount(), 1);
          const int key = at->Key();
          EXPECT_GE(key, 0);
          EXPECT_LT(key, kWriters * kPerWriter);
          if (Item* found = tree.Find(key)) {
            EXPECT_EQ(found, items[key]);
            found->Release();
          }
          Item* next = tree.Next(at);
          at->Release();
          at = next;
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  std::vector<int> keys;
  ASSERT_EQ(CheckShape(tree, &keys), "");
  std::vector<int> expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      const int key = w * kPerWriter + i;
      if (in[w][static_cast<std::size_t>(i)]) expected.push_back(key);
      EXPECT_EQ(items[key]->RefCount(), in[w][static_cast<std::size_t>(i)] ? 1 : 0);
    }
  }
  EXPECT_EQ(keys, expected);
  tree.Clear();
  EXPECT_EQ(items.Destroyed(), 0);
}

TEST(Tree, TwoTreesRacingForOneMemberNeverBothTakeIt) {
  constexpr int kRounds = 3000;
  Pool items(1);
  Tree a;
  Tree b;
  std::atomic<bool> go{false};
  auto racer = [&](Tree& mine, int key) {
    while (!go.load(std::memory_order_acquire)) {
    }
    for (int round = 0; round < kRounds; ++round) {
      if (mine.Insert(items[0], key)) {
        EXPECT_EQ(items[0]->Tree(), &mine);
        EXPECT_TRUE(mine.Remove(items[0]));
      }
    }
  };
  std::thread ta(racer, std::ref(a), 1);
  std::thread tb(racer, std::ref(b), 2);
  go.store(true, std::memory_order_release);
  ta.join();
  tb.join();
  EXPECT_EQ(a.Size(), 0);
  EXPECT_EQ(b.Size(), 0);
  EXPECT_EQ(items[0]->RefCount(), 0);
  EXPECT_EQ(items[0]->Tree(), nullptr);
}

// ---- Factory-backed trees and lookups -------------------------------------------------------

// A pooled member keyed by int.
class PooledItem : public ryNode<int, ryFObject> {};

TEST(FactoryTree, NodesComeFromAndGoBackToItsFactory) {
  int batchesAfterFill = 0;
  {
    ryFBsp<int, PooledItem> tree;
    constexpr int kNodes = 150;  // three batches of 64
    for (int k = 0; k < kNodes; ++k) {
      PooledItem* node = tree.NewNode();
      ASSERT_NE(node, nullptr);
      ASSERT_TRUE(tree.Insert(node, k));
      node->Release();
    }
    batchesAfterFill = tree.Nodes().BatchCount();
    EXPECT_EQ(batchesAfterFill, 3);
    EXPECT_EQ(tree.Nodes().FreeCount(), 3 * 64 - kNodes);
    std::vector<int> keys;
    ASSERT_EQ(CheckShape(tree, &keys), "");

    tree.Clear();
    EXPECT_EQ(tree.Nodes().FreeCount(), 3 * 64) << "every node went back to the factory";
    // Refilled without a new batch.
    for (int k = 0; k < kNodes; ++k) {
      PooledItem* node = tree.NewNode();
      ASSERT_TRUE(tree.Insert(node, -k));
      node->Release();
    }
    EXPECT_EQ(tree.Nodes().BatchCount(), batchesAfterFill);
  }  // destroyed while full: ASan reports any node or batch left behind
}

TEST(Lookup, MapsKeysToValues) {
  using Map = ryLookup<int, int, ryLookupNode<int, int>>;
  Map map;
  for (int k = 0; k < 100; ++k) ASSERT_TRUE(map.Add(k, k * k));
  EXPECT_FALSE(map.Add(5, -1)) << "a present key is not mapped again";
  EXPECT_EQ(map.Size(), 100);
  EXPECT_EQ(map.Nodes().FreeCount(), 2 * 64 - 100) << "the refused node went back";

  int value = 0;
  EXPECT_TRUE(map.Get(5, &value));
  EXPECT_EQ(value, 25);
  EXPECT_TRUE(map.Get(99, nullptr));
  EXPECT_FALSE(map.Get(100, &value));
  EXPECT_TRUE(map.Erase(5));
  EXPECT_FALSE(map.Erase(5));
  EXPECT_FALSE(map.Get(5, &value));

  // The node that came back carries no old value into its next use.
  ryLookupNode<int, int>* reused = map.NewNode();
  EXPECT_EQ(reused->value, 0);
  reused->Release();

  map.Clear();
  EXPECT_EQ(map.Size(), 0);
  EXPECT_EQ(map.Nodes().FreeCount(), 2 * 64);
  EXPECT_TRUE(map.Add(5, 6));
  EXPECT_TRUE(map.Get(5, &value));
  EXPECT_EQ(value, 6);
}

TEST(Lookup, PointerKeysAndStringKeyedTreesBuildAndGo) {
  // Trees of the shapes the framework keeps: a lookup keyed by pointers, filled and destroyed
  // full, and a factory tree keyed by strings that is only built and destroyed.
  struct Signal {};
  struct Controller {};
  using SignalMap = ryLookup<Signal*, Controller*, ryLookupNode<Signal*, Controller*>>;
  Signal signals[70];
  Controller controller;
  {
    SignalMap map;
    for (Signal& s : signals) ASSERT_TRUE(map.Add(&s, &controller));
    Controller* found = nullptr;
    EXPECT_TRUE(map.Get(&signals[69], &found));
    EXPECT_EQ(found, &controller);
    std::vector<Signal*> keys;
    EXPECT_EQ(CheckShape(map, &keys), "");
  }
  class OpenFile : public ryNode<ryString, ryFObject> {};
  { ryFBsp<ryString, OpenFile> files; }
}

}  // namespace
