// The capacity check: its blocks, its search over a modelled 2 TiB drive of every kind, and the
// whole check through the fault-injecting device, which must leave every byte as it was, killed
// or not.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstring>
#include <map>
#include <set>

#include "engine/capacitycheck.h"
#include "engine/capacityprobe.h"
#include "engine/device/driveid.h"
#include "engine/device/error.h"
#include "engine/operations.h"
#include "engine/physicaldisk.h"
#include "engine/scan.h"
#include "engine/statedir.h"
#include "faultdevice.h"
#include "testutil.h"

using namespace qv;
using namespace qvtest;

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30, TiB = 1ull << 40;
// The drives the whole check runs on through the fault device.
constexpr uint64_t kFakeDrive = 256 * MiB;

TEST(CapacityBlocks, EachUnitNamesItsRunAndAddress) {
    const cap::RunKey key = cap::NewRunKey(), other = cap::NewRunKey();
    ASSERT_NE(key, other);
    std::vector<uint8_t> block(cap::kProbeBytes);
    cap::FillBlocks(key, 40960, block.data(), block.size());
    uint64_t named = 0;
    for (size_t u = 0; u < block.size(); u += cap::kUnitBytes)
        EXPECT_EQ(cap::ReadTag(key, 40960 + u, block.data() + u, &named), cap::TagState::Own) << u;
    // Read at another place, the unit names where it was meant to be.
    EXPECT_EQ(cap::ReadTag(key, 512, block.data(), &named), cap::TagState::Moved);
    EXPECT_EQ(named, 40960u);
    // Another run's unit, a flipped bit anywhere, zeros: none passes for this run's.
    EXPECT_EQ(cap::ReadTag(other, 40960, block.data(), &named), cap::TagState::Foreign);
    for (const size_t bit : {0u, 100u, 8 * 300u, 8 * 511u + 7}) {
        std::vector<uint8_t> flipped(block.begin(), block.begin() + 512);
        flipped[bit / 8] ^= uint8_t(1u << (bit % 8));
        EXPECT_EQ(cap::ReadTag(key, 40960, flipped.data(), &named), cap::TagState::Foreign) << bit;
    }
    const std::vector<uint8_t> zeros(512);
    EXPECT_EQ(cap::ReadTag(key, 0, zeros.data(), &named), cap::TagState::Foreign);
    // Units of different places differ beyond their address: a controller cannot fold them.
    EXPECT_NE(std::memcmp(block.data() + 32, block.data() + 512 + 32, 400), 0);
}

TEST(StateFolder, IsPrivateAndRefusesWhatOthersCouldChange) {
    TempDir dir;
    const std::string path = dir.File("state");
    setenv("QUORVANE_STATE_DIR", path.c_str(), 1);
    {
        qv::StateDir absent;
        EXPECT_FALSE(absent.Open(false));
        EXPECT_TRUE(absent.Error().empty());  // missing is not an error when nothing is to be made
        qv::StateDir made;
        ASSERT_TRUE(made.Open(true)) << made.Error();
        ASSERT_TRUE(made.Write("f", "text"));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(stat((path + "/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string text;
        EXPECT_TRUE(made.Read("f", &text));
        EXPECT_EQ(text, "text");
        // A file others may read or write is not one of ours.
        ASSERT_EQ(chmod((path + "/f").c_str(), 0644), 0);
        EXPECT_FALSE(made.Has("f"));
        EXPECT_FALSE(made.Read("f", &text));
    }
    // A folder others can write to, or a link in its place, is refused.
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    qv::StateDir open;
    EXPECT_FALSE(open.Open(false));
    EXPECT_NE(open.Error().find("writable by nobody else"), std::string::npos);
    ASSERT_EQ(chmod(path.c_str(), 0700), 0);
    const std::string link = dir.File("link");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    setenv("QUORVANE_STATE_DIR", link.c_str(), 1);
    qv::StateDir linked;
    EXPECT_FALSE(linked.Open(true));
    EXPECT_FALSE(linked.Error().empty());
    unsetenv("QUORVANE_STATE_DIR");
}

TEST(DriveIdentity, NamesTheMediumWhateverReachesIt) {
    const std::pair<const char*, const char*> udev[] = {
        {"S:disk/by-id/x\nE:ID_SERIAL=SanDisk_Cruzer_4C53\nE:ID_WWN=0x5000c500a1b2c3d4\n",
         "0x5000c500a1b2c3d4"},
        {"E:ID_SERIAL=Generic_Flash_Disk_8A3F\n", "Generic_Flash_Disk_8A3F"},
        {"E:ID_MODEL=x\n", ""},
    };
    for (const auto& [text, serial] : udev) EXPECT_EQ(dev::SerialFromUdevData(text), serial) << text;
    EXPECT_EQ(dev::FileNameSafe("Kingston DT/101 G2:\xc3\xa4"), "Kingston_DT_101_G2___");
    EXPECT_EQ(dev::FileNameSafe(".."), "_..");
    EXPECT_EQ(dev::FileNameSafe(std::string(200, 'a')).size(), 96u);

    TempDir dir;
    const std::string a = dir.File("a.img"), b = dir.File("b.img"), link = dir.File("l.img");
    MakeImage(a, 64 * MiB);
    MakeImage(b, 64 * MiB);
    ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
    const std::string id = dev::OpenDriveDevice(a)->Identity();
    EXPECT_EQ(id, dev::OpenDriveDevice(link)->Identity());
    EXPECT_NE(id, dev::OpenDriveDevice(b)->Identity());
    EXPECT_EQ(id, dev::FileNameSafe(id));
    if (!IsRoot()) return;
    // A loop device over all of an image is the same medium; over part of it, another.
    const RunResult whole = RunCommand("losetup -f --show " + a);
    const RunResult part = RunCommand("losetup -f --show --offset 1048576 " + a);
    ASSERT_EQ(whole.status, 0);
    ASSERT_EQ(part.status, 0);
    const std::string wholeLoop = whole.output.substr(0, whole.output.find('\n'));
    const std::string partLoop = part.output.substr(0, part.output.find('\n'));
    EXPECT_EQ(dev::OpenDriveDevice(wholeLoop)->Identity(), id);
    EXPECT_NE(dev::OpenDriveDevice(partLoop)->Identity(), id);
    RunCommand("losetup -d " + wholeLoop);
    RunCommand("losetup -d " + partLoop);
}

// A drive as the search sees it, modelled unit by unit: what each kind of counterfeit does with a
// write and what a read then gives, run through the same steps as the check (save read, probes,
// the low window over them, read back).
struct Model {
    enum Kind { Genuine, Lost, Fail, Wrap, Bad } kind;
    uint64_t n;  // real size; for Bad, the start of a bad stretch of n / 8 bytes
};

cap::Finding Search(uint64_t length, const Model& m, int* rounds) {
    cap::CapacitySearch search(length, 512);
    const uint64_t low = search.Options().lowBytes;
    std::map<uint64_t, uint64_t> held;  // place on the flash (per unit) -> address its unit names
    const auto place = [&](uint64_t a) { return m.kind == Model::Wrap ? a % m.n : a; };
    const auto bad = [&](uint64_t a) {
        return (m.kind == Model::Bad && a >= m.n && a < m.n + m.n / 8) || (m.kind == Model::Fail && a >= m.n);
    };
    const auto write = [&](uint64_t a) {
        if (!(m.kind == Model::Lost && a >= m.n) && !bad(a)) held[place(a)] = a;
    };
    while (true) {
        const std::vector<uint64_t> at = search.NextRound();
        if (at.empty()) break;
        for (const uint64_t x : at) {
            const auto h = held.find(place(x));
            if (h != held.end() && h->second != x) search.AddWrapEvidence(x, h->second);
        }
        for (const uint64_t x : at)
            for (uint64_t u = 0; u < cap::kProbeBytes; u += 512) write(x + u);
        for (uint64_t a = 0; a < low; a += 512) write(a);
        std::vector<cap::ProbeResult> results;
        for (const uint64_t x : at) {
            cap::ProbeResult r{x, cap::ProbeState::Good, 0};
            for (uint64_t u = 0; u < cap::kProbeBytes && r.state == cap::ProbeState::Good; u += 512) {
                const auto h = held.find(place(x + u));
                if (bad(x + u))
                    r.state =
                        m.kind == Model::Bad ? cap::ProbeState::ReadFailed : cap::ProbeState::WriteFailed;
                else if (h == held.end())
                    r.state = cap::ProbeState::Lost;
                else if (h->second != x + u) {
                    r.state = cap::ProbeState::Moved;
                    search.AddWrapEvidence(x + u, h->second);
                    r.movedFrom = x;
                } else {
                    continue;
                }
            }
            results.push_back(r);
        }
        search.Record(results);
    }
    *rounds = search.Rounds();
    return search.Result();
}

struct SearchCase {
    Model model;
    cap::Verdict verdict;
    cap::FakeKind kind;
};

TEST(CapacitySearch, FindsEveryKindOfFakeOnATwoTebibyteDrive) {
    const uint64_t odd = 15'899'999'744ull;  // "16 GB" of flash less its spare: no power of two
    const SearchCase cases[] = {
        {{Model::Genuine, 0}, cap::Verdict::Genuine, cap::FakeKind::None},
        {{Model::Lost, odd}, cap::Verdict::Fake, cap::FakeKind::Lost},
        {{Model::Lost, 64 * MiB + 512}, cap::Verdict::Fake, cap::FakeKind::Lost},
        {{Model::Lost, TiB + 3 * 512}, cap::Verdict::Fake, cap::FakeKind::Lost},
        {{Model::Lost, 2 * TiB - GiB}, cap::Verdict::Fake, cap::FakeKind::Lost},
        {{Model::Fail, 8 * GiB + 12345 * 512}, cap::Verdict::Fake, cap::FakeKind::Failing},
        {{Model::Fail, 2 * TiB - 4096}, cap::Verdict::Fake, cap::FakeKind::Failing},
        {{Model::Wrap, 16 * GiB}, cap::Verdict::Fake, cap::FakeKind::Wrapping},
        {{Model::Wrap, 3 * 8 * GiB}, cap::Verdict::Fake, cap::FakeKind::Wrapping},
        {{Model::Wrap, 5 * GiB}, cap::Verdict::Fake, cap::FakeKind::Wrapping},
        {{Model::Wrap, 7 * 256 * MiB}, cap::Verdict::Fake, cap::FakeKind::Wrapping},
        {{Model::Wrap, 32 * MiB}, cap::Verdict::Fake, cap::FakeKind::Wrapping},
        {{Model::Wrap, TiB}, cap::Verdict::Fake, cap::FakeKind::Wrapping},
        {{Model::Bad, 700 * GiB}, cap::Verdict::Damaged, cap::FakeKind::None},
    };
    const uint64_t length = 2 * TiB;
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "kind " << c.model.kind << " at " << c.model.n);
        int rounds = 0;
        const cap::Finding f = Search(length, c.model, &rounds);
        EXPECT_EQ(f.verdict, c.verdict);
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.reportedBytes, length);
        if (c.verdict == cap::Verdict::Fake) {
            // Never more than the drive holds, and within one probe of it.
            EXPECT_LE(f.usableBytes, c.model.n);
            EXPECT_LT(c.model.n - f.usableBytes, cap::kProbeBytes);
        } else {
            EXPECT_EQ(f.usableBytes, length);
        }
        if (c.model.kind == Model::Bad) {
            EXPECT_GT(f.badProbes, 0);
        }
        // A few rounds of a few dozen probes, not a pass over the drive.
        EXPECT_LE(rounds, 8);
        EXPECT_LE(f.probes, 400);
    }
}

struct FakeCase {
    const char* name;
    Counterfeit fake;
    cap::Verdict verdict;
    cap::FakeKind kind;
    uint64_t real;  // what the drive holds; 0: all it reports
};

// The whole check through the fault-injecting device on sparse images.
class CapacityCheckFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        image = dir.File("drive.img");
        setenv("QUORVANE_STATE_DIR", dir.File("state").c_str(), 1);
        provider = std::make_unique<FaultyProvider>(&faults);
    }
    void TearDown() override { unsetenv("QUORVANE_STATE_DIR"); }
    // Runs a check to its end: the exit code, with the finding in *result.
    int Check(CCapacityCheck::Result* result = nullptr, cap::SearchOptions options = {}) {
        CCapacityCheck check(messages);
        check.SetDeviceProvider(provider.get());
        check.SetSearchOptions(options);
        if (!check.Open(image)) return -1;
        const int rc = check.Run(&progress);
        if (result) *result = check.GetResult();
        summary = check.Summary();
        return rc;
    }
    // Random bytes at the start, where the low window and a fake's real size lie, and at chosen
    // places past it; holes elsewhere.
    void MakeDrive(uint64_t length) {
        MakeImage(image, length);
        for (const uint64_t at : {uint64_t(0), length / 3, length - 8 * MiB})
            ASSERT_EQ(RunCommand("head -c 8M /dev/urandom | dd of=" + image +
                                 " bs=1M seek=" + std::to_string(at / MiB) + " conv=notrunc status=none")
                          .status,
                      0);
    }
    void RunCases(const std::vector<FakeCase>& cases) {
        const uint64_t length = kFakeDrive;
        for (const FakeCase& c : cases) {
            SCOPED_TRACE(c.name);
            MakeDrive(length);
            const uint64_t before = HashOutside(image, 0, 0);
            faults = Faults{};
            faults.fake = c.fake;
            messages.chain.clear();
            CCapacityCheck::Result r;
            ASSERT_EQ(Check(&r), 0) << ::testing::PrintToString(messages.Texts());
            EXPECT_TRUE(messages.chain.empty()) << ::testing::PrintToString(messages.Texts());
            EXPECT_EQ(r.finding.verdict, c.verdict) << summary;
            EXPECT_EQ(r.finding.kind, c.kind) << summary;
            const uint64_t real = c.real ? c.real : length;
            EXPECT_LE(r.finding.usableBytes, real);
            EXPECT_LT(real - r.finding.usableBytes, cap::kProbeBytes);
            EXPECT_EQ(HashOutside(image, 0, 0), before);
            EXPECT_FALSE(SaveFileLeft());
            EXPECT_EQ(progress.pos, 1000);
            // What a fake holds is kept for the scan, and forgotten after a check that finds it whole.
            auto drive = dev::OpenDriveDevice(image);
            EXPECT_EQ(CheckedCapacity(*drive), c.verdict == cap::Verdict::Fake ? r.finding.usableBytes : 0);
        }
    }
    bool SaveFileLeft() {
        StateDir state;
        if (!state.Open(false)) return false;
        return RunCommand("ls " + state.Path() + " | grep -q saved").status == 0;
    }
    // In memory: every round flushes the save file and the drive, which on a shared disk waits for
    // everything else being written there.
    TempDir dir{"/dev/shm"};
    std::string image;
    Faults faults;
    std::unique_ptr<FaultyProvider> provider;
    RecordingMessages messages;
    RecordingProgress progress;
    std::string summary;
};

using K = Counterfeit::Kind;

TEST_F(CapacityCheckFixture, TellsLostAndFailingDrivesAndLeavesEveryByte) {
    RunCases({
        {"genuine", {}, cap::Verdict::Genuine, cap::FakeKind::None, 0},
        {"lost past 64 MiB + 3 sectors",
         {K::LostPast, 64 * MiB + 1536},
         cap::Verdict::Fake,
         cap::FakeKind::Lost,
         64 * MiB + 1536},
        {"lost past 200 MiB", {K::LostPast, 200 * MiB}, cap::Verdict::Fake, cap::FakeKind::Lost, 200 * MiB},
        // Its cache would answer every probe read back at once; the low window pushes them out.
        {"lost past 100 MiB, 2 MiB cache",
         {K::LostPast, 100 * MiB, 2 * MiB},
         cap::Verdict::Fake,
         cap::FakeKind::Lost,
         100 * MiB},
        {"failing past 150 MiB + 5 sectors",
         {K::FailPast, 150 * MiB + 2560},
         cap::Verdict::Fake,
         cap::FakeKind::Failing,
         150 * MiB + 2560},
    });
}

TEST_F(CapacityCheckFixture, TellsWrappingAndDamagedDrivesAndLeavesEveryByte) {
    RunCases({
        {"wraps at 64 MiB", {K::WrapAt, 64 * MiB}, cap::Verdict::Fake, cap::FakeKind::Wrapping, 64 * MiB},
        {"wraps at 192 MiB, 1 MiB cache",
         {K::WrapAt, 192 * MiB, 1 * MiB},
         cap::Verdict::Fake,
         cap::FakeKind::Wrapping,
         192 * MiB},
        {"wraps at 160 MiB",
         {K::WrapAt, 5 * 32 * MiB},
         cap::Verdict::Fake,
         cap::FakeKind::Wrapping,
         5 * 32 * MiB},
        {"bad stretch",
         {K::Honest, 0, 0, {{kFakeDrive / 2, kFakeDrive / 2 + 25 * MiB}}},
         cap::Verdict::Damaged,
         cap::FakeKind::None,
         0},
    });
}

TEST_F(CapacityCheckFixture, WithoutTheLowWindowACacheHidesTheFake) {
    // The fault device's cache is real: with too little written between probe and read back, a lost
    // drive passes for genuine. This is what the low window is for.
    MakeDrive(512 * MiB);
    faults.fake = {Counterfeit::Kind::LostPast, 100 * MiB, 8 * MiB};
    cap::SearchOptions small;
    small.lowBytes = 64 * 1024;
    CCapacityCheck::Result r;
    ASSERT_EQ(Check(&r, small), 0);
    EXPECT_EQ(r.finding.verdict, cap::Verdict::Genuine);
}

TEST_F(CapacityCheckFixture, SummaryInWords) {
    MakeDrive(512 * MiB);
    faults.fake = {Counterfeit::Kind::LostPast, 256 * MiB};
    ASSERT_EQ(Check(), 0);
    EXPECT_EQ(summary, "This drive holds about 0.2 GB, not 0.5 GB. Data written past 0.2 GB will be lost.");
}

TEST_F(CapacityCheckFixture, RefusesWhatItCannotCheckAndWritesNothing) {
    MakeImage(image, 16 * MiB);
    CCapacityCheck small(messages);
    EXPECT_FALSE(small.Open(image));
    EXPECT_EQ(messages.Texts(),
              std::vector<std::string>{image + " is too small for a capacity check (less than 32 MiB)"});

    // A drive that reports a mounted file system: refused under its lock, before anything is saved.
    MakeDrive(64 * MiB);
    const uint64_t before = HashOutside(image, 0, 0);
    faults.mounted = true;
    messages.chain.clear();
    EXPECT_EQ(Check(), 1);
    EXPECT_EQ(messages.Texts(),
              std::vector<std::string>{"Cannot check the capacity of " + image + ": a file system on " +
                                       image + " is mounted. Stop using it first; nothing was written."});
    EXPECT_EQ(HashOutside(image, 0, 0), before);
    EXPECT_FALSE(SaveFileLeft());

    // A state folder others can write to is not trusted with the drive's blocks.
    faults.mounted = false;
    messages.chain.clear();
    ASSERT_EQ(mkdir(dir.File("state").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.File("state").c_str(), 0777), 0);
    EXPECT_EQ(Check(), 1);
    ASSERT_EQ(messages.chain.size(), 2u);
    EXPECT_EQ(HashOutside(image, 0, 0), before);
}

// A check killed (SIGKILL, nothing cleaned up) at a write: the save file must hold everything
// needed, and the next check or write command puts every byte back.
TEST_F(CapacityCheckFixture, KilledAtAnyPointTheNextCommandRestoresEveryByte) {
    MakeDrive(128 * MiB);
    const uint64_t before = HashOutside(image, 0, 0);
    // The whole run once, counting its writes: probes, the low window's pieces, the write-back.
    faults.fake.killAtWrite = -1;
    ASSERT_EQ(Check(), 0);
    const int writes = faults.fake.driveWrites;
    ASSERT_GT(writes, 20);
    ASSERT_EQ(HashOutside(image, 0, 0), before);

    enum class Then { Check, Create, Format };
    struct KillCase {
        int write;
        Then then;
    };
    const KillCase cases[] = {{1, Then::Check},
                              {2, Then::Create},
                              {writes / 4, Then::Check},
                              {writes / 2, Then::Format},
                              {writes * 3 / 4, Then::Check},
                              {writes - 1, Then::Create},
                              {writes, Then::Check}};
    for (const KillCase& k : cases) {
        SCOPED_TRACE("killed at write " + std::to_string(k.write) + " of " + std::to_string(writes));
        faults = Faults{};
        faults.fake.killAtWrite = k.write;
        const pid_t child = fork();
        if (child == 0) {
            Check();
            _exit(0);  // not reached: the device kills the process first
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_TRUE(SaveFileLeft());
        if (k.write > 1) {
            EXPECT_NE(HashOutside(image, 0, 0), before);
        }

        faults = Faults{};
        messages.chain.clear();
        if (k.then == Then::Check) {
            CCapacityCheck::Result r;
            ASSERT_EQ(Check(&r), 0) << ::testing::PrintToString(messages.Texts());
            EXPECT_EQ(r.finding.verdict, cap::Verdict::Genuine);
        } else if (k.then == Then::Create) {
            // The open of every table command writes the blocks back first.
            CPhysicalDisk disk;
            disk.SetMessageSink(&messages);
            disk.SetDeviceProvider(provider.get());
            ASSERT_FALSE(disk.OpenDrive(image)) << ::testing::PrintToString(messages.Texts());
        } else {
            struct : StatusSink {
                void SetStatusText(const std::string&) override {}
            } status;
            CFormatVolume format(messages, status);
            CFormatVolume::Request request;
            request.target = image;
            format.Open(request);
        }
        EXPECT_EQ(HashOutside(image, 0, 0), before);
        EXPECT_FALSE(SaveFileLeft());
        if (k.write > 1) {
            ASSERT_FALSE(messages.chain.empty());
            EXPECT_EQ(messages.chain.front().first, MsgIcon::Information);
            EXPECT_NE(messages.chain.front().second.find("were written back"), std::string::npos);
        }
    }
}

TEST_F(CapacityCheckFixture, WritesBackOnlyWhereTheCheckWasTheLastToWrite) {
    // Killed mid-check; then someone writes over a stretch that holds some of the check's probes.
    // Those bytes are theirs now: the write-back leaves them, and puts back everything else.
    MakeDrive(256 * MiB);
    const uint64_t before = HashOutside(image, 8 * MiB, 16 * MiB);
    faults.fake.killAtWrite = 40;
    const pid_t child = fork();
    if (child == 0) {
        Check();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(RunCommand("head -c 8M /dev/zero | tr '\\0' 'x' | dd of=" + image +
                         " bs=1M seek=8 conv=notrunc status=none")
                  .status,
              0);
    faults = Faults{};
    CPhysicalDisk disk;
    disk.SetMessageSink(&messages);
    ASSERT_FALSE(disk.OpenDrive(image)) << ::testing::PrintToString(messages.Texts());
    for (const uint64_t at : {8 * MiB, 12 * MiB, 16 * MiB - 4096})
        EXPECT_EQ(ReadBytes(image, at, 4096), std::vector<uint8_t>(4096, 'x')) << at;
    EXPECT_EQ(HashOutside(image, 8 * MiB, 16 * MiB), before);
    EXPECT_FALSE(SaveFileLeft());
}

// A digest of the first n bytes of a file or device.
uint64_t HashPrefix(const std::string& path, uint64_t n) {
    uint64_t h = 1469598103934665603ull;
    for (uint64_t at = 0; at < n; at += 4 * MiB) {
        const std::vector<uint8_t> part = ReadBytes(path, at, size_t(std::min<uint64_t>(4 * MiB, n - at)));
        h = (h ^ std::hash<std::string_view>{}({reinterpret_cast<const char*>(part.data()), part.size()})) *
            1099511628211ull;
    }
    return h;
}

// Real loop devices (root): one whose file lies on a full tmpfs, so that only its first N MiB take
// writes, and one filled with random bytes that a killed check must leave as it found it.
class CapacityLoop : public ::testing::Test {
  protected:
    RecordingMessages messages;
    void SetUp() override {
        if (!IsRoot()) GTEST_SKIP() << "loop devices need root";
        setenv("QUORVANE_STATE_DIR", dir.File("state").c_str(), 1);
    }
    void TearDown() override {
        for (const std::string& l : loops) RunCommand("losetup -d " + l);
        if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
        unsetenv("QUORVANE_STATE_DIR");
    }
    std::string Loop(const std::string& file) {
        const RunResult r = RunCommand("losetup -f --show " + file);
        EXPECT_EQ(r.status, 0) << r.output;
        loops.push_back(r.output.substr(0, r.output.find('\n')));
        return loops.back();
    }
    TempDir dir;
    std::vector<std::string> loops;
    std::string mounted;
};

TEST_F(CapacityLoop, ADriveThatStopsTakingWritesIsFoundWhereItStops) {
    const std::string mnt = dir.File("tmpfs");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=300m"), 0) << strerror(errno);
    mounted = mnt;
    for (const uint64_t n : {64 * MiB, 200 * MiB}) {
        SCOPED_TRACE(n);
        const std::string file = mnt + "/stick.img";
        std::filesystem::remove(file);
        std::filesystem::remove(mnt + "/fill");
        MakeImage(file, 4 * GiB);
        ASSERT_EQ(RunCommand("head -c " + std::to_string(n) + " /dev/urandom | dd of=" + file +
                             " bs=1M iflag=fullblock conv=notrunc status=none")
                      .status,
                  0);
        // The rest of the tmpfs taken: past N the file has holes that no write can fill.
        RunCommand("dd if=/dev/zero of=" + mnt + "/fill bs=1M status=none");
        const std::string loop = Loop(file);
        // Past N nothing can change (no write gets there): the bytes before it are compared.
        const uint64_t before = HashPrefix(loop, n + 16 * MiB);
        CCapacityCheck check(messages);
        ASSERT_TRUE(check.Open(loop));
        ASSERT_EQ(check.Run(nullptr), 0) << ::testing::PrintToString(messages.Texts());
        const cap::Finding& f = check.GetResult().finding;
        EXPECT_EQ(f.verdict, cap::Verdict::Fake) << check.Summary();
        EXPECT_EQ(f.kind, cap::FakeKind::Failing);
        EXPECT_LE(f.usableBytes, n);
        EXPECT_LT(n - f.usableBytes, cap::kProbeBytes);
        EXPECT_EQ(HashPrefix(loop, n + 16 * MiB), before);
        // From now on the scan offers nothing past it, and a create asked for more is refused.
        const auto scan = ScanDriveMap(loop, {}, messages);
        ASSERT_TRUE(scan.ok()) << scan.error().Message();
        const std::vector<MapRegion>& regions = *scan;
        ASSERT_FALSE(regions.empty());
        EXPECT_EQ(regions.back().kind, RegionKind::Free);
        EXPECT_LE(regions.back().startBytes + regions.back().maxBytes, f.usableBytes);
        CPhysicalDisk disk;
        disk.SetMessageSink(&messages);
        ASSERT_FALSE(disk.OpenDrive(loop));
        EXPECT_EQ(disk.CreatePartition(0, unsigned(n / MiB)), 1);
        EXPECT_EQ(HashPrefix(loop, n + 16 * MiB), before);
        RunCommand("losetup -d " + loop);
        loops.pop_back();
    }
}

TEST_F(CapacityLoop, AGenuineDriveKeepsEveryByteKilledOrNot) {
    const std::string file = dir.File("genuine.img");
    ASSERT_EQ(RunCommand("head -c 96M /dev/urandom > " + file).status, 0);
    const std::string loop = Loop(file);
    const uint64_t before = HashOutside(loop, 0, 0);
    Faults faults;
    FaultyProvider provider(&faults);
    faults.fake.killAtWrite = -1;  // counts the writes of a whole run
    {
        CCapacityCheck check(messages);
        check.SetDeviceProvider(&provider);
        ASSERT_TRUE(check.Open(loop));
        ASSERT_EQ(check.Run(nullptr), 0);
        EXPECT_EQ(check.GetResult().finding.verdict, cap::Verdict::Genuine);
    }
    EXPECT_EQ(HashOutside(loop, 0, 0), before);
    const int writes = faults.fake.driveWrites;
    for (const int k : {3, writes / 2, writes - 2}) {
        SCOPED_TRACE("killed at write " + std::to_string(k) + " of " + std::to_string(writes));
        faults = Faults{};
        faults.fake.killAtWrite = k;
        const pid_t child = fork();
        if (child == 0) {
            CCapacityCheck check(messages);
            check.SetDeviceProvider(&provider);
            if (check.Open(loop)) check.Run(nullptr);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_NE(HashOutside(loop, 0, 0), before);
        // The next check writes back what the killed one left, then checks.
        CCapacityCheck again(messages);
        ASSERT_TRUE(again.Open(loop));
        messages.chain.clear();
        ASSERT_EQ(again.Run(nullptr), 0) << ::testing::PrintToString(messages.Texts());
        EXPECT_EQ(again.GetResult().finding.verdict, cap::Verdict::Genuine);
        ASSERT_EQ(messages.chain.size(), 1u);
        EXPECT_EQ(messages.chain[0].first, MsgIcon::Information);
        EXPECT_EQ(HashOutside(loop, 0, 0), before);
    }
}

}  // namespace
