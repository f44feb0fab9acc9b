/*
 * Checks that escaping exceptions become error texts and that Offer tells its three outcomes apart
 * without waiting.
 */
#include "vantik/errors/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qev::vantik::errors {
namespace {

TEST(PanicToError, NormalReturnIsNoError) {
  int runs = 0;
  EXPECT_FALSE(PanicToError([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

TEST(PanicToError, AbnormalEndBecomesError) {
  base::Error err = PanicToError([] { throw std::runtime_error("send on closed channel"); });
  EXPECT_EQ(err.Text(), "panic error: send on closed channel");
  // An int has no text to report, so the fixed wording is used.
  EXPECT_EQ(PanicToError([] { throw 7; }).Text(), "panic error: unknown exception");
}

TEST(Offer, TellsSentFullAndClosedApart) {
  base::Chan<int> ch(1);
  EXPECT_EQ(Offer(ch, 1), OfferResult::kSent);
  EXPECT_EQ(Offer(ch, 2), OfferResult::kFull);
  EXPECT_EQ(ch.Len(), 1u);
  // The channel is still full when it closes, so the next Offer shows that closed wins over full.
  ch.Close();
  EXPECT_EQ(Offer(ch, 3), OfferResult::kClosed);
  EXPECT_EQ(ch.Recv(), 1) << "a closed channel still hands out what it holds";
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

// With no capacity and nobody receiving, a send would have to wait.
TEST(Offer, RendezvousNeedsAWaitingReceiver) {
  base::Chan<int> ch(0);
  EXPECT_EQ(Offer(ch, 1), OfferResult::kFull);
}

}  // namespace
}  // namespace qev::vantik::errors
