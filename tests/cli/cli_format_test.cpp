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
    EXPECT_NE(res.output.find("Format complete"), std::string::npos);
    const auto bs = ReadBytes(img, 0, 512);
    EXPECT_EQ(bs[0x0D], 128);
    const RunResult fsck = RunCommand("fsck.fat -n " + img);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

}  // namespace

namespace {

// A drive letter follows whatever drives exist at that moment. The question must say what it is
// about to erase, and with --image a letter that is not on that file is refused unopened.
TEST(CliFormat, QuestionNamesTheVolumeAndALetterMustBelongToTheImage) {
    TempDir dir;
    const std::string img = dir.File("named.img");
    MakeImage(img, 600ull << 20);
    const std::string cli = QV_CLI;
    ASSERT_EQ(RunCommand(cli + " init " + img + " --yes").status, 0);
    ASSERT_EQ(RunCommand(cli + " create " + img + " --region 0 --size 300 --quick --yes").status, 0);
    // Another file system on the partition, with a label, as a user may have put there since.
    ASSERT_EQ(RunCommand("mkfs.ext4 -q -F -L OLDDATA -E offset=1048576 " + img + " 300M").status, 0);
    const uint64_t before = HashOutside(img, 0, 0);
    const std::string real = std::filesystem::canonical(img).string();

    // C: is always the volume that holds "/": never a volume of the image. Nothing is opened for
    // writing, and without --yes nothing could be written either.
    RunResult r = RunCommand(cli + " format C: --image " + img + " --quick < /dev/null");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("C: is not a volume of " + img + ": it lies on "), std::string::npos) << r.output;

    // The image's own letter: the question names the image, the partition, its start and size and
    // what it holds now. The letter comes from a scan, and other drives may come and go between
    // the two commands: a letter that moved is refused, and the scan is asked again.
    std::string question;
    for (int attempt = 0; attempt < 5 && question.empty(); ++attempt) {
        const RunResult scan = RunCommand(cli + " scan " + img + " --json");
        const size_t at = scan.output.find("\"label\": \"");
        ASSERT_NE(at, std::string::npos) << scan.output;
        const std::string letter = scan.output.substr(at + 10, 2);
        r = RunCommand(cli + " format " + letter + " --image " + img + " --quick < /dev/null");
        EXPECT_EQ(r.status, 1) << r.output;
        if (r.output.find("is not a volume of") == std::string::npos) question = r.output;
    }
    // The drive by its model, its path and its size.
    EXPECT_NE(question.find("as FAT32? It is partition 1 of Disk image (named.img) " + real + " (0.59 GB)" +
                            ", from byte 1048576 (1.0 MiB), 300.0 MiB long, and now holds ext4 \"OLDDATA\"."),
              std::string::npos)
        << question;
    EXPECT_NE(question.find("Nothing was written"), std::string::npos) << question;
    EXPECT_EQ(HashOutside(img, 0, 0), before);

    // A bare image, answered by --yes: the question is still shown, then the format runs.
    const std::string bare = dir.File("bare.img");
    MakeImage(bare, 300ull << 20);
    ASSERT_EQ(RunCommand("mkswap -q -L SWAPPED " + bare).status, 0);
    r = RunCommand(cli + " format " + bare + " --quick --yes");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Format " + bare + " as FAT32? It is the whole of Disk image (bare.img) " + bare +
                            " (0.29 GB), 300.0 MiB long, and now holds swap \"SWAPPED\"."),
              std::string::npos)
        << r.output;
}

}  // namespace

namespace {

// A partition node the kernel still has but the table no longer holds is not formatted: its
// entry's fields are what the boot sector is built from.
TEST(CliFormat, RefusesAPartitionNodeTheTableDoesNotHold) {
    if (!IsRoot()) GTEST_SKIP() << "loop devices need root";
    TempDir dir;
    const std::string img = dir.File("stale.img");
    MakeImage(img, 600ull << 20, true);
    const RunResult r = RunCommand("losetup -f --show " + img);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string loop = r.output.substr(0, r.output.find('\n'));
    RunCommand("partx -d " + loop);
    const std::string cli = QV_CLI;
    EXPECT_EQ(RunCommand(cli + " init " + loop + " --yes").status, 0);
    EXPECT_EQ(RunCommand("addpart " + loop + " 1 2048 614400").status, 0);
    RunCommand("sync");
    const uint64_t before = HashOutside(img, 0, 0);
    const RunResult f = RunCommand(cli + " format " + loop + "p1 --quick --yes");
    EXPECT_EQ(f.status, 1) << f.output;
    EXPECT_NE(f.output.find("is no longer a partition of " + loop), std::string::npos) << f.output;
    RunCommand("sync");
    EXPECT_EQ(HashOutside(img, 0, 0), before);
    RunCommand("delpart " + loop + " 1");
    RunCommand("losetup -d " + loop);
}

}  // namespace

namespace {

// --verbose says how the data area was cleared, as the target said it could be, and that the
// structures read back from the medium as they were written; without it, neither is said.
TEST(CliFormat, VerboseSaysHowTheDataAreaWasCleared) {
    struct Case {
        bool onLoop;
        const char* args;
        const char* says;
    };
    const Case cases[] = {
        {false, "--verbose", "holes punched in the image file"},
        {false, "--verbose --write-zeros", "zeros written with direct I/O"},
        {true, "--verbose", "the device's own write-zeroes"},
        {true, "--verbose --write-zeros", "the loop device's file flushed as they complete"},
        {false, "", ""},
    };
    TempDir dir;
    const std::string img = dir.File("verbose.img");
    MakeImage(img, 64ull << 20);
    for (const Case& c : cases) {
        if (c.onLoop && !IsRoot()) continue;
        std::string target = img;
        if (c.onLoop) {
            const RunResult r = RunCommand("losetup -f --show " + img);
            ASSERT_EQ(r.status, 0) << r.output;
            target = r.output.substr(0, r.output.find('\n'));
        }
        const RunResult r = RunCommand(std::string(QV_CLI) + " format " + target + " --yes " + c.args);
        if (c.onLoop) RunCommand("losetup -d " + target);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find("Format complete"), std::string::npos) << r.output;
        const bool verbose = *c.says != 0;
        EXPECT_EQ(r.output.find(std::string("Data area cleared from byte ")) != std::string::npos, verbose)
            << r.output;
        if (verbose) {
            EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
        }
        EXPECT_EQ(r.output.find("Read back from the medium as written: boot sector") != std::string::npos,
                  verbose)
            << r.output;
    }
}

}  // namespace
