// The line client on its socket: text cut into sends, received pieces cut into lines, the
// cut-off of a line that never ends, and a new connection starting a new stream.
#include "telnet/telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A line client whose sends are recorded (and refused from a chosen one on) instead of going
// to the network, and whose lines are collected.
class RecordingLine : public ryTelnet::Client {
 public:
  bool sckSend(const char* data, int length, const ryAddress* to, unsigned timeoutMs) override {
    EXPECT_EQ(to, nullptr);
    EXPECT_EQ(timeoutMs, pal::INFINITE);
    if (refuseFrom >= 0 && static_cast<int>(sends.size()) >= refuseFrom) return false;
    sends.push_back(length);
    text.append(data, static_cast<std::size_t>(length));
    return true;
  }
  void OnLine(const char* line) override { lines.emplace_back(line); }

  int refuseFrom = -1;  // the index of the first send refused; -1 for none
  std::vector<int> sends;
  std::string text;
  std::vector<std::string> lines;
};

struct SendCase {
  const char* name;
  std::size_t length;
  int refuseFrom;
  bool result;
  std::vector<int> sends;
  bool cut;  // part of the text went out: the connection is dropped
};
void PrintTo(const SendCase& c, std::ostream* out) { *out << c.name; }

const SendCase kSendCases[] = {
    {"ThreePieces", 3000, -1, true, {1400, 1400, 200}, false},
    {"ExactlyOnePiece", 1400, -1, true, {1400}, false},
    {"OneByteOver", 1401, -1, true, {1400, 1}, false},
    {"EmptySendsNothing", 0, -1, true, {}, false},
    {"SecondPieceRefused", 3000, 1, false, {1400}, true},
    {"ThirdPieceRefused", 3000, 2, false, {1400, 1400}, true},
    {"FirstPieceRefused", 10, 0, false, {}, false},
    {"FirstOfManyRefused", 3000, 0, false, {}, false},
};

class SendText : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendText, CutsTextIntoPiecesOfOneSend) {
  const SendCase& c = GetParam();
  auto* line = new RecordingLine();
  line->refuseFrom = c.refuseFrom;
  line->open.store(true);  // as if connected: the sends go to the record
  std::string text;
  for (std::size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
  EXPECT_EQ(line->SendText(text.c_str()), c.result);
  EXPECT_EQ(line->sends, c.sends);
  EXPECT_EQ(line->text, text.substr(0, line->text.size())) << "unchanged, in order";
  // Half a text is never left on a connection that goes on.
  EXPECT_EQ(line->closed.load(), c.cut);
  EXPECT_EQ(line->LastFault(), c.cut ? ryTelnet::TCPString::Fault::kTextCut
                                     : ryTelnet::TCPString::Fault::kNone);
  line->Release();
}

INSTANTIATE_TEST_SUITE_P(Cases, SendText, ::testing::ValuesIn(kSendCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SendText, NullTextIsRefused) {
  auto* line = new RecordingLine();
  EXPECT_FALSE(line->SendText(nullptr));
  EXPECT_TRUE(line->sends.empty());
  line->Release();
}

TEST(OnData, DeliversLinesFromReceivedPieces) {
  auto* line = new RecordingLine();
  line->OnData("a\nb", 3, nullptr);
  line->OnData("c\r\n\n", 4, nullptr);
  EXPECT_EQ(line->lines, (std::vector<std::string>{"a", "bc\r", ""}));
  line->Release();
}

TEST(OnData, LinePastTheBoundClosesTheSocketAndNothingMoreIsDelivered) {
  auto* line = new RecordingLine();
  const std::string piece(1401, 'z');
  std::size_t fed = 0;
  while (!line->closed.load() && fed <= 2 * ryTelnet::TCPString::kMaxLine) {
    line->OnData(piece.data(), static_cast<int>(piece.size()), nullptr);
    fed += piece.size();
  }
  EXPECT_TRUE(line->closed.load());
  EXPECT_GT(fed, ryTelnet::TCPString::kMaxLine);
  EXPECT_LE(fed, ryTelnet::TCPString::kMaxLine + piece.size());
  line->OnData("\nlate\n", 6, nullptr);
  EXPECT_TRUE(line->lines.empty());
  line->Release();
}

TEST(OnData, ConnectStartsANewStream) {
  // What the old connection left unfinished does not run into the new connection's first line,
  // and a cut-off does not outlive its connection.
  auto* line = new RecordingLine();
  line->OnData("half a li", 9, nullptr);
  line->Connect("127.0.0.1:1");  // refused; the outcome does not matter here
  // Settled first: a refusal that closed the socket while the piece was being fed would drop
  // the rest of the piece, as for any connection that closes under it.
  line->WaitConnected(5000);
  line->OnData("first\n", 6, nullptr);
  EXPECT_EQ(line->lines, std::vector<std::string>{"first"});
  line->Release();
}

}  // namespace
