// quorvane-cli: the headless front end over the same engine as the window.
#include <malloc.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/common.h"
#include "engine/text/tr.h"
#include "update/buildidentity.h"

namespace {

const char* const kUsage = qv::TrNoop(
    "usage: quorvane-cli COMMAND [ARGS]\n"
    "       quorvane-cli --version\n"
    "  drives [--image FILE]... [--json]\n"
    "  scan DRIVE [--json]\n"
    "  create DRIVE --region N --size MB [--label TEXT] [--quick] [--cluster-size BYTES] [--unmount] "
    "[--verbose] [--yes]\n"
    "  delete DRIVE --region N [--unmount] [--yes]\n"
    "  init DRIVE [--unmount] [--yes]\n"
    "  format VOLUME [--label TEXT] [--quick] [--cluster-size BYTES] [--unmount] [--verbose] [--yes]\n"
    "  update [--base URL] [--yes]\n"
    "DRIVE is a device (/dev/sdb) or a disk image file; VOLUME a partition device, a drive letter\n"
    "(E:) or an image file holding one bare volume. Image files also take --sector-size 4096.\n"
    "--unmount: unmount what is mounted there first (never a volume the system needs).\n"
    "--verbose: say how the data area was cleared and what was read back from the medium.\n"
    "A format stopped by Ctrl-C, SIGTERM or SIGHUP finishes its file system and exits with 128 plus\n"
    "the signal's number (130, 143, 129).\n");

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
};

const Command kCommands[] = {
    {"drives", CmdDrives}, {"scan", CmdScan},     {"create", CmdCreate}, {"delete", CmdDelete},
    {"init", CmdInit},     {"format", CmdFormat}, {"update", CmdUpdate},
};

}  // namespace

int main(int argc, char** argv) {
    // A command runs for moments and ends. Probing a drive takes buffers of a few hundred KiB;
    // from the heap, and kept there once freed, the next probe reuses their pages instead of
    // each buffer mapping fresh ones, and a fresh page costs a fault each.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        (argc < 2 ? std::cerr : std::cout) << qv::Tr(kUsage);
        return argc < 2 ? qv::cli::kExitUsage : qv::cli::kExitOk;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::cout << "quorvane-cli " << qv::BuildVersion() << "\n";
        return qv::cli::kExitOk;
    }
    const std::vector<std::string> args(argv + 2, argv + argc);
    for (const Command& c : kCommands)
        if (argv[1] == std::string(c.name)) return c.run(args);
    std::cerr << qv::Format(qv::Tr("unknown command %1"), argv[1]) << "\n" << qv::Tr(kUsage);
    return qv::cli::kExitUsage;
}
