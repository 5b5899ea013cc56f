// Mounted volumes of a real drive (root only): a loop device with two ext4 partitions, listed by
// drive, partition and image file, unmounted with umount2 the deepest first, and kept mounted when
// a process uses one or a foreign mount lives inside one.
#include "engine/device/unmount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libmount/libmount.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/device/sysfs.h"
#include "engine/text/tr.h"
#include "testutil.h"

using namespace qvtest;
namespace dev = qv::dev;

namespace {

constexpr uint64_t kMiB = 1 << 20;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool Mounted(const std::string& node) {
    struct stat st {};
    if (stat(node.c_str(), &st) != 0) return false;
    for (const dev::MountRecord& m : dev::ReadMounts())
        if (m.devno == st.st_rdev) return true;
    return false;
}

// A 64 MiB image with two partitions behind a loop device of our own, each with an ext4; the
// first is mounted on a/ and the second on a/b/, inside the first.
class MountedDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!IsRoot()) GTEST_SKIP() << "loop devices and mounts need root";
        qv::text::SelectLanguage("en");
        image = dir.File("drive.img");
        MakeImage(image, 64 * kMiB);
        ASSERT_EQ(
            RunCommand("printf 'start=2048,size=30M,type=83\\nstart=63488,type=83\\n' | sfdisk -q " + image)
                .status,
            0);
        const RunResult r = RunCommand("losetup -f --show " + image);
        ASSERT_EQ(r.status, 0) << r.output;
        loop = r.output.substr(0, r.output.find('\n'));
        ASSERT_EQ(RunCommand("partx -u " + loop).status, 0);
        for (const char* p : {"p1", "p2"}) ASSERT_EQ(RunCommand("mkfs.ext4 -q -F " + loop + p).status, 0);
        a = dir.File("a");
        std::filesystem::create_directory(a);
        if (!Mount(loop + "p1", a)) GTEST_SKIP() << "cannot mount ext4 here";
        std::filesystem::create_directory(a + "/b");
        ASSERT_TRUE(Mount(loop + "p2", a + "/b"));
    }
    void TearDown() override {
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (auto m = mounts.rbegin(); m != mounts.rend(); ++m) umount2(m->c_str(), 0);
        if (!loop.empty()) RunCommand("partx -d " + loop + "; losetup -d " + loop);
        qv::text::SelectFromEnvironment();
    }
    bool Mount(const std::string& what, const std::string& where, const std::string& type = "ext4") {
        if (RunCommand("mount -t " + type + " " + what + " " + where).status != 0) return false;
        mounts.push_back(where);
        return true;
    }
    // A child that uses a file of the first volume in one way, then waits to be killed.
    pid_t Holder(const std::function<void()>& use) {
        const std::string ready = dir.File("ready");
        std::filesystem::remove(ready);
        const pid_t pid = fork();
        if (pid == 0) {
            use();
            close(open(ready.c_str(), O_CREAT | O_WRONLY, 0644));
            for (;;) pause();
        }
        children.push_back(pid);
        for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pid;
    }

    TempDir dir;
    std::string image, loop, a;
    std::vector<std::string> mounts;
    std::vector<pid_t> children;
};

// The device of "/" is read from the mount table directly; libmount, reading the same table,
// must agree: as it stands, and with a file system mounted over "/" in a namespace of its own,
// where the mount on top counts.
TEST(RootDevice, IsWhatLibmountFindsOnTop) {
    const auto libmountRoot = [] {
        dev_t d = 0;
        libmnt_table* tb = mnt_new_table();
        if (tb && mnt_table_parse_file(tb, "/proc/self/mountinfo") == 0)
            if (libmnt_fs* f = mnt_table_find_target(tb, "/", MNT_ITER_BACKWARD)) d = mnt_fs_get_devno(f);
        mnt_unref_table(tb);
        return d;
    };
    EXPECT_NE(dev::RootDevice(), dev_t(0));
    EXPECT_EQ(dev::RootDevice(), libmountRoot());
    if (!IsRoot()) GTEST_SKIP() << "a mount over / needs root";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("qvroot", "/", "tmpfs", 0, nullptr) != 0)
            _exit(3);
        const dev_t ours = dev::RootDevice(), theirs = libmountRoot();
        _exit(ours == theirs && ours != 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the namespace could not be set up";
}

// The mount table is read without libmount; both must see the same mounts, a mount point the
// kernel writes with escapes (a blank, a tab, a line end, a backslash) included. In a namespace
// of its own, so that other programs' mounts cannot change the table between the two reads.
TEST(MountTable, ReadsWhatLibmountReads) {
    if (!IsRoot()) GTEST_SKIP() << "a mount of its own needs root";
    TempDir dir;
    const std::string odd = dir.File("a b\tc\nd\\e");
    ASSERT_TRUE(std::filesystem::create_directory(odd));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("qvodd", odd.c_str(), "tmpfs", 0, nullptr) != 0)
            _exit(3);
        std::vector<dev::MountRecord> theirs;
        libmnt_table* tb = mnt_new_table();
        if (tb && mnt_table_parse_file(tb, "/proc/self/mountinfo") == 0) {
            libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
            libmnt_fs* f = nullptr;
            while (mnt_table_next_fs(tb, it, &f) == 0)
                theirs.push_back({mnt_fs_get_id(f), mnt_fs_get_parent_id(f), mnt_fs_get_devno(f),
                                  mnt_fs_get_target(f) ? mnt_fs_get_target(f) : ""});
            mnt_free_iter(it);
        }
        mnt_unref_table(tb);
        const std::vector<dev::MountRecord> ours = dev::ReadMounts();
        bool same = !ours.empty() && ours.size() == theirs.size();
        for (size_t i = 0; same && i < ours.size(); ++i)
            same = ours[i].id == theirs[i].id && ours[i].parentId == theirs[i].parentId &&
                   ours[i].devno == theirs[i].devno && ours[i].mountPoint == theirs[i].mountPoint;
        struct stat st {};
        const bool found = stat(odd.c_str(), &st) == 0 && dev::MountPointOf(st.st_dev) == odd;
        _exit(!same ? 1 : !found ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the records differ, 2: the escaped mount point was not found, "
                                         "3: the namespace could not be set up";
}

TEST_F(MountedDrive, ListsTheVolumesByDrivePartitionAndImage) {
    const auto nodes = [](const std::vector<dev::MountedVolume>& v) {
        std::vector<std::string> n;
        for (const auto& x : v) n.push_back(x.node + " " + (x.mountPoints.empty() ? "" : x.mountPoints[0]));
        return n;
    };
    const std::vector<std::string> both = {loop + "p1 " + a, loop + "p2 " + a + "/b"};
    EXPECT_EQ(nodes(dev::MountedVolumesOn(loop)), both);
    // The image file reaches them through the loop device over it.
    EXPECT_EQ(nodes(dev::MountedVolumesOn(image)), both);
    // A partition, or a range of the drive, meets only what lies there.
    EXPECT_EQ(nodes(dev::MountedVolumesOn(loop + "p2")), std::vector<std::string>{loop + "p2 " + a + "/b"});
    EXPECT_EQ(nodes(dev::MountedVolumesOn(loop, 0, 31 * kMiB)), std::vector<std::string>{loop + "p1 " + a});
    EXPECT_TRUE(dev::MountedVolumesOn(loop, 0, kMiB).empty());
    for (const auto& v : dev::MountedVolumesOn(loop)) EXPECT_EQ(v.systemUse, "") << v.node;
    EXPECT_EQ(dev::DescribeMounts(dev::MountedVolumesOn(loop)),
              loop + "p1 on " + a + ", " + loop + "p2 on " + a + "/b");
}

TEST_F(MountedDrive, Umount2LetsGoOfTheDeepestFirst) {
    const dev::UnmountResult r = dev::UnmountVolumes(dev::MountedVolumesOn(loop), {false});
    EXPECT_TRUE(r.ok) << r.failure;
    EXPECT_EQ(r.unmounted, (std::vector<std::string>{loop + "p2 from " + a + "/b", loop + "p1 from " + a}));
    EXPECT_FALSE(Mounted(loop + "p1"));
    EXPECT_FALSE(Mounted(loop + "p2"));
    EXPECT_TRUE(dev::MountedVolumesOn(loop).empty());
}

TEST_F(MountedDrive, AVolumeInUseStaysMountedAndNamesItsUsers) {
    struct HolderCase {
        const char* name;
        std::function<void(const std::string& file)> use;
    };
    const std::vector<HolderCase> cases = {
        {"working folder",
         [](const std::string& file) { (void)!chdir(std::filesystem::path(file).parent_path().c_str()); }},
        {"open file", [](const std::string& file) { (void)open(file.c_str(), O_RDONLY); }},
        {"mapped file",
         [](const std::string& file) {
             const int fd = open(file.c_str(), O_RDONLY);
             (void)mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
             close(fd);
         }},
    };
    const std::string file = a + "/b/held";
    ASSERT_EQ(RunCommand("head -c 8192 /dev/urandom > " + file).status, 0);
    for (const HolderCase& c : cases) {
        const pid_t pid = Holder([&] { c.use(file); });
        const dev::UnmountResult r = dev::UnmountVolumes(dev::MountedVolumesOn(loop), {false});
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_TRUE(Contains(r.failure, loop + "p2 is in use by process " + std::to_string(pid) + " ("))
            << c.name << ": " << r.failure;
        EXPECT_TRUE(Contains(r.failure, "Nothing was unmounted")) << c.name << ": " << r.failure;
        EXPECT_TRUE(r.unmounted.empty()) << c.name;
        EXPECT_TRUE(Mounted(loop + "p1") && Mounted(loop + "p2")) << c.name;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        children.clear();
    }
    // Let go, the same volumes unmount.
    EXPECT_TRUE(dev::UnmountVolumes(dev::MountedVolumesOn(loop), {false}).ok);
}

TEST_F(MountedDrive, AForeignMountInsideKeepsTheVolumeMounted) {
    std::filesystem::create_directory(a + "/cache");
    ASSERT_TRUE(Mount("tmpfs", a + "/cache", "tmpfs"));
    const std::vector<dev::MountedVolume> volumes = dev::MountedVolumesOn(loop);
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0].systemUse, a + "/cache is mounted inside it");
    EXPECT_EQ(volumes[1].systemUse, "");
    const dev::UnmountResult r = dev::UnmountVolumes(volumes, {false});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure, loop + "p1 cannot be unmounted: " + a + "/cache is mounted inside it.");
    EXPECT_TRUE(Mounted(loop + "p1") && Mounted(loop + "p2"));
}

}  // namespace
