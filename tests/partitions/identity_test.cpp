// Volumes known by what they are, on real loop devices and images while other loop devices come
// and go: a partition is drawn as itself when letters run out, a script that names a volume by
// UUID=, LABEL=, PARTUUID= or its node reaches that volume and no other, every question names what
// it destroys, and every initialised drive gets an identifier of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/engine/testutil.h"
#include "tests/partitions/layouts.h"

using namespace qvtest;

namespace {

#ifdef QV_CLI

RunResult Cli(const std::string& args) {
    return RunCommand(std::string(QV_CLI) + " " + args);
}
// What a command prints on stdout alone, for what a script reads.
RunResult CliOut(const std::string& args) {
    return RunCommand(std::string(QV_CLI) + " " + args + " 2>/dev/null");
}

std::string FirstLine(const std::string& s) {
    return s.substr(0, s.find('\n'));
}

// Field `name` of region `index` in scan --json output, as text.
std::string Field(const std::string& json, int index, const std::string& name) {
    size_t at = json.find("{\"index\": " + std::to_string(index) + ",");
    if (at == std::string::npos) return {};
    const size_t end = json.find('}', at);
    at = json.find("\"" + name + "\": ", at);
    if (at == std::string::npos || at > end) return {};
    at += name.size() + 4;
    const size_t stop = json.find_first_of(",}", at);
    std::string v = json.substr(at, stop - at);
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// Loop devices of this test: attached with their partitions, detached (partitions first) at the end.
struct Loops {
    std::vector<std::string> nodes;
    std::string Attach(const std::string& file) {
        const RunResult r = RunCommand("losetup -f --show " + file);
        if (r.status != 0) return {};
        nodes.push_back(FirstLine(r.output));
        RunCommand("partx -a " + nodes.back() + " 2>/dev/null");
        return nodes.back();
    }
    ~Loops() {
        for (const std::string& l : nodes) RunCommand("partx -d " + l + " 2>/dev/null; losetup -d " + l);
    }
};

// Other programs' loop devices coming and going all the while, each with a partition, so that the
// letters move under the commands.
class Churn {
  public:
    explicit Churn(const std::string& dir) {
        for (int i = 0; i < 2; ++i) {
            const std::string file = dir + "/churn" + std::to_string(i) + ".img";
            MakeImage(file, 8 * MiB);
            RunCommand("printf 'start=2048, type=c\\n' | sfdisk -q " + file);
            m_files.push_back(file);
        }
        m_thread = std::thread([this] {
            for (size_t n = 0; !m_stop; ++n) {
                const RunResult r = RunCommand("losetup -f --show " + m_files[n % 2]);
                if (r.status != 0) continue;
                const std::string loop = FirstLine(r.output);
                RunCommand("partx -a " + loop + " 2>/dev/null");
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                RunCommand("partx -d " + loop + " 2>/dev/null; losetup -d " + loop);
            }
        });
    }
    ~Churn() {
        m_stop = true;
        m_thread.join();
    }

  private:
    std::vector<std::string> m_files;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// An image with one FAT32 partition of sizeMB at 1 MiB, made and formatted by the command line.
void MakeFat32(const std::string& image, uint64_t bytes, unsigned sizeMB, const std::string& label) {
    MakeImage(image, bytes);
    ASSERT_EQ(Cli("init " + image + " --yes").status, 0);
    const RunResult r = Cli("create " + image + " --region 0 --size " + std::to_string(sizeMB) +
                            " --quick --label " + label + " --yes");
    ASSERT_EQ(r.status, 0) << r.output;
}

// With every letter taken by other drives' volumes, a FAT32 partition is still drawn as itself:
// never as free space that the map would offer, or initialising would be asked for. A create
// finds its new volume by where it lies and formats it.
TEST(Identity, PartitionsShowAsThemselvesWhenLettersRunOut) {
    if (!IsRoot()) GTEST_SKIP() << "loop devices need root";
    TempDir dir;
    Loops loops;
    // 24 volumes more than the letters D to Z.
    for (int i = 0; i < 24; ++i) {
        const std::string file = dir.File("taken" + std::to_string(i) + ".img");
        MakeImage(file, 4 * MiB);
        ASSERT_EQ(RunCommand("printf 'start=2048, type=c\\n' | sfdisk -q " + file).status, 0);
        ASSERT_FALSE(loops.Attach(file).empty());
    }
    Churn churn(dir.path());
    const std::string image = dir.File("disk.img");
    MakeImage(image, 64 * GiB);
    ASSERT_EQ(Cli("init " + image + " --yes").status, 0);
    // The create writes the table, finds the volume without a letter and formats it; stdout names
    // it by where it lies.
    RunResult r = CliOut("create " + image + " --region 0 --size 65000 --quick --label BIG --yes");
    ASSERT_EQ(r.status, 0) << Cli("scan " + image).output;
    EXPECT_NE(r.output.find("partition 1 of " + image), std::string::npos) << r.output;
    EXPECT_EQ(RunCommand("minfo -i " + image + "@@1M :: | grep -q 'disk type=\"FAT32'").status, 0);

    r = CliOut("scan " + image + " --json");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(Field(r.output, 0, "kind"), "partition") << r.output;
    EXPECT_EQ(Field(r.output, 0, "label"), "FAT32") << r.output;
    EXPECT_EQ(Field(r.output, 0, "letter"), "null") << r.output;
    EXPECT_EQ(Field(r.output, 0, "fs_type"), "vfat") << r.output;
    EXPECT_EQ(Field(r.output, 0, "fs_label"), "BIG") << r.output;
    EXPECT_EQ(Field(r.output, 0, "bytes"), std::to_string(65000 * MiB)) << r.output;
    EXPECT_EQ(Field(r.output, 1, "kind"), "free") << r.output;
    EXPECT_EQ(Field(r.output, 1, "start"), std::to_string(MiB + 65000 * MiB)) << r.output;
    EXPECT_EQ(RunCommand("sfdisk --dump " + image + " | grep -c 'type=b'").output, "1\n");
}

// A script that names a volume by a name that does not move reaches that volume, whatever letters
// other drives take meanwhile; a name that fits two volumes is refused. On image files and on
// loop devices.
TEST(Identity, StableNamesReachTheVolumeTheyName) {
    if (!IsRoot()) GTEST_SKIP() << "loop devices need root";
    TempDir dir;
    Loops loops;
    Churn churn(dir.path());
    for (const bool onLoops : {false, true}) {
        SCOPED_TRACE(onLoops ? "loop devices" : "image files");
        const std::string a = dir.File(onLoops ? "la.img" : "a.img"),
                          b = dir.File(onLoops ? "lb.img" : "b.img");
        MakeFat32(a, 512 * MiB, 300, "SAME");
        MakeFat32(b, 512 * MiB, 300, "OTHER");
        std::string driveA = a, driveB = b, images = " --image " + a + " --image " + b;
        if (onLoops) {
            driveA = loops.Attach(a);
            driveB = loops.Attach(b);
            ASSERT_FALSE(driveA.empty() || driveB.empty());
            images.clear();
        }
        RunResult scanB = CliOut("scan " + driveB + " --json");
        // A FAT serial comes from the clock: two formats in one second share it once in 256 times.
        for (int again = 0; again < 5 && Field(scanB.output, 0, "fs_uuid") ==
                                             Field(CliOut("scan " + driveA + " --json").output, 0, "fs_uuid");
             ++again) {
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
            ASSERT_EQ(Cli("format " + (onLoops ? driveB + "p1" : "LABEL=OTHER" + images) +
                          " --quick --label OTHER --yes")
                          .status,
                      0);
            scanB = CliOut("scan " + driveB + " --json");
        }
        const std::string uuid = Field(scanB.output, 0, "fs_uuid");
        ASSERT_FALSE(uuid.empty()) << scanB.output;
        if (onLoops) {
            EXPECT_EQ(Field(scanB.output, 0, "node"), driveB + "p1") << scanB.output;
        }
        // An MBR partition's PARTUUID as Linux makes it: the disk identifier and the number.
        const std::string diskId = FirstLine(RunCommand("sfdisk --disk-id " + b).output);
        ASSERT_EQ(diskId.rfind("0x", 0), 0u) << diskId;
        const std::string partuuid = diskId.substr(2) + "-01";

        const uint64_t aBefore = HashOutside(a, 0, 0);
        struct Case {
            std::string name;
            const char* label;
        };
        const std::vector<Case> cases = {
            {"UUID=" + uuid, "NEWB"},
            {"LABEL=NEWB", "AGAIN"},
            {"PARTUUID=" + partuuid, "THIRD"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const RunResult r = Cli("format " + c.name + images + " --quick --label " + c.label + " --yes");
            ASSERT_EQ(r.status, 0) << r.output;
            // The question, answered by --yes, still names the volume and its drive.
            EXPECT_NE(r.output.find(onLoops ? driveB : b), std::string::npos) << r.output;
            scanB = CliOut("scan " + driveB + " --json");
            EXPECT_EQ(Field(scanB.output, 0, "fs_label"), c.label) << scanB.output;
        }
        RunCommand("sync");
        EXPECT_EQ(HashOutside(a, 0, 0), aBefore) << "the other drive was written";

        // Two volumes with one label: refused, naming both, and nothing written.
        ASSERT_EQ(Cli("format LABEL=THIRD" + images + " --quick --label SAME --yes").status, 0);
        const uint64_t bBefore = HashOutside(b, 0, 0);
        const RunResult twice = Cli("format LABEL=SAME" + images + " --quick --yes");
        EXPECT_EQ(twice.status, 1) << twice.output;
        EXPECT_NE(twice.output.find("more than one volume"), std::string::npos) << twice.output;
        const RunResult none = Cli("format UUID=0000-0000" + images + " --quick --yes");
        EXPECT_EQ(none.status, 1) << none.output;
        RunCommand("sync");
        EXPECT_EQ(HashOutside(a, 0, 0), aBefore);
        EXPECT_EQ(HashOutside(b, 0, 0), bBefore);
    }
}

// Delete and initialise name the drive and every partition that goes, even when --yes answers
// them; every initialise writes a disk identifier of its own, never 0.
TEST(Identity, QuestionsNameWhatTheyDestroyAndDisksGetIdentifiers) {
    TempDir dir;
    const std::string image = dir.File("named.img");
    MakeFat32(image, 1024 * MiB, 300, "PHOTOS");
    ASSERT_EQ(Cli("create " + image + " --region 1 --size 300 --quick --label DOCS --yes").status, 0);

    RunResult r = Cli("delete " + image + " --region 1 --yes");
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* part : {"Partition: ", "\"DOCS\"", "0.29 GB", "Drive: Disk image (named.img)"})
        EXPECT_NE(r.output.find(part), std::string::npos) << part << "\n" << r.output;

    r = Cli("init " + image + " --yes");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Partitions that will be lost:"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\"PHOTOS\""), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(image + " (1.00 GB)"), std::string::npos) << r.output;
    r = Cli("init " + image + " --yes");
    EXPECT_NE(r.output.find("It holds no partitions."), std::string::npos) << r.output;

    // Two drives initialised alike are still told apart by fstab and udev.
    const std::string other = dir.File("other.img");
    MakeImage(other, 64 * MiB);
    ASSERT_EQ(Cli("init " + other + " --yes").status, 0);
    const std::string id = RunCommand("sfdisk --disk-id " + image).output;
    const std::string otherId = RunCommand("sfdisk --disk-id " + other).output;
    EXPECT_NE(id, "0x00000000\n");
    EXPECT_NE(otherId, "0x00000000\n");
    EXPECT_NE(id, otherId);
    // A create keeps the identifier: the PARTUUIDs of the partitions already there stay.
    ASSERT_EQ(Cli("create " + image + " --region 0 --size 300 --quick --yes").status, 0);
    EXPECT_EQ(RunCommand("sfdisk --disk-id " + image).output, id);
}

#endif

}  // namespace
