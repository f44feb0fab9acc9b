// The launcher program as its users meet it: in a real terminal, against the stand-in hosted
// service and the relay test peer (TLS with the test CA), with a local echo service behind the
// tunnel. Every wait polls what the program wrote, with a generous watchdog.
#include <sys/stat.h>

#include "tests/launcher_e2e/fixture.h"

namespace qev::launcher_e2e {
namespace {

namespace testpeer = platform::tls::testpeer;

// Starts without `-key` and with an empty folder, so the launcher has to obtain a key from the
// service. No `SetTunnel` is needed: the fixture's tunnel template serves the generated key, with
// protocol "both".
TEST_F(LauncherE2E, FirstRunShowsTheKeyBoxSavesItAndConnects) {
  auto term = Launch();
  Frame f = WaitConnected(*term);
  ASSERT_EQ(service_->GeneratedKeys().size(), 1u);
  std::string key = service_->GeneratedKeys()[0];

  std::string out = term->Output();
  std::string bar;
  // The bar character takes three bytes in UTF-8, so 67 columns are 201 bytes and the
  // `std::string(n, c)` form cannot build it.
  for (int i = 0; i < 67; i++) bar += "═";
  // Rows are 67 columns between the borders. The title is 24 + 19 + 24 = 67; the caption with its
  // two leading spaces is 20, leaving 47 of padding; the key row pads what remains after two
  // spaces and the key, so this holds for keys of up to 65 characters.
  std::string box = "╔" + bar + "╗\n║" + std::string(24, ' ') + "QEV CLIENT LAUNCHER" +
                    std::string(24, ' ') + "║\n╠" + bar +
                    "╣\n║  NEW KEY GENERATED:" + std::string(67 - 20, ' ') + "║\n║  " + key +
                    std::string(67 - 2 - key.size(), ' ') + "║\n";
  EXPECT_NE(out.find(box), std::string::npos) << out.substr(0, 2000);
  EXPECT_NE(out.find("KEY saved to " + ConfigPath()), std::string::npos);
  // Compared byte for byte, including the indentation and the final newline.
  EXPECT_EQ(ReadFile(ConfigPath()), "{\n  \"key\": \"" + key + "\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  // The mask drops the file type bits. The file holds the key, so its owner alone may read or
  // write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The frame as laid out, with the tunnel's endpoints, and the state it passed through.
  EXPECT_EQ(f.problems, "") << f.raw;
  // The template's "both" is displayed as the two protocol names.
  EXPECT_EQ(f.local, "TCP/UDP  127.0.0.1:" + std::to_string(local_.Port()));
  EXPECT_TRUE(f.public_row.starts_with(kDomain)) << f.public_row;
  // The leading space makes the match cover the whole number: without it, port 5432 would also be
  // accepted at the end of 15432.
  EXPECT_TRUE(f.public_row.ends_with(" " + std::to_string(public_port_))) << f.public_row;
  EXPECT_EQ(f.key, key);
  // The connected frame has already been seen, so this finds the earlier state in output that was
  // written before the call.
  EXPECT_TRUE(term->WaitFrame(StatusIs(kConnecting)));

  // Both protocols of the public port reach the local service.
  EXPECT_EQ(WaitEchoTCP(public_port_, "over tcp"), "over tcp");
  // Comes after the TCP wait, which has given the proxies time to come up on the relay; `EchoUDP`
  // makes its own few tries.
  EXPECT_EQ(EchoUDP(public_port_, "over udp"), "over udp");
}

TEST_F(LauncherE2E, KeysCopyOpenAndQuit) {
  std::string key = KnownKey("e2e-key-keys");
  auto term = Launch({"-key", key});
  WaitConnected(*term);

  // An offset into the output. Waits that start from it ignore frames drawn before the key press.
  size_t mark = term->Output().size();
  term->Type("c");
  Frame f;
  EXPECT_TRUE(term->WaitFrame(
      [](const Frame& f) { return f.notice == "✓ คัดลอก KEY แล้ว พร้อมนำไปวางบนเว็บไซต์"; }, &f, mark))
      << f.raw;
  EXPECT_EQ(term->Clipboard(), key);

  mark = term->Output().size();
  // Upper case here and lower case for the copy key; between them the tests also quit with both
  // `q` and `Q`.
  term->Type("O");
  EXPECT_TRUE(
      term->WaitFrame([](const Frame& f) { return f.notice == "✓ เปิดเว็บ Corvanta แล้ว"; }, &f, mark))
      << f.raw;
  // The browser was started and left to run; it has its address once it wrote it down.
  base::Time until = base::Now() + std::chrono::seconds(30);
  // An empty or absent file reads as an empty string, so the loop covers both. On timeout it falls
  // through and the comparison below reports the failure.
  while (ReadFile(OpenedPath()).empty() && base::Now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ReadFile(OpenedPath()), launcher::DefaultBuildSettings().WebsiteNewTunnelURL + "\n");

  term->Type("q");
  EXPECT_EQ(term->WaitExit(), 0);
  // The cursor is shown again and the run's end leaves the tunnel's public port closed.
  EXPECT_NE(term->Output().find("\x1b[?25h", mark), std::string::npos);
  EXPECT_TRUE(WaitRefused(public_port_));
}

// A lost relay is something the launcher recovers from by itself, unlike a refused token, which
// ends the run.
TEST_F(LauncherE2E, StateFollowsTheRelayConnection) {
  auto term = Launch({"-key", KnownKey("e2e-key-relay")});
  WaitConnected(*term);

  relay_->Stop();
  Frame f;
  EXPECT_TRUE(term->WaitFrame(StatusIs(kDropped), &f)) << f.raw;
  // Taken after the dropped state was seen. From offset zero, the next wait would be satisfied at
  // once by the connected frame from before the stop.
  size_t mark = term->Output().size();
  // `Start` returns an error, so false means success. The relay comes back on the same address,
  // because the fixture holds that port while it is stopped.
  ASSERT_FALSE(relay_->Start());
  WaitConnected(*term, mark);
  EXPECT_EQ(WaitEchoTCP(public_port_, "again"), "again");
}

TEST_F(LauncherE2E, ConfigUpdateReplacesTheRunningTunnel) {
  std::string key = KnownKey("e2e-key-update");
  auto term = Launch({"-key", key});
  WaitConnected(*term);
  // Proves that the first public port was open, which gives the refusal checked at the end its
  // meaning.
  ASSERT_EQ(WaitEchoTCP(public_port_, "first"), "first");

  testpeer::ReservedPort second;
  const int second_port = second.port();
  // The service must have the new tunnel before the event goes out, or the launcher could fetch
  // the old one in response.
  service_->SetTunnel(key, Tunnel(local_.Port(), second_port, "tcp"));
  size_t mark = term->Output().size();
  ASSERT_TRUE(service_->WaitStreams(key, 1));  // the launcher hears events once its stream is open
  // The event names local port 1, where the echo service does not listen. The echo through the
  // second port therefore shows that the endpoints come from the tunnel the service returns, not
  // from this payload.
  EXPECT_GE(service_->PushEvent(key, "config_update",
                                "{\"localIP\":\"127.0.0.1\",\"localPort\":1,\"protocol\":\"tcp\"}"),
            1);
  Frame f;
  EXPECT_TRUE(term->WaitFrame(
      [&](const Frame& f) {
        // The status alone is not enough, since the dashboard stays connected during a replacement
        // and a redraw of the old tunnel would match. The port ties the frame to the new one.
        return f.status == kConnected && f.public_row.ends_with(std::to_string(second_port));
      },
      &f, mark))
      << f.raw;
  EXPECT_EQ(WaitEchoTCP(second_port, "second"), "second");
  EXPECT_TRUE(WaitRefused(public_port_));
}

TEST_F(LauncherE2E, DeletedDeviceShowsWaitingUntilATunnelIsCreated) {
  std::string key = KnownKey("e2e-key-deleted");
  auto term = Launch({"-key", key});
  WaitConnected(*term);

  // Removed before the event, so that a launcher asking again finds no tunnel.
  service_->RemoveTunnel(key);
  ASSERT_TRUE(service_->WaitStreams(key, 1));
  EXPECT_GE(service_->PushEvent(key, "device_deleted", "{\"reason\":\"removed\"}"), 1);
  Frame f;
  EXPECT_TRUE(term->WaitFrame(StatusIs(kWaiting), &f)) << f.raw;
  // With no tunnel the public row is empty while the local row holds a dash; the layout check
  // below must still pass in this form.
  EXPECT_EQ(f.public_row, "");
  EXPECT_EQ(f.local, "—");
  EXPECT_EQ(f.problems, "") << f.raw;
  EXPECT_TRUE(WaitRefused(public_port_));

  size_t mark = term->Output().size();
  // Registers the same tunnel under the same key again; the launcher keeps running and needs no
  // new key.
  KnownKey(key);
  // Waited for again because an event reaches the launcher through an open stream, and the earlier
  // one may have ended.
  ASSERT_TRUE(service_->WaitStreams(key, 1));
  EXPECT_GE(service_->PushEvent(key, "tunnel_created", ""), 1);
  WaitConnected(*term, mark);
  EXPECT_EQ(WaitEchoTCP(public_port_, "back"), "back");
}

// A KEY that the service stops accepting ends the run with the prompt for a new one.
class RejectedKeyTest : public LauncherE2E {
 protected:
  // Connects with a valid key, revokes it, then pushes an event that makes the launcher turn to
  // the service again and meet the refusal. Uses `EXPECT` throughout, since gtest's `ASSERT`
  // macros need a function that returns void. The caller gets a terminal waiting at the prompt.
  std::unique_ptr<Terminal> RunUntilThePrompt() {
    std::string key = KnownKey("e2e-key-old");
    auto term = Launch({"-key", key});
    WaitConnected(*term);
    service_->RevokeKey(key);
    EXPECT_TRUE(service_->WaitStreams(key, 1));
    EXPECT_GE(service_->PushEvent(key, "tunnel_created", ""), 1);
    EXPECT_TRUE(term->WaitOutput("Enter a new KEY (or press Enter to generate a new one): "))
        << term->Screen();
    // A single search is enough: the message is printed ahead of the prompt that was just waited
    // for.
    EXPECT_NE(term->Output().find("The API rejected the KEY.\n"), std::string::npos);
    return term;
  }
};

TEST_F(RejectedKeyTest, TypedKeyIsSavedAndRunsTheTunnel) {
  auto term = RunUntilThePrompt();
  // Registered before it is typed, so the service already knows the key when the launcher first
  // uses it.
  std::string fresh = KnownKey("e2e-key-new");
  // Skips the connected frames of the old key, which would otherwise satisfy the wait below.
  size_t mark = term->Output().size();
  term->Type(fresh);
  term->Key("Enter");
  Frame f = WaitConnected(*term, mark);
  EXPECT_EQ(f.key, fresh);
  // The typed key replaces the old one that `-key` had saved at the start.
  EXPECT_EQ(ReadFile(ConfigPath()), "{\n  \"key\": \"" + fresh + "\"\n}\n");
  term->Type("Q");
  EXPECT_EQ(term->WaitExit(), 0);
}

TEST_F(RejectedKeyTest, InterruptAtThePromptEndsWithTheFileUnchanged) {
  auto term = RunUntilThePrompt();
  std::string before = ReadFile(ConfigPath());
  // Makes sure that the file held the old key; otherwise two empty reads would also compare equal
  // below.
  ASSERT_NE(before.find("e2e-key-old"), std::string::npos);
  term->Key("C-c");
  // An interrupt at the prompt counts as a normal end, with the same code as the quit key.
  EXPECT_EQ(term->WaitExit(), 0) << term->Screen();
  EXPECT_EQ(ReadFile(ConfigPath()), before);
}

TEST_F(LauncherE2E, RefusedRelayTokenEndsTheRunWithItsMessage) {
  // The wrong token is in this tunnel alone. The relay still expects its own, so the login is what
  // fails.
  service_->SetTunnel("e2e-key-token", Tunnel(local_.Port(), public_port_, "tcp", "wrong-token"));
  auto term = Launch({"-key", "e2e-key-token"});
  EXPECT_TRUE(term->WaitOutput("Error: qevs rejected the auth token\n")) << term->Screen();
  // The program holds its window open after an error, so without the Enter below it would not
  // exit.
  EXPECT_TRUE(term->WaitOutput("Press Enter to exit...")) << term->Screen();
  term->Key("Enter");
  EXPECT_EQ(term->WaitExit(), 1);
}

// Flags that cannot be parsed print the usage and exit at once with 2. A failure after parsing
// prints an error, waits for Enter and exits with 1.
TEST_F(LauncherE2E, ExitCodesOfCommandLineAndStartFailures) {
  struct Case {
    std::vector<std::string> flags;
    std::string says;
    bool pause;
    int code;
  };
  const Case cases[] = {
      {{"-no-such-flag"}, "Usage of ", false, 2},
      {{"-qevs-port", "many"}, "Usage of ", false, 2},
      {{"-dry-run"}, "Error: -key is required with -dry-run\n", true, 1},
  };
  for (const Case& c : cases) {
    // Names the failing row by its first flag.
    SCOPED_TRACE(c.flags[0]);
    auto term = Launch(c.flags);
    EXPECT_TRUE(term->WaitOutput(c.says)) << term->Screen();
    if (c.pause) {
      EXPECT_TRUE(term->WaitOutput("Press Enter to exit...")) << term->Screen();
      term->Key("Enter");
    }
    EXPECT_EQ(term->WaitExit(), c.code) << term->Screen();
    term.reset();
  }
}

TEST_F(LauncherE2E, DryRunPrintsTheRedactedTextByteForByte) {
  // The full form of a tunnel, with a proxy list. The names and metadata hold quotes, a backslash
  // and a space to exercise the escaping, and the metadata is out of alphabetical order.
  // `auth.method` and the local addresses are absent, so the output shows their defaults.
  service_->SetTunnel("e2e-key-dry", R"({
    "serverAddr": "127.0.0.1", "serverPort": 7001,
    "auth": {"token": "s3cret"},
    "proxies": [
      {"name": "mc \"main\"", "type": "tcp", "localPort": 25565, "remotePort": 30001,
       "metas": {"device_key": "e2e-key-dry", "zone": "th\\1", "a b": "x"}},
      {"name": "mc", "type": "udp", "localPort": 25565, "remotePort": 30001}
    ],
    "domain": "play.example.net", "bandwidthLimitMbps": 100})");
  auto term = Launch({"-key", "e2e-key-dry", "-dry-run"});
  // Waiting for the exit first means that the output is complete when it is compared.
  EXPECT_EQ(term->WaitExit(), 0);
  // The limit is 100 Mbps = 12,500,000 bytes per second, and divided by 1024 that is
  // 12207.03125KB. Metadata keys come out sorted, with quotes around the one that has a space. The
  // token and the device key are redacted, and the domain is not printed.
  std::string want = "API:  " + service_->BaseURL() +
                     "\n"
                     "serverAddr = \"127.0.0.1\"\n"
                     "serverPort = 7001\n"
                     "auth.method = \"token\"\n"
                     "auth.token = \"<redacted>\"\n"
                     "transport.tls.enable = true\n"
                     "transport.tls.trustedCaFile = \"" +
                     ca_file_ +
                     "\"\n"
                     "transport.tls.serverName = \"relay.test\"\n"
                     "loginFailExit = false\n"
                     "\n"
                     "[[proxies]]\n"
                     "name = \"mc \\\"main\\\"\"\n"
                     "type = \"tcp\"\n"
                     "localIP = \"127.0.0.1\"\n"
                     "localPort = 25565\n"
                     "remotePort = 30001\n"
                     "transport.bandwidthLimit = \"12207.03125KB\"\n"
                     "transport.bandwidthLimitMode = \"server\"\n"
                     "metadatas.\"a b\" = \"x\"\n"
                     "metadatas.device_key = \"<redacted>\"\n"
                     "metadatas.zone = \"th\\\\1\"\n"
                     "\n"
                     "[[proxies]]\n"
                     "name = \"mc\"\n"
                     "type = \"udp\"\n"
                     "localIP = \"127.0.0.1\"\n"
                     "localPort = 25565\n"
                     "remotePort = 30001\n"
                     "transport.bandwidthLimit = \"12207.03125KB\"\n"
                     "transport.bandwidthLimitMode = \"server\"\n";
  // Equality over the whole output, so a stray log line or a dashboard frame fails the test too.
  EXPECT_EQ(term->Output(), want);
  EXPECT_FALSE(std::ifstream(ConfigPath()).good()) << "the dry run saves nothing";
}

TEST_F(LauncherE2E, ConnectedAtTheQuietestLogLevelAndInterrupted) {
  // The connected state must be reached even when messages below the error level are turned off.
  auto term = Launch({"-key", KnownKey("e2e-key-quiet"), "-log-level", "error"});
  WaitConnected(*term);
  // An interrupt from the terminal ends the run as the quit key does.
  size_t mark = term->Output().size();
  term->Key("C-c");
  EXPECT_EQ(term->WaitExit(), 0);
  EXPECT_NE(term->Output().find("\x1b[?25h", mark), std::string::npos);
}

TEST_F(LauncherE2E, LocalServiceDownLeavesTheDashboardConnected) {
  std::string key = "e2e-key-nolocal";
  testpeer::ReservedPort nobody;  // a local service that is not there
  service_->SetTunnel(key, Tunnel(nobody.port(), public_port_, "tcp"));
  auto term = Launch({"-key", key});
  WaitConnected(*term);
  // The dial below is made once, without retries, so the proxy must already be up on the relay.
  // "game" is the subdomain that `Tunnel` writes.
  ASSERT_TRUE(relay_->WaitPublicAddr("game"));

  // The relay ends the public connection once the client's dial of the local service failed, so
  // the failure has been logged by then.
  base::DialOptions dial;
  dial.timeout = std::chrono::seconds(10);
  base::ConnResult c = base::DialTCP("127.0.0.1:" + std::to_string(public_port_), dial);
  ASSERT_FALSE(c.err) << c.err.Text();
  // fails only when closed or without deadlines
  (void)c.conn->SetDeadline(base::Now() + std::chrono::seconds(20));
  uint8_t b[16];
  base::IoResult r = c.conn->Read(b);
  (void)c.conn->Close();  // nothing to do if closing fails
  // The relay accepted the connection and then closed it without sending data. A timeout would
  // give a different error and fail here.
  EXPECT_TRUE(base::Is(r.err, base::kEOF)) << r.err.Text();

  // Two redraws later (the second at least a second after the failure) it still shows connected.
  Frame f;
  for (int redraw = 0; redraw < 2; redraw++) {
    // Taken anew in both passes; with one shared mark, the second wait would accept the first
    // frame again.
    size_t mark = term->Output().size();
    ASSERT_TRUE(term->WaitFrame([](const Frame&) { return true; }, &f, mark));
  }
  EXPECT_EQ(f.status, kConnected);
}

}  // namespace
}  // namespace qev::launcher_e2e
