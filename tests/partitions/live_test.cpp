// The commands on drives that live in a running system (root only): image files behind loop
// devices that are in use, partition nodes that another process holds, two commands at once, and
// a create that was stopped between its table write and the kernel update. Every refusal leaves
// every byte of the drive as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "engine/device/error.h"
#include "engine/letters.h"
#include "engine/physicaldisk.h"
#include "tests/engine/faultdevice.h"
#include "tests/engine/testutil.h"
#include "tests/partitions/layouts.h"

using namespace qvtest;
namespace dev = qv::dev;

namespace {

#ifdef QV_CLI

bool IsBlock(const std::string& node) {
    struct stat st {};
    return stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

std::string FirstLine(const std::string& s) {
    return s.substr(0, s.find('\n'));
}

// The partitions of a drive as sfdisk reads them: their sizes in sectors, in table order.
std::vector<uint64_t> PartitionSizes(const std::string& drive) {
    std::vector<uint64_t> sizes;
    const std::string dump = RunCommand("sfdisk --dump " + drive + " | grep start=").output;
    for (size_t at = dump.find("size="); at != std::string::npos; at = dump.find("size=", at + 1))
        sizes.push_back(std::strtoull(dump.c_str() + at + 5, nullptr, 10));
    return sizes;
}

bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class StderrMessages : public qv::MessageSink {
  public:
    void ShowMessage(qv::MsgIcon, const std::string& text) override { std::cerr << text << std::endl; }
    bool AskOkCancel(const std::string&) override { return true; }
};

// Image files, loop devices, mounts and child processes that a test sets up, all undone at its end.
class Live : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!IsRoot()) GTEST_SKIP() << "loop devices and mounts need root";
    }
    void TearDown() override {
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (exclusiveFd >= 0) close(exclusiveFd);
        for (auto m = mounts.rbegin(); m != mounts.rend(); ++m) {
            RunCommand("umount " + *m);
            std::filesystem::remove(*m);
        }
        // A loop device keeps partitions that were added to it after it is detached: drop ours, so
        // that the next user of the device starts clean.
        for (auto l = loops.rbegin(); l != loops.rend(); ++l)
            RunCommand("partx -d " + *l + "; losetup -d " + *l);
    }
    RunResult Cli(const std::string& args) { return RunCommand(std::string(QV_CLI) + " " + args); }
    // A loop device of our own; every other one on the machine belongs to someone else.
    std::string Loop(const std::string& args) {
        const RunResult r = RunCommand("losetup -f --show " + args);
        if (r.status != 0) return {};
        loops.push_back(FirstLine(r.output));
        return loops.back();
    }
    std::string MountPoint() {
        char tmpl[] = "/tmp/qvmnt-XXXXXX";
        return mkdtemp(tmpl);
    }
    // A read-only ext4 mount: nothing the mount does may change a byte the test compares.
    bool MountExt4(const std::string& node, std::string* where) {
        if (RunCommand("mkfs.ext4 -q -F " + node).status != 0) return false;
        *where = MountPoint();
        if (RunCommand("mount -o ro -t ext4 " + node + " " + *where).status != 0) {
            std::filesystem::remove(*where);
            return false;
        }
        mounts.push_back(*where);
        return true;
    }
    bool Unmount(const std::string& where) {
        if (RunCommand("umount " + where).status != 0) return false;
        mounts.erase(std::find(mounts.begin(), mounts.end(), where));
        std::filesystem::remove(where);
        return true;
    }
    // A child that holds a node open, as udev, blkid or `exec 3<>node` do; its name is "sleep".
    pid_t HoldOpen(const std::string& node) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (open(node.c_str(), O_RDWR) < 0) _exit(1);
            execlp("sleep", "sleep", "600", nullptr);
            _exit(1);
        }
        children.push_back(pid);
        WaitFor([&] { return RunCommand("cat /proc/" + std::to_string(pid) + "/comm").output == "sleep\n"; });
        return pid;
    }
    // A child that keeps a node mapped but has no descriptor of it: a user no look at /proc/*/fd
    // finds, as a process in another PID namespace would be.
    pid_t HoldMapped(const std::string& node) {
        const std::string ready = dir.File("mapped");
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(node.c_str(), O_RDONLY);
            if (fd < 0 || mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) _exit(1);
            close(fd);
            close(open(ready.c_str(), O_CREAT | O_WRONLY, 0644));
            for (;;) pause();
        }
        children.push_back(pid);
        WaitFor([&] { return std::filesystem::exists(ready); });
        return pid;
    }
    void Release(pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        children.erase(std::find(children.begin(), children.end(), pid));
    }

    TempDir dir;
    std::vector<std::string> loops, mounts;
    std::vector<pid_t> children;
    int exclusiveFd = -1;
};

// --- Image files behind loop devices -------------------------------------------------------

constexpr uint64_t kP1Start = MiB, kPartBytes = 100 * MiB, kP2Start = kP1Start + kPartBytes;

// A 500 MiB image with two 100 MiB FAT32 partitions and room for a third after them.
void MakeTwoPartitionImage(const std::string& image) {
    MakeImage(image, 500 * MiB);
    RunCommand(
        "printf 'start=2048, size=204800, type=c\\nstart=206848, size=204800, type=c\\n' | sfdisk -q " +
        image);
}

class LoopOverImage : public Live {
  protected:
    // The ways a user may name the same image file.
    struct Way {
        const char* name;
        std::string path;
    };
    std::vector<Way> Ways(const std::string& image) {
        std::filesystem::create_symlink(image, dir.File("symlink.img"));
        std::filesystem::create_hard_link(image, dir.File("hardlink.img"));
        std::vector<Way> ways = {
            {"path", image}, {"symlink", dir.File("symlink.img")}, {"hard link", dir.File("hardlink.img")}};
        const std::string bound = MountPoint();
        if (RunCommand("mount --bind " + dir.File("") + " " + bound).status == 0) {
            mounts.push_back(bound);
            ways.push_back({"bind mount", bound + "/" + std::filesystem::path(image).filename().string()});
        } else {
            std::filesystem::remove(bound);
        }
        return ways;
    }
    // Formats a partition of an image through its drive letter, in this process, whose letter table
    // knows no drive but the image. (A letter that one run of the command line printed may name
    // another drive's volume in the next run, when drives came or went meanwhile.)
    RunResult FormatThroughLetter(const std::string& image, int entry, uint64_t start) {
        qv::LetterTable& letters = qv::LetterTable::Instance();
        letters.SetMachineDisks(std::vector<std::string>{});
        letters.RegisterImage(image);
        qv::dev::VolumeLocation volume;
        for (const qv::LetteredVolume& v : letters.Volumes())
            if (v.where.drivePath == std::filesystem::canonical(image).string() &&
                v.where.startBytes == start)
                volume = v.where;
        RecordingMessages messages;
        qv::CPhysicalDisk disk;
        disk.SetMessageSink(&messages);
        RunResult r;
        if (volume.Known() && !disk.OpenDrive(image))
            r.status = disk.FormatPartition(volume, "", entry, true, nullptr, nullptr);
        for (const std::string& text : messages.Texts()) r.output += text + "\n";
        letters.SetMachineDisks(std::nullopt);
        return r;
    }
    // Every write command against the image, each refused with the loop device and its user named
    // and nothing written.
    void ExpectEveryWriteRefused(const std::string& image, bool partitioned, const std::string& loop,
                                 const std::string& use) {
        const uint64_t before = HashOutside(image, 0, 0);
        const auto expectRefused = [&](const RunResult& r) {
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_NE(r.output.find("loop device " + loop + " over "), std::string::npos) << r.output;
            EXPECT_NE(r.output.find(use), std::string::npos) << r.output;
            EXPECT_EQ(HashOutside(image, 0, 0), before);
        };
        for (const Way& way : Ways(image)) {
            SCOPED_TRACE(way.name);
            std::vector<std::string> commands = {"init " + way.path + " --yes"};
            if (partitioned) {
                SCOPED_TRACE("format of the first partition through its letter");
                expectRefused(FormatThroughLetter(way.path, 0, kP1Start));
                commands.push_back("create " + way.path + " --region 2 --size 260 --quick --yes");
                commands.push_back("delete " + way.path + " --region 1 --yes");
            } else {
                commands.push_back("format " + way.path + " --quick --yes");
                commands.push_back("format " + way.path + " --yes");
                commands.push_back("delete " + way.path + " --region 0 --yes");
            }
            for (const std::string& command : commands) {
                SCOPED_TRACE(command);
                expectRefused(Cli(command));
            }
        }
    }
};

TEST_F(LoopOverImage, AFileSystemMountedThroughItRefusesEveryWrite) {
    const std::string image = dir.File("bare.img");
    MakeImage(image, 400 * MiB);
    ASSERT_EQ(RunCommand("mkfs.ext4 -q -F " + image).status, 0);
    const std::string loop = Loop(image);
    ASSERT_FALSE(loop.empty());
    std::string where;
    if (RunCommand("mount -o ro -t ext4 " + loop + " " + (where = MountPoint())).status != 0)
        GTEST_SKIP() << "cannot mount ext4 here";
    mounts.push_back(where);
    ExpectEveryWriteRefused(image, false, loop, loop + " is mounted on " + where);
}

TEST_F(LoopOverImage, AMountedPartitionOfItRefusesEveryWrite) {
    const std::string image = dir.File("parted.img");
    MakeTwoPartitionImage(image);
    const std::string loop = Loop(image);
    ASSERT_FALSE(loop.empty());
    // partx tells the kernel of the partitions (and drops any a previous user of the device left),
    // as losetup -P does where the kernel reads MBRs itself.
    ASSERT_EQ(RunCommand("partx -u " + loop).status, 0);
    ASSERT_TRUE(IsBlock(loop + "p1"));
    std::string where;
    if (!MountExt4(loop + "p1", &where)) GTEST_SKIP() << "cannot mount ext4 here";
    ExpectEveryWriteRefused(image, true, loop, loop + "p1 is mounted on " + where);
}

TEST_F(LoopOverImage, AnExclusiveHolderOfItRefusesEveryWrite) {
    const std::string image = dir.File("held.img");
    MakeTwoPartitionImage(image);
    const std::string loop = Loop(image);
    ASSERT_FALSE(loop.empty());
    // Held as device-mapper, RAID or another partitioner hold a disk: an exclusive open.
    exclusiveFd = open(loop.c_str(), O_RDONLY | O_EXCL);
    ASSERT_GE(exclusiveFd, 0) << strerror(errno);
    ExpectEveryWriteRefused(image, true, loop, loop + " is claimed exclusively by another program");
}

TEST_F(LoopOverImage, OnlyALoopOverTheTargetsBytesCounts) {
    const std::string image = dir.File("offset.img");
    MakeTwoPartitionImage(image);
    // A loop device over the second partition's bytes alone, mounted.
    const std::string loop =
        Loop("-o " + std::to_string(kP2Start) + " --sizelimit " + std::to_string(kPartBytes) + " " + image);
    ASSERT_FALSE(loop.empty());
    std::string where;
    if (!MountExt4(loop, &where)) GTEST_SKIP() << "cannot mount ext4 here";
    const std::string use =
        "loop device " + loop + " over " + image + ": " + loop + " is mounted on " + where;
    uint64_t before = HashOutside(image, 0, 0);
    const auto expectRefused = [&](const RunResult& r) {
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(use), std::string::npos) << r.output;
        EXPECT_EQ(HashOutside(image, 0, 0), before);
    };
    {
        SCOPED_TRACE("format of the second partition through its letter");
        expectRefused(FormatThroughLetter(image, 1, kP2Start));
    }
    // The same file through a second loop device: its table and its second partition are the
    // mounted bytes too.
    const std::string whole = Loop(image);
    ASSERT_FALSE(whole.empty());
    ASSERT_EQ(RunCommand("partx -u " + whole).status, 0);
    for (const std::string& command : {"init " + image + " --yes", "delete " + image + " --region 1 --yes",
                                       "init " + whole + " --yes", "format " + whole + "p2 --quick --yes"}) {
        SCOPED_TRACE(command);
        expectRefused(Cli(command));
    }
    // The first partition lies outside the mounted loop device: it formats, through the image and
    // through the second loop device, and only its bytes change.
    before = HashOutside(image, kP1Start, kP1Start + kPartBytes);
    const RunResult r = FormatThroughLetter(image, 0, kP1Start);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(HashOutside(image, kP1Start, kP1Start + kPartBytes), before);
    const RunResult node = Cli("format " + whole + "p1 --quick --yes");
    EXPECT_EQ(node.status, 0) << node.output;
    RunCommand("blockdev --flushbufs " + whole);
    EXPECT_EQ(HashOutside(image, kP1Start, kP1Start + kPartBytes), before);
}

// --- Partition nodes that another process holds --------------------------------------------

class LoopDisk : public Live {
  protected:
    void SetUp() override {
        Live::SetUp();
        if (IsSkipped()) return;
        image = dir.File("drive.img");
        MakeImage(image, 1200 * MiB);
        loop = Loop(image);
        ASSERT_FALSE(loop.empty());
        ASSERT_EQ(Cli("init " + loop + " --yes").status, 0);
    }
    std::string Node(int n) const { return loop + "p" + std::to_string(n); }
    void Create(int region) {
        const RunResult r =
            Cli("create " + loop + " --region " + std::to_string(region) + " --size 260 --quick --yes");
        ASSERT_EQ(r.status, 0) << r.output;
    }
    uint64_t Bytes() { return HashOutside(image, 0, 0); }
    std::string image, loop;
};

TEST_F(LoopDisk, APartitionHeldOpenIsNeverDroppedAndNothingIsWritten) {
    Create(0);
    Create(1);
    const pid_t holder = HoldOpen(Node(2));
    const std::string held = Node(2) + " is open in process " + std::to_string(holder) + " (sleep)";
    const uint64_t before = Bytes();
    for (const std::string& command : {"delete " + loop + " --region 1 --yes", "init " + loop + " --yes"}) {
        SCOPED_TRACE(command);
        const RunResult r = Cli(command);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(held), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("the partition table was not changed"), std::string::npos) << r.output;
        EXPECT_EQ(Bytes(), before);
        EXPECT_TRUE(IsBlock(Node(2)));
    }
    // A change that leaves the held partition as it is goes ahead.
    Create(2);
    EXPECT_TRUE(IsBlock(Node(3)));
    EXPECT_EQ(PartitionSizes(loop).size(), 3u);
    Release(holder);
    const RunResult r = Cli("delete " + loop + " --region 2 --yes");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(IsBlock(Node(3)));
}

TEST_F(LoopDisk, AKernelThatKeepsItsOldPartitionsIsReportedAsSuch) {
    Create(0);
    Create(1);
    // Held where no look at the processes finds it: the table is written, the kernel refuses.
    pid_t holder = HoldMapped(Node(2));
    RunResult r = Cli("delete " + loop + " --region 1 --yes");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(
        r.output.find("The new partition table is on " + loop +
                      ", but the kernel could not take it over (dropping " + Node(2) + ": " +
                      dev::SystemErrorText(EBUSY) +
                      "); the kernel keeps its old partitions until the drive is re-read or re-plugged"),
        std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Could not delete the partition"), std::string::npos) << r.output;
    EXPECT_EQ(PartitionSizes(loop).size(), 1u);
    EXPECT_TRUE(IsBlock(Node(2)));
    Release(holder);

    // The same through the engine: the result says the table was written, and the chain has no
    // "set layout failed" in it.
    Create(1);
    holder = HoldMapped(Node(2));
    Faults faults;
    faults.hidePartitionUse = true;
    FaultyProvider provider(&faults);
    RecordingMessages messages;
    qv::CPhysicalDisk disk;
    disk.SetMessageSink(&messages);
    disk.SetDeviceProvider(&provider);
    ASSERT_FALSE(disk.OpenDrive(loop));
    EXPECT_EQ(disk.InitializeDrive(), 1);
    EXPECT_TRUE(disk.TableWritten());
    ASSERT_EQ(messages.Texts().size(), 2u) << ::testing::PrintToString(messages.Texts());
    EXPECT_EQ(messages.Texts()[0], dev::SystemErrorText(EBUSY));
    EXPECT_EQ(messages.Texts()[1].rfind("The new partition table is on " + loop, 0), 0u)
        << messages.Texts()[1];
    EXPECT_TRUE(PartitionSizes(loop).empty());
}

// --- A create stopped between its table write and the kernel update ------------------------

TEST_F(LoopDisk, TheKernelLearnsAPartitionItLacksAtTheNextCommand) {
    Create(0);
    // The table gains a second partition that the kernel is never told of.
    ASSERT_EQ(
        RunCommand("echo 'size=260M, type=c' | sfdisk -q -a --no-reread --no-tell-kernel " + loop).status, 0);
    ASSERT_FALSE(IsBlock(Node(2)));
    // The map of a look alone still lacks it; a command's open gives it to the kernel, and the
    // partition the stale map showed last is not the last one any more.
    RunResult r = Cli("delete " + loop + " --region 0 --yes");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Delete the last partition first"), std::string::npos) << r.output;
    EXPECT_TRUE(IsBlock(Node(2)));
    EXPECT_EQ(PartitionSizes(loop).size(), 2u);
    // It has a node now, and formats.
    r = Cli("format " + Node(2) + " --quick --yes");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(RunCommand("fsck.fat -n " + Node(2)).status, 0);
}

// --- Two commands at once -------------------------------------------------------------------

// Runs a table command in a child process that pauses inside the whole-disk lock, right after it
// read the table, until the test has started its rival.
class TwoWriters : public Live {
  protected:
    pid_t StartPaused(const std::string& target, std::function<int(qv::CPhysicalDisk&)> command) {
        const std::string inside = dir.File("inside");
        std::filesystem::remove(inside);
        const pid_t pid = fork();
        if (pid == 0) {
            StderrMessages messages;
            qv::CPhysicalDisk disk;
            disk.SetMessageSink(&messages);
            disk.SetLayoutReadHook([&] {
                close(open(inside.c_str(), O_CREAT | O_WRONLY, 0644));
                std::this_thread::sleep_for(std::chrono::seconds(3));
            });
            _exit(disk.OpenDrive(target) ? 3 : command(disk));
        }
        children.push_back(pid);
        EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(inside); }));
        return pid;
    }
    int Finish(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        children.erase(std::find(children.begin(), children.end(), pid));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The targets: an image file, and a loop device whose kernel update is inside the lock too.
    std::vector<std::string> Targets() {
        const std::string image = dir.File("race.img");
        MakeImage(image, 1200 * MiB);
        const std::string other = dir.File("race-loop.img");
        MakeImage(other, 1200 * MiB);
        return {image, Loop(other)};
    }
};

TEST_F(TwoWriters, TheSecondPlansFromTheTableTheFirstWrote) {
    for (const std::string& target : Targets()) {
        SCOPED_TRACE(target);
        ASSERT_FALSE(target.empty());
        // Both scanned the empty drive; the second waits for the lock, reads the first one's table
        // and finds its region taken.
        ASSERT_EQ(Cli("init " + target + " --yes").status, 0);
        pid_t first = StartPaused(target, [](qv::CPhysicalDisk& d) { return d.CreatePartition(0, 300); });
        RunResult second = Cli("create " + target + " --region 0 --size 260 --quick --yes");
        EXPECT_EQ(Finish(first), 0);
        EXPECT_EQ(second.status, 1) << second.output;
        EXPECT_NE(second.output.find("entry 0 is in use. Nothing was written."), std::string::npos)
            << second.output;
        EXPECT_EQ(PartitionSizes(target), std::vector<uint64_t>{300 * MiB / 512});

        // A delete against a create after the partition it deletes: the deleted partition does not
        // come back, and the create says why it did nothing.
        first = StartPaused(target, [](qv::CPhysicalDisk& d) { return d.DeletePartition(0); });
        second = Cli("create " + target + " --region 1 --size 260 --quick --yes");
        EXPECT_EQ(Finish(first), 0);
        EXPECT_EQ(second.status, 1) << second.output;
        EXPECT_NE(second.output.find("entry 0 holds no partition to follow. Nothing was written."),
                  std::string::npos)
            << second.output;
        EXPECT_TRUE(PartitionSizes(target).empty());
    }
}

TEST_F(TwoWriters, EveryReportedSuccessIsInTheFinalTable) {
    for (const std::string& target : Targets()) {
        SCOPED_TRACE(target);
        ASSERT_FALSE(target.empty());
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(Cli("init " + target + " --yes").status, 0);
            const std::string cli = QV_CLI, out = dir.File("out");
            const auto create = [&](int n, unsigned mb) {
                return "(" + cli + " create " + target + " --region 0 --size " + std::to_string(mb) +
                       " --quick --yes > " + out + std::to_string(n) + " 2>&1; echo $? > " + out + "s" +
                       std::to_string(n) + ")";
            };
            RunCommand(create(1, 260) + " & " + create(2, 300) + " & wait");
            const std::vector<uint64_t> sizes = PartitionSizes(target);
            int successes = 0;
            for (const auto& [n, mb] : {std::pair{1, 260u}, std::pair{2, 300u}}) {
                std::ifstream status(out + "s" + std::to_string(n));
                int code = -1;
                status >> code;
                if (code != 0) continue;
                ++successes;
                EXPECT_NE(std::find(sizes.begin(), sizes.end(), uint64_t(mb) * MiB / 512), sizes.end())
                    << "create of " << mb << " MB said it succeeded";
            }
            EXPECT_GE(successes, 1);
            EXPECT_EQ(sizes.size(), size_t(successes));
        }
    }
}

TEST_F(TwoWriters, ALockKeptTooLongIsRefusedWithNothingWritten) {
    const std::string image = dir.File("locked.img");
    MakeImage(image, 300 * MiB, true);
    // Another program that keeps the convention holds the image's whole-disk lock.
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(image.c_str(), O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        for (;;) pause();
    }
    children.push_back(holder);
    ASSERT_TRUE(WaitFor([&] { return RunCommand("flock -n " + image + " true").status != 0; }));
    const uint64_t before = HashOutside(image, 0, 0);
    const RunResult r = Cli("init " + image + " --yes");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("another program held " + image + " locked"), std::string::npos) << r.output;
    EXPECT_EQ(HashOutside(image, 0, 0), before);
}

#endif

}  // namespace
