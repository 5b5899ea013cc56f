// The command line read as getopt_long reads it: help for the program and for each command,
// short forms, "--" ending the options, errors that point at --help, sizes with units, and a
// failed write of the output reported as a failure.
#include <gtest/gtest.h>

#include "testutil.h"

using namespace qvtest;

namespace {

struct OptionCase {
    const char* args;  // IMG stands for a 1 GiB image with an empty table
    int status;
    std::vector<const char*> says;
};

const OptionCase kOptionCases[] = {
    {"--help",
     0,
     {"usage: quorvane-cli COMMAND", "--write-zeros", "the MB that scan shows is MiB", "COMMAND --help"}},
    {"-h", 0, {"usage: quorvane-cli COMMAND"}},
    {"-V", 0, {"quorvane-cli 1."}},
    {"", 2, {"usage: quorvane-cli COMMAND"}},
    {"frob", 2, {"unknown command frob", "Try 'quorvane-cli --help'."}},
    {"create --help",
     0,
     {"usage: quorvane-cli create DRIVE --region N --size SIZE", "-L, --label TEXT", "1GiB", "-y, --yes"}},
    {"format -h", 0, {"usage: quorvane-cli format VOLUME", "--write-zeros"}},
    {"scan IMG --help", 0, {"usage: quorvane-cli scan DRIVE"}},
    {"scan IMG --bogus", 2, {"unknown option --bogus", "Try 'quorvane-cli scan --help'."}},
    {"scan", 2, {"scan takes one DRIVE", "Try 'quorvane-cli scan --help'."}},
    {"init IMG -n", 0, {"Nothing was written (--no-act)."}},
    {"scan IMG -n", 2, {"unknown option -n"}},
    {"init IMG -yJ", 2, {"unknown option -J"}},
    {"init IMG --yes=1", 2, {"--yes takes no value"}},
    {"create IMG --region 0 --size", 2, {"--size needs a value"}},
    {"create IMG --region 0 -y --quick --size 1MB", 2, {"--size takes a whole number of MiB", "1GiB"}},
    {"create IMG --region 0 -y --quick --size 1.5G", 2, {"--size takes a whole number of MiB"}},
    {"create IMG --region 0 -y --quick --size 0x40", 2, {"--size takes a whole number of MiB"}},
    {"create IMG --region 0 -y --quick --size=-1", 2, {"--size takes a whole number of MiB"}},
    {"create IMG --region 0 -y --quick --size 4294967296", 2, {"--size takes a whole number of MiB"}},
    {"create IMG --region 0 -y --quick --size 4194304T", 2, {"--size takes a whole number of MiB"}},
    // After "--" every word is an operand, an option's name included.
    {"create -y --region 0 --size 64 -- IMG --quick", 2, {"create takes one DRIVE"}},
};

TEST(CliOptions, HelpShortFormsAndErrors) {
    TempDir dir;
    const std::string img = dir.File("d.img");
    for (const OptionCase& c : kOptionCases) {
        SCOPED_TRACE(c.args);
        MakeImage(img, 1ull << 30);
        ASSERT_EQ(RunCommand(std::string(QV_CLI) + " init -y " + img).status, 0);
        std::string args = c.args;
        if (const size_t at = args.find("IMG"); at != std::string::npos) args.replace(at, 3, img);
        const RunResult r = RunCommand(std::string(QV_CLI) + " " + args);
        EXPECT_EQ(r.status, c.status) << r.output;
        for (const char* s : c.says) EXPECT_NE(r.output.find(s), std::string::npos) << s << "\n" << r.output;
        if (c.status == 2 && std::string(c.args).rfind("create IMG", 0) == 0) {
            const RunResult scan = RunCommand(std::string(QV_CLI) + " scan -J " + img);
            EXPECT_EQ(scan.output.find("\"kind\": \"partition\""), std::string::npos)
                << "a refused size wrote a partition";
        }
    }
}

// Every spelling of one size makes the same partition; the short forms and "--" reach the
// command as their long forms do, an operand that looks like an option included.
TEST(CliOptions, SizesWithUnitsAndShortForms) {
    TempDir dir;
    for (const char* size : {"1024", "1024M", "1024MiB", "1G", "1GiB"}) {
        SCOPED_TRACE(size);
        const std::string img = dir.File("-L.img");
        MakeImage(img, 2ull << 30);
        const std::string cli = "cd " + dir.File("") + " && " + QV_CLI;
        ASSERT_EQ(RunCommand(cli + " init -y -- -L.img").status, 0);
        RunResult r = RunCommand(cli + " create --region=0 -LDATA --quick --size " + size + " -y -- -L.img");
        ASSERT_EQ(r.status, 0) << r.output;
        r = RunCommand(cli + " scan -J -- -L.img");
        ASSERT_EQ(r.status, 0) << r.output;
        // The partition starts at 1 MiB and holds exactly 1 GiB.
        EXPECT_NE(r.output.find("\"start\": 1048576, \"end\": 1074790400"), std::string::npos) << r.output;
        r = RunCommand("blkid -p -o value -s LABEL -O 1048576 " + img);
        EXPECT_EQ(r.output, "DATA\n");
    }
}

// What a command prints must reach its reader: a full device behind stdout is a failure with a
// message on stderr, also after a command that changed the disk, which says that it did.
TEST(CliOptions, AFailedWriteOfTheOutputIsAFailure) {
    TempDir dir;
    const std::string img = dir.File("d.img");
    MakeImage(img, 1ull << 30);
    const std::string cli = QV_CLI;
    struct Case {
        std::string command;
        const char* says;
    };
    const Case cases[] = {
        {cli + " --help", "No space left on device"},
        {cli + " drives", "No space left on device"},
        {cli + " init -y " + img, "The command itself succeeded"},
        {cli + " scan " + img, "The command itself succeeded"},
        {cli + " create " + img + " --region 0 --size 300 --quick -y", "The command itself succeeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const RunResult r = RunCommand("{ " + c.command + " >/dev/full; }");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    EXPECT_NE(RunCommand(cli + " scan -J " + img).output.find("\"kind\": \"partition\""), std::string::npos)
        << "the create whose outcome was lost did create the partition";
}

}  // namespace
