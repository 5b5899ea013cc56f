// The time left of a long write, from the figures of its progress.
#include "engine/timeleft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace qv;

namespace {

// A run as a list of (seconds, units done) figures, and what the estimate must say at the end.
struct Step {
    double t;
    uint64_t done;
};
struct TimeLeftCase {
    const char* name;
    uint64_t total;
    std::vector<Step> steps;
    double askAt;
    int expectLeft;
};

const TimeLeftCase kTimeLeftCases[] = {
    {"nothing done yet", 1000, {}, 1.0, -1},
    {"no time passed", 1000, {{0.0, 10}}, 0.0, -1},
    {"done", 1000, {{1.0, 500}, {2.0, 1000}}, 2.0, 0},
    // 100 units a second, 900 to go: 9 s exactly, and a fraction of a second is a whole one.
    {"steady", 1000, {{0.5, 50}, {1.0, 100}}, 1.0, 9},
    {"rounded up", 1000, {{1.0, 98}}, 1.0, 10},
    {"never 0 while work remains", 1000, {{1.0, 999}}, 1.0, 1},
    // Fast at first (a cache filling), then 10 a second: once the window has passed, only the
    // recent rate counts, not the average since the start.
    {"follows a slower rate",
     10000,
     {{1, 100}, {2, 200}, {3, 300}, {4, 310}, {5, 320}, {6, 330}, {7, 340}},
     7,
     966},
    // Pieces that complete in steps: the estimate does not swing with each step.
    {"bursts", 1200, {{1, 100}, {2, 100}, {2.01, 200}, {3, 200}, {3.01, 300}, {4, 300}}, 4, 10},
    // A write that stalls longer than the window shows more time left as the stall goes on.
    {"paused within the window", 1000, {{1, 100}, {2, 200}}, 5, 8},
    {"stalled", 1000, {{1, 100}, {2, 200}}, 6, 24},
};

TEST(TimeLeft, FromTheRecentRateRoundedUp) {
    for (const TimeLeftCase& c : kTimeLeftCases) {
        CTimeLeft estimate(3.0);
        estimate.Start(c.total, 0);
        for (const Step& s : c.steps) estimate.Update(s.done, s.t);
        EXPECT_EQ(estimate.SecondsLeft(c.askAt), c.expectLeft) << c.name;
    }
}

// A steady run with progress every 0.2 s, read from 10 % on: off by a second at the most.
TEST(TimeLeft, HoldsOnASteadyRun) {
    CTimeLeft estimate;
    const uint64_t total = 100000;
    const double rate = 1234.5;
    estimate.Start(total, 0);
    for (double t = 0.2; t * rate < total; t += 0.2) {
        const uint64_t done = uint64_t(t * rate);
        estimate.Update(done, t);
        if (done < total / 10) continue;
        const double truth = (total - done) / rate;
        EXPECT_NEAR(estimate.SecondsLeft(t), truth, 1.0) << t;
    }
}

}  // namespace
