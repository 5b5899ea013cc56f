#include "engine/device/probe.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/device/error.h"
#include "engine/device/runtimelib.h"
#include "engine/text/cp932.h"

namespace qv::dev {

namespace {

// libblkid, loaded the first time something is probed: a scan's listing and most short commands
// never probe, and linked it would be loaded and relocated at every start. A machine without it
// (the package depends on it) ends the process here with a message: a drive whose signatures
// cannot be read is not written to.
struct LibBlkid {
    decltype(&blkid_do_probe) do_probe = nullptr;
    decltype(&blkid_do_safeprobe) do_safeprobe = nullptr;
    decltype(&blkid_do_wipe) do_wipe = nullptr;
    decltype(&blkid_free_probe) free_probe = nullptr;
    decltype(&blkid_new_probe) new_probe = nullptr;
    decltype(&blkid_probe_enable_partitions) probe_enable_partitions = nullptr;
    decltype(&blkid_probe_enable_superblocks) probe_enable_superblocks = nullptr;
    decltype(&blkid_probe_lookup_value) probe_lookup_value = nullptr;
    decltype(&blkid_probe_set_device) probe_set_device = nullptr;
    decltype(&blkid_probe_set_sectorsize) probe_set_sectorsize = nullptr;
    decltype(&blkid_probe_set_superblocks_flags) probe_set_superblocks_flags = nullptr;
};

const LibBlkid& Blkid() {
    static const LibBlkid lib = [] {
        LibBlkid b;
        // Stays loaded for the life of the process.
        void* handle = dlopen("libblkid.so.1", RTLD_NOW | RTLD_LOCAL);
        bool all = handle != nullptr;
        const auto get = [&](auto& fn, const char* name) { all = Resolve(handle, fn, name) && all; };
        get(b.do_probe, "blkid_do_probe");
        get(b.do_safeprobe, "blkid_do_safeprobe");
        get(b.do_wipe, "blkid_do_wipe");
        get(b.free_probe, "blkid_free_probe");
        get(b.new_probe, "blkid_new_probe");
        get(b.probe_enable_partitions, "blkid_probe_enable_partitions");
        get(b.probe_enable_superblocks, "blkid_probe_enable_superblocks");
        get(b.probe_lookup_value, "blkid_probe_lookup_value");
        get(b.probe_set_device, "blkid_probe_set_device");
        get(b.probe_set_sectorsize, "blkid_probe_set_sectorsize");
        get(b.probe_set_superblocks_flags, "blkid_probe_set_superblocks_flags");
        if (!all) {
            std::fprintf(stderr, "libblkid.so.1 cannot be loaded: %s\n",
                         handle ? "a function is missing" : dlerror());
            std::abort();
        }
        return b;
    }();
    return lib;
}

struct ProbeDeleter {
    void operator()(blkid_probe pr) const { Blkid().free_probe(pr); }
};
using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeDeleter>;

// A probe over the window that reports every superblock libblkid knows (file systems, RAID, LVM,
// swap), with its type, label, UUID and where its magic lies. Signatures with a bad checksum count too:
// a half-overwritten superblock is still a signature some tool may act on.
Probe OpenProbe(int fd, uint64_t base, uint64_t length, uint32_t sectorBytes) {
    Probe pr(Blkid().new_probe());
    if (!pr || Blkid().probe_set_device(pr.get(), fd, blkid_loff_t(base), blkid_loff_t(length)) != 0) {
        SetLastError(pr ? EIO : ENOMEM);
        return nullptr;
    }
    Blkid().probe_set_sectorsize(pr.get(), sectorBytes);
    Blkid().probe_enable_superblocks(pr.get(), 1);
    Blkid().probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID |
                                                      BLKID_SUBLKS_MAGIC | BLKID_SUBLKS_BADCSUM);
    Blkid().probe_enable_partitions(pr.get(), 0);
    return pr;
}

std::string Value(blkid_probe pr, const char* name) {
    const char* v = nullptr;
    return Blkid().probe_lookup_value(pr, name, &v, nullptr) == 0 && v ? v : "";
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
    while ((rc = Blkid().do_probe(pr.get())) == 0 && out->size() < kMaxSignatures) {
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
    for (int seen = 0; (rc = Blkid().do_probe(pr.get())) == 0;) {
        if (++seen > kMaxSignatures) {
            SetLastError(ELOOP);
            return false;
        }
        if (Value(pr.get(), "TYPE") == keep) continue;
        // The magic is what makes the signature; erasing it is all a wipe does. Nothing outside
        // the volume is ever written, whatever a prober reported.
        size_t magicBytes = 0;
        const char* magic = nullptr;
        if (Blkid().probe_lookup_value(pr.get(), "SBMAGIC", &magic, &magicBytes) != 0) continue;
        const uint64_t offset = std::strtoull(Value(pr.get(), "SBMAGIC_OFFSET").c_str(), nullptr, 10);
        if (offset > length || magicBytes > length - offset) {
            SetLastError(ERANGE);
            return false;
        }
        // Zeros over the magic, then the same prober looks again: a type may carry more than one.
        if (Blkid().do_wipe(pr.get(), 0) != 0) {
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
    blkid_probe pr = Blkid().new_probe();
    if (!pr) return false;
    bool found = false;
    if (Blkid().probe_set_device(pr, fd, 0, 0) == 0) {
        Blkid().probe_set_sectorsize(pr, sectorBytes);
        Blkid().probe_enable_superblocks(pr, 1);
        Blkid().probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
        Blkid().probe_enable_partitions(pr, 1);
        if (Blkid().do_safeprobe(pr) == 0) {
            const char* t = nullptr;
            const char* v = nullptr;
            if (Blkid().probe_lookup_value(pr, "TYPE", &t, nullptr) == 0 &&
                Blkid().probe_lookup_value(pr, "PTTYPE", nullptr, nullptr) != 0) {
                *type = t;
                if (Blkid().probe_lookup_value(pr, "VERSION", &v, nullptr) == 0) *version = v;
                found = true;
            }
        }
    }
    Blkid().free_probe(pr);
    return found;
}

}  // namespace qv::dev
