// Field defaults: filled only into empty members, of every kind that takes one, and invisible to
// reading and writing.
#include <gtest/gtest.h>

#include "base/json/json.h"

namespace qev::base::json {
namespace {

struct Settings {
  std::string addr;
  int64_t port = 0;
  std::optional<bool> mux;
  std::string user;
};
const Record& JsonRecord(const Settings*) {
  static const Record record("test.Settings",
                             {
                                 Field::Of<&Settings::addr>("addr", kOmitEmpty, "127.0.0.1"),
                                 Field::Of<&Settings::port>("port", kOmitEmpty, 7000),
                                 Field::Of<&Settings::mux>("mux", kOmitEmpty, true),
                                 Field::Of<&Settings::user>("user", kOmitEmpty),
                             });
  return record;
}

void FillAll(Settings& s) {
  for (const Field& f : JsonRecord(&s).fields()) f.FillDefault(&s);
}

TEST(FieldDefaultTest, FillsOnlyEmptyMembers) {
  Settings empty;
  FillAll(empty);
  EXPECT_EQ(empty.addr, "127.0.0.1");
  EXPECT_EQ(empty.port, 7000);
  EXPECT_EQ(empty.mux, std::optional<bool>(true));
  EXPECT_EQ(empty.user, "");

  // An explicit false of an optional boolean is a value, not an empty member.
  Settings set;
  set.addr = "10.0.0.5";
  set.port = -1;
  set.mux = false;
  FillAll(set);
  EXPECT_EQ(set.addr, "10.0.0.5");
  EXPECT_EQ(set.port, -1);
  EXPECT_EQ(set.mux, std::optional<bool>(false));

  const auto fields = JsonRecord(&set).fields();
  EXPECT_TRUE(fields[0].has_default());
  EXPECT_FALSE(fields[3].has_default());
  EXPECT_FALSE(fields[3].FillDefault(&set));
}

TEST(FieldDefaultTest, ReadingAndWritingIgnoreDefaults) {
  Settings s;
  ASSERT_FALSE(Unmarshal(R"({"user":"u"})", &s));
  EXPECT_EQ(s.addr, "");
  std::string out;
  ASSERT_FALSE(Marshal(s, &out));
  EXPECT_EQ(out, R"({"user":"u"})");
}

}  // namespace
}  // namespace qev::base::json
