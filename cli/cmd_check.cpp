// quorvane-cli check DRIVE [--json] [--yes]: the capacity check of a whole drive.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/commands.h"
#include "cli/common.h"
#include "engine/capacitycheck.h"
#include "engine/text/tr.h"

using namespace qv;

namespace {

// Notices (a stopped check's blocks written back) go to stderr with the rest: stdout holds the
// finding alone, which --json makes one object.
class CheckMessages : public MessageSink {
  public:
    // Questions and all notices other than Information go to the wrapped terminal sink, which is
    // built with the --yes choice.
    explicit CheckMessages(bool assumeYes) : m_terminal(assumeYes) {}
    void ShowMessage(MsgIcon icon, const std::string& text) override {
        // Information notices are printed to stderr here; warnings and errors take the terminal
        // sink's own path.
        if (icon == MsgIcon::Information)
            std::cerr << text << std::endl;
        else
            m_terminal.ShowMessage(icon, text);
    }
    // The question is passed through unchanged, so --yes answers it the same way as on the other
    // commands.
    bool AskOkCancel(const std::string& text) override { return m_terminal.AskOkCancel(text); }

  private:
    cli::TerminalMessages m_terminal;
};

// How far the check is, on a terminal only; a round of probes takes moments, so no rate is shown.
class CheckProgress : public ProgressSink {
  public:
    // The range is kept so that SetPos can turn a position into a percentage. Until a range with
    // upper above lower arrives, SetPos draws nothing.
    void SetRange32(int lower, int upper) override {
        m_lower = lower;
        m_upper = upper;
    }
    // The step size is not needed, because each SetPos call carries the position itself.
    void SetStep(int) override {}
    void SetPos(int pos) override {
        // Nothing is drawn when stderr is not a terminal, such as a pipe or a file. Nothing is
        // drawn for an empty or inverted range either, which also keeps the division below away
        // from zero.
        if (!isatty(STDERR_FILENO) || m_upper <= m_lower) return;
        // With a range of 0 to 400 and a position of 100, this gives 100 * 100 / 400 = 25%. The
        // integer division truncates, and "\r" rewrites the same line on each update.
        std::fprintf(stderr, "\r%s %3d%%", Tr("Checking"), 100 * (pos - m_lower) / (m_upper - m_lower));
        std::fflush(stderr);
        m_drawn = true;
    }
    // The newline is written only if a percentage was drawn, so later stderr text starts on a
    // fresh line. Resetting the flag makes a second call print nothing.
    void Finish() {
        if (m_drawn) std::fputc('\n', stderr);
        m_drawn = false;
    }

  private:
    int m_lower = 0, m_upper = 0;
    bool m_drawn = false;
};

// Genuine leaves the switch and reaches the final return, as does any value the switch does not
// list.
const char* VerdictName(cap::Verdict v) {
    switch (v) {
        case cap::Verdict::Fake:
            return "fake";
        case cap::Verdict::Damaged:
            return "damaged";
        case cap::Verdict::Genuine:
            break;
    }
    return "genuine";
}

// None, and any value not listed, reads as "none".
const char* KindName(cap::FakeKind k) {
    switch (k) {
        case cap::FakeKind::Lost:
            return "lost";
        case cap::FakeKind::Failing:
            return "failing";
        case cap::FakeKind::Wrapping:
            return "wrapping";
        case cap::FakeKind::None:
            break;
    }
    return "none";
}

// The time is shown with one decimal place; for example, 2.46 becomes "2.5".
std::string Seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", s);
    return buf;
}

}  // namespace

int CmdCheck(const std::vector<std::string>& words) {
    cli::Args args;
    std::string error;
    // Exactly one positional DRIVE is required. A message from the parser is printed in preference
    // to the generic one.
    if (!cli::ParseCommandArgs("check", words, &args, &error) || args.positional.size() != 1) {
        std::cerr << (error.empty() ? Format(Tr("%1 takes one DRIVE"), "check") : error) << "\n";
        return cli::kExitUsage;
    }
    dev::OpenOptions options;
    if (!cli::DeviceOptions(args, &options, &error)) {
        std::cerr << error << "\n";
        return cli::kExitUsage;
    }
    const std::string& path = args.positional[0];
    CheckMessages messages(args.Has("--yes"));
    CCapacityCheck check(messages);
    // Open must succeed before the question is asked, because Question is read from the opened
    // check.
    if (!check.Open(path, options)) return cli::kExitFailure;
    // Answered by --yes, the question still says what is about to happen.
    if (!messages.AskOkCancel(check.Question())) {
        std::cerr << Tr("Nothing was written.") << "\n";
        return cli::kExitFailure;
    }
    CheckProgress progress;
    // The cancel flag is hooked up only after the user agrees and just before Run.
    cli::InstallCancelOnInterrupt(check.CancelFlag());
    const int rc = check.Run(&progress);
    // Finish runs before any result text, even when Run failed, so the summary never lands on the
    // progress line.
    progress.Finish();
    if (rc != 0) return cli::kExitFailure;
    const CCapacityCheck::Result& r = check.GetResult();
    // A stopped check prints its summary to stderr, leaves stdout empty and exits with 130, the
    // shell convention for a run ended by SIGINT (128 + 2).
    if (r.stopped) {
        std::cerr << check.Summary() << "\n";
        return 130;
    }
    const cap::Finding& f = r.finding;
    // The JSON result is one object on one line; the byte counts are widened to unsigned long long
    // to match %llu.
    if (args.Has("--json")) {
        std::printf(
            "{\"verdict\": \"%s\", \"kind\": \"%s\", \"usable_bytes\": %llu, \"reported_bytes\": %llu, "
            "\"seconds\": %.3f, \"probes\": %d, \"bad_probes\": %d}\n",
            VerdictName(f.verdict), KindName(f.kind), static_cast<unsigned long long>(f.usableBytes),
            static_cast<unsigned long long>(f.reportedBytes), r.seconds, f.probes, f.badProbes);
    } else {
        std::cout << check.Summary() << "\n"
                  << Format(Tr("Checked %1 places in %2 seconds."), f.probes, Seconds(r.seconds)) << "\n";
    }
    return cli::kExitOk;
}
