// The Windows console layer against real handles: pipes in place of the standard handles, a
// console of the test's own (a pseudo console, as a terminal program makes one), the clipboard
// read back through the system, and the program's paths.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/select.h"
#include "base/task.h"
#include "base/testutil/watchdog.h"
#include "base/testutil/wine.h"
#include "base/timer.h"
#include "platform/console/console.h"
#include "platform/console/winapi_win.h"

namespace qev::platform::console {
namespace {

constexpr char kThai[] = "เชื่อมต่อสำเร็จ ✓";

// A pipe put in place of a standard handle while it lives.
class StdHandleSwap {
 public:
  explicit StdHandleSwap(DWORD which) : which_(which), saved_(::GetStdHandle(which)) {
    EXPECT_TRUE(::CreatePipe(&read_, &write_, nullptr, 1 << 16));
    ::SetStdHandle(which_, which_ == STD_INPUT_HANDLE ? read_ : write_);
  }
  ~StdHandleSwap() {
    ::SetStdHandle(which_, saved_);
    ::CloseHandle(read_);
    ::CloseHandle(write_);
  }
  // What was written to the pipe so far (it must hold something).
  std::string Drain() {
    char buf[4096];
    DWORD got = 0;
    if (!::ReadFile(read_, buf, sizeof buf, &got, nullptr)) return "";
    return std::string(buf, got);
  }

 private:
  DWORD which_;
  HANDLE saved_;
  HANDLE read_ = nullptr, write_ = nullptr;
};

// Output that is no console gets the UTF-8 bytes as they are; on a console they go as UTF-16.
TEST(HandleWriterTest, PipeGetsTheBytesUnchanged) {
  StdHandleSwap out(STD_OUTPUT_HANDLE);
  base::IoResult r = Stdout()->Write(base::AsBytes(std::string_view(kThai)));
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, std::string_view(kThai).size());
  EXPECT_EQ(out.Drain(), kThai);
}

TEST(TerminalTest, PipeIsNoConsoleAndIsLeftAlone) {
  StdHandleSwap in(STD_INPUT_HANDLE);
  EXPECT_FALSE(IsConsole());
  std::function<void()> restore = EnableTerminal();
  ASSERT_TRUE(restore);
  restore();
}

// Reads a pipe and drops what it reads until stopped: the console's rendering for a terminal,
// which the console would otherwise wait on once the pipe is full. The reading end is
// overlapped, so that stopping needs no end of the pipe (a pipe end that another process may
// still hold).
class Drain {
 public:
  // `write_end` gets the other end of the pipe, for the console.
  explicit Drain(HANDLE* write_end) {
    static std::atomic<int> count = 0;
    std::wstring name = L"\\\\.\\pipe\\qev-console-test-" +
                        std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(count++);
    read_ = ::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 1 << 16, 0, nullptr);
    *write_end = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    task_ = base::Go([this] { Run(); });
  }
  ~Drain() {
    ::SetEvent(stop_);
    task_.Join();
    ::CloseHandle(stop_);
    ::CloseHandle(read_);
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

 private:
  void Run() {
    OVERLAPPED io = {};
    io.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buf[4096];
    for (;;) {
      if (!::ReadFile(read_, buf, sizeof buf, nullptr, &io) &&
          ::GetLastError() != ERROR_IO_PENDING) {
        break;
      }
      HANDLE events[] = {io.hEvent, stop_};
      DWORD n = 0;
      if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(read_, &io);
        ::GetOverlappedResult(read_, &io, &n, TRUE);
        break;
      }
      if (!::GetOverlappedResult(read_, &io, &n, FALSE)) break;
    }
    ::CloseHandle(io.hEvent);
  }

  HANDLE read_ = INVALID_HANDLE_VALUE;
  HANDLE stop_ = nullptr;
  base::Task task_;
};

// A console of the test's own, without a window: a pseudo console whose input the test types
// into as a terminal would. The test process is attached to it for the fixture's life, with its
// input and output as the standard handles; a child holds it meanwhile, since a process attaches
// only to the console of another process. The test program's own output should go to a pipe or
// a file (as under ctest): a console it was started in is left while a case runs.
class PseudoConsoleTest : public ::testing::Test {
 protected:
  static constexpr SHORT kColumns = 100, kRows = 30;

  void SetUp() override {
    ASSERT_NE(create_.Get(), nullptr) << "CreatePseudoConsole is missing";
    HANDLE in_read = nullptr, out_write = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(::CreatePipe(&in_read, &type_, nullptr, 0));
    drain_ = std::make_unique<Drain>(&out_write);
    ASSERT_NE(out_write, INVALID_HANDLE_VALUE);
    HRESULT hr = create_.Get()(COORD{kColumns, kRows}, in_read, out_write, 0, &console_);
    // The pseudo console holds its own copies of its ends of the pipes.
    ::CloseHandle(in_read);
    ::CloseHandle(out_write);
    ASSERT_EQ(hr, S_OK);
    ASSERT_NO_FATAL_FAILURE(StartHolder());
    ::FreeConsole();
    // The holder joins the console as it starts; until then there is nothing to attach to.
    ASSERT_TRUE(base::testutil::WaitUntil([this] { return ::AttachConsole(holder_.dwProcessId); },
                                          "the holder's console"));
    attached_ = true;
    in_ = Open(L"CONIN$");
    out_ = Open(L"CONOUT$");
    ASSERT_NE(in_, INVALID_HANDLE_VALUE);
    ASSERT_NE(out_, INVALID_HANDLE_VALUE);
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      saved_.emplace_back(which, ::GetStdHandle(which));
      ::SetStdHandle(which, which == STD_INPUT_HANDLE ? in_ : out_);
    }
  }

  void TearDown() override {
    for (auto [which, handle] : saved_) ::SetStdHandle(which, handle);
    for (HANDLE h : {in_, out_}) {
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
    if (attached_) {
      ::FreeConsole();
      ::AttachConsole(ATTACH_PARENT_PROCESS);
    }
    if (holder_.hProcess != nullptr) {
      ::TerminateProcess(holder_.hProcess, 0);
      ::WaitForSingleObject(holder_.hProcess, INFINITE);
      ::CloseHandle(holder_.hProcess);
      ::CloseHandle(holder_.hThread);
    }
    if (holder_input_ != nullptr) ::CloseHandle(holder_input_);
    // The end of its input first: a console that still reads it may not end when closed.
    if (type_ != nullptr) ::CloseHandle(type_);
    if (console_ != nullptr) close_.Get()(console_);
    drain_.reset();
  }

  // Sends bytes to the console as the terminal's keyboard does.
  void Type(std::string_view keys) {
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(type_, keys.data(), static_cast<DWORD>(keys.size()), &n, nullptr));
  }

  // The console's modes: of its input and of its output.
  std::pair<DWORD, DWORD> Modes() const {
    DWORD in = 0, out = 0;
    EXPECT_TRUE(::GetConsoleMode(in_, &in));
    EXPECT_TRUE(::GetConsoleMode(out_, &out));
    return {in, out};
  }

  // The characters of the screen's top row, as many as `units`.
  std::wstring TopRow(size_t units) const {
    std::wstring row(units, L'\0');
    DWORD got = 0;
    EXPECT_TRUE(::ReadConsoleOutputCharacterW(out_, row.data(), static_cast<DWORD>(units),
                                              COORD{0, 0}, &got));
    row.resize(got);
    return row;
  }

  // One ReadStdin of a byte, with the watchdog: a read that still waits then is ended with an
  // Enter, and nothing is returned.
  std::optional<char> ReadKey() {
    std::atomic<bool> done = false;
    uint8_t b = 0;
    base::IoResult r;
    base::Task reader = base::Go([&] {
      r = ReadStdin({&b, 1});
      done = true;
    });
    bool in_time = base::testutil::WaitUntil([&] { return done.load(); }, "a key without Enter");
    if (!in_time) Type("\r");
    reader.Join();
    if (!in_time) return std::nullopt;
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.n, 1u);
    return static_cast<char>(b);
  }

 private:
  using CreateFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, void**);
  using CloseFn = void(WINAPI*)(void*);
  // PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, which the headers declare only for newer targets.
  static constexpr DWORD_PTR kPseudoConsoleAttribute = 0x00020016;

  static HANDLE Open(const wchar_t* name) {
    return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  }

  // The holder: the system's command interpreter, attached to the pseudo console, reading its
  // commands from a pipe that the test never writes, so that it takes no keys from the console.
  void StartHolder() {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE commands = nullptr;
    ASSERT_TRUE(::CreatePipe(&commands, &holder_input_, &inherit, 0));
    ::SetHandleInformation(holder_input_, HANDLE_FLAG_INHERIT, 0);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
    std::vector<char> storage(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    ASSERT_TRUE(::InitializeProcThreadAttributeList(attrs, 2, 0, &size));
    ASSERT_TRUE(::UpdateProcThreadAttribute(attrs, 0, kPseudoConsoleAttribute, console_,
                                            sizeof console_, nullptr, nullptr));
    ASSERT_TRUE(::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &commands,
                                            sizeof commands, nullptr, nullptr));
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = commands;
    startup.StartupInfo.hStdOutput = commands;
    startup.StartupInfo.hStdError = commands;
    startup.lpAttributeList = attrs;
    wchar_t system_dir[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(system_dir, MAX_PATH);
    std::wstring program = std::wstring(system_dir, n) + L"\\cmd.exe";
    std::wstring command = L"cmd.exe /d /q";
    BOOL started = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                    EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                    &startup.StartupInfo, &holder_);
    DWORD code = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    ::CloseHandle(commands);
    ASSERT_TRUE(started) << internal::WinError(code).Text();
  }

  internal::LazyProc<CreateFn> create_{L"kernel32.dll", "CreatePseudoConsole"};
  internal::LazyProc<CloseFn> close_{L"kernel32.dll", "ClosePseudoConsole"};
  void* console_ = nullptr;
  HANDLE type_ = nullptr;  // the console's input, as the terminal writes it
  std::unique_ptr<Drain> drain_;
  HANDLE holder_input_ = nullptr;
  PROCESS_INFORMATION holder_ = {};
  bool attached_ = false;
  HANDLE in_ = INVALID_HANDLE_VALUE, out_ = INVALID_HANDLE_VALUE;
  std::vector<std::pair<DWORD, HANDLE>> saved_;
};

// The UTF-8 text goes to the console as UTF-16: the screen holds the Thai text unchanged, through
// standard output and standard error alike.
TEST_F(PseudoConsoleTest, ThaiTextReachesTheScreenIntact) {
  std::wstring want = internal::Wide(kThai);
  const std::pair<const char*, std::shared_ptr<base::Writer>> writers[] = {{"stdout", Stdout()},
                                                                           {"stderr", Stderr()}};
  for (const auto& [name, writer] : writers) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(::SetConsoleCursorPosition(::GetStdHandle(STD_OUTPUT_HANDLE), COORD{0, 0}));
    base::IoResult r = writer->Write(base::AsBytes(std::string_view(kThai)));
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.n, std::string_view(kThai).size());
    EXPECT_EQ(TopRow(want.size()), want);
  }
}

// With the terminal enabled, keys arrive one at a time without Enter; the saved modes come back.
TEST_F(PseudoConsoleTest, KeysArriveWithoutEnterAndTheModesAreRestored) {
  EXPECT_TRUE(IsConsole());
  auto [in_before, out_before] = Modes();
  std::function<void()> restore = EnableTerminal();
  auto [in_raw, out_raw] = Modes();
  EXPECT_EQ(in_raw & (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT), 0u) << std::hex << in_raw;
  EXPECT_NE(in_raw & ENABLE_PROCESSED_INPUT, 0u) << std::hex << in_raw;
  EXPECT_NE(out_raw & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u) << std::hex << out_raw;

  Type("cO");
  EXPECT_EQ(ReadKey(), 'c');
  EXPECT_EQ(ReadKey(), 'O');

  restore();
  EXPECT_EQ(Modes(), std::make_pair(in_before, out_before));
}

// The console's Ctrl+C and Ctrl+Break events (what it makes of those keys with processed input)
// are interrupts on the shutdown channel, and the process lives on. One event per console: the
// console may end after it.
class CtrlEventTest : public PseudoConsoleTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(CtrlEventTest, IsAnInterrupt) {
  base::Chan<int> signals = WatchShutdownSignals();
  while (signals.TryRecv()) {
  }
  if (!::GenerateConsoleCtrlEvent(GetParam(), 0)) {
    DWORD code = ::GetLastError();
    if (GetParam() == CTRL_BREAK_EVENT) {
      QEV_SKIP_UNDER_WINE("Ctrl+Break events for the processes of a console (" << code << ")");
    }
    FAIL() << "no console control event: " << internal::WinError(code).Text();
  }
  std::optional<int> got;
  base::Timer watchdog = base::NewTimer(base::testutil::kWatchdog);
  EXPECT_EQ(base::Select(base::RecvCase(signals, &got), base::RecvCase(watchdog.C())), 0)
      << "no signal";
  EXPECT_EQ(got, 2);
}

INSTANTIATE_TEST_SUITE_P(Events, CtrlEventTest,
                         ::testing::Values(DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                           return info.param == CTRL_C_EVENT ? "CtrlC" : "CtrlBreak";
                         });

TEST(ClipboardTest, TextReadsBackAsUnicodeText) {
  base::Error err = CopyToClipboard(kThai);
  if (err) QEV_SKIP_UNDER_WINE("a clipboard without a display (" << err.Text() << ")");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(::OpenClipboard(nullptr));
  HANDLE data = ::GetClipboardData(CF_UNICODETEXT);
  std::string got;
  if (data != nullptr) {
    const auto* units = static_cast<const wchar_t*>(::GlobalLock(data));
    if (units != nullptr) got = internal::Narrow(units);
    ::GlobalUnlock(data);
  }
  ::CloseClipboard();
  EXPECT_EQ(got, kThai);
}

TEST(ClipboardTest, ZeroCharacterFails) {
  EXPECT_TRUE(base::Is(CopyToClipboard(std::string_view("a\0b", 3)), kErrInvalidArgument));
}

TEST(PathsTest, ExecutableAndConfigDir) {
  std::string exe = ExecutablePath();
  EXPECT_TRUE(exe.ends_with(".exe")) << exe;
  wchar_t app_data[32768];
  DWORD n = ::GetEnvironmentVariableW(L"AppData", app_data, 32768);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(UserConfigDir(), internal::Narrow(std::wstring(app_data, n)));
}

}  // namespace
}  // namespace qev::platform::console
