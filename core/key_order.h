// The orders that trees sort their keys by.
#pragma once

#include <functional>

// The order a tree keyed by K sorts by. Compare returns <0, 0 or >0; two keys that compare 0 are
// the same key. Assign stores a key into a member (a key type may copy only the parts that take
// part in its order). Key types with an order of their own specialise this next to their
// definition (net/address.h does for ryAddress), so that core never has to know them.
template <class K>
struct ryKeyOrder {
  static int Compare(const K& a, const K& b) {
    std::less<K> less;
    if (less(a, b)) return -1;
    if (less(b, a)) return 1;
    return 0;
  }
  static void Assign(K& to, const K& from) { to = from; }
};
