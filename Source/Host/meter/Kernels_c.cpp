// The plain kernels: what every variant must give, bit for bit.
#include "meter/Kernels.h"

#include <algorithm>
#include <cmath>

namespace orvo::meter {

void Weigh_c(const float* x, std::size_t n, const KWeighting& k, WeightingState& s)
{
    const Biquad& p = k.shelf;
    const Biquad& h = k.highPass;
    for (int lane = 0; lane < LANES; ++lane) {
        double x1 = s.x1[lane], x2 = s.x2[lane], y1 = s.y1[lane], y2 = s.y2[lane], w1 = s.w1[lane], w2 = s.w2[lane];
        double energy = s.energy[lane];
        for (std::size_t i = 0; i < n; ++i) {
            const double in = static_cast<double>(x[i * LANES + static_cast<std::size_t>(lane)]);
            // The feedback term last, so that the loop-carried chain is one multiply and one subtraction.
            const double y = ((p.b0 * in + p.b1 * x1) + (p.b2 * x2 - p.a2 * y2)) - p.a1 * y1;
            const double w = (((y + y2) - (y1 + y1)) - h.a2 * w2) - h.a1 * w1;
            energy = energy + w * w;
            x2 = x1;
            x1 = in;
            y2 = y1;
            y1 = y;
            w2 = w1;
            w1 = w;
        }
        s.x1[lane] = x1;
        s.x2[lane] = x2;
        s.y1[lane] = y1;
        s.y2[lane] = y2;
        s.w1[lane] = w1;
        s.w2[lane] = w2;
        s.energy[lane] = energy;
    }
}

namespace {

float Larger(float v, float m)
{
    return v > m ? v : m; // NaN never wins, as with maxps(v, m)
}

} // namespace

void Peak_c(const float* x, std::size_t n, const PeakFilter& f, PeakState& s, bool skip)
{
    // The largest |x| per lane of the group before (at first: of the history).
    float before[LANES] = {};
    if (skip && f.phases != 0) {
        for (std::size_t lane = 0; lane < LANES; ++lane)
            for (std::ptrdiff_t i = -PEAK_HISTORY; i < 0; ++i)
                before[lane] = Larger(std::fabs(x[i * LANES + static_cast<std::ptrdiff_t>(lane)]), before[lane]);
    }
    for (std::size_t g = 0; g < n; g += PEAK_GROUP) {
        const std::size_t end = std::min(n, g + PEAK_GROUP);
        float group[LANES] = {};
        for (std::size_t lane = 0; lane < LANES; ++lane) {
            for (std::size_t i = g; i < end; ++i)
                group[lane] = Larger(std::fabs(x[i * LANES + lane]), group[lane]);
            s.sample[lane] = Larger(group[lane], s.sample[lane]);
        }
        if (f.phases == 0) continue;
        if (skip) {
            bool cannotRise = true;
            for (std::size_t lane = 0; lane < LANES; ++lane) {
                const float reach = Larger(group[lane], before[lane]);
                before[lane] = group[lane];
                cannotRise = cannotRise && GroupCannotRise(reach, f.bound, Larger(s.sample[lane], s.over[lane]));
            }
            if (cannotRise) continue;
        }
        for (std::size_t lane = 0; lane < LANES; ++lane) {
            float over = s.over[lane];
            for (std::size_t i = g; i < end; ++i) {
                const float* at = x + i * LANES + lane;
                if (f.phases == 4) {
                    float sums[FOLDED_TAPS];
                    float diffs[FOLDED_TAPS];
                    for (int k = 0; k < FOLDED_TAPS; ++k) {
                        sums[k] = at[-k * LANES] + at[-(PEAK_TAPS - 1 - k) * LANES];
                        diffs[k] = at[-k * LANES] - at[-(PEAK_TAPS - 1 - k) * LANES];
                    }
                    for (const PeakFilter::Fold& c : f.fold) {
                        float sumEven = c.sum[0] * sums[0];
                        float sumOdd = c.sum[1] * sums[1];
                        float diffEven = c.diff[0] * diffs[0];
                        float diffOdd = c.diff[1] * diffs[1];
                        for (int k = 2; k < FOLDED_TAPS; k += 2) {
                            sumEven = sumEven + c.sum[k] * sums[k];
                            sumOdd = sumOdd + c.sum[k + 1] * sums[k + 1];
                            diffEven = diffEven + c.diff[k] * diffs[k];
                            diffOdd = diffOdd + c.diff[k + 1] * diffs[k + 1];
                        }
                        const float pair = (std::fabs(sumEven + sumOdd) + std::fabs(diffEven + diffOdd)) * 0.5f;
                        over = Larger(pair, over);
                    }
                    continue;
                }
                for (const float* t : f.taps) {
                    float even = t[0] * at[0];
                    float odd = t[1] * at[-LANES];
                    for (int k = 2; k < PEAK_TAPS; k += 2) {
                        even = even + t[k] * at[-k * LANES];
                        odd = odd + t[k + 1] * at[-(k + 1) * LANES];
                    }
                    over = Larger(std::fabs(even + odd), over);
                }
            }
            s.over[lane] = over;
        }
    }
}

} // namespace orvo::meter
