/*
 * Lists the journal of changes made to one drive, describes them, and gives the latest one back by
 * writing its saved old sectors again. Open opens the drive and fills m_changes from ListJournal.
 * Target picks the entry at the front of that list, and resolves an undo that was cut short to the
 * change it was giving back. NextUndo turns that choice into words. Run locks the drive, reads the
 * journal again and checks every sector against the journal's sums. It then records its own undo
 * entry before it writes, so an undo cut short can itself be finished later.
 */
#include "engine/undo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "engine/device/error.h"
#include "engine/device/mbr.h"
#include "engine/operations.h"
#include "engine/text/tr.h"

namespace qv {

namespace {

// How long an undo waits for another program's whole-disk lock, as the table commands do.
constexpr int kLockWaitMs = 5000;

// Formats seconds since the epoch as local "YYYY-MM-DD HH:MM:SS": 19 characters and a NUL, which
// fit the 32-byte buffer.
std::string TimeText(int64_t seconds) {
    const time_t t = time_t(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Built in Run before LockLayout is tried, so UnlockLayout runs on every return from Run,
// including the one after a failed LockLayout.
class LockScope {
  public:
    explicit LockScope(dev::Drive& d) : m_drive(d) {}
    ~LockScope() { m_drive.UnlockLayout(); }

  private:
    dev::Drive& m_drive;
};

// Reads exactly out->size() bytes at offset; a short read counts as failure, so callers size the
// buffer to the extent first.
bool ReadWhole(dev::Drive& drive, uint64_t offset, std::vector<uint8_t>* out) {
    size_t got = 0;
    return drive.ReadAt(offset, out->data(), out->size(), &got) && got == out->size();
}

// The partitions of the table a change replaced, in words: its saved sectors read over the
// drive's other sectors, which the change did not write. Empty when that cannot be told.
std::string OldTableText(dev::Drive& drive, const JournalEntry& e) {
    JournalReader reader;
    if (!reader.Open(e)) return {};
    std::vector<std::vector<uint8_t>> old(e.extents.size());
    for (size_t i = 0; i < e.extents.size(); ++i)
        if (!reader.OldBytes(i, &old[i])) return {};
    const uint32_t b = e.sectorBytes;
    // Serves each sector from the saved old bytes when it lies inside a saved extent, and from the
    // drive otherwise. With b = 512, lba 1 gives at = 512; an extent at offset 0 of 1024 bytes
    // holds it, so old[i] + 512 is copied.
    const dev::SectorReader read = [&](uint64_t lba, uint8_t* out) {
        const uint64_t at = lba * b;
        for (size_t i = 0; i < e.extents.size(); ++i) {
            const JournalExtent& x = e.extents[i];
            if (at >= x.offset && at - x.offset < x.bytes) {
                std::memcpy(out, old[i].data() + (at - x.offset), b);
                return true;
            }
        }
        size_t got = 0;
        return drive.ReadAt(at, out, b, &got) && got == b;
    };
    const auto decoded = dev::DecodeMbr(read, b, drive.LengthBytes());
    if (!decoded) return {};
    const dev::DriveLayoutInformation& l = *decoded;
    if (l.Kind == dev::LayoutKind::Gpt) return Tr("a GPT partition table");
    if (l.Kind != dev::LayoutKind::Mbr) return Tr("no partition table");
    std::string list;
    // Bounded both by the table's count and by kLayoutEntries; entries that are empty or get
    // number 0 from LinuxPartitionNumber are left out of the list.
    for (uint32_t i = 0; i < l.PartitionCount && i < uint32_t(dev::kLayoutEntries); ++i) {
        const dev::PartitionInformation& p = l.PartitionEntry[i];
        const int number = dev::LinuxPartitionNumber(l, int(i));
        if (p.IsEmpty() || number == 0) continue;
        if (!list.empty()) list += ", ";
        list += Format(Tr("partition %1 (%2)"), number, HumanBytes(uint64_t(p.PartitionLength)));
    }
    return list.empty() ? std::string(Tr("an empty partition table")) : list;
}

}  // namespace

// Each extent is shown in sectors: offset 1024 and 1536 bytes at 512 bytes a sector give first = 2
// and count = 3, so "sectors 2-4". Only an undo whose record is not complete is marked as cut
// short.
std::string DescribeChange(const JournalEntry& c) {
    std::string extents;
    for (const JournalExtent& x : c.extents) {
        if (!extents.empty()) extents += ", ";
        const uint64_t first = x.offset / c.sectorBytes, count = x.bytes / c.sectorBytes;
        extents += count == 1 ? Format(Tr("sector %1"), first)
                              : Format(Tr("sectors %1-%2"), first, first + count - 1);
    }
    std::string line = Format(Tr("%1  %2 on %3: %4 (%5 bytes saved)"), TimeText(c.time), c.command,
                              c.drivePath, extents, c.SavedBytes());
    if (c.command == "undo" && !c.complete) line += std::string(" ") + Tr("[cut short]");
    return line;
}

CUndo::CUndo(MessageSink& messages) : m_messages(messages) {}
CUndo::~CUndo() = default;

// A provider is made here only when none was set, and it is owned by this object. m_changes is
// replaced only when the journal was read.
bool CUndo::Open(const std::string& path) {
    if (!m_pProvider) {
        m_ownProvider = std::make_unique<dev::SystemDeviceProvider>();
        m_pProvider = m_ownProvider.get();
    }
    m_drive = m_pProvider->OpenDrive(path);
    if (!m_drive) {
        const int code = dev::LastError();
        m_messages.ShowMessage(MsgIcon::Error, dev::SystemErrorText(code));
        Warn(code == ENOTBLK ? dev::NotADriveText(path) : Format(Tr("Cannot open %1"), path));
        return false;
    }
    auto changes = ListJournal(m_drive->Identity());
    if (!changes) {
        Warn(changes.error().Message());
        return false;
    }
    m_changes = std::move(changes).value();
    return true;
}

// Returns true for the front entry even when it is an unfinished change that is not an undo; Run
// refuses that case itself. On false, m_whyNot holds the reason, which Run passes to Warn.
bool CUndo::Target(JournalEntry* target, JournalEntry* interrupted) {
    *interrupted = {};
    if (m_changes.empty()) {
        m_whyNot = Format(Tr("Nothing on %1 can be undone: no change of it is in the journal."),
                          m_drive ? m_drive->Path() : std::string());
        return false;
    }
    *target = m_changes.front();
    if (target->command != "undo" || target->complete) return true;
    // An undo cut short: the change it was giving back is given back again, from where it stopped.
    *interrupted = *target;
    const auto it = std::find_if(m_changes.begin(), m_changes.end(),
                                 [&](const JournalEntry& e) { return e.name == interrupted->undoes; });
    if (it == m_changes.end()) {
        m_whyNot =
            Tr("An undo was cut short, and the change it was giving back is no longer in the journal.");
        return false;
    }
    *target = *it;
    return true;
}

std::string CUndo::NextUndo() const {
    JournalEntry target, interrupted;
    // Target only writes m_whyNot and the two out-parameters, hence the const_cast in this const
    // method.
    if (!const_cast<CUndo*>(this)->Target(&target, &interrupted)) return {};
    if (!interrupted.name.empty())
        return Format(Tr("the rest of the undo of %1 cut short on %2"), TimeText(interrupted.time),
                      target.drivePath);
    if (target.command == "format")
        return Format(Tr("the file system on %1 as it was before the quick format at %2"), target.drivePath,
                      TimeText(target.time));
    if (target.command != "undo" && m_drive) {
        const std::string table = OldTableText(*m_drive, target);
        if (!table.empty())
            return Format(Tr("the partition table of %1 as it was before \"%2\" at %3: %4"), target.drivePath,
                          target.command, TimeText(target.time), table);
    }
    return Format(Tr("the sectors of %1 as they were before \"%2\" at %3"), target.drivePath, target.command,
                  TimeText(target.time));
}

// Returns 0 when the old sectors are back and the kernel was told, and 1 in every other case.
// Every refusal before the first write leaves the drive untouched.
int CUndo::Run() {
    if (!m_drive) return 1;
    const char* what = TrNoop("undo the last change");
    LockScope scope(*m_drive);
    if (!m_drive->LockLayout(kLockWaitMs)) {
        m_messages.ShowMessage(MsgIcon::Error, dev::SystemErrorText(dev::LastError()));
        Warn(Format(Tr("Cannot %1: the drive could not be locked. Nothing was written."), Tr(what)));
        return 1;
    }
    // Read again under the lock: another undo may have run since Open.
    auto changes = ListJournal(m_drive->Identity());
    if (!changes) {
        Warn(changes.error().Message());
        return 1;
    }
    m_changes = std::move(changes).value();
    JournalEntry target, interrupted;
    if (!Target(&target, &interrupted)) {
        Warn(m_whyNot);
        return 1;
    }
    if (target.command != "undo" && !target.complete) {
        Warn(Format(Tr("Cannot %1: \"%2\" at %3 was cut short before its record was finished. Nothing was "
                       "written."),
                    Tr(what), target.command, TimeText(target.time)));
        return 1;
    }
    if (const std::string use = m_drive->InUse(); !use.empty()) {
        Warn(Format(Tr("Cannot %1: %2. Stop using it first; nothing was written."), Tr(what), use));
        return 1;
    }
    // Extent offsets, sector sums and sector numbers are all counted in target.sectorBytes, so a
    // drive opened at another size cannot be compared sector by sector.
    if (target.sectorBytes != m_drive->SectorBytes()) {
        Warn(Format(Tr("Cannot %1: the change was written at %2 bytes a sector, the drive is opened at %3. "
                       "Nothing was written."),
                    Tr(what), target.sectorBytes, m_drive->SectorBytes()));
        return 1;
    }
    JournalReader reader;
    if (const Status opened = reader.Open(target); !opened) {
        Warn(Format(Tr("Cannot %1: %2. Nothing was written."), Tr(what), opened.error().Message()));
        return 1;
    }
    // The record is checked twice: the entry's complete flag above, and here the reader's view of
    // the file it opened.
    if (target.command != "undo" && !reader.Finished()) {
        Warn(Format(Tr("Cannot %1: \"%2\" at %3 was cut short before its record was finished. Nothing was "
                       "written."),
                    Tr(what), target.command, TimeText(target.time)));
        return 1;
    }

    // Every sector must hold what the change wrote or what it replaced; anything else was written
    // since, and giving the old bytes back would destroy it.
    const uint32_t b = target.sectorBytes;
    std::vector<std::vector<uint8_t>> old(target.extents.size());
    std::vector<bool> changed(target.extents.size(), false);
    for (size_t i = 0; i < target.extents.size(); ++i) {
        const JournalExtent& x = target.extents[i];
        if (!reader.OldBytes(i, &old[i])) {
            Warn(Format(Tr("Cannot %1: the journal file %2 is damaged. Nothing was written."), Tr(what),
                        target.name));
            return 1;
        }
        // Written so that no sum can overflow. offset is first held to the drive's length, and
        // bytes is then compared with the room left. Offset 900 of a 1000-byte drive leaves 100,
        // so an extent of 200 bytes is refused.
        if (x.offset > m_drive->LengthBytes() || x.bytes > m_drive->LengthBytes() - x.offset) {
            Warn(Format(Tr("Cannot %1: the change reaches past the end of the drive. Nothing was written."),
                        Tr(what)));
            return 1;
        }
        std::vector<uint8_t> now(size_t(x.bytes));
        if (!ReadWhole(*m_drive, x.offset, &now)) {
            m_messages.ShowMessage(MsgIcon::Error, dev::SystemErrorText(dev::LastError()));
            Warn(Format(Tr("Cannot %1: the drive could not be read. Nothing was written."), Tr(what)));
            return 1;
        }
        // A sector that already holds its old bytes needs nothing. Any other sector must sum to
        // what the change wrote there, or the refusal protects data written since. changed[i]
        // marks extents with at least one sector still to give back; extents already wholly old
        // are never written.
        for (uint64_t s = 0; s < x.bytes / b; ++s) {
            const uint8_t* sector = now.data() + s * b;
            if (std::equal(sector, sector + b, old[i].data() + s * b)) continue;
            if (SectorSum(sector, b) != reader.NewSum(i, s)) {
                Warn(Format(
                    Tr("Cannot %1: sector %2 of %3 has changed since \"%4\" at %5 wrote it. Nothing was "
                       "written."),
                    Tr(what), x.offset / b + s, m_drive->Path(), target.command, TimeText(target.time)));
                return 1;
            }
            changed[i] = true;
        }
    }

    std::vector<JournalExtent> extents;
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<size_t> order;
    // Adds an extent once, and only when it has something to give back; order keeps the indices in
    // the order they will be written.
    const auto take = [&](size_t i) {
        if (!changed[i] || std::find(order.begin(), order.end(), i) != order.end()) return;
        order.push_back(i);
        extents.push_back(target.extents[i]);
        bytes.push_back(old[i]);
    };
    // The reverse of the change's own order: the states an undo passes through are then the very
    // states a cut-short change would have left, each the old table or the new one. With one
    // exception: what the change cleared before it wrote sector 0 (a GPT's headers and entries,
    // cleared while the protective MBR still stood) comes back first, while sector 0 still holds
    // the new table and readers do not look for a GPT; giving sector 0 back first would leave a
    // protective MBR over a GPT not yet there.
    const auto root = std::find_if(target.extents.begin(), target.extents.end(),
                                   [](const JournalExtent& x) { return x.offset == 0; });
    const std::vector<uint8_t> zeros(b, 0);
    const uint64_t zeroSum = SectorSum(zeros.data(), b);
    // Walks only the extents listed before the one at offset 0, from the last of them to the
    // first. It takes those whose every new sector sums like a sector of zeros, meaning the change
    // cleared them. Without an extent at offset 0 this loop does nothing.
    for (size_t i = size_t(root - target.extents.begin()); root != target.extents.end() && i-- > 0;) {
        bool cleared = true;
        for (uint64_t s = 0; cleared && s < target.extents[i].bytes / b; ++s)
            cleared = reader.NewSum(i, s) == zeroSum;
        if (cleared) take(i);
    }
    // Then every changed extent, from last to first; take skips the cleared ones already taken.
    for (size_t i = target.extents.size(); i-- > 0;) take(i);
    JournalRecord record;
    // The undo's own record, holding the bytes about to be written and the target's name, is begun
    // before any sector is touched. When nothing needs writing, no record is begun.
    if (!extents.empty()) {
        if (const auto begun = record.Begin(*m_drive, "undo", extents, bytes, target.name); !begun) {
            Warn(Format(Tr("Cannot %1: %2. Nothing was written."), Tr(what), begun.error().Message()));
            return 1;
        }
    }
    // Each extent is flushed before the next is written, so a stop leaves the drive with a leading
    // part of order given back. Only a failure on the first write with no byte written discards
    // the record; otherwise the record stays for a later run to finish.
    for (size_t k = 0; k < order.size(); ++k) {
        const size_t i = order[k];
        size_t written = 0;
        if (!m_drive->WriteAt(target.extents[i].offset, old[i].data(), old[i].size(), &written) ||
            !m_drive->Flush()) {
            const int code = dev::LastError();
            m_messages.ShowMessage(MsgIcon::Error, dev::SystemErrorText(code));
            if (k == 0 && written == 0) {
                record.Discard();
                Warn(Format(Tr("Cannot %1: the drive could not be written. Nothing was written."), Tr(what)));
            } else {
                Warn(Format(
                    Tr("The undo stopped after %1 of %2 writes: the drive holds its sectors as they were "
                       "before the undo or after it. Run undo again to finish it."),
                    k, order.size()));
            }
            return 1;
        }
    }
    // The sectors are already back, so the record is still marked complete and a finished
    // interrupted undo is still removed, though the call reports failure.
    if (!m_drive->UpdateKernel()) {
        m_messages.ShowMessage(MsgIcon::Error, dev::SystemErrorText(dev::LastError()));
        Warn(Format(Tr("The old sectors are back on %1, but the kernel could not be told of its partitions: "
                       "unplug and reconnect the drive."),
                    m_drive->Path()));
        record.MarkComplete();
        if (!interrupted.name.empty()) RemoveFromJournal(interrupted.name);
        return 1;
    }
    if (!extents.empty()) record.MarkComplete();
    if (!interrupted.name.empty()) RemoveFromJournal(interrupted.name);
    // Reached when every sector already held its old bytes and no earlier undo was being finished.
    // When only an interrupted undo was being finished, it was removed above and the result is 0.
    if (extents.empty() && interrupted.name.empty()) {
        // None of the change reached the drive: nothing to give back, and nothing to keep.
        RemoveFromJournal(target.name);
        Warn(Format(Tr("\"%1\" at %2 never reached %3: nothing was written. Its record is removed."),
                    target.command, TimeText(target.time), m_drive->Path()));
        return 1;
    }
    return 0;
}

}  // namespace qv
