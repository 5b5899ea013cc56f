// Giving back the newest journalled change of a drive (engine/journal.h): a table written by
// create, delete or initialise, or the file system a quick format replaced, as it was before.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/device/device.h"
#include "engine/journal.h"
#include "engine/sinks.h"

namespace qv {

class CUndo {
  public:
    explicit CUndo(MessageSink& messages);
    ~CUndo();
    void SetDeviceProvider(dev::DeviceProvider* provider) { m_pProvider = provider; }

    // Opens the drive and reads its changes; false after the failure's messages.
    bool Open(const std::string& path);
    // The drive's changes, newest first.
    const std::vector<JournalEntry>& Changes() const { return m_changes; }
    // The change Run would give back, in words for the question ("the partition table of /dev/sdb
    // as it was at 14:02 (before init)"); empty when there is none, with WhyNot() saying so.
    std::string NextUndo() const;
    const std::string& WhyNot() const { return m_whyNot; }

    // Under the whole-disk lock: refuses a drive in use, and a change any of whose sectors holds
    // neither what the change wrote nor what it replaced (naming the first such sector); otherwise
    // writes the old sectors back in the reverse of the order the change wrote them (so every
    // prefix leaves the table before the undo or after it), flushes each, and tells the kernel.
    // The undo is itself journalled; one cut short is finished by the next run. 0, or 1 after the
    // failure's messages.
    int Run();

  private:
    void Warn(const std::string& text) { m_messages.ShowMessage(MsgIcon::Warning, text); }
    // The change to give back: the newest, or the one an undo cut short was giving back.
    bool Target(JournalEntry* target, JournalEntry* interrupted);

    MessageSink& m_messages;
    dev::DeviceProvider* m_pProvider = nullptr;
    std::unique_ptr<dev::DeviceProvider> m_ownProvider;
    std::unique_ptr<dev::Drive> m_drive;
    std::vector<JournalEntry> m_changes;
    std::string m_whyNot;
};

// A journalled change in one line for a log: time, command, what it wrote.
std::string DescribeChange(const JournalEntry& change);

}  // namespace qv
