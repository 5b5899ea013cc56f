#include "engine/device/probe.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "engine/device/error.h"
#include "engine/text/cp932.h"

namespace qv::dev {

namespace {

struct ProbeDeleter {
    void operator()(blkid_probe pr) const { blkid_free_probe(pr); }
};
using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeDeleter>;

// A probe over the window that reports every superblock libblkid knows (file systems, RAID, LVM,
// swap), with its type, label, UUID and where its magic lies. Signatures with a bad checksum count too:
// a half-overwritten superblock is still a signature some tool may act on.
Probe OpenProbe(int fd, uint64_t base, uint64_t length, uint32_t sectorBytes) {
    Probe pr(blkid_new_probe());
    if (!pr || blkid_probe_set_device(pr.get(), fd, blkid_loff_t(base), blkid_loff_t(length)) != 0) {
        SetLastError(pr ? EIO : ENOMEM);
        return nullptr;
    }
    blkid_probe_set_sectorsize(pr.get(), sectorBytes);
    blkid_probe_enable_superblocks(pr.get(), 1);
    blkid_probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID |
                                                    BLKID_SUBLKS_MAGIC | BLKID_SUBLKS_BADCSUM);
    blkid_probe_enable_partitions(pr.get(), 0);
    return pr;
}

std::string Value(blkid_probe pr, const char* name) {
    const char* v = nullptr;
    return blkid_probe_lookup_value(pr, name, &v, nullptr) == 0 && v ? v : "";
}

// A volume holds a handful of signatures at the most; a probe that keeps finding more is looping.
constexpr int kMaxSignatures = 256;

}  // namespace

bool ListSignaturesAt(int fd, uint64_t base, uint64_t length, uint32_t sectorBytes,
                      std::vector<VolumeSignature>* out) {
    out->clear();
    Probe pr = OpenProbe(fd, base, length, sectorBytes);
    if (!pr) return false;
    int rc;
    while ((rc = blkid_do_probe(pr.get())) == 0 && out->size() < kMaxSignatures) {
        const std::string type = Value(pr.get(), "TYPE");
        out->push_back({type, LabelForDisplay(type, Value(pr.get(), "LABEL")), Value(pr.get(), "UUID")});
    }
    if (rc < 0) {
        SetLastError(EIO);
        return false;
    }
    return true;
}

bool WipeSignaturesAt(int fd, uint64_t base, uint64_t length, uint32_t sectorBytes, const std::string& keep,
                      int* wiped) {
    if (wiped) *wiped = 0;
    Probe pr = OpenProbe(fd, base, length, sectorBytes);
    if (!pr) return false;
    int rc;
    for (int seen = 0; (rc = blkid_do_probe(pr.get())) == 0;) {
        if (++seen > kMaxSignatures) {
            SetLastError(ELOOP);
            return false;
        }
        if (Value(pr.get(), "TYPE") == keep) continue;
        // The magic is what makes the signature; erasing it is all a wipe does. Nothing outside
        // the volume is ever written, whatever a prober reported.
        size_t magicBytes = 0;
        const char* magic = nullptr;
        if (blkid_probe_lookup_value(pr.get(), "SBMAGIC", &magic, &magicBytes) != 0) continue;
        const uint64_t offset = std::strtoull(Value(pr.get(), "SBMAGIC_OFFSET").c_str(), nullptr, 10);
        if (offset > length || magicBytes > length - offset) {
            SetLastError(ERANGE);
            return false;
        }
        // Zeros over the magic, then the same prober looks again: a type may carry more than one.
        if (blkid_do_wipe(pr.get(), 0) != 0) {
            SetLastError(errno ? errno : EIO);
            return false;
        }
        if (wiped) ++*wiped;
    }
    if (rc < 0) {
        SetLastError(EIO);
        return false;
    }
    return true;
}

// The partition type a whole-device file system is shown with.
uint8_t TypeOfFilesystem(const std::string& type, const std::string& version) {
    if (type == "vfat") return version == "FAT32" ? kTypeFat32Lba : version == "FAT16" ? kTypeFat16Big : 0x01;
    if (type == "ntfs" || type == "exfat") return kTypeNtfs;
    return 0x83;
}

// Asks libblkid whether the device holds a file system straight on it with no partition table.
bool ProbeWholeDisk(int fd, uint32_t sectorBytes, std::string* type, std::string* version) {
    // The probe reads a few dozen places near the start and the end of the drive one after
    // another, each a round trip to a cold cache (a block device's cache goes with its last
    // close; a loop device hands each read to its worker). Asking for both ends at once first
    // turns them into two requests that run side by side.
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        uint64_t length = 0;
        if (ioctl(fd, BLKGETSIZE64, &length) == 0 && length > 0) {
            const uint64_t ends = std::min<uint64_t>(length, 1 << 20);
            posix_fadvise(fd, 0, off_t(ends), POSIX_FADV_WILLNEED);
            posix_fadvise(fd, off_t(length - ends), off_t(ends), POSIX_FADV_WILLNEED);
        }
    }
    blkid_probe pr = blkid_new_probe();
    if (!pr) return false;
    bool found = false;
    if (blkid_probe_set_device(pr, fd, 0, 0) == 0) {
        blkid_probe_set_sectorsize(pr, sectorBytes);
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
        blkid_probe_enable_partitions(pr, 1);
        if (blkid_do_safeprobe(pr) == 0) {
            const char* t = nullptr;
            const char* v = nullptr;
            if (blkid_probe_lookup_value(pr, "TYPE", &t, nullptr) == 0 &&
                blkid_probe_lookup_value(pr, "PTTYPE", nullptr, nullptr) != 0) {
                *type = t;
                if (blkid_probe_lookup_value(pr, "VERSION", &v, nullptr) == 0) *version = v;
                found = true;
            }
        }
    }
    blkid_free_probe(pr);
    return found;
}

}  // namespace qv::dev
