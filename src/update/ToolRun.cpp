#include "update/ToolRun.h"

#include "platform/process/RunProgram.h"

namespace telvo::update {

int runTool(const std::vector<std::string>& argv, std::string* output, size_t outputLimit) {
    // This process's environment: the user's locale decides how bsdtar lists names.
    process::RunOptions options;
    options.output = output;
    options.outputLimit = outputLimit;
    return process::runAndWait(argv, options).exitStatus();
}

}  // namespace telvo::update
