// The partition commands on a real loop device (root only): the kernel must see each new table at
// once, every new partition must format clean, and a drive in use must refuse every change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "engine/device/device.h"
#include "engine/device/enumerate.h"
#include "engine/device/sysfs.h"
#include "engine/letters.h"
#include "tests/engine/testutil.h"
#include "tests/partitions/layouts.h"

using namespace qvtest;

namespace {

#ifdef QV_CLI

bool IsBlock(const std::string& node) {
    struct stat st {};
    return stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

class LoopPartitions : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!IsRoot()) GTEST_SKIP() << "loop devices need root";
        image = dir.File("loop.img");
        MakeImage(image, 1600 * MiB);
        const RunResult r = RunCommand("losetup -f --show " + image);
        ASSERT_EQ(r.status, 0) << r.output;
        loop = r.output.substr(0, r.output.find('\n'));
        qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{loop});
    }
    void TearDown() override {
        if (!mountPoint.empty()) {
            RunCommand("umount " + mountPoint);
            std::filesystem::remove(mountPoint);
        }
        // Partitions added to a loop device outlive its detach: drop ours for the next user.
        if (!loop.empty()) RunCommand("partx -d " + loop + "; losetup -d " + loop);
        qv::LetterTable::Instance().SetMachineDisks(std::nullopt);
    }
    RunResult Cli(const std::string& args) { return RunCommand(std::string(QV_CLI) + " " + args); }
    std::string Node(int n) const { return loop + "p" + std::to_string(n); }

    TempDir dir;
    std::string image, loop, mountPoint;
};

TEST_F(LoopPartitions, EachKindOfSlotIsSeenByTheKernelAndFormatsClean) {
    ASSERT_EQ(Cli("init " + loop + " --yes").status, 0);
    // Primary slots 0, 1 and 2, then the first logical drive, then a further one: the trailing
    // region is always the last, at index k after k partitions.
    const int nodes[] = {1, 2, 3, 5, 6};
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const RunResult r =
            Cli("create " + loop + " --region " + std::to_string(k) + " --size 260 --quick --yes");
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_TRUE(IsBlock(Node(nodes[k]))) << Node(nodes[k]);
        const RunResult fsck = RunCommand("fsck.fat -n " + Node(nodes[k]));
        EXPECT_EQ(fsck.status, 0) << fsck.output;
    }
    EXPECT_EQ(RunCommand("sfdisk --dump " + loop + " | grep -c start=").output, "6\n");
    EXPECT_NE(RunCommand("sfdisk --dump " + loop + " | grep p4").output.find("type=f"), std::string::npos);

    // The last partition goes, its node with it; the others stay.
    RunResult r = Cli("delete " + loop + " --region 3 --yes");
    EXPECT_EQ(r.status, 1);
    r = Cli("delete " + loop + " --region 4 --yes");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(IsBlock(Node(6)));
    for (int n : {1, 2, 3, 5}) EXPECT_TRUE(IsBlock(Node(n))) << n;
    EXPECT_EQ(RunCommand("fsck.fat -n " + Node(5)).status, 0);

    // Initialising removes every partition node.
    ASSERT_EQ(Cli("init " + loop + " --yes").status, 0);
    for (int n : {1, 2, 3, 5}) EXPECT_FALSE(IsBlock(Node(n))) << n;
}

TEST_F(LoopPartitions, DriveInUseRefusesEveryChangeAndKeepsEveryByte) {
    ASSERT_EQ(Cli("init " + loop + " --yes").status, 0);
    ASSERT_EQ(Cli("create " + loop + " --region 0 --size 300 --quick --yes").status, 0);
    char tmpl[] = "/tmp/qvmnt-XXXXXX";
    mountPoint = mkdtemp(tmpl);
    // Any mounted file system holds the drive; FAT where the kernel has it, else ext4 put on the
    // partition for the purpose.
    RunResult m = RunCommand("mount -o ro -t vfat " + Node(1) + " " + mountPoint);
    if (m.status != 0 && RunCommand("mkfs.ext4 -q -F " + Node(1)).status == 0)
        m = RunCommand("mount -o ro -t ext4 " + Node(1) + " " + mountPoint);
    if (m.status != 0) {
        std::filesystem::remove(mountPoint);
        mountPoint.clear();
        GTEST_SKIP() << "cannot mount a file system here: " << m.output;
    }
    RunCommand("sync");
    const std::string copy = dir.File("before.img");
    ASSERT_EQ(RunCommand("cp --sparse=always " + image + " " + copy).status, 0);
    for (const std::string& command : {"create " + loop + " --region 1 --size 300 --quick --yes",
                                       "delete " + loop + " --region 0 --yes", "init " + loop + " --yes"}) {
        SCOPED_TRACE(command);
        const RunResult r = Cli(command);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("is mounted"), std::string::npos) << r.output;
    }
    EXPECT_EQ(RunCommand("cmp " + image + " " + copy).status, 0);
    EXPECT_TRUE(IsBlock(Node(1)));
}

// The kernel's partitions of a loop device as "number start size" lines after a line feed, in the
// 512-byte units sysfs gives them, read from sysfs itself.
std::string KernelView(const std::string& loop) {
    const std::string name = loop.substr(5);
    return "\n" +
           RunCommand("cd /sys/block/" + name + " && for p in " + name + "p*; do [ -e $p/start ] && echo " +
                      "\"${p#" + name + "p} $(cat $p/start) $(cat $p/size)\"; done | sort -n")
               .output;
}

// A loop device of its own over an image, with the sector size asked for.
struct SizedLoop {
    std::string node;
    ~SizedLoop() {
        if (node.empty()) return;
        RunCommand("partx -d " + node + "; losetup -d " + node);
    }
};

// Once a logical drive is made, the kernel has a node for the extended partition too, as its own
// table parser makes one: the first two 512-byte sectors, or the first sector where sectors are
// larger (4 KiB on a 4Kn drive, where partx cannot add one). The same picture as partx gives, and
// when the only logical drive goes, the extended partition's node goes with it.
TEST(ExtendedPartitionNode, IsTheOneTheKernelsParserMakes) {
    if (!IsRoot()) GTEST_SKIP() << "loop devices need root";
    for (const uint32_t sectorBytes : {512u, 4096u}) {
        SCOPED_TRACE(sectorBytes);
        TempDir dir;
        const std::string image = dir.File("extended.img");
        MakeImage(image, 1200 * MiB);
        SizedLoop own;
        RunResult r = RunCommand("losetup -b " + std::to_string(sectorBytes) + " -f --show " + image);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string loop = own.node = r.output.substr(0, r.output.find('\n'));
        const auto cli = [](const std::string& args) { return RunCommand(std::string(QV_CLI) + " " + args); };
        ASSERT_EQ(cli("init " + loop + " --yes").status, 0);
        // Three primaries, then the first logical drive in a new extended partition.
        for (int k = 0; k < 4; ++k) {
            r = cli("create " + loop + " --region " + std::to_string(k) + " --size 270 --quick --yes");
            ASSERT_EQ(r.status, 0) << r.output;
        }
        r = RunCommand("sfdisk --dump " + loop +
                       " | sed -n 's/.*p4 : start= *\\([0-9]*\\),.*type=f.*/\\1/p'");
        ASSERT_FALSE(r.output.empty()) << RunCommand("sfdisk --dump " + loop).output;
        const uint64_t extendedSector = std::stoull(r.output) * sectorBytes / 512;
        const std::string view = KernelView(loop);
        EXPECT_NE(view.find("\n4 " + std::to_string(extendedSector) + (sectorBytes == 512 ? " 2\n" : " 8\n")),
                  std::string::npos)
            << view;
        for (int n : {1, 2, 3, 5})
            EXPECT_NE(view.find("\n" + std::to_string(n) + " "), std::string::npos) << n;
        if (sectorBytes == 512) {
            RunCommand("partx -d " + loop);
            ASSERT_EQ(RunCommand("partx -a " + loop).status, 0);
            EXPECT_EQ(KernelView(loop), view);
        }
        r = cli("delete " + loop + " --region 3 --yes");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(IsBlock(loop + "p4"));
        EXPECT_FALSE(IsBlock(loop + "p5"));
        for (int n : {1, 2, 3}) EXPECT_TRUE(IsBlock(loop + "p" + std::to_string(n))) << n;
    }
}

#endif

TEST(DriveList, ListsLoopDevicesAndImagesSideBySide) {
    if (!IsRoot()) GTEST_SKIP() << "loop devices need root";
    TempDir dir;
    const std::string image = dir.File("listed.img");
    MakeImage(image, 64 * MiB);
    const RunResult r = RunCommand("losetup -f --show " + image);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string loop = r.output.substr(0, r.output.find('\n'));
    const auto listed = qv::dev::EnumeratePhysicalDrives({image});
    RunCommand("losetup -d " + loop);
    ASSERT_TRUE(listed.ok()) << listed.error().Message();
    std::vector<std::string> models, ids;
    for (const qv::dev::DriveListing& d : *listed) {
        models.push_back(d.model);
        ids.push_back(d.path);
    }
    const auto at = std::find(ids.begin(), ids.end(), loop);
    ASSERT_NE(at, ids.end());
    EXPECT_EQ(models[size_t(at - ids.begin())], "Loop device (listed.img)");
    EXPECT_EQ(ids.back(), image);
    EXPECT_EQ(models.back(), "Disk image (listed.img)");
    for (const std::string& id : ids) {
        const std::string name = qv::dev::BlockName(id);
        if (!name.empty()) {
            EXPECT_EQ(qv::dev::BlockAttribute(name, "partition"), "") << "a partition listed: " << id;
        }
    }

    const auto missing = qv::dev::EnumeratePhysicalDrives({dir.File("missing.img")});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Message(), "Unable to open " + dir.File("missing.img"));
}

}  // namespace
