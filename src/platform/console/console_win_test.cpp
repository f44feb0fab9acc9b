// The Windows console layer against real handles: pipes in place of the standard handles, the
// clipboard read back through the system, and the program's paths.
#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"
#include "base/testutil/wine.h"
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
