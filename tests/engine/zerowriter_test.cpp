// The size of the pieces of zeros the writer keeps in flight, from the rate the medium takes them.
#include "engine/device/zerowriter.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {

// What is in flight when Stop comes finishes first: on any drive that takes 4 MiB a second or
// more, that is under a second of writing, and pieces never leave dd's 16 MiB or drop under 1 MiB.
TEST(ZeroPieces, StopWithinASecondOfWriting) {
    const double mib = 1 << 20;
    struct Case {
        double rate;
        uint64_t pieceMiB;
    };
    const Case cases[] = {{0, 1},         {4 * mib, 1},    {20 * mib, 1},
                          {100 * mib, 6}, {256 * mib, 16}, {4096 * mib, 16}};
    for (const Case& c : cases) EXPECT_EQ(dev::ZeroPieceBytes(c.rate), c.pieceMiB << 20) << c.rate / mib;
    for (double rate = 4 * mib; rate < 8192 * mib; rate *= 1.3) {
        const double inFlight = double(dev::ZeroPieceBytes(rate)) * dev::kZeroPiecesInFlight;
        EXPECT_LE(inFlight / rate, 1.0) << rate / mib;
    }
}

}  // namespace
