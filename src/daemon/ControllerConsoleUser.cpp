// Controller: the console user.
#include "daemon/Controller.h"
#include "platform/host/ConsoleUser.h"
#include "platform/host/ProcRoot.h"

namespace telvo {

std::optional<std::string> Controller::currentConsoleUser() const { return host::consoleUser(host::ProcRoot::root()); }

}  // namespace telvo
