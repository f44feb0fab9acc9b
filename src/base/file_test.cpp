#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#endif

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <vector>

#include "base/conn.h"
#include "base/testutil/tempdir.h"
#include "base/testutil/watchdog.h"
#include "base/testutil/wine.h"

namespace qev::base {
namespace {

namespace fs = std::filesystem;

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = base::testutil::MakeTempDir("replace-"); }
  void TearDown() override { fs::remove_all(dir); }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  static std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The permission bits of `path`, and setting them. Windows files have none of their own
  // (access lists decide), so there both expect and set nothing.
  static void ExpectMode(const std::string& path, unsigned want) {
#ifndef _WIN32
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0, want) << path;
#endif
  }
  // Whether only the user this process runs as may use the file: mode 0600 on POSIX, on Windows
  // an access list of its own (none inherited) that allows that user alone. Not checked under
  // Wine, which keeps no access lists of files (OwnerOnlyOnWindows says so).
  static void ExpectOwnerOnly(const std::string& path) {
#ifdef _WIN32
    if (testutil::UnderWine()) return;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &acl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the folder's entries are not inherited";
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl->AceCount, 1) << path;
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(acl, 0, &ace));
    ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    char user[256];
    DWORD size = sizeof user;
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user, size, &size));
    ::CloseHandle(token);
    EXPECT_TRUE(::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                           reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
    ::LocalFree(sd);
#else
    ExpectMode(path, 0600);
#endif
  }
  static void SetMode(const std::string& path, unsigned mode) {
#ifndef _WIN32
    ::chmod(path.c_str(), mode);
#endif
  }

  std::string dir;
};

TEST_F(ReplaceTest, ReplacesWholeAndOwnerOnly) {
  std::string path = dir + "/a/b/f.json";
  ASSERT_FALSE(WriteFileReplacing(path, "one").err);
  EXPECT_EQ(ReadFile(path).data, "one");
  ExpectOwnerOnly(path);
  ExpectMode(dir + "/a", 0755);

  SetMode(path, 0644);
  ASSERT_FALSE(WriteFileReplacing(path, "two").err);
  EXPECT_EQ(ReadFile(path).data, "two");
  ExpectOwnerOnly(path);
  EXPECT_EQ(Entries(dir + "/a/b"), std::vector<std::string>{"f.json"});

  // A named temporary file left by an earlier crash is truncated and tightened.
  std::string temp = path + ".tmp";
  Write(temp, "a much longer leftover");
  SetMode(temp, 0666);
  ASSERT_FALSE(WriteFileReplacing(path, "3", {.temp_path = temp}).err);
  EXPECT_EQ(ReadFile(path).data, "3");
  ExpectOwnerOnly(path);
  EXPECT_EQ(Entries(dir + "/a/b"), std::vector<std::string>{"f.json"});
}

#ifdef _WIN32
TEST_F(ReplaceTest, OwnerOnlyOnWindows) {
  QEV_SKIP_UNDER_WINE("access lists of files");
  std::string path = dir + "/f.json";
  Write(path, "old");
  ASSERT_FALSE(WriteFileReplacing(path, "new").err);
  ExpectOwnerOnly(path);
}
#endif

// Each failure is reported with its step, leaves no temporary file and keeps the old content.
TEST_F(ReplaceTest, FailuresNameTheirStep) {
  Write(dir + "/blocker", "x");
  fs::create_directories(dir + "/held/f.json/inner");
  Write(dir + "/held/f.json/inner/x", "x");
  fs::create_directories(dir + "/t/f.json.tmp/inner");
  Write(dir + "/t/f.json", "old");
  struct Case {
    std::string path;
    std::string temp;  // empty: a fresh name
    ReplaceStep step;
    std::string text;
    Error cause;
  } cases[] = {
      {dir + "/blocker/f.json", "", ReplaceStep::kCreateDir, "mkdir " + dir + "/blocker: ", {}},
      {dir + "/held/f.json", "", ReplaceStep::kRename, "rename " + dir + "/held/.tmp-", {}},
      {dir + "/t/f.json",
       dir + "/t/f.json.tmp",
       ReplaceStep::kCreateTemp,
#ifdef _WIN32
       "open " + dir + "/t/f.json.tmp: permission denied",  // what Windows says of a folder
#else
       "open " + dir + "/t/f.json.tmp: is a directory",
#endif
       {}},
      {dir + "/none/f.json", dir + "/missing/f.json.tmp", ReplaceStep::kCreateTemp,
       "open " + dir + "/missing/f.json.tmp: no such file or directory", kErrNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string folder = c.path.substr(0, c.path.rfind('/'));
    bool exists = fs::is_directory(folder);
    std::vector<std::string> before = exists ? Entries(folder) : std::vector<std::string>{};
    ReplaceResult r = WriteFileReplacing(c.path, "new", {.temp_path = c.temp});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.step, c.step);
    EXPECT_EQ(r.err.Text().rfind(c.text, 0), 0u) << r.err.Text();
    if (c.cause) {
      EXPECT_TRUE(Is(r.err, c.cause));
    }
    if (exists) {
      EXPECT_EQ(Entries(folder), before);
    }
  }
  EXPECT_EQ(ReadFile(dir + "/t/f.json").data, "old");
}

#ifndef _WIN32
// Mount namespaces of Linux give a full disk and a read-only folder.

// Runs `body` in a child process with a private mount namespace, where it may mount freely.
// `body` returns an empty text on success, else what went wrong.
void InPrivateMounts(const std::function<std::string()>& body) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      out = std::string("SKIP: no private mount namespace: ") + ::strerror(errno);
    } else {
      out = body();
    }
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (got.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << got.substr(6);
  EXPECT_EQ(got, "");
}

TEST_F(ReplaceTest, FullDiskKeepsTheOldFile) {
  std::string path = dir + "/small/f.json";
  fs::create_directories(dir + "/small");
  InPrivateMounts([&]() -> std::string {
    if (::mount("tmpfs", (dir + "/small").c_str(), "tmpfs", 0, "size=64k") != 0) {
      return std::string("SKIP: cannot mount tmpfs: ") + ::strerror(errno);
    }
    Write(path, "old");
    ReplaceResult r = WriteFileReplacing(path, std::string(1 << 20, 'x'));
    if (r.step != ReplaceStep::kWrite ||
        r.err.Text().find("no space left on device") == std::string::npos) {
      return "want a write failure, got: " + r.err.Text();
    }
    if (ReadFile(path).data != "old") return "old content lost";
    if (Entries(dir + "/small") != std::vector<std::string>{"f.json"}) return "temp file left";
    return "";
  });
}

TEST_F(ReplaceTest, ReadOnlyFolderWritesInPlaceOnlyWhenAsked) {
  std::string folder = dir + "/ro";
  std::string path = folder + "/f.json";
  fs::create_directories(folder);
  Write(path, "old");
  InPrivateMounts([&]() -> std::string {
    // The file stays writable (its own mount) inside a folder mounted read-only.
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return std::string("SKIP: cannot bind-mount: ") + ::strerror(errno);
    }
    ReplaceResult r = WriteFileReplacing(path, "new");
    if (r.step != ReplaceStep::kCreateTemp ||
        r.err.Text().find("read-only file system") == std::string::npos) {
      return "want a temp-file failure, got: " + r.err.Text();
    }
    if (ReadFile(path).data != "old") return "changed without being asked";
    r = WriteFileReplacing(path, "new", {.in_place_when_folder_refuses = true});
    if (r.err) return "in place: " + r.err.Text();
    if (ReadFile(path).data != "new") return "not written in place";
    return "";
  });
}
#endif

// Only regular files within the bound are read; everything else is refused at once, naming the
// file, without waiting for a writer and without reading more than the bound and one byte.
TEST(ReadRegularFileTest, RefusesWhatIsNoRegularFileAndWhatIsTooLarge) {
  std::string dir = testutil::MakeTempDir("read-regular-");
  constexpr size_t kBound = 1000;
  auto write = [&](const std::string& name, size_t size) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  };
  std::string at_bound = write("at-bound", kBound);
  std::string over = write("over", kBound + 1);
  std::string empty = write("empty", 0);
  fs::create_directories(dir + "/folder");
  struct Case {
    std::string path;
    std::string text;  // the error's text, or "" for a read of the file
    Error cause;
    size_t size = 0;
  };
  std::vector<Case> cases = {
      {at_bound, "", {}, kBound},
      {empty, "", {}, 0},
      {over, "read " + over + ": file too large (over 1000 bytes)", kErrFileTooLarge},
      {dir + "/folder", "open " + dir + "/folder: not a regular file (directory)",
       kErrNotRegularFile},
      {dir + "/missing", "open " + dir + "/missing: no such file or directory", kErrNotFound},
  };
  // The text of the bound, as users meet it.
  std::string mib = dir + "/mib";
  fs::resize_file(write("mib", 0), (1 << 20) + 1);
  EXPECT_EQ(ReadRegularFile(mib, 1 << 20).err.Text(),
            "read " + mib + ": file too large (over 1 MiB)");
#ifdef _WIN32
  cases.push_back({"NUL", "open NUL: not a regular file (device)", kErrNotRegularFile});
  // A named pipe whose server never writes: refused without a read that would wait for ever.
  std::string pipe = "\\\\.\\pipe\\qev-read-regular-" + std::to_string(::GetCurrentProcessId());
  HANDLE server = ::CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096,
                                     4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  cases.push_back({pipe, "open " + pipe + ": not a regular file (named pipe)", kErrNotRegularFile});
#else
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string socket_path = dir + "/socket";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof sun.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), sun.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  std::vector<std::pair<std::string, std::string> > specials = {
      {fifo, "named pipe"},
      {"/dev/zero", "device"},
      {socket_path, "socket"},
      {dir + "/folder", "directory"},
  };
  for (const auto& [target, kind] : specials) {
    cases.push_back(
        {target, "open " + target + ": not a regular file (" + kind + ")", kErrNotRegularFile});
    std::string link = dir + "/link-to-" + fs::path(target).filename().string();
    fs::create_symlink(target, link);
    cases.push_back(
        {link, "open " + link + ": not a regular file (" + kind + ")", kErrNotRegularFile});
  }
  fs::create_symlink(over, dir + "/link-to-over");
  cases.push_back({dir + "/link-to-over",
                   "read " + dir + "/link-to-over: file too large (over 1000 bytes)",
                   kErrFileTooLarge});
  fs::create_symlink(at_bound, dir + "/link-to-at-bound");
  cases.push_back({dir + "/link-to-at-bound", "", {}, kBound});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A read that waits is a failure of its own, not a hung test.
    auto read = std::async(std::launch::async, [&] { return ReadRegularFile(c.path, kBound); });
    bool waits = read.wait_for(testutil::kWatchdog) != std::future_status::ready;
#ifndef _WIN32
    if (waits) ::close(::open(c.path.c_str(), O_WRONLY | O_NONBLOCK));  // lets a pipe end
#endif
    ReadFileResult r = read.get();
    EXPECT_FALSE(waits) << "the read waits";
    EXPECT_EQ(r.err.Text(), c.text);
    if (c.cause) {
      EXPECT_TRUE(Is(r.err, c.cause));
    }
    EXPECT_EQ(r.data.size(), c.size);
  }
#ifdef _WIN32
  ::CloseHandle(server);
#else
  ::close(sock);
#endif
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qev::base
