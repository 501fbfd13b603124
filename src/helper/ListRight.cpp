#include "helper/ListRight.h"

#include "helper/LegacySetupLists.h"
#include "platform/authorization/Authorization.h"

namespace telvo::helper {

namespace {

// The install list's own "remove" and "unload-d" of the retired job: an install does them.
bool installsToo(const std::string& command, const std::string& file) {
    for (const HelperCommand& step : legacyInstallList("/B")) {
        if (step.command() != command || step.text("file") != file) continue;
        if (command == "remove") return true;
        // An unload-d the install list itself follows with a removal of the job file.
        for (const HelperCommand& later : legacyInstallList("/B"))
            if (later.command() == "remove" && later.text("file") == file) return true;
    }
    return false;
}

// The job the install list unloads before its "kill" of `program` and loads after it; empty
// for a program no job of the install list runs.
std::string jobOfProgram(const std::string& program) {
    const std::vector<HelperCommand> install = legacyInstallList("/B");
    for (size_t i = 0; i < install.size(); ++i) {
        if (install[i].command() != "kill" || install[i].text("file") != program) continue;
        for (size_t j = i + 1; j < install.size(); ++j)
            if (install[j].command() == "load-d") return install[j].text("file");
    }
    return {};
}

// A "kill" the list wraps as an install does: the killed program's job is unloaded at that
// point (its last load or unload before is an unload) and loaded again after it.
bool restartsItsJob(const std::vector<HelperCommand>& list, size_t index) {
    const std::string job = jobOfProgram(list[index].text("file"));
    if (job.empty()) return false;
    bool unloaded = false;
    for (size_t i = 0; i < index; ++i) {
        if (list[i].text("file") != job) continue;
        if (list[i].command() == "unload-d") unloaded = true;
        if (list[i].command() == "load-d") unloaded = false;
    }
    if (!unloaded) return false;
    for (size_t i = index + 1; i < list.size(); ++i)
        if (list[i].command() == "load-d" && list[i].text("file") == job) return true;
    return false;
}

}  // namespace

StepKind stepKind(const std::vector<HelperCommand>& list, size_t index) {
    const HelperCommand& step = list.at(index);
    const std::string name = step.command();
    const std::string file = step.text("file");
    if (name == "config") return StepKind::Neutral;
    // A touch makes a file only under the install right: under the uninstall right it touches
    // what is there and skips the rest (HelperService).
    if (name == "touch") return StepKind::Neutral;
    if (name == "kill") return restartsItsJob(list, index) ? StepKind::Install : StepKind::Remove;
    if (name == "finish") return step.has("cleanup") ? StepKind::Remove : StepKind::Neutral;
    if (name == "trash") return StepKind::Remove;
    if (name == "remove") return installsToo(name, file) ? StepKind::Install : StepKind::Remove;
    if (name == "unload-d") {
        if (installsToo(name, file)) return StepKind::Install;
        for (size_t i = index + 1; i < list.size(); ++i)
            if (list[i].command() == "load-d" && list[i].text("file") == file) return StepKind::Install;
        return StepKind::Remove;
    }
    return StepKind::Install;
}

ListKind listKind(const std::vector<HelperCommand>& list) {
    bool installs = false, removes = false;
    for (size_t i = 0; i < list.size(); ++i) {
        switch (stepKind(list, i)) {
            case StepKind::Install: installs = true; break;
            case StepKind::Remove: removes = true; break;
            case StepKind::Neutral: break;
        }
    }
    if (installs && removes) return ListKind::Mixed;
    return removes ? ListKind::Uninstall : ListKind::Install;
}

std::string rightFor(ListKind kind) {
    switch (kind) {
        case ListKind::Install: return authorization::kSMRightBlessPrivilegedHelper;
        case ListKind::Uninstall: return authorization::kRightUninstall;
        case ListKind::Mixed: break;
    }
    return {};
}

const char* describe(ListKind kind) {
    switch (kind) {
        case ListKind::Install: return "an install";
        case ListKind::Uninstall: return "an uninstall";
        case ListKind::Mixed: break;
    }
    return "a list that both installs and removes";
}

}  // namespace telvo::helper
