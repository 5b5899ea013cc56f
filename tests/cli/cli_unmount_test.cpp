// --unmount with umount2 (no system bus here): the write commands on a drive whose partitions are
// mounted refuse without it and write nothing, and unmount what their write meets with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testutil.h"

using namespace qvtest;

namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class CliUnmount : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!IsRoot()) GTEST_SKIP() << "loop devices and mounts need root";
        image = dir.File("drive.img");
        MakeImage(image, 64ull << 20);
        ASSERT_EQ(
            RunCommand("printf 'start=2048,size=30M,type=c\\nstart=63488,type=c\\n' | sfdisk -q " + image)
                .status,
            0);
        const RunResult r = RunCommand("losetup -f --show " + image);
        ASSERT_EQ(r.status, 0) << r.output;
        loop = r.output.substr(0, r.output.find('\n'));
        ASSERT_EQ(RunCommand("partx -u " + loop).status, 0);
        for (const char* p : {"p1", "p2"}) {
            ASSERT_EQ(RunCommand(std::string("mkfs.ext4 -q -F ") + loop + p).status, 0);
            const std::string where = dir.File(p);
            std::filesystem::create_directory(where);
            // Read-only: the mounts themselves must not change a byte the test compares.
            if (RunCommand("mount -o ro " + loop + p + " " + where).status != 0)
                GTEST_SKIP() << "cannot mount ext4";
            mounts.push_back(where);
        }
    }
    void TearDown() override {
        for (const std::string& m : mounts) umount2(m.c_str(), 0);
        if (!loop.empty()) RunCommand("partx -d " + loop + "; losetup -d " + loop);
    }
    // English texts whatever the machine's locale.
    RunResult Cli(const std::string& args) {
        return RunCommand("env -u LC_ALL -u LC_MESSAGES LANG=C.UTF-8 LANGUAGE=en " + std::string(QV_CLI) +
                          " " + args + " </dev/null");
    }
    bool Mounted(const std::string& where) { return RunCommand("mountpoint -q " + where).status == 0; }

    TempDir dir;
    std::string image, loop;
    std::vector<std::string> mounts;
};

TEST_F(CliUnmount, RefusesWithoutItAndUnmountsWithIt) {
    const uint64_t before = HashOutside(image, 0, 0);
    // Without --unmount: refused, naming what is mounted, and nothing unmounted or written.
    const RunResult res = Cli("init " + loop + " --yes");
    EXPECT_EQ(res.status, 1) << res.output;
    // The refusal as ever, then the way out.
    EXPECT_TRUE(Has(res.output, loop + "p1 is mounted on " + mounts[0])) << res.output;
    EXPECT_TRUE(Has(res.output, "\nVolumes are mounted: " + loop + "p1 on " + mounts[0] + ", " + loop +
                                    "p2 on " + mounts[1] + ". Pass --unmount to unmount them first.\n"))
        << res.output;
    EXPECT_TRUE(Mounted(mounts[0]) && Mounted(mounts[1]));
    EXPECT_EQ(HashOutside(image, 0, 0), before);

    // Deleting the second partition unmounts both (the table of a drive in use is never written).
    const RunResult del = Cli("delete " + loop + " --region 1 --unmount --yes");
    EXPECT_EQ(del.status, 0) << del.output;
    EXPECT_TRUE(Has(del.output, "Unmount " + loop + "p1 on " + mounts[0])) << del.output;
    EXPECT_TRUE(Has(del.output, "Unmounted ")) << del.output;
    EXPECT_FALSE(Mounted(mounts[0]) || Mounted(mounts[1]));
    EXPECT_EQ(RunCommand("sfdisk --dump " + image + " | grep -c start=").output, "1\n");
}

TEST_F(CliUnmount, FormatUnmountsOnlyItsVolume) {
    const RunResult res = Cli("format " + loop + "p2 --quick --yes --unmount");
    EXPECT_EQ(res.status, 0) << res.output;
    EXPECT_FALSE(Mounted(mounts[1]));
    EXPECT_TRUE(Mounted(mounts[0]));
    EXPECT_EQ(RunCommand("fsck.fat -n " + loop + "p2").status, 0);
}

TEST_F(CliUnmount, AVolumeInUseIsNamedAndNothingIsWritten) {
    const pid_t holder = fork();
    if (holder == 0) {
        if (chdir(mounts[1].c_str()) == 0) execlp("sleep", "sleep", "600", nullptr);
        _exit(1);
    }
    for (int i = 0; i < 500 && RunCommand("readlink /proc/" + std::to_string(holder) + "/cwd").output !=
                                   mounts[1] + "\n";
         ++i)
        usleep(10000);
    const uint64_t before = HashOutside(image, 0, 0);
    const RunResult res = Cli("format " + loop + "p2 --quick --yes --unmount");
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(res.status, 1) << res.output;
    EXPECT_TRUE(Has(res.output, loop + "p2 is in use by process " + std::to_string(holder) + " (sleep)"))
        << res.output;
    EXPECT_TRUE(Has(res.output, "Nothing was written.")) << res.output;
    EXPECT_TRUE(Mounted(mounts[1]));
    EXPECT_EQ(HashOutside(image, 0, 0), before);
}

}  // namespace
