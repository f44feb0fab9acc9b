/*
 * Compares the helpers' results with fixed expectations, except for random ids, where length,
 * alphabet and inequality are checked. The range parser gets three tests: accepted lists, refusals
 * with their full error texts, and the limit on the count. Those texts are matched exactly, so
 * rewording an error in the parser breaks the tests.
 */
#include "pkg/util/util/util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qev::util {
namespace {

TEST(RandIDWithLen, LengthAndAlphabet) {
  for (int n : {-3, 0}) {
    auto [id, err] = RandIDWithLen(n);
    EXPECT_FALSE(err);
    EXPECT_EQ(id, "") << n;
  }
  // The helper draws length / 2 + 1 bytes and cuts the hex text to size: 5 takes 3 bytes, whose 6
  // digits lose one, and 8 takes 5 bytes, whose 10 digits lose two.
  for (int n : {1, 5, 8, 33}) {
    auto [id, err] = RandIDWithLen(n);
    ASSERT_FALSE(err);
    EXPECT_EQ(id.size(), static_cast<size_t>(n));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  // 32 hex digits carry 128 random bits, so a chance match is not a practical concern.
  EXPECT_NE(RandIDWithLen(32).first, RandIDWithLen(32).first);
}

TEST(GetAuthKey, DigestOfTokenAndDecimalTimestamp) {
  // Digests computed with md5sum over the concatenated text.
  EXPECT_EQ(GetAuthKey("tok", 123), "289c8e269f4ad29b1f14ced62f0ddb80");  // "tok123"
  EXPECT_EQ(GetAuthKey("", 0), "cf28e99e320aa551945fbb5fc2d31b35");       // "0"
  EXPECT_EQ(GetAuthKey("abc", -5), "f7d9e667e71a3d2815c5635781933fac");   // "abc-5"
}

TEST(ParseRangeNumbers, Accepted) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string text;
    std::vector<int64_t> want;
  };
  // The two rows ending at the largest int64 would catch a loop that steps the value itself past
  // the end. "3-3" has a span of 0 and still yields one number.
  const Case cases[] = {
      {"1000-1002, 2000", {1000, 1001, 1002, 2000}},
      {" 7 ", {7}},
      {"3-3", {3}},
      {"2,1,2", {2, 1, 2}},
      {" 1 - 3 ,+5", {1, 2, 3, 5}},
      {"9223372036854775806-9223372036854775807", {kMax - 1, kMax}},
      {"9223372036854775807-9223372036854775807", {kMax}},
  };
  for (const Case& c : cases) {
    auto [got, err] = ParseRangeNumbers(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ParseRangeNumbers, Refused) {
  const std::string kPrefix = "range number is invalid, ";
  struct Case {
    std::string text;
    std::string want;
  };
  // "-1" splits at its "-" into an empty part and "1", so the error quotes the empty part and a
  // negative number cannot be written. 9223372036854775808 is 2^63, which fits the unsigned
  // accumulator but not int64. In the last row the twentieth 9 overflows before the "x" is read,
  // so the range error wins.
  const Case cases[] = {
      {"5-3", "range number is invalid"},
      {"1-2-3", "range number is invalid"},
      {"", kPrefix + "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"1,,2", kPrefix + "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-1", kPrefix + "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"a", kPrefix + "strconv.ParseInt: parsing \"a\": invalid syntax"},
      {"+", kPrefix + "strconv.ParseInt: parsing \"+\": invalid syntax"},
      {"1 2", kPrefix + "strconv.ParseInt: parsing \"1 2\": invalid syntax"},
      {"9223372036854775808",
       kPrefix + "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"99999999999999999999x",
       kPrefix + "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range"},
  };
  for (const Case& c : cases) {
    auto [got, err] = ParseRangeNumbers(c.text);
    EXPECT_EQ(err.Text(), c.want) << c.text;
  }
  // Numbers before the failing piece come back beside the error.
  auto [got, err] = ParseRangeNumbers("4,5-6,x");
  EXPECT_TRUE(err);
  EXPECT_EQ(got, (std::vector<int64_t>{4, 5, 6}));
}

TEST(ParseRangeNumbers, BoundsTheCountWithoutOverflow) {
  const std::string kTooMany = "range number is invalid, too many numbers (at most 65536)";
  // The span is 65535, one below the limit, so the list fills exactly.
  auto [ports, err] = ParseRangeNumbers("0-65535");
  EXPECT_FALSE(err);
  EXPECT_EQ(ports.size(), kMaxRangeNumbers);
  EXPECT_EQ(ports.back(), 65535);

  // In "1,0-65535" the first number leaves room for 65535 more while the range holds 65536. The
  // huge ranges are refused from their span before anything is appended, so they cost neither time
  // nor memory.
  for (const char* text :
       {"0-65536", "1,0-65535", "0-65535,1", "1-9223372036854775807", "0-9223372036854775807"}) {
    EXPECT_EQ(ParseRangeNumbers(text).second.Text(), kTooMany) << text;
  }
}

TEST(ConstantTimeEqString, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // The last row differs only after a NUL byte, so a comparison that stopped there would wrongly
  // report equality; the explicit length 3 keeps the bytes behind the NUL in the strings.
  const Case cases[] = {
      {"abc", "abd", false}, {"abc", "abc", true},
      {"abc", "ab", false},  {"", "", true},
      {"", "a", false},      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEqString(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace qev::util
