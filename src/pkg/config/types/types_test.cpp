/*
 * Checks how bandwidth texts turn into byte counts, and that empty or refused input leaves a
 * quantity as it was. A table drives the parser through NewBandwidthQuantity; the later tests
 * cover assignment over an existing value, the two kinds of equality, and the path through the
 * JSON layer. That last path needs a small record around the quantity. The tests share no state,
 * but the JSON test reuses one holder, so its steps depend on their order.
 */
#include "pkg/config/types/types.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace qev::config::types {
namespace {

TEST(BandwidthQuantityTest, Parse) {
  struct Case {
    std::string text;
    std::string want_text;
    int64_t want_bytes;
    std::string want_err;  // empty: success
  };
  // The last two rows mark the edges of the range: 8796093022208 is 2^43, and times 2^20 it gives
  // 2^63, one past the largest count, while its negative is exactly INT64_MIN and is accepted. In
  // "1 MB" the inner space remains because trimming happens before the unit is cut off.
  const Case cases[] = {
      {"1.5MB", "1.5MB", 1572864, ""},
      {"1.9KB", "1.9KB", 1945, ""},  // 1945.6 truncated
      {" 2MB \t", "2MB", 2097152, ""},
      {"12207.03125KB", "12207.03125KB", 12500000, ""},
      {"1220.703125KB", "1220.703125KB", 1250000, ""},
      {"+.5KB", "+.5KB", 512, ""},
      {"-1.9KB", "-1.9KB", -1945, ""},  // toward zero
      {"1e-400MB", "1e-400MB", 0, ""},
      {"10kb", "", 0, "unit not support"},
      {"10", "", 0, "unit not support"},
      {"MB", "", 0, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"1 MB", "", 0, R"(strconv.ParseFloat: parsing "1 ": invalid syntax)"},
      // Numbers that are not finite decimals, and products beyond a 64-bit count, are refused
      // rather than converted.
      {"infMB", "", 0, R"(strconv.ParseFloat: parsing "inf": invalid syntax)"},
      {"NaNKB", "", 0, R"(strconv.ParseFloat: parsing "NaN": invalid syntax)"},
      {"0x10MB", "", 0, R"(strconv.ParseFloat: parsing "0x10": invalid syntax)"},
      {"1e400MB", "", 0, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"1e300MB", "", 0, "bandwidth 1e300MB is out of range"},
      {"8796093022208MB", "", 0, "bandwidth 8796093022208MB is out of range"},  // 2^63 bytes
      {"-8796093022208MB", "-8796093022208MB", INT64_MIN, ""},
  };
  // Text and bytes are compared on failure too, since a refused text must give the empty quantity.
  for (const Case& c : cases) {
    auto [q, err] = NewBandwidthQuantity(c.text);
    EXPECT_EQ(err.Text(), c.want_err) << c.text;
    EXPECT_EQ(q.String(), c.want_text) << c.text;
    EXPECT_EQ(q.Bytes(), c.want_bytes) << c.text;
  }
}

TEST(BandwidthQuantityTest, FailureAndEmptyTextLeaveTheQuantity) {
  auto [q, err] = NewBandwidthQuantity("1MB");
  ASSERT_FALSE(err);
  // The first two succeed without assigning anything; "10" fails at the unit and "xMB" at the
  // number.
  for (const char* text : {"", "  ", "10", "xMB"}) {
    BandwidthQuantity copy = q;
    (void)copy.UnmarshalString(text);  // the test checks what follows
    EXPECT_EQ(copy, q) << text;
  }
}

TEST(BandwidthQuantityTest, Equality) {
  auto [kb, e1] = NewBandwidthQuantity("1024KB");
  auto [mb, e2] = NewBandwidthQuantity("1MB");
  // 1024 * 1024 and 1 * 1048576 are the same count.
  EXPECT_TRUE(kb.Equal(mb));
  EXPECT_TRUE(Equal(&kb, &mb));
  EXPECT_FALSE(kb == mb);  // records compare the text as well
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&kb, nullptr));
  EXPECT_FALSE(Equal(nullptr, &mb));
}

struct Holder {
  BandwidthQuantity limit;
};
// The pointer is never read; its type alone selects this record.
const base::json::Record& JsonRecord(const Holder*) {
  static const base::json::Record record(
      "test.Holder", {base::json::Field::Of<&Holder::limit>("limit", base::json::kOmitEmpty)});
  return record;
}

TEST(BandwidthQuantityTest, JSON) {
  Holder h;
  ASSERT_FALSE(base::json::Unmarshal(R"({"limit":" 2MB "})", &h));
  EXPECT_EQ(h.limit.Bytes(), 2097152);
  // Relies on the 2MB stored by the step before: null must not reset it.
  ASSERT_FALSE(base::json::Unmarshal(R"({"limit":null})", &h));
  EXPECT_EQ(h.limit.String(), "2MB");
  std::string out;
  ASSERT_FALSE(base::json::Marshal(h, &out));
  EXPECT_EQ(out, R"({"limit":"2MB"})");
  // The empty quantity is a record, written whatever the omit mark says.
  ASSERT_FALSE(base::json::Marshal(Holder{}, &out));
  EXPECT_EQ(out, R"({"limit":""})");

  EXPECT_EQ(base::json::Unmarshal(R"({"limit":"3GB"})", &h).Text(), "unit not support");
  base::Error err = base::json::Unmarshal(R"({"limit":5})", &h);
  auto* mismatch = base::As<base::json::TypeMismatchError>(err);
  // Stops the test here, because the pointer is dereferenced next.
  ASSERT_NE(mismatch, nullptr) << err.Text();
  EXPECT_EQ(mismatch->field(), "limit");
  // Still the first value, after one null and two failed reads.
  EXPECT_EQ(h.limit.String(), "2MB");
}

}  // namespace
}  // namespace qev::config::types
