// Downloads: the downloader's callbacks against the HTTPS test server, saving into free update
// folders, unpacking with bsdtar and finding the payload.
#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "UpdateTestSupport.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"
#include "update/FileDownloader.h"
#include "update/FileUnarchiver.h"
#include "update/CurlLibrary.h"
#include "update/HttpTransfer.h"
#include "support/TimeLimit.h"

namespace telvo::update::test {
namespace {

struct DownloadRecorder : FileDownloaderDelegate {
    std::vector<std::string> events;
    std::string data;
    std::vector<double> totals;
    double lastBytes = 0;
    void fileDownloadFailed(FileDownloader*) override { events.push_back("failed"); }
    // Returns true to take the data. Only the latest piece is kept, so `data` equals the whole
    // body only when it arrives in one call, which the single "data" event expected below also
    // requires.
    bool fileDownloadReadData(FileDownloader*, const std::string& d) override {
        events.push_back("data");
        data = d;
        return true;
    }
    // `totals` keeps every total reported while `lastBytes` keeps only the newest count, so a test
    // can check the final total; -1 there means the server announced no length.
    void fileDownloadDownloadedBytes(FileDownloader*, double bytes, double total) override {
        lastBytes = bytes;
        totals.push_back(total);
    }
    void fileDownloadFinished(FileDownloader*) override { events.push_back("finished"); }
};

using DownloadTest = UpdateTest;

DownloadRecorder download(const std::string& url) {
    DownloadRecorder recorder;
    auto downloader = FileDownloader::create();
    downloader->setDelegate(&recorder);
    downloader->downloadURL(url);
    dispatch::MainLoop::runUntilIdle();
    // Cancelling after the loop is idle means any callback cancel still made would show up in
    // `events`, which the tests compare whole; the recorder is then returned by value, so each
    // call sees only its own transfer.
    downloader->cancel();
    return recorder;
}

TEST_F(DownloadTest, DownloaderReportsDataOrOneFailure) {
    // 300,000 bytes, so both the last byte count and the last total can be compared with
    // body.size(), 300000.0.
    const std::string body(300000, 'z');
    server->addFile("a.zip", body);

    DownloadRecorder ok = download(server->url("/files/a.zip"));
    EXPECT_EQ(ok.events, (std::vector<std::string>{"data", "finished"}));
    EXPECT_EQ(ok.data, body);
    EXPECT_EQ(ok.lastBytes, double(body.size()));
    ASSERT_FALSE(ok.totals.empty());
    EXPECT_EQ(ok.totals.back(), double(body.size()));

    // A redirect that stays on https still ends in one "data" and one "finished".
    DownloadRecorder redirected = download(server->url("/redirect/a.zip"));
    EXPECT_EQ(redirected.events, (std::vector<std::string>{"data", "finished"}));

    // The /nolength path sends no length, so the last total reported is -1 while the data still
    // arrives whole.
    DownloadRecorder unannounced = download(server->url("/nolength/a.zip"));
    EXPECT_EQ(unannounced.events, (std::vector<std::string>{"data", "finished"}));
    ASSERT_FALSE(unannounced.totals.empty());
    EXPECT_EQ(unannounced.totals.back(), -1.0);

    // Each failure must give exactly one "failed" and no data: a missing file, a redirect that
    // leaves https, and a server that sends nothing.
    struct Case {
        const char* path;
        const char* why;
    } failures[] = {{"/missing", "404"}, {"/to-http/a.zip", "redirect to http"}, {"/stall", "no data"}};
    // Set once before the loop, so the /stall case, the only one it affects, is held for that many
    // seconds.
    setStallSeconds(2);
    for (const auto& c : failures) {
        DownloadRecorder failed = download(server->url(c.path));
        EXPECT_EQ(failed.events, std::vector<std::string>{"failed"}) << c.why;
        EXPECT_TRUE(failed.data.empty()) << c.why;
    }
    // Plain http is refused from the start.
    DownloadRecorder plain = download("http://127.0.0.1:1/a.zip");
    EXPECT_EQ(plain.events, std::vector<std::string>{"failed"});
}

// Cancelled before the main loop ever runs: nothing is reported, not even "failed", so cancel must
// keep queued callbacks from reaching the delegate.
TEST_F(DownloadTest, CancelledDownloadReportsNothing) {
    setStallSeconds(2);
    DownloadRecorder recorder;
    auto downloader = FileDownloader::create();
    downloader->setDelegate(&recorder);
    downloader->downloadURL(server->url("/stall"));
    // This order is the point of the test: with runUntilIdle first, the transfer would run and
    // report.
    downloader->cancel();
    dispatch::MainLoop::runUntilIdle();
    EXPECT_TRUE(recorder.events.empty());
}

// A folder of the name that is there already is never used; a second download replaces the
// first, which is not left behind.
TEST_F(DownloadTest, EachDownloadGetsAFreshPrivateFolderAndReplacesTheOneBefore) {
    // The name has blanks; the URL carries them as %20, and the saved archive and folder are named
    // with the blanks restored.
    server->addFile("Telvo Server 3.04.zip", "archive bytes");
    // A folder with the base name already there, holding a file, makes the engine look for the
    // next free name, " 1", and leave this one untouched.
    ASSERT_EQ(mkdir((root + "/tmp/Telvo Server 3.04 Update").c_str(), 0700), 0);
    writeText(root + "/tmp/Telvo Server 3.04 Update/other", "not this download's");
    auto engine = makeEngine();
    engine->newVersion = 3.04f;
    std::vector<std::string> archives;
    // Two downloads on one engine, each run to idle, each giving one "downloaded" event.
    for (int i = 0; i < 2; ++i) {
        engine->url = server->url("/files/Telvo%20Server%203.04.zip");
        engine->updateInfo.set("url", engine->url);
        engine->downloadUpdate();
        dispatch::MainLoop::runUntilIdle();
        archives.push_back(engine->archivePath);
        EXPECT_EQ(readText(engine->archivePath), "archive bytes");
    }
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"downloaded", "downloaded"}));
    // The first folder went before the second was made, so the second has its name again.
    EXPECT_EQ(archives[0], root + "/tmp/Telvo Server 3.04 Update 1/Telvo Server 3.04.zip");
    // Both archives have the " 1" path only if the first folder was removed before the second free
    // name was looked for; had it stayed, the second would be " 2", which is checked below to be
    // absent.
    EXPECT_EQ(archives[1], archives[0]);
    EXPECT_EQ(readText(root + "/tmp/Telvo Server 3.04 Update/other"), "not this download's");
    struct stat st;
    EXPECT_NE(stat((root + "/tmp/Telvo Server 3.04 Update 2").c_str(), &st), 0);
    ASSERT_EQ(stat((root + "/tmp/Telvo Server 3.04 Update 1").c_str(), &st), 0);
    // The folder is private to this user (0700) and the archive is 0600.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(engine->archivePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The downloader is released once the download has been handled.
    EXPECT_FALSE(engine->downloader);
}

TEST_F(DownloadTest, TheTemporaryFolderIsAHostPathAlsoOutsideTheRoot) {
    // $TMPDIR (or the home folder) is not under the file-system root: it is made where it is.
    const std::string outside = makeTemporaryFolder("telvo-update-tmp-");
    ASSERT_FALSE(outside.empty());
    // A TMPDIR whose "user/tmp" does not exist yet: the engine must make it there, on the host
    // path, with mode 0700.
    setenv("TMPDIR", (outside + "/user/tmp").c_str(), 1);
    server->addFile("Telvo Server 3.04.zip", "archive bytes");
    auto engine = makeEngine();
    engine->newVersion = 3.04f;
    engine->url = server->url("/files/Telvo%20Server%203.04.zip");
    engine->updateInfo.set("url", engine->url);
    engine->downloadUpdate();
    dispatch::MainLoop::runUntilIdle();
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"downloaded"}));
    EXPECT_EQ(readText(outside + "/user/tmp/Telvo Server 3.04 Update/Telvo Server 3.04.zip"), "archive bytes");
    struct stat st;
    ASSERT_EQ(stat((outside + "/user/tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Nothing was made under the root with this host path appended, so TMPDIR was not taken
    // relative to the root.
    EXPECT_FALSE(fs::exists(root + outside));
    // Removed here, as the folder lies outside the root.
    removeTree(outside);
}

TEST_F(DownloadTest, ArchiveNamesThatAreNoFileNamesFail) {
    auto engine = makeEngine();
    engine->newVersion = 3.04f;
    // Each address yields no usable file name: an empty last part, "..", "." or an encoded slash;
    // saving is refused for each.
    for (const char* address : {"https://h/", "https://h/a/..", "https://h/a/.", "https://h/a%2Fb.zip"}) {
        engine->url = address;
        EXPECT_FALSE(engine->saveDataToFile("x")) << address;
    }
    // A download that cannot be kept is reported as a failed download.
    server->addFile("x.zip", "x");
    // The name to save under comes from engine->url, which ends in "/..", while the update info's
    // url is one the server has; the fetched data cannot be kept, and only "downloadFailed" is
    // reported.
    engine->url = server->url("/files/x.zip/..");
    engine->updateInfo.set("url", server->url("/files/x.zip"));
    engine->downloadUpdate();
    dispatch::MainLoop::runUntilIdle();
    EXPECT_EQ(delegate.events, std::vector<std::string>{"downloadFailed"});
}

// A zip made by Python's zipfile: modes and links only in the central directory.
bool makeZip(const std::string& path, const std::string& script) {
    const std::string file = path + ".py";
    // add() stores the Unix mode in the high 16 bits of external_attr and marks the entry as made
    // on Unix (create_system 3), which is where zip readers look for modes and links; writestr
    // leaves the data uncompressed by default.
    writeText(file, "import zipfile, sys\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                    "def add(name, data, mode):\n"
                    "    i = zipfile.ZipInfo(name)\n"
                    "    i.external_attr = mode << 16\n"
                    "    i.create_system = 3\n"
                    "    z.writestr(i, data)\n" +
                        script + "z.close()\n");
    // Run through runShell, so a hung interpreter is ended after kCommandLimit; only an exit
    // status of 0 counts as made.
    return telvo::testing::runShell("/usr/bin/python3 '" + file + "' '" + path + "'") == 0;
}

TEST_F(DownloadTest, UnpacksWithModesAndLinksAndFindsThePayload) {
    if (access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar (libarchive-tools) is missing";
    const std::string folder = root + "/tmp/u";
    fs::createDirectories(folder, 0700);
    const std::string archive = folder + "/update.zip";
    // An executable (0755), a plain file, and a symbolic link (0o120777) whose stored data,
    // "MacOS", is its target.
    ASSERT_TRUE(makeZip(archive,
                        "add('Telvo Server.app/Contents/MacOS/Telvo Server', '#!/bin/sh\\n', 0o100755)\n"
                        "add('Telvo Server.app/Contents/Info.plist', 'x', 0o100644)\n"
                        "add('Telvo Server.app/Contents/Current', 'MacOS', 0o120777)\n"));
    auto engine = makeEngine();
    engine->archivePath = archive;
    // payloadPath unpacks the archive beside itself and returns the application folder at the top
    // of what came out.
    EXPECT_EQ(engine->payloadPath(), folder + "/Telvo Server.app");
    struct stat st;
    // lstat, not stat, so the link itself is examined rather than what it points to.
    ASSERT_EQ(lstat((folder + "/Telvo Server.app/Contents/MacOS/Telvo Server").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(lstat((folder + "/Telvo Server.app/Contents/Current").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // Another name deeper down is found by the walk.
    const std::string other = root + "/tmp/v";
    fs::createDirectories(other, 0700);
    ASSERT_TRUE(makeZip(other + "/u.zip", "add('dir/Other.pkg/file', 'x', 0o100644)\n"));
    engine->archivePath = other + "/u.zip";
    // The payload is two levels down here, "dir/Other.pkg", and is still found.
    EXPECT_EQ(engine->payloadPath(), other + "/dir/Other.pkg");
}

TEST_F(DownloadTest, RefusesArchivesThatWriteOutside) {
    if (access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar (libarchive-tools) is missing";
    struct Case {
        const char* why;
        const char* script;
    } cases[] = {
        {"parent", "add('Telvo Server.app/x', 'x', 0o100644)\nadd('../escaped', 'x', 0o100644)\n"},
        {"inner parent", "add('Telvo Server.app/../../escaped', 'x', 0o100644)\n"},
        {"absolute", "add('Telvo Server.app/x', 'x', 0o100644)\nadd('/tmp/escaped', 'x', 0o100644)\n"},
        {"damaged", "add('Telvo Server.app/x', 'payloaddata', 0o100644)\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case unpacks in case<n>/inner, so an entry that climbed out by "../escaped" would
        // land at inner/../escaped, checked below.
        const std::string folder = root + "/tmp/case" + std::to_string(n++) + "/inner";
        fs::createDirectories(folder, 0700);
        ASSERT_TRUE(makeZip(folder + "/u.zip", c.script)) << c.why;
        auto engine = makeEngine();
        engine->archivePath = folder + "/u.zip";
        if (std::string(c.why) == "damaged") {
            // A flipped byte in the stored data: bsdtar's check fails and nothing is offered.
            std::string bytes = readText(folder + "/u.zip");
            // The data is stored uncompressed, so the literal "payloaddata" is in the file and can
            // be changed in place; its 11 bytes keep their length, and only the stored checksum no
            // longer matches.
            bytes.replace(bytes.find("payloaddata"), 11, "payloadDATA");
            writeText(folder + "/u.zip", bytes);
        }
        EXPECT_EQ(engine->payloadPath(), "") << c.why;
        EXPECT_FALSE(fs::exists(folder + "/../escaped")) << c.why;
        EXPECT_FALSE(fs::exists(root + "/tmp/escaped")) << c.why;
    }
    // Checked on the host too: the absolute entry "/tmp/escaped" must not have been written
    // outside the root.
    EXPECT_NE(access("/tmp/escaped", F_OK), 0);
}

// What an archive holds beyond names: entries that are no file, folder or link, and more bytes
// unpacked than any application that could pass its check (a few kilobytes of zeros deflate
// to megabytes; the limit is made small here). Nothing of a refused archive is written.
TEST_F(DownloadTest, RefusesSpecialEntriesAndArchivesTooLargeWhenUnpacked) {
    if (access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar (libarchive-tools) is missing";
    struct RestoreLimit {
        // Resetting to 0 in a destructor runs on every way out of the test, a failed ASSERT
        // included, so later tests do not inherit the 1 MiB limit.
        ~RestoreLimit() { FileUnarchiver::setLargestUnpackedForTesting(0); }
    } restore;
    // 1 << 20 = 1,048,576 bytes. One file of 2 << 20 (2,097,152) and five of 300 << 10 (5 ×
    // 307,200 = 1,536,000) exceed it; three (921,600) stay within it.
    FileUnarchiver::setLargestUnpackedForTesting(uint64_t(1) << 20);
    // big() deflates zeros, so the archive stays small while what it unpacks to is large.
    const std::string deflated = "def big(name, size):\n"
                                 "    i = zipfile.ZipInfo(name)\n"
                                 "    i.external_attr = 0o100644 << 16\n"
                                 "    i.create_system = 3\n"
                                 "    i.compress_type = zipfile.ZIP_DEFLATED\n"
                                 "    z.writestr(i, bytes(size))\n";
    struct Case {
        const char* why;
        std::string script;
        bool unpacked;
    } cases[] = {
        {"device", "add('Telvo Server.app/x', 'x', 0o100644)\nadd('Telvo Server.app/tty', '', 0o020644)\n", false},
        {"socket", "add('Telvo Server.app/x', 'x', 0o100644)\nadd('Telvo Server.app/s', '', 0o140644)\n", false},
        {"one large file", deflated + "big('Telvo Server.app/x', 2 << 20)\n", false},
        {"many files", deflated + "for n in range(5): big('Telvo Server.app/x%d' % n, 300 << 10)\n", false},
        {"within the limit", deflated + "for n in range(3): big('Telvo Server.app/x%d' % n, 300 << 10)\n", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string folder = root + "/tmp/large" + std::to_string(n++);
        fs::createDirectories(folder, 0700);
        ASSERT_TRUE(makeZip(folder + "/u.zip", c.script)) << c.why;
        auto engine = makeEngine();
        engine->archivePath = folder + "/u.zip";
        EXPECT_EQ(engine->payloadPath(), c.unpacked ? folder + "/Telvo Server.app" : "") << c.why;
        EXPECT_EQ(fs::exists(folder + "/Telvo Server.app"), c.unpacked) << c.why;
    }

    // A zip keeps no FIFO (bsdtar makes it an empty file); a tar does, and is unpacked as well.
    const std::string folder = root + "/tmp/fifo";
    fs::createDirectories(folder, 0700);
    writeText(folder + "/t.py", "import tarfile, io, sys\n"
                                "t = tarfile.open(sys.argv[1], 'w')\n"
                                "i = tarfile.TarInfo('Telvo Server.app/x'); i.size = 1; t.addfile(i, io.BytesIO(b'x'))\n"
                                "i = tarfile.TarInfo('Telvo Server.app/pipe'); i.type = tarfile.FIFOTYPE; t.addfile(i)\n"
                                "t.close()\n");
    ASSERT_EQ(telvo::testing::runShell("/usr/bin/python3 '" + folder + "/t.py' '" + folder + "/u.tar'"), 0);
    auto engine = makeEngine();
    engine->archivePath = folder + "/u.tar";
    // The FIFO entry survives in a tar and is refused like the device and socket entries.
    EXPECT_EQ(engine->payloadPath(), "");
    EXPECT_FALSE(fs::exists(folder + "/Telvo Server.app"));
}

// What the listing says before anything is written: how many entries and how deep, and names
// read whole (blanks and " -> " in them included).
TEST_F(DownloadTest, RefusesTooManyOrTooDeepEntriesFromTheListingBeforeUnpacking) {
    if (access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar (libarchive-tools) is missing";
    // 65 components: the application's folder, 63 folders, the file.
    const std::string deep = "'Telvo Server.app/' + '/'.join(['d'] * 63) + '/x'";
    struct Case {
        const char* why;
        std::string script;
        bool unpacked;
    } cases[] = {
        // Some 700 KB that would make 100,000 files.
        {"100,000 empty files",
         "add('Telvo Server.app/x', 'x', 0o100644)\nfor n in range(100000): add('Telvo Server.app/f%d' % n, '', 0o100644)\n",
         false},
        {"65 folders deep", "add(" + deep + ", 'x', 0o100644)\n", false},
        {"a link whose name cannot be told from its target",
         "add('Telvo Server.app/x', 'x', 0o100644)\nadd('Telvo Server.app/a -> b', 'c', 0o120777)\n", false},
        {"blanks and arrows in plain names",
         "add('Telvo Server.app/Contents/a  b -> c', 'x', 0o100644)\n"
         "add('Telvo Server.app/Contents/ lead', 'x', 0o100644)\n"
         "add('Telvo Server.app/Contents/link', '../Contents', 0o120777)\n",
         true},
        {"19,999 entries",
         "for n in range(19999): add('Telvo Server.app/f%d' % n, '', 0o100644)\n", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string folder = root + "/tmp/many" + std::to_string(n++);
        fs::createDirectories(folder, 0700);
        ASSERT_TRUE(makeZip(folder + "/u.zip", c.script)) << c.why;
        auto engine = makeEngine();
        engine->archivePath = folder + "/u.zip";
        // Timed only to print; nothing is asserted about speed.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(engine->payloadPath(), c.unpacked ? folder + "/Telvo Server.app" : "") << c.why;
        std::printf("%s: %.2f s\n", c.why,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // A refused archive left nothing beside itself.
        EXPECT_EQ(fs::exists(folder + "/Telvo Server.app"), c.unpacked) << c.why;
    }
    // many3 is the fourth case (n starts at 0): the names with doubled blanks, arrows and a
    // leading blank came out exactly as stored.
    EXPECT_TRUE(fs::exists(root + "/tmp/many3/Telvo Server.app/Contents/a  b -> c"));
    EXPECT_TRUE(fs::exists(root + "/tmp/many3/Telvo Server.app/Contents/ lead"));

    // A tar's hard link whose target climbs out is refused like a name that does.
    const std::string folder = root + "/tmp/hardlink";
    fs::createDirectories(folder, 0700);
    writeText(folder + "/t.py", "import tarfile, io, sys\n"
                                "t = tarfile.open(sys.argv[1], 'w')\n"
                                "i = tarfile.TarInfo('Telvo Server.app/x'); i.size = 1; t.addfile(i, io.BytesIO(b'x'))\n"
                                "i = tarfile.TarInfo('Telvo Server.app/h'); i.type = tarfile.LNKTYPE\n"
                                "i.linkname = '../../secret'; t.addfile(i)\n"
                                "t.close()\n");
    ASSERT_EQ(telvo::testing::runShell("/usr/bin/python3 '" + folder + "/t.py' '" + folder + "/u.tar'"), 0);
    auto engine = makeEngine();
    engine->archivePath = folder + "/u.tar";
    EXPECT_EQ(engine->payloadPath(), "");
    EXPECT_FALSE(fs::exists(folder + "/Telvo Server.app"));
}

// Whether libcurl is mapped into this process, loaded by whatever means.
bool libcurlMapped() {
    // RTLD_NOLOAD returns a handle only when the library is already mapped and never loads it;
    // dlclose gives back the reference that handle took.
    void* handle = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// Runs this test program again with `arguments` and `variable` set; its exit status and
// everything it printed.
std::pair<int, std::string> runThisProgram(const std::vector<std::string>& arguments, const std::string& variable) {
    // /proc/self/exe runs this same binary whatever argv[0] or the working folder is.
    std::vector<std::string> strings{"/proc/self/exe"};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    // `variable` goes first; the caller only gets here when it is not set, so the environment
    // holds it once.
    std::vector<std::string> environment{variable};
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    // Both ends are close-on-exec; dup2 onto 1 and 2 makes copies without that flag, so after exec
    // the child holds the write end only as its output and errors.
    if (pipe2(out, O_CLOEXEC) != 0) return {-1, "no pipe"};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent's write end must be closed, or the read in finishChild would never see the end of
    // the output.
    close(out[1]);
    std::string named = "this test program";
    for (const auto& a : arguments) named += " " + a;
    // If fork failed, pid is negative: finishChild reads the pipe to its end at once (no writer is
    // left) and, with no child, returns a status of -1.
    telvo::testing::CommandRun run = telvo::testing::finishChild(pid, out[0], std::chrono::seconds(120), named);
    const int status = run.status;
    if (pid < 0 || run.cutOff) return {-1, run.output};
    // An exit code as is, or 128 plus the signal for a child that was killed, as a shell reports
    // it.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), run.output};
}

constexpr const char* kFreshProcess = "TELVO_TEST_FRESH_PROCESS";

TEST_F(DownloadTest, LibcurlIsLoadedByTheFirstTransfer) {
    // Only a process that never made a transfer shows what the first one loads: whichever tests
    // ran before in this one, the check runs in a fresh run of this program that runs it alone.
    if (!std::getenv(kFreshProcess)) {
        const auto [status, output] = runThisProgram(
            {"--gtest_filter=DownloadTest.LibcurlIsLoadedByTheFirstTransfer", "--gtest_repeat=1"},
            std::string(kFreshProcess) + "=1");
        // A skip inside the fresh run is passed on as a skip here, not a failure.
        if (output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
        EXPECT_EQ(status, 0) << output;
        // Exactly one test, this one, ran and passed in the fresh run.
        EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
        return;
    }
    // Transfers on several threads at once, the first of them loading the library: every one is
    // answered, and the library stays for the next.
    server->addFile("small", "hello");
    ASSERT_FALSE(CurlLibrary::loaded());
    // Both checks must hold before any transfer, or the test would not show what the first
    // transfer loads.
    ASSERT_FALSE(libcurlMapped()) << "libcurl is in the process before any transfer";
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    // Four threads of five transfers each: 20 answers are expected, the first transfer racing the
    // others to load the library.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                HttpRequest request;
                request.url = server->url("/files/small");
                HttpResponse response = perform(request);
                if (!response.error && response.status == 200 && response.data == "hello") ++answered;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 20);
    EXPECT_TRUE(CurlLibrary::loaded());
    EXPECT_TRUE(libcurlMapped());
}

TEST_F(DownloadTest, ASharedTemporaryFolderGivesAnotherUserNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's attempts need root to switch to that user";
    passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    const uid_t other = nobody->pw_uid;
    const gid_t otherGroup = nobody->pw_gid;
    // TMPDIR shared like /tmp (sticky, everybody's); the other user took the first name with a
    // folder of its own and the second with a link to a folder it can read.
    const std::string shared = root + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    // The root must be passable by other users; otherwise the child's EACCES could come from the
    // path above rather than from the folder's own mode.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((shared + "/Telvo Server 3.04 Update").c_str(), 0777), 0);
    ASSERT_EQ(chown((shared + "/Telvo Server 3.04 Update").c_str(), other, otherGroup), 0);
    ASSERT_EQ(mkdir((root + "/open").c_str(), 0777), 0);
    // " 1" is a link, owned by the other user, to a folder anyone may write; following it would
    // put the archive where that user can read it.
    ASSERT_EQ(symlink((root + "/open").c_str(), (shared + "/Telvo Server 3.04 Update 1").c_str()), 0);
    ASSERT_EQ(lchown((shared + "/Telvo Server 3.04 Update 1").c_str(), other, otherGroup), 0);
    setenv("TMPDIR", shared.c_str(), 1);

    server->addFile("Telvo Server 3.04.zip", "archive bytes");
    auto engine = makeEngine();
    engine->newVersion = 3.04f;
    engine->url = server->url("/files/Telvo%20Server%203.04.zip");
    engine->updateInfo.set("url", engine->url);
    engine->downloadUpdate();
    dispatch::MainLoop::runUntilIdle();
    ASSERT_EQ(delegate.events, (std::vector<std::string>{"downloaded"}));
    // Both names taken by the other user are skipped: the engine settles on " 2" and writes
    // nothing into the other user's folder or through the link.
    const std::string folder = shared + "/Telvo Server 3.04 Update 2";
    EXPECT_EQ(engine->archivePath, folder + "/Telvo Server 3.04.zip");
    EXPECT_TRUE(std::filesystem::is_empty(shared + "/Telvo Server 3.04 Update"));
    EXPECT_TRUE(std::filesystem::is_empty(root + "/open"));
    struct stat st;
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The folder is a real directory, mode 0700, owned by the user that runs the download.
    EXPECT_EQ(st.st_uid, geteuid());

    // The other user can neither list the folder nor open the archive.
    pid_t child = fork();
    if (child == 0) {
        // setgroups and setgid must come before setuid, which takes away the right to change them;
        // exit codes 10 to 12 tell which step went wrong.
        if (setgroups(0, nullptr) != 0 || setgid(otherGroup) != 0 || setuid(other) != 0) _exit(10);
        DIR* d = opendir(folder.c_str());
        // Only EACCES counts: the folder must exist yet be closed to this user.
        if (d || errno != EACCES) _exit(11);
        int fd = open(engine->archivePath.c_str(), O_RDONLY);
        if (fd >= 0 || errno != EACCES) _exit(12);
        _exit(0);
    }
    int status = -1;
    // waitChild bounds the wait by kCommandLimit; a child that hangs is ended, reaped and named on
    // standard error, and the test fails.
    ASSERT_TRUE(telvo::testing::waitChild(child, status, telvo::testing::kCommandLimit, "the forked child (child) of DownloadTest"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace telvo::update::test
