#pragma once
// The graphics-switching control of machines with two graphics processors, as the kernel's
// vga_switcheroo offers it: the "switch" file of its debugfs folder (under the sysfs root,
// "kernel/debug/vgaswitcheroo/switch", root only) lists each client as
// "<id>:<IGD|DIS>[-Audio]:<+ when active>:<power>:<PCI name>".
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telvo::display {

class GraphicsControl {
public:
    struct Client {
        int id = 0;
        bool integrated = false;  // "IGD"; "DIS" is the discrete one
        bool audio = false;       // the discrete processor's sound function
        bool active = false;
        std::string power;        // "Pwr", "Off", "DynPwr", "DynOff"
        std::string pciName;      // "0000:01:00.0"
    };

    // The control when the kernel has one with at least one graphics client; none otherwise.
    static std::unique_ptr<GraphicsControl> open();

    // The clients as the kernel lists them now; none when the file cannot be read.
    std::optional<std::vector<Client>> clients() const;
    // Which processor drives the displays: 1 the integrated one, 0 the discrete one, -1 when
    // the kernel cannot say (no active graphics client, or the file went).
    int activeProcessor() const;

    static std::vector<Client> parseSwitch(const std::string& text);

private:
    explicit GraphicsControl(std::string file) : file_(std::move(file)) {}
    std::string file_;
};

}  // namespace telvo::display
