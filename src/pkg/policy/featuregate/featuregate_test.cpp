/*
 * Checks a gate through its public interface: the fresh state, setting, adding, and reading during
 * writes. Error texts are compared whole, and after a refused call the tests look for traces of it
 * in the gate's state.
 */
#include "pkg/policy/featuregate/featuregate.h"

#include <thread>

#include <gtest/gtest.h>

namespace qev::policy::featuregate {
namespace {

TEST(FeatureGateTest, FreshGate) {
  auto gate = NewFeatureGate();
  EXPECT_FALSE(gate->Enabled("VirtualNet"));
  EXPECT_EQ(gate->String(), "");
  EXPECT_EQ(gate->KnownFeatures(),
            std::vector<std::string>{"VirtualNet=true|false (ALPHA - default=false)"});
  EXPECT_FALSE(gate->Enabled("Nope"));
}

TEST(FeatureGateTest, SetFromMap) {
  struct Case {
    std::map<std::string, bool> settings;
    std::string want_err;
    bool want_enabled;
    std::string want_string;
  };
  const Case cases[] = {
      {{{"VirtualNet", true}}, "", true, "VirtualNet=true"},
      {{{"VirtualNet", false}}, "", false, "VirtualNet=false"},
      {{}, "", false, ""},
      // All or nothing: the known name before the unknown one is not set either.
      {{{"VirtualNet", true}, {"Zzz", true}}, "unrecognized feature gate: Zzz", false, ""},
      {{{"virtualnet", true}}, "unrecognized feature gate: virtualnet", false, ""},
  };
  for (const Case& c : cases) {
    // A new gate for each case, so that no state carries over from the one before.
    auto gate = NewFeatureGate();
    EXPECT_EQ(gate->SetFromMap(c.settings).Text(), c.want_err);
    EXPECT_EQ(gate->Enabled("VirtualNet"), c.want_enabled) << c.want_err;
    EXPECT_EQ(gate->String(), c.want_string);
  }
}

TEST(FeatureGateTest, Add) {
  auto gate = NewFeatureGate();
  // Repeating the built-in spec exactly is no conflict; the next call differs in the default alone
  // and fails.
  EXPECT_FALSE(gate->Add({{"VirtualNet", {false, false, "ALPHA"}}}));
  EXPECT_EQ(gate->Add({{"VirtualNet", {true, false, "ALPHA"}}}).Text(),
            "feature gate \"VirtualNet\" with different spec already exists: {false false ALPHA}");

  ASSERT_FALSE(gate->Add({{"Quiet", {true, false, ""}}, {"Locked", {false, true, "BETA"}}}));
  // Without a stage the feature still works and is on by default, but the list below leaves it
  // out.
  EXPECT_TRUE(gate->Enabled("Quiet"));
  EXPECT_EQ(gate->KnownFeatures(),
            (std::vector<std::string>{"Locked=true|false (BETA - default=false)",
                                      "VirtualNet=true|false (ALPHA - default=false)"}));
  EXPECT_EQ(gate->SetFromMap({{"Locked", true}}).Text(),
            "cannot set feature gate Locked to true, feature is locked to false");
  // Setting a locked feature to its default is allowed, and the state counts as set, so `String`
  // shows it.
  EXPECT_FALSE(gate->SetFromMap({{"Locked", false}, {"Quiet", false}}));
  EXPECT_EQ(gate->String(), "Locked=false,Quiet=false");

  // A failing Add publishes nothing.
  EXPECT_TRUE(gate->Add({{"Aaa", {}}, {"VirtualNet", {true, true, ""}}}));
  EXPECT_FALSE(gate->SetFromMap({{"VirtualNet", true}}));
  // "Aaa" sorts before "VirtualNet", so it had already entered the working copy when the conflict
  // ended the call; it must be unknown all the same.
  EXPECT_EQ(gate->SetFromMap({{"Aaa", true}}).Text(), "unrecognized feature gate: Aaa");
}

// Readers see whole tables while a writer publishes new ones.
TEST(FeatureGateTest, ReadersDuringWrites) {
  auto gate = NewFeatureGate();
  std::thread writer([&] {
    // Even rounds set true and odd rounds false, so the published table keeps changing under the
    // readers.
    for (int i = 0; i < 2000; i++) EXPECT_FALSE(gate->SetFromMap({{"VirtualNet", i % 2 == 0}}));
  });
  for (int i = 0; i < 2000; i++) {
    std::string s = gate->String();
    // The empty text is possible only before the first write; afterwards the feature stays set, to
    // one value or the other.
    EXPECT_TRUE(s.empty() || s == "VirtualNet=true" || s == "VirtualNet=false") << s;
    // The results depend on timing and are ignored; the calls are there to read both tables
    // alongside the writer.
    gate->Enabled("VirtualNet");
    gate->KnownFeatures();
  }
  // The writer uses `gate` by reference, so it has to end before the gate is destroyed.
  writer.join();
}

}  // namespace
}  // namespace qev::policy::featuregate
