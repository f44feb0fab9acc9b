// The client plugins behind a real tunnel: public connections through the relay test peer reach
// a plugin of the client, which serves them to real clients (curl, openssl s_client) and in
// front of a real web server (nginx, run in the foreground on its own configuration).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/bytes.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/task.h"
#include "pkg/msg/msg.h"
#include "platform/tls/testpeer/testpeer.h"
#include "platform/tls/tls.h"
#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

namespace testpeer = platform::tls::testpeer;

// The public client's address that the relay reports.
constexpr std::string_view kSourceIP = "203.0.113.7";

std::string Proxy(const std::string& name, const std::string& plugin) {
  return "\n[[proxies]]\nname = \"" + name + "\"\ntype = \"tcp\"\nremotePort = 0\n" +
         "[proxies.plugin]\n" + plugin;
}

// What a program printed, once it has ended (the watchdog ends the wait).
std::string RunToEnd(std::vector<std::string> argv, const std::string& log) {
  testpeer::Process p(std::move(argv), log);
  if (!WaitUntil([&] { return !p.Running(); }, "the program ends")) return "";
  return p.Log();
}

class PluginE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testpeer::TempDir();
    const auto& pki = testpeer::TestPKI();
    curl_ = testpeer::FindProgram("curl");
    openssl_ = testpeer::FindProgram("openssl");
    nginxBin_ = testpeer::FindProgram("nginx");
    mkdir((dir_->path() + "/site").c_str(), 0755);
    dir_->Write("site/a.txt", std::string(2000, 'a'));
    dir_->Write("secret.txt", "outside");

    echo_ = new testpeer::LoopbackServer([](base::ConnPtr c) { testpeer::Echo(*c); });
    udsPath_ = dir_->path() + "/echo.sock";
    auto uds = base::ListenUnix(udsPath_);
    EXPECT_FALSE(uds.err);
    udsListener_ = uds.listener;
    udsTask_ = new base::Task(base::Go([] {
      for (;;) {
        base::ConnResult c = udsListener_->Accept();
        if (c.err) return;
        base::Go([c] {
          testpeer::Echo(*c.conn);
          (void)c.conn->Close();  // nothing to do if closing fails
        }).Detach();
      }
    }));
    StartNginx();

    ClientSettings s;
    s.proxy = false;
    std::string nginx = "127.0.0.1:" + std::to_string(nginxPort_);
    std::string nginxTLS = "127.0.0.1:" + std::to_string(nginxTLSPort_);
    s.proxies =
        Proxy("hp", "type = \"http_proxy\"\nhttpUser = \"u\"\nhttpPassword = \"p\"\n") +
        Proxy("hp0", "type = \"http_proxy\"\n") +
        Proxy("s5", "type = \"socks5\"\nusername = \"u\"\npassword = \"p\"\n") +
        Proxy("s50", "type = \"socks5\"\n") +
        Proxy("sf",
              "type = \"static_file\"\nlocalPath = \"" + dir_->path() +
                  "/site\"\nstripPrefix = \"files\"\nhttpUser = \"u\"\nhttpPassword = \"p\"\n") +
        Proxy("raw", "type = \"tls2raw\"\nlocalAddr = \"" + echo_->Addr() + "\"\ncrtPath = \"" +
                         pki.server_cert_file + "\"\nkeyPath = \"" + pki.server_key_file + "\"\n") +
        Proxy("uds", "type = \"unix_domain_socket\"\nunixPath = \"" + udsPath_ + "\"\n") +
        Proxy("b1", "type = \"http2http\"\nlocalAddr = \"" + nginx +
                        "\"\nrequestHeaders.set.x-set = \"from-plugin\"\n") +
        Proxy("b2", "type = \"https2http\"\nlocalAddr = \"" + nginx + "\"\ncrtPath = \"" +
                        pki.server_cert_file + "\"\nkeyPath = \"" + pki.server_key_file +
                        "\"\nrequestHeaders.set.x-forwarded-for = \"10.9.8.7\"\n") +
        Proxy("b3", "type = \"https2http\"\nlocalAddr = \"" + nginx +
                        "\"\nenableHTTP2 = false\nhostHeaderRewrite = \"rewritten.test\"\n") +
        Proxy("b4", "type = \"http2https\"\nlocalAddr = \"" + nginxTLS + "\"\n") +
        Proxy("b5", "type = \"https2https\"\nlocalAddr = \"" + nginxTLS + "\"\n");
    tunnel_ = new Tunnel(
        s, {.relay = [](tools::relay::Options& o) { o.reported_src_ip = std::string(kSourceIP); },
            .local_services = true});
    ASSERT_TRUE(tunnel_->Start());
    for (const char* name :
         {"hp", "hp0", "s5", "s50", "sf", "raw", "uds", "b1", "b2", "b3", "b4", "b5"}) {
      ASSERT_TRUE(WaitLog(tunnel_->log(), "[" + std::string(name) + "] start proxy success"))
          << name;
    }
  }
  static void TearDownTestSuite() {
    delete tunnel_;
    delete nginx_;
    delete nginxHeld_;
    delete nginxTLSHeld_;
    (void)udsListener_->Close();  // nothing to do if closing fails
    udsTask_->Join();
    delete udsTask_;
    delete echo_;
    delete dir_;
  }
  void SetUp() override {
    if (curl_.empty() || openssl_.empty() || nginxBin_.empty()) {
      GTEST_SKIP() << "curl, openssl and nginx are needed (scripts/setup.sh test)";
    }
  }

  static void StartNginx() {
    if (nginxBin_.empty()) return;
    const auto& pki = testpeer::TestPKI();
    // The ports stay held for the whole suite, also after nginx is stopped, so no other program
    // is handed them and a stopped nginx is seen as refused connections.
    nginxHeld_ = new testpeer::ReservedPort();
    nginxTLSHeld_ = new testpeer::ReservedPort();
    nginxPort_ = nginxHeld_->port();
    nginxTLSPort_ = nginxTLSHeld_->port();
    std::string d = dir_->path();
    mkdir((d + "/nginx").c_str(), 0755);
    std::string echoHeaders =
        "location / { default_type text/plain; return 200 \"xff=$http_x_forwarded_for "
        "xfh=$http_x_forwarded_host xfp=$http_x_forwarded_proto host=$http_host "
        "set=$http_x_set proto=$server_protocol\\n\"; }\n";
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx/pid;\n" +
        "error_log " + d + "/nginx/error.log;\nevents { worker_connections 64; }\n" +
        "http {\naccess_log off;\nclient_body_temp_path " + d + "/nginx;\nproxy_temp_path " + d +
        "/nginx;\nfastcgi_temp_path " + d + "/nginx;\nuwsgi_temp_path " + d +
        "/nginx;\nscgi_temp_path " + d + "/nginx;\n" +
        "server { listen 127.0.0.1:" + std::to_string(nginxPort_) + ";\n" + echoHeaders + "}\n" +
        "server { listen 127.0.0.1:" + std::to_string(nginxTLSPort_) + " ssl;\nssl_certificate " +
        pki.server_cert_file + ";\nssl_certificate_key " + pki.server_key_file + ";\n" +
        echoHeaders + "}\n}\n";
    std::string path = dir_->Write("nginx/nginx.conf", conf);
    nginx_ =
        new testpeer::Process({nginxBin_, "-p", d + "/nginx", "-c", path}, d + "/nginx/out.log");
    ASSERT_TRUE(testpeer::WaitForTCP(nginxPort_)) << nginx_->Log();
    ASSERT_TRUE(testpeer::WaitForTCP(nginxTLSPort_)) << nginx_->Log();
  }

  static std::string Public(const std::string& name) { return tunnel_->relay().PublicAddr(name); }
  static std::string PublicPort(const std::string& name) {
    return base::SplitHostPort(Public(name)).port;
  }
  // curl with `args`; what it printed for -w and the body it fetched, "<code> <version>|<body>".
  static std::string Curl(std::vector<std::string> args) {
    std::string body = dir_->path() + "/body";
    std::remove(body.c_str());
    std::vector<std::string> argv = {
        curl_, "-s", "-o", body, "-w", "%{http_code} %{http_version}|", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = RunToEnd(argv, dir_->path() + "/curl.log");
    std::ifstream in(body);
    std::stringstream ss;
    ss << in.rdbuf();
    return out + ss.str();
  }
  // An HTTPS request for `host` through bridge `name`, the name resolved to the relay.
  static std::string CurlTLS(const std::string& name, const std::string& host,
                             std::vector<std::string> extra = {}) {
    std::string port = PublicPort(name);
    std::vector<std::string> args = {"-k", "--resolve", host + ":" + port + ":127.0.0.1",
                                     "https://" + host + ":" + port + "/"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(args);
  }
  static std::string OriginURL() { return "http://" + echoHTTP()->Addr() + "/hello"; }
  static testpeer::LoopbackServer* echoHTTP() {
    static auto* s = new testpeer::LoopbackServer([](base::ConnPtr c) {
      testpeer::ReadRequestHead(*c);
      std::string_view answer =
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
          "6\r\norigin\r\n0\r\n\r\n";
      (void)base::WriteAll(*c, base::AsBytes(answer));  // the reader checks what arrives
      (void)c->Close();                                 // nothing to do if closing fails
    });
    return s;
  }

  static inline testpeer::TempDir* dir_ = nullptr;
  static inline std::string curl_, openssl_, nginxBin_;
  static inline testpeer::LoopbackServer* echo_ = nullptr;
  static inline std::string udsPath_;
  static inline base::ListenerPtr udsListener_;
  static inline base::Task* udsTask_ = nullptr;
  static inline testpeer::Process* nginx_ = nullptr;
  static inline int nginxPort_ = 0, nginxTLSPort_ = 0;
  static inline testpeer::ReservedPort *nginxHeld_ = nullptr, *nginxTLSHeld_ = nullptr;
  static inline Tunnel* tunnel_ = nullptr;
};

TEST_F(PluginE2E, HTTPProxyWithCurl) {
  EXPECT_EQ(Curl({"-x", "http://" + Public("hp0"), OriginURL()}), "200 1.1|origin");
  EXPECT_EQ(Curl({"-x", "http://u:p@" + Public("hp"), OriginURL()}), "200 1.1|origin");
  EXPECT_EQ(Curl({"-x", "http://" + Public("hp"), OriginURL()}), "407 1.1|");
  // A CONNECT tunnel through the proxy to the HTTPS bridge's web server.
  EXPECT_EQ(Curl({"-k", "-p", "-x", "http://u:p@" + Public("hp"),
                  "https://127.0.0.1:" + std::to_string(nginxTLSPort_) + "/"})
                .substr(0, 4),
            "200 ");
}

TEST_F(PluginE2E, Socks5WithCurl) {
  EXPECT_EQ(Curl({"--socks5", Public("s50"), OriginURL()}), "200 1.1|origin");
  EXPECT_EQ(Curl({"--socks5", Public("s5"), "--proxy-user", "u:p", OriginURL()}), "200 1.1|origin");
  EXPECT_EQ(Curl({"--socks5", Public("s5"), OriginURL()}).substr(0, 4), "000 ");
}

TEST_F(PluginE2E, StaticFilesWithCurl) {
  std::string base = "http://" + Public("sf") + "/files/";
  EXPECT_EQ(Curl({"-u", "u:p", base + "a.txt"}), "200 1.1|" + std::string(2000, 'a'));
  EXPECT_EQ(Curl({base + "a.txt"}), "401 1.1|Unauthorized\n");
  std::string gz =
      Curl({"-u", "u:p", "--compressed", "-D", dir_->path() + "/headers", base + "a.txt"});
  EXPECT_EQ(gz, "200 1.1|" + std::string(2000, 'a'));
  std::ifstream in(dir_->path() + "/headers");
  std::stringstream headers;
  headers << in.rdbuf();
  EXPECT_NE(base::ToLowerASCII(headers.str()).find("content-encoding: gzip"), std::string::npos)
      << headers.str();
  std::string out = Curl({"-u", "u:p", "--path-as-is", base + "../secret.txt"});
  EXPECT_EQ(out.find("outside"), std::string::npos) << out;
  out = Curl({"-u", "u:p", "--path-as-is", base + "..%2fsecret.txt"});
  EXPECT_EQ(out.find("outside"), std::string::npos) << out;
}

TEST_F(PluginE2E, BridgesInFrontOfNginx) {
  auto answer = [](std::string version, std::string fwd, std::string host, std::string set = "") {
    return "200 " + version + "|" + fwd + " host=" + host + " set=" + set + " proto=HTTP/1.1\n";
  };
  // Plain to plain: the public Host, no forwarding headers even when the client sent some.
  EXPECT_EQ(Curl({"-H", "Host: a.example", "-H", "X-Forwarded-For: 1.2.3.4",
                  "http://" + Public("b1") + "/"}),
            answer("1.1", "xff= xfh= xfp=", "a.example", "from-plugin"));
  // Plain to TLS: the client's own forwarding headers, unchanged.
  EXPECT_EQ(Curl({"-H", "Host: a.example", "-H", "X-Forwarded-Proto: gopher",
                  "http://" + Public("b4") + "/"}),
            answer("1.1", "xff= xfh= xfp=gopher", "a.example"));
  // TLS to plain with HTTP/2 on: h2 when the client asks, HTTP/1.1 when it does not; the header
  // set replaces the X-Forwarded-For that the bridge produced.
  std::string host2 = "a.example:" + PublicPort("b2");
  for (auto [flag, version] : {std::pair{"--http2", "2"}, std::pair{"--http1.1", "1.1"}}) {
    EXPECT_EQ(CurlTLS("b2", "a.example", {flag}),
              answer(version, "xff=10.9.8.7 xfh=" + host2 + " xfp=https", host2));
  }
  // HTTP/2 off, a self-signed certificate, the Host rewritten: the public client's address (as
  // the relay reported it) is forwarded.
  std::string host3 = "a.example:" + PublicPort("b3");
  EXPECT_EQ(CurlTLS("b3", "a.example", {"--http2"}),
            answer("1.1", "xff=" + std::string(kSourceIP) + " xfh=" + host3 + " xfp=https",
                   "rewritten.test"));
  EXPECT_EQ(Curl({"--resolve", host3 + ":127.0.0.1", "https://" + host3 + "/"}).substr(0, 4),
            "000 ")
      << "a self-signed certificate is not trusted";
  EXPECT_EQ(CurlTLS("b3", "a.example", {"-H", "Host: b.example"}), "421 1.1|");
  std::string host5 = "a.example:" + PublicPort("b5");
  EXPECT_EQ(CurlTLS("b5", "a.example"),
            answer("2", "xff=" + std::string(kSourceIP) + " xfh=" + host5 + " xfp=https", host5));
}

TEST_F(PluginE2E, TLS2RawWithOpenSSL) {
  const auto& pki = testpeer::TestPKI();
  std::string out =
      RunToEnd({openssl_, "s_client", "-connect", Public("raw"), "-servername", "localhost",
                "-CAfile", pki.ca_file, "-verify_return_error", "-brief"},
               dir_->path() + "/openssl.log");
  EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
  // The decrypted bytes reach the echo service and come back.
  base::ConnResult c = base::DialTCP(Public("raw"));
  ASSERT_FALSE(c.err);
  platform::tls::CertPool roots;
  roots.AppendCertsFromPEM(pki.ca.cert_pem);
  auto session = platform::tls::Client(c.conn, {.server_name = "localhost", .roots = roots});
  // fails only when closed or without deadlines
  (void)session->SetDeadline(base::Now() + kWatchdog);
  ASSERT_FALSE(base::WriteAll(*session, base::AsBytes(std::string_view("through tls"))).err);
  std::string got(11, '\0');
  ASSERT_FALSE(base::ReadFull(*session, {reinterpret_cast<uint8_t*>(got.data()), got.size()}).err);
  EXPECT_EQ(got, "through tls");
  (void)session->Close();  // nothing to do if closing fails
}

TEST_F(PluginE2E, UnixSocketEcho) {
  EXPECT_EQ(EchoThrough(Public("uds"), "over a unix socket"), "over a unix socket");
}

// One request whose head holds a field of 64 KiB ends its own connection only: the client and
// every other tunnel go on.
TEST_F(PluginE2E, AHeadTooLargeEndsOnlyItsConnection) {
  const std::string big = "X-Long: " + std::string(64 * 1024, 'v');
  EXPECT_EQ(Curl({"-x", "http://u:p@" + Public("hp"), "-H", big, OriginURL()}).substr(0, 4),
            "431 ");
  EXPECT_EQ(Curl({"-u", "u:p", "-H", big, "http://" + Public("sf") + "/files/a.txt"}).substr(0, 4),
            "431 ");
  EXPECT_EQ(Curl({"-H", big, "http://" + Public("b1") + "/"}).substr(0, 4), "431 ");
  EXPECT_EQ(CurlTLS("b3", "a.example", {"-H", big}).substr(0, 4), "431 ");
  EXPECT_EQ(Curl({"-x", "http://u:p@" + Public("hp"), OriginURL()}), "200 1.1|origin");
  EXPECT_EQ(Curl({"-u", "u:p", "http://" + Public("sf") + "/files/a.txt"}).substr(0, 4), "200 ");
  EXPECT_EQ(CurlTLS("b2", "a.example", {"--http2"}).substr(0, 6), "200 2|");
  EXPECT_EQ(EchoThrough(Public("uds"), "still up"), "still up");
}

// Last: it stops the web server.
TEST_F(PluginE2E, BridgeAnswers502WhenTheServiceIsDown) {
  delete nginx_;
  nginx_ = nullptr;
  EXPECT_EQ(Curl({"http://" + Public("b1") + "/"}), "502 1.1|");
}

// The certificate a TLS server on `addr` presents, as openssl prints it.
std::string PresentedCertificate(const std::string& openssl, const std::string& addr,
                                 const std::string& log) {
  std::string out = RunToEnd({openssl, "s_client", "-connect", addr, "-showcerts"}, log);
  size_t begin = out.find("-----BEGIN CERTIFICATE-----");
  size_t end = out.find("-----END CERTIFICATE-----");
  if (begin == std::string::npos || end == std::string::npos) return "none: " + out;
  return out.substr(begin, end - begin);
}

// A proxy withdrawn by a failed health check and registered again keeps its plugin: tls2raw
// without certificate files makes a fresh random certificate per instance, and the same one is
// presented before and after.
TEST(PluginHealthCheck, RegisteredAgainKeepsOnePluginInstance) {
  std::string openssl = testpeer::FindProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is needed";
  testpeer::TempDir dir;
  testpeer::LoopbackServer echo([](base::ConnPtr c) { testpeer::Echo(*c); });
  // The health check only connects: a listener nobody accepts from answers it.
  auto up = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(up.err);
  std::string port = base::SplitHostPort(up.listener->Addr().String()).port;
  base::FakeClock clock;
  ClientSettings s;
  s.proxy = false;
  s.proxies =
      "\n[[proxies]]\nname = \"hc\"\ntype = \"tcp\"\nremotePort = 0\nlocalIP = "
      "\"127.0.0.1\"\nlocalPort = " +
      port +
      "\nhealthCheck.type = \"tcp\"\nhealthCheck.intervalSeconds = 10\n"
      "[proxies.plugin]\ntype = \"tls2raw\"\nlocalAddr = \"" +
      echo.Addr() + "\"\n";
  Tunnel t(s, {.clock = &clock, .local_services = true});
  ASSERT_TRUE(t.Start());
  const auto started = [&](size_t n) {
    return [&, n] { return CountLog(t.log(), "[hc] start proxy success") >= n; };
  };
  ASSERT_TRUE(
      StepUntil(clock, started(1), std::chrono::milliseconds(500), std::chrono::seconds(60)));
  std::string before =
      PresentedCertificate(openssl, t.relay().PublicAddr("hc"), dir.path() + "/before.log");
  EXPECT_TRUE(before.starts_with("-----BEGIN")) << before;

  (void)up.listener->Close();  // nothing to do if closing fails
  ASSERT_TRUE(StepUntil(
      clock, [&] { return !t.relay().ReceivedOf<msg::CloseProxy>().empty(); },
      std::chrono::seconds(1), std::chrono::seconds(60)));
  up = base::ListenTCP("127.0.0.1:" + port);
  ASSERT_FALSE(up.err) << up.err.Text();
  ASSERT_TRUE(StepUntil(clock, started(2), std::chrono::seconds(1), std::chrono::seconds(60)));
  EXPECT_EQ(PresentedCertificate(openssl, t.relay().PublicAddr("hc"), dir.path() + "/after.log"),
            before);
  (void)up.listener->Close();  // nothing to do if closing fails
}

}  // namespace
}  // namespace qev::e2e
