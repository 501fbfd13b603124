#pragma once
// Which administrator's right a list of helper steps needs: installing (or updating) and
// removing are consented to apart, so that a yes kept for one cannot be spent on the other.
//
// A step removes when it is a "trash", a "finish" with "cleanup", a "remove" of anything but
// what an install itself replaces (the old agent program, the retired daemon job file), an
// "unload-d" of a job that the list does not load again afterwards (the retired daemon job
// excepted: an install unloads it for good), or a "kill" that the list does not wrap in an
// unload of the killed program's job before it and a load of that job after it (as the install
// list does: otherwise it only stops a service). A "touch", "config" and a plain "finish" are
// neither: a list of nothing else is an install, and under the uninstall right a "touch"
// makes nothing (it touches what is there and skips the rest), so it cannot install there.
// Every other step installs.
#include <string>
#include <vector>
#include "helper/HelperCommand.h"

namespace telvo::helper {

enum class StepKind { Neutral, Install, Remove };
enum class ListKind { Install, Uninstall, Mixed };

// The kind of `list[index]`, seen within its list (an "unload-d" and a "kill" look at the steps
// around them).
StepKind stepKind(const std::vector<HelperCommand>& list, size_t index);
// Uninstall when some step removes and none installs; Mixed when both occur; else Install.
ListKind listKind(const std::vector<HelperCommand>& list);
// The right a list of that kind needs: kSMRightBlessPrivilegedHelper or kRightUninstall
// (empty for Mixed, which no right covers).
std::string rightFor(ListKind kind);
const char* describe(ListKind kind);

}  // namespace telvo::helper
