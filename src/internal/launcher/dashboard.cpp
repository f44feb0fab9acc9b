/*
 * Draws the tunnel's state as a full-screen frame and keeps it current. The setters, which
 * handleLog also calls for log lines it recognises, change the state under mu_ and then wake
 * RedrawLoop, which prints a new frame; a ticker redraws every second too, so the elapsed time
 * moves. Key presses come from the console's key reader through HandleKey. start takes over the
 * terminal and mutes the console's messages, stop gives both back, and render prints only between
 * the two. Methods ending in Locked expect the caller to hold mu_.
 */
#include "internal/launcher/dashboard.h"
#include "base/mutex.h"

#include <algorithm>
#include <chrono>

#include "base/bytes.h"
#include "base/select.h"
#include "base/strings.h"
#include "base/timer.h"
#include "internal/launcher/console.h"
#include "internal/launcher/layout.h"

namespace qev::launcher {
namespace {

// The widths depend on each other: 82 inner columns plus two borders make 84, as do three times
// 28.
constexpr int kScreenWidth = 84;
constexpr int kInner = 82;        // inner width of the lower boxes
constexpr int kTopBoxWidth = 28;  // each of the three top boxes
constexpr size_t kPartialLimit = 8192;
constexpr size_t kPartialKeep = 1024;
constexpr base::Duration kNoticeTime = std::chrono::seconds(4);
constexpr base::Duration kRedrawPeriod = std::chrono::seconds(1);

constexpr std::string_view kTitle = "quorvo v1.0.1";
constexpr std::string_view kFooter = "C  Copy KEY      O  Open Website      Q  Quit";
constexpr std::string_view kNoKey = "ไม่พบ KEY สำหรับคัดลอก";
constexpr std::string_view kCopyFailed = "คัดลอก KEY ไม่สำเร็จ";
constexpr std::string_view kCopied = "✓ คัดลอก KEY แล้ว พร้อมนำไปวางบนเว็บไซต์";
constexpr std::string_view kOpenFailed = "เปิดเว็บไซต์ไม่สำเร็จ";
constexpr std::string_view kOpened = "✓ เปิดเว็บ Corvanta แล้ว";
constexpr std::string_view kUsage[] = {
    "1. กด C เพื่อคัดลอก KEY เต็ม",
    "2. กด O เพื่อเปิดเว็บ Corvanta แล้วเข้าสู่ระบบ",
    "3. ไปที่ Tunnels → เพิ่มทันเนล วาง KEY แล้วกด เชื่อมต่อ",
    "4. ตั้งค่าทันเนล แล้วกด ยืนยัน KEY และสร้างทันเนล",
};

// Adds borders but no padding, so the content must already fill kInner columns or the right border
// moves out of line.
std::string Row(std::string_view content) {
  return "│" + std::string(content) + "│";
}

std::string Bottom() {
  std::string out = "└";
  for (int i = 0; i < kInner; i++) out += "─";
  return out + "┘";
}

std::string Blank() {
  return Row(std::string(kInner, ' '));
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::string UpperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The state a log line announces, by the first of the texts it contains (lower-cased).
enum class LogSignal { kNone, kConnected, kConnecting, kFailed };

LogSignal Classify(std::string_view line) {
  std::string lower = base::ToLowerASCII(line);
  // The line is lowered before the search, so the texts looked for must be written in lower case.
  auto has = [&](std::string_view text) { return lower.find(text) != std::string::npos; };
  if (has("start proxy success")) return LogSignal::kConnected;
  // A login alone is not a working tunnel; connected is announced only once the proxy has started.
  if (has("login to server success")) return LogSignal::kConnecting;
  if (has("login to server failed") || has("connect to server error") ||
      has("connection refused") || has("no route to host") || has("i/o timeout")) {
    return LogSignal::kFailed;
  }
  if (has("start error")) return LogSignal::kFailed;
  return LogSignal::kNone;
}

}  // namespace

// The views point at string literals and stay valid after the call; the default covers
// statusConnectFailed.
std::string_view StatusText(dashStatus status) {
  switch (status) {
    case statusWaiting:
      return "กรุณาเปิดใช้งานจากหน้าเว็บ";
    case statusConnecting:
      return "กำลังเชื่อมต่อ...";
    case statusConnected:
      return "เชื่อมต่อสำเร็จ";
    case statusDisconnected:
      return "การเชื่อมต่อหลุด";
    default:
      return "เชื่อมต่อไม่ได้";
  }
}

Dashboard::Dashboard(std::string key, Console* console, base::Clock* clock, std::string website_url)
    : console_(console),
      clock_(clock),
      website_url_(std::move(website_url)),
      key_(TerminalSafe(key)),
      started_at_(base::ClockOrReal(clock).Now()) {}

Dashboard::~Dashboard() {
  stop();
}

std::shared_ptr<Dashboard> newDashboard(std::string key, Console* console, base::Clock* clock,
                                        std::string website_url) {
  return std::make_shared<Dashboard>(std::move(key), console, clock, std::move(website_url));
}

// ---- lifecycle ----

void Dashboard::start(const base::Context& ctx, std::function<void()> quit) {
  const Desktop& desktop = console_->desktop();
  // Without a console nothing is taken over: running_ stays false, so render prints nothing and
  // stop has nothing to undo.
  if (!desktop.is_console || !desktop.is_console()) return;
  {
    base::MutexLock lock(mu_);
    running_ = true;
  }
  console_->SetOutputMuted(true);
  std::function<void()> restore =
      desktop.enable_terminal ? desktop.enable_terminal() : std::function<void()>();
  {
    base::MutexLock lock(mu_);
    // enable_terminal hands back the function that undoes it, which stop calls once.
    restore_ = std::move(restore);
  }
  // The handler first: a key typed before the reader starts reaches it rather than nobody.
  console_->SetKeyHandler([this, quit = std::move(quit)](uint8_t key) { HandleKey(key, quit); });
  console_->StartKeyReader();
  // Hides the cursor while frames are redrawn; stop prints the matching sequence that shows it
  // again.
  console_->Print("\x1b[?25l");
  render();
  // The loop ends with the caller's context or through stop. When only the context ends, redrawing
  // ceases, but the keys, terminal mode and mute remain taken until stop.
  auto [redraw_ctx, cancel] = base::WithCancel(ctx);
  cancel_redraw_ = cancel;
  redraw_ = base::Go([this, redraw_ctx = redraw_ctx] { RedrawLoop(redraw_ctx); });
}

void Dashboard::RedrawLoop(base::Context ctx) {
  base::Ticker ticker = base::NewTicker(kRedrawPeriod, clock_);
  for (;;) {
    // The result is the index of the ready case: 0 for a tick, 1 for a wake, 2 for the end of the
    // context.
    int which =
        base::Select(base::RecvCase(ticker.C()), base::RecvCase(wake_), base::DoneCase(ctx.Done()));
    if (which == 2) break;
    render();
  }
  ticker.Stop();
}

void Dashboard::stop() {
  std::function<void()> restore;
  bool was_running;
  {
    base::MutexLock lock(mu_);
    // Read and cleared under one lock, so a second stop, such as the destructor's after an
    // explicit one, does not restore the terminal again.
    was_running = running_;
    restore = std::move(restore_);
    running_ = false;
    restore_ = nullptr;
  }
  if (cancel_redraw_) {
    cancel_redraw_();
    cancel_redraw_ = nullptr;
  }
  // Joined without holding mu_, because a render in progress in the loop needs that lock to
  // finish.
  if (redraw_.Joinable()) redraw_.Join();
  if (!was_running) return;
  // This joins the key reader task, and quit runs on that task, so quit must not call stop itself
  // but has to signal another task.
  console_->StopKeyReader();
  // The cursor comes back before the terminal mode is undone, and unmuting is last, so messages
  // start below the frame.
  console_->Print("\x1b[?25h\n");
  if (restore) restore();
  console_->SetOutputMuted(false);
}

void Dashboard::notify() {
  // Does not wait for the loop. A wake that cannot be queued is dropped, but the state is already
  // stored, so the next tick shows it.
  wake_.TrySend(true);
}

void Dashboard::render() {
  // Held through the print, so stop cannot clear running_ in the middle of a frame and no frame
  // follows once it has.
  base::MutexLock lock(mu_);
  if (!running_) return;
  console_->Print(previewLocked(base::ClockOrReal(clock_).Now()));
}

// ---- state ----

void Dashboard::SetEndpoints(std::string local_addr, std::string protocol,
                             std::string public_domain, int public_port) {
  {
    base::MutexLock lock(mu_);
    // The service's texts, made safe before the layout measures them.
    local_addr_ = TerminalSafe(local_addr);
    protocol_ = TerminalSafe(protocol);
    public_domain_ = TerminalSafe(public_domain);
    public_port_ = public_port;
  }
  notify();
}

void Dashboard::SetWaiting() {
  {
    base::MutexLock lock(mu_);
    status_ = statusWaiting;
    // Forgets any earlier connection, so that a failure after this reads as never connected rather
    // than dropped.
    connected_at_ = base::Time{};
    local_addr_.clear();
    protocol_.clear();
    public_domain_.clear();
    public_port_ = 0;
  }
  notify();
}

void Dashboard::SetConnecting() {
  {
    base::MutexLock lock(mu_);
    // A login line seen while connected does not lower the status.
    if (status_ != statusConnected) status_ = statusConnecting;
  }
  notify();
}

void Dashboard::SetConnected() {
  {
    base::MutexLock lock(mu_);
    // A repeated success keeps the first time, so the elapsed time does not restart; after a drop,
    // the next success sets a new one.
    if (status_ != statusConnected) {
      status_ = statusConnected;
      connected_at_ = base::ClockOrReal(clock_).Now();
    }
  }
  notify();
}

void Dashboard::SetConnectionFailed() {
  {
    base::MutexLock lock(mu_);
    // connected_at_ survives a drop and so tells whether a connection was up since the last
    // SetWaiting: a refusal on the first attempt gives statusConnectFailed, one after a success
    // gives statusDisconnected.
    status_ = base::IsZero(connected_at_) ? statusConnectFailed : statusDisconnected;
  }
  notify();
}

dashStatus Dashboard::status() {
  base::MutexLock lock(mu_);
  return status_;
}

void Dashboard::handleLog(std::span<const uint8_t> data) {
  // Whole lines are collected under the lock and handled after its release, because the setters
  // lock mu_ themselves.
  std::vector<std::string> lines;
  {
    base::MutexLock lock(mu_);
    // Data may be cut anywhere: "start proxy suc" followed by "cess\n" is joined here and
    // classified as one line.
    partial_.append(base::AsString(data));
    size_t start = 0, lf;
    while ((lf = partial_.find('\n', start)) != std::string::npos) {
      lines.emplace_back(partial_.substr(start, lf - start));
      start = lf + 1;
    }
    partial_.erase(0, start);
    // Bounds a line that never ends: 9000 bytes without a line feed lose their first 7976, leaving
    // the latest 1024 to be continued.
    if (partial_.size() > kPartialLimit) partial_.erase(0, partial_.size() - kPartialKeep);
  }
  for (const std::string& line : lines) {
    switch (Classify(line)) {
      case LogSignal::kConnected:
        SetConnected();
        break;
      case LogSignal::kConnecting:
        SetConnecting();
        break;
      case LogSignal::kFailed:
        SetConnectionFailed();
        break;
      case LogSignal::kNone:
        break;
    }
  }
}

// ---- keys ----

void Dashboard::HandleKey(uint8_t key, const std::function<void()>& quit) {
  switch (key) {
    // Byte 3 is what a terminal sends for Ctrl+C when it passes the key on as input, so it quits
    // like Q.
    case 3:
    case 'Q':
    case 'q':
      if (quit) quit();
      break;
    case 'C':
    case 'c':
      copyKey();
      break;
    case 'O':
    case 'o':
      openWebsite();
      break;
    default:
      break;
  }
}

void Dashboard::setNotice(std::string text) {
  {
    base::MutexLock lock(mu_);
    notice_ = std::move(text);
    // Nothing clears the text later; usageLinesLocked compares this time with the frame's, so the
    // first redraw after four seconds hides it.
    notice_until_ = base::ClockOrReal(clock_).Now() + kNoticeTime;
  }
  notify();
}

void Dashboard::copyKey() {
  std::string key;
  {
    base::MutexLock lock(mu_);
    // Copied so that the lock is free during the clipboard call and for setNotice, which takes it
    // again.
    key = std::string(base::TrimSpace(key_));
  }
  if (key.empty()) {
    setNotice(std::string(kNoKey));
    return;
  }
  const auto& copy = console_->desktop().copy_to_clipboard;
  // A missing clipboard function is treated as a failed copy, so the user still gets a notice.
  base::Error err = copy ? copy(key) : base::NewError("no clipboard");
  setNotice(std::string(err ? kCopyFailed : kCopied));
}

void Dashboard::openWebsite() {
  const auto& open = console_->desktop().open_url;
  base::Error err = open ? open(website_url_) : base::NewError("no browser");
  setNotice(std::string(err ? kOpenFailed : kOpened));
}

// ---- frame ----

std::string Dashboard::Frame() {
  base::MutexLock lock(mu_);
  return previewLocked(base::ClockOrReal(clock_).Now());
}

std::string Dashboard::previewLocked(base::Time now) {
  // Returns to the top left and overwrites the old frame instead of clearing the screen first,
  // which would flicker. The closing sequence erases only what lies after the footer, so rows must
  // cover their full width.
  std::string out = "\x1b[H";
  out += joinBoxLines({boxLines(kTitle, kTopBoxWidth),
                       boxLines("⏱ " + elapsedLocked(now), kTopBoxWidth),
                       boxLines(localAddrLocked(), kTopBoxWidth)});
  out += JoinLines(tunnelLinesLocked()) + "\n";
  out += JoinLines(publicLinesLocked()) + "\n\n";
  out += JoinLines(keyLinesLocked()) + "\n";
  out += JoinLines(usageLinesLocked(now)) + "\n\n";
  out += centerText(kFooter, kScreenWidth);
  out += "\x1b[J\n";
  return out;
}

std::string Dashboard::elapsedLocked(base::Time now) {
  // Counts from the connection only while it is up: created at 0 s and connected at 60 s, it shows
  // 30 s at 90 s, but 90 s if the connection drops then.
  bool connected = status_ == statusConnected && !base::IsZero(connected_at_);
  return formatDuration(now - (connected ? connected_at_ : started_at_));
}

std::string Dashboard::localAddrLocked() {
  std::string_view addr = base::TrimSpace(local_addr_);
  if (addr.empty()) return "—";
  std::string protocol = UpperASCII(base::TrimSpace(protocol_));
  return protocol.empty() ? std::string(addr) : protocol + "  " + std::string(addr);
}

std::string_view Dashboard::statusTextLocked() {
  return StatusText(status_);
}

std::vector<std::string> Dashboard::tunnelLinesLocked() {
  std::vector<std::string> lines = {topTitle("Tunnels", kInner)};
  // The row count is fixed whatever the status, so the boxes below stay in place between redraws.
  for (int row = 1; row <= 6; row++) {
    lines.push_back(row == 4 ? Row(centerText(statusTextLocked(), kInner)) : Blank());
  }
  lines.push_back(Bottom());
  return lines;
}

std::vector<std::string> Dashboard::publicLinesLocked() {
  std::vector<std::string> lines = {topTitle("Public Domain & Public Port", kInner)};
  if (status_ == statusWaiting) {
    lines.push_back(Blank());
  } else {
    std::string domain(base::TrimSpace(public_domain_));
    if (domain.empty()) domain = "—";
    std::string right = (public_port_ == 0 ? std::string("—") : std::to_string(public_port_)) + " ";
    // The domain after one blank, cut to leave at least one blank before the port.
    if (1 + visibleWidth(domain) + visibleWidth(right) >= kInner) {
      // With port 8080 the right part takes 5 columns, so a domain of 76 or more is cut to 75: 1 +
      // 75 + 5 is 81, leaving one blank of the 82.
      domain = truncateText(domain, kInner - 2 - visibleWidth(right));
    }
    const std::string left = " " + domain;
    const int gap = kInner - visibleWidth(left) - visibleWidth(right);
    // A negative gap would convert to a huge unsigned count and make std::string throw, hence the
    // floor of zero.
    lines.push_back("│" + left + std::string(std::max(gap, 0), ' ') + right + "│");
  }
  lines.push_back(Bottom());
  return lines;
}

std::vector<std::string> Dashboard::keyLinesLocked() {
  std::string_view key = base::TrimSpace(key_);
  return {topTitle("KEY (กด C เพื่อคัดลอก)", kInner),
          Row(centerText(key.empty() ? std::string_view("—") : key, kInner)), Bottom()};
}

std::vector<std::string> Dashboard::usageLinesLocked(base::Time now) {
  std::vector<std::string> lines = {topTitle("วิธีใช้งาน", kInner)};
  for (std::string_view text : kUsage) lines.push_back(Row(leftText(text, kInner)));
  bool show = !notice_.empty() && now < notice_until_;
  // The row is present with or without a notice, so the frame keeps its height when one appears or
  // expires.
  lines.push_back(show ? Row(centerText(notice_, kInner)) : Blank());
  lines.push_back(Bottom());
  return lines;
}

}  // namespace qev::launcher
