// The offset sort and the processor-time difference.
#include "converter/cQuicksort.h"
#include "converter/cTimer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace
{

// Checks cQuicksort and cTimer against fixed inputs and expected results. Each SortCase row feeds
// the parameterised test, which sorts a copy of the row's values between two inclusive bounds and
// compares the whole vector, so elements outside the bounds are checked too. The large row takes
// its expected order from std::sort, independent of the code under test. Separate tests call
// median3, partition, swap and the timer directly.
struct SortCase
{
    // Ends the generated test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* m_Label;
    std::vector<int> m_Values;
    int m_Left;
    int m_Right;
    std::vector<int> m_Expected;
};

// 1024 region offsets: most entries empty, the rest sector multiples in scrambled order.
std::vector<int> RegionOffsets()
{
    std::vector<int> Offsets(1024, 0);
    for (int Index = 0; Index < 300; ++Index)
    {
        // Neither multiplier shares a factor with its modulus, so 300 different slots get 300
        // different multiples of 4096, from 2 * 4096 to 301 * 4096. Index 1 puts 121 * 4096 in
        // slot 397.
        Offsets[(Index * 397) % 1024] = ((Index * 7919) % 300 + 2) * 4096;
    }
    return Offsets;
}

std::vector<int> Sorted(std::vector<int> a_Values)
{
    std::sort(a_Values.begin(), a_Values.end());
    return a_Values;
}

class Quicksort : public testing::TestWithParam<SortCase>
{
};

TEST_P(Quicksort, SortsTheRangeOnly)
{
    std::vector<int> Values = GetParam().m_Values;
    cQuicksort Sorter;
    Sorter.quicksort(Values.data(), GetParam().m_Left, GetParam().m_Right);
    EXPECT_EQ(Values, GetParam().m_Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Quicksort,
    testing::Values(SortCase{"RegionOffsetsZerosFirst", RegionOffsets(), 0, 1023,
                             Sorted(RegionOffsets())},
                    SortCase{"LeftEqualsRight", {3, 2, 1}, 1, 1, {3, 2, 1}},
                    SortCase{"LeftAboveRight", {3, 2, 1}, 2, 0, {3, 2, 1}},
                    SortCase{"TwoElements", {9, 4}, 0, 1, {4, 9}},
                    SortCase{"AllEqual", {5, 5, 5, 5, 5}, 0, 4, {5, 5, 5, 5, 5}},
                    SortCase{"DescendingWithDuplicatesAndNegatives",
                             {9, 8, -7, 7, 6, 6, 5, -1, 0, 3},
                             0,
                             9,
                             {-7, -1, 0, 3, 5, 6, 6, 7, 8, 9}},
                    SortCase{"InnerRangeOnly", {9, 3, 2, 1, 0}, 1, 3, {9, 1, 2, 3, 0}}),
    [](const testing::TestParamInfo<SortCase>& a_Info) { return a_Info.param.m_Label; });

TEST(Quicksort, Median3ParksTheMedianAndPartitionUsesTheCentreValue)
{
    int Values[] = {5, 1, 9, 7, 3};
    cQuicksort Sorter;
    // The first, centre and last values are 5, 9 and 3. Their median 5 ends at index 3 and the 7
    // from there moves to the centre; the partition call below depends on this order.
    EXPECT_EQ(Sorter.median3(Values, 0, 4), 2);
    EXPECT_EQ(std::vector<int>(Values, Values + 5), (std::vector<int>{3, 1, 7, 5, 9}));
    // The pivot is 7, the value now at the centre; values equal to it go left.
    EXPECT_EQ(Sorter.partition(Values, 0, 4, 2), 3);
    EXPECT_EQ(std::vector<int>(Values, Values + 5), (std::vector<int>{3, 1, 5, 7, 9}));
}

TEST(Quicksort, SwapExchanges)
{
    int First = 1;
    int Second = -2;
    cQuicksort().swap(First, Second);
    EXPECT_EQ(First, -2);
    EXPECT_EQ(Second, 1);
}

TEST(Timer, DiffclockIsLaterMinusEarlierInSeconds)
{
    // A million ticks make one second here, and the sign is kept when the later value is the
    // smaller.
    struct
    {
        long m_Later;
        long m_Earlier;
        double m_Seconds;
    } const Cases[] = {{1500000, 0, 1.5}, {7, 7, 0.0}, {0, 1, -0.000001}};
    cTimer Timer;
    for (const auto& Case : Cases)
    {
        EXPECT_DOUBLE_EQ(Timer.diffclock(Case.m_Later, Case.m_Earlier), Case.m_Seconds)
            << Case.m_Later << " - " << Case.m_Earlier;
    }
}

} // namespace
