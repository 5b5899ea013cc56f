// The partition commands on image files: tables compared with sfdisk's dump, refusals that must
// leave every byte of the drive as it was, failure chains from a drive that fails on purpose, and
// the command-line create flow.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "engine/device/error.h"
#include "engine/letters.h"
#include "engine/operations.h"
#include "engine/partitionops.h"
#include "engine/physicaldisk.h"
#include "engine/present.h"
#include "engine/scan.h"
#include "tests/engine/faultdevice.h"
#include "tests/engine/testutil.h"
#include "tests/partitions/layouts.h"

using namespace qvtest;
namespace dev = qv::dev;

namespace {

// Runs sfdisk's dump through a shell pipeline, keeps only the partition lines and strips
// everything up to and including ".img", so the result reads like "1 : start=..." whatever
// directory the image sits in. It returns only the pipeline's output: a failing sfdisk yields an
// empty string, and the comparison then fails.
std::string Dump(const std::string& image) {
    const RunResult r = RunCommand("sfdisk --dump " + image + " | grep start= | sed 's/^[^ ]*[.]img//'");
    return r.output;
}

// Partitions as sfdisk prints them, without the image's path: "N : start=..., size=..., type=..".
std::string Lines(std::initializer_list<const char*> lines) {
    // Every line, the last included, gets a trailing newline, which is exactly how grep ends each
    // line of Dump's output. An empty list gives "".
    std::string s;
    for (const char* l : lines) s += std::string(l) + "\n";
    return s;
}

// The script goes inside single quotes to printf, so it must not contain a single quote. The "\\n"
// in the C++ source reaches printf as \n, and printf turns it into a newline. The --no-reread and
// --no-tell-kernel flags leave the kernel out of it, since the target is a plain file.
void Sfdisk(const std::string& image, const std::string& script) {
    const RunResult r =
        RunCommand("printf '" + script + "' | sfdisk -q --no-reread --no-tell-kernel " + image);
    // A fatal assertion here only returns from this helper. The calling test goes on, but gtest
    // still records the failure.
    ASSERT_EQ(r.status, 0) << r.output;
}

class ImageTables : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets a fresh zeroed image of kDiskBytes inside its own temporary directory.
        image = dir.File("disk.img");
        MakeImage(image, kDiskBytes);
        // LetterTable is a process-wide singleton. It is given an empty list of machine disks
        // here, and TearDown hands it std::nullopt, so the next test does not inherit this state.
        qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{});
        disk.SetMessageSink(&messages);
    }
    void TearDown() override { qv::LetterTable::Instance().SetMachineDisks(std::nullopt); }
    // OpenDrive returns true on failure, hence the -1. Because the drive is reopened before every
    // create, each create starts from the table the previous one wrote.
    int Create(int code, unsigned mb) {
        if (disk.OpenDrive(image)) return -1;
        return disk.CreatePartition(code, mb);
    }

    TempDir dir;
    std::string image;
    RecordingMessages messages;
    qv::CPhysicalDisk disk;
};

TEST_F(ImageTables, EachKindOfSlotMatchesSfdisksReading) {
    // Initialise first, so the image has a DOS table with a fresh identifier before any create.
    ASSERT_FALSE(disk.OpenDrive(image));
    ASSERT_EQ(disk.InitializeDrive(), 0);
    // A size of 1000 MB gives 1000*1048576/512 = 2048000 sectors. Code 3 makes the extended
    // partition and its first logical drive together, and code 5 adds a second logical drive. That
    // is why five creates yield six dump lines. The logical drives sit 2048 sectors into their
    // space: 6146048+2048 = 6148096, and 6148096+2048000+2048 = 8198144.
    for (int code : {0, 1, 2, 3, 5})
        ASSERT_EQ(Create(code, 1000), 0) << code << ": " << ::testing::PrintToString(messages.Texts());
    // 134207010 sectors by geometry: the extended partition ends there, short of the image's end.
    EXPECT_EQ(Dump(image), Lines({"1 : start=        2048, size=     2048000, type=b",
                                  "2 : start=     2050048, size=     2048000, type=c",
                                  "3 : start=     4098048, size=     2048000, type=c",
                                  "4 : start=     6146048, size=   128060962, type=f",
                                  "5 : start=     6148096, size=     2048000, type=b",
                                  "6 : start=     8198144, size=     2048000, type=b"}));
    // The identifier the initialise gave the drive, never 0, kept by every create.
    EXPECT_EQ(RunCommand("sfdisk --dump " + image).output.find("label-id: 0x00000000"), std::string::npos);
    // Without this check the previous expectation would also pass if the dump printed no label-id
    // line at all.
    EXPECT_NE(RunCommand("sfdisk --dump " + image).output.find("label-id: 0x"), std::string::npos);

    // Deleting the last logical drive, then the first, then a primary.
    for (int entry : {8, 4, 2}) {
        // Entries 0 to 3 are the primary slots and each logical drive takes a multiple of 4, so 8
        // is the second logical drive and 4 is the first. Deleting the only logical drive also
        // removes the extended container, as the two-line dump afterwards shows.
        ASSERT_FALSE(disk.OpenDrive(image));
        ASSERT_EQ(disk.DeletePartition(entry), 0)
            << entry << ": " << ::testing::PrintToString(messages.Texts());
    }
    EXPECT_EQ(Dump(image), Lines({"1 : start=        2048, size=     2048000, type=b",
                                  "2 : start=     2050048, size=     2048000, type=c"}));
}

// In this test, code -1 puts the new partition in the gap before the first one, and code -2 puts
// it in the gap after the first one. Each time the new entry is inserted into the table and the
// later entries move down one slot.
TEST_F(ImageTables, CodesMinusOneAndMinusTwoShiftEntriesUp) {
    Sfdisk(image, "start=204800, size=2097152, type=b\\nsize=2097152, type=c\\n");
    // 50 MB is 102400 sectors, placed at 2048, which fits before the partition at 204800. The
    // entries at 204800 and 2301952 end up in slots 2 and 3.
    ASSERT_EQ(Create(-1, 50), 0) << ::testing::PrintToString(messages.Texts());
    EXPECT_EQ(Dump(image), Lines({"1 : start=        2048, size=      102400, type=c",
                                  "2 : start=      204800, size=     2097152, type=b",
                                  "3 : start=     2301952, size=     2097152, type=c"}));

    // A fresh image wipes the table written above before the -2 case.
    MakeImage(image, kDiskBytes);
    Sfdisk(image, "start=2048, size=2097152, type=b\\nstart=4194304, size=2097152, type=c\\n");
    // 100 MB is 204800 sectors, starting at 2048+2097152 = 2099200, directly after the first
    // partition. The partition at 4194304 moves to slot 3.
    ASSERT_EQ(Create(-2, 100), 0) << ::testing::PrintToString(messages.Texts());
    EXPECT_EQ(Dump(image), Lines({"1 : start=        2048, size=     2097152, type=b",
                                  "2 : start=     2099200, size=      204800, type=c",
                                  "3 : start=     4194304, size=     2097152, type=c"}));
}

// A 512 MiB drive full of a byte pattern, with a table another tool wrote: a FAT32 partition, a
// hidden one right after it, an extended partition in entry 2 with two logical drives, and an
// empty entry 3.
class Refusals : public ::testing::Test {
  protected:
    void SetUp() override {
        image = dir.File("small.img");
        // The true argument fills the image with a pattern, so any stray write anywhere changes
        // the hash that the tests compare.
        MakeImage(image, 512 * MiB, true);
        // sfdisk places the third script line, the type-f container of 524288 sectors (256 MiB),
        // in entry 2. The last two lines become the logical drives inside it, which leaves entry 3
        // empty.
        Sfdisk(image,
               "start=2048, size=131072, type=b\\nstart=133120, size=131072, type=27\\n"
               "start=403456, size=524288, type=f\\n"
               "start=405504, size=131072, type=b\\nstart=538624, size=131072, type=b\\n");
        qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{});
        disk.SetMessageSink(&messages);
        // Device access goes through the fault-injecting provider, so the tests can count layout
        // writes and make reads or writes fail.
        disk.SetDeviceProvider(&provider);
    }
    void TearDown() override { qv::LetterTable::Instance().SetMachineDisks(std::nullopt); }

    TempDir dir;
    std::string image;
    RecordingMessages messages;
    Faults faults;
    FaultyProvider provider{&faults};
    qv::CPhysicalDisk disk;
};

TEST_F(Refusals, LeaveEveryByteOfTheDriveAsItWas) {
    // Checks that sfdisk built the expected layout: two primaries, the container and two logical
    // drives.
    ASSERT_EQ(RunCommand("sfdisk --dump " + image + " | grep -c start=").output, "5\n");
    struct Case {
        const char* name;
        std::function<int(qv::CPhysicalDisk&)> run;
        const char* reason;
    };
    const Case cases[] = {
        {"create -1 shifting onto entry 2", [](auto& d) { return d.CreatePartition(-1, 10); },
         "entry 2, which is in use"},
        {"create -2 shifting onto entry 2", [](auto& d) { return d.CreatePartition(-2, 10); },
         "entry 2, which is in use"},
        {"create 2 over the extended partition", [](auto& d) { return d.CreatePartition(2, 10); },
         "entry 2 is in use"},
        {"create 3: a second extended partition", [](auto& d) { return d.CreatePartition(3, 10); },
         "already has an extended partition"},
        {"create 4", [](auto& d) { return d.CreatePartition(4, 10); }, "slot code 4"},
        {"create 5 with a logical drive after it", [](auto& d) { return d.CreatePartition(5, 10); },
         "entry 5"},
        {"create 9 past the extended partition's end", [](auto& d) { return d.CreatePartition(9, 300); },
         "reaches past"},
        {"delete a logical drive that is not the last", [](auto& d) { return d.DeletePartition(4); },
         "entry 5 follows"},
        {"delete the extended partition", [](auto& d) { return d.DeletePartition(2); }, "not a partition"},
        {"delete an empty entry", [](auto& d) { return d.DeletePartition(3); }, "holds no partition"},
    };
    // A single hash over the whole image, taken before any case runs. All ten refusals together
    // must leave it unchanged.
    const uint64_t before = HashOutside(image, 0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The chain is cleared, so back() is the message from this case and not one left over from
        // an earlier case.
        messages.chain.clear();
        ASSERT_FALSE(disk.OpenDrive(image));
        // Here 1 means the command refused. Every refusal must report a reason and promise that
        // nothing was written.
        EXPECT_EQ(c.run(disk), 1);
        ASSERT_FALSE(messages.chain.empty());
        EXPECT_NE(messages.chain.back().second.find(c.reason), std::string::npos)
            << messages.chain.back().second;
        EXPECT_NE(messages.chain.back().second.find("Nothing was written"), std::string::npos);
    }
    // Stronger than the hash check: no case got as far as asking the device to write a layout.
    EXPECT_EQ(faults.setLayoutCalls, 0);
    EXPECT_EQ(HashOutside(image, 0, 0), before);
}

TEST_F(Refusals, FailureChainsOfTheDevice) {
    // The image must stay unchanged even in the cases where the layout write fails.
    const uint64_t before = HashOutside(image, 0, 0);
    const std::string eio = dev::SystemErrorText(EIO);
    struct Case {
        const char* name;
        bool readFails, writeFails, mounted;
        std::function<int(qv::CPhysicalDisk&)> run;
        std::vector<std::string> chain;
    };
    // For a mounted drive the file-system name varies, so those cases match a fixed prefix and
    // this fixed tail instead of the whole text.
    const std::string inUse = "is mounted. Stop using it first; the partition table was not changed.";
    const Case cases[] = {
        {"layout read fails",
         true,
         false,
         false,
         [](auto& d) { return d.CreatePartition(9, 10); },
         {eio, "Error in IOCTL_DISK_GET_DRIVE_LAYOUT"}},
        {"delete: layout read fails",
         true,
         false,
         false,
         [](auto& d) { return d.DeletePartition(8); },
         {eio, "Error in IOCTL_DISK_GET_DRIVE_LAYOUT"}},
        {"layout write fails",
         false,
         true,
         false,
         [](auto& d) { return d.DeletePartition(8); },
         {eio, "Error in IOCTL_DISK_SET_DRIVE_LAYOUT"}},
        {"initialise: layout write fails",
         false,
         true,
         false,
         [](auto& d) { return d.InitializeDrive(); },
         {eio, "Error in IOCTL_DISK_SET_DRIVE_LAYOUT"}},
        {"create on a drive in use",
         false,
         false,
         true,
         [](auto& d) { return d.CreatePartition(9, 10); },
         {"Cannot create a partition: a file system on " + std::string()}},
        {"delete on a drive in use",
         false,
         false,
         true,
         [](auto& d) { return d.DeletePartition(8); },
         {"Cannot delete a partition: a file system on "}},
        {"initialise a drive in use",
         false,
         false,
         true,
         [](auto& d) { return d.InitializeDrive(); },
         {"Cannot initialise the drive: a file system on "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three flags are set in every case, so a fault from one case never carries over into
        // the next.
        faults.refuseLayout = c.readFails;
        faults.refuseLayoutWrite = c.writeFails;
        faults.mounted = c.mounted;
        messages.chain.clear();
        ASSERT_FALSE(disk.OpenDrive(image));
        EXPECT_EQ(c.run(disk), 1);
        // The error chain must have exactly the expected length. For I/O faults it is the system's
        // EIO text followed by the failing layout request.
        ASSERT_EQ(messages.Texts().size(), c.chain.size()) << ::testing::PrintToString(messages.Texts());
        for (size_t i = 0; i < c.chain.size(); ++i) {
            if (c.mounted) {
                // rfind with position 0 only matches at the start, so this is a prefix test.
                EXPECT_EQ(messages.Texts()[i].rfind(c.chain[i], 0), 0u) << messages.Texts()[i];
                EXPECT_NE(messages.Texts()[i].find(inUse), std::string::npos);
            } else {
                EXPECT_EQ(messages.Texts()[i], c.chain[i]);
            }
        }
        // A drive in use is reported as a warning, while a device failure is reported as an error.
        EXPECT_EQ(messages.chain[0].first, c.mounted ? qv::MsgIcon::Warning : qv::MsgIcon::Error);
    }
    EXPECT_EQ(HashOutside(image, 0, 0), before);
}

// The new partition's volume is found where it lies: another drive with a volume of the same
// length, lower in the drive order, is passed over, and so is the lack of a letter.
TEST(NewVolume, FoundWhereItLiesNotByName) {
    TempDir dir;
    const std::string a = dir.File("a.img"), b = dir.File("b.img");
    // Image a is filled with a pattern and holds a 100 MiB partition (204800 sectors) at 1 MiB.
    // That is the same place and length the new volume on b will get, so a search by length alone
    // could choose a.
    MakeImage(a, 256 * MiB, true);
    MakeImage(b, 256 * MiB);
    Sfdisk(a, "start=2048, size=204800, type=c\\n");
    // b gets an empty DOS table, so its first region is free space.
    Sfdisk(b, "label: dos\\n");
    auto& letters = qv::LetterTable::Instance();
    letters.SetMachineDisks(std::vector<std::string>{});
    letters.RegisterImage(a);
    letters.RegisterImage(b);
    // Any write that strays onto a changes this hash.
    const uint64_t untouched = HashOutside(a, 0, 0);
    RecordingMessages messages;
    // This status sink throws away every status text.
    struct : qv::StatusSink {
        void SetStatusText(const std::string&) override {}
    } status;
    qv::CPhysicalDisk disk;
    disk.SetMessageSink(&messages);
    qv::CCreateAndFormat create(disk, messages, status);
    ASSERT_TRUE(create.Open(b));
    const auto scan = qv::ScanDriveMap(b, {}, messages);
    ASSERT_TRUE(scan.ok()) << scan.error().Message();
    const std::vector<qv::MapRegion>& regions = *scan;
    qv::CCreateAndFormat::Request request;
    // Region 0 of b's map is the free space that starts at 1 MiB.
    request.region = regions.at(0);
    request.sizeMB = 100;
    request.quick = true;
    ASSERT_EQ(create.Create(request), qv::CCreateAndFormat::Created::Yes)
        << ::testing::PrintToString(messages.Texts());
    // The volume must be found on b, at 1 MiB with 100 MiB length, and not on a.
    EXPECT_EQ(create.Volume().drive, qv::dev::DriveKeyOf(b));
    EXPECT_EQ(create.Volume().startBytes, MiB);
    EXPECT_EQ(create.Volume().lengthBytes, 100 * MiB);
    EXPECT_NE(create.Letter(), 0);
    create.BeginFormat();
    EXPECT_EQ(create.Format(nullptr, &status), 0) << ::testing::PrintToString(messages.Texts());
    // Formatting touched nothing on a. mtools then reads a FAT file system at b's 1 MiB offset,
    // written with mtools' "@@" offset form.
    EXPECT_EQ(HashOutside(a, 0, 0), untouched);
    EXPECT_EQ(RunCommand("minfo -i " + b + "@@1M ::").status, 0);
    letters.SetMachineDisks(std::nullopt);
}

TEST(WholeDiskFilesystem, ShowsAsOnePartitionAndOffersNoFreeSpace) {
    TempDir dir;
    const std::string img = dir.File("bare.img");
    MakeImage(img, 100 * MiB);
    // mkfs.fat on the bare image puts a file system at byte 0 with no partition table.
    ASSERT_EQ(RunCommand("mkfs.fat -F 32 " + img).status, 0);
    auto& letters = qv::LetterTable::Instance();
    letters.SetMachineDisks(std::vector<std::string>{});
    letters.RegisterImage(img);
    RecordingMessages messages;
    const auto scan = qv::ScanDriveMap(img, {}, messages);
    ASSERT_TRUE(scan.ok()) << scan.error().Message();
    const std::vector<qv::MapRegion>& regions = *scan;
    ASSERT_EQ(regions.size(), 2u);
    // substr(1) skips the region label's leading letter. The first region must cover the whole 100
    // MiB disk.
    EXPECT_EQ(qv::RegionLabel(regions[0]).substr(1), ": FAT32");
    EXPECT_EQ(regions[0].startBytes, 0u);
    EXPECT_EQ(regions[0].endBytes, 100 * MiB);
    // The second region exists but cannot be used to create a partition.
    EXPECT_FALSE(regions[1].creatable);
    EXPECT_TRUE(messages.chain.empty()) << ::testing::PrintToString(messages.Texts());
    // Nor can a create slip past the map: the table edit itself refuses.
    const uint64_t before = HashOutside(img, 0, 0);
    qv::CPhysicalDisk disk;
    disk.SetMessageSink(&messages);
    ASSERT_FALSE(disk.OpenDrive(img));
    // Each code must refuse with 1, whether it shifts entries or names a slot, and the hash must
    // stay the same.
    for (int code : {-1, -2, 0, 1}) EXPECT_EQ(disk.CreatePartition(code, 10), 1) << code;
    EXPECT_EQ(HashOutside(img, 0, 0), before);
    letters.SetMachineDisks(std::nullopt);
}

#ifdef QV_CLI
// A FIFO named as a drive or volume: every command refuses at once. (Opening it to read would
// wait for a writer; timeout turns such a wait into a failure instead of a hung test.)
TEST(CliOnNonDevices, EveryCommandRefusesAFifoAtOnce) {
    TempDir dir;
    const std::string fifo = dir.File("fifo");
    // If mkfifo fails, the test stops here instead of running commands against a missing path.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string command : {"scan", "scan --json", "create --region 0 --size 300 --quick --yes",
                                      "delete --region 0 --yes", "init --yes", "format --quick --yes"}) {
        SCOPED_TRACE(command);
        const std::string verb = command.substr(0, command.find(' '));
        // A command that is only a verb gets an empty tail. Otherwise the tail keeps its leading
        // space and is appended after the FIFO path.
        const std::string rest = command.size() > verb.size() ? command.substr(verb.size()) : "";
        // timeout exits with 124 when it kills a hung command, so the expected status of 1 proves
        // the refusal came at once.
        const RunResult r = RunCommand("timeout 20 " + std::string(QV_CLI) + " " + verb + " " + fifo + rest);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(fifo + " is neither a block device nor a disk image file"), std::string::npos)
            << r.output;
    }
}

// The command-line create flow on an image: scan, bounds, create, the new letter, format.
TEST(CliOnImage, CreateFormatsTheNewPartitionAndRefusesBadSizes) {
    TempDir dir;
    const std::string cli = QV_CLI;
    for (const char* sectorSize : {"512", "4096"}) {
        SCOPED_TRACE(sectorSize);
        const std::string img = dir.File(std::string("cli") + sectorSize + ".img");
        MakeImage(img, 8 * GiB);
        const std::string ss = std::string(" --sector-size ") + sectorSize;
        ASSERT_EQ(RunCommand(cli + " init " + img + ss + " --yes").status, 0);
        RunResult r = RunCommand(cli + " scan " + img + ss + " --json");
        ASSERT_EQ(r.status, 0) << r.output;
        const auto field = [&](const char* name) {
            // The lambda finds "name": in the JSON and reads the number that follows. The extra 4
            // skips the two quotes, the colon and the space. A missing field gives -1.
            const size_t at = r.output.find(std::string("\"") + name + "\": ");
            return at == std::string::npos ? -1 : std::atoi(r.output.c_str() + at + std::strlen(name) + 4);
        };
        const int maxMB = field("max_mb"), minMB = field("min_mb");
        // The free space runs from 1 MiB to the geometry size.
        const uint64_t cylinder = 255ull * 63 * std::stoul(sectorSize);
        // For 512-byte sectors, a cylinder is 255*63*512 = 8225280 bytes. The 8 GiB image holds
        // 1044 cylinders (8587192320 bytes); subtracting 1 MiB and dividing by MiB gives 8188. For
        // 4096-byte sectors, 130 cylinders give 8156.
        EXPECT_EQ(uint64_t(maxMB), ((8 * GiB) / cylinder * cylinder - MiB) / MiB) << r.output;
        // 255 MB hold too few clusters on 4096-byte sectors, where a cluster is at least a sector.
        const int wantMin = std::string(sectorSize) == "512" ? 255 : 257;
        EXPECT_EQ(minMB, wantMin);
        // One MB over the maximum must be refused, and the message must name the exact limit.
        r = RunCommand(cli + " create " + img + ss + " --region 0 --size " + std::to_string(maxMB + 1) +
                       " --quick --yes");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("Enter a size of " + std::to_string(maxMB) + " MB or less"),
                  std::string::npos)
            << r.output;
        r = RunCommand(cli + " create " + img + ss + " --region 0 --size " + std::to_string(wantMin - 1) +
                       " --quick --yes");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("Enter a size of " + std::to_string(wantMin) + " MB or more"),
                  std::string::npos)
            << r.output;
        // The new partition starts at 1 MiB (1048576 bytes), where mtools is pointed next.
        // MTOOLS_SKIP_CHECK lets mtools skip its consistency checks on the file system.
        r = RunCommand(cli + " create " + img + ss + " --region 0 --size 4000 --quick --label QVTEST --yes");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("Format complete"), std::string::npos) << r.output;
        r = RunCommand("MTOOLS_SKIP_CHECK=1 minfo -i " + img +
                       "@@1048576 :: | grep -i 'sector size\\|volume label'");
        // The file system must use the sector size the command was given.
        EXPECT_NE(r.output.find(std::string("sector size: ") + sectorSize), std::string::npos) << r.output;
        r = RunCommand("MTOOLS_SKIP_CHECK=1 mlabel -s -i " + img + "@@1048576 ::");
        EXPECT_NE(r.output.find("QVTEST"), std::string::npos) << r.output;
        // The region after it, then the last-partition rule of delete.
        r = RunCommand(cli + " scan " + img + ss + " --json");
        // After the create, the scan must show a region in slot 1.
        EXPECT_NE(r.output.find("\"slot\": 1"), std::string::npos) << r.output;
        // The test expects deleting region 1 to be refused with the last-partition message, while
        // deleting region 0 succeeds.
        r = RunCommand(cli + " delete " + img + ss + " --region 1 --yes");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("Delete the last partition first"), std::string::npos) << r.output;
        r = RunCommand(cli + " delete " + img + ss + " --region 0 --yes");
        EXPECT_EQ(r.status, 0) << r.output;
    }
}
#endif

}  // namespace
