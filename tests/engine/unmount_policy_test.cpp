// Which mounted volumes the running system needs: a table over mountinfo-like input, no devices.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "engine/device/unmount.h"
#include "engine/text/tr.h"

namespace {

using qv::dev::MountRecord;
using qv::dev::SwapRecord;

const dev_t kStick = makedev(7, 17);  // the volume asked about
// Listed with kStick among the drive's own devices, so a mount of it inside the stick is not
// foreign; a tmpfs mounted below it still is.
const dev_t kOther = makedev(7, 18);  // another volume of the same drive
const dev_t kRoot = makedev(259, 2);  // the machine's own disk
const dev_t kTmpfs = makedev(0, 51);  // a file system without a device

// One row of the table: mount records given as id, parent id, device and mount point, and swap
// records whose flag, as the cases use it, is true for a swap file and false for swap on the
// device itself.
struct PolicyCase {
    const char* name;
    std::vector<MountRecord> mounts;  // besides "/" (id 1) from kRoot
    std::vector<SwapRecord> swaps;
    const char* expect;  // part of the reason; "" when the volume may be unmounted
};

// The last case guards the path boundary: "/mnt/ab" begins with the text "/mnt/a" yet lies beside
// it, so the expected reason is "".
const std::vector<PolicyCase> kCases = {
    {"a desktop's automount", {{10, 1, kStick, "/media/u/STICK"}}, {}, ""},
    {"an automount under /run", {{10, 1, kStick, "/run/media/u/STICK"}}, {}, ""},
    {"a user's folder under /home", {{10, 1, kStick, "/home/u/stick"}}, {}, ""},
    {"a folder under /tmp", {{10, 1, kStick, "/tmp/qvmnt-1"}}, {}, ""},
    {"the root file system", {{10, 0, kStick, "/"}}, {}, "root file system"},
    {"/boot/efi", {{10, 1, kStick, "/boot/efi"}}, {}, "mounted on /boot/efi"},
    {"below /var", {{10, 1, kStick, "/var/lib/docker"}}, {}, "mounted on /var/lib/docker"},
    {"/home itself", {{10, 1, kStick, "/home"}}, {}, "mounted on /home"},
    {"/srv", {{10, 1, kStick, "/srv"}}, {}, "mounted on /srv"},
    {"/usr", {{10, 1, kStick, "/usr"}}, {}, "mounted on /usr"},
    {"a bind mount of it on /opt",
     {{10, 1, kStick, "/media/u/STICK"}, {11, 1, kStick, "/opt"}},
     {},
     "mounted on /opt"},
    {"swap on the device", {}, {{kStick, false}}, "used as swap"},
    {"a swap file on its file system", {{10, 1, kStick, "/media/u/STICK"}}, {{kStick, true}}, "swap file"},
    {"another device's swap", {{10, 1, kStick, "/media/u/STICK"}}, {{kRoot, true}}, ""},
    {"a foreign mount inside it",
     {{10, 1, kStick, "/media/u/STICK"}, {11, 10, kTmpfs, "/media/u/STICK/cache"}},
     {},
     "/media/u/STICK/cache is mounted inside it"},
    {"a foreign mount stacked on its folder",
     {{10, 1, kStick, "/mnt/a"}, {11, 10, kRoot, "/mnt/a"}},
     {},
     "/mnt/a is mounted inside it"},
    {"a foreign mount below another volume of the drive inside it",
     {{10, 1, kStick, "/mnt/a"}, {11, 10, kOther, "/mnt/a/b"}, {12, 11, kTmpfs, "/mnt/a/b/c"}},
     {},
     "/mnt/a/b/c is mounted inside it"},
    {"another volume of the drive inside it",
     {{10, 1, kStick, "/mnt/a"}, {11, 10, kOther, "/mnt/a/b"}},
     {},
     ""},
    {"a foreign mount beside it, not inside",
     {{10, 1, kStick, "/mnt/a"}, {11, 1, kTmpfs, "/mnt/ab"}},
     {},
     ""},
};

TEST(UnmountPolicy, SystemVolumesAreNeverUnmounted) {
    // The expected reasons are English substrings, so the language is fixed here and put back from
    // the environment at the end.
    qv::text::SelectLanguage("en");
    for (const PolicyCase& c : kCases) {
        // Each case starts from the root mount with id 1, so a parent id of 1 in a case hangs that
        // mount below "/".
        std::vector<MountRecord> mounts = {{1, 0, kRoot, "/"}};
        mounts.insert(mounts.end(), c.mounts.begin(), c.mounts.end());
        // The last argument names every device of the drive being unmounted; mounts of those
        // devices inside the volume do not keep it mounted.
        const std::string why = qv::dev::SystemUseOf(kStick, mounts, c.swaps, {kStick, kOther});
        // A non-empty expectation needs only appear in the reason, while an empty one needs the
        // reason to be exactly empty.
        if (*c.expect)
            EXPECT_NE(why.find(c.expect), std::string::npos) << c.name << ": " << why;
        else
            EXPECT_EQ(why, "") << c.name;
    }
    qv::text::SelectFromEnvironment();
}

}  // namespace
