// Real drives and volumes that fail where a test asks them to, for the failure chains and for
// checking that nothing is written after a refusal.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/device/device.h"
#include "engine/device/error.h"
#include "engine/device/mbr.h"

namespace qvtest {

// A drive that is not what it says, for the capacity check. The drive reports the image's length;
// past realBytes it does what kind says.
struct Counterfeit {
    enum class Kind { Honest, LostPast, FailPast, WrapAt };
    Kind kind = Kind::Honest;
    uint64_t realBytes = 0;
    // A write cache of this many bytes that answers reads of what was written lately from memory,
    // whether or not the flash kept it (least recently written goes first).
    uint64_t cacheBytes = 0;
    // Stretches [start, end) where every read and write fails with EIO.
    std::vector<std::pair<uint64_t, uint64_t>> badRegions = {};
    // The process kills itself (SIGKILL) just before this write to the drive, counted from 1: what
    // a check killed at that point leaves.
    int killAtWrite = 0;
    int driveWrites = 0;  // writes to the drive seen

    bool Active() const {
        return kind != Kind::Honest || cacheBytes != 0 || !badRegions.empty() || killAtWrite != 0;
    }
};

// What to break, counted in write calls from 1.
struct Faults {
    int failWrite = 0;   // this volume write fails with EIO
    int shortWrite = 0;  // this volume write stops half-way and reports the short count
    int loseWrite = 0;   // this volume write reports success, but nothing reaches the medium
    bool refuseLock = false;
    bool refuseWipe = false;  // erasing the volume's old signatures fails
    bool refuseGeometry = false;
    bool refuseLayout = false;       // reading the drive's table fails
    bool refuseLayoutWrite = false;  // writing it fails
    bool mounted = false;            // the drive reports a mounted file system
    bool hidePartitionUse = false;   // partitions in use go unseen, as a user we cannot look at
    bool failFlush = false;          // the volume's flush to the medium fails with EIO
    int openError = 0;               // opening a drive fails with this errno
    int writes = 0;                  // volume writes seen
    int flushes = 0;                 // volume flushes seen
    int writesBeforeFlush = -1;      // volume writes seen when the last flush came
    int setLayoutCalls = 0;          // table writes that reached the drive
    // This write of a table write (counted over the list the encoder gives, from 1) fails with
    // EIO; those before it reach the disk, none after it: what a kill at that point leaves.
    int failTableWrite = 0;
    int tableWrites = 0;    // writes of that list that reached the disk
    Counterfeit fake = {};  // the drive's own reads and writes
};

class FaultyVolume : public qv::dev::Volume {
  public:
    FaultyVolume(std::unique_ptr<qv::dev::Volume> real, Faults* f) : m_real(std::move(real)), m_f(f) {}
    const std::string& Path() const override { return m_real->Path(); }
    uint64_t LengthBytes() const override { return m_real->LengthBytes(); }
    uint32_t SectorBytes() const override { return m_real->SectorBytes(); }
    bool WriteAt(uint64_t off, const void* buf, size_t n, size_t* written) override {
        const int k = ++m_f->writes;
        if (k == m_f->failWrite) {
            *written = 0;
            qv::dev::SetLastError(EIO);
            return false;
        }
        if (k == m_f->loseWrite) {
            *written = n;
            return true;
        }
        if (k == m_f->shortWrite) {
            m_real->WriteAt(off, buf, n / 2, written);
            qv::dev::SetLastError(0);
            return true;  // the count alone tells the device stopped
        }
        return m_real->WriteAt(off, buf, n, written);
    }
    bool ReadAt(uint64_t off, void* buf, size_t n, size_t* got) override {
        return m_real->ReadAt(off, buf, n, got);
    }
    bool ZeroRange(uint64_t, uint64_t) override {
        qv::dev::SetLastError(EOPNOTSUPP);  // every zero is a write here, so each one can fail
        return false;
    }
    bool SyncRange(uint64_t off, uint64_t n) override { return m_real->SyncRange(off, n); }
    bool Flush() override {
        ++m_f->flushes;
        m_f->writesBeforeFlush = m_f->writes;
        if (m_f->failFlush) {
            qv::dev::SetLastError(EIO);
            return false;
        }
        return m_real->Flush();
    }
    bool Lock() override {
        if (m_f->refuseLock) {
            qv::dev::SetLastError(EBUSY);
            return false;
        }
        return m_real->Lock();
    }
    bool Unlock() override { return m_real->Unlock(); }
    const std::string& LockError() const override { return m_real->LockError(); }
    const std::string& DrivePath() const override { return m_real->DrivePath(); }
    uint64_t StartOnDrive() const override { return m_real->StartOnDrive(); }
    bool ReadFromMedium(uint64_t off, void* buf, size_t n, size_t* got) override {
        return m_real->ReadFromMedium(off, buf, n, got);
    }
    bool ListSignatures(std::vector<qv::dev::VolumeSignature>* out) override {
        return m_real->ListSignatures(out);
    }
    bool WipeSignatures(const std::string& keep, int* wiped) override {
        if (m_f->refuseWipe) {
            qv::dev::SetLastError(EIO);
            return false;
        }
        return m_real->WipeSignatures(keep, wiped);
    }

  private:
    std::unique_ptr<qv::dev::Volume> m_real;
    Faults* m_f;
};

class FaultyDrive : public qv::dev::Drive {
  public:
    FaultyDrive(std::unique_ptr<qv::dev::Drive> real, Faults* f) : m_real(std::move(real)), m_f(f) {}
    const std::string& Path() const override { return m_real->Path(); }
    uint64_t LengthBytes() const override { return m_real->LengthBytes(); }
    uint32_t SectorBytes() const override { return m_real->SectorBytes(); }
    qv::dev::DriveKey Key() const override { return m_real->Key(); }
    bool WriteAt(uint64_t o, const void* b, size_t n, size_t* w) override {
        return m_f->fake.Active() ? FakeWrite(o, b, n, w, false) : m_real->WriteAt(o, b, n, w);
    }
    bool ReadAt(uint64_t o, void* b, size_t n, size_t* g) override {
        return m_f->fake.Active() ? FakeRead(o, b, n, g, false) : m_real->ReadAt(o, b, n, g);
    }
    bool WriteDirect(uint64_t o, const void* b, size_t n, size_t* w) override {
        return m_f->fake.Active() ? FakeWrite(o, b, n, w, true) : m_real->WriteDirect(o, b, n, w);
    }
    bool ReadDirect(uint64_t o, void* b, size_t n, size_t* g) override {
        return m_f->fake.Active() ? FakeRead(o, b, n, g, true) : m_real->ReadDirect(o, b, n, g);
    }
    std::string Identity() const override { return m_real->Identity(); }
    bool ZeroRange(uint64_t o, uint64_t n) override { return m_real->ZeroRange(o, n); }
    bool SyncRange(uint64_t o, uint64_t n) override { return m_real->SyncRange(o, n); }
    bool Flush() override { return m_real->Flush(); }
    bool GetGeometry(qv::dev::DiskGeometry* g) override {
        if (m_f->refuseGeometry) {
            qv::dev::SetLastError(ENOMEDIUM);
            return false;
        }
        return m_real->GetGeometry(g);
    }
    bool GetLayout(qv::dev::DriveLayoutInformation* l) override {
        if (m_f->refuseLayout) {
            qv::dev::SetLastError(EIO);
            return false;
        }
        return m_real->GetLayout(l);
    }
    bool SetLayout(const qv::dev::DriveLayoutInformation& l) override {
        ++m_f->setLayoutCalls;
        if (m_f->refuseLayoutWrite) {
            qv::dev::SetLastError(EIO);
            return false;
        }
        if (m_f->failTableWrite > 0) return SetLayoutUntilFault(l);
        return m_real->SetLayout(l);
    }
    bool LayoutWrites(const qv::dev::DriveLayoutInformation& l,
                      std::vector<qv::dev::SectorWrite>* w) override {
        return m_real->LayoutWrites(l, w);
    }
    const std::string& LayoutError() const override { return m_real->LayoutError(); }
    bool TableWritten() const override { return m_real->TableWritten(); }
    std::string InUse() override {
        return m_f->mounted ? "a file system on " + Path() + " is mounted" : m_real->InUse();
    }
    std::string PartitionsInUse(const qv::dev::DriveLayoutInformation& l) override {
        return m_f->hidePartitionUse ? std::string() : m_real->PartitionsInUse(l);
    }
    int AddMissingPartitions(int waitMs) override { return m_real->AddMissingPartitions(waitMs); }
    bool LockLayout(int waitMs) override { return m_real->LockLayout(waitMs); }
    void UnlockLayout() override { m_real->UnlockLayout(); }

  private:
    static constexpr uint64_t kSector = 512;

    bool InBadRegion(uint64_t o, size_t n) const {
        for (const auto& [s, e] : m_f->fake.badRegions)
            if (o < e && s < o + n) return true;
        return false;
    }
    // Where the flash keeps logical byte o, and how many bytes from there map on in one piece;
    // false where nothing is kept.
    bool Place(uint64_t o, size_t n, uint64_t* at, size_t* piece) const {
        const Counterfeit& c = m_f->fake;
        *at = o;
        *piece = n;
        if (c.kind == Counterfeit::Kind::Honest) return true;
        if (c.kind == Counterfeit::Kind::WrapAt) {
            *at = o % c.realBytes;
            *piece = size_t(std::min<uint64_t>(n, c.realBytes - *at));
            return true;
        }
        if (o >= c.realBytes) return false;
        *piece = size_t(std::min<uint64_t>(n, c.realBytes - o));
        return true;
    }
    // direct: the caller's I/O passes the page cache by, and so does what reaches the real drive.
    bool FakeWrite(uint64_t o, const void* buf, size_t n, size_t* written, bool direct) {
        Counterfeit& c = m_f->fake;
        if (++c.driveWrites == c.killAtWrite) kill(getpid(), SIGKILL);
        *written = 0;
        if (InBadRegion(o, n)) {
            qv::dev::SetLastError(EIO);
            return false;
        }
        const auto* p = static_cast<const uint8_t*>(buf);
        for (size_t done = 0; done < n;) {
            uint64_t at = 0;
            size_t piece = 0;
            if (!Place(o + done, n - done, &at, &piece)) {
                if (c.kind == Counterfeit::Kind::FailPast) {
                    qv::dev::SetLastError(EIO);
                    return false;
                }
                done = n;  // lost: reported written all the same
                break;
            }
            size_t w = 0;
            if (!(direct ? m_real->WriteDirect(at, p + done, piece, &w)
                         : m_real->WriteAt(at, p + done, piece, &w)))
                return false;
            done += piece;
        }
        for (size_t s = 0; c.cacheBytes != 0 && s + kSector <= n; s += kSector) Remember(o + s, p + s);
        *written = n;
        return true;
    }
    bool FakeRead(uint64_t o, void* buf, size_t n, size_t* got, bool direct) {
        *got = 0;
        if (InBadRegion(o, n)) {
            qv::dev::SetLastError(EIO);
            return false;
        }
        auto* p = static_cast<uint8_t*>(buf);
        for (size_t done = 0; done < n;) {
            uint64_t at = 0;
            size_t piece = 0;
            // Past the real size the old contents stay readable: the writes never reached them.
            if (!Place(o + done, n - done, &at, &piece)) {
                at = o + done;
                piece = n - done;
            }
            size_t g = 0;
            if (!(direct ? m_real->ReadDirect(at, p + done, piece, &g)
                         : m_real->ReadAt(at, p + done, piece, &g)))
                return false;
            done += piece;
        }
        for (size_t s = 0; s + kSector <= n; s += kSector) {
            const auto hit = m_cache.find(o + s);
            if (hit != m_cache.end()) std::memcpy(p + s, hit->second.first.data(), kSector);
        }
        *got = n;
        return true;
    }
    void Remember(uint64_t sector, const uint8_t* data) {
        auto hit = m_cache.find(sector);
        if (hit != m_cache.end()) {
            m_order.erase(hit->second.second);
            m_cache.erase(hit);
        }
        m_order.push_front(sector);
        std::array<uint8_t, kSector> copy;
        std::memcpy(copy.data(), data, kSector);
        m_cache.emplace(sector, std::make_pair(copy, m_order.begin()));
        while (m_cache.size() * kSector > m_f->fake.cacheBytes) {
            m_cache.erase(m_order.back());
            m_order.pop_back();
        }
    }

    std::list<uint64_t> m_order;  // most recently written first
    std::map<uint64_t, std::pair<std::array<uint8_t, kSector>, std::list<uint64_t>::iterator>> m_cache;

    // The table write as the drive does it, the encoder's list in its order, stopped at the
    // write that fails.
    bool SetLayoutUntilFault(const qv::dev::DriveLayoutInformation& l) {
        const uint32_t ss = m_real->SectorBytes();
        const qv::dev::SectorReader read = [this, ss](uint64_t lba, uint8_t* out) {
            size_t got = 0;
            return m_real->ReadAt(lba * ss, out, ss, &got);
        };
        std::vector<uint8_t> sector0(ss);
        qv::dev::DiskGeometry g;
        if (!read(0, sector0.data()) || !m_real->GetGeometry(&g)) return false;
        const auto writes = qv::dev::EncodeMbr(l, ss, m_real->LengthBytes(), g, sector0.data(), read);
        if (!writes) {
            qv::dev::SetLastError(EINVAL);
            return false;
        }
        for (const qv::dev::SectorWrite& w : *writes) {
            if (m_f->tableWrites + 1 == m_f->failTableWrite) {
                qv::dev::SetLastError(EIO);
                return false;
            }
            size_t written = 0;
            if (!m_real->WriteAt(w.lba * ss, w.bytes.data(), w.bytes.size(), &written)) return false;
            ++m_f->tableWrites;
        }
        return m_real->SyncRange(0, m_real->LengthBytes());
    }

    std::unique_ptr<qv::dev::Drive> m_real;
    Faults* m_f;
};

class FaultyProvider : public qv::dev::DeviceProvider {
  public:
    explicit FaultyProvider(Faults* f) : m_f(f) {}
    std::unique_ptr<qv::dev::Drive> OpenDrive(const std::string& p) override {
        if (m_f->openError != 0) {
            qv::dev::SetLastError(m_f->openError);
            return nullptr;
        }
        auto d = qv::dev::OpenDriveDevice(p);
        return d ? std::make_unique<FaultyDrive>(std::move(d), m_f) : nullptr;
    }
    std::unique_ptr<qv::dev::Volume> OpenVolume(const qv::dev::VolumeLocation& where) override {
        auto v = qv::dev::OpenVolumeAt(where);
        return v ? std::make_unique<FaultyVolume>(std::move(v), m_f) : nullptr;
    }

  private:
    Faults* m_f;
};

}  // namespace qvtest
