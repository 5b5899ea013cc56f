// --no-act: each write command does its checks, says which table entries, sectors and volume it
// would write, and leaves every byte of the drive as it was.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "testutil.h"

using namespace qvtest;

namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// English texts whatever the machine's locale.
RunResult Cli(const std::string& args) {
    // LC_ALL and LC_MESSAGES are removed because either would win over LANG and LANGUAGE; stdin
    // from /dev/null leaves no terminal, so nothing can be answered at a prompt.
    return RunCommand("env -u LC_ALL -u LC_MESSAGES LANG=C.UTF-8 LANGUAGE=en " + std::string(QV_CLI) + " " +
                      args + " </dev/null");
}

// The drive gets a 300 MiB FAT32 partition at region 0, and the bare image gets ext4, so the full
// format has old signatures to clear.
TEST(CliDryRun, EveryWriteCommandSaysWhatItWouldWriteAndWritesNothing) {
    TempDir dir;
    const std::string img = dir.File("drive.img"), bare = dir.File("bare.img");
    MakeImage(img, 600ull << 20);
    ASSERT_EQ(Cli("init " + img + " --yes").status, 0);
    ASSERT_EQ(Cli("create " + img + " --region 0 --size 300 --quick --yes").status, 0);
    MakeImage(bare, 300ull << 20);
    ASSERT_EQ(RunCommand("mkfs.ext4 -q -F " + bare).status, 0);

    struct Case {
        const char* name;
        std::string target, args;
        std::vector<std::string> says;
    };
    // Partition 1 spans 1 to 301 MiB, so region 1 starts at 301 × 1048576 = 315621376, and 260 MiB
    // more ends at 561 MiB = 588251136. The bare image's 300 MiB is 614400 sectors of 512 bytes.
    const Case cases[] = {
        {"create",
         img,
         "create " + img + " --region 1 --size 260 --quick --no-act",
         {"add partition 2 (FAT32) from byte 315621376 to byte 588251136",
          "write sector 0: the partition table (MBR)", "then a quick format of the new partition as FAT32"}},
        {"delete",
         img,
         "delete " + img + " --region 0 --no-act",
         {"remove partition 1 (FAT32) from byte 1048576"}},
        {"init",
         img,
         "init " + img + " --no-act",
         {"remove partition 1 (FAT32)", "write sector 0: the partition table"}},
        {"full format",
         bare,
         "format " + bare + " --no-act",
         {"FAT32 of 614400 sectors of 512 bytes", "clear the signatures of what the volume holds now (ext4)",
          "write sectors 0 to 31: the reserved area (boot sector 0, FSInfo 1, backup boot sector 6)",
          ": FAT 2", ": the root directory (cluster 2)", "clear sectors "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The image is hashed before and after each dry run, so any byte the command wrote would
        // change the hash.
        const uint64_t before = HashOutside(c.target, 0, 0);
        const RunResult r = Cli(c.args);
        EXPECT_EQ(r.status, 0) << r.output;
        for (const std::string& s : c.says) EXPECT_TRUE(Has(r.output, s)) << s << "\n" << r.output;
        EXPECT_TRUE(Has(r.output, "Nothing was written (--no-act).")) << r.output;
        EXPECT_EQ(HashOutside(c.target, 0, 0), before);
    }

    // What the dry run said is what the command does.
    ASSERT_EQ(Cli("create " + img + " --region 1 --size 260 --quick --yes").status, 0);
    // The real create must put the partition where the dry run said: 301 MiB is sector 616448, 260
    // MiB is 532480 sectors, and type c is FAT32 with LBA.
    EXPECT_TRUE(
        Has(RunCommand("sfdisk --dump " + img).output, "start=      616448, size=      532480, type=c"))
        << RunCommand("sfdisk --dump " + img).output;
}

TEST(CliDryRun, ARefusalIsTheRealRunsAndNothingIsUnmounted) {
    if (!IsRoot()) GTEST_SKIP() << "loop devices and mounts need root";
    TempDir dir;
    const std::string img = dir.File("drive.img");
    MakeImage(img, 64ull << 20);
    // A single 30 MiB type c partition from sector 2048 (1 MiB) gives the loop device a partition
    // to mount and to delete.
    ASSERT_EQ(RunCommand("printf 'start=2048,size=30M,type=c\\n' | sfdisk -q " + img).status, 0);
    const RunResult r = RunCommand("losetup -f --show " + img);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string loop = r.output.substr(0, r.output.find('\n'));
    // Let go however the test ends: a loop device left over would be another drive for every
    // later test.
    struct Detach {
        std::string loop, where;
        // The steps run in order: unmount, then remove the partition nodes, then detach the loop
        // device. They also run when an ASSERT returns early.
        ~Detach() {
            umount2(where.c_str(), 0);
            RunCommand("partx -d " + loop + "; losetup -d " + loop);
        }
    } detach{loop, dir.File("mnt")};
    // This asks the kernel to create the loopNp1 node that mkfs and mount use below.
    ASSERT_EQ(RunCommand("partx -u " + loop).status, 0);
    const std::string where = dir.File("mnt");
    std::filesystem::create_directory(where);
    ASSERT_EQ(RunCommand("mkfs.ext4 -q -F " + loop + "p1 && mount -o ro " + loop + "p1 " + where).status, 0);
    const uint64_t before = HashOutside(img, 0, 0);

    // --no-act only reports the unmount and does not do it. The partition is therefore still
    // mounted, and the delete is refused with status 1, as the real command would refuse.
    const RunResult res = Cli("delete " + loop + " --region 0 --unmount --no-act");
    EXPECT_EQ(res.status, 1) << res.output;
    EXPECT_TRUE(Has(res.output, "Would unmount " + loop + "p1 on " + where + " first.")) << res.output;
    EXPECT_TRUE(Has(res.output, loop + "p1 is mounted on " + where)) << res.output;
    // Status 0 means the directory is still a mount point, so the dry run unmounted nothing.
    EXPECT_EQ(RunCommand("mountpoint -q " + where).status, 0);
    umount2(where.c_str(), 0);
    EXPECT_EQ(HashOutside(img, 0, 0), before);
}

}  // namespace
