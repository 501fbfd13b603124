/*
 * Turns a step's tool and arguments into the logged line and into the vector that is run; run()
 * refuses a tool the tool table does not know and spawns any other.
 */
#include "helper/ToolRun.h"

#include "helper/ToolTable.h"
#include "platform/fs/Root.h"
#include "platform/process/RunProgram.h"

namespace telvo::helper {

namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    size_t pos = 0;
    // The search resumes after the inserted text, which here contains `from` itself ("\(" holds
    // "("), so nothing is escaped twice.
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

}  // namespace

std::string escapeString(const std::string& text) {
    std::string s = replaceAll(text, "(", "\\(");
    s = replaceAll(s, ")", "\\)");
    s = replaceAll(s, " ", "\\ ");
    return replaceAll(s, "&", "\\&");
}

std::string ToolRun::lineText() const {
    std::string line = tool_;
    for (const auto& a : arguments_) {
        line += ' ';
        switch (a.form) {
            case ToolArgument::Form::Plain: line += a.text; break;
            case ToolArgument::Form::Escaped: line += escapeString(a.text); break;
            case ToolArgument::Form::Quoted: line += "'" + a.text + "'"; break;
        }
    }
    return line;
}

std::vector<std::string> ToolRun::argumentVector() const {
    // argv[0] is empty when hostTool() knows no program for the tool, which run() reports as -1.
    std::vector<std::string> argv{hostTool(tool_)};
    for (const auto& a : arguments_) {
        // hostText wins over path mapping; any other argument goes as it stands.
        if (!a.hostText.empty()) argv.push_back(a.hostText);
        else if (a.path) argv.push_back(fs::resolve(a.text));
        else argv.push_back(a.text);
    }
    return argv;
}

int ToolRun::run() const {
    std::vector<std::string> argv = argumentVector();
    if (argv[0].empty()) return -1;
    return spawnAndWait(argv);
}

int spawnAndWait(const std::vector<std::string>& argv) {
    // A fixed environment: nothing of the caller's reaches a tool run as root.
    return process::runWithToolEnvironment(argv, kLongestToolRun).exitOrSignalStatus();
}

}  // namespace telvo::helper
