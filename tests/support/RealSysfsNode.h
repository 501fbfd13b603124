#pragma once
// A real kernel attribute for the sensor tests: a kernfs node holding a number the test sets,
// which can go away and come back at the same path.
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/CommandOutput.h"

namespace telvo::sensormachines {

// A real kernfs attribute holding a number the test sets: the MTU of a tun device in a network
// namespace of the test's own, seen through a sysfs mounted for that namespace. A descriptor
// kept on it fails with ENODEV once the device is gone, as a removed hwmon attribute's does.
class RealSysfsNode {
public:
    ~RealSysfsNode() {
        if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
        if (!mountPoint_.empty()) ::rmdir(mountPoint_.c_str());
        if (!namespace_.empty()) run("ip netns del " + namespace_);
    }
    // Empty when made, else why not.
    std::string make(const std::filesystem::path& mountPoint) {
        namespace_ = "telvo-sensors-" + std::to_string(::getpid());
        mountPoint_ = mountPoint.string();
        std::filesystem::create_directories(mountPoint);
        if (!run("ip netns add " + namespace_)) {
            namespace_.clear();
            return "no network namespace could be made (ip netns add)";
        }
        if (!add()) return "no tun device could be made in it";
        if (!run("nsenter --net=/run/netns/" + namespace_ + " mount -t sysfs sysfs " + mountPoint_))
            return "its sysfs could not be mounted";
        mounted_ = true;
        return "";
    }
    std::string path() const { return mountPoint_ + "/devices/virtual/net/" + kDevice + "/mtu"; }
    bool set(int value) { return run("ip -n " + namespace_ + " link set " + kDevice + " mtu " + std::to_string(value)); }
    bool remove() { return run("ip -n " + namespace_ + " link del " + kDevice); }
    bool add() { return run("ip -n " + namespace_ + " tuntap add " + kDevice + " mode tun"); }

private:
    static constexpr const char* kDevice = "tsens0";
    static bool run(const std::string& command) {
        int status = 0;
        telvo::testing::commandOutput(command + " 2>&1", status);
        return status == 0;
    }
    std::string namespace_;
    std::string mountPoint_;
    bool mounted_ = false;
};

}  // namespace telvo::sensormachines
