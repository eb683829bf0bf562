// The installation as a user gets it: the build installed into a scratch root with DESTDIR and
// started from there over real sockets, the user unit and the autostart entry read by their
// own validators, and the Debian package built with CPack and read back with dpkg-deb, dpkg and
// lintian.
#include "tests/common/TestSupport.h"
#include "tests/host/client/HostClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kvtest::Shell;
using kvtest::ShellRun;
using namespace std::chrono_literals;

constexpr bool kInstallsModule = KV_INSTALLS_MODULE != 0;
const std::string kLibraryFolder = "usr/lib/kovrane-service";

std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string ReadText(const std::string& path) {
    auto const bytes = kvtest::ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

bool HaveTool(const std::string& name) { return Shell("command -v " + Quoted(name)).status == 0; }

// What an installation under /usr holds, relative to its root; the library folder may hold
// further libraries of ours that the module links.
std::vector<std::string> ExpectedFiles() {
    std::vector<std::string> files = {
        "usr/bin/kovrane-service",
        kLibraryFolder + "/kovrane-service",
        kLibraryFolder + "/libKovraneBarcodeReader.dylib",
        kLibraryFolder + "/libArvoImg.dylib",
        kLibraryFolder + "/libKovranePDFRasterizer.dylib",
        kLibraryFolder + "/libkv_twain_dsm.so",
        kLibraryFolder + "/libkv_memory.so",
        kLibraryFolder + "/libkv_runloop.so",
        "usr/lib/systemd/user/kovrane-service.service",
        "etc/xdg/autostart/kovrane-service.desktop",
        "usr/share/doc/kovrane-service/README.md",
        "usr/share/doc/kovrane-service/copyright",
        "usr/share/doc/kovrane-service/changelog.gz",
        "usr/share/man/man1/kovrane-service.1.gz",
        "usr/share/lintian/overrides/kovrane-service",
    };
    if (kInstallsModule) files.push_back(kLibraryFolder + "/ArvoBrevantaCtrl.so");
    return files;
}

// Whether a module library exports everything the host's service side calls. The module is
// built in stages: until it serves pages, the host's stand-in takes its place in front of the
// installed host, and its worker export alone is what the installation carries.
bool ModuleServes(const std::string& module) {
    ShellRun const symbols = Shell("timeout 30 nm -D --defined-only " + Quoted(module));
    if (symbols.status != 0) return false;
    for (const char* name : {"StartWorkerInNewProcess", "DoAction", "CloseWebSocket", "GetWaitTimeout", "GetAlias",
                             "GetVersionDesc", "GetPorts", "DistributeCommand", "GetImage", "SetImage", "Reserved"})
        if (symbols.out.find(std::string(" ") + name + "\n") == std::string::npos) return false;
    return true;
}

// Every entry under root with its type, size and modification time, to tell whether anything
// changed there.
std::map<std::string, std::string> Listing(const std::string& root) {
    std::map<std::string, std::string> listing;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        listing[fs::relative(entry.path(), root).string()] =
            std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    }
    return listing;
}

// Each test works in a scratch folder of its own under TMPDIR (else /tmp).
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kv_install_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        scratch_ = fs::canonical(pattern).string();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    std::string Path(const std::string& name) const { return scratch_ + "/" + name; }

    // cmake --install of the build under prefix, into destdir when it is not empty.
    void Install(const std::string& destdir, const std::string& prefix) {
        std::string command = "timeout 120 env " + (destdir.empty() ? "-u DESTDIR" : "DESTDIR=" + Quoted(destdir)) +
                              " " + Quoted(KV_CMAKE) + " --install " + Quoted(KV_BINARY_DIR) + " --prefix " +
                              Quoted(prefix);
        ShellRun const run = Shell(command);
        ASSERT_EQ(run.status, 0) << run.out;
    }

    // Installs under the scratch prefix, where the paths that the files name exist, and gives
    // the path of one installed file once it holds each of the lines (empty otherwise).
    std::string InstalledHolding(const std::string& file, const std::vector<std::string>& lines) {
        Install("", Path("prefix"));
        if (HasFatalFailure()) return {};
        std::string const path = Path("prefix") + "/" + file;
        std::string const text = ReadText(path);
        bool holds = true;
        for (auto const& line : lines) {
            bool const found = text.find(line + "\n") != std::string::npos;
            EXPECT_TRUE(found) << line << " not in\n" << text;
            holds = holds && found;
        }
        return holds ? path : std::string();
    }

    std::string scratch_;
};

TEST_F(InstallTest, DestdirInstallationKeepsTheServiceInOneFolderWithNothingWritable) {
    std::string const root = Path("root");
    ASSERT_NO_FATAL_FAILURE(Install(root, "/usr"));

    std::vector<std::string> const expected = ExpectedFiles();
    for (auto const& file : expected) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(root + "/" + file))) << file;
    }
    // A relative link, so that the tree works wherever DESTDIR put it.
    EXPECT_EQ(fs::read_symlink(root + "/usr/bin/kovrane-service").string(), "../lib/kovrane-service/kovrane-service");

    std::set<std::string> const known(expected.begin(), expected.end());
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        std::string const name = fs::relative(entry.path(), root).string();
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0) << name;
        if (!S_ISLNK(info.st_mode)) {
            EXPECT_EQ(info.st_mode & 022, 0u) << name << " is writable by others";
        }
        if (S_ISDIR(info.st_mode) || name.starts_with(kLibraryFolder + "/")) continue;
        EXPECT_TRUE(known.count(name)) << "unexpected file " << name;
    }

    // Each binary finds its libraries through its own folder, none through the build tree.
    for (auto const& entry : fs::directory_iterator(root + "/" + kLibraryFolder)) {
        std::string const file = entry.path().string();
        ShellRun const dynamic = Shell("timeout 30 readelf -d " + Quoted(file));
        ASSERT_EQ(dynamic.status, 0) << dynamic.out;
        EXPECT_EQ(dynamic.out.find(KV_BINARY_DIR), std::string::npos) << file << " names the build:\n" << dynamic.out;
        ShellRun const libraries = Shell("timeout 30 ldd " + Quoted(file));
        EXPECT_EQ(libraries.status, 0) << file << "\n" << libraries.out;
        EXPECT_EQ(libraries.out.find("not found"), std::string::npos) << file << "\n" << libraries.out;
        EXPECT_EQ(libraries.out.find(KV_BINARY_DIR), std::string::npos) << file << "\n" << libraries.out;
    }
}

TEST_F(InstallTest, InstalledServiceAnswersOverHttpAndWebSocketAndStopsOnSigterm) {
    std::string const root = Path("root");
    ASSERT_NO_FATAL_FAILURE(Install(root, "/usr"));
    auto const before = Listing(root);
    fs::create_directories(Path("tmp"));

    std::string const module = root + "/" + kLibraryFolder + "/ArvoBrevantaCtrl.so";
    bool const real = kInstallsModule && ModuleServes(module);
    if (!real) std::printf("the installed module does not serve pages yet: the host's stand-in module does\n");
    kvtest::host::ServiceProcess service;
    kvtest::host::ServiceProcess::Options options;
    options.executable = root + "/usr/bin/kovrane-service";
    options.workFolder = Path("work");
    if (!real) options.module = KV_STANDIN_MODULE;
    options.environment = {{"TMPDIR", Path("tmp")}, {"XDG_DATA_HOME", Path("data")}, {"XDG_CONFIG_HOME", Path("config")}};
    ASSERT_TRUE(service.Start(options)) << service.Log();
    EXPECT_EQ(service.TlsPort(), 0) << "no certificate is configured";

    auto const http = kvtest::host::HttpRequest(service.Port(), "GET", "/");
    ASSERT_TRUE(http) << service.Log();
    EXPECT_EQ(http->status, 200) << http->body;

    kvtest::host::WebSocketClient ws;
    ASSERT_TRUE(ws.Connect(service.Port())) << service.Log();
    ASSERT_TRUE(ws.SendText(R"({"id":"install-check","method":"ActiveUI","parameter":["12.0.0"]})"));
    auto const reply = ws.Read(20s);
    ASSERT_TRUE(reply) << service.Log();
    Json::Value answer;
    std::istringstream in(reply->bytes);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &answer, nullptr)) << reply->bytes;
    EXPECT_EQ(answer["method"].asString(), "ActiveUI") << reply->bytes;

    std::string const executable = root + "/" + kLibraryFolder + "/kovrane-service";
    if (real) {
        EXPECT_TRUE(answer["result"][0].asBool()) << reply->bytes;
        EXPECT_EQ(answer["result"][2].asString(), "Arvo Brevanta 13.2") << reply->bytes;
        EXPECT_NE(service.Log().find("module " + module), std::string::npos) << service.Log();
    } else {
        // The executable's own path is its library folder's, though it was started through the
        // link: the module, the add-ons and the worker are found from there.
        EXPECT_NE(ReadText(Path("work/standin-journal.txt")).find("DoAction\t0\t" + executable + "\t"), std::string::npos)
            << ReadText(Path("work/standin-journal.txt"));
        ASSERT_TRUE(ws.SendText(R"({"method":"StartWorker"})"));
        auto const worker = ws.Read(20s);
        ASSERT_TRUE(worker) << service.Log();
        EXPECT_NE(worker->bytes.find(" main-loop\""), std::string::npos) << worker->bytes;
    }
    ws.Close();

    EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Log();
    EXPECT_EQ(Listing(root), before) << "the service wrote into its installation";
}

TEST_F(InstallTest, UserUnitStartsTheInstalledServiceAndPassesSystemdVerification) {
    std::string const unit = InstalledHolding("lib/systemd/user/kovrane-service.service",
                                              {"ExecStart=" + Path("prefix") + "/bin/kovrane-service", "Restart=on-failure",
                                               "KillSignal=SIGTERM", "WantedBy=graphical-session.target"});
    ASSERT_FALSE(unit.empty());

    if (!HaveTool("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed (Debian's systemd package)";
    // A runtime folder of the check's own: the user manager's would need a login session.
    std::string const runtime = Path("run");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    // verify also checks that ExecStart names an executable file.
    ShellRun const verify = Shell("timeout 60 env XDG_RUNTIME_DIR=" + Quoted(runtime) + " systemd-analyze --user verify " +
                                  Quoted(unit));
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_EQ(verify.out.find("kovrane-service"), std::string::npos) << verify.out;
}

TEST_F(InstallTest, AutostartEntryStartsTheInstalledServiceAndPassesDesktopFileValidation) {
    std::string const entry = InstalledHolding("etc/xdg/autostart/kovrane-service.desktop",
                                               {"Exec=" + Path("prefix") + "/bin/kovrane-service", "X-systemd-skip=true",
                                                "X-GNOME-HiddenUnderSystemd=true"});
    ASSERT_FALSE(entry.empty());

    if (!HaveTool("desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-validate is not installed (Debian's desktop-file-utils package)";
    ShellRun const validate = Shell("timeout 60 desktop-file-validate " + Quoted(entry));
    EXPECT_EQ(validate.status, 0) << validate.out;
    EXPECT_EQ(validate.out, "") << validate.out;
}

// The package built from the same rules, in the test's scratch folder.
class PackageTest : public InstallTest {
protected:
    std::string BuildPackage() {
        std::string const folder = Path("package");
        ShellRun const run = Shell("timeout 300 " + Quoted(KV_CPACK) + " --config " +
                                   Quoted(std::string(KV_BINARY_DIR) + "/CPackConfig.cmake") + " -G DEB -B " +
                                   Quoted(folder));
        EXPECT_EQ(run.status, 0) << run.out;
        for (auto const& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".deb") return entry.path().string();
        ADD_FAILURE() << "no package made:\n" << run.out;
        return {};
    }

    static std::string Field(const std::string& package, const std::string& name) {
        ShellRun const run = Shell("timeout 30 dpkg-deb -f " + Quoted(package) + " " + name);
        EXPECT_EQ(run.status, 0) << run.out;
        std::string value = run.out;
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }
};

// The package names of a relation field ("a (>= 1), b | c"), without versions.
std::set<std::string> PackageNames(const std::string& field) {
    std::set<std::string> names;
    std::string name;
    bool inVersion = false;
    for (char c : field + ",") {
        if (c == '(') inVersion = true;
        if (c == ')') inVersion = false;
        if (inVersion || c == ')') continue;
        if (c == ',' || c == '|' || c == ' ') {
            if (!name.empty()) names.insert(name);
            name.clear();
        } else {
            name += c;
        }
    }
    return names;
}

// The Debian package that holds an installed file, trying the other side of the merged /usr
// when dpkg knows the file by that name.
std::string OwnerOf(const std::string& file) {
    std::vector<std::string> names = {file};
    if (file.starts_with("/usr/")) names.push_back(file.substr(4));
    else names.push_back("/usr" + file);
    names.push_back(fs::canonical(file).string());
    for (auto const& name : names) {
        ShellRun const run = Shell("timeout 30 dpkg -S " + Quoted(name));
        if (run.status != 0) continue;
        std::string owner = run.out.substr(0, run.out.find(':'));
        return owner;
    }
    return {};
}

TEST_F(PackageTest, DebianPackageHoldsTheInstalledFilesAndDependsOnWhatTheyLoad) {
    std::string const package = BuildPackage();
    ASSERT_FALSE(package.empty());
    EXPECT_EQ(Field(package, "Package"), "kovrane-service");
    EXPECT_EQ(Field(package, "Version"), "13.2.0.1023");
    EXPECT_EQ(fs::path(package).filename().string(), "kovrane-service_13.2.0.1023_amd64.deb");
    EXPECT_EQ(Field(package, "Architecture"), "amd64");

    ShellRun const contents = Shell("timeout 30 dpkg-deb --contents " + Quoted(package));
    ASSERT_EQ(contents.status, 0) << contents.out;
    for (auto const& file : ExpectedFiles())
        EXPECT_NE(contents.out.find(" ./" + file), std::string::npos) << file << " missing in\n" << contents.out;
    std::istringstream lines(contents.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.find(" root/root "), std::string::npos) << "not owned by root: " << line;
    ShellRun const conffiles = Shell("timeout 30 dpkg-deb --info " + Quoted(package) + " conffiles");
    EXPECT_EQ(conffiles.out, "/etc/xdg/autostart/kovrane-service.desktop\n");

    std::string const unpacked = Path("unpacked");
    ShellRun const extract = Shell("timeout 60 dpkg-deb -x " + Quoted(package) + " " + Quoted(unpacked));
    ASSERT_EQ(extract.status, 0) << extract.out;

    std::string const depends = Field(package, "Depends");
    std::set<std::string> const named = PackageNames(depends);
    std::vector<std::string> wanted = {"libc6", "libstdc++6", "libssl3", "libtiff6", "libpoppler-cpp0v5", "libzxing2",
                                       "fonts-dejavu-core"};
    if (kInstallsModule && ModuleServes(unpacked + "/" + kLibraryFolder + "/ArvoBrevantaCtrl.so"))
        wanted.insert(wanted.end(), {"libsane1", "libcurl4", "libjsoncpp25"});
    for (auto const& name : wanted) EXPECT_TRUE(named.count(name)) << name << " not in Depends: " << depends;
    for (auto const& name : named) {
        EXPECT_FALSE(name.ends_with("-dev")) << "a build package in Depends: " << depends;
        EXPECT_FALSE(name.starts_with("libgtest") || name.starts_with("libbenchmark") || name == "cmake") << depends;
    }
    EXPECT_EQ(PackageNames(Field(package, "Recommends")), (std::set<std::string>{"zenity", "xdg-user-dirs"}));

    // Every library that an unpacked binary names (its own folder's aside) comes with a package
    // that Depends names; the loader's answer says which file each name is.
    std::set<std::string> needed;
    for (auto const& entry : fs::directory_iterator(unpacked + "/" + kLibraryFolder)) {
        std::string const file = entry.path().string();
        std::map<std::string, std::string> resolved;
        ShellRun const libraries = Shell("timeout 30 ldd " + Quoted(file));
        ASSERT_EQ(libraries.status, 0) << libraries.out;
        std::istringstream lines(libraries.out);
        for (std::string line; std::getline(lines, line);) {
            // "name => /path (address)", or "/path (address)" for the loader itself.
            std::string const text = line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
            auto const arrow = text.find(" => /");
            std::string path = arrow != std::string::npos ? text.substr(arrow + 4) : text;
            path = path.substr(0, path.find(' '));
            if (!path.starts_with("/")) continue;
            std::string const name = arrow != std::string::npos ? text.substr(0, text.find(' ')) : fs::path(path).filename().string();
            resolved[name] = path;
        }
        ShellRun const dynamic = Shell("timeout 30 readelf -d " + Quoted(file));
        ASSERT_EQ(dynamic.status, 0) << dynamic.out;
        std::istringstream entries(dynamic.out);
        for (std::string line; std::getline(entries, line);) {
            auto const open = line.find("(NEEDED)");
            if (open == std::string::npos) continue;
            auto const from = line.find('[', open), to = line.find(']', open);
            std::string const name = line.substr(from + 1, to - from - 1);
            if (fs::exists(unpacked + "/" + kLibraryFolder + "/" + name)) continue;
            ASSERT_TRUE(resolved.count(name)) << file << " needs " << name << ", which the loader did not find:\n"
                                              << libraries.out;
            needed.insert(resolved[name]);
        }
    }
    ASSERT_FALSE(needed.empty());
    for (auto const& library : needed) {
        std::string const owner = OwnerOf(library);
        EXPECT_FALSE(owner.empty()) << library << " belongs to no package";
        EXPECT_TRUE(named.count(owner)) << library << " comes with " << owner << ", which Depends lacks: " << depends;
    }
}

TEST_F(PackageTest, LintianFindsNoErrorOrWarning) {
    if (!HaveTool("lintian")) GTEST_SKIP() << "lintian is not installed (Debian's lintian package)";
    std::string const package = BuildPackage();
    ASSERT_FALSE(package.empty());
    // lintian leaves temporary files of its own behind: they go with the scratch folder.
    fs::create_directories(Path("lintian-tmp"));
    ShellRun const run =
        Shell("timeout 300 env TMPDIR=" + Quoted(Path("lintian-tmp")) + " lintian --no-tag-display-limit " + Quoted(package));
    std::string complaints;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("E: ") || line.starts_with("W: ")) complaints += line + "\n";
    EXPECT_EQ(complaints, "") << run.out;
}

}  // namespace
