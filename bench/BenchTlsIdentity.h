// A throw-away TLS identity for the benchmarks: an RSA key and a self-signed certificate made
// with the openssl tool, as one PEM text.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// Key and self-signed certificate (PEM); empty when the openssl tool failed.
inline std::string benchIdentityPEM() {
    char pattern[] = "/tmp/bench-tls-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) return {};
    const std::string key = std::string(dir) + "/key.pem", cert = std::string(dir) + "/cert.pem";
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TelvoBench -keyout " +
                                key + " -out " + cert + " >/dev/null 2>&1";
    std::string pem;
    if (std::system(command.c_str()) == 0) {
        for (const std::string& path : {key, cert}) {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            pem += text.str();
        }
    }
    ::unlink(key.c_str());
    ::unlink(cert.c_str());
    ::rmdir(dir);
    return pem;
}
