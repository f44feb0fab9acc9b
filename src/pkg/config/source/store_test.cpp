/*
 * Tests the store on real files in a new temporary folder for each test, comparing the exact text
 * on disk as well as what the store returns. In the fixture, Open builds a store on path, File
 * reads the saved text back and Write plants content for the store to find. The tests cover
 * successful and refused changes, failed saves, a round trip, unreadable files and readers beside
 * a writer. Failures come from obstacles in the file system, such as a folder where the temporary
 * file belongs, so the ordinary save code runs in full.
 */
#include "pkg/config/source/store.h"

#include <stdlib.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/file.h"
#include "base/testutil/tempdir.h"
#include "pkg/config/load.h"
#include "pkg/config/v1/testdata.h"

namespace qev::config::source {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<v1::ProxyConfigurer> Proxy(std::string name, int64_t port = 0,
                                           std::optional<bool> enabled = {}) {
  auto p = v1::NewProxyConfigurerByType("tcp");
  p->GetBaseConfig()->Name = std::move(name);
  // The save takes the type from this base field, and loading picks the record's type by it, so
  // the builder sets it explicitly.
  p->GetBaseConfig()->Type = "tcp";
  p->GetBaseConfig()->LocalPort = port;
  p->GetBaseConfig()->Enabled = enabled;
  return p;
}

std::shared_ptr<v1::VisitorConfigurer> Visitor(std::string name) {
  auto v = v1::NewVisitorConfigurerByType("stcp");
  v->GetBaseConfig()->Name = std::move(name);
  v->GetBaseConfig()->Type = "stcp";
  return v;
}

// A missing record gives -1, which no test uses as a port, so absence cannot be mistaken for the
// default port 0.
int64_t PortOf(const std::shared_ptr<const v1::ProxyConfigurer>& p) {
  return p ? p->GetBaseConfig()->LocalPort : -1;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = base::testutil::MakeTempDir("store-");
    // The data folder is not created here, so the first save has to make it.
    path = dir + "/data/store.json";
  }
  void TearDown() override { fs::remove_all(dir); }

  std::shared_ptr<StoreSource> Open() {
    auto [store, err] = StoreSource::NewStoreSource({path});
    // A fatal assertion cannot be used in a function that returns a value, so a failed open is
    // only recorded and the caller receives a null store.
    EXPECT_FALSE(err) << err.Text();
    return store;
  }
  std::string File() const {
    base::ReadFileResult r = base::ReadFile(path);
    // A read error comes back in angle brackets, so it cannot equal any expected JSON text and a
    // failed comparison prints the reason.
    return r.err ? "<" + r.err.Text() + ">" : r.data;
  }
  static void Write(const std::string& p, const std::string& text) {
    fs::create_directories(fs::path(p).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before the store reads it. Opening it this way also drops earlier content.
    std::ofstream(p) << text;
  }

  std::string dir;
  std::string path;
};

// As the records write themselves: every field that is not marked to be left out when empty.
const char kWebOnly[] = R"({
  "proxies": [
    {
      "name": "web",
      "type": "tcp",
      "transport": {
        "bandwidthLimit": ""
      },
      "loadBalancer": {
        "group": ""
      },
      "healthCheck": {
        "type": "",
        "intervalSeconds": 0
      },
      "localPort": 80,
      "plugin": null
    }
  ]
})";

TEST_F(StoreTest, ChangesAreSavedWholeAfterEachStep) {
  auto store = Open();
  // Opening a store on a missing path succeeds but writes nothing; the file appears with the first
  // change.
  EXPECT_EQ(File(), "<open " + path + ": no such file or directory>");

  ASSERT_FALSE(store->AddProxy(Proxy("web", 80)));
  EXPECT_EQ(File(), kWebOnly);
#ifndef _WIN32
  // POSIX only: Windows files have no permission bits of their own.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif

  ASSERT_FALSE(store->AddVisitor(Visitor("guest")));
  // Changes the port and the enabled flag together. The flag was absent from the first text and
  // must now appear as false, because an explicit false is not the same as unset.
  ASSERT_FALSE(store->UpdateProxy(Proxy("web", 81, false)));
  EXPECT_EQ(File(), R"({
  "proxies": [
    {
      "name": "web",
      "type": "tcp",
      "enabled": false,
      "transport": {
        "bandwidthLimit": ""
      },
      "loadBalancer": {
        "group": ""
      },
      "healthCheck": {
        "type": "",
        "intervalSeconds": 0
      },
      "localPort": 81,
      "plugin": null
    }
  ],
  "visitors": [
    {
      "name": "guest",
      "type": "stcp",
      "transport": {},
      "plugin": null
    }
  ]
})");
  // A disabled record is stored and listed, but not loaded.
  EXPECT_EQ(store->GetAllProxies().size(), 1u);
  auto [loaded, visitors, err] = store->Load();
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ(visitors.size(), 1u);

  ASSERT_FALSE(store->RemoveProxy("web"));
  EXPECT_EQ(File(), R"({
  "visitors": [
    {
      "name": "guest",
      "type": "stcp",
      "transport": {},
      "plugin": null
    }
  ]
})");
  ASSERT_FALSE(store->RemoveVisitor("guest"));
  // Both arrays are left out when empty, so the store shrinks to an empty object; the file itself
  // is not removed.
  EXPECT_EQ(File(), "{}");
  EXPECT_EQ(fs::directory_iterator(dir + "/data")->path().filename(), "store.json");
}

TEST_F(StoreTest, RefusedChangesWriteNothing) {
  auto store = Open();
  ASSERT_FALSE(store->AddProxy(Proxy("web", 80)));
  // The text alone would not reveal a save that wrote the same content again, so the modification
  // time is compared as well.
  auto written = fs::last_write_time(path);
  struct Case {
    std::function<base::Error()> change;
    std::string want;
    base::Error sentinel;
  } cases[] = {
      {[&] { return store->AddProxy(Proxy("web", 1)); }, R"(already exists: proxy "web")",
       ErrEntryExists},
      {[&] { return store->UpdateVisitor(Visitor("guest")); }, R"(not found: visitor "guest")",
       ErrEntryNotFound},
      {[&] { return store->RemoveVisitor("guest"); }, R"(not found: visitor "guest")",
       ErrEntryNotFound},
      {[&] { return store->UpdateProxy(Proxy("other")); }, R"(not found: proxy "other")",
       ErrEntryNotFound},
      {[&] { return store->RemoveProxy(""); }, "proxy name cannot be empty", {}},
      {[&] { return store->AddProxy(nullptr); }, "proxy cannot be nil", {}},
      {[&] { return store->AddVisitor(Visitor("")); }, "visitor name cannot be empty", {}},
  };
  for (const Case& c : cases) {
    base::Error err = c.change();
    EXPECT_EQ(err.Text(), c.want);
    // The plain name errors have no sentinel. An empty error tests as false, so those cases
    // compare only the text.
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(err, c.sentinel)) << c.want;
    }
  }
  EXPECT_EQ(File(), kWebOnly);
  EXPECT_EQ(fs::last_write_time(path), written);
  EXPECT_EQ(PortOf(store->GetProxy("web")), 80);
  EXPECT_EQ(store->GetProxy("nothing"), nullptr);
  EXPECT_EQ(store->GetVisitor("guest"), nullptr);
}

// A failed save undoes the change in memory, keeps the file and leaves no temporary file.
TEST_F(StoreTest, FailedSavesUndoTheChange) {
  struct Fixture {
    const char* name;
    std::function<void(const std::string& path)> make;  // after "web" was saved
    std::function<void(const std::string& path)> clear;
    std::string want;  // the beginning of the error text
  } fixtures[] = {
      {"file in place of the folder",
       [](const std::string& p) {
         // Moves the data folder away and puts a regular file in its place, so creating the
         // directory fails before any temporary file is made.
         fs::rename(fs::path(p).parent_path(), fs::path(p).parent_path().string() + ".away");
         Write(fs::path(p).parent_path().string(), "x");
       },
       [](const std::string& p) {
         fs::remove(fs::path(p).parent_path());
         fs::rename(fs::path(p).parent_path().string() + ".away", fs::path(p).parent_path());
       },
       "failed to persist: failed to create directory: mkdir "},
      {"folder at the temporary path",
       [](const std::string& p) { fs::create_directories(p + ".tmp/x"); },
       [](const std::string& p) { fs::remove_all(p + ".tmp"); },
       "failed to persist: failed to create temp file: open "},
      {"non-empty folder at the store path",
       [](const std::string& p) {
         // A rename cannot replace a folder that has something in it, so this save gets through
         // writing the temporary file and fails at the last step.
         fs::rename(p, p + ".away");
         fs::create_directories(p + "/x");
       },
       [](const std::string& p) {
         fs::remove_all(p);
         fs::rename(p + ".away", p);
       },
       "failed to persist: failed to rename temp file: rename "},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    // Each obstacle starts from an empty store, so web can be added again and the final text is
    // the same for all of them.
    fs::remove_all(dir + "/data");
    auto store = Open();
    ASSERT_FALSE(store->AddProxy(Proxy("web", 80)));
    // Kept to compare pointers later: an undo that stored an equal copy would pass the port checks
    // but not that one.
    auto held = store->GetProxy("web");
    f.make(path);
    struct Op {
      std::function<base::Error()> run;
      int64_t want_port;  // of "web" afterwards; -1: absent
      const char* absent;
    } ops[] = {
        {[&] { return store->AddProxy(Proxy("new", 1)); }, 80, "new"},
        {[&] { return store->UpdateProxy(Proxy("web", 81)); }, 80, nullptr},
        {[&] { return store->RemoveProxy("web"); }, 80, nullptr},
        {[&] { return store->AddVisitor(Visitor("guest")); }, 80, nullptr},
    };
    // The four changes run on one store, so each starts from what the previous undo left. If the
    // failed removal lost web, the port check would see -1 and not 80.
    for (const Op& op : ops) {
      base::Error err = op.run();
      // Only the beginning is compared, since the rest holds paths and the system's own wording.
      // rfind with position 0 can match only at the start.
      EXPECT_EQ(err.Text().rfind(f.want, 0), 0u) << err.Text();
      EXPECT_EQ(PortOf(store->GetProxy("web")), op.want_port);
      if (op.absent) {
        EXPECT_EQ(store->GetProxy(op.absent), nullptr);
      }
    }
    EXPECT_EQ(store->GetVisitor("guest"), nullptr);
    EXPECT_EQ(store->GetProxy("web"), held);  // the very record, restored
    // The obstacle must go first, because two of the fixtures have moved the saved file out of its
    // place and File could not read it.
    f.clear(path);
    // This matters most for the rename fixture: there the temporary file had been written, and
    // clearing that obstacle does not remove it, so the failed save must have done so.
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    EXPECT_EQ(File(), kWebOnly);
  }
}

TEST_F(StoreTest, LoadsWhatItSaved) {
  auto [config, err] =
      v1::DecodeClientConfigJSON(v1::test::ReadTestdata("full.json"), /*strict=*/true);
  ASSERT_FALSE(err) << err.Text();
  auto store = Open();
  // The store takes in these very records, shared with config. The test only reads them
  // afterwards, so they still serve as the expected values.
  for (const auto& p : config.Proxies) ASSERT_FALSE(store->AddProxy(p.Config));
  for (const auto& v : config.Visitors) ASSERT_FALSE(store->AddVisitor(v.Config));
  std::string saved = File();

  // A second store on the same path knows only what the file holds, so what it returns shows that
  // the saved text is complete.
  auto again = Open();
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->GetAllProxies().size(), config.Proxies.size());
  ASSERT_EQ(again->GetAllVisitors().size(), config.Visitors.size());
  for (const auto& p : config.Proxies) {
    auto stored = again->GetProxy(p.Config->GetBaseConfig()->Name);
    ASSERT_NE(stored, nullptr);
    // Compares contents, since the second store decoded records of its own and the pointers
    // differ.
    EXPECT_TRUE(stored->Equals(*p.Config)) << p.Config->GetBaseConfig()->Name;
  }
  for (const auto& v : config.Visitors) {
    auto stored = again->GetVisitor(v.Config->GetBaseConfig()->Name);
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(stored->Equals(*v.Config)) << v.Config->GetBaseConfig()->Name;
  }
  // Loaded records are kept as stored, not completed.
  EXPECT_EQ(again->GetProxy("tcp-1")->GetBaseConfig()->LocalIP,
            config.Proxies[0].Config->GetBaseConfig()->LocalIP);
  // Taking tcp-1 out and adding it back must give the same bytes, because the save follows name
  // order and not the order of insertion.
  ASSERT_FALSE(again->RemoveProxy("tcp-1"));
  ASSERT_FALSE(again->AddProxy(config.Proxies[0].Config));
  EXPECT_EQ(File(), saved);
}

TEST_F(StoreTest, UnreadableFileMakesNoStoreAndStaysAsItIs) {
  // Each message starts with the path, so the cases list only the part that differs.
  std::string prefix = "failed to load store file " + path + ": ";
  struct Case {
    std::string content;
    std::string want;  // after the prefix
  } cases[] = {
      {"{", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into Go value of type source.rawStoreData"},
      {R"({"proxies": []} trailing)", "invalid character 't' after top-level value"},
      {R"({"proxy": []})", R"(json: unknown field "proxy")"},
      {R"({"proxies": [{"name": "a", "type": "nope"}]})",
       "decode proxy at index 0: unknown proxy type: nope"},
      {R"({"proxies": [{"name": "a", "type": "tcp", "localPort": "x"}]})",
       "decode proxy at index 0: unmarshal ProxyConfig error: json: cannot unmarshal string into "
       "Go struct field TCPProxyConfig.localPort of type int64"},
      {R"({"proxies": [{"name": "a", "type": "tcp", "extra": 1}]})",
       R"(decode proxy at index 0: unmarshal ProxyConfig error: json: unknown field "extra")"},
      {R"({"visitors": [null]})", "decode visitor at index 0: type is required"},
      {R"({"proxies": [{"type": "tcp"}]})", "proxy at index 0 has no name"},
      {R"({"proxies": [{"name": "a", "type": "tcp"}, {"name": "a", "type": "udp"}]})",
       R"(proxy name "a" is stored twice)"},
  };
  for (const Case& c : cases) {
    Write(path, c.content);
    auto [store, err] = StoreSource::NewStoreSource({path});
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(err.Text(), prefix + c.want) << c.content;
    // The refused file must keep its content, since a store that started empty would overwrite it
    // at its first change.
    EXPECT_EQ(File(), c.content);
  }
  // The last case left a regular file here, and a folder cannot be created over it.
  fs::remove(path);
  fs::create_directories(path);
  auto [store, err] = StoreSource::NewStoreSource({path});
  EXPECT_EQ(err.Text(), prefix + "open " + path + ": not a regular file (directory)");
#ifndef _WIN32
  // A named pipe is refused at once, not waited on for a writer.
  fs::remove(path);
  // mkfifo fails when the path exists, so the folder is removed first. An ordinary blocking open
  // for reading would wait here until some process opened the pipe for writing.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto [fifo_store, fifo_err] = StoreSource::NewStoreSource({path});
  EXPECT_EQ(fifo_store, nullptr);
  EXPECT_EQ(fifo_err.Text(), prefix + "open " + path + ": not a regular file (named pipe)");
#endif
}

// Readers see a record of before or after a change, never a half-made state, and a record handed
// out is never changed under its reader.
TEST_F(StoreTest, ReadersDuringChanges) {
  auto store = Open();
  ASSERT_FALSE(store->AddProxy(Proxy("web", 1)));
  auto first = store->GetProxy("web");
  std::thread writer([&] {
    // Each round makes three changes, and each one saves the file under the write lock, so the
    // reader below often meets a store in the middle of a change. Ports alternate between 1 and 2,
    // and the visitor comes and goes.
    for (int i = 0; i < 30; i++) {
      ASSERT_FALSE(store->UpdateProxy(Proxy("web", i % 2 + 1)));
      ASSERT_FALSE(store->AddVisitor(Visitor("v")));
      ASSERT_FALSE(store->RemoveVisitor("v"));
    }
  });
  for (int i = 0; i < 100; i++) {
    auto [proxies, visitors, err] = store->Load();
    ASSERT_EQ(proxies.size(), 1u);
    EXPECT_LE(visitors.size(), 1u);
    // This is a separate read from the Load above, and a change may fall between the two. It
    // therefore checks only that the port is one of the two written values.
    int64_t port = PortOf(store->GetProxy("web"));
    EXPECT_TRUE(port == 1 || port == 2) << port;
  }
  writer.join();
  // The last round has i = 29 and stores port 2, yet the record fetched before the writer began
  // still shows 1: an update swaps the pointer and leaves the old record alone.
  EXPECT_EQ(PortOf(first), 1);
}

}  // namespace
}  // namespace qev::config::source
