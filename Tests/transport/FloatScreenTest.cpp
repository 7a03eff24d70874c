// The float path screens NaN out of the limiter by its bit pattern, in every instruction set's reader. Against
// the sample-at-a-time reference, every NaN encoding (quiet, signalling, either sign, any payload), infinities,
// subnormals and far-out samples must give the same output bits, limited and bypassed.
#include "support/EffectHandle.h"
#include "support/HostBuffer.h"
#include "support/Reference.h"
#include "support/Signals.h"
#include "transport/InstructionSetCases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Plants one pattern every 97 samples and cycles through all twelve, so the set repeats every 1164
// samples. Besides NaNs it holds both infinities, two subnormals and negative zero. The signal is
// taken by value, so the caller's copy stays as it was.
std::vector<float> WithEveryNanEncoding(std::vector<float> signal)
{
    const std::uint32_t patterns[] = {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFF800001u, 0x7FBFFFFFu, 0xFFFFFFFFu,
                                      0x7F812345u, 0x7F800000u, 0xFF800000u, 0x00000001u, 0x807FFFFFu, 0x80000000u};
    for (std::size_t i = 0; i < signal.size(); i += 97)
        signal[i] = FromBits(patterns[(i / 97) % std::size(patterns)]);
    return signal;
}

TEST(FloatScreen, EveryNanEncodingAndSubnormalMatchesTheReference)
{
    constexpr std::size_t FRAMES = 40000;
    std::vector<float> left = WithEveryNanEncoding(Hostile(FRAMES, 11u));
    std::vector<float> right = WithEveryNanEncoding(Subnormals(FRAMES, 12u));
    // Gives the mostly subnormal right channel loud audio from frame 20000 to 27999, replacing the
    // patterns planted there.
    std::copy_n(Program(8000, 13u).begin(), 8000, right.begin() + 20000);
    // Counts run from 0 to 1500 and are reused in order when they run out; a zero count leaves
    // done where it is and the next call goes on.
    const std::vector<int> counts = RandomCounts(300, 1500, 0xF10A7u);

    for (InstructionSet isa : RunnableInstructionSets())
        for (bool interleaved : {true, false})
            for (bool inPlace : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << InstructionSetName(isa) << " " << (interleaved ? "interleaved" : "planar")
                             << (inPlace ? " in place" : ""));
                EffectHandle effect = MakeEffect(32, interleaved ? 1 : 0, 48000);
                SelectTransport(effect.get(), isa);
                reference::Effect model(32, 2, interleaved, 48000);
                HostBuffer input(4, 2, interleaved, FRAMES);
                input.Fill(left, right);
                // Copied before the first call, because an in-place run overwrites input and the
                // model must still read the original audio.
                HostBuffer modelInput = input;
                HostBuffer output(4, 2, interleaved, FRAMES, 0x5A);
                // Starts with the same fill as output, so a byte that neither side writes compares
                // equal.
                HostBuffer expected = output;

                std::size_t done = 0;
                for (std::size_t call = 0; done < FRAMES; ++call) {
                    // Decided by where the call starts: one starting at frame 31499 is bypassed to
                    // its end. Effect and model are switched before the same call, so they change
                    // over on the same frame.
                    if (done >= 30000 && done < 31500) { // bypassed for a stretch: NaN passes untouched there
                        ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, BYPASS_ON), RESULT_OK);
                        model.SetBypass(BYPASS_ON);
                    } else {
                        ASSERT_EQ(Set(effect.get(), PARAM_BYPASS, 0), RESULT_OK);
                        model.SetBypass(0);
                    }
                    const std::size_t n =
                        std::min<std::size_t>(static_cast<std::size_t>(counts[call % counts.size()]), FRAMES - done);
                    // In place, the effect writes over its own input buffer, and the model below
                    // does the same with its copy.
                    HostBuffer& out = inPlace ? input : output;
                    ASSERT_EQ(Process(input.At(done), out.At(done), effect.get(), static_cast<std::uint32_t>(n)),
                              RESULT_OK);
                    model.Process(modelInput.At(done), (inPlace ? modelInput : expected).At(done),
                                  static_cast<std::uint32_t>(n));
                    done += n;
                }
                const std::vector<std::uint8_t> got = (inPlace ? input : output).Bytes();
                const std::vector<std::uint8_t> want = (inPlace ? modelInput : expected).Bytes();
                ASSERT_EQ(got.size(), want.size());
                // Bytes are compared because floats would treat equal NaNs as different and the
                // two zeros as equal. For an interleaved buffer the reported offset divided by 8
                // is the frame: byte 800 is the left sample of frame 100.
                const auto mismatch = std::mismatch(got.begin(), got.end(), want.begin());
                EXPECT_TRUE(mismatch.first == got.end())
                    << "first differing byte at " << (mismatch.first - got.begin());
            }
}

} // namespace
