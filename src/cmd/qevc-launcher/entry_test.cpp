// The entry point end to end in the process: the stand-in service, a recorded console, scripted
// tunnel clients and a signal channel of the test's own.
#include "cmd/qevc-launcher/entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/task.h"
#include "base/testutil/tempdir.h"
#include "internal/launcher/fileconfig.h"
#include "internal/launcher/launcher_testutil.h"

namespace qev::cmd::qevc_launcher {
namespace {

using fakeservice::Reply;
using fakeservice::Route;

class EntryTest : public launcher::testutil::LauncherFixture {
 protected:
  void SetUp() override {
    LauncherFixture::SetUp();
    dir = base::testutil::MakeTempDir("entry-");
    // As the launcher resolves it, in the platform's form.
    path = launcher::testutil::Native(dir + "/launcher.json");
  }
  // A failed ASSERT leaves the test early with Main still running. The signal ends that run, and
  // the join has to come before the directory and the members Main uses go away.
  void TearDown() override {
    if (main_task.Joinable()) {
      signals.TrySend(2);
      main_task.Join();
    }
    std::filesystem::remove_all(dir);
  }

  // An empty -config value gives the file in the test's directory, so no test touches a real
  // launcher.json by default. A given value goes through the launcher's own resolver.
  EntryEnv MakeEntryEnv() {
    return EntryEnv{MakeEnv(), [](std::string_view) {},
                    [this](std::string_view flag) {
                      return flag.empty() ? path : launcher::resolveConfigPath(flag, "", "");
                    },
                    [this] {
                      signals_watched = true;
                      return signals;
                    }};
  }
  // The surroundings live in this call's frame, so they last exactly as long as the Main that
  // borrows them.
  int RunMain(std::vector<std::string> args) {
    EntryEnv env = MakeEntryEnv();
    return Main(args, env);
  }
  // Runs Main on a task of its own; Finish gives its exit code.
  void StartMain(std::vector<std::string> args) {
    // The exit code is written on the new task and read only after the join in Finish, which is
    // why it needs no lock.
    main_task = base::Go([this, args] { code = RunMain(args); });
  }
  int Finish() {
    main_task.Join();
    return code;
  }
  int Interrupt() {
    signals.TrySend(2);
    return Finish();
  }
  std::vector<std::string> Api() { return {"-api", service.BaseURL()}; }
  std::vector<std::string> Args(std::vector<std::string> more) {
    std::vector<std::string> all = Api();
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next line runs.
  void Store(const std::string& json) { std::ofstream(path) << json; }
  std::string Stored() { return base::ReadFile(path).data; }

  std::string dir, path;
  // Main gets a copy from watch_signals, and the tests count on a value sent here arriving there.
  base::Chan<int> signals{1};
  // Atomic because StartMain lets the callback set it on another task than the test's.
  std::atomic<bool> signals_watched{false};
  base::Task main_task;
  int code = -1;
};

// Builds the expected box, 67 columns wide inside the frame. The heading fits because 24 spaces,
// 19 letters and 24 spaces make 67.
std::string KeyBox(const std::string& key) {
  std::string bar;
  // The bar character takes several bytes in UTF-8, so it is appended as a string and not repeated
  // as a single char.
  for (int i = 0; i < 67; i++) bar += "═";
  auto row = [](std::string text) {
    // Padding counts bytes, so a row must be plain ASCII and at most 67 long; a longer one would
    // wrap the unsigned subtraction.
    return "║" + text + std::string(67 - text.size(), ' ') + "║\n";
  };
  return "╔" + bar + "╗\n" + "║" + std::string(24, ' ') + "QEV CLIENT LAUNCHER" +
         std::string(24, ' ') + "║\n" + "╠" + bar + "╣\n" + row("  NEW KEY GENERATED:") +
         row("  " + key) + "╠" + bar + "╣\n" +
         row("  1. In the dashboard press C to copy the full KEY") +
         row("  2. Press O to open the Corvanta website") +
         row("  3. Sign in, open Tunnels > New, paste KEY, then connect") +
         row("  4. Confirm the KEY to create the tunnel; qevc starts") +
         row("  5. Website: " + launcher::DefaultBuildSettings().WebsiteNewTunnelURL) + "╚" + bar +
         "╝\n";
}

// The lengths 49 and 51 lie on either side of 50. Both must end the run before the API line is
// printed or a request is sent.
TEST_F(EntryTest, TokenOfTheWrongLengthStopsBeforeAnything) {
  for (size_t length : {49u, 51u}) {
    // A new console for each length keeps the exact comparison of standard error free of the
    // previous round's text.
    launcher::testutil::TestConsole console;
    EntryEnv env = MakeEntryEnv();
    env.launcher.console = console.console.get();
    // Encoded with the key the settings already hold, so the length is the only thing wrong with
    // the token.
    env.launcher.settings.AppVerificationTokenEncoded = launcher::EncodeAppVerificationToken(
        std::string(length, 't'), env.launcher.settings.AppVerificationKey);
    console.desktop.console = false;
    EXPECT_EQ(Main(Api(), env), 1);
    EXPECT_EQ(console.Err(),
              "Error: this executable was built without a valid app verification token\n");
    EXPECT_EQ(console.Out(), "");
  }
  EXPECT_TRUE(service.Requests().empty());
}

// The flag list goes to standard error even for -h, which still ends with 0. Standard output stays
// empty in all three runs.
TEST_F(EntryTest, CommandLineExitCodes) {
  EXPECT_EQ(RunMain({"-h"}), 0);
  EXPECT_TRUE(t.Err().starts_with("Usage of qevc-launcher:\n  -api string\n")) << t.Err();
  EXPECT_EQ(RunMain({"-bogus"}), 2);
  // Standard error collects the text of every run in the test, so later runs are searched for and
  // not compared whole.
  EXPECT_NE(t.Err().find("flag provided but not defined: -bogus\nUsage of qevc-launcher:\n"),
            std::string::npos);
  EXPECT_EQ(RunMain({"-qevs-port", "abc"}), 2);
  EXPECT_NE(t.Err().find("invalid value \"abc\" for flag -qevs-port: parse error\n"),
            std::string::npos);
  EXPECT_EQ(t.Out(), "");
}

// The service's answer leaves out the port, the proxy type and the local address, so the expected
// text shows the values filled in. Both the relay token and the device key must come out redacted.
TEST_F(EntryTest, DryRunPrintsTheRedactedTextAndSavesNothing) {
  Store(R"({"key":"K1"})");
  // The time stamp catches a save that writes the same bytes again, which comparing the content
  // would miss.
  const auto before = std::filesystem::last_write_time(path);
  service.SetTunnel("K1", R"({"serverAddr":"relay.example.net","auth":{"token":"s3cret"},
      "proxies":[{"name":"game","localPort":25565,"remotePort":30001,"metas":{"device_key":"K1"}}]})");
  EXPECT_EQ(RunMain(Args({"-dry-run"})), 0);
  EXPECT_EQ(t.Out(), "API:  " + service.BaseURL() +
                         "\n"
                         "serverAddr = \"relay.example.net\"\n"
                         "serverPort = 7000\n"
                         "auth.method = \"token\"\n"
                         "auth.token = \"<redacted>\"\n"
                         "transport.tls.enable = true\n"
                         "transport.tls.useSystemCa = true\n"
                         "transport.tls.serverName = \"relay.test\"\n"
                         "loginFailExit = false\n"
                         "\n"
                         "[[proxies]]\n"
                         "name = \"game\"\n"
                         "type = \"tcp\"\n"
                         "localIP = \"127.0.0.1\"\n"
                         "localPort = 25565\n"
                         "remotePort = 30001\n"
                         "transport.bandwidthLimit = \"1220.703125KB\"\n"
                         "transport.bandwidthLimitMode = \"server\"\n"
                         "metadatas.device_key = \"<redacted>\"\n");
  EXPECT_EQ(Stored(), R"({"key":"K1"})");
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
  EXPECT_FALSE(signals_watched) << "the dry run installs no signal handling";

  // The stored KEY is still there but has no tunnel now, so there is no configuration to print and
  // the run fails.
  service.RemoveTunnel("K1");
  EXPECT_EQ(RunMain(Args({"-dry-run"})), 1);
  EXPECT_EQ(t.Err(), "Error: tunnel not configured\n");
  // With the file gone and -key blank there is no KEY at all. A dry run must then fail and not
  // generate one.
  std::filesystem::remove(path);
  EXPECT_EQ(RunMain(Args({"-dry-run", "-key", "   "})), 1);
  EXPECT_NE(t.Err().find("Error: -key is required with -dry-run\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Checks the order on the console: the API line, the box with the KEY, then the save message, with
// nothing in between.
TEST_F(EntryTest, FirstRunGeneratesShowsAndSavesTheKey) {
  StartMain(Api());
  ASSERT_TRUE(WaitOutput("KEY saved to"));
  ASSERT_EQ(service.GeneratedKeys().size(), 1u);
  std::string key = service.GeneratedKeys()[0];
  EXPECT_TRUE(t.Out().starts_with("API:  " + service.BaseURL() + "\n" + KeyBox(key) +
                                  "KEY saved to " + path + "\n\n"))
      << t.Out();
  EXPECT_EQ(Stored(), "{\n  \"key\": \"" + key + "\"\n}\n");
  // Waiting for the event stream makes sure the interrupt reaches a running supervisor, which
  // prints the shutdown line, and not an earlier stage.
  ASSERT_TRUE(service.WaitStreams(key, 1));
  EXPECT_EQ(Interrupt(), 0);
  EXPECT_NE(t.Out().find("\nReceived shutdown signal, stopping...\n"), std::string::npos);
}

// An answer of 400 ends generation at once, unlike the 503 in InterruptDuringKeyGeneration, which
// is tried again.
TEST_F(EntryTest, GenerationFailuresAreFatal) {
  service.Script(Route::kGenerate, {{400, "bad"}});
  EXPECT_EQ(RunMain(Api()), 1);
  EXPECT_EQ(t.Err(), "Error: failed to generate KEY: API error 400: bad\n");
  EXPECT_FALSE(std::filesystem::exists(path));

  // A plain file stands where the path needs a directory, so the save cannot succeed.
  std::ofstream(dir + "/file") << "x";
  std::string blocked = dir + "/file/launcher.json";
  EXPECT_EQ(RunMain(Args({"-config", blocked})), 1);
  blocked = launcher::testutil::Native(blocked);
  // The first run got no KEY, so the first one in the list belongs to the second run. Showing it
  // before saving means the user still has it when the save fails.
  std::string key = service.GeneratedKeys().at(0);
  EXPECT_NE(t.Out().find(KeyBox(key)), std::string::npos) << "the box was shown before the save";
  EXPECT_NE(t.Err().find("Error: KEY was generated but could not be saved to " + blocked + ": "),
            std::string::npos)
      << t.Err();
}

TEST_F(EntryTest, GivenKeysAreSavedWhenTheyDiffer) {
  // The KEY expected to reach the service is in used, and saved tells whether the file is
  // rewritten. Blank -key falls back to the stored K1, while " K2 " is trimmed and replaces it. A
  // stored " K1 " is rewritten because its trimmed form differs from the text in the file.
  struct Case {
    std::string stored;
    std::vector<std::string> flags;
    std::string used;
    bool saved;
  } cases[] = {
      {R"({"key":"K1"})", {"-key", "   "}, "K1", false},
      {R"({"key":"K1"})", {"-key", "K1"}, "K1", false},
      {R"({"key":"K1","tlsCA":"/ca.pem"})", {"-key", " K2 ", "-tls-ca", "/other.pem"}, "K2", true},
      {R"({"key":" K1 "})", {}, "K1", true},
  };
  for (const Case& c : cases) {
    Store(c.stored);
    // The service must know the KEY before the run starts, or the run would end with a rejection
    // and open no stream.
    service.AddKey(c.used);
    // Output adds up over the cases, so only the part after this mark is searched for the save
    // message.
    size_t out_before = t.Out().size();
    StartMain(Args(c.flags));
    ASSERT_TRUE(service.WaitStreams(c.used, 1)) << c.stored;
    EXPECT_EQ(Interrupt(), 0);
    std::string out = t.Out().substr(out_before);
    EXPECT_EQ(out.find("KEY saved to " + path + "\n") != std::string::npos, c.saved) << out;
    if (c.saved) {
      launcher::FileConfig now = launcher::loadFileConfig(path, *t.console);
      EXPECT_EQ(now.Key, c.used);
      if (c.stored.find("tlsCA") != std::string::npos) {
        EXPECT_EQ(now.TLSCA, "/ca.pem") << "the stored settings are written back, not the flags";
      }
    } else {
      EXPECT_EQ(Stored(), c.stored);
    }
  }
  // The same blocked path is fatal for a generated KEY, but here the user already has the KEY and
  // the run goes on.
  std::ofstream(dir + "/file") << "x";
  service.AddKey("K9");
  StartMain(Args({"-key", "K9", "-config", dir + "/file/l.json"}));
  ASSERT_TRUE(service.WaitStreams("K9", 1)) << "a failed save is only a warning";
  EXPECT_EQ(Interrupt(), 0);
  EXPECT_NE(t.Err().find("Warning: could not save KEY to " +
                         launcher::testutil::Native(dir + "/file/l.json") + ": "),
            std::string::npos);
}

// Three sources name a relay: the command line, the generation answer and the tunnel
// configuration. The generation answer must win for the address, the port and the token.
TEST_F(EntryTest, GeneratedRelaySettingsReplaceTheCommandLine) {
  service.Script(Route::kGenerate, {{200, R"({"key":"GK","serverAddr":"gen.example",
                                               "serverPort":7999,"auth":{"token":"gt"}})"}});
  service.SetTunnel("GK", R"({"serverAddr":"svc.example","serverPort":7100,
      "auth":{"token":"svc"},"proxies":[{"name":"game","localPort":1}]})");
  StartMain(Args({"-qevs", "o.example", "-qevs-port", "1", "-token", "cli"}));
  // The configuration list is read only after the first tunnel client has started, as it could
  // still be empty before that.
  factory.WaitStarted(0);
  launcher::QEVCConfig started = factory.configs().at(0);
  EXPECT_EQ(started.ServerAddr, "gen.example");
  EXPECT_EQ(started.ServerPort, 7999);
  EXPECT_EQ(started.AuthToken, "gt");
  EXPECT_EQ(Interrupt(), 0);
}

// Nobody can answer without a console, so the rejection is fatal at once, with neither the KEY
// prompt nor the pause.
TEST_F(EntryTest, RejectedKeyWithoutAConsoleEnds) {
  Store(R"({"key":"BAD"})");
  EXPECT_EQ(RunMain(Api()), 1);
  EXPECT_EQ(t.Err(), "Error: API rejected the KEY\n");
  EXPECT_EQ(t.Out().find("Press Enter"), std::string::npos);
}

constexpr char kPrompt[] =
    "\nThe API rejected the KEY.\nEnter a new KEY (or press Enter to generate a new one): ";

TEST_F(EntryTest, RejectedKeyOnAConsoleAsksForAnother) {
  t.desktop.console = true;
  Store(R"({"key":"BAD"})");
  service.AddKey("K2");
  StartMain(Api());
  ASSERT_TRUE(WaitOutput(kPrompt));
  t.Type("K2\n");
  ASSERT_TRUE(service.WaitStreams("K2", 1));
  // The recorded output does not contain typed text, so the save message follows the prompt
  // directly.
  EXPECT_NE(t.Out().find(kPrompt + std::string("KEY saved to ") + path + "\n"), std::string::npos);

  // Rejected again: Enter alone generates a KEY and a new run starts with it.
  service.RevokeKey("K2");
  // The event sends the running launcher back to the service, which now refuses K2, and that leads
  // to the second prompt.
  service.PushRaw("K2", "event: config_update\ndata: {}\n\n");
  // The output still holds the first prompt, so the wait is for the second occurrence.
  ASSERT_TRUE(WaitOutput(kPrompt, 2));
  t.Type("\n");
  ASSERT_TRUE(WaitOutput("KEY saved to", 2));
  // K2 was typed and not generated, so this is the first KEY the service made.
  std::string key = service.GeneratedKeys().at(0);
  ASSERT_TRUE(service.WaitStreams(key, 1));
  EXPECT_NE(t.Out().find(KeyBox(key)), std::string::npos);
  EXPECT_EQ(Interrupt(), 0);
  EXPECT_EQ(launcher::loadFileConfig(path, *t.console).Key, key);
}

// A typed KEY with a control character is asked for again; the end of input (a device that reads
// nothing, as under a service manager) is no answer: the run ends as without a console, and no
// KEY is generated.
TEST_F(EntryTest, PromptRefusesControlCharactersAndEndsWithTheInput) {
  t.desktop.console = true;
  Store(R"({"key":"BAD"})");
  StartMain(Api());
  ASSERT_TRUE(WaitOutput(kPrompt));
  // An escape sequence such as an arrow key sends; its first byte is the control character.
  t.Type("K\x1b[A\n");
  ASSERT_TRUE(WaitOutput("The KEY must not contain control characters. Enter the KEY again: "));
  t.EndInput();
  // Polls standard error for ten seconds or longer. The input has ended, so Main must also get
  // through the pause without an Enter.
  for (int i = 0; i < 10000 && t.Err().empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(t.Err(), "Error: API rejected the KEY\n");
  EXPECT_EQ(Finish(), 1);
  EXPECT_TRUE(service.GeneratedKeys().empty());
  EXPECT_EQ(Stored(), R"({"key":"BAD"})");
}

// A line break inside a KEY or token would start a new header line in a request, and X-Injected
// would show up as that header. Each entry point must refuse it with its own message and save
// nothing.
TEST_F(EntryTest, ControlCharactersAreRefusedWhereTheyEnter) {
  struct Case {
    std::vector<std::string> flags;
    std::string stored;     // launcher.json before, when not empty
    std::string generated;  // the key generation's answer, when not empty
    std::string err;        // standard error
  } cases[] = {
      {{"-key", "K\r\nX-Injected: 1"},
       "",
       "",
       "Error: the KEY given with -key contains a control character\n"},
      {{"-token", "T\nX-Injected: 1"},
       "",
       "",
       "Error: the token given with -token contains a control character\n"},
      {{},
       "",
       R"({"key":"K\r\nX-Injected: 1"})",
       "Error: failed to generate KEY: API returned a KEY with a control character\n"},
      {{},
       "",
       R"({"key":"K","auth":{"token":"T\r\nX-Injected: 1"}})",
       "Error: failed to generate KEY: API returned a relay token with a control character\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // Without a stored KEY, the cases with no flags have to go to generation, where the scripted
    // answer waits.
    std::filesystem::remove(path);
    if (!c.generated.empty()) service.Script(Route::kGenerate, {{200, c.generated}});
    size_t mark = t.Err().size();
    EXPECT_EQ(RunMain(Args(c.flags)), 1);
    EXPECT_EQ(t.Err().substr(mark), c.err);
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing saved";
  }
  // A stored KEY with one is ignored (and the file kept before it is replaced).
  Store(R"({"key":"K\r\nX-Injected: 1"})");
  // The refused generation ends the run, so the warning about the stored KEY and the final error
  // can both be checked.
  service.Script(Route::kGenerate, {{400, ""}});
  size_t mark = t.Err().size();
  EXPECT_EQ(RunMain(Api()), 1);
  EXPECT_TRUE(t.Err().substr(mark).starts_with("Warning: ignoring the KEY in " + path +
                                               ": it contains a control character\n"))
      << t.Err();
  EXPECT_TRUE(t.Err().ends_with("Error: failed to generate KEY: API error 400\n")) << t.Err();
  // Looks through the requests of all the runs above: no part of a refused KEY or token may have
  // gone out as a header.
  for (const fakeservice::LoggedRequest& r : service.Requests()) {
    EXPECT_EQ(r.headers.count("x-injected"), 0u) << r.path;
    EXPECT_EQ(r.headers.count("authorization"), 0u) << r.path;
  }
}

// An interrupt is not the same answer as Enter alone: no KEY is generated and the rejected one
// stays in the file.
TEST_F(EntryTest, InterruptAtThePromptKeepsTheFile) {
  t.desktop.console = true;
  Store(R"({"key":"BAD"})");
  StartMain(Api());
  ASSERT_TRUE(WaitOutput(kPrompt));
  EXPECT_EQ(Interrupt(), 0);
  EXPECT_EQ(Stored(), R"({"key":"BAD"})");
  EXPECT_TRUE(service.GeneratedKeys().empty());
}

TEST_F(EntryTest, InterruptDuringKeyGeneration) {
  // The second answer holds a KEY that would be accepted on the retry; it must be neither shown
  // nor saved once the interrupt has come.
  service.Script(Route::kGenerate, {{503, ""}, {200, R"({"key":"LATE"})"}});
  StartMain(Api());
  // The warning is printed before the one-second wait, so the interrupt is meant to land inside
  // that wait.
  ASSERT_TRUE(WaitOutput("[WARN] Key generation failed: API error 503 (retrying in 1s)\n"));
  EXPECT_EQ(Interrupt(), 0);
  EXPECT_EQ(t.Out().find("NEW KEY GENERATED"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(t.Err(), "");
}

TEST_F(EntryTest, PauseBeforeAFatalExitOnAConsole) {
  t.desktop.console = true;
  // One refusal for each of the two runs below.
  service.Script(Route::kGenerate, {{400, ""}, {400, ""}});
  StartMain(Api());
  ASSERT_TRUE(WaitOutput("\nPress Enter to exit..."));
  t.Type("\n");
  EXPECT_EQ(Finish(), 1);

  // The task can be used again because Finish has joined the first run.
  StartMain(Api());
  ASSERT_TRUE(WaitOutput("\nPress Enter to exit...", 2));
  EXPECT_EQ(Interrupt(), 0) << "an interrupt ends the pause too";
}

}  // namespace
}  // namespace qev::cmd::qevc_launcher
