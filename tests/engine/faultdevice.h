// Real drives and volumes that fail where a test asks them to, for the failure chains and for
// checking that nothing is written after a refusal.
#pragma once

#include <cerrno>
#include <memory>
#include <string>

#include "engine/device/device.h"
#include "engine/device/error.h"
#include "engine/device/mbr.h"

namespace qvtest {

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
    int tableWrites = 0;  // writes of that list that reached the disk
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
    bool WriteAt(uint64_t o, const void* b, size_t n, size_t* w) override {
        return m_real->WriteAt(o, b, n, w);
    }
    bool ReadAt(uint64_t o, void* b, size_t n, size_t* g) override { return m_real->ReadAt(o, b, n, g); }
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
        std::vector<qv::dev::SectorWrite> writes;
        std::string why;
        if (!qv::dev::EncodeMbr(l, ss, m_real->LengthBytes(), g, sector0.data(), &writes, &why, read)) {
            qv::dev::SetLastError(EINVAL);
            return false;
        }
        for (const qv::dev::SectorWrite& w : writes) {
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
    std::unique_ptr<qv::dev::Volume> OpenVolume(const std::string& p) override {
        auto v = qv::dev::OpenVolumeDevice(p);
        return v ? std::make_unique<FaultyVolume>(std::move(v), m_f) : nullptr;
    }

  private:
    Faults* m_f;
};

}  // namespace qvtest
