// Level measurement and gain limiting, against values worked out by hand in single precision.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sound/gain.h"

namespace {

constexpr float kUnit = 1.0f / 32768.0f;

TEST(Level, PeakAndMeanOfABlock) {
    const struct {
        const char* name;
        std::vector<int16_t> samples;
        float peak;
        float mean;
    } cases[] = {
        {"zeros", {0, 0, 0, 0}, 0.0f, 0.0f},
        {"mixed signs", {100, -300, 0, 200}, 300 * kUnit, 150 * kUnit},
        {"most negative sample", {-32768, 0}, 1.0f, 16384 * kUnit},
        {"largest positive sample", {32767}, 32767 * kUnit, 32767 * kUnit},
        {"mean truncated by integer division", {1, 2}, 2 * kUnit, 1 * kUnit},
        {"half scale", {16384, -100}, 0.5f, 8242 * kUnit},
    };
    for (const auto& c : cases) {
        float peak = -1.0f, mean = -1.0f;
        EXPECT_EQ(
            detectTopandAverageAmplitude(c.samples.data(), int32_t(c.samples.size()), &peak, &mean),
            1)
            << c.name;
        EXPECT_EQ(peak, c.peak) << c.name;
        EXPECT_EQ(mean, c.mean) << c.name;
    }
}

TEST(Level, LongLoudBlockKeepsItsMean) {
    // 200000 full-scale samples sum past 32 bits.
    const std::vector<int16_t> loud(200000, -32768);
    float mean = 0.0f;
    ASSERT_EQ(detectTopandAverageAmplitude(loud.data(), int32_t(loud.size()), nullptr, &mean), 1);
    EXPECT_EQ(mean, 1.0f);
}

TEST(Level, NullOutputsAndEmptyBlocks) {
    const int16_t s[] = {5, -7};
    EXPECT_EQ(detectTopandAverageAmplitude(s, 2, nullptr, nullptr), 1);
    float peak = -1.0f;
    EXPECT_EQ(detectTopandAverageAmplitude(s, 2, &peak, nullptr), 1);
    EXPECT_EQ(peak, 7 * kUnit);

    float untouchedPeak = 0.25f, untouchedMean = 0.5f;
    EXPECT_EQ(detectTopandAverageAmplitude(s, 0, &untouchedPeak, &untouchedMean), 0);
    EXPECT_EQ(detectTopandAverageAmplitude(nullptr, 0, &untouchedPeak, &untouchedMean), 0);
    EXPECT_EQ(untouchedPeak, 0.25f);
    EXPECT_EQ(untouchedMean, 0.5f);
}

struct GainCase {
    const char* name;
    std::vector<int16_t> in;
    float gain;
    std::vector<int16_t> out;
};

void PrintTo(const GainCase& c, std::ostream* os) {
    *os << c.name;
}

class LimitedGain : public ::testing::TestWithParam<GainCase> {};

TEST_P(LimitedGain, ScalesInPlace) {
    const GainCase& c = GetParam();
    std::vector<int16_t> block = c.in;
    applyLimitedGain(block.data(), int32_t(block.size()), c.gain);
    EXPECT_EQ(block, c.out);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, LimitedGain,
    ::testing::Values(
        GainCase{"SilenceStaysSilent", {0, 0, 0, 0}, 2.0f, {0, 0, 0, 0}},
        // Peak 0.5 with 2.0 reaches full scale: the factor drops to 1.998.
        GainCase{"HalfScaleDoubledIsLimited",
                 {16384, -100, 1000, 0, -16384},
                 2.0f,
                 {32735, -199, 1998, 0, -32735}},
        GainCase{"HalfScaleByOneAndAHalf", {16384, -100}, 1.5f, {24576, -150}},
        // The limit brings the factor to about 0.999, inside the band that is left alone.
        GainCase{"FullScaleLeftAlone", {32767, -5, 100}, 2.0f, {32767, -5, 100}},
        GainCase{"MostNegativeIsFullScale", {-32768, 10}, 2.0f, {-32768, 10}},
        GainCase{"UnityLeftAlone", {100, -50, 7}, 1.0f, {100, -50, 7}},
        GainCase{"LowerBandEdgeLeftAlone", {100, -50, 7}, 0.98f, {100, -50, 7}},
        GainCase{"UpperBandEdgeLeftAlone", {100, -50, 7}, 1.02f, {100, -50, 7}},
        GainCase{"JustAboveTheBand", {100, -50, 7}, 1.021f, {102, -51, 7}},
        GainCase{"JustBelowTheBand", {100, -50, 7}, 0.97f, {97, -48, 6}},
        // 10 x 1.3f is 12.9999995 exactly but 13.0 in single precision.
        GainCase{"ProductInSinglePrecision", {10, -10}, 1.3f, {13, -13}},
        // 0.999 / peak in double, then held as a float: 12232, where a float division gives 12233.
        GainCase{"LimitDividedInDouble", {32093, 11993}, 2.0f, {32735, 12232}},
        GainCase{"QuietBlockTenfold", {100, -3000}, 10.0f, {1000, -30000}},
        GainCase{"LoudBlockTenfoldIsLimited", {4000, -1234}, 10.0f, {32735, -10098}},
        GainCase{"SmallestGainTruncatesTowardZero", {1, -1, 2, -5}, 0.2f, {0, 0, 0, -1}},
        GainCase{"ZeroGainMutes", {100, -100}, 0.0f, {0, 0}},
        GainCase{"NaNGainLeftAlone", {100, -100}, kNaN, {100, -100}},
        GainCase{"InfiniteGainLeftAlone", {100, -100}, kInf, {100, -100}},
        GainCase{"NegativeGainLeftAlone", {30000, -100}, -2.0f, {30000, -100}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LimitedGainBlocks, EmptyBlockIsHarmless) {
    int16_t guard = 1234;
    applyLimitedGain(&guard, 0, 2.0f);
    applyLimitedGain(&guard, 0, 0.5f);
    applyLimitedGain(nullptr, 0, 3.0f);
    EXPECT_EQ(guard, 1234);
}

TEST(LimitedGainBlocks, LoudestSampleDecidesForTheWholeBlock) {
    // The same quiet samples are doubled alone, but follow the limit set by a loud neighbour.
    std::vector<int16_t> quiet = {1000, -2000, 3000};
    applyLimitedGain(quiet.data(), 3, 2.0f);
    EXPECT_EQ(quiet, (std::vector<int16_t>{2000, -4000, 6000}));

    std::vector<int16_t> mixed = {1000, -2000, 3000, 20000};
    applyLimitedGain(mixed.data(), 4, 2.0f);
    // Factor 0.999 / (20000 / 32768) = 1.6367616 (as a float).
    EXPECT_EQ(mixed, (std::vector<int16_t>{1636, -3273, 4910, 32735}));
}

TEST(LimitedGainBlocks, LoudestSampleLandsJustBelowFullScale) {
    // Every peak with the largest gain: quiet blocks are scaled tenfold, loud ones end at
    // 0.999 of full scale (32735), and near-full-scale ones fall inside the band and stay.
    for (int32_t p = 1; p <= 32768; ++p) {
        std::vector<int16_t> block = {int16_t(std::min(p, 32767)), int16_t(-p), int16_t(p / 3)};
        applyLimitedGain(block.data(), 3, 10.0f);
        const int32_t expected = p <= 3273 ? 10 * p : p >= 32094 ? p : 32735;
        ASSERT_EQ(-int32_t(block[1]), expected) << "peak " << p;
        ASSERT_EQ(block[0], std::min(expected, 32767)) << "peak " << p;
    }
}

}  // namespace
