#include "HttpsTestServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/SignalChild.h"
#include "support/TimeLimit.h"

namespace telvo::update::test {
namespace {

// Output is thrown away, so only the exit status counts: true on zero alone.
bool run(const std::string& command) {
    return telvo::testing::runShell(command + " >/dev/null 2>&1") == 0;
}

// Writes dir/name.key and dir/name.pem, an unencrypted key (-nodes) and a self-signed certificate
// valid for two days.
bool makeCA(const std::string& dir, const std::string& name) {
    return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " + dir + "/" + name +
               ".key -out " + dir + "/" + name + ".pem");
}

}  // namespace

std::string makeTemporaryFolder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    // mkdtemp fills in the six X's in place; an empty string marks failure, and callers check for
    // it.
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}

void removeTree(const std::string& path) {
    // Paths of five characters or fewer, such as an empty one, "/" or "/tmp", are never passed to
    // rm -rf.
    if (path.size() > 5) run("rm -rf '" + path + "'");
}

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // False when the file could not be opened or written.
    return bool(out);
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

HttpsTestServer::HttpsTestServer() {
    base_ = makeTemporaryFolder("telvo-https-");
    folder_ = base_ + "/www";
    ca_ = base_ + "/ca.pem";
    otherCa_ = base_ + "/other.pem";
    // The empty check comes first, so mkdir never runs on "/www" when no temporary folder was
    // made.
    if (base_.empty() || mkdir(folder_.c_str(), 0755) != 0) {
        failure_ = "no temporary folder";
        return;
    }
    writeText(base_ + "/san.cnf", "subjectAltName=IP:127.0.0.1\n");
    // The "other" authority signs nothing here; it is a second trust anchor that the server
    // certificate does not chain to.
    if (!makeCA(base_, "ca") || !makeCA(base_, "other") ||
        !run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + base_ + "/server.key -out " + base_ +
             "/server.csr") ||
        !run("openssl x509 -req -days 2 -in " + base_ + "/server.csr -CA " + ca_ + " -CAkey " + base_ +
             "/ca.key -CAcreateserial -extfile " + base_ + "/san.cnf -out " + base_ + "/server.pem")) {
        failure_ = "openssl could not make the test certificates";
        return;
    }
    if (access("/usr/bin/python3", X_OK) != 0) {
        failure_ = "/usr/bin/python3 is missing";
        return;
    }
    int out[2];
    // Both ends close on exec, but dup2 onto fd 1 in the child clears that flag, so the script
    // keeps only its standard output to the pipe.
    if (pipe2(out, O_CLOEXEC) != 0) {
        failure_ = "no pipe";
        return;
    }
    const std::string script = std::string(TELVO_SOURCE_DIR) + "/tests/update/data/https_server.py";
    const std::string cert = base_ + "/server.pem", key = base_ + "/server.key";
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        setpgid(0, 0);
        execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(), folder_.c_str(), (char*)nullptr);
        // Reached only when execl fails; _exit keeps the forked copy from running the parent's
        // exit handlers.
        _exit(127);
    }
    // The parent drops its write end so the read sees end of file if the child exits without
    // printing.
    close(out[1]);
    const std::string line = telvo::testing::firstLine(out[0], std::chrono::seconds(60), "python3 " + script);
    close(out[0]);
    // A missing or non-numeric line gives 0 from atoi, which the check below reports.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) failure_ = "the Python HTTPS server did not start";
}

HttpsTestServer::~HttpsTestServer() {
    if (pid_ > 0) {
        telvo::testing::signalChild(pid_, SIGKILL);
        // Reaps the killed child so no zombie is left.
        waitpid(pid_, nullptr, 0);
    }
    removeTree(base_);
}

std::string HttpsTestServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsTestServer::setAnswer(const std::string& path, const std::string& body) const {
    std::string name = path;
    while (!name.empty() && name[0] == '/') name.erase(0, 1);
    for (auto& ch : name)
        if (ch == '/') ch = '_';
    writeText(folder_ + "/" + name + ".answer", body);
}

void HttpsTestServer::addFile(const std::string& name, const std::string& contents) const {
    writeText(folder_ + "/" + name, contents);
}

std::string HttpsTestServer::posts() const { return readText(folder_ + "/posts.log"); }

std::string HttpsTestServer::gets() const { return readText(folder_ + "/gets.log"); }

}  // namespace telvo::update::test
