// Undo of table writes through the command line, on image files and a loop device: what a create,
// delete or init wrote comes back byte for byte, a sector written since stops it, and a kill at
// any write of an undo leaves the table before or after it, finished by the next run.
#include "engine/undo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "engine/journal.h"
#include "tests/engine/faultdevice.h"
#include "tests/engine/testutil.h"
#include "tests/partitions/layouts.h"

using namespace qvtest;

namespace {

#ifdef QV_CLI

// Two primaries, an extended partition and two logical drives, as another tool writes them.
constexpr const char* kMixed =
    "label: dos\\nsize=60MiB,type=c\\nsize=60MiB,type=c\\ntype=5\\nsize=40MiB,type=c\\nsize=40MiB,type=c\\n";

class Undo : public ::testing::Test {
  protected:
    void SetUp() override {
        image = dir.File("drive.img");
        state = dir.File("state");
        const char* old = std::getenv("QUORVANE_STATE_DIR");
        saved = old ? old : "";
        setenv("QUORVANE_STATE_DIR", state.c_str(), 1);
    }
    void TearDown() override { setenv("QUORVANE_STATE_DIR", saved.c_str(), 1); }
    RunResult Cli(const std::string& args) { return RunCommand(std::string(QV_CLI) + " " + args + " 2>&1"); }
    void MakeDrive(const char* script) {
        MakeImage(image, 256 * MiB);
        ASSERT_EQ(RunCommand("printf '" + std::string(script) + "' | sfdisk -q " + image).status, 0);
    }
    std::string Dump() { return RunCommand("sfdisk -d " + image + " 2>/dev/null").output; }
    uint64_t Hash() { return HashOutside(image, 0, 0); }

    TempDir dir;
    std::string image, state, saved;
};

TEST_F(Undo, GivesBackEveryTableCommandByteForByteAndAnUndoOfTheUndoRedoesIt) {
    struct Case {
        const char* name;
        const char* script;
        const char* command;
    };
    const Case cases[] = {
        {"initialise primaries and logical drives", kMixed, "init DRIVE --yes"},
        {"delete the last logical drive", kMixed, "delete DRIVE --region 3 --yes"},
        {"delete the only primary", "label: dos\\nsize=100MiB,type=c\\n", "delete DRIVE --region 0 --yes"},
        {"initialise a GPT disk", "label: gpt\\nsize=100MiB\\nsize=100MiB\\n", "init DRIVE --yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(state);
        MakeDrive(c.script);
        const std::string before = Dump();
        const uint64_t hashBefore = Hash();
        std::string command = c.command;
        command.replace(command.find("DRIVE"), 5, image);
        RunResult r = Cli(command);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string after = Dump();
        const uint64_t hashAfter = Hash();
        ASSERT_NE(after, before);

        r = Cli("undo " + image + " --yes");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(Dump(), before);
        // Every byte, not only what sfdisk shows: the GPT's backup at the end, the boot code.
        EXPECT_EQ(Hash(), hashBefore);

        r = Cli("undo --list " + image);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(command.substr(0, command.find(' ')) + " on " + image + ": sector"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("undo on " + image), std::string::npos) << r.output;

        r = Cli("undo " + image + " --yes");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(Dump(), after);
        EXPECT_EQ(Hash(), hashAfter);
    }
    // What the files hold came from tables: only root may read them, or list the folder.
    struct stat st {};
    ASSERT_EQ(stat((state + "/journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int files = 0;
    for (const auto& f : std::filesystem::directory_iterator(state + "/journal")) {
        ASSERT_EQ(stat(f.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f.path();
        ++files;
    }
    EXPECT_EQ(files, 3);
}

TEST_F(Undo, RefusesWhenASectorChangedSinceAndNamesIt) {
    MakeDrive(kMixed);
    ASSERT_EQ(Cli("init " + image + " --yes").status, 0);
    // Another tool writes a table of its own over the empty one.
    ASSERT_EQ(RunCommand("printf 'label: dos\\nsize=20MiB,type=c\\n' | sfdisk -q " + image).status, 0);
    const uint64_t hash = Hash();
    const RunResult r = Cli("undo " + image + " --yes");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("sector 0 of " + image + " has changed since \"init\""), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Nothing was written"), std::string::npos) << r.output;
    EXPECT_EQ(Hash(), hash);

    // And a drive without a journalled change says so.
    std::filesystem::remove_all(state);
    MakeDrive(kMixed);
    const RunResult none = Cli("undo " + image + " --yes");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.output.find("no change of it is in the journal"), std::string::npos) << none.output;
}

TEST_F(Undo, AChangeOverTheCapIsSaidBeforeItIsWritten) {
    struct Case {
        const char* command;
        const char* options;
        const char* done;  // what the command prints once it wrote
    };
    for (const Case& c : {Case{"init", "", "Initialised"}, Case{"format", "--quick", "Format complete"}}) {
        SCOPED_TRACE(c.command);
        std::filesystem::remove_all(state);
        MakeDrive(kMixed);
        if (std::string(c.command) == "format") {
            ASSERT_EQ(RunCommand("mkfs.fat -F 32 " + image + " >/dev/null").status, 0);
        }
        const RunResult r = RunCommand("QUORVANE_JOURNAL_BYTES=100 " + std::string(QV_CLI) + " " + c.command +
                                       " " + image + " " + c.options + " --yes 2>&1");
        const size_t said = r.output.find("This change cannot be undone");
        ASSERT_NE(said, std::string::npos) << r.output;
        EXPECT_LT(said, r.output.find(c.done)) << r.output;
        EXPECT_EQ(Cli("undo " + image + " --yes").status, 1);
    }
}

// A change of many extents has a header longer than the journal reads of a header at first; it
// is listed whole all the same, beside a change with a short one.
TEST_F(Undo, AChangeWithALongHeaderIsListedWhole) {
    MakeDrive(kMixed);
    qv::dev::OpenOptions o;
    o.readOnly = true;
    const auto drive = qv::dev::OpenDriveDevice(image, o);
    ASSERT_TRUE(drive);
    std::vector<qv::JournalExtent> many;
    for (uint64_t i = 0; i < 400; ++i) many.push_back({i * 2 * 512, 512});  // some 14 KiB of header
    for (const auto& extents : {std::vector<qv::JournalExtent>{{0, 512}}, many}) {
        qv::JournalRecord record;
        const auto begun = record.Begin(*drive, "init", extents, {}, {});
        ASSERT_TRUE(begun.ok()) << begun.error().Message();
    }
    const auto journal = qv::ListJournal(drive->Identity());
    ASSERT_TRUE(journal.ok()) << journal.error().Message();
    const std::vector<qv::JournalEntry>& listed = *journal;
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].extents.size(), many.size());
    EXPECT_EQ(listed[0].extents.back().offset, many.back().offset);
    EXPECT_EQ(listed[1].extents.size(), 1u);
}

// A quick format of a volume holding a few hundred files, undone: every file is back as it was.
// A file written after the format stops the undo instead, with nothing written.
TEST_F(Undo, AQuickFormatUndoneGivesEveryFileBackUnlessOneWasWrittenSince) {
    MakeImage(image, 300 * MiB);
    ASSERT_EQ(RunCommand("mkfs.fat -F 32 " + image + " >/dev/null").status, 0);
    const std::string files = dir.File("files");
    std::filesystem::create_directory(files);
    ASSERT_EQ(RunCommand("cd " + files +
                         " && for i in $(seq 1 300); do head -c $((i * 97)) /dev/urandom > f$i.bin; "
                         "done && sha256sum * > ../sums")
                  .status,
              0);
    ASSERT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " " + files + "/* ::/").status, 0);
    const uint64_t before = Hash();

    RunResult r = Cli("format " + image + " --quick --yes");
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_NE(Hash(), before);
    r = Cli("undo " + image + " --yes");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Hash(), before);
    EXPECT_EQ(RunCommand("fsck.fat -n " + image + " >/dev/null").status, 0);
    const std::string back = dir.File("back");
    std::filesystem::create_directory(back);
    ASSERT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " '::/*' " + back).status, 0);
    r = RunCommand("cd " + back + " && sha256sum --quiet -c ../sums");
    EXPECT_EQ(r.status, 0) << r.output;

    // Formatted again, and a file written to the new file system.
    ASSERT_EQ(Cli("format " + image + " --quick --yes").status, 0);
    ASSERT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " " + files + "/f7.bin ::/new.bin").status,
              0);
    const uint64_t written = Hash();
    r = Cli("undo " + image + " --yes");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("has changed since \"format\""), std::string::npos) << r.output;
    EXPECT_EQ(Hash(), written);
}

// A power cut while a format's record was being finished can leave its mark on the disk without
// some of the checksums it marks: the undo takes it as unfinished and writes nothing, instead of
// giving back what it cannot check.
TEST_F(Undo, AFormatRecordMarkedCompleteWithoutItsChecksumsIsRefused) {
    MakeImage(image, 64 * MiB);
    ASSERT_EQ(RunCommand("mkfs.fat -F 32 " + image + " >/dev/null").status, 0);
    const RunResult format = Cli("format " + image + " --quick --yes");
    ASSERT_EQ(format.status, 0) << format.output;
    std::vector<std::filesystem::path> files;
    for (const auto& f : std::filesystem::directory_iterator(state + "/journal")) files.push_back(f.path());
    ASSERT_EQ(files.size(), 1u);
    // The boot sector's new checksum, the second half of the first pair after the header, as
    // Commit leaves it when only the mark reached the disk.
    const std::vector<uint8_t> head = ReadBytes(files[0].string(), 0, 4096);
    const std::string text(head.begin(), head.end());
    const size_t data = text.find("\ndata\n");
    ASSERT_NE(data, std::string::npos);
    ASSERT_NE(text.find("complete 1"), std::string::npos);
    std::fstream file(files[0], std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(data + 6 + 8));
    file.write(std::string(8, '\0').data(), 8);
    file.close();
    ASSERT_TRUE(file);

    const uint64_t hash = Hash();
    const RunResult r = Cli("undo " + image + " --yes");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("cut short before its record was finished. Nothing was written."),
              std::string::npos)
        << r.output;
    EXPECT_EQ(Hash(), hash);
}

// A kill (SIGKILL, nothing cleaned up) at each write of an undo: the drive holds the table before
// the undo or after it, and undo run again finishes the job.
TEST_F(Undo, KilledAtAnyWriteTheTableIsWholeAndTheNextRunFinishes) {
    const char* scripts[] = {kMixed, "label: gpt\\nsize=100MiB\\nsize=100MiB\\n"};
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        MakeDrive(script);
        const std::string before = Dump();
        const uint64_t hashBefore = Hash();
        const std::string pristine = dir.File("pristine.img");
        ASSERT_EQ(Cli("init " + image + " --yes").status, 0);
        const std::string after = Dump();
        // Copies keep the images' holes: a few MiB each, not 256.
        ASSERT_EQ(RunCommand("cp --sparse=always " + image + " " + pristine).status, 0);
        const std::string pristineState = dir.File("state.pristine");
        std::filesystem::remove_all(pristineState);
        std::filesystem::copy(state, pristineState, std::filesystem::copy_options::recursive);

        Faults faults;
        FaultyProvider provider(&faults);
        RecordingMessages messages;
        auto undo = [&] {
            qv::CUndo u(messages);
            u.SetDeviceProvider(&provider);
            return u.Open(image) ? u.Run() : -1;
        };
        // The whole undo once, counting its writes.
        faults.fake.killAtWrite = -1;
        ASSERT_EQ(undo(), 0) << ::testing::PrintToString(messages.Texts());
        const int writes = faults.fake.driveWrites;
        ASSERT_GE(writes, 2);
        ASSERT_EQ(Hash(), hashBefore);

        for (int k = 1; k <= writes; ++k) {
            SCOPED_TRACE("killed at write " + std::to_string(k) + " of " + std::to_string(writes));
            ASSERT_EQ(RunCommand("cp --sparse=always " + pristine + " " + image).status, 0);
            std::filesystem::remove_all(state);
            std::filesystem::copy(pristineState, state, std::filesystem::copy_options::recursive);
            faults = Faults{};
            faults.fake.killAtWrite = k;
            const pid_t child = fork();
            if (child == 0) {
                undo();
                _exit(0);  // not reached: the device kills the process first
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            const std::string now = Dump();
            EXPECT_TRUE(now == before || now == after) << now;

            faults = Faults{};
            const RunResult r = Cli("undo " + image + " --yes");
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(Dump(), before);
            EXPECT_EQ(Hash(), hashBefore);
        }
    }
}

class UndoLoop : public Undo {
  protected:
    void SetUp() override {
        if (!IsRoot()) GTEST_SKIP() << "loop devices need root";
        Undo::SetUp();
    }
    void TearDown() override {
        if (!loop.empty()) RunCommand("partx -d " + loop + "; losetup -d " + loop);
        Undo::TearDown();
    }
    std::string loop;
};

// An init of a real drive undone: the kernel has the partitions back, and their files are whole.
TEST_F(UndoLoop, InitUndoneGivesTheKernelItsPartitionsAndEveryFileBack) {
    MakeDrive(kMixed);
    const RunResult r = RunCommand("losetup -f --show " + image);
    ASSERT_EQ(r.status, 0) << r.output;
    loop = r.output.substr(0, r.output.find('\n'));
    ASSERT_EQ(RunCommand("partx -a " + loop).status, 0);
    // A file of known content on every volume, put there by mtools.
    const int parts[] = {1, 2, 5, 6};
    const std::string data = dir.File("data.bin");
    ASSERT_EQ(RunCommand("head -c 300000 /dev/urandom > " + data).status, 0);
    const std::string sum = RunCommand("sha256sum < " + data).output;
    for (int p : parts) {
        const std::string node = loop + "p" + std::to_string(p);
        ASSERT_EQ(RunCommand("mkfs.fat -F 32 " + node + " >/dev/null 2>&1").status, 0) << node;
        ASSERT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + node + " " + data + " ::/data.bin 2>/dev/null")
                      .status,
                  0)
            << node;
    }
    RunCommand("blockdev --flushbufs " + loop);
    const std::string before = RunCommand("sfdisk -d " + loop).output;

    RunResult cli = Cli("init " + loop + " --yes");
    ASSERT_EQ(cli.status, 0) << cli.output;
    for (int p : parts) EXPECT_FALSE(std::filesystem::exists(loop + "p" + std::to_string(p)));

    cli = Cli("undo " + loop + " --yes");
    ASSERT_EQ(cli.status, 0) << cli.output;
    EXPECT_EQ(RunCommand("sfdisk -d " + loop).output, before);
    for (int p : parts) {
        const std::string node = loop + "p" + std::to_string(p);
        struct stat st {};
        ASSERT_EQ(stat(node.c_str(), &st), 0) << node;
        EXPECT_TRUE(S_ISBLK(st.st_mode)) << node;
        EXPECT_EQ(RunCommand("fsck.fat -n " + node + " >/dev/null 2>&1").status, 0) << node;
        EXPECT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mtype -i " + node + " ::/data.bin 2>/dev/null | sha256sum")
                      .output,
                  sum)
            << node;
    }
}

// A quick format of a file system on the whole of a loop device that takes no partitions, undone:
// the kernel has no partitions of it to be told of, and the undo says it succeeded.
TEST_F(UndoLoop, AWholeDeviceFormatUndoneOnADeviceWithoutPartitions) {
    MakeImage(image, 300 * MiB);
    ASSERT_EQ(RunCommand("mkfs.fat -F 32 " + image + " >/dev/null").status, 0);
    const RunResult r = RunCommand("losetup -f --show " + image);
    ASSERT_EQ(r.status, 0) << r.output;
    loop = r.output.substr(0, r.output.find('\n'));
    const uint64_t before = Hash();

    RunResult cli = Cli("format " + loop + " --quick --yes");
    ASSERT_EQ(cli.status, 0) << cli.output;
    cli = Cli("undo " + loop + " --yes");
    EXPECT_EQ(cli.status, 0) << cli.output;
    RunCommand("blockdev --flushbufs " + loop);
    EXPECT_EQ(Hash(), before);
}

#endif

}  // namespace
