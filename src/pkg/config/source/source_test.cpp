/*
 * Checks that a config source swaps its whole record set at once and hands out copies, and that
 * the aggregator joins it with a run-time store by name. Names reduces a list to its names, so one
 * comparison covers both content and order. The local port works as a version mark: records of one
 * name differ in port, which shows which of them won or whether two loads share an object. The
 * final test loads on one thread while another replaces.
 */
#include "pkg/config/source/source.h"

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/testutil/tempdir.h"
#include "pkg/config/source/store.h"

namespace qev::config::source {
namespace {

std::shared_ptr<v1::ProxyConfigurer> Proxy(std::string name, std::optional<bool> enabled = {},
                                           int64_t port = 0) {
  auto p = v1::NewProxyConfigurerByType("tcp");
  p->GetBaseConfig()->Name = std::move(name);
  p->GetBaseConfig()->Enabled = enabled;
  p->GetBaseConfig()->LocalPort = port;
  return p;
}

std::shared_ptr<v1::VisitorConfigurer> Visitor(std::string name, std::optional<bool> enabled = {}) {
  auto v = v1::NewVisitorConfigurerByType("stcp");
  v->GetBaseConfig()->Name = std::move(name);
  v->GetBaseConfig()->Enabled = enabled;
  return v;
}

template <class List>
std::vector<std::string> Names(const List& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r->GetBaseConfig()->Name);
  return out;
}

TEST(ConfigSourceTest, LoadHandsOutCopiesOfEnabledRecords) {
  auto source = NewConfigSource();
  auto web = Proxy("web", std::nullopt, 80);
  // web has no enabled flag, off is false and on is true. An unset flag counts as enabled, so only
  // off and voff may be missing from the load.
  ASSERT_FALSE(source->ReplaceAll({web, Proxy("off", false), Proxy("on", true)},
                                  {Visitor("v"), Visitor("voff", false)}));
  auto [p1, v1, err] = source->Load();
  ASSERT_FALSE(err);
  EXPECT_EQ(Names(p1), (std::vector<std::string>{"on", "web"}));
  EXPECT_EQ(Names(v1), std::vector<std::string>{"v"});

  auto [p2, v2, err2] = source->Load();
  // Index 1 is web, since on sorts before it. Changing the first copy to 8080 must leave the
  // second copy and the caller's own record at 80.
  p1[1]->GetBaseConfig()->LocalPort = 8080;
  EXPECT_EQ(p2[1]->GetBaseConfig()->LocalPort, 80);
  EXPECT_EQ(web->GetBaseConfig()->LocalPort, 80);
  EXPECT_NE(p1[1], web);
}

TEST(ConfigSourceTest, ReplaceAll) {
  auto source = NewConfigSource();
  ASSERT_FALSE(source->ReplaceAll({Proxy("web", {}, 1), Proxy("web", {}, 2)}, {Visitor("v")}));
  auto [p, v, err] = source->Load();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]->GetBaseConfig()->LocalPort, 2);  // the later one

  struct Case {
    ProxyList proxies;
    VisitorList visitors;
    std::string want;
  };
  // The last two cases put the bad visitor behind a good one, and the last also has a good proxy.
  // A source that stored records while still checking them would lose web or v here.
  const Case cases[] = {
      {{nullptr}, {}, "proxy cannot be nil"},
      {{Proxy("")}, {}, "proxy name cannot be empty"},
      {{}, {Visitor("a"), nullptr}, "visitor cannot be nil"},
      {{Proxy("x")}, {Visitor("a"), Visitor("")}, "visitor name cannot be empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source->ReplaceAll(c.proxies, c.visitors).Text(), c.want);
    auto [before, visitors, err2] = source->Load();
    EXPECT_EQ(Names(before), std::vector<std::string>{"web"}) << c.want;
    EXPECT_EQ(Names(visitors), std::vector<std::string>{"v"}) << c.want;
  }
  ASSERT_FALSE(source->ReplaceAll({}, {}));
  auto [none, nv, err3] = source->Load();
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(nv.empty());
}

TEST(AggregatorTest, MergesByNameSortedStoreWins) {
  auto config = NewConfigSource();
  // Byte order puts capitals first: A is 65, B is 66 and a is 97, so the merged order is A, B, a,
  // web.
  ASSERT_FALSE(config->ReplaceAll({Proxy("B"), Proxy("web", {}, 1), Proxy("a"), Proxy("A")},
                                  {Visitor("vb"), Visitor("va")}));
  auto aggregator = NewAggregator(config);
  EXPECT_EQ(aggregator->ConfigSource(), config);
  EXPECT_EQ(aggregator->StoreSource(), nullptr);

  auto [p, v, err] = aggregator->Load();
  ASSERT_FALSE(err);
  EXPECT_EQ(Names(p), (std::vector<std::string>{"A", "B", "a", "web"}));
  EXPECT_EQ(Names(v), (std::vector<std::string>{"va", "vb"}));

  std::string dir = base::testutil::MakeTempDir("aggregator-");
  auto [store, store_err] = StoreSource::NewStoreSource({dir + "/store.json"});
  ASSERT_FALSE(store_err);
  ASSERT_FALSE(store->AddProxy(Proxy("web", {}, 2)));
  aggregator->SetStoreSource(store);
  EXPECT_EQ(aggregator->StoreSource(), store);
  auto [p2, v2, err2] = aggregator->Load();
  ASSERT_EQ(p2.size(), 4u);
  EXPECT_EQ(p2[3]->GetBaseConfig()->LocalPort, 2);

  // A disabled store record does not hide the enabled config record of its name.
  ASSERT_FALSE(store->UpdateProxy(Proxy("web", false, 2)));
  auto [p3, v3, err3] = aggregator->Load();
  ASSERT_EQ(p3.size(), 4u);
  EXPECT_EQ(p3[3]->GetBaseConfig()->LocalPort, 1);
  std::filesystem::remove_all(dir);
}

TEST(AggregatorTest, Sources) {
  auto [p, v, err] = NewAggregator()->Load();
  EXPECT_FALSE(err);
  EXPECT_TRUE(p.empty() && v.empty());
  // NewAggregator would supply an empty config source, so the constructor is called directly to
  // get an aggregator with no source at all.
  auto [p2, v2, err2] = Aggregator(nullptr).Load();
  EXPECT_EQ(err2.Text(), "no sources configured");
}

// Loads see the records of before or after a replacement, never a mix.
TEST(AggregatorTest, LoadsDuringReplacements) {
  auto config = NewConfigSource();
  auto aggregator = NewAggregator(config);
  std::thread writer([&] {
    for (int i = 0; i < 500; i++) {
      int64_t port = i % 2 + 1;
      EXPECT_FALSE(
          config->ReplaceAll({Proxy("a", {}, port), Proxy("b", {}, port)}, {Visitor("v")}));
    }
  });
  for (int i = 0; i < 500; i++) {
    auto [p, v, err] = aggregator->Load();
    ASSERT_FALSE(err);
    // A load that runs before the first replacement finds nothing, so an empty list is accepted.
    // Both ports are 1 in even rounds and 2 in odd ones; a pair of 1 and 2 would show a half-made
    // replacement.
    if (p.size() == 2) {
      EXPECT_EQ(p[0]->GetBaseConfig()->LocalPort, p[1]->GetBaseConfig()->LocalPort);
    }
  }
  writer.join();
}

}  // namespace
}  // namespace qev::config::source
