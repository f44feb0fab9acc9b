/*
 * Drives `serviceConfigManager` through a real `Service` that is built but not run, so there is no
 * session and the results come from the configuration file, the store and the argument checks. The
 * fixtures load the options, make the service and put a manager on its raw pointer; the tests then
 * call the manager and compare both the error kind and the text. Most tests use real files in a
 * temporary folder, and the POSIX ones also change process limits or mounts, which they must undo
 * or confine to a child process.
 */
#include "client/config_manager.h"

#include <gtest/gtest.h>

#include <functional>

#if !defined(_WIN32)
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "base/file.h"
#include "client/service.h"
#include "pkg/config/source/store.h"
#include "platform/tls/testpeer/testpeer.h"
#include "tools/clientrun/clientrun.h"

namespace qev::client {
namespace {

namespace v1 = config::v1;
using platform::tls::testpeer::TempDir;

// Holds top-level keys only and ends in a newline, so a test can append more keys or a
// `[[proxies]]` table directly.
const std::string kCommon = "serverAddr = \"127.0.0.1\"\nserverPort = 1\nloginFailExit = false\n";

// A service made from a configuration file in a folder of its own, never run.
struct Fixture {
  // The store line goes before `extra`: in TOML, a key that follows a `[[proxies]]` header belongs
  // to that table, so the store would go unset if the order were swapped.
  explicit Fixture(std::string extra = "", bool store = true) {
    std::string store_line = store ? "store.path = \"" + dir.path() + "/store.json\"\n" : "";
    path = dir.Write("client.toml", kCommon + store_line + extra);
    tools::clientrun::LoadResult loaded = tools::clientrun::LoadServiceOptionsFromFile(path);
    EXPECT_FALSE(loaded.err) << loaded.err.Text();
    Service::Result made = Service::NewService(std::move(loaded.options));
    EXPECT_FALSE(made.err) << made.err.Text();
    service = made.service;
    manager = std::make_unique<serviceConfigManager>(service.get());
  }
  // A failed EXPECT doesn't stop the constructor, so `service` can be null here when `NewService`
  // failed.
  ~Fixture() {
    if (service) service->Close();
  }
  // Members are destroyed in reverse order: the manager first, as it holds a raw pointer to the
  // service, then the service, and the folder with its files last.
  TempDir dir;
  std::string path;
  std::shared_ptr<Service> service;
  std::unique_ptr<serviceConfigManager> manager;
};

// A service from configuration text: no file path, no store.
struct TextFixture {
  TextFixture() {
    tools::clientrun::LoadResult loaded = tools::clientrun::LoadServiceOptions(kCommon);
    EXPECT_FALSE(loaded.err);
    service = Service::NewService(std::move(loaded.options)).service;
    manager = std::make_unique<serviceConfigManager>(service.get());
  }
  ~TextFixture() { service->Close(); }
  std::shared_ptr<Service> service;
  std::unique_ptr<serviceConfigManager> manager;
};

// `enabled` is empty by default, which leaves the field absent and so counts as enabled. Tests
// pass port 70000, above the TCP maximum of 65535, to get a record that validation refuses.
std::shared_ptr<v1::ProxyConfigurer> Proxy(std::string name, std::optional<bool> enabled = {},
                                           int64_t port = 1) {
  auto p = v1::NewProxyConfigurerByType("tcp");
  p->GetBaseConfig()->Name = std::move(name);
  p->GetBaseConfig()->LocalPort = port;
  p->GetBaseConfig()->Enabled = enabled;
  return p;
}

// Server name and bind port are filled in so that the record can be stored; the store test creates
// it without an error.
std::shared_ptr<v1::VisitorConfigurer> Visitor(std::string name) {
  auto v = v1::NewVisitorConfigurerByType("stcp");
  v->GetBaseConfig()->Name = std::move(name);
  v->GetBaseConfig()->ServerName = "web";
  v->GetBaseConfig()->BindPort = 1;
  return v;
}

// Checks the kind and the whole text, since the text alone would also match an error that
// `base::Is` can't find the kind in.
void ExpectKind(const base::Error& err, const base::Error& kind, const std::string& text) {
  EXPECT_TRUE(base::Is(err, kind)) << err.Text();
  EXPECT_EQ(err.Text(), text);
}

TEST(ConfigManager, WithoutFileOrStore) {
  TextFixture f;
  auto& m = *f.manager;
  ExpectKind(m.ReloadFromFile(false), configmgmt::ErrInvalidArgument,
             "invalid argument: qevc has no config file path");
  ExpectKind(m.ReadConfigFile().err, configmgmt::ErrInvalidArgument,
             "invalid argument: qevc has no config file path");
  // The service has no file path either, yet the complaint is about the body: the content is
  // checked before the path is used.
  ExpectKind(m.WriteConfigFile(""), configmgmt::ErrInvalidArgument,
             "invalid argument: body can't be empty");
  // Non-empty content gets as far as the file system with an empty path, hence nothing between
  // "open" and the colon, and an error that carries no kind.
  base::Error write = m.WriteConfigFile("x = 1");
  ASSERT_TRUE(write);
  EXPECT_FALSE(base::Is(write, configmgmt::ErrInvalidArgument));
  EXPECT_EQ(write.Text(), "open : no such file or directory");

  EXPECT_FALSE(m.StoreEnabled());
  ExpectKind(m.ListStoreProxies().err, configmgmt::ErrStoreDisabled,
             "store disabled: store API is disabled");
  ExpectKind(m.GetStoreVisitor("v").err, configmgmt::ErrStoreDisabled,
             "store disabled: store API is disabled");
  ExpectKind(m.DeleteStoreProxy("p"), configmgmt::ErrStoreDisabled,
             "store disabled: store API is disabled");
  ExpectKind(m.CreateStoreProxy(Proxy("p")).err, configmgmt::ErrStoreDisabled,
             "store disabled: store API is disabled");
  // Validation comes before the store is needed.
  EXPECT_TRUE(
      base::Is(m.CreateStoreProxy(Proxy("p", {}, 70000)).err, configmgmt::ErrInvalidArgument));
  // The empty name is reported even though the store is disabled, so this check also comes before
  // the store is needed.
  ExpectKind(m.GetStoreProxy("").err, configmgmt::ErrInvalidArgument,
             "invalid argument: proxy name is required");
  EXPECT_TRUE(m.GetProxyStatus().empty());
  // Lookups of a live configuration have no error to return; an unknown name gives null.
  EXPECT_EQ(m.GetProxyConfig("p"), nullptr);
  EXPECT_FALSE(m.IsStoreProxyEnabled("p"));
}

TEST(ConfigManager, StoreChangesAndTheirFailures) {
  Fixture f;
  auto& m = *f.manager;
  ASSERT_TRUE(m.StoreEnabled());
  auto created = m.CreateStoreProxy(Proxy("web"));
  ASSERT_FALSE(created.err) << created.err.Text();
  EXPECT_EQ(created.value->GetBaseConfig()->Name, "web");

  // The second record differs in `enabled`, so the check after it can tell a refusal from a silent
  // overwrite.
  ExpectKind(m.CreateStoreProxy(Proxy("web", false)).err, configmgmt::ErrConflict,
             "conflict: already exists: proxy \"web\"");
  EXPECT_TRUE(m.IsStoreProxyEnabled("web"));  // the conflict changed nothing
  ExpectKind(m.UpdateStoreProxy("web", Proxy("other")).err, configmgmt::ErrInvalidArgument,
             "invalid argument: proxy name in URL must match name in body");
  ExpectKind(m.UpdateStoreProxy("web", nullptr).err, configmgmt::ErrInvalidArgument,
             "invalid argument: invalid proxy config: type is required");
  // "not found" stands twice because the kind's text is put before the store's own message, which
  // begins with the same words. A failed get, below, has just the name as its detail and reads
  // "not found" once.
  ExpectKind(m.UpdateStoreProxy("nope", Proxy("nope")).err, configmgmt::ErrNotFound,
             "not found: not found: proxy \"nope\"");
  ExpectKind(m.DeleteStoreProxy("nope"), configmgmt::ErrNotFound,
             "not found: not found: proxy \"nope\"");
  ExpectKind(m.GetStoreProxy("nope").err, configmgmt::ErrNotFound, "not found: proxy \"nope\"");
  base::Error invalid = m.CreateStoreProxy(Proxy("bad", {}, 70000)).err;
  EXPECT_TRUE(base::Is(invalid, configmgmt::ErrInvalidArgument));
  EXPECT_TRUE(invalid.Text().starts_with("invalid argument: validation error: ")) << invalid.Text();

  // Replaces the record whose absent `enabled` counted as true with one that says false; the name
  // stays in the store but is no longer reported as enabled.
  ASSERT_FALSE(m.UpdateStoreProxy("web", Proxy("web", false)).err);
  EXPECT_FALSE(m.IsStoreProxyEnabled("web"));
  EXPECT_FALSE(m.IsStoreProxyEnabled(""));
  // A stored record is a configuration the admin API can show, even while no session runs.
  ASSERT_NE(m.GetProxyConfig("web"), nullptr);

  ASSERT_FALSE(m.CreateStoreVisitor(Visitor("v")).err);
  ExpectKind(m.CreateStoreVisitor(Visitor("v")).err, configmgmt::ErrConflict,
             "conflict: already exists: visitor \"v\"");
  EXPECT_NE(m.GetVisitorConfig("v"), nullptr);
  EXPECT_EQ(m.ListStoreVisitors().value.size(), 1u);

  // The store file follows every change.
  base::ReadFileResult saved = base::ReadFile(f.dir.path() + "/store.json");
  // The match depends on the file's layout, with one blank after the colon. Only "web" was given
  // false, so the update above must have reached the file.
  EXPECT_NE(saved.data.find("\"enabled\": false"), std::string::npos) << saved.data;
  ASSERT_FALSE(m.DeleteStoreProxy("web"));
  ASSERT_FALSE(m.DeleteStoreVisitor("v"));
  EXPECT_TRUE(m.ListStoreProxies().value.empty());
}

// The argument and lookup errors of the store calls name the kind of record they were given.
TEST(ConfigManager, StoreErrorsNameTheirKind) {
  Fixture f;
  auto& m = *f.manager;
  using Name = const std::string&;
  // Hides the differing record types behind functions that return just the error, so one loop can
  // put both kinds through the same cases.
  struct Kind {
    std::string word;
    std::function<base::Error(Name)> get, remove;
    // Updates `name` with a record named `body`; no record for an empty `body`.
    std::function<base::Error(Name name, Name body)> update;
    std::function<base::Error()> createNone;
  };
  const Kind kinds[] = {
      {"proxy", [&](Name n) { return m.GetStoreProxy(n).err; },
       [&](Name n) { return m.DeleteStoreProxy(n); },
       [&](Name n, Name body) {
         return m.UpdateStoreProxy(n, body.empty() ? nullptr : Proxy(body)).err;
       },
       [&] { return m.CreateStoreProxy(nullptr).err; }},
      {"visitor", [&](Name n) { return m.GetStoreVisitor(n).err; },
       [&](Name n) { return m.DeleteStoreVisitor(n); },
       [&](Name n, Name body) {
         return m.UpdateStoreVisitor(n, body.empty() ? nullptr : Visitor(body)).err;
       },
       [&] { return m.CreateStoreVisitor(nullptr).err; }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.word);
    const std::string required = "invalid argument: " + k.word + " name is required";
    ExpectKind(k.get(""), configmgmt::ErrInvalidArgument, required);
    ExpectKind(k.remove(""), configmgmt::ErrInvalidArgument, required);
    // Name and body differ here too, but the missing name is reported first. The next two calls go
    // on in the order of the checks: a missing body, then a name that doesn't match it.
    ExpectKind(k.update("", "a"), configmgmt::ErrInvalidArgument, required);
    ExpectKind(k.update("a", ""), configmgmt::ErrInvalidArgument,
               "invalid argument: invalid " + k.word + " config: type is required");
    ExpectKind(k.update("a", "b"), configmgmt::ErrInvalidArgument,
               "invalid argument: " + k.word + " name in URL must match name in body");
    ExpectKind(k.createNone(), configmgmt::ErrInvalidArgument,
               "invalid argument: validation error: invalid " + k.word + " config");
    const std::string missing = k.word + " \"nope\"";
    ExpectKind(k.get("nope"), configmgmt::ErrNotFound, "not found: " + missing);
    // Name and body agree, so the argument checks pass and the error comes from the store.
    ExpectKind(k.update("nope", "nope"), configmgmt::ErrNotFound,
               "not found: not found: " + missing);
    ExpectKind(k.remove("nope"), configmgmt::ErrNotFound, "not found: not found: " + missing);
  }
}

TEST(ConfigManager, ReloadAppliesAValidFileAndRefusesABrokenOne) {
  Fixture f("[[proxies]]\nname = \"a\"\ntype = \"tcp\"\nlocalPort = 1\n");
  auto& m = *f.manager;
  ASSERT_FALSE(m.ReloadFromFile(true));
  // The unknown key is refused because `strict` is true.
  ASSERT_FALSE(base::WriteFileReplacing(f.path, kCommon + "unknownKey = 1\n").err);
  base::Error strict = m.ReloadFromFile(true);
  EXPECT_TRUE(base::Is(strict, configmgmt::ErrInvalidArgument)) << strict.Text();
  ASSERT_FALSE(
      base::WriteFileReplacing(
          f.path, kCommon + "[[proxies]]\nname = \"a\"\ntype = \"tcp\"\nlocalPort = 70000\n")
          .err);
  // Dropping `strict` does not drop validation: port 70000 is still refused.
  base::Error invalid = m.ReloadFromFile(false);
  EXPECT_TRUE(base::Is(invalid, configmgmt::ErrInvalidArgument)) << invalid.Text();
  // Reading returns the file's raw text, even when that text can't be applied.
  EXPECT_EQ(m.ReadConfigFile().value,
            kCommon + "[[proxies]]\nname = \"a\"\ntype = \"tcp\"\nlocalPort = 70000\n");
}

#if !defined(_WIN32)
// File modes, links, size limits and mount namespaces are POSIX matters.
TEST(ConfigManager, WriteReplacesTheFileKeepingItsModeAndFollowsALink) {
  Fixture f("", false);
  auto& m = *f.manager;
  // Mode 0640 is unlike the usual 0644 or 0600 of a new file, so a replacement that didn't take
  // over the old mode would show.
  ASSERT_EQ(::chmod(f.path.c_str(), 0640), 0);
  std::string link = f.dir.path() + "/link.toml";
  ASSERT_EQ(::symlink(f.path.c_str(), link.c_str()), 0);
  ASSERT_FALSE(m.WriteConfigFile(kCommon + "# new\n"));
  EXPECT_EQ(base::ReadFile(f.path).data, kCommon + "# new\n");
  struct stat st;
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  struct stat lst;
  ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
}

TEST(ConfigManager, FailedWriteLeavesTheOldFile) {
  Fixture f("", false);
  auto& m = *f.manager;
  std::string before = base::ReadFile(f.path).data;
  // A file size limit below the new content makes the write fail, for root as well.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so the old value can be put back without privileges. Writing
  // 4096 bytes then fails once a file would grow past 16.
  small.rlim_cur = 16;
  // By default SIGXFSZ ends the process; when it is ignored, the write returns an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  base::Error err = m.WriteConfigFile(std::string(4096, '#'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  // Limit and handler are already restored here, because a failing ASSERT leaves the test at once
  // and would otherwise pass them on to later tests.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("write ")) << err.Text();
  EXPECT_EQ(base::ReadFile(f.path).data, before);
}

// In a private mount namespace: the folder bound read-only over itself, the file bound writable
// on it; the write goes into the file in place. Runs in a child process (needs root).
TEST(ConfigManager, WritesInPlaceWhereTheFolderRefusesANewFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  Fixture f("", false);
  const std::string dir = f.dir.path(), file = f.path, content = kCommon + "# in place\n";
  // The child gets its own copy of the fixture and must leave through `_exit`, which runs no
  // destructors; otherwise it would clean up the folder that the parent still reads.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 10;
    // The order matters: a new namespace, then private propagation so no mount reaches the host,
    // then the folder and the file each bound over themselves. The final read-only remount affects
    // just the folder's mount, leaving the file's own mount writable.
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
        ::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
        ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
      code = 11;
      // The folder takes no new file ...
      if (::access((dir + "/x").c_str(), F_OK) != 0 &&
          base::WriteFileReplacing(dir + "/x", "x").err) {
        // Reached only if creating a file in the folder really failed; otherwise code 11 stays and
        // the test can't pass by way of an ordinary replacement.
        code = f.manager->WriteConfigFile(content) ? 12 : 0;
      }
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // False when a signal ended the child, in which case there is no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10: namespace, 11: folder writable, 12: write failed";
  // The mounts ended with the child, but a bind mount shows the same underlying file, so the
  // parent sees what was written in place.
  EXPECT_EQ(base::ReadFile(file).data, content);
}

#endif  // !_WIN32

}  // namespace
}  // namespace qev::client
