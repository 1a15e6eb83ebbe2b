// AnsiDevice: text written through a std::ostream draws exactly what the same
// bytes draw through AnsiWriteChar, and has done so by the end of each write;
// opened for input the device yields nothing.
#include <functional>
#include <istream>
#include <ostream>

#include "tests/ansi/ansi_fixture.h"

namespace ansi_test {
namespace {

using ansi_test::PrintTo;

// A BBS-like screenful: colours, cursor moves, a scroll, a sequence cut by
// the 128-character buffer boundary and quoted text.
std::string SampleStream() {
  std::string text = "\x1b[2J\x1b[1;33;44mWelcome\x1b[0m\r\n";
  for (int line = 0; line < 30; ++line) {
    text += "\x1b[" + std::to_string(31 + line % 7) + "mLine " + std::to_string(line) +
            "\x1b[5C|\t*\r\n";
  }
  text += std::string(120, '=') + "\x1b[7;4";
  text += "2mreversed\x1b[s\x1b[3;3H\x1b[K\x1b[u\x1b[\"x;y\"p\x1b[2Ldone\b\a";
  return text;
}

// Runs `write` on a machine of its own and returns the screen it leaves.
ScreenState RunFresh(const std::function<void()>& write) {
  Session session;
  write();
  return Capture();
}

// Pieces of the stream, cut so that the boundaries fall inside sequences.
std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> pieces;
  const std::size_t sizes[] = {1, 3, 127, 128, 129, 2, 300, 7};
  std::size_t at = 0;
  for (std::size_t i = 0; at < text.size(); ++i) {
    const std::size_t size = sizes[i % std::size(sizes)];
    pieces.push_back(text.substr(at, size));
    at += size;
  }
  return pieces;
}

TEST(AnsiDeviceTest, StreamDrawsAsAnsiWriteCharDoes) {
  const std::string text = SampleStream();
  const ScreenState direct = RunFresh([&] { Feed(text); });
  const ScreenState whole = RunFresh([&] {
    std::ostream out(&AnsiDevice());
    out << text;
  });
  const ScreenState in_pieces = RunFresh([&] {
    std::ostream out(&AnsiDevice());
    for (const std::string& piece : Pieces(text)) {
      if (piece.size() == 1) {
        out.put(piece.front());
      } else {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      }
    }
  });
  EXPECT_EQ(whole, direct);
  EXPECT_EQ(in_pieces, direct);
}

class AnsiDeviceFixture : public AnsiTest {
 protected:
  std::ostream out_{&AnsiDevice()};
};

// Nothing waits in the buffer once a write returns, with no flush asked for.
TEST_F(AnsiDeviceFixture, EachWriteIsPassedOnByItsEnd) {
  out_ << "\x1b[5;10H";
  EXPECT_EQ(Cursor(), (Position{10, 5}));
  out_.put('X');
  EXPECT_EQ(CharAt(10, 5), 'X');
  out_ << std::string(300, 'a');
  EXPECT_EQ(Cursor(), (Position{71, 8}));  // 300 cells on from column 11 of row 5
  EXPECT_EQ(AnsiDevice().Waiting(), 0);
  EXPECT_TRUE(out_.good());
}

// A sequence split across writes goes on where the last write stopped.
TEST_F(AnsiDeviceFixture, SequenceMaySpanWrites) {
  out_ << "\x1b[1";
  out_ << "2;2";
  out_ << "0H";
  EXPECT_EQ(Cursor(), (Position{20, 12}));
}

TEST_F(AnsiDeviceFixture, InputYieldsNothing) {
  AnsiDevice().Open(AnsiDeviceBuf::Mode::Input);
  EXPECT_EQ(AnsiDevice().mode(), AnsiDeviceBuf::Mode::Input);
  std::istream in(&AnsiDevice());
  EXPECT_EQ(in.get(), std::char_traits<char>::eof());
  EXPECT_TRUE(in.eof());
  std::string word;
  in.clear();
  EXPECT_FALSE(in >> word);
}

// Writing to a device opened for input reaches neither the parser nor the screen.
TEST_F(AnsiDeviceFixture, WritesInInputModeDrawNothing) {
  AnsiDevice().Open(AnsiDeviceBuf::Mode::Input);
  const ScreenState before = Capture();
  out_ << "text\x1b[5;5H";
  out_.put('x');
  out_.flush();
  EXPECT_EQ(Capture(), before);
  EXPECT_EQ(Ansi.AnsiState, AnsiParserState::PlainText);
  EXPECT_EQ(AnsiDevice().Waiting(), 0);
}

TEST_F(AnsiDeviceFixture, OpenedAnyOtherWayIsOutput) {
  AnsiDevice().Open(AnsiDeviceBuf::Mode::Closed);
  EXPECT_EQ(AnsiDevice().mode(), AnsiDeviceBuf::Mode::Output);
  out_ << "ok";
  EXPECT_EQ(RowText(1, 2), "ok");
}

TEST_F(AnsiDeviceFixture, ResetStateClosesTheDevice) {
  AnsiResetState();
  EXPECT_EQ(AnsiDevice().mode(), AnsiDeviceBuf::Mode::Closed);
  AnsiInit();
  EXPECT_EQ(AnsiDevice().mode(), AnsiDeviceBuf::Mode::Output);
}

}  // namespace
}  // namespace ansi_test
