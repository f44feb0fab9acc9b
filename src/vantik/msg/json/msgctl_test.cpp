#include "vantik/msg/json/msgctl.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/conn.h"
#include "base/crypto/testutil.h"

namespace qev::vantik::msg::json {
namespace {

using base::crypto::testutil::RecordingWriter;
using base::crypto::testutil::ScriptedReader;

struct Note : MessageBase<Note> {
  std::string Text;
  std::string Error;
};
struct Reply : MessageBase<Reply> {
  std::string Text;
  int64_t Code = 0;
};
struct Unlisted : MessageBase<Unlisted> {};

const base::json::Record& JsonRecord(const Note*) {
  static const base::json::Record r(
      "test.Note", {base::json::Field::Of<&Note::Text>("text", base::json::kOmitEmpty),
                    base::json::Field::Of<&Note::Error>("error", base::json::kOmitEmpty)});
  return r;
}
const base::json::Record& JsonRecord(const Reply*) {
  static const base::json::Record r(
      "test.Reply", {base::json::Field::Of<&Reply::Text>("text", base::json::kOmitEmpty),
                     base::json::Field::Of<&Reply::Code>("code", base::json::kOmitEmpty)});
  return r;
}
const base::json::Record& JsonRecord(const Unlisted*) {
  static const base::json::Record r("test.Unlisted", {});
  return r;
}

class MsgCtlTest : public ::testing::Test {
 protected:
  MsgCtlTest() {
    ctl_.RegisterMsg('n', MessageTypeOf<Note>());
    ctl_.RegisterMsg('r', MessageTypeOf<Reply>());
  }

  // A framed message with the given letter, raw length field and body.
  static std::vector<uint8_t> Framed(uint8_t letter, uint64_t length, std::string_view body) {
    std::vector<uint8_t> out(9);
    out.reserve(out.size() + body.size());
    out[0] = letter;
    base::big_endian::PutUint64(std::span(out).subspan(1), length);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  MsgCtl ctl_;
};

TEST_F(MsgCtlTest, WritesOneMessageInOneWrite) {
  Note note;
  note.Text = "hi";
  RecordingWriter out;
  ASSERT_FALSE(ctl_.WriteMsg(out, note));
  EXPECT_EQ(out.data, Framed('n', 13, R"({"text":"hi"})"));
  EXPECT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(ctl_.WriteMsg(out, Unlisted()), kErrMsgType);
}

TEST_F(MsgCtlTest, ReadsExactlyOneMessage) {
  ScriptedReader in;
  in.Data(Framed('n', 13, R"({"text":"hi"})")).Data("raw bytes");
  MessagePtr m;
  ASSERT_FALSE(ctl_.ReadMsg(in, &m));
  ASSERT_NE(As<Note>(m.get()), nullptr);
  EXPECT_EQ(As<Note>(m.get())->Text, "hi");
  EXPECT_EQ(base::AsString(in.Rest()), "raw bytes");
}

TEST_F(MsgCtlTest, ReadFailures) {
  std::string at_limit = R"({"text":")" + std::string(10240 - 11, 'x') + R"("})";
  ASSERT_EQ(at_limit.size(), 10240u);
  struct Case {
    std::string name;
    std::vector<uint8_t> input;
    base::Error want;  // matched with Is when set
    size_t consumed;   // bytes taken from the stream
  } cases[] = {
      {"body at the limit", Framed('n', 10240, at_limit), {}, 9 + 10240},
      {"body above the limit", Framed('n', 10241, at_limit + " "), kErrMaxMsgLength, 9},
      {"length with the top bit", Framed('n', uint64_t{1} << 63, ""), kErrMsgLength, 9},
      {"unknown letter", Framed('x', 2, "{}"), kErrMsgType, 1},
      {"short length", {'n', 0, 0, 0}, base::kErrUnexpectedEOF, 4},
      {"short body", Framed('n', 20, "{}"), base::kErrUnexpectedEOF, 11},
      {"end of stream", {}, base::kEOF, 0},
  };
  for (const auto& c : cases) {
    ScriptedReader in;
    if (!c.input.empty()) in.Data(c.input);
    MessagePtr m;
    base::Error err = ctl_.ReadMsg(in, &m);
    if (c.want) {
      EXPECT_EQ(err, c.want) << c.name << ": " << err.Text();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    }
    EXPECT_EQ(in.consumed, c.consumed) << c.name;
  }
  // A zero length reads an empty body, which is not JSON.
  ScriptedReader empty;
  empty.Data(Framed('n', 0, ""));
  MessagePtr m;
  base::Error err = ctl_.ReadMsg(empty, &m);
  EXPECT_TRUE(err);
  EXPECT_NE(err, kErrMsgFormat);
}

// A read that gives neither a byte nor an error leaves letter 0, which is never registered.
TEST_F(MsgCtlTest, EmptyReadIsAnUnknownLetter) {
  ScriptedReader in;
  in.Data("").Data(Framed('n', 2, "{}"));
  MessagePtr m;
  EXPECT_EQ(ctl_.ReadMsg(in, &m), kErrMsgType);
  EXPECT_EQ(in.consumed, 0u);
}

TEST_F(MsgCtlTest, ReadIntoTakesAnyRegisteredLetter) {
  ScriptedReader in;
  in.Data(Framed('r', 25, R"({"text":"hello","code":7})"));
  Note note;
  note.Error = "kept";
  ASSERT_FALSE(ctl_.ReadMsgInto(in, note));
  EXPECT_EQ(note.Text, "hello");  // the members the two records share
  EXPECT_EQ(note.Error, "kept");  // the others untouched

  ScriptedReader bad;
  bad.Data(Framed('x', 2, "{}"));
  EXPECT_EQ(ctl_.ReadMsgInto(bad, note), kErrMsgType);
}

TEST_F(MsgCtlTest, PackAndUnPack) {
  Reply reply;
  reply.Code = 3;
  std::vector<uint8_t> framed;
  ASSERT_FALSE(ctl_.Pack(reply, &framed));
  MessagePtr m;
  ASSERT_FALSE(ctl_.UnPack(framed[0], base::AsString(std::span(framed).subspan(9)), &m));
  ASSERT_NE(As<Reply>(m.get()), nullptr);
  EXPECT_EQ(As<Reply>(m.get())->Code, 3);
  EXPECT_EQ(As<Note>(m.get()), nullptr);
  EXPECT_EQ(ctl_.UnPack('q', "{}", &m), kErrMsgType);
  Note note;
  ASSERT_FALSE(ctl_.UnPackInto(R"({"TEXT":"x"})", note));
  EXPECT_EQ(note.Text, "x");
}

}  // namespace
}  // namespace qev::vantik::msg::json
