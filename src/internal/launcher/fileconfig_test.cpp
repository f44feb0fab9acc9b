#include "internal/launcher/fileconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "internal/launcher/fs.h"
#include "internal/launcher/testutil.h"

namespace qev::launcher {
namespace {

using testutil::TestConsole;

class FileConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "launcher-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void WriteRaw(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string dir;
  TestConsole t;
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST_F(FileConfigTest, SavedOwnerOnlyInExactForm) {
  std::string path = dir + "/a/b/launcher.json";
  ASSERT_FALSE(saveFileConfig(path, FileConfig{"K", "", ""}));
  EXPECT_EQ(base::ReadFile(path).data, "{\n  \"key\": \"K\"\n}\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir + "/a/b"), 0755u);

  ASSERT_FALSE(saveFileConfig(path, FileConfig{"K2", "/ca.pem", "relay.test"}));
  EXPECT_EQ(
      base::ReadFile(path).data,
      "{\n  \"key\": \"K2\",\n  \"tlsCA\": \"/ca.pem\",\n  \"tlsServerName\": \"relay.test\"\n}\n");
  EXPECT_EQ(loadFileConfig(path, *t.console), (FileConfig{"K2", "/ca.pem", "relay.test"}));
  // Nothing of the temporary files stays behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/a/b"))
    entries += !e.is_directory();
  EXPECT_EQ(entries, 1);
}

TEST_F(FileConfigTest, ReplacingLooserFileTightensIt) {
  std::string path = dir + "/launcher.json";
  WriteRaw(path, "{\"key\":\"old\"}");
  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(saveFileConfig(path, FileConfig{"new", "", ""}));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(loadFileConfig(path, *t.console).Key, "new");
}

TEST_F(FileConfigTest, SaveIntoAFileInPlaceOfTheFolderFails) {
  WriteRaw(dir + "/blocker", "x");
  EXPECT_TRUE(saveFileConfig(dir + "/blocker/launcher.json", FileConfig{"K", "", ""}));
}

TEST_F(FileConfigTest, Loading) {
  struct Case {
    std::string content;  // empty: no file
    FileConfig want;
    bool warns;
  } cases[] = {
      {"", {}, false},
      {R"({"key":" K ","tlsCA":"c","tlsServerName":"n","extra":1})", {" K ", "c", "n"}, false},
      {R"({"key":"K","tlsCA":5,"tlsServerName":"n"})", {"K", "", "n"}, true},
      {R"({"key":)", {}, true},
  };
  for (const Case& c : cases) {
    TestConsole console;
    std::string path = dir + "/l.json";
    std::filesystem::remove(path);
    if (!c.content.empty()) WriteRaw(path, c.content);
    EXPECT_EQ(loadFileConfig(path, *console.console), c.want) << c.content;
    EXPECT_EQ(console.Err().starts_with("Warning: cannot parse " + path + ": "), c.warns)
        << console.Err();
    EXPECT_EQ(console.Out(), "");
  }
}

TEST_F(FileConfigTest, WhereItLies) {
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(resolveConfigPath("x.json", "", ""), cwd + "/x.json");
  EXPECT_EQ(resolveConfigPath("/abs/./l.json", "", ""), "/abs/l.json");
  // A blank value is no value: beside the program, whose folder is writable here.
  EXPECT_EQ(resolveConfigPath("   ", dir + "/prog", "/cfg"), dir + "/launcher.json");
  // The program's folder does not exist (so it is not writable) and holds no file.
  EXPECT_EQ(resolveConfigPath("", dir + "/missing/prog", "/cfg"),
            "/cfg/brevlon/qevc-launcher/launcher.json");
  EXPECT_EQ(resolveConfigPath("", "", ""), "launcher.json");
  EXPECT_TRUE(dirWritable(dir));
  EXPECT_FALSE(dirWritable(dir + "/missing"));
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.exists();
  EXPECT_EQ(entries, 0) << "the probe leaves nothing behind";
}

}  // namespace
}  // namespace qev::launcher
