#pragma once
// Which administrator's right a list of helper steps needs: installing (or updating) and
// removing are consented to apart, so that a yes kept for one cannot be spent on the other.
//
// A step removes when it is a "trash", a "finish" with "cleanup", a "remove" of anything but
// what an install itself replaces (the old agent program, the retired daemon job file), or an
// "unload-d" of a job that the list does not load again afterwards (the retired daemon job
// excepted: an install unloads it for good). "config", "touch" and a plain "finish" change
// nothing either way. Every other step installs.
#include <string>
#include <vector>
#include "helper/HelperCommand.h"

namespace telvo::helper {

enum class StepKind { Neutral, Install, Remove };
enum class ListKind { Install, Uninstall, Mixed };

// The kind of `list[index]`, seen within its list (an "unload-d" looks at the steps after it).
StepKind stepKind(const std::vector<HelperCommand>& list, size_t index);
// Uninstall when some step removes and none installs; Mixed when both occur; else Install.
ListKind listKind(const std::vector<HelperCommand>& list);
// The right a list of that kind needs: kSMRightBlessPrivilegedHelper or kRightUninstall
// (empty for Mixed, which no right covers).
std::string rightFor(ListKind kind);
const char* describe(ListKind kind);

}  // namespace telvo::helper
