// The meter's two inner loops over four lanes of samples (a lane is one channel of one stream: a job's input left
// and right, output left and right), and their variants by name, one file per instruction set. Every variant
// gives exactly the bits of the plain one (Tests/host/MeterTest.cpp runs each against it): the same double and
// float operations in the same order, never contracted into fused multiply-adds.
#ifndef ORVO_HOST_METER_KERNELS_H
#define ORVO_HOST_METER_KERNELS_H

#include <cstddef>

namespace orvo::meter {

constexpr int LANES = 4;
constexpr int PEAK_TAPS = 12;
// The frames before a stretch that the true-peak interpolator reads.
constexpr int PEAK_HISTORY = PEAK_TAPS - 1;
// Frames whose interpolated points are skipped or computed together. A group's points read its frames and the
// PEAK_HISTORY before; the test for skipping takes the largest |x| of the group and the whole group before it
// (PEAK_GROUP > PEAK_HISTORY: a window that covers what the points read, found without reading a frame twice),
// or of the PEAK_HISTORY frames before the first group of a call.
constexpr int PEAK_GROUP = 16;
static_assert(PEAK_GROUP > PEAK_HISTORY);

// One second-order section, a0 = 1.
struct Biquad {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
};

// The K-weighting of one sample rate: the high shelf, then the high-pass whose numerator is 1, -2, 1 (its b
// coefficients are not used: the loop computes (w + w2) - (w1 + w1)).
struct KWeighting {
    Biquad shelf;
    Biquad highPass;
};

// Both stages in direct form I, per lane: the shelf's last two inputs (x1, x2) and outputs (y1, y2), which are
// the high-pass's inputs, the high-pass's last two outputs (w1, w2), and the sum of the squared output since the
// caller last cleared it.
struct alignas(32) WeightingState {
    double x1[LANES] = {};
    double x2[LANES] = {};
    double y1[LANES] = {};
    double y2[LANES] = {};
    double w1[LANES] = {};
    double w2[LANES] = {};
    double energy[LANES] = {};
};

// The interpolator. At 2x, phase p's point after input n is the sum over k of taps[p][k] * x[n - k], as two
// partial sums (even k, odd k) added at the end. At 4x the phases come in pairs whose taps are each other's
// reversed (3 and 0, 2 and 1), and each pair is computed folded: with s_k = x[n-k] + x[n-11+k] and
// d_k = x[n-k] - x[n-11+k] for k < 6, the pair's sum is S = sum over k of fold.sum[k] * s_k, its difference
// D = sum of fold.diff[k] * d_k (each as two partial sums), and the larger magnitude of its two points
// (|S| + |D|) / 2: a third fewer operations than the four phases one by one.
constexpr int FOLDED_TAPS = PEAK_TAPS / 2;
struct PeakFilter {
    int phases = 0; // 4, 2, or 0 (no oversampling: the sample peak alone)
    float taps[2][PEAK_TAPS] = {};
    struct Fold {
        float sum[FOLDED_TAPS] = {};
        float diff[FOLDED_TAPS] = {};
    } fold[2];
    // At least the largest sum of |taps[p][k]| over k: no point exceeds it times the largest |x| it reads.
    float bound = 0.0f;
};

// The largest magnitudes met so far per lane: of the samples, and of the interpolated points.
struct alignas(16) PeakState {
    float sample[LANES] = {};
    float over[LANES] = {};
};

// x holds n frames of LANES floats, with the PEAK_HISTORY frames before them readable at x[-PEAK_HISTORY * LANES].
using WeighFn = void (*)(const float* x, std::size_t n, const KWeighting& k, WeightingState& s);
// skip: leave out groups of points that cannot exceed what the lanes already reached (the figures are the same).
using PeakFn = void (*)(const float* x, std::size_t n, const PeakFilter& f, PeakState& s, bool skip);

// Both over the same frames: what weigh and then peak give, bit for bit. The AVX2 and AVX-512 variants weave the
// two into one pass.
using MeasureFn = void (*)(const float* x, std::size_t n, const KWeighting& k, WeightingState& w, const PeakFilter& f,
                           PeakState& p, bool skip);

// The two one after the other.
template <WeighFn WEIGH, PeakFn PEAK>
void WeighThenPeak(const float* x, std::size_t n, const KWeighting& k, WeightingState& w, const PeakFilter& f,
                   PeakState& p, bool skip)
{
    WEIGH(x, n, k, w);
    PEAK(x, n, f, p, skip);
}

struct Kernels {
    MeasureFn measure;
};

enum class InstructionSet { Plain, Sse2, Avx2, Avx512 };

void Weigh_c(const float* x, std::size_t n, const KWeighting& k, WeightingState& s);
void Peak_c(const float* x, std::size_t n, const PeakFilter& f, PeakState& s, bool skip);
#if defined(__SSE2__) || defined(_M_X64)
#define ORVO_METER_SSE2 1
// x86/Kernels_sse2.cpp
void Weigh_sse2(const float* x, std::size_t n, const KWeighting& k, WeightingState& s);
void Peak_sse2(const float* x, std::size_t n, const PeakFilter& f, PeakState& s, bool skip);
#else
#define ORVO_METER_SSE2 0
#endif
#if ORVO_METER_SSE2 && defined(__GNUC__)
#define ORVO_METER_AVX2 1
// x86/Kernels_avx2.cpp, compiled with a function attribute; only where the processor reports AVX2.
void Weigh_avx2(const float* x, std::size_t n, const KWeighting& k, WeightingState& s);
void Peak_avx2(const float* x, std::size_t n, const PeakFilter& f, PeakState& s, bool skip);
void Measure_avx2(const float* x, std::size_t n, const KWeighting& k, WeightingState& w, const PeakFilter& f,
                  PeakState& p, bool skip);
#else
#define ORVO_METER_AVX2 0
#endif
#if ORVO_METER_AVX2
#define ORVO_METER_AVX512 1
// x86/Kernels_avx512.cpp, the same way, where the processor reports AVX-512F; with Weigh_avx2 (the weighting's
// four doubles fill an AVX2 register).
void Peak_avx512(const float* x, std::size_t n, const PeakFilter& f, PeakState& s, bool skip);
void Measure_avx512(const float* x, std::size_t n, const KWeighting& k, WeightingState& w, const PeakFilter& f,
                    PeakState& p, bool skip);
#else
#define ORVO_METER_AVX512 0
#endif

bool CanRun(InstructionSet isa);
InstructionSet BestInstructionSet();
// The kernels of an instruction set this processor runs (CanRun), the plain ones otherwise.
Kernels KernelsFor(InstructionSet isa);

// The groups' test, written once for every variant: true when no point of a group can exceed the lane's peak,
// whose window (PEAK_GROUP) reaches at most `reach`. Below 2^-100 rounding of the bound is no longer
// relative, so such lanes are always computed; an all-zero reach gives zero points.
inline bool GroupCannotRise(float reach, float bound, float peak)
{
    return reach == 0.0f || (peak >= 0x1p-100f && reach * bound <= peak);
}

} // namespace orvo::meter

#endif
