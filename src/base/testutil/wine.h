// Test support: whether a Windows test program runs under Wine, and a skip for the cases that
// need a Windows facility that Wine lacks. Such a case names the facility; the skip prints it.
#pragma once

#include <gtest/gtest.h>

namespace qev::base::testutil {

// True in a Windows program that Wine runs (its ntdll has wine_get_version); false elsewhere.
bool UnderWine();

}  // namespace qev::base::testutil

// Skips the running test under Wine, printing why ("Wine lacks <what>").
#define QEV_SKIP_UNDER_WINE(what)                   \
  if (::qev::base::testutil::UnderWine()) {         \
    GTEST_SKIP() << "skipped: Wine lacks " << what; \
  }
