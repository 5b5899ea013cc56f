// The time a long write has left, from the rate at which its bytes were completed recently. Pure:
// it is told the time with every figure, so the same numbers always give the same answer.
#pragma once

#include <cstdint>
#include <deque>

namespace qv {

class CTimeLeft {
  public:
    // windowSeconds: how far back the rate looks. Long enough to smooth the steps of pieces that
    // complete in bursts, short enough to follow a target whose speed changes (a cache that
    // fills, a zeroing command that is quicker over holes than over written blocks).
    explicit CTimeLeft(double windowSeconds = 3.0) : m_window(windowSeconds) {}

    // A new run of total units (bytes, or anything proportional to them), none done yet.
    void Start(uint64_t total, double nowSeconds);
    // How many units are done (on the medium, not merely handed over) at this moment.
    void Update(uint64_t done, double nowSeconds);

    // Whole seconds left, rounded up so that a run never shows 0 while work remains; -1 while
    // there is no rate yet (nothing completed, or no time passed since the start). nowSeconds may
    // lie after the last update: a pause longer than the window counts as a stall and lowers the
    // rate, so a stalled write shows more time left, not less.
    int SecondsLeft(double nowSeconds) const;
    // Units a second over the recent window; 0 while there is none yet.
    double Rate(double nowSeconds) const;

    uint64_t Done() const { return m_samples.empty() ? 0 : m_samples.back().done; }
    uint64_t Total() const { return m_total; }

  private:
    struct Sample {
        double t;
        uint64_t done;
    };
    double m_window;
    uint64_t m_total = 0;
    // Figures that showed progress; the latest one a window before the last stays as the anchor
    // the rate is measured from.
    std::deque<Sample> m_samples;
};

}  // namespace qv
