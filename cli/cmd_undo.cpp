// quorvane-cli undo: gives back the newest journalled change of a drive, or lists its changes.
#include <iostream>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/textout.h"
#include "engine/text/tr.h"
#include "engine/undo.h"

using namespace qv;

// The order is: parse, read the device options, Open, then either list the changes or ask and Run.
int CmdUndo(const std::vector<std::string>& words) {
    cli::Args args;
    std::string error;
    if (!cli::ParseCommandArgs("undo", words, &args, &error) || args.positional.size() != 1) {
        std::cerr << (error.empty() ? Format(Tr("%1 takes one DRIVE"), "undo") : error) << "\n";
        return cli::kExitUsage;
    }
    dev::OpenOptions options;
    if (!cli::DeviceOptions(args, &options, &error)) {
        std::cerr << error << "\n";
        return cli::kExitUsage;
    }
    const std::string& path = args.positional[0];
    cli::TerminalMessages messages(args.Has("--yes"));
    dev::SystemDeviceProvider provider(options);
    CUndo undo(messages);
    undo.SetDeviceProvider(&provider);
    if (!undo.Open(path)) return cli::kExitFailure;
    // --list prints the changes and returns without asking or writing anything.
    if (args.Has("--list")) {
        // Oldest first, as a log reads.
        const auto& changes = undo.Changes();
        // Walking the list in reverse prints the oldest change first, since Changes keeps the
        // newest at the front.
        for (auto it = changes.rbegin(); it != changes.rend(); ++it)
            std::cout << cli::TerminalText(DescribeChange(*it)) << "\n";
        return cli::kExitOk;
    }
    const std::string next = undo.NextUndo();
    // An empty name means nothing can be given back, and WhyNot supplies the reason.
    if (next.empty()) {
        messages.ShowMessage(MsgIcon::Warning, undo.WhyNot());
        return cli::kExitFailure;
    }
    // Answered by --yes, the question still says what is given back.
    if (!messages.AskOkCancel(Format(Tr("Give back %1?"), next))) {
        std::cerr << Tr("Nothing was written.") << "\n";
        return cli::kExitFailure;
    }
    // Any non-zero result from Run fails the command, and no confirmation line is printed.
    if (undo.Run() != 0) return cli::kExitFailure;
    std::cout << cli::TerminalText(Format(Tr("Gave back %1"), next)) << "\n";
    return cli::kExitOk;
}
