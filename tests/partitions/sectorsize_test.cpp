// A drive read at another sector size than it was written with, as a USB-SATA bridge that
// reports a 4Kn disk's sectors as 512 bytes (or the reverse) shows it: the scan shows it as such,
// offers nothing on it and advises nothing, and every command that writes refuses it with every
// byte kept, on image files (--sector-size) and on loop devices of the other size over the same
// bytes. Read at the size it was written with, the same drive is as it was, its files whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "engine/device/drivekey.h"
#include "engine/physicaldisk.h"
#include "tests/engine/testutil.h"
#include "tests/partitions/layouts.h"

using namespace qvtest;

namespace {

#ifdef QV_CLI

RunResult Cli(const std::string& args) {
    return RunCommand(std::string(QV_CLI) + " " + args);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Every byte of a sparse image, read by its data extents only: a write anywhere either changes
// an extent's bytes or makes a new extent, and a gigabyte of holes costs nothing to read.
std::string DataDigest(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    std::string digest;
    std::vector<char> buf(1 << 20);
    for (off_t at = 0;;) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        uint64_t h = 1469598103934665603ull;
        for (off_t off = data; off < hole;) {
            const ssize_t got =
                pread(fd, buf.data(), size_t(std::min<off_t>(off_t(buf.size()), hole - off)), off);
            if (got <= 0) break;
            h = (h ^ std::hash<std::string_view>{}(std::string_view(buf.data(), size_t(got)))) *
                1099511628211ull;
            off += got;
        }
        digest += std::to_string(data) + "-" + std::to_string(hole) + ":" + std::to_string(h) + " ";
        at = hole;
    }
    close(fd);
    return digest;
}

// A loop device of our own, detached with the partitions anyone gave the kernel on it.
struct OwnLoop {
    std::string node;
    ~OwnLoop() {
        if (node.empty()) return;
        RunCommand("partx -d " + node);
        RunCommand("losetup -d " + node);
    }
};

// The part of every refusal that says why.
constexpr const char* kWrongSize = "it is read at the wrong sector size";

struct Case {
    uint32_t writtenAs, readAs;
    bool onLoop;
};

TEST(WrongSectorSize, NothingIsOfferedOrWrittenAndTheFilesStayWhole) {
    const Case cases[] = {{4096, 512, false}, {512, 4096, false}, {4096, 512, true}, {512, 4096, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.writtenAs) + "-byte drive read with " + std::to_string(c.readAs) +
                     (c.onLoop ? "-byte sectors on a loop device" : "-byte sectors as an image"));
        if (c.onLoop && !IsRoot()) GTEST_SKIP() << "loop devices need root";
        TempDir dir;
        const std::string image = dir.File("drive.img");
        MakeImage(image, GiB);
        // Written at its own size: a 400 MB FAT32 partition 1 MiB in, with files on it.
        const std::string written = image + " --sector-size " + std::to_string(c.writtenAs);
        RunResult r = Cli("create " + written + " --region 0 --size 400 --label DATA --quick --yes");
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string volume = image + "@@1048576";
        const std::vector<std::string> files = {"A.BIN", "B.BIN"};
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string file = dir.File(files[i]);
            ASSERT_EQ(
                RunCommand("head -c " + std::to_string((i + 1) * 700000) + " /dev/urandom > " + file).status,
                0);
            r = RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + volume + " " + file + " ::/" + files[i]);
            ASSERT_EQ(r.status, 0) << r.output;
        }
        const std::string before = DataDigest(image);

        // The same bytes read at the other size.
        std::string drive = image + " --sector-size " + std::to_string(c.readAs), loop;
        auto own = std::make_unique<OwnLoop>();
        if (c.onLoop) {
            r = RunCommand(std::string("losetup ") + (c.readAs == 4096 ? "-b 4096 " : "") + "-f --show " +
                           image);
            ASSERT_EQ(r.status, 0) << r.output;
            drive = loop = own->node = r.output.substr(0, r.output.find('\n'));
        }
        const auto unchanged = [&](const std::string& after) {
            if (!loop.empty()) RunCommand("blockdev --flushbufs " + loop + "; sync " + image);
            EXPECT_EQ(DataDigest(image), before) << after;
        };

        r = Cli("scan " + drive + " --json");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '{'), 1) << r.output;
        EXPECT_NE(r.output.find("\"kind\": \"wrong-sector-size\""), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(kWrongSize), std::string::npos) << r.output;
        // Never the advice to initialise: that would erase a partition that is whole.
        EXPECT_EQ(r.output.find("nitialis"), std::string::npos) << r.output;

        std::vector<std::string> refused = {"create " + drive + " --region 0 --size 100 --quick --yes",
                                            "delete " + drive + " --region 0 --yes",
                                            "init " + drive + " --yes", "format " + drive + " --quick --yes"};
        for (const std::string& command : refused) {
            SCOPED_TRACE(command);
            r = Cli(command);
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_NE(r.output.find(kWrongSize), std::string::npos) << r.output;
            unchanged(command);
        }
        // Opening the drive for those commands gave the kernel none of the misread entries.
        if (c.onLoop) {
            EXPECT_FALSE(Exists(loop + "p1"));
        }

        // The engine's own commands refuse too, whatever the caller asks for.
        qv::CPhysicalDisk disk;
        RecordingMessages messages;
        disk.SetMessageSink(&messages);
        qv::dev::OpenOptions options;
        options.imageSectorBytes = c.readAs;
        qv::dev::SystemDeviceProvider provider(options);
        disk.SetDeviceProvider(&provider);
        const std::string path = c.onLoop ? loop : image;
        ASSERT_FALSE(disk.OpenDrive(path));
        EXPECT_EQ(disk.CreatePartition(-1, 100), 1);
        EXPECT_EQ(disk.DeletePartition(0), 1);
        EXPECT_EQ(disk.InitializeDrive(), 1);
        ASSERT_FALSE(disk.OpenDrive(path));
        qv::dev::VolumeLocation whole;
        whole.drivePath = path;
        whole.drive = qv::dev::DriveKeyOf(path);
        whole.lengthBytes = 1 << 30;
        whole.node = c.onLoop ? loop : "";
        EXPECT_EQ(disk.FormatPartition(whole, "", 0, true, nullptr, nullptr), 1);
        ASSERT_FALSE(messages.chain.empty());
        for (const std::string& text : messages.Texts())
            EXPECT_NE(text.find(kWrongSize), std::string::npos) << text;
        unchanged("the engine's commands");

        // Partition nodes made from the misread table by another tool: formatting one is refused.
        if (c.onLoop && RunCommand("partx -a " + loop).status == 0 && Exists(loop + "p1")) {
            r = Cli("format " + loop + "p1 --quick --yes");
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_NE(r.output.find(kWrongSize), std::string::npos) << r.output;
            unchanged("format of a misread partition node");
        }
        own.reset();

        // Read at the size it was written with, the drive is as it was, every file whole.
        r = Cli("scan " + written + " --json");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("\"kind\": \"partition\""), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find(kWrongSize), std::string::npos) << r.output;
        for (const std::string& name : files) {
            const std::string out = dir.File("out-" + name);
            r = RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + volume + " ::/" + name + " " + out);
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(RunCommand("cmp " + dir.File(name) + " " + out).status, 0) << name;
        }
    }
}

#endif

}  // namespace
