// quorvane-cli format as a user runs it: exit codes, refusals that write nothing, a good format.
#include <gtest/gtest.h>

#include "engine/device/device.h"
#include "testutil.h"

using namespace qvtest;

namespace {

struct Refusal {
    const char* name;
    uint64_t imageBytes;
    bool withTable;
    const char* args;
    int status;
    const char* says;
};

const Refusal kRefusals[] = {
    {"no volume", 1ull << 30, false, "", 2, "one VOLUME"},
    {"odd cluster size", 1ull << 30, false, "--cluster-size 3000", 2, "power of two"},
    {"cluster below a sector", 1ull << 30, false, "--cluster-size 512 --sector-size 4096", 2,
     "from one sector"},
    {"odd sector size", 1ull << 30, false, "--sector-size 1024", 2, "512 or 4096"},
    {"unknown option", 1ull << 30, false, "--fast", 2, "unknown option"},
    {"too many clusters", 200ull << 30, false, "--cluster-size 512", 1, "too large for FAT32"},
    {"label too long", 1ull << 30, false, "--label ABCDEFGHIJKL", 1, "at most 11 bytes"},
    {"whole drive with a table", 1ull << 30, true, "", 1, "holds a partition table"},
};

TEST(CliFormat, RefusesAndWritesNothing) {
    TempDir dir;
    for (const Refusal& r : kRefusals) {
        const std::string img = dir.File("r.img");
        MakeImage(img, r.imageBytes);
        if (r.withTable) {
            auto drive = qv::dev::OpenDriveDevice(img);
            qv::dev::DriveLayoutInformation l;
            l.PartitionCount = 4;
            l.PartitionEntry[0] = {1 << 20, 500 << 20, 2048, 1, qv::dev::kTypeFat32Lba, false, true, true};
            ASSERT_TRUE(drive->SetLayout(l));
        }
        // Large sparse images: nothing written means nothing allocated; smaller ones are compared whole.
        const bool sparse = r.imageBytes > (8ull << 30);
        const uint64_t before = sparse ? 0 : HashOutside(img, 0, 0);
        const std::string target = std::string(r.name) == "no volume" ? "" : img;
        const RunResult res = RunCommand(std::string(QV_CLI) + " format " + target + " " + r.args + " --yes");
        EXPECT_EQ(res.status, r.status) << r.name << "\n" << res.output;
        EXPECT_NE(res.output.find(r.says), std::string::npos) << r.name << "\n" << res.output;
        if (sparse) {
            EXPECT_EQ(std::filesystem::file_size(img), r.imageBytes);
            EXPECT_EQ(RunCommand("test $(stat -c %b " + img + ") -eq 0").status, 0) << r.name;
        } else {
            EXPECT_EQ(HashOutside(img, 0, 0), before) << r.name;
        }
    }
}

TEST(CliFormat, AsksBeforeWriting) {
    TempDir dir;
    const std::string img = dir.File("ask.img");
    MakeImage(img, 1ull << 30);
    // No terminal to ask on and no --yes: the answer is no.
    const RunResult res = RunCommand(std::string(QV_CLI) + " format " + img + " --quick < /dev/null");
    EXPECT_EQ(res.status, 1) << res.output;
    EXPECT_NE(res.output.find("Nothing was written"), std::string::npos);
    EXPECT_EQ(ReadBytes(img, 0, 512), std::vector<uint8_t>(512, 0));
}

TEST(CliFormat, FormatsWithTheChosenClusterSize) {
    TempDir dir;
    const std::string img = dir.File("ok.img");
    MakeImage(img, 4ull << 30);
    const RunResult res =
        RunCommand(std::string(QV_CLI) + " format " + img + " --cluster-size 65536 --label CLI --yes");
    ASSERT_EQ(res.status, 0) << res.output;
    EXPECT_NE(res.output.find("フォーマットが終了しました"), std::string::npos);
    const auto bs = ReadBytes(img, 0, 512);
    EXPECT_EQ(bs[0x0D], 128);
    const RunResult fsck = RunCommand("fsck.fat -n " + img);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

}  // namespace
