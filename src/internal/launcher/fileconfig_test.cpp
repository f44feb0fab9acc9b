#include "internal/launcher/fileconfig.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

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

using testutil::Native;
using testutil::TestConsole;

class FileConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = base::testutil::MakeTempDir("launcher-"); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void WriteRaw(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string dir;
  TestConsole t;
};

// A file at `path` that exists but cannot be read until Release, which removes it. On POSIX
// systems a symbolic link to itself; on Windows, where mingw's std::filesystem makes no symbolic
// links, a file with `content` that another handle holds open without sharing, as a program
// that keeps the file locked.
class Unreadable {
 public:
  Unreadable(std::string path, const std::string& content) : path_(std::move(path)) {
#ifdef _WIN32
    std::ofstream(path_) << content;
    lock_ = ::CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(lock_, INVALID_HANDLE_VALUE);
#else
    (void)content;
    std::filesystem::create_symlink(path_, path_);
#endif
  }
  ~Unreadable() {
    Release();
  }
  Unreadable(const Unreadable&) = delete;
  Unreadable& operator=(const Unreadable&) = delete;

  // On Windows the lock is given up and the file reads again; a link to itself stays as it is.
  void Unlock() {
#ifdef _WIN32
    if (lock_ != INVALID_HANDLE_VALUE) ::CloseHandle(lock_);
    lock_ = INVALID_HANDLE_VALUE;
#endif
  }
  // Unlocks and removes the file.
  void Release() {
    Unlock();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  std::string path_;
#ifdef _WIN32
  HANDLE lock_ = INVALID_HANDLE_VALUE;
#endif
};

#ifndef _WIN32
// Windows files have no POSIX permission bits (their access is the folder's, inherited).
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}
#endif

TEST_F(FileConfigTest, SavedOwnerOnlyInExactForm) {
  std::string path = dir + "/a/b/launcher.json";
  ASSERT_FALSE(saveFileConfig(path, FileConfig{"K", "", ""}));
  EXPECT_EQ(base::ReadFile(path).data, "{\n  \"key\": \"K\"\n}\n");
#ifndef _WIN32
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir + "/a/b"), 0755u);
#endif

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

#ifndef _WIN32
// POSIX only: permission bits.
TEST_F(FileConfigTest, ReplacingLooserFileTightensIt) {
  std::string path = dir + "/launcher.json";
  WriteRaw(path, "{\"key\":\"old\"}");
  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(saveFileConfig(path, FileConfig{"new", "", ""}));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(loadFileConfig(path, *t.console).Key, "new");
}
#endif

TEST_F(FileConfigTest, SaveIntoAFileInPlaceOfTheFolderFails) {
  WriteRaw(dir + "/blocker", "x");
  EXPECT_TRUE(saveFileConfig(dir + "/blocker/launcher.json", FileConfig{"K", "", ""}));
}

TEST_F(FileConfigTest, Loading) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file; "unreadable": an Unreadable
    FileConfig want;
    std::string warning;  // the first warning's beginning; empty: none
  } cases[] = {
      {std::nullopt, {}, ""},
      {R"({"key":" K ","tlsCA":"c","tlsServerName":"n","extra":1})", {" K ", "c", "n"}, ""},
      {R"({"key":"K","tlsCA":5,"tlsServerName":"n"})", {"K", "", "n", true}, "cannot parse"},
      {R"({"key":)", {.BackupBeforeSave = true}, "cannot parse"},
      {"", {.BackupBeforeSave = true}, "cannot parse"},
      {std::string("\x00\xff\x01binary", 9), {.BackupBeforeSave = true}, "cannot parse"},
      {"unreadable", {.BackupBeforeSave = true}, "cannot read"},
      {R"({"key":"K\r\nX-Injected: 1","tlsCA":"c"})", {"", "c", "", true}, "ignoring the KEY in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("<none>"));
    TestConsole console;
    std::string path = dir + "/l.json";
    std::filesystem::remove(path);
    std::optional<Unreadable> unreadable;
    if (c.content == "unreadable") {
      unreadable.emplace(path, R"({"key":"K"})");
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

// What is not a regular file of a sane size is not read (a named pipe would hang the start, a
// device fill memory), and a save keeps it by its second name, so no KEY in it is lost.
TEST_F(FileConfigTest, OnlyARegularFileOfASaneSizeIsRead) {
  std::string path = dir + "/launcher.json";
  const std::string huge = R"({"key":"K","tlsCA":")" + std::string(1 << 20, 'a') + R"("})";
  WriteRaw(path, huge);
  TestConsole console;
  FileConfig stored = loadFileConfig(path, *console.console);
  EXPECT_TRUE(stored.BackupBeforeSave);
  EXPECT_TRUE(console.Err().starts_with("Warning: cannot read " + path)) << console.Err();
  stored.Key = "NEW";
  ASSERT_FALSE(Save(path, stored));
  EXPECT_EQ(std::filesystem::file_size(path + ".bak"), huge.size());
  EXPECT_EQ(loadFileConfig(path, *t.console).Key, "NEW");
#ifndef _WIN32
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".bak");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  FileConfig piped = loadFileConfig(path, *t.console);
  EXPECT_TRUE(piped.BackupBeforeSave);
  piped.Key = "NEW";
  ASSERT_FALSE(Save(path, piped));
  EXPECT_TRUE(std::filesystem::is_fifo(path + ".bak"));
  EXPECT_EQ(loadFileConfig(path, *t.console).Key, "NEW");
#endif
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
  std::optional<Unreadable> unreadable;
  unreadable.emplace(path, "{\"key\":\"locked\"}");
  FileConfig briefly = loadFileConfig(path, *t.console);
  ASSERT_TRUE(briefly.BackupBeforeSave);
  unreadable->Release();
  WriteRaw(path, "{\"key\":\"was-hidden\"}");
  briefly.Key = "NEW";
  ASSERT_FALSE(Save(path, briefly));
  EXPECT_EQ(base::ReadFile(path + ".bak").data, "{\"key\":\"was-hidden\"}");

  // Unreadable still: the file itself is kept under the backup name.
  std::filesystem::remove(path);
  unreadable.emplace(path, "{\"key\":\"locked\"}");
  FileConfig hidden = loadFileConfig(path, *t.console);
  hidden.Key = "NEW";
#ifdef _WIN32
  // A file that another program holds open cannot be replaced either: the save fails, and the
  // file, under both names, keeps its bytes.
  EXPECT_TRUE(Save(path, hidden));
  unreadable->Unlock();
  EXPECT_EQ(base::ReadFile(path + ".bak").data, "{\"key\":\"locked\"}");
  EXPECT_EQ(base::ReadFile(path).data, "{\"key\":\"locked\"}");
#else
  ASSERT_FALSE(Save(path, hidden));
  EXPECT_TRUE(std::filesystem::is_symlink(path + ".bak"));
  EXPECT_EQ(loadFileConfig(path, *t.console).Key, "NEW");
#endif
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
  const std::filesystem::path cwd = std::filesystem::current_path();
  struct Case {
    std::string flag, exe_path, user_config_dir;
    std::string want;
  } cases[] = {
      {"x.json", "", "", (cwd / "x.json").string()},
      {"sub/../a/./b.json", "", "", (cwd / "a" / "b.json").string()},
#ifdef _WIN32
      // One separator, whatever the value mixes; a path without a drive is on the working
      // folder's.
      {"C:/games\\srv/l.json", "", "", "C:\\games\\srv\\l.json"},
      {"/abs/./l.json", "", "", cwd.root_name().string() + "\\abs\\l.json"},
      {"", dir + "/missing/prog", "C:/Users/u/AppData/Roaming",
       "C:\\Users\\u\\AppData\\Roaming\\brevlon\\qevc-launcher\\launcher.json"},
#else
      {"/abs/./l.json", "", "", "/abs/l.json"},
#endif
      // A blank value is no value: beside the program, whose folder is writable here.
      {"   ", dir + "/prog", "/cfg", Native(dir + "/launcher.json")},
      // The program's folder does not exist (so it is not writable) and holds no file.
      {"", dir + "/missing/prog", "/cfg", Native("/cfg/brevlon/qevc-launcher/launcher.json")},
      {"", "", "", "launcher.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveConfigPath(c.flag, c.exe_path, c.user_config_dir), c.want)
        << "flag \"" << c.flag << "\", program " << c.exe_path << ", folder " << c.user_config_dir;
  }
  EXPECT_TRUE(dirWritable(dir));
  EXPECT_FALSE(dirWritable(dir + "/missing"));
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.exists();
  EXPECT_EQ(entries, 0) << "the probe leaves nothing behind";
}

}  // namespace
}  // namespace qev::launcher
