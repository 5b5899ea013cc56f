// quorvane-cli format VOLUME [--label TEXT] [--quick] [--write-zeros] [--cluster-size BYTES] [--verbose]
// [--yes]
#include <iostream>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/textout.h"
#include "engine/letters.h"
#include "engine/operations.h"
#include "engine/text/tr.h"

using namespace qv;

// The steps run in this order: parse the words, read the device and cluster options, register the
// images, fill in the request, Open, check the cluster size, Identify, ask, unmount, then either
// the dry run or the real Run.
int CmdFormat(const std::vector<std::string>& words) {
    cli::Args args;
    std::string error;
    if (!cli::ParseCommandArgs("format", words, &args, &error) || args.positional.size() != 1) {
        std::cerr << (error.empty() ? std::string(Tr("format takes one VOLUME")) : error) << "\n";
        return cli::kExitUsage;
    }
    CFormatVolume::Request request;
    if (!cli::DeviceOptions(args, &request.options, &error)) {
        std::cerr << error << "\n";
        return cli::kExitUsage;
    }
    if (!cli::ClusterSizeOption(args, &request.clusterBytes, &error)) {
        std::cerr << error << "\n";
        return cli::kExitUsage;
    }
    // Each --image file joins the letter table before Open, with the image sector size taken from
    // the device options parsed above.
    for (const auto& image : args.values["--image"])
        LetterTable::Instance().RegisterImage(image, request.options.imageSectorBytes);

    request.target = args.positional[0];
    request.images = args.values["--image"];
    request.label = args.Value("--label");
    request.quick = args.Has("--quick");
    // --no-act selects the dry run. It also makes the message sink built below treat questions as
    // it does for --yes.
    request.dryRun = args.Has("--no-act");
    request.journal = true;
    cli::TerminalMessages messages(args.Has("--yes") || request.dryRun);
    cli::TerminalStatus status(args.Has("--verbose"));
    CFormatVolume format(messages, status);
    if (!format.Open(request)) return cli::kExitFailure;
    // This check waits until after Open because the sector size comes from the opened volume. A
    // value of 0 means no --cluster-size was given. For example, 512 is refused on a volume with
    // 4096-byte sectors.
    if (request.clusterBytes != 0 && request.clusterBytes < format.SectorBytes()) {
        std::cerr << Format(
                         Tr("--cluster-size takes a power of two from one sector (%1 bytes) to 65536 bytes"),
                         format.SectorBytes())
                  << "\n";
        return cli::kExitUsage;
    }
    if (!format.Identify()) return cli::kExitFailure;

    // Answered by --yes, the question still says what is being erased.
    if (!messages.AskOkCancel(format.Question())) {
        std::cerr << Tr("Nothing was written.") << "\n";
        return cli::kExitFailure;
    }
    if (!cli::UnmountBeforeWrite(args, format.DrivePath(), format.StartOnDrive(), format.LengthBytes(),
                                 messages))
        return cli::kExitFailure;
    // The dry run calls Run without a progress sink and then prints the plan with the volume's
    // text.
    if (request.dryRun) {
        if (format.Run(nullptr) != 0) return cli::kExitFailure;
        cli::PrintDryRun(format.VolumeText(), format.DryRunReport());
        return cli::kExitOk;
    }
    cli::TerminalProgress progress;
    // The progress total is the volume's length in bytes, the same length that was handed to the
    // unmount step.
    progress.SetTotalBytes(format.LengthBytes());
    cli::InstallCancelOnInterrupt(format.CancelFlag());
    const int rc = format.Run(&progress);
    progress.Finish();
    // ReportOutcome turns rc into a message, and FormatExitStatus maps the same rc to the process
    // exit code.
    format.ReportOutcome(rc);
    return cli::FormatExitStatus(rc);
}
