#include "base/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/task.h"
#include "base/testutil/watchdog.h"

namespace qev::base {
namespace {

// The bound reached and left: at the limit a unit is refused and reported, a ticket and its copies
// are one unit until the last goes, and once one has gone the next is admitted again.
TEST(AdmissionTest, RefusesAtTheLimitAndAdmitsAgainOnceOneEnds) {
  struct Lines {
    Mutex mu;
    std::vector<std::string> texts GUARDED_BY(mu);
  };
  auto lines = std::make_shared<Lines>();
  RefusalLog previous = SetRefusalLog([lines](const std::string& line) {
    MutexLock lock(lines->mu);
    lines->texts.push_back(line);
  });
  std::atomic<int> released{0};
  Admission admission(2, "test unit");
  admission.SetOnRelease([&] { ++released; });

  Ticket a = admission.TryAdmit();
  Ticket b = admission.TryAdmit();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  Ticket copy = a;  // the same unit
  EXPECT_EQ(admission.Live(), 2u);
  EXPECT_FALSE(admission.TryAdmit());
  EXPECT_FALSE(admission.TryAdmit());

  a = {};
  EXPECT_EQ(released, 0) << "a copy still holds the unit";
  EXPECT_FALSE(admission.TryAdmit());
  copy = {};
  EXPECT_EQ(released, 1);
  EXPECT_EQ(admission.Live(), 1u);
  Ticket c = admission.TryAdmit();
  EXPECT_TRUE(c);
  EXPECT_EQ(admission.Live(), 2u);

  // The refusals are reported; an earlier burst of the process may hold them for its summary.
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        MutexLock lock(lines->mu);
        for (const std::string& t : lines->texts) {
          if (t.find("refused a test unit: 2 live already") != std::string::npos) return true;
        }
        return false;
      },
      "the refusal line"));
  SetRefusalLog(previous);
}

}  // namespace
}  // namespace qev::base
