// Table writes cut short: an I/O error at each write of a create, delete or initialise (what a
// kill at that point leaves too) must leave the old table or the new one, never a chain that
// points at a sector nobody wrote, and the drive must take the next command as usual.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "engine/letters.h"
#include "engine/physicaldisk.h"
#include "tests/engine/faultdevice.h"
#include "tests/engine/testutil.h"
#include "tests/partitions/layouts.h"

using namespace qvtest;
namespace dev = qv::dev;

namespace {

using Entries = std::vector<std::tuple<int, int64_t, int64_t, uint8_t>>;

// Every entry the table holds, containers and links included; the disk signature is left out,
// since a create writes it in the MBR, the sector that goes last.
Entries ReadEntries(const std::string& image) {
    Entries out;
    auto drive = dev::OpenDriveDevice(image);
    dev::DriveLayoutInformation l;
    if (!drive || !drive->GetLayout(&l)) return {{-1, 0, 0, 0}};
    for (uint32_t i = 0; i < l.PartitionCount; ++i) {
        const auto& p = l.PartitionEntry[i];
        if (!p.IsEmpty()) out.emplace_back(int(i), p.StartingOffset, p.PartitionLength, p.PartitionType);
    }
    return out;
}

using Command = std::function<int(qv::CPhysicalDisk&)>;

struct InterruptCase {
    const char* name;
    std::vector<Command> setup;  // builds the table the command starts from
    const char* sfdiskScript;    // or another tool builds it
    Command run;
    Command after;  // a command that must work once the new table is there
};

Command Create(int code, unsigned mb) {
    return [=](qv::CPhysicalDisk& d) { return d.CreatePartition(code, mb); };
}
Command Delete(int entry) {
    return [=](qv::CPhysicalDisk& d) { return d.DeletePartition(entry); };
}
int Init(qv::CPhysicalDisk& d) {
    return d.InitializeDrive();
}

TEST(InterruptedTableWrite, EveryPrefixLeavesTheOldTableOrTheNew) {
    const std::vector<Command> three = {Init, Create(0, 40), Create(1, 40), Create(2, 40)};
    std::vector<Command> oneLogical = three, twoLogical = three;
    oneLogical.push_back(Create(3, 40));
    twoLogical.push_back(Create(3, 40));
    twoLogical.push_back(Create(5, 40));
    const InterruptCase cases[] = {
        {"first logical drive", three, nullptr, Create(3, 40), Delete(4)},
        {"second logical drive", oneLogical, nullptr, Create(5, 40), Delete(8)},
        {"delete the last of two logical drives", twoLogical, nullptr, Delete(8), Create(5, 40)},
        {"delete the only logical drive", oneLogical, nullptr, Delete(4), Create(3, 40)},
        {"initialise over two logical drives", twoLogical, nullptr, Init, Create(0, 40)},
        {"initialise a GPT disk", {}, "label: gpt\\nsize=100MiB\\nsize=100MiB\\n", Init, Create(0, 40)},
    };
    TempDir dir;
    const std::string image = dir.File("drive.img"), pristine = dir.File("pristine.img");
    qv::LetterTable::Instance().SetMachineDisks(std::vector<std::string>{});
    for (const InterruptCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A sector nobody wrote holds zeros: no boot signature, so a link to it ends the chain.
        MakeImage(image, 256 * MiB);
        qv::CPhysicalDisk disk;
        RecordingMessages messages;
        disk.SetMessageSink(&messages);
        for (const Command& step : c.setup) {
            ASSERT_FALSE(disk.OpenDrive(image));
            ASSERT_EQ(step(disk), 0) << ::testing::PrintToString(messages.Texts());
        }
        if (c.sfdiskScript) {
            ASSERT_EQ(RunCommand(std::string("printf '") + c.sfdiskScript + "' | sfdisk -q " + image).status,
                      0);
        }
        ASSERT_EQ(RunCommand("cp --sparse=always " + image + " " + pristine).status, 0);
        const Entries before = ReadEntries(image);

        Faults faults;
        FaultyProvider provider(&faults);
        disk.SetDeviceProvider(&provider);
        const auto runWithFault = [&](int k) {
            EXPECT_EQ(RunCommand("cp --sparse=always " + pristine + " " + image).status, 0);
            faults = Faults{};
            faults.failTableWrite = k;
            if (disk.OpenDrive(image)) return -1;
            return c.run(disk);
        };
        // Without a fault first: the new table and the number of writes it takes.
        ASSERT_EQ(runWithFault(1000), 0) << ::testing::PrintToString(messages.Texts());
        const int writes = faults.tableWrites;
        const Entries after = ReadEntries(image);
        ASSERT_NE(after, before);
        ASSERT_GE(writes, 1);

        for (int k = 1; k <= writes; ++k) {
            SCOPED_TRACE("fault at write " + std::to_string(k) + " of " + std::to_string(writes));
            EXPECT_EQ(runWithFault(k), 1);
            const Entries now = ReadEntries(image);
            EXPECT_TRUE(now == before || now == after) << ::testing::PrintToString(now);
            if (!c.sfdiskScript) {
                // Another partitioner reads the same table: no dangling chain.
                const RunResult dump = RunCommand("sfdisk --dump " + image + " | grep -c start=");
                size_t shown = 0;
                for (const auto& e : now) shown += std::get<0>(e) < 4 || std::get<0>(e) % 4 == 0;
                EXPECT_EQ(dump.output, std::to_string(shown) + "\n");
            } else if (now == after) {
                // The MBR goes last: once it is new, nothing of the GPT is left.
                EXPECT_EQ(RunCommand("wipefs --noheadings --output TYPE " + image).output, "dos\n");
            }
            // The drive takes commands as usual: the interrupted one again, then the next.
            faults = Faults{};
            ASSERT_FALSE(disk.OpenDrive(image));
            if (now == before) {
                EXPECT_EQ(c.run(disk), 0) << ::testing::PrintToString(messages.Texts());
                EXPECT_EQ(ReadEntries(image), after);
                ASSERT_FALSE(disk.OpenDrive(image));
            }
            EXPECT_EQ(c.after(disk), 0) << ::testing::PrintToString(messages.Texts());
        }
    }
    qv::LetterTable::Instance().SetMachineDisks(std::nullopt);
}

}  // namespace
