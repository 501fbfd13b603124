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

}  // namespace

StepKind stepKind(const std::vector<HelperCommand>& list, size_t index) {
    const HelperCommand& step = list.at(index);
    const std::string name = step.command();
    const std::string file = step.text("file");
    if (name == "config" || name == "touch") return StepKind::Neutral;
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
