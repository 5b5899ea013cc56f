// quorvane-cli: the headless front end over the same engine as the window.
#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/common.h"
#include "engine/text/tr.h"
#include "update/buildidentity.h"

namespace {

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
};

const Command kCommands[] = {
    {"drives", CmdDrives}, {"scan", CmdScan},     {"create", CmdCreate}, {"delete", CmdDelete},
    {"init", CmdInit},     {"format", CmdFormat}, {"check", CmdCheck},   {"undo", CmdUndo},
#ifdef QV_SELF_UPDATE
    {"update", CmdUpdate},
#endif
};

// What the command printed must reach its reader: a full disk or a closed file behind stdout
// (quorvane-cli scan DRIVE >/dev/full) is a failure, not a silent success.
int CheckOutput(int status) {
    std::cout.flush();
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    const std::string why = std::strerror(errno);
    std::cerr << (status == qv::cli::kExitOk
                      ? qv::Format(qv::Tr("Could not write the output: %1. The command itself succeeded."),
                                   why)
                      : qv::Format(qv::Tr("Could not write the output: %1"), why))
              << std::endl;
    return status == qv::cli::kExitOk ? qv::cli::kExitFailure : status;
}

int Run(int argc, char** argv) {
    using qv::cli::kExitOk;
    using qv::cli::kExitUsage;
    const std::string first = argc < 2 ? "" : argv[1];
    if (argc < 2 || first == "--help" || first == "-h") {
        (argc < 2 ? std::cerr : std::cout) << qv::cli::ProgramHelp();
        return argc < 2 ? kExitUsage : kExitOk;
    }
    if (first == "--version" || first == "-V") {
        std::cout << "quorvane-cli " << qv::BuildVersion() << "\n";
        return kExitOk;
    }
#ifndef QV_SELF_UPDATE
    if (first == "update") {
        std::cerr << qv::Tr(
                         "Updates of this copy of Quorvane come from the package manager (apt and the like).")
                  << "\n";
        return qv::cli::kExitFailure;
    }
#endif
    const qv::cli::CommandEntry* entry = qv::cli::FindCommand(first);
    int (*run)(const std::vector<std::string>&) = nullptr;
    for (const Command& c : kCommands)
        if (first == c.name) run = c.run;
    if (!entry || !run) {
        std::cerr << qv::Format(qv::Tr("unknown command %1"), first) << "\n"
                  << qv::Tr("Try 'quorvane-cli --help'.") << "\n";
        return kExitUsage;
    }
    const std::string tryHelp = qv::Format(qv::Tr("Try 'quorvane-cli %1 --help'."), first);
    std::vector<std::string> words(argv + 2, argv + argc);
    // The whole command line is read here first, so that --help and every option error answer
    // the same way for every command; the command then reads the options it acts on.
    qv::cli::Args args;
    std::string error;
    if (!qv::cli::ParseCommandArgs(first, words, &args, &error)) {
        std::cerr << error << "\n" << tryHelp << "\n";
        return kExitUsage;
    }
    if (args.Has("--help")) {
        std::cout << qv::cli::CommandHelp(*entry);
        return kExitOk;
    }
#ifdef QV_SELF_UPDATE
    // The update helper reads the long forms only.
    if (first == "update") {
        words.clear();
        for (const auto& [name, values] : args.values)
            for (const std::string& v : values) words.push_back(name + "=" + v);
        for (const std::string& flag : args.flags) words.push_back(flag);
        words.insert(words.end(), args.positional.begin(), args.positional.end());
    }
#endif
    const int status = run(words);
    if (status == kExitUsage) std::cerr << tryHelp << "\n";
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // A command runs for moments and ends. Probing a drive takes buffers of a few hundred KiB;
    // from the heap, and kept there once freed, the next probe reuses their pages instead of
    // each buffer mapping fresh ones, and a fresh page costs a fault each.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    return CheckOutput(Run(argc, argv));
}
