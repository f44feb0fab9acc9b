#include "internal/launcher/fileconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/file.h"
#include "base/testutil/tempdir.h"
#include "internal/launcher/fs.h"
#include "internal/launcher/testutil.h"

namespace qev::launcher {
namespace {

using testutil::TestConsole;

class FileConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = base::testutil::MakeTempDir("launcher-"); }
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
    std::optional<std::string> content;  // nullopt: no file; "loop": a link to itself
    FileConfig want;
    std::string warning;  // the first warning's beginning; empty: none
  } cases[] = {
      {std::nullopt, {}, ""},
      {R"({"key":" K ","tlsCA":"c","tlsServerName":"n","extra":1})", {" K ", "c", "n"}, ""},
      {R"({"key":"K","tlsCA":5,"tlsServerName":"n"})", {"K", "", "n", true}, "cannot parse"},
      {R"({"key":)", {.BackupBeforeSave = true}, "cannot parse"},
      {"", {.BackupBeforeSave = true}, "cannot parse"},
      {std::string("\x00\xff\x01binary", 9), {.BackupBeforeSave = true}, "cannot parse"},
      {"loop", {.BackupBeforeSave = true}, "cannot read"},
      {R"({"key":"K\r\nX-Injected: 1","tlsCA":"c"})", {"", "c", "", true}, "ignoring the KEY in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("<none>"));
    TestConsole console;
    std::string path = dir + "/l.json";
    std::filesystem::remove(path);
    if (c.content == "loop") {
      std::filesystem::create_symlink(path, path);
    } else if (c.content) {
      WriteRaw(path, *c.content);
    }
    EXPECT_EQ(loadFileConfig(path, *console.console), c.want);
    if (c.warning.empty()) {
      EXPECT_EQ(console.Err(), "");
    } else {
      EXPECT_TRUE(console.Err().starts_with("Warning: " + c.warning + " " + path)) << console.Err();
      EXPECT_TRUE(console.Err().ends_with("Warning: " + path + " will be kept as " + path +
                                          ".bak before it is replaced\n"))
          << console.Err();
    }
    EXPECT_EQ(console.Out(), "");
  }
}

// A file that was not read cleanly is kept, byte for byte, before the first save replaces it,
// and only once: a later save does not overwrite the backup with the launcher's own file.
TEST_F(FileConfigTest, SaveKeepsWhatWasNotReadCleanly) {
  std::string path = dir + "/launcher.json";
  const std::string partial = "{\"key\": \"abc-part";
  WriteRaw(path, partial);
  FileConfig stored = loadFileConfig(path, *t.console);
  ASSERT_TRUE(stored.BackupBeforeSave);
  stored.Key = "NEW";
  ASSERT_FALSE(Save(path, stored));
  EXPECT_EQ(base::ReadFile(path + ".bak").data, partial);
  EXPECT_EQ(loadFileConfig(path, *t.console).Key, "NEW");
  stored.Key = "NEWER";
  ASSERT_FALSE(Save(path, stored));
  EXPECT_EQ(base::ReadFile(path + ".bak").data, partial);

  // Unreadable when it was loaded, readable again by the time of the save: its bytes are kept.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(path, path);
  FileConfig briefly = loadFileConfig(path, *t.console);
  ASSERT_TRUE(briefly.BackupBeforeSave);
  std::filesystem::remove(path);
  WriteRaw(path, "{\"key\":\"was-hidden\"}");
  briefly.Key = "NEW";
  ASSERT_FALSE(Save(path, briefly));
  EXPECT_EQ(base::ReadFile(path + ".bak").data, "{\"key\":\"was-hidden\"}");

  // Unreadable still: the file itself is kept under the backup name.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(path, path);
  FileConfig hidden = loadFileConfig(path, *t.console);
  hidden.Key = "NEW";
  ASSERT_FALSE(Save(path, hidden));
  EXPECT_TRUE(std::filesystem::is_symlink(path + ".bak"));
  EXPECT_EQ(loadFileConfig(path, *t.console).Key, "NEW");
}

TEST_F(FileConfigTest, StaleTemporaryFilesAreRemoved) {
  std::string path = dir + "/launcher.json";
  WriteRaw(path, "{\"key\":\"K\"}");
  WriteRaw(dir + "/" + kTempPrefix + "a1B2c3", "{\"key\":\"K\"}");
  WriteRaw(dir + "/" + kTempPrefix + "0123456789abcdef", "{");
  WriteRaw(dir + "/other.txt", "x");
  std::filesystem::create_directory(dir + "/" + kTempPrefix + "dir");
  RemoveStaleTempFiles(path);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{std::string(kTempPrefix) + "dir", "launcher.json",
                                            "other.txt"}));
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
