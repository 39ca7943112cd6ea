// Addresses: the layout, parsing host:port text, the address order and trees keyed by it.
//
// No case here waits on the network: the hosts that must fail to resolve are ones the system's
// resolver rejects before sending any query (an empty label, a label over 63 characters, a
// dotted number out of range), and dotted decimal hosts resolve without one.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/tree.h"
#include "net/address.h"

namespace {

ryAddress Make(std::int16_t family, const char* dotted, std::uint16_t hostPort) {
  ryAddress a;
  a.family = family;
  a.port = htons(hostPort);
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a.address), 1) << dotted;
  return a;
}

// An address that no parse produces, with a non-zero tail, so that "left as it was" and "set
// with a zero tail" can be told apart.
ryAddress Sentinel() {
  ryAddress a = Make(7, "9.9.9.9", 9999);
  std::memset(a.zero, 0xAB, sizeof a.zero);
  return a;
}

bool SameBytes(const ryAddress& a, const ryAddress& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Address, ClearAndCopyWorkOnAllSixteenBytes) {
  ryAddress a = Sentinel();
  ryAddress b;
  EXPECT_TRUE(b.Copy(a));
  EXPECT_TRUE(SameBytes(a, b)) << "the tail is copied as well";
  const unsigned char zeros[16] = {};
  EXPECT_EQ(std::memcmp(&b.Clear(), zeros, 16), 0);
  const ryAddress fresh;
  EXPECT_EQ(std::memcmp(&fresh, zeros, 16), 0) << "a new address is cleared";
}

TEST(Address, ParseTable) {
  const std::string longLabel(64, 'a');
  // A host name longer than any name can be: 300 characters in labels of 50.
  std::string longName;
  for (int i = 0; i < 6; ++i) longName += std::string(50, 'b') + ".";
  longName += "c:80";
  const std::string longLabelHost = longLabel + ".b.c.d:80";

  struct Case {
    const char* text;  // null: a null string
    bool result;
    bool set;               // false: the address must be left exactly as it was
    const char* address;    // when set
    std::uint16_t port;     // when set, in host order
  };
  const Case cases[] = {
      {"10.1.2.3:8080", true, true, "10.1.2.3", 8080},
      {"10.1.2.3", false, true, "10.1.2.3", 0},               // no colon: set, port 0
      {"10.1.2.3:0", false, true, "10.1.2.3", 0},
      {"10.1.2.3:", false, true, "10.1.2.3", 0},              // no digits
      {"10.1.2.3:x80", false, true, "10.1.2.3", 0},
      {"10.1.2.3:80x", true, true, "10.1.2.3", 80},           // digits stop at the first other
      {"10.1.2.3:80:90", true, true, "10.1.2.3", 80},         // the first colon ends the host
      {"10.1.2.3:70000", true, true, "10.1.2.3", 4464},       // modulo 65536
      {"10.1.2.3:65536", false, true, "10.1.2.3", 0},         // modulo 65536 is 0
      {"10.1.2.3:99999999999999999999", true, true, "10.1.2.3", 65535},  // no overflow
      {"255.255.255.255:65535", true, true, "255.255.255.255", 65535},
      {"0.0.0.0:1", true, true, "0.0.0.0", 1},
      {"127.0.0.1:443", true, true, "127.0.0.1", 443},
      {"localhost:80", false, false, nullptr, 0},             // fewer than three dots
      {"my.host:80", false, false, nullptr, 0},
      {"1.2.3:80", false, false, nullptr, 0},
      {"a.b:1.2.3.4", false, false, nullptr, 0},              // dots after the colon do not count
      {":80", false, false, nullptr, 0},
      {"", false, false, nullptr, 0},
      {nullptr, false, false, nullptr, 0},
      {"no..such.host:80", false, false, nullptr, 0},         // three dots, cannot resolve
      {"1.2.3.256:80", false, false, nullptr, 0},
      {"1.2.3.4.5:80", false, false, nullptr, 0},
      {"...:80", false, false, nullptr, 0},
      {longLabelHost.c_str(), false, false, nullptr, 0},
      {longName.c_str(), false, false, nullptr, 0},           // and a heap-buffer string
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? std::string(c.text).substr(0, 60) : std::string("(null)"));
    ryAddress a = Sentinel();
    const std::uint32_t freeBlocks = ryStringPool.FreeCount();
    {
      ryString text(c.text);
      EXPECT_EQ(a.Parse(text), c.result);
      // The caller's string is not touched: Parse cuts up its own copy.
      EXPECT_STREQ(text.c_str(), c.text != nullptr && c.text[0] != 0 ? c.text : nullptr);
    }
    EXPECT_EQ(ryStringPool.FreeCount(), freeBlocks) << "Parse gave its copy back";
    if (!c.set) {
      EXPECT_TRUE(SameBytes(a, Sentinel())) << "left as it was";
      continue;
    }
    const ryAddress want = Make(AF_INET, c.address, c.port);
    EXPECT_EQ(a.family, 2);
    EXPECT_EQ(ntohs(a.port), c.port);
    EXPECT_EQ(a.address, want.address);
    EXPECT_TRUE(SameBytes(a, want)) << "the tail is zero";
  }
}

TEST(Address, OrderTable) {
  ryAddress tailed = Make(2, "1.2.3.4", 80);
  std::memset(tailed.zero, 0x5A, sizeof tailed.zero);
  struct Case {
    const char* what;
    ryAddress a;
    ryAddress b;
    int sign;  // of Compare(a, b)
  };
  const Case cases[] = {
      {"the port decides last", Make(2, "1.2.3.4", 80), Make(2, "1.2.3.4", 81), -1},
      {"the tail takes no part", Make(2, "1.2.3.4", 80), tailed, 0},
      {"family 0 before family 2", Make(0, "255.255.255.255", 65535), Make(2, "0.0.0.0", 0), -1},
      {"the family is signed", Make(-1, "1.1.1.1", 1), Make(0, "1.1.1.1", 1), -1},
      {"the address before the port", Make(2, "1.2.3.4", 9), Make(2, "1.2.3.5", 1), -1},
      // Stored bytes read as a little-endian word: the first byte is the least significant...
      {"the last byte weighs most", Make(2, "9.0.0.1", 1), Make(2, "1.0.0.2", 1), -1},
      // ...and the word is signed: a last byte of 128 or more makes it negative.
      {"the address is signed", Make(2, "1.0.0.128", 1), Make(2, "1.0.0.1", 1), -1},
      {"the port is read the same way", Make(2, "1.2.3.4", 256), Make(2, "1.2.3.4", 80), -1},
      {"but unsigned", Make(2, "1.2.3.4", 1), Make(2, "1.2.3.4", 128), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(ryAddress::Compare(c.a, c.b)), c.sign);
    EXPECT_EQ(sign(ryAddress::Compare(c.b, c.a)), -c.sign);
    EXPECT_EQ(sign(ryKeyOrder<ryAddress>::Compare(c.a, c.b)), c.sign);
    EXPECT_EQ(c.a == c.b, c.sign == 0);
    EXPECT_EQ(c.a < c.b, c.sign < 0);
  }
}

// A tree member keyed by address.
class Peer : public ryNode<ryAddress, ryObject> {};

TEST(Address, TreesKeyedByAddressesFollowTheOrder) {
  ryBsp<ryAddress, Peer> tree;
  Peer* p81 = new Peer();
  Peer* p80 = new Peer();
  Peer* twin = new Peer();
  ryAddress key81 = Make(2, "10.0.0.1", 81);
  std::memset(key81.zero, 0x77, sizeof key81.zero);
  ASSERT_TRUE(tree.Insert(p81, key81));
  ASSERT_TRUE(tree.Insert(p80, Make(2, "10.0.0.1", 80)));
  ryAddress twinKey = Make(2, "10.0.0.1", 80);
  std::memset(twinKey.zero, 0x11, sizeof twinKey.zero);
  EXPECT_FALSE(tree.Insert(twin, twinKey)) << "an equal key with another tail";
  EXPECT_EQ(tree.Size(), 2);

  Peer* first = tree.First();
  EXPECT_EQ(first, p80) << "port 80 before port 81";
  Peer* second = tree.Next(first);
  EXPECT_EQ(second, p81);
  Peer* end = tree.Next(second);
  EXPECT_EQ(end, nullptr);
  first->Release();
  second->Release();

  // Only family, port and address are copied into the member's key.
  const unsigned char zeros[8] = {};
  EXPECT_EQ(std::memcmp(p81->Key().zero, zeros, 8), 0);
  EXPECT_EQ(p81->Key(), key81);
  Peer* found = tree.Find(Make(2, "10.0.0.1", 81));
  EXPECT_EQ(found, p81);
  found->Release();

  p80->Release();
  p81->Release();
  twin->Release();
}

}  // namespace
