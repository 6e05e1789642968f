#include "common/log_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace maro::logging {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatLimiter::Clock;

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point now = Clock::time_point() + 1000s;
  RepeatLimiter::Now Fn() {
    return [this] { return now; };
  }
};

struct Step {
  Clock::duration advance;  // before this occurrence
  bool write;
  std::uint64_t suppressed;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(RepeatLimiter, FirstWrittenRepeatsCountedOneSummaryPerPeriod) {
  const std::vector<Case> cases = {
      {"a single line is written, nothing summarised", {{0ms, true, 0}}},
      {"repeats within the period are held back",
       {{0ms, true, 0}, {100ms, false, 0}, {100ms, false, 0}, {799ms, false, 0}}},
      {"the first repeat after the period brings the summary and is itself counted",
       {{0ms, true, 0}, {10ms, false, 0}, {10ms, false, 0}, {990ms, false, 2}, {10ms, false, 0}}},
      {"a steady flood gives one summary a period and no second full line",
       {{0ms, true, 0},
        {500ms, false, 0},
        {500ms, false, 1},
        {500ms, false, 0},
        {500ms, false, 2},
        {500ms, false, 0},
        {500ms, false, 2}}},
      {"after a quiet period the line is written again with what was pending",
       {{0ms, true, 0}, {100ms, false, 0}, {100ms, false, 0}, {5s, true, 2}, {10ms, false, 0}}},
      {"occasional lines, each more than a period apart, are all written",
       {{0ms, true, 0}, {1s, true, 0}, {3s, true, 0}, {1001ms, true, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RepeatLimiter limiter(1s, clock.Fn());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      clock.now += c.steps[i].advance;
      const auto decision = limiter.Admit();
      EXPECT_EQ(decision.write, c.steps[i].write);
      EXPECT_EQ(decision.suppressed, c.steps[i].suppressed);
    }
  }
}

TEST(RepeatLimiter, SummarySpanAndPendingTail) {
  FakeClock clock;
  RepeatLimiter limiter(1s, clock.Fn());
  EXPECT_TRUE(limiter.Admit().write);
  clock.now += 200ms;
  limiter.Admit();
  clock.now += 700ms;
  limiter.Admit();
  // The flood stops: what is pending is taken, and the next line starts afresh.
  const auto tail = limiter.TakePending();
  EXPECT_EQ(tail.suppressed, 2u);
  EXPECT_EQ(tail.span, 900ms);
  EXPECT_EQ(limiter.TakePending().suppressed, 0u);
  clock.now += 10ms;
  const auto next = limiter.Admit();
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.suppressed, 0u);
}

TEST(LimitedLine, FirstLineUnchangedRepeatsSummarisedWithTheirDump) {
  testing::LogCapture capture;
  Configure("", "", "error", true);
  capture.Reattach();
  FakeClock clock;
  LimitedLine line("write to tun error:", 1s, clock.Fn());
  const auto occur = [&](int n) {
    line(DefaultLogger(), "no buffer space", [n] {
      Error("write to tun error:", "no buffer space");
      Errorf("data: %x \n", std::vector<std::uint8_t>{0x45, static_cast<std::uint8_t>(n)});
    });
  };
  for (int n = 0; n < 1000; ++n) {
    occur(n);
    clock.now += 1500us;  // 1000 occurrences in 1.5 s
  }
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u) << capture.sink().Text();
  // The first occurrence exactly as it was, its dump beside it.
  EXPECT_NE(lines[0].find("[ERROR] (default["), std::string::npos);
  EXPECT_NE(lines[0].find("]): write to tun error:no buffer space\n"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("]): data: 4500 \n"), std::string::npos) << lines[1];
  // 666 repeats fell into the first second; the summary says so, and names the line.
  EXPECT_NE(lines[2].find("]): 666 repeats in 1.0s not written: write to tun error:no buffer "
                          "space\n"),
            std::string::npos)
      << lines[2];

  // Another error is another line: written at once, after the count the first one still held.
  capture.sink().Clear();
  line(DefaultLogger(), "ring full", [] { Error("write to tun error:", "ring full"); });
  ASSERT_EQ(capture.Lines().size(), 2u) << capture.sink().Text();
  EXPECT_NE(
      capture.Lines()[0].find("333 repeats in 0.5s not written: write to tun error:no buffer"),
      std::string::npos)
      << capture.Lines()[0];
  EXPECT_NE(capture.Lines()[1].find("]): write to tun error:ring full"), std::string::npos);

  // The owner stopping takes the tail; nothing held back, nothing written.
  capture.sink().Clear();
  line(DefaultLogger(), "ring full", [] { Error("write to tun error:", "ring full"); });
  line.Flush(DefaultLogger());
  line.Flush(DefaultLogger());
  ASSERT_EQ(capture.Lines().size(), 1u) << capture.sink().Text();
  EXPECT_NE(capture.Lines()[0].find("1 repeats in 0.0s not written: write to tun error:ring full"),
            std::string::npos)
      << capture.Lines()[0];
}

// The limit costs nothing at level "error" and below: lines that would not be written are
// still counted, and no summary is written either.
TEST(LimitedLine, NothingWrittenWhenErrorsAreNotLogged) {
  testing::LogCapture capture;
  Configure("", "", "fatal", true);
  capture.Reattach();
  FakeClock clock;
  LimitedLine line("ignore udp pkt for channel is full", 1s, clock.Fn());
  for (int n = 0; n < 10; ++n) {
    line(DefaultLogger(), [] { Error("ignore udp pkt for channel is full"); });
    clock.now += 300ms;
  }
  EXPECT_TRUE(capture.Lines().empty()) << capture.sink().Text();
}

}  // namespace
}  // namespace maro::logging
