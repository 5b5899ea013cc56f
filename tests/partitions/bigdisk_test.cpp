// What the scan offers is what create accepts: drives past the 2^32 sectors an MBR addresses,
// and creates whose format would fail, refused before the table is written.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>

#include "tests/engine/testutil.h"
#include "tests/partitions/layouts.h"

using namespace qvtest;

namespace {

#ifdef QV_CLI

constexpr uint64_t TiB = 1024 * GiB;

RunResult Cli(const std::string& args) {
    return RunCommand(std::string(QV_CLI) + " " + args);
}

// The table and the allocated blocks of a sparse image: what must not change when nothing may
// be written (hashing terabytes of holes would take hours).
std::string Fingerprint(const std::string& image) {
    return RunCommand("sfdisk --dump " + image + "; stat -c %b " + image).output;
}

// Field `name` of region `index` in scan --json output, as text.
std::string Field(const std::string& json, int index, const std::string& name) {
    size_t at = json.find("{\"index\": " + std::to_string(index) + ",");
    if (at == std::string::npos) return {};
    const size_t end = json.find('}', at);
    at = json.find("\"" + name + "\": ", at);
    if (at == std::string::npos || at > end) return {};
    at += name.size() + 4;
    const size_t stop = json[at] == '"' ? json.find('"', at + 1) + 1 : json.find_first_of(",}", at);
    return json.substr(at, stop - at);
}

struct BigCase {
    const char* name;
    uint64_t bytes;
    uint32_t sectorBytes;
    const char* maxMB;            // the largest size offered: 2^32 sectors less the first MiB
    const char* tooManyClusters;  // a cluster size FAT32 cannot use at that size, or none
    uint32_t sectorsPerCluster;   // what the format then chooses
};

void OffersWhatCreateAccepts(const BigCase& c, const std::string& image) {
    const std::string ss = " --sector-size " + std::to_string(c.sectorBytes);
    ASSERT_EQ(Cli("init " + image + ss + " --yes").status, 0);
    RunResult r = Cli("scan " + image + ss + " --json");
    ASSERT_EQ(r.status, 0) << r.output;
    const uint64_t limit = (uint64_t(1) << 32) * c.sectorBytes;
    EXPECT_EQ(Field(r.output, 0, "creatable"), "true") << r.output;
    EXPECT_EQ(Field(r.output, 0, "end"), std::to_string(limit)) << r.output;
    EXPECT_EQ(Field(r.output, 0, "max_mb"), c.maxMB) << r.output;
    EXPECT_EQ(Field(r.output, 1, "start"), std::to_string(limit)) << r.output;
    EXPECT_EQ(Field(r.output, 1, "creatable"), "false") << r.output;
    EXPECT_NE(Field(r.output, 1, "reason").find("2^32 sectors"), std::string::npos) << r.output;

    // Refusals before the table is written: past the MBR's reach, more than is offered, and a
    // partition whose format would fail with the cluster size asked for.
    const std::string before = Fingerprint(image);
    std::vector<std::pair<std::string, std::string>> refused = {
        {"--region 1 --size 300", "2^32 sectors"},
        {"--region 0 --size " + std::to_string(std::stoull(c.maxMB) + 1),
         "Enter a size of " + std::string(c.maxMB) + " MB or less"},
    };
    if (c.tooManyClusters)
        refused.push_back(
            {"--region 0 --size " + std::string(c.maxMB) + " --cluster-size " + c.tooManyClusters,
             "too large for FAT32 with this cluster size"});
    for (const auto& [args, says] : refused) {
        SCOPED_TRACE(args);
        r = Cli("create " + image + ss + " " + args + " --quick --yes");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(says), std::string::npos) << r.output;
        EXPECT_EQ(Fingerprint(image), before);
    }

    // The largest size offered is created and formatted.
    r = Cli("create " + image + ss + " --region 0 --size " + c.maxMB + " --quick --label BIG --yes");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto bs = ReadBytes(image, MiB, 512);
    ASSERT_EQ(bs.size(), 512u);
    EXPECT_EQ(bs[0x0B] | bs[0x0C] << 8, int(c.sectorBytes));
    EXPECT_EQ(bs[0x0D], c.sectorsPerCluster);
    EXPECT_EQ(std::memcmp(bs.data() + 0x52, "FAT32   ", 8), 0);
    r = RunCommand("blkid -p -O " + std::to_string(MiB) + " -o value -s LABEL " + image);
    EXPECT_EQ(r.output, "BIG\n");
    // Behind it only the space the MBR cannot address, and delete takes the partition back.
    r = Cli("scan " + image + ss + " --json");
    EXPECT_EQ(Field(r.output, 1, "start"), std::to_string(limit)) << r.output;
    EXPECT_EQ(Field(r.output, 2, "start"), "") << r.output;
    r = Cli("delete " + image + ss + " --region 0 --yes");
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST(BigDrive, ThreeTebibytesOfFiveHundredTwelveByteSectors) {
    TempDir dir;
    const std::string image = dir.File("3t.img");
    MakeImage(image, 3 * TiB);
    OffersWhatCreateAccepts({"3 TiB", 3 * TiB, 512, "2097151", nullptr, 64}, image);
}

// 17 TiB of 4096-byte sectors: more than the test folder's file system holds as one file, so a
// tmpfs of our own keeps the sparse image (root only).
TEST(BigDrive, SeventeenTebibytesOfFourKibibyteSectors) {
    if (!IsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
    TempDir dir;
    const std::string mountPoint = dir.File("mnt");
    std::filesystem::create_directory(mountPoint);
    ASSERT_EQ(mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1g"), 0) << strerror(errno);
    const std::string image = mountPoint + "/17t.img";
    MakeImage(image, 17 * TiB);
    OffersWhatCreateAccepts({"17 TiB 4Kn", 17 * TiB, 4096, "16777215", "32768", 16}, image);
    std::filesystem::remove(image);
    umount2(mountPoint.c_str(), MNT_DETACH);
}

// A create whose format would fail is refused before the table is written.
TEST(CreateAndFormat, CheckedTogetherBeforeTheTableIsWritten) {
    TempDir dir;
    const std::string image = dir.File("small.img");
    const struct {
        const char* args;
        int status;
        const char* says;
    } cases[] = {
        {"--size 300 --cluster-size 65536", 1, "too small for FAT32 with this cluster size"},
        {"--size 300 --cluster-size 3000", 2, "power of two"},
        {"--size 300 --sector-size 4096 --cluster-size 512", 2, "from one sector (4096 bytes)"},
        {"--size 256 --sector-size 4096", 1, "Enter a size of 257 MB or more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        MakeImage(image, 512 * MiB, true);
        const std::string ss = std::strstr(c.args, "4096") ? " --sector-size 4096" : "";
        ASSERT_EQ(Cli("init " + image + ss + " --yes").status, 0);
        const uint64_t before = HashOutside(image, 0, 0);
        const RunResult r = Cli("create " + image + " --region 0 " + c.args + " --quick --yes");
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_EQ(HashOutside(image, 0, 0), before);
    }
    // The cluster size asked for is the one the format uses.
    MakeImage(image, GiB);
    ASSERT_EQ(Cli("init " + image + " --yes").status, 0);
    const RunResult r = Cli("create " + image + " --region 0 --size 1000 --cluster-size 8192 --quick --yes");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(ReadBytes(image, MiB, 512)[0x0D], 16);
}

#endif

}  // namespace
