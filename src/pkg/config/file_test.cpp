// Configuration files: formats by name and content, templates over the environment, includes,
// the load result and every failure of a load.
#include "pkg/config/file.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>

#include "base/conn.h"
#include "base/testutil/tempdir.h"

namespace qev::config {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = base::testutil::MakeTempDir("config-");
    files::SetEnvSnapshotForTest({{"HOME", "/home/qev"}, {"PORT", "6001"}});
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  std::pair<ClientConfigLoadResult, base::Error> Load(const std::string& name, bool strict = true) {
    return LoadClientConfigResult(dir + "/" + name, strict);
  }
  static std::vector<std::string> Names(const ProxyList& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p->GetBaseConfig()->Name);
    return out;
  }

  std::string dir;
};

TEST_F(FileTest, FormatByNameThenContent) {
  const std::string yaml = "serverPort: 7001\nproxies:\n  - name: y\n    type: tcp\n";
  const std::string json = R"({"serverPort": 7002, "proxies": [{"name": "j", "type": "udp"}]})";
  const std::string toml = "serverPort = 7003\n[[proxies]]\nname = \"t\"\ntype = \"tcp\"\n";
  const std::string ini = "[common]\nserver_port = 7004\npprof_enable\n[i]\nlocal_port = 1\n";
  struct Case {
    std::string name;
    std::string text;
    int64_t port;  // 0: the load fails with `err`
    std::string err;
    bool legacy = false;
  } cases[] = {
      {"client.yml", yaml, 7001, ""},
      {"client.YAML", yaml, 7001, ""},
      {"client.toml", yaml, 0, "toml: line 1, column 11: toml: "},
      {"client", json, 7002, ""},
      {"client.conf", toml, 7003, ""},
      {"client.json", json, 7002, ""},
      {"a.b/client", toml, 7003, ""},  // a point in a folder name is no extension
      // INI with a [common] section is the legacy form whatever the name, a key alone included.
      {"client.toml", ini, 7004, "", true},
      {"client.ini", ini, 7004, "", true},
  };
  for (const Case& c : cases) {
    Write(c.name, c.text);
    auto [result, err] = Load(c.name);
    if (c.port == 0) {
      EXPECT_TRUE(err.Text().starts_with(c.err)) << c.name << ": " << err.Text();
      EXPECT_EQ(result.Common, nullptr);
    } else {
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(result.Common->ServerPort, c.port) << c.name;
      EXPECT_EQ(result.IsLegacyFormat, c.legacy) << c.name;
      EXPECT_EQ(result.Proxies.size(), 1u) << c.name;
    }
    fs::remove(dir + "/" + c.name);
  }
  EXPECT_EQ(detectFormatFromPath("C:\\conf.d\\client.Json"), "json");
  EXPECT_EQ(detectFormatFromPath("/x.toml/client"), "");
}

TEST_F(FileTest, TemplatesRenderTheEnvironmentAndRanges) {
  struct Case {
    std::string text;
    std::string want;  // or the error text
    bool fails = false;
  } cases[] = {
      {"home = {{ .Envs.HOME }}, port = {{ .Envs.PORT }}", "home = /home/qev, port = 6001"},
      // A variable the environment lacks prints as nothing.
      {"token = \"{{ .Envs.NOT_SET }}\"", "token = \"\""},
      {"{{ parseNumberRange \"6000-6002,7000\" }}", "[6000 6001 6002 7000]"},
      {"{{- range $_, $v := parseNumberRangePair \"6000-6002\" \"7000-7002\" }}\n"
       "[[proxies]]\nlocalPort = {{ $v.First }}\nremotePort = {{ $v.Second }}\n{{- end }}\n",
       "\n[[proxies]]\nlocalPort = 6000\nremotePort = 7000"
       "\n[[proxies]]\nlocalPort = 6001\nremotePort = 7001"
       "\n[[proxies]]\nlocalPort = 6002\nremotePort = 7002\n"},
      {"{{ range parseNumberRangePair \"6000-6002\" \"7000-7001\" }}{{ end }}",
       "template: qev:1:1: error calling parseNumberRangePair: "
       "first and second range numbers are not in pairs",
       true},
      {"{{ parseNumberRange \"7-x\" }}",
       "template: qev:1:1: error calling parseNumberRange: range number is invalid, "
       "strconv.ParseInt: parsing \"x\": invalid syntax",
       true},
      {"{{ parseNumberRange 7 }}",
       "template: qev:1:1: error calling parseNumberRange: wrong type for value; expected string; "
       "got int64",
       true},
      {"{{ parseNumberRangePair \"1\" }}",
       "template: qev:1:1: error calling parseNumberRangePair: wrong number of args for "
       "parseNumberRangePair: want 2 got 1",
       true},
      // Two nested ranges over 65536 numbers each stop at the rendering's bound.
      {"{{ range parseNumberRange \"1-65536\" }}{{ range parseNumberRange \"1-65536\" }}"
       "{{ end }}{{ end }}",
       "template: qev:1:39: more than 1048576 range iterations", true},
  };
  for (const Case& c : cases) {
    auto [text, err] = RenderWithTemplate(c.text, GetValues());
    EXPECT_EQ(c.fails ? err.Text() : text, c.want) << c.text;
    EXPECT_EQ(bool(err), c.fails) << err.Text();
  }
  Write("client.toml", "user = \"{{ .Envs.HOME }}\"\n");
  auto [result, err] = Load("client.toml");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(result.Common->User, "/home/qev");
}

TEST_F(FileTest, IncludesAddProxiesAndVisitorsOnce) {
  std::string visitor = "[[visitors]]\nname = \"x\"\ntype = \"stcp\"\nserverName = \"s\"\n";
  Write("conf.d/a.toml", "[[proxies]]\nname = \"a\"\ntype = \"tcp\"\n" + visitor);
  Write("conf.d/b.yaml", "includes: [\"../nested/*.toml\"]\nproxies:\n  - {name: b, type: udp}\n");
  Write("conf.d/skipped.txt", "not = [loaded");
  Write("conf.d/sub.toml/x", "");  // a folder whose name matches is not a file
  Write("nested/n.toml", "[[proxies]]\nname = \"nested\"\ntype = \"tcp\"\n");
  Write("client.toml", "includes = [\"" + dir + "/conf.d/*.toml\", \"" + dir +
                           "/conf.d/*.yaml\", \"" + dir +
                           "/conf.d/none-*\"]\n"
                           "[[proxies]]\nname = \"x\"\ntype = \"tcp\"\n");
  auto [result, err] = Load("client.toml");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Names(result.Proxies), (std::vector<std::string>{"x", "a", "b"}));
  ASSERT_EQ(result.Visitors.size(), 1u);  // a proxy and a visitor may share a name
  EXPECT_FALSE(result.IsLegacyFormat);

  // Relative patterns are taken against the working folder.
  fs::path cwd = fs::current_path();
  fs::current_path(dir);
  Write("relative.toml", "includes = [\"conf.d/a.toml\"]\n");
  auto [relative, relative_err] = Load("relative.toml");
  fs::current_path(cwd);
  ASSERT_FALSE(relative_err) << relative_err.Text();
  EXPECT_EQ(Names(relative.Proxies), std::vector<std::string>{"a"});
}

TEST_F(FileTest, ResultIsCompletedAndNeverHalf) {
  Write("empty.toml", "");
  auto [result, err] = Load("empty.toml");
  ASSERT_FALSE(err);
  EXPECT_EQ(result.Common->ServerPort, 7000);
  EXPECT_EQ(result.Common->ServerAddr, "0.0.0.0");
  EXPECT_TRUE(result.Proxies.empty());
  EXPECT_TRUE(result.Visitors.empty());
  // Records stay as written: completing them is the caller's.
  Write("one.toml", "[[proxies]]\nname = \"p\"\ntype = \"tcp\"\n");
  auto [one, one_err] = Load("one.toml");
  ASSERT_FALSE(one_err);
  EXPECT_EQ(one.Proxies[0]->GetBaseConfig()->LocalIP, "");
  // Strictness reaches the file and its includes.
  Write("loose.toml", "unknownKey = 1\n");
  EXPECT_FALSE(Load("loose.toml", false).second);
  EXPECT_TRUE(Load("loose.toml", true).second);
}

TEST_F(FileTest, Failures) {
  std::string p = "[[proxies]]\nname = \"p\"\ntype = \"tcp\"\n";
  std::string v = "[[visitors]]\nname = \"v\"\ntype = \"stcp\"\nserverName = \"s\"\n";
  Write("inc/p.toml", p);
  Write("inc/p2.toml", p);
  Write("inc/bad.json", "{");
  Write("vis/v1.toml", v);
  Write("vis/v2.toml", v);
  struct Case {
    std::string text;  // of client.toml; empty: no file
    std::string want;
  } cases[] = {
      {"", "open " + dir + "/client.toml: no such file or directory"},
      {"a = {{ .Envs.HOME", "template: qev:1: unclosed action"},
      {"serverPort = \"x\"\n", "line 1: field \"serverPort\": cannot unmarshal string into int64"},
      // Paths found through a pattern are in the system's form (on Windows with "\\").
      {"includes = [\"" + dir + "/missing/*.toml\"]\n",
       "stat " + fs::path(dir + "/missing").make_preferred().string() +
           ": no such file or directory"},
      {"includes = [\"" + dir + "/inc/*.json\"]\n",
       "load additional config from " + fs::path(dir + "/inc/bad.json").make_preferred().string() +
           " error: unexpected EOF"},
      // A pattern that also names the main file adds its proxies again.
      {"includes = [\"" + dir + "/*.toml\"]\n" + p, "proxy name [p] is duplicated"},
      {"includes = [\"" + dir + "/inc/*.toml\"]\n", "proxy name [p] is duplicated"},
      {"includes = [\"" + dir + "/vis/*.toml\"]\n", "visitor name [v] is duplicated"},
      {"[common]\nheartbeat_timeout = 10\nheartbeat_interval = 30\n",
       "parse config error: invalid heartbeat_timeout, heartbeat_timeout is less than "
       "heartbeat_interval"},
  };
  for (const Case& c : cases) {
    fs::remove(dir + "/client.toml");
    if (!c.text.empty()) Write("client.toml", c.text);
    auto [result, err] = Load("client.toml");
    EXPECT_EQ(err.Text(), c.want) << c.text;
    EXPECT_EQ(result.Common, nullptr);
    EXPECT_TRUE(result.Proxies.empty());
  }
  EXPECT_TRUE(base::Is(Load("nothing.toml").second, base::kErrNotFound));
}

// A file meant as the legacy form (it has a "[common" line) that the INI reader cannot read fails
// with the line at fault and what is wrong with it, not with what the other forms make of it.
// Files that do not look like the legacy form, and files that load in a current form, are not
// touched by this.
TEST_F(FileTest, BrokenLegacyFileNamesItsLine) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // the error, or "" when it loads
    bool strict = true;
  } cases[] = {
      {"client.ini", "[common]\nserver_addr = 1.2.3.4\n[abc\nlocal_port = 1\n",
       R"(ini: line 3: unterminated section header (no "]"): "[abc")"},
      {"client.ini", "# the client\n  [common\nserver_addr = 1.2.3.4\n",
       R"(ini: line 2: unterminated section header (no "]"): "[common")"},
      // Whatever the name says: the legacy form is told by its content.
      {"client.toml", "[common]\nserver_addr = 1.2.3.4\n[abc\n",
       R"(ini: line 3: unterminated section header (no "]"): "[abc")"},
      {"client", "[common]\n[ssh] type = tcp\n",
       R"(ini: line 2: text after the section header "[ssh]")"},
      {"client.ini", "[common]\ntoken = x\n[ ]\n", R"(ini: line 3: empty section name: "[ ]")"},
      {"client.ini", "[common]\n= secret\n", R"(ini: line 2: empty key name before "=")"},
      // No "[common" line: the other forms' errors stand.
      {"client.toml", "[abc\n", "toml: line 1, column 5: toml: "},
      {"client.yaml", "[abc\n", "yaml: "},
      // A current form that the INI reader cannot read loads as ever.
      {"client.toml", "[common]\nx = [\n  [1, 2],\n]\n", "", false},
  };
  for (const Case& c : cases) {
    Write(c.name, c.text);
    auto [result, err] = Load(c.name, c.strict);
    EXPECT_TRUE(err.Text().starts_with(c.want)) << c.text << "\n" << err.Text();
    EXPECT_EQ(bool(err), !c.want.empty()) << c.text;
    if (c.want.starts_with("ini: ")) {
      EXPECT_EQ(err.Text(), c.want);
    }
    fs::remove(dir + "/" + c.name);
  }
}

// Only regular files of at most 16 MiB are read, as the main file or through an include of either
// form: anything else fails at once with an error that names the file, without waiting for a
// writer of a named pipe and without reading an endless device.
TEST_F(FileTest, OnlyRegularFilesWithinTheBound) {
  const std::string p = "[[proxies]]\nname = \"p\"\ntype = \"tcp\"\n";
  // A file that is exactly as large as the bound: a comment filling it, after the one proxy
  // (written as bytes: on Windows a text stream would add a carriage return to each line feed).
  std::string at_bound = dir + "/at-bound.toml";
  std::ofstream(at_bound, std::ios::binary)
      << p << "#" << std::string(files::kMaxFileSize - p.size() - 1, 'x');
  std::string over = Write("over.toml", "");
  fs::resize_file(over, files::kMaxFileSize + 1);
  const std::string too_large = "read " + over + ": file too large (over 16 MiB)";
  fs::create_directories(dir + "/folder");
  struct Case {
    std::string main;  // the main file, or "" for client.toml with `text`
    std::string text;
    std::string want;  // the error, or "" when it loads
  };
  std::vector<Case> cases = {
      {at_bound, "", ""},
      {over, "", too_large},
      {dir + "/folder", "", "open " + dir + "/folder: not a regular file (directory)"},
      {"", "includes = [\"" + dir + "/over.toml\"]\n",
       "load additional config from " + fs::path(over).make_preferred().string() + " error: " +
           "read " + fs::path(over).make_preferred().string() + ": file too large (over 16 MiB)"},
      // A folder that a pattern matches is passed over (only files are included).
      {"", "includes = [\"" + dir + "/fold*\"]\n", ""},
  };
#ifndef _WIN32
  std::string fifo = dir + "/special/fifo.toml";
  fs::create_directories(dir + "/special");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string socket_path = dir + "/special/socket.toml";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof sun.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), sun.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  fs::create_directories(dir + "/links");
  std::vector<std::pair<std::string, std::string>> specials = {
      {fifo, "named pipe"},
      {"/dev/zero", "device"},
      {socket_path, "socket"},
      {dir + "/folder", "directory"},
  };
  for (const auto& [target, kind] : specials) {
    std::string link = dir + "/links/" + fs::path(target).stem().string() + ".toml";
    fs::create_symlink(target, link);
    for (const std::string& path : {target, link}) {
      std::string refused = "open " + path + ": not a regular file (" + kind + ")";
      cases.push_back({path, "", refused});
      // An include passes a folder over, but not a link to one.
      bool passed_over = path == dir + "/folder";
      cases.push_back(
          {"", "includes = [\"" + path + "\"]\n",
           passed_over ? "" : "load additional config from " + path + " error: " + refused});
      // The legacy form reads its includes itself.
      cases.push_back({"", "[common]\nincludes = " + path + "\n",
                       passed_over ? ""
                                   : "getIncludeContents error: render extra config " + path +
                                         " error: " + refused});
    }
  }
  // Through a pattern: every kind of special file that it matches is refused, the first by name.
  cases.push_back({"", "includes = [\"" + dir + "/special/*.toml\"]\n",
                   "load additional config from " + fifo + " error: open " + fifo +
                       ": not a regular file (named pipe)"});
  cases.push_back({"", "includes = [\"" + dir + "/links/fo*\"]\n",
                   "load additional config from " + dir + "/links/folder.toml error: open " + dir +
                       "/links/folder.toml: not a regular file (directory)"});
  cases.push_back({"", "includes = [\"/dev/zer?\"]\n",
                   "load additional config from /dev/zero error: open /dev/zero: not a regular "
                   "file (device)"});
#endif
  for (const Case& c : cases) {
    std::string path = c.main.empty() ? Write("client.toml", c.text) : c.main;
    SCOPED_TRACE(path + ": " + c.text);
    auto [result, err] = LoadClientConfigResult(path, true);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(result.Common == nullptr, !c.want.empty());
  }
#ifndef _WIN32
  ::close(sock);
#endif
}

// The legacy golden file and its twin in the current form load to the same records once
// completed and sorted by name: every proxy and visitor kind, every plugin, a range section, an
// include and templates.
TEST(LegacyGoldenTest, SameRecordsAsTheTomlTwin) {
  std::string testdata = fs::absolute(fs::path(__FILE__).parent_path() / "legacy" / "testdata")
                             .lexically_normal()
                             .generic_string();
  files::SetEnvSnapshotForTest({{"TESTDATA", testdata}, {"QEV_TOKEN", "tok"}});
  auto [legacy, legacy_err] = LoadClientConfigResult(testdata + "/client.ini", true);
  ASSERT_FALSE(legacy_err) << legacy_err.Text();
  auto [current, current_err] = LoadClientConfigResult(testdata + "/client.toml", true);
  ASSERT_FALSE(current_err) << current_err.Text();
  EXPECT_TRUE(legacy.IsLegacyFormat);
  EXPECT_FALSE(current.IsLegacyFormat);

  // The include lists name the files of each form; everything else is the same.
  EXPECT_EQ(legacy.Common->IncludeConfigFiles,
            std::vector<std::string>{testdata + "/conf.d/*.ini"});
  legacy.Common->IncludeConfigFiles.clear();
  current.Common->IncludeConfigFiles.clear();
  EXPECT_EQ(*legacy.Common, *current.Common);
  EXPECT_EQ(legacy.Common->Auth.Token, "tok");

  auto sorted = [](auto list) {
    for (const auto& r : list) r->Complete();
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return a->GetBaseConfig()->Name < b->GetBaseConfig()->Name;
    });
    return list;
  };
  ProxyList lp = sorted(legacy.Proxies), cp = sorted(current.Proxies);
  ASSERT_EQ(lp.size(), 20u);
  ASSERT_EQ(lp.size(), cp.size());
  for (size_t i = 0; i < lp.size(); i++) {
    std::string l, c;
    ASSERT_FALSE(lp[i]->WriteJSON(&l));
    ASSERT_FALSE(cp[i]->WriteJSON(&c));
    EXPECT_TRUE(lp[i]->Equals(*cp[i])) << l << "\n" << c;
  }
  VisitorList lv = sorted(legacy.Visitors), cv = sorted(current.Visitors);
  ASSERT_EQ(lv.size(), 3u);
  ASSERT_EQ(lv.size(), cv.size());
  for (size_t i = 0; i < lv.size(); i++) {
    std::string l, c;
    ASSERT_FALSE(lv[i]->WriteJSON(&l));
    ASSERT_FALSE(cv[i]->WriteJSON(&c));
    EXPECT_TRUE(lv[i]->Equals(*cv[i])) << l << "\n" << c;
  }
}

}  // namespace
}  // namespace qev::config
