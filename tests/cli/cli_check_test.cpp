// quorvane-cli check as a user runs it: the question, one JSON object, refusals that write nothing,
// and a drive left as it was.
#include <gtest/gtest.h>

#include "testutil.h"

using namespace qvtest;

namespace {

TEST(CliCheck, ChecksAnImageAndPrintsOneObject) {
    TempDir dir;
    const std::string img = dir.File("stick.img"), state = "QUORVANE_STATE_DIR=" + dir.File("state") + " ";
    MakeImage(img, 64ull << 20, true);
    const uint64_t before = HashOutside(img, 0, 0);
    const std::string cli = state + QV_CLI;

    struct Case {
        const char* args;
        int status;
        const char* says;
    };
    const Case refusals[] = {
        {"", 2, "check takes one DRIVE"},
        {"--sector-size 1024 IMG", 2, "512 or 4096"},
        {"IMG --fast", 2, "unknown option"},
        // No terminal to ask on, and no --yes: nothing happens.
        {"IMG", 1, "Nothing was written."},
        {"/dev/null --yes", 1, "neither a block device nor a disk image file"},
    };
    for (const Case& c : refusals) {
        std::string args = c.args;
        if (const size_t at = args.find("IMG"); at != std::string::npos) args.replace(at, 3, img);
        const RunResult r = RunCommand(cli + " check " + args + " </dev/null");
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_EQ(HashOutside(img, 0, 0), before) << c.args;
    }

    // stdout holds the finding alone; the question and everything else go to stderr.
    const RunResult json = RunCommand("(" + cli + " check " + img + " --yes --json 2>/dev/null)");
    ASSERT_EQ(json.status, 0) << json.output;
    EXPECT_EQ(json.output.rfind("{\"verdict\": \"genuine\", \"kind\": \"none\", \"usable_bytes\": 67108864, "
                                "\"reported_bytes\": 67108864, \"seconds\": ",
                                0),
              0u)
        << json.output;
    EXPECT_EQ(std::count(json.output.begin(), json.output.end(), '\n'), 1);
    const RunResult text = RunCommand(cli + " check " + img + " --yes");
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("This drive holds what it reports: 0.1 GB."), std::string::npos)
        << text.output;
    EXPECT_EQ(HashOutside(img, 0, 0), before);
}

}  // namespace
