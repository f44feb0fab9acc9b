/*
 * Drives a console through TestConsole, typing bytes in and comparing the lines, keys or output
 * text that come out. The input tests cover line ends, the end of input, cancellation and the
 * hand-over of queued bytes between the key reader and ReadLine; the last test covers muting.
 * Tasks are synchronised by joins and by the tokens KeyLog sends, not by sleeping.
 */
#include "internal/launcher/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/launcher/testutil.h"

namespace qev::launcher {
namespace {

using testutil::TestConsole;

TEST(ConsoleInputTest, LineEndsFoldIntoOne) {
  // Only CR followed by LF folds: in "\n\r" each byte ends a line of its own, giving two empty
  // lines.
  struct Case {
    std::string typed;
    std::vector<std::string> lines;
  } cases[] = {
      {"abc\r\n", {"abc"}}, {"a\rb\n", {"a", "b"}},       {"a\nb\r", {"a", "b"}},
      {"\n\r", {"", ""}},   {"  padded\t\n", {"padded"}},
  };
  for (const Case& c : cases) {
    // A new console for each case keeps a final CR, as in "a\nb\r", from affecting the next one.
    TestConsole t;
    t.Type(c.typed);
    for (const std::string& want : c.lines) EXPECT_EQ(t.console->ReadLine(), want) << c.typed;
  }
}

TEST(ConsoleInputTest, EndOfInputGivesWhatWasCollected) {
  TestConsole t;
  t.Type("  xy");
  t.EndInput();
  EXPECT_EQ(t.console->ReadLine(), "xy");
  EXPECT_EQ(t.console->ReadLine(), "");
  EXPECT_EQ(t.console->ReadLine(), "");
}

TEST(ConsoleInputTest, ReadLineGivesUpWhenTheContextEnds) {
  TestConsole t;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The cancel may come before or during the wait; with nothing typed, both orders give nullopt.
  base::Task reader =
      base::Go([&, ctx = ctx] { EXPECT_EQ(t.console->ReadLine(ctx), std::nullopt); });
  cancel();
  reader.Join();
  // A line typed afterwards goes to the next reader.
  t.Type("next\n");
  EXPECT_EQ(t.console->ReadLine(), "next");
}

// Collects the bytes a key handler sees.
struct KeyLog {
  base::Mutex mu;
  std::string keys GUARDED_BY(mu);
  base::Chan<bool> seen{64};
  std::function<void(uint8_t)> Handler() {
    return [this](uint8_t b) {
      {
        base::MutexLock lock(mu);
        keys.push_back(static_cast<char>(b));
      }
      // Sent after the byte is stored, so receiving a token proves that the key is in the log.
      seen.TrySend(true);
    };
  }
  std::string Get() {
    base::MutexLock lock(mu);
    return keys;
  }
};

TEST(ConsoleInputTest, KeysGoToOneConsumerAtATimeInOrder) {
  TestConsole t;
  // Typed while nobody reads: kept for the next consumer.
  t.Type("ab");
  KeyLog log;
  t.console->SetKeyHandler(log.Handler());
  t.console->StartKeyReader();
  t.console->StartKeyReader();  // a second start changes nothing
  // One receive for each of the two keys; stopping sooner could leave "b" in the queue for
  // ReadLine.
  log.seen.Recv();
  log.seen.Recv();
  t.console->StopKeyReader();
  EXPECT_EQ(log.Get(), "ab") << "each byte once, in order";

  t.Type("rest\n");
  EXPECT_EQ(t.console->ReadLine(), "rest") << "after the stop the line reader gets every byte";
  EXPECT_EQ(log.Get(), "ab");

  // A stop without a running reader only clears the handler.
  t.console->SetKeyHandler(log.Handler());
  t.console->StopKeyReader();
  t.console->StartKeyReader();
  t.Type("z");
  // Whether the task takes "z" or leaves it queued depends on timing, but no handler is set in
  // either case.
  t.console->StopKeyReader();
  EXPECT_EQ(log.Get(), "ab") << "the cleared handler is not called";
}

TEST(ConsoleInputTest, KeyReaderEndsWithTheInput) {
  TestConsole t;
  t.console->StartKeyReader();
  t.EndInput();
  t.console->StopKeyReader();  // returns: the reader ended by itself
  EXPECT_EQ(t.console->ReadLine(), "");
}

TEST(ConsoleOutputTest, MutedMessagesAreDroppedNotReplayed) {
  TestConsole t;
  t.console->Logf("[INFO] a=%d\n", 1);
  t.console->SetOutputMuted(true);
  EXPECT_TRUE(t.console->IsOutputMuted());
  t.console->Logf("[WARN] hidden %s\n", "x");
  t.console->Logln("[INFO] hidden too");
  // Print ignores the mute, so "frame" appears in the expected output between the two unmuted
  // messages.
  t.console->Print("frame");
  t.console->SetOutputMuted(false);
  t.console->Logln("[INFO] Starting", "qevc...", 3);
  EXPECT_EQ(t.Out(), "[INFO] a=1\nframe[INFO] Starting qevc... 3\n");
  t.console->PrintErr("Error: x\n");
  EXPECT_EQ(t.Err(), "Error: x\n");
}

}  // namespace
}  // namespace qev::launcher
