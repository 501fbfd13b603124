/*
 * Reads the kernel's graphics-switching file and turns each of its lines into a Client record.
 * open builds a control on that file and keeps it only when the file can be read and lists at
 * least one client that is not a sound function. clients rereads the file on every call, and
 * activeProcessor picks from that fresh list. A line that does not match the expected fields is
 * dropped instead of failing the whole parse.
 */
#include "platform/display/GraphicsControl.h"

#include <fstream>
#include <sstream>

#include "platform/registry/SysfsRegistry.h"

namespace telvo::display {

std::vector<GraphicsControl::Client> GraphicsControl::parseSwitch(const std::string& text) {
    std::vector<Client> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // id, kind and flag are fixed fields; the PCI name holds colons of its own.
        std::vector<std::string> f;
        size_t at = 0;
        // Only the first four colon-ended fields are split off, and the rest of the line is the
        // PCI name. For example, "0:IGD:+:Pwr:0000:00:02.0" gives the fields 0, IGD, + and Pwr,
        // and the name "0000:00:02.0".
        for (int i = 0; i < 4; ++i) {
            const size_t colon = line.find(':', at);
            if (colon == std::string::npos) break;
            f.push_back(line.substr(at, colon - at));
            at = colon + 1;
        }
        // A line with fewer than four colons, or with an empty or non-numeric id, is skipped
        // before stoi sees it.
        if (f.size() != 4 || f[0].empty() || f[0].find_first_not_of("0123456789") != std::string::npos) continue;
        Client c;
        c.id = std::stoi(f[0]);
        std::string kind = f[1];
        // The length check must exceed 6, so a kind that is "-Audio" alone is not stripped to an
        // empty kind.
        if (kind.size() > 6 && kind.compare(kind.size() - 6, 6, "-Audio") == 0) {
            c.audio = true;
            kind.resize(kind.size() - 6);
        }
        if (kind == "IGD") c.integrated = true;
        else if (kind != "DIS") continue;
        c.active = f[2] == "+";
        c.power = f[3];
        c.pciName = line.substr(at);
        out.push_back(c);
    }
    return out;
}

std::unique_ptr<GraphicsControl> GraphicsControl::open() {
    std::unique_ptr<GraphicsControl> control(new GraphicsControl(registry::sysfsRoot() + "/kernel/debug/vgaswitcheroo/switch"));
    const auto clients = control->clients();
    if (!clients) return nullptr;
    for (const auto& c : *clients)
        if (!c.audio) return control;
    return nullptr;
}

std::optional<std::vector<GraphicsControl::Client>> GraphicsControl::clients() const {
    std::ifstream in(file_);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return parseSwitch(text.str());
}

int GraphicsControl::activeProcessor() const {
    const auto list = clients();
    if (!list) return -1;
    for (const auto& c : *list)
        if (c.active && !c.audio) return c.integrated ? 1 : 0;
    return -1;
}

}  // namespace telvo::display
