// A GPT disk, on an image and on a loop device whose partitions the kernel knows: the scan shows
// one region that takes nothing, every command but initialise refuses with every byte kept, and
// initialise leaves a plain MBR disk that no tool takes for GPT.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/letters.h"
#include "engine/partitionops.h"
#include "engine/physicaldisk.h"
#include "tests/engine/testutil.h"
#include "tests/partitions/layouts.h"

using namespace qvtest;

namespace {

#ifdef QV_CLI

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

RunResult Cli(const std::string& args) {
    return RunCommand(std::string(QV_CLI) + " " + args);
}

// A loop device of our own over an image, detached with its partitions at the end.
struct OwnLoop {
    std::string node;
    ~OwnLoop() {
        if (node.empty()) return;
        // The kernel keeps partitions given to it after the device is detached: drop them first,
        // so that whoever attaches the device next finds none.
        RunCommand("partx -d " + node);
        RunCommand("losetup -d " + node);
    }
};

TEST(GptDisk, TakesNothingUntilInitialisedAndThenNoToolSeesGpt) {
    for (const bool onLoop : {false, true}) {
        SCOPED_TRACE(onLoop ? "loop device" : "image");
        if (onLoop && !IsRoot()) GTEST_SKIP() << "loop devices need root";
        TempDir dir;
        const std::string image = dir.File("gpt.img"), copy = dir.File("copy.img");
        MakeImage(image, 512 * MiB, true);
        ASSERT_EQ(
            RunCommand("printf 'label: gpt\\nsize=100MiB\\nsize=100MiB\\n' | sfdisk -q " + image).status, 0);
        std::string drive = image, loop;
        OwnLoop own;
        if (onLoop) {
            const RunResult r = RunCommand("losetup -f --show " + image);
            ASSERT_EQ(r.status, 0) << r.output;
            drive = loop = own.node = r.output.substr(0, r.output.find('\n'));
            // The kernel here parses no table itself: give it the GPT's partitions as a desktop's
            // tools would, so that there is a partition node to refuse. A device used before may
            // still carry partitions of its last user.
            RunCommand("partx -d " + loop);
            ASSERT_EQ(RunCommand("partx -a " + loop).status, 0);
            ASSERT_TRUE(Exists(loop + "p1"));
            qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{loop});
        }

        RunResult r = Cli("scan " + drive + " --json");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '{'), 1) << r.output;
        EXPECT_NE(
            r.output.find("\"label\": \"GPT\", \"size\": 50, \"unallocated\": false, \"kind\": \"gpt\""),
            std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find(qv::kGptDriveText), std::string::npos) << r.output;

        RunCommand("sync");
        ASSERT_EQ(RunCommand("cp --sparse=always " + image + " " + copy).status, 0);
        std::vector<std::string> refused = {"create " + drive + " --region 0 --size 100 --quick --yes",
                                            "delete " + drive + " --region 0 --yes",
                                            "format " + drive + " --quick --yes"};
        if (onLoop) refused.push_back("format " + loop + "p1 --quick --yes");
        for (const std::string& command : refused) {
            SCOPED_TRACE(command);
            r = Cli(command);
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_NE(r.output.find(qv::kGptDriveText), std::string::npos) << r.output;
        }
        // The engine's own commands refuse too, whatever the caller asks for.
        qv::CPhysicalDisk disk;
        RecordingMessages messages;
        disk.SetMessageSink(&messages);
        ASSERT_FALSE(disk.OpenDrive(drive));
        EXPECT_EQ(disk.CreatePartition(0, 100), 1);
        EXPECT_EQ(disk.DeletePartition(0), 1);
        qv::dev::VolumeLocation gptPart;
        gptPart.drivePath = drive;
        gptPart.drive = qv::dev::DriveKeyOf(drive);
        gptPart.startBytes = MiB;
        gptPart.lengthBytes = 100 * MiB;
        gptPart.node = onLoop ? loop + "p1" : "";
        EXPECT_EQ(disk.FormatPartition(gptPart, "", 0, true, nullptr, nullptr), 1);
        for (const std::string& text : messages.Texts())
            EXPECT_NE(text.find(qv::kGptDriveText), std::string::npos) << text;
        RunCommand("sync");
        EXPECT_EQ(RunCommand("cmp " + image + " " + copy).status, 0);

        // Initialising converts the drive: no GPT header or array is left anywhere on it.
        r = Cli("init " + drive + " --yes");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(RunCommand("wipefs --noheadings --output TYPE " + drive).output, "dos\n");
        EXPECT_EQ(RunCommand("blkid -p -o value -s PTTYPE " + drive).output, "dos\n");
        r = RunCommand("sfdisk --dump " + drive);
        EXPECT_NE(r.output.find("label: dos"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("start="), std::string::npos) << r.output;
        if (onLoop) {
            EXPECT_FALSE(Exists(loop + "p1"));
        }
        // Only the table's sectors changed: the MBR and the GPT's at either end.
        RunCommand("sync");
        const uint64_t first = 34 * 512, last = 512 * MiB - 33 * 512;
        EXPECT_EQ(RunCommand("cmp -i " + std::to_string(first) + " -n " + std::to_string(last - first) + " " +
                             image + " " + copy)
                      .status,
                  0);
        r = Cli("create " + drive + " --region 0 --size 300 --quick --yes");
        EXPECT_EQ(r.status, 0) << r.output;
        qv::LetterTable::Instance().SetMachineDisks(std::nullopt);
    }
}

// Partitions of types the map does not manage (Linux, swap, an extended partition that holds
// nothing), on an image and on a loop device: the scan names each as what it is, and neither
// create nor delete touches them.
TEST(OtherTypes, ScanShowsThemAsThemselvesAndNoCommandTakesThem) {
    for (const bool onLoop : {false, true}) {
        SCOPED_TRACE(onLoop ? "loop device" : "image");
        if (onLoop && !IsRoot()) GTEST_SKIP() << "loop devices need root";
        TempDir dir;
        const std::string image = dir.File("others.img"), copy = dir.File("copy.img");
        MakeImage(image, 512 * MiB, true);
        ASSERT_EQ(RunCommand("printf 'start=2048, size=100MiB, type=83\\nsize=100MiB, type=82\\n"
                             "size=100MiB, type=5\\n' | sfdisk -q --no-reread --no-tell-kernel " +
                             image)
                      .status,
                  0);
        std::string drive = image;
        OwnLoop own;
        if (onLoop) {
            const RunResult r = RunCommand("losetup -f --show " + image);
            ASSERT_EQ(r.status, 0) << r.output;
            drive = own.node = r.output.substr(0, r.output.find('\n'));
            qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{drive});
        }
        RunResult r = Cli("scan " + drive + " --json");
        ASSERT_EQ(r.status, 0) << r.output;
        for (const char* want :
             {"\"label\": \"Linux\", \"size\": 10, \"unallocated\": false, \"kind\": \"other\"",
              "\"entry\": 0, \"type\": 131", "\"entry\": 1, \"type\": 130", "\"entry\": 2, \"type\": 5"})
            EXPECT_NE(r.output.find(want), std::string::npos) << want << "\n" << r.output;
        EXPECT_EQ(r.output.find("\"kind\": \"partition\""), std::string::npos) << r.output;

        RunCommand("sync");
        ASSERT_EQ(RunCommand("cp --sparse=always " + image + " " + copy).status, 0);
        for (int region = 0; region < 3; ++region) {
            for (const std::string& command :
                 {"create " + drive + " --region " + std::to_string(region) + " --size 50 --quick --yes",
                  "delete " + drive + " --region " + std::to_string(region) + " --yes"}) {
                SCOPED_TRACE(command);
                r = Cli(command);
                EXPECT_EQ(r.status, 1) << r.output;
            }
        }
        RunCommand("sync");
        EXPECT_EQ(RunCommand("cmp " + image + " " + copy).status, 0);
        qv::LetterTable::Instance().SetMachineDisks(std::nullopt);
    }
}

#endif

}  // namespace
