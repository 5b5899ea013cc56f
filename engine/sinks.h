// How the engine reaches its front end: message boxes, the progress bar and the status line.
#pragma once

#include <string>

namespace qv {

enum class MsgIcon { Error, Warning, Information, Question };

// Every message box of a failure chain, in order. The GUI shows a box, the command line prints a
// line, tests record the chain.
class MessageSink {
  public:
    virtual ~MessageSink() = default;
    virtual void ShowMessage(MsgIcon icon, const std::string& text) = 0;
    // A question with OK and Cancel; true for OK.
    virtual bool AskOkCancel(const std::string& text) {
        (void)text;
        return false;
    }
};

// The progress bar of a full format. The range is a 32-bit signed value, as a progress bar holds.
class ProgressSink {
  public:
    virtual ~ProgressSink() = default;
    virtual void SetRange32(int lower, int upper) = 0;
    virtual void SetStep(int step) = 0;
    virtual void SetPos(int pos) = 0;
};

// The status line that names the step a format is in.
class StatusSink {
  public:
    virtual ~StatusSink() = default;
    virtual void SetStatusText(const std::string& text) = 0;
    // What a step did, in technical words, for a front end that shows more when asked to (the
    // command line's --verbose): how the data area was cleared, what was read back. Ignored by
    // default.
    virtual void ShowDetail(const std::string& text) { (void)text; }
};

// Prints each message as one line on standard error; the default when no front end is attached.
class StderrMessageSink : public MessageSink {
  public:
    void ShowMessage(MsgIcon icon, const std::string& text) override;
};

MessageSink& DefaultMessageSink();

}  // namespace qv
