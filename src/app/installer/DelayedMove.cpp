/*
 * Moves or copies a path in a detached child after a delay, never overwriting an existing target
 * (-n) and treating the target as the name itself rather than a folder to go into (-T).
 */
#include "app/installer/DelayedMove.h"

#include <vector>

#include "platform/process/DetachedChild.h"

namespace telvo::app {

bool moveLater(const std::string& from, const std::string& to, bool copy, double delaySeconds) {
    const std::vector<std::string> argv = copy ? std::vector<std::string>{"/bin/cp", "-R", "-n", "-T", "--", from, to}
                                               : std::vector<std::string>{"/bin/mv", "-n", "-T", "--", from, to};
    return process::spawnDetached(argv, delaySeconds);
}

}  // namespace telvo::app
