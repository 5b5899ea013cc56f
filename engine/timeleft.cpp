#include "engine/timeleft.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv {

void CTimeLeft::Start(uint64_t total, double nowSeconds) {
    m_total = total;
    m_samples.clear();
    m_samples.push_back({nowSeconds, 0});
}

void CTimeLeft::Update(uint64_t done, double nowSeconds) {
    if (m_samples.empty()) m_samples.push_back({nowSeconds, 0});
    // Only progress is a sample: a figure that stays (or goes back, a bar put back to 0 at the
    // end) tells nothing about the rate, and neither does a clock that goes back.
    if (done <= m_samples.back().done || nowSeconds < m_samples.back().t) return;
    m_samples.push_back({nowSeconds, done});
    // The latest sample a whole window before this one stays as the anchor.
    while (m_samples.size() > 2 && m_samples[1].t <= nowSeconds - m_window) m_samples.pop_front();
}

double CTimeLeft::Rate(double nowSeconds) const {
    if (m_samples.size() < 2) return 0;
    const Sample& anchor = m_samples.front();
    const Sample& last = m_samples.back();
    // Measured between figures, so that pieces completing in steps do not make the rate swing
    // with the moment it is read; only a pause longer than the window is taken for a stall.
    const double until = nowSeconds - last.t > m_window ? nowSeconds : last.t;
    const double seconds = until - anchor.t;
    if (seconds <= 0) return 0;
    return double(last.done - anchor.done) / seconds;
}

int CTimeLeft::SecondsLeft(double nowSeconds) const {
    const uint64_t done = Done();
    if (done >= m_total) return 0;
    const double rate = Rate(nowSeconds);
    if (rate <= 0) return -1;
    const double left = double(m_total - done) / rate;
    if (left >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return std::max(1, int(std::ceil(left)));
}

}  // namespace qv
