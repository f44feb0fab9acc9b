/*
 * Checks the command line parser through one small set of three flags, a string, an integer and a
 * boolean. ParseArgs builds a new set for each case, so no value carries over, and returns the
 * targets together with the parse result. The tables compare these with what is expected, and a
 * last test checks the flag list.
 */
#include "cmd/qevc-launcher/flags.h"

#include <gtest/gtest.h>

namespace qev::cmd::qevc_launcher {
namespace {

// The starting values differ from the defaults defined in ParseArgs, so a case that gives no flags
// proves that defining them wrote the defaults.
struct Parsed {
  std::string key = "unset";
  int port = -1;
  bool dry = true;
  FlagSet::ParseResult result;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet set("prog");
  set.String("key", &p.key, "", "the key");
  set.Int("qevs-port", &p.port, 0, "a port");
  set.Bool("dry-run", &p.dry, false, "dry");
  p.result = set.Parse(args);
  return p;
}

// The integer cases cover the prefixes: "0x1F" is 31, "-010" is octal and gives -8, "0b1_0" is 2.
// When a flag is repeated the last one wins, so false and then T ends as true.
TEST(FlagsTest, Values) {
  struct Case {
    std::vector<std::string> args;
    std::string key;
    int port;
    bool dry;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", 0, false, {}},
      {{"-key", "K"}, "K", 0, false, {}},
      {{"--key=K=V"}, "K=V", 0, false, {}},
      {{"-key="}, "", 0, false, {}},
      {{"-dry-run"}, "", 0, true, {}},
      {{"-dry-run=false", "-dry-run=T"}, "", 0, true, {}},
      {{"-dry-run", "false"}, "", 0, true, {"false"}},
      {{"-qevs-port", "7000"}, "", 7000, false, {}},
      {{"-qevs-port=0x1F"}, "", 31, false, {}},
      {{"-qevs-port=-010"}, "", -8, false, {}},
      {{"-qevs-port=0b1_0"}, "", 2, false, {}},
      {{"-key", "K", "extra", "-dry-run"}, "K", 0, false, {"extra", "-dry-run"}},
      {{"-", "-dry-run"}, "", 0, false, {"-", "-dry-run"}},
      {{"--", "-dry-run"}, "", 0, false, {"-dry-run"}},
      {{"-key", "-dry-run"}, "-dry-run", 0, false, {}},
  };
  for (const Case& c : cases) {
    Parsed p = ParseArgs(c.args);
    std::string joined;
    // The arguments joined into one text tell which case failed.
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_EQ(p.result.outcome, FlagSet::Outcome::kOk) << joined << p.result.message;
    EXPECT_EQ(p.key, c.key) << joined;
    EXPECT_EQ(p.port, c.port) << joined;
    EXPECT_EQ(p.dry, c.dry) << joined;
    EXPECT_EQ(p.result.rest, c.rest) << joined;
  }
}

// "99999999999" fits in 64 bits but not in an int, so the range check refuses it. "08" fails
// because 8 is no octal digit, and "1_0" because an underscore needs a prefix.
TEST(FlagsTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-bogus"}, FlagSet::Outcome::kError, "flag provided but not defined: -bogus"},
      {{"-qevs-port", "abc"},
       FlagSet::Outcome::kError,
       "invalid value \"abc\" for flag -qevs-port: parse error"},
      {{"-qevs-port=99999999999"},
       FlagSet::Outcome::kError,
       "invalid value \"99999999999\" for flag -qevs-port: parse error"},
      {{"-qevs-port=08"},
       FlagSet::Outcome::kError,
       "invalid value \"08\" for flag -qevs-port: parse error"},
      {{"-qevs-port=1_0"},
       FlagSet::Outcome::kError,
       "invalid value \"1_0\" for flag -qevs-port: parse error"},
      {{"-dry-run=maybe"},
       FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -dry-run: parse error"},
      {{"-key"}, FlagSet::Outcome::kError, "flag needs an argument: -key"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
      {{"---key"}, FlagSet::Outcome::kError, "bad flag syntax: ---key"},
  };
  for (const Case& c : cases) {
    Parsed p = ParseArgs(c.args);
    // Uses the first argument as the label, so each case needs at least one.
    EXPECT_EQ(p.result.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.result.message, c.message) << c.args[0];
  }
}

// Empty, 0 and false defaults are not printed, so only log-level shows one.
TEST(FlagsTest, UsageListsFlagsWithDefaults) {
  std::string s, level;
  int n;
  bool b;
  FlagSet set("qevc-launcher");
  set.String("api", &s, "", "API base URL");
  set.Int("qevs-port", &n, 0, "Override qevs server port");
  set.Bool("dry-run", &b, false, "Dry run");
  set.String("log-level", &level, "info", "qev log level");
  EXPECT_EQ(set.Usage(),
            "Usage of qevc-launcher:\n"
            "  -api string\n    \tAPI base URL\n"
            "  -qevs-port int\n    \tOverride qevs server port\n"
            "  -dry-run\n    \tDry run\n"
            "  -log-level string\n    \tqev log level (default \"info\")\n");
  // Parse was never called here, so defining the flag alone must have set the target.
  EXPECT_EQ(level, "info");
}

}  // namespace
}  // namespace qev::cmd::qevc_launcher
