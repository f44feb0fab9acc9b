// Value sources: validation texts, files, and commands run without a shell.
#include "pkg/config/v1/value_source.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/testutil/tempdir.h"
#include "platform/console/console.h"

namespace qev::config::v1 {
namespace {

ValueSource Exec(std::string command, std::vector<std::string> args = {},
                 std::vector<ExecEnvVar> env = {}) {
  ValueSource v;
  v.Type = "exec";
  v.Exec = ExecSource{std::move(command), std::move(args), std::move(env)};
  return v;
}

ValueSource File(std::string path) {
  ValueSource v;
  v.Type = "file";
  v.File = FileSource{std::move(path)};
  return v;
}

#ifdef _WIN32
// The tests' own program on Windows (testcmd/main.cpp), beside the test program; named without
// ".exe", which the command source adds.
std::string TestCmd() {
  std::string exe = platform::console::ExecutablePath();
  return exe.substr(0, exe.find_last_of("\\/") + 1) + "config-testcmd";
}
#endif

class TempDir {
 public:
  TempDir() { path_ = base::testutil::MakeTempDir("valuesource-"); }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

TEST(ValueSourceTest, Validation) {
  ValueSource no_exec;
  no_exec.Type = "exec";
  ValueSource no_file;
  no_file.Type = "file";
  ValueSource upper = File("/x");
  upper.Type = "File";
  struct Case {
    ValueSource source;
    std::string want;
  };
  const Case cases[] = {
      {File("/etc/hostname"), ""},
      {Exec("echo"), ""},
      {no_exec, "exec configuration is required when type is 'exec'"},
      {no_file, "file configuration is required when type is 'file'"},
      {File(""), "file path cannot be empty"},
      {upper, "unsupported value source type: File (only 'file' and 'exec' are supported)"},
      {Exec(""), "exec command cannot be empty"},
      {Exec("echo", {}, {{"", "1"}}), "exec env name cannot be empty"},
      {Exec("echo", {}, {{"OK", "1"}, {"A=B", "1"}, {"", "2"}}),
       "exec env name cannot contain '='"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.source.Validate().Text(), c.want) << c.want;
  }
  EXPECT_EQ(Validate(static_cast<const ValueSource*>(nullptr)).Text(), "valueSource cannot be nil");
  EXPECT_EQ(Validate(static_cast<const FileSource*>(nullptr)).Text(), "fileSource cannot be nil");
  EXPECT_EQ(Validate(static_cast<const ExecSource*>(nullptr)).Text(), "execSource cannot be nil");
}

TEST(ValueSourceTest, File) {
  TempDir dir;
  std::ofstream(dir.Path("token")) << "abc\n";
  auto [value, err] = File(dir.Path("token")).Resolve(base::Background());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(value, "abc");

  std::string missing = dir.Path("missing");
  auto [none, err2] = File(missing).Resolve(base::Background());
  EXPECT_EQ(err2.Text(),
            "failed to read file " + missing + ": open " + missing + ": no such file or directory");
}

TEST(ValueSourceTest, CommandOutput) {
  struct Case {
    ValueSource source;
    std::string want_value;
    std::string want_err;
  };
#ifdef _WIN32
  const std::string cmd = TestCmd();
  const Case cases[] = {
      {Exec(cmd, {"print", "  tok en  "}), "tok en", ""},
      // Arguments reach the program as they stand: no command interpreter reads them, and the
      // command line keeps their blanks, quotes, backslashes and characters.
      {Exec(cmd, {"args", "%PATH%;", "a&b|c^", "", "say \"hi\"", "C:\\my dir\\", "\\\\\"",
                  "\tx y\t", "ทดสอบ"}),
       "[%PATH%;][a&b|c^][][say \"hi\"][C:\\my dir\\][\\\\\"][\tx y\t][ทดสอบ]", ""},
      // Standard error is not part of the value; a name is looked up on the search path, with
      // ".exe".
      {Exec("cmd", {"/c", "echo out& echo err 1>&2"}), "out", ""},
      {Exec(cmd, {"print", "out"}), "out", ""},
      // A later entry of a name wins, over an earlier one and over the inherited value; Windows
      // compares names without regard to case.
      {Exec(cmd, {"env", "QEV_X", "PATH"}, {{"QEV_X", "1"}, {"Path", "C:\\bin"}, {"qev_x", "2"}}),
       "2-C:\\bin", ""},
      // A name is replaced whole: an entry of a longer name that begins with it stays.
      {Exec(cmd, {"env", "QEV_X", "QEV_XY"}, {{"QEV_XY", "y"}, {"QEV_X", "1"}}), "1-y", ""},
      {Exec(cmd, {"exit", "3", "partial"}), "",
       "failed to execute command " + cmd + ": exit status 3"},
      // A crash's status (an access violation's), the unsigned number Windows reports.
      {Exec(cmd, {"exit", "3221225477"}), "",
       "failed to execute command " + cmd + ": exit status 3221225477"},
      {Exec("qev-no-such-program"), "",
       "failed to execute command qev-no-such-program: exec: \"qev-no-such-program\": executable "
       "file not found in %PATH%"},
  };
#else
  const Case cases[] = {
      {Exec("echo", {"  tok en  "}), "tok en", ""},
      // Arguments reach the program as they stand: no shell reads them.
      {Exec("echo", {"$HOME;", "`id`"}), "$HOME; `id`", ""},
      // Standard error is not part of the value.
      {Exec("sh", {"-c", "echo out; echo err >&2"}), "out", ""},
      // A later entry of a name wins, over an earlier one and over the inherited value.
      {Exec("sh", {"-c", "echo $QEV_X-$PATH"}, {{"QEV_X", "1"}, {"PATH", "/bin"}, {"QEV_X", "2"}}),
       "2-/bin", ""},
      // A name is replaced whole (an entry of a longer name that begins with it stays), and
      // names that differ in case are different names.
      {Exec("sh", {"-c", "echo $QEV_X-$QEV_XY-$qev_x"},
            {{"QEV_XY", "y"}, {"qev_x", "2"}, {"QEV_X", "1"}}),
       "1-y-2", ""},
      {Exec("sh", {"-c", "echo partial; exit 3"}), "",
       "failed to execute command sh: exit status 3"},
      {Exec("sh", {"-c", "kill -TERM $$"}), "", "failed to execute command sh: signal: terminated"},
      {Exec("qev-no-such-program"), "",
       "failed to execute command qev-no-such-program: exec: \"qev-no-such-program\": executable "
       "file not found in $PATH"},
  };
#endif
  for (const Case& c : cases) {
    auto [value, err] = c.source.Resolve(base::Background());
    EXPECT_EQ(err.Text(), c.want_err) << c.want_value;
    EXPECT_EQ(value, c.want_value) << c.want_err;
  }
}

TEST(ValueSourceTest, InvalidSourceRunsNothing) {
  TempDir dir;
  std::string marker = dir.Path("marker");
#ifdef _WIN32
  ValueSource touch = Exec("cmd", {"/c", "type nul > " + marker}, {{"A=B", "1"}});
#else
  ValueSource touch = Exec("touch", {marker}, {{"A=B", "1"}});
#endif
  auto [value, err] = touch.Resolve(base::Background());
  EXPECT_EQ(err.Text(), "exec env name cannot contain '='");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

#ifdef _WIN32
// Batch files run through the command interpreter, which reads their arguments by rules of its
// own (and would act on the "&" here): they are refused, also under the other names that Windows
// gives the same file (trailing dots and blanks are dropped); a name without an extension is
// never taken for one.
TEST(ValueSourceTest, BatchFilesAreRefused) {
  TempDir dir;
  std::string marker = dir.Path("ran");
  for (const char* name : {"t.cmd", "t.bat"}) {
    std::ofstream(dir.Path(name)) << "@echo ran> \"" << marker << "\"\r\n";
  }
  const struct {
    std::string name, reason;
  } cases[] = {
      {"t.cmd", "batch files are not run as commands"},
      {"t.BAT", "batch files are not run as commands"},
      {"t.cmd.", "batch files are not run as commands"},
      {"t.bat ", "batch files are not run as commands"},
      {"t.cmd. .", "batch files are not run as commands"},
      {"t", "no such file or directory"},
  };
  for (const auto& c : cases) {
    std::string file = dir.Path(c.name);
    auto [value, err] = Exec(file, {"a&b"}).Resolve(base::Background());
    EXPECT_EQ(err.Text(),
              base::Sprintf("failed to execute command %s: exec: %q: %s", file, file, c.reason));
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
  }
}
#endif

// The command is killed when the context ends, even while a child it started keeps standard
// output open.
TEST(ValueSourceTest, CommandEndsWithTheContext) {
  TempDir dir;
  std::string marker = dir.Path("started");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::DoneSignal done;
  std::pair<std::string, base::Error> result;
#ifdef _WIN32
  const std::string program = TestCmd();
  ValueSource holding = Exec(program, {"hold", marker});
#else
  const std::string program = "sh";
  ValueSource holding = Exec(program, {"-c", "sleep 5 & touch " + marker + "; wait"});
#endif
  base::Task task = base::Go([&, &ctx = ctx] {
    result = holding.Resolve(ctx);
    done.Close();
  });
  while (!std::filesystem::exists(marker) && !done.IsClosed()) usleep(1000);
  cancel();
  // A watchdog against a hang, not a measure of speed.
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(60)));
  task.Join();
  EXPECT_EQ(result.second.Text(), "failed to execute command " + program + ": context canceled");

  auto [value, err] = Exec(program, {"x"}).Resolve(ctx);
  EXPECT_EQ(err.Text(), "failed to execute command " + program + ": context canceled");
}

}  // namespace
}  // namespace qev::config::v1
