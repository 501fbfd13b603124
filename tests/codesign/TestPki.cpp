// The test PKI, made with the openssl command.
#include "codesign/TestPki.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/codesign/ElfSection.h"
#include "platform/codesign/Signer.h"
#include "platform/fs/Root.h"
#include "support/TimeLimit.h"

namespace telvo::testing {
namespace {

// Extension lines for the two CA certificates: a critical basic constraint marking each as a CA,
// and key usage limited to signing certificates and CRLs. makePki appends further lines to this
// text for devIdCA and rogueCA.
const char* kCAExt =
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
// Extension lines for the leaves: not a CA, digital signature only, and a critical code-signing
// extended usage. noEku spells the first two lines out itself so that it leaves this usage out.
const char* kLeafExt =
    "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,codeSigning\n"
    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";

// The path is kept in a function-local static so that it still exists when the atexit handler
// runs. It stays empty until shared() makes the private root.
std::string& madeFolder() {
    static std::string folder;
    return folder;
}

// Registered with atexit by shared(), so each process removes its own root when it exits. It does
// nothing when no root was made.
void removeMadeFolder() {
    if (!madeFolder().empty()) run("rm -rf '" + madeFolder() + "'");
}

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

// runShell gives a wait status. A normal exit yields its exit code; a process ended by a signal
// yields -1.
int run(const std::string& command) {
    int status = runShell(command);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string TestPki::read(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// With an empty `chain`, chainPem keeps its default value.
codesign::SigningIdentity TestPki::identity(const std::string& leaf, const std::string& chain) const {
    codesign::SigningIdentity id;
    id.certificatePem = read(pem(leaf));
    id.keyPem = read(key(leaf));
    if (!chain.empty()) id.chainPem = read(pem(chain));
    return id;
}

// With an empty `leaf`, no signing happens; the signature section is only blanked. `identifier` is
// used only when signing.
bool TestPki::signProgram(const std::string& path, const std::string& leaf, const std::string& chain,
                          const std::string& identifier, std::string& why) const {
    if (leaf.empty()) {
        std::string bytes;
        codesign::SectionRange range;
        if (!fs::readFile(path, bytes) || !codesign::findSignatureSection(bytes, range)) {
            why = "no signature section in " + path;
            return false;
        }
        // The section is overwritten with the same number of zero bytes. The file's length and
        // every other offset stay as they were; a 4096-byte section, for example, becomes 4096
        // zeros.
        bytes.replace(range.offset, range.size, std::string(range.size, '\0'));
        if (!fs::writeFileAtomically(path, bytes, 0755)) {
            why = "cannot write " + path;
            return false;
        }
        return true;
    }
    ErrorPtr error;
    if (!codesign::signExecutable(path, identifier, identity(leaf, chain), 0, &error)) {
        // `error` may be left null, so the fallback message names the path.
        why = error ? error->message : "cannot sign " + path;
        return false;
    }
    return true;
}

namespace {

// Makes every key and certificate of the test PKI in folder `f`.
bool makePki(const std::string& f) {
    const std::string quiet = " >/dev/null 2>&1";
    // The config needs a [req] section and an empty distinguished-name section for `openssl req`
    // to accept it. The extension lines go in [ext], which is selected with -extensions ext. The
    // lambda returns the file's path.
    auto ext = [&](const std::string& name, const std::string& text) {
        write(f + "/" + name + ".ext", "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n" + text);
        return f + "/" + name + ".ext";
    };
    auto key = [&](const std::string& name) {
        return run("openssl ecparam -name prime256v1 -genkey -noout -out " + f + "/" + name + ".key" + quiet) == 0;
    };
    // Serials are 0x1000 plus the name's length, written as hex. "anchor" gets 0x1006, "rogueRoot"
    // 0x1009 and "twoOU" 0x1005, so the three self-signed certificates differ.
    auto selfSigned = [&](const std::string& name, const std::string& subject, const std::string& extText) {
        return key(name) &&
               run("openssl req -new -x509 -days 30 -key " + f + "/" + name + ".key -subj '" + subject + "' -out " + f +
                   "/" + name + ".pem -config " + ext(name, extText) + " -extensions ext" +
                   " -set_serial 0x" + std::to_string(1000 + name.size()) + quiet) == 0;
    };
    // The counter is shared by every issued call and incremented before use. devIdCA gets 11,
    // plainCA 12, and so on in call order up to rogueLeaf at 20.
    int serial = 10;
    // Each key gets a CSR made with an empty config. The issuer's certificate and key then sign it
    // for 30 days, with the extensions from the name's .ext file.
    auto issued = [&](const std::string& name, const std::string& subject, const std::string& issuer,
                      const std::string& extText) {
        return key(name) &&
               run("openssl req -new -key " + f + "/" + name + ".key -subj '" + subject + "' -out " + f + "/" + name +
                   ".csr -config /dev/null" + quiet) == 0 &&
               run("openssl x509 -req -days 30 -in " + f + "/" + name + ".csr -CA " + f + "/" + issuer + ".pem -CAkey " +
                   f + "/" + issuer + ".key -set_serial " + std::to_string(++serial) + " -extfile " + ext(name, extText) +
                   " -extensions ext -out " + f + "/" + name + ".pem" + quiet) == 0;
    };
    const std::string devIdField = "1.2.840.113635.100.6.2.6=ASN1:NULL\n";
    const std::string leafField = "1.2.840.113635.100.6.1.13=ASN1:NULL\n";
    const std::string leafSubject = "/C=US/O=Kestro Software/OU=" + std::string(kTestTeam) + "/CN=" + kTestCommonName;
    const std::string rootSubject = "/C=US/O=Kestro Test Authority/CN=Kestro Test Root CA";
    const std::string caSubject = "/C=US/O=Kestro Test Authority/OU=Certification/CN=Developer ID Certification Authority";
    // The && chain stops at the first failure. Each issuer is made before anything it issues, and
    // openssl's presence is checked first. twoOU comes last, so its file shows that the whole set
    // was made.
    bool ok = run("command -v openssl >/dev/null") == 0 && selfSigned("anchor", rootSubject, kCAExt) &&
              issued("devIdCA", caSubject, "anchor", std::string(kCAExt) + devIdField) &&
              issued("plainCA", caSubject, "anchor", kCAExt) &&
              issued("leaf", leafSubject, "devIdCA", std::string(kLeafExt) + leafField) &&
              issued("otherLeaf", leafSubject, "devIdCA", std::string(kLeafExt) + leafField) &&
              issued("wrongOU", "/C=US/O=Kestro Software/OU=WRONGTEAM1/CN=" + std::string(kTestCommonName), "devIdCA",
                     std::string(kLeafExt) + leafField) &&
              issued("plainLeaf", leafSubject, "plainCA", std::string(kLeafExt) + leafField) &&
              issued("storeLeaf", "/C=US/O=Kestro Software/CN=Store Distribution: Kestro Software", "plainCA",
                     std::string(kLeafExt) + "1.2.840.113635.100.6.1.9=ASN1:NULL\n") &&
              issued("noEku", leafSubject, "devIdCA",
                     "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n" + leafField) &&
              selfSigned("rogueRoot", rootSubject, kCAExt) &&
              issued("rogueCA", caSubject, "rogueRoot", std::string(kCAExt) + devIdField) &&
              issued("rogueLeaf", leafSubject, "rogueCA", std::string(kLeafExt) + leafField) &&
              selfSigned("twoOU", "/C=DE/O=Two Units/OU=First Unit/OU=Second Unit/CN=Outer Name/CN=Inner Name",
                         "subjectAltName=DNS:one.example,DNS:two.example,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@example\n");
    return ok;
}

// A folder counts as usable when the last file made exists and the anchor stays valid for at least
// one more day (86400 s). With 30-day certificates, a cache about 29 days old is therefore made
// again.
bool usable(const std::string& folder) {
    return access((folder + "/twoOU.pem").c_str(), R_OK) == 0 &&
           run("openssl x509 -checkend 86400 -noout -in '" + folder + "/anchor.pem' >/dev/null 2>&1") == 0;
}

}  // namespace

// The lambda runs once per process, through static initialisation. Errors are recorded in
// `failure` rather than thrown, and `ok` becomes true only when every step has succeeded.
const TestPki& TestPki::shared() {
    static const TestPki pki = [] {
        TestPki p;
        // The keys and certificates are made once per build tree and shared by the test
        // processes (each test runs in a process of its own); each process has its own root.
        char tmpl[] = "/tmp/telvo-codesign-root-XXXXXX";
        if (!mkdtemp(tmpl)) {
            p.failure = "mkdtemp failed";
            return p;
        }
        p.root = tmpl;
        // The root is recorded before the cache is built, so it is removed at exit even if a later
        // step fails.
        madeFolder() = p.root;
        std::atexit(removeMadeFolder);
        const std::string cache = std::string(TELVO_BINARY_DIR) + "/tests/codesign/test-pki";
        // The set is made in a fresh sibling folder and then renamed into place. Other test
        // processes therefore never see a half-made cache.
        if (!usable(cache)) {
            std::string made = cache + ".XXXXXX";
            if (!mkdtemp(made.data()) || !makePki(made)) {
                run("rm -rf '" + made + "'");
                p.failure = "openssl could not make the test PKI in " + made;
                return p;
            }
            // Renaming onto an existing non-empty folder fails. If that folder is usable, another
            // process finished first; otherwise it is stale and is replaced. A second failure is
            // accepted when someone else's usable cache is now in place.
            if (rename(made.c_str(), cache.c_str()) != 0) {
                if (usable(cache)) {
                    run("rm -rf '" + made + "'");  // another test process was first
                } else {
                    run("rm -rf '" + cache + "'");  // an expired one
                    if (rename(made.c_str(), cache.c_str()) != 0 && !usable(cache)) {
                        p.failure = "cannot keep the test PKI in " + cache;
                        return p;
                    }
                }
            }
        }
        p.folder = cache;
        const std::string f = p.folder;
        // The anchor store lives inside this process's own root. It holds the anchor certificate
        // as maker.pem, with folders at mode 755 and the file at 644.
        const std::string anchors = p.root + "/etc/telvo/codesign/anchors";
        if (run("mkdir -p '" + anchors + "' && chmod 755 '" + p.root + "/etc/telvo/codesign' '" + anchors + "' && cp " +
                f + "/anchor.pem '" + anchors + "/maker.pem' && chmod 644 '" + anchors + "/maker.pem'") != 0) {
            p.failure = "cannot make the anchor store";
            return p;
        }
        p.ok = true;
        return p;
    }();
    return pki;
}

}  // namespace telvo::testing
