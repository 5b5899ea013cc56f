#include "engine/device/udisks.h"

#include <systemd/sd-bus.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "engine/device/runtimelib.h"
#include "engine/device/sysfs.h"

namespace qv::dev {

namespace {

constexpr const char* kUdisksName = "org.freedesktop.UDisks2";
// Unmounting writes back what the file system still holds; a slow stick may take a while.
constexpr uint64_t kUnmountTimeoutUsec = 300ull * 1000 * 1000;

// udisks2 names a block device's object after its kernel name, with every byte that is not a
// letter or digit written as _XX.
std::string UdisksObjectPath(const std::string& kernelName) {
    std::string path = "/org/freedesktop/UDisks2/block_devices/";
    for (unsigned char c : kernelName) {
        if (std::isalnum(c)) {
            path += char(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "_%02x", c);
            path += buf;
        }
    }
    return path;
}

// sd-bus, from libsystemd loaded the first time a volume is unmounted. Linked, that library and
// the seven it needs would load with every start of every command, a few milliseconds each time,
// for the one path that talks to udisks2. Without the library no bus is reached, as when the
// system bus is down: volumes are then unmounted directly.
struct SdBus {
    decltype(&sd_bus_open_system) open_system = nullptr;
    decltype(&sd_bus_flush_close_unref) flush_close_unref = nullptr;
    decltype(&sd_bus_call_method) call_method = nullptr;
    decltype(&sd_bus_message_read) message_read = nullptr;
    decltype(&sd_bus_message_unref) message_unref = nullptr;
    decltype(&sd_bus_error_free) error_free = nullptr;
    decltype(&sd_bus_get_property_trivial) get_property_trivial = nullptr;
    decltype(&sd_bus_message_new_method_call) message_new_method_call = nullptr;
    decltype(&sd_bus_message_append) message_append = nullptr;
    decltype(&sd_bus_call) call = nullptr;
    decltype(&sd_bus_error_has_name) error_has_name = nullptr;
    bool loaded = false;
};

const SdBus& Sd() {
    static const SdBus sd = [] {
        SdBus s;
        // Stays loaded for the life of the process.
        void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return s;
        bool all = true;
        const auto get = [&](auto& fn, const char* name) { all = Resolve(lib, fn, name) && all; };
        get(s.open_system, "sd_bus_open_system");
        get(s.flush_close_unref, "sd_bus_flush_close_unref");
        get(s.call_method, "sd_bus_call_method");
        get(s.message_read, "sd_bus_message_read");
        get(s.message_unref, "sd_bus_message_unref");
        get(s.error_free, "sd_bus_error_free");
        get(s.get_property_trivial, "sd_bus_get_property_trivial");
        get(s.message_new_method_call, "sd_bus_message_new_method_call");
        get(s.message_append, "sd_bus_message_append");
        get(s.call, "sd_bus_call");
        get(s.error_has_name, "sd_bus_error_has_name");
        s.loaded = all;
        return s;
    }();
    return sd;
}

}  // namespace

UdisksClient::UdisksClient() {
    if (!Sd().loaded || Sd().open_system(&m_bus) < 0) m_bus = nullptr;
}

UdisksClient::~UdisksClient() {
    if (m_bus) Sd().flush_close_unref(m_bus);
}

bool UdisksClient::HasOwner(const char* name) {
    if (!m_bus) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int has = 0;
    if (Sd().call_method(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", &error, &reply, "s", name) >= 0)
        Sd().message_read(reply, "b", &has);
    Sd().message_unref(reply);
    Sd().error_free(&error);
    return has != 0;
}

bool UdisksClient::Runs() {
    return HasOwner(kUdisksName);
}

Result<bool> UdisksClient::Unmount(dev_t devno) {
    const SdBus& sd = Sd();
    const std::string name = BlockNameOf(devno);
    if (!m_bus || name.empty()) return false;
    const std::string path = UdisksObjectPath(name);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint64_t number = 0;
    // The object must stand for this very device: its number decides, not its name.
    const int r = sd.get_property_trivial(m_bus, kUdisksName, path.c_str(), "org.freedesktop.UDisks2.Block",
                                          "DeviceNumber", &error, 't', &number);
    sd.error_free(&error);
    if (r < 0 || dev_t(number) != devno) return false;

    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    Result<bool> outcome = Error(EIO, "D-Bus error");
    if (sd.message_new_method_call(m_bus, &call, kUdisksName, path.c_str(),
                                   "org.freedesktop.UDisks2.Filesystem", "Unmount") >= 0 &&
        // Never "force": a volume in use stays mounted. No password prompt from a tool.
        sd.message_append(call, "a{sv}", 1, "auth.no_user_interaction", "b", 1) >= 0) {
        if (sd.call(m_bus, call, kUnmountTimeoutUsec, &error, &reply) >= 0) {
            outcome = true;
        } else if (sd.error_has_name(&error, SD_BUS_ERROR_UNKNOWN_METHOD) ||
                   sd.error_has_name(&error, SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
                   sd.error_has_name(&error, SD_BUS_ERROR_UNKNOWN_OBJECT)) {
            outcome = false;
        } else {
            outcome = Error(EIO, error.message ? error.message : (error.name ? error.name : "D-Bus error"));
        }
    }
    sd.message_unref(reply);
    sd.message_unref(call);
    sd.error_free(&error);
    return outcome;
}

bool UdisksRuns() {
    return UdisksClient().Runs();
}

}  // namespace qv::dev
