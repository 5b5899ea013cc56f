// quorvane-cli format ended by signals at chosen points of its writes, over an ext4 volume on an
// image and on a loop device: whatever the moment, the volume holds at most one file system that
// blkid recognises, and a signal that can be caught lets the file system be finished.
#include <gtest/gtest.h>

#include <memory>

#include "testutil.h"

using namespace qvtest;

namespace {

// Where the signal comes: strace's fault injection delivers it on entry to the Nth call of a
// system call, the call itself going ahead unless the signal kills. In a format of an ext4 volume
// the first fdatasync flushes the erased ext4 magic; pwrite64 1-6 are the boot sector, its backup,
// FSInfo, the first sector of each FAT and the root directory (the rest of each FAT is zeroed by
// fallocate 1 and 2); fallocate 3 on clears the data area in pieces, and with --write-zeros
// io_submit sends its pieces.
struct KillCase {
    const char* name;
    const char* at;
    const char* signal;
    const char* args;
    int status;           // the exit status; 0 where the signal kills
    const char* outcome;  // the last line of the output
};

const char kComplete[] = "Format complete";
const char kStopped[] = "Format complete (the clearing of the data area was stopped)";

const KillCase kKills[] = {
    {"killed with the old magic erased but not flushed", "fdatasync:when=1", "SIGKILL", "--quick", 0, ""},
    {"killed before the boot sector", "pwrite64:when=1", "SIGKILL", "--quick", 0, ""},
    {"killed before the FATs", "pwrite64:when=4", "SIGKILL", "--quick", 0, ""},
    {"killed before the root directory", "pwrite64:when=6", "SIGKILL", "", 0, ""},
    {"killed during the clearing", "fallocate:when=4", "SIGKILL", "", 0, ""},
    {"terminated before the boot sector", "pwrite64:when=1", "SIGTERM", "--quick", 143, kComplete},
    {"hung up inside the FATs", "pwrite64:when=4", "SIGHUP", "", 129, kStopped},
    {"interrupted during the clearing", "fallocate:when=4", "SIGINT", "", 130, kStopped},
    {"terminated during written zeros", "io_submit:when=2", "SIGTERM", "--write-zeros", 143, kStopped},
};

std::string LastLine(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

TEST(CliSignals, AKilledFormatLeavesAtMostOneFileSystem) {
    if (RunCommand("command -v strace").status != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    const std::string img = dir.File("ext4.img");
    MakeImage(img, 64ull << 20);
    for (const bool onLoop : {false, true}) {
        SCOPED_TRACE(onLoop ? "loop device" : "image file");
        if (onLoop && !IsRoot()) continue;
        std::string target = img, loop;
        if (onLoop) {
            const RunResult r = RunCommand("losetup -f --show " + img);
            ASSERT_EQ(r.status, 0) << r.output;
            loop = target = r.output.substr(0, r.output.find('\n'));
        }
        for (const KillCase& c : kKills) {
            ASSERT_EQ(RunCommand("mkfs.ext4 -q -F " + target).status, 0) << c.name;
            const std::string call = std::string(c.at).substr(0, std::string(c.at).find(':'));
            const RunResult r =
                // The leak checker cannot stop a traced process's threads and fails the exit.
                RunCommand("ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -qq -o /dev/null -e trace=" +
                           call + " -e inject=" + c.at + ":signal=" + c.signal + " " + QV_CLI + " format " +
                           target + " --yes " + c.args);
            const RunResult blkid = RunCommand("blkid -p -o export " + target);
            EXPECT_EQ(blkid.output.find("ambivalent"), std::string::npos) << c.name << "\n" << blkid.output;
            size_t types = 0;
            for (size_t at = blkid.output.find("\nTYPE="); at != std::string::npos;
                 at = blkid.output.find("\nTYPE=", at + 1))
                ++types;
            if (blkid.output.rfind("TYPE=", 0) == 0) ++types;
            EXPECT_LE(types, 1u) << c.name << "\n" << blkid.output;
            if (c.status == 0) continue;
            // Caught, the signal stops only the clearing: the file system is complete.
            EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.output;
            EXPECT_EQ(LastLine(r.output), c.outcome) << c.name << "\n" << r.output;
            EXPECT_NE(blkid.output.find("TYPE=vfat"), std::string::npos) << c.name << "\n" << blkid.output;
            const RunResult fsck = RunCommand("fsck.fat -n " + target);
            EXPECT_EQ(fsck.status, 0) << c.name << "\n" << fsck.output;
        }
        if (onLoop) RunCommand("losetup -d " + loop);
    }
}

}  // namespace
