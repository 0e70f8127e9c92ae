// A local update server for tests: https_server.py on 127.0.0.1 with a certificate authority
// and a server certificate made now with the openssl command. Header-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// Passed to posix_spawnp so each child gets the test's environment, including PATH.
extern char** environ;

namespace nuvar::test {

// Runs a program found on PATH with its output discarded; its exit status, -1 if not started.
inline int RunQuiet(std::vector<std::string> args) {
    // args is taken by value so its strings are writable and outlive the spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // All three standard streams go to /dev/null, so the child cannot block on input or clutter
    // test output.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        // A child killed by a signal also yields -1, like one that never started.
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    return status;
}

// A certificate authority (name.pem, name.key) in `dir`; with `serverFor`, also a server
// certificate for that IP address (server.pem, server.key) signed by it.
inline void MakeTestCa(const std::filesystem::path& dir, const std::string& name,
                       const std::string& serverFor = {}) {
    const std::string d = dir.string() + "/";
    auto run = [](std::vector<std::string> args) {
        // args[1] names the openssl subcommand that failed.
        if (RunQuiet(args) != 0) throw std::runtime_error("openssl failed: " + args[1]);
    };
    // A self-signed P-256 CA with an unencrypted key, valid two days.
    run({"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         d + name + ".key",
         "-out",
         d + name + ".pem",
         "-days",
         "2",
         "-subj",
         "/CN=nuvar test CA " + name,
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
    if (serverFor.empty()) return;
    // The address goes into subjectAltName as an IP entry, which is what a client matches when it
    // connects to a bare IP.
    std::ofstream(d + "server.ext") << "subjectAltName=IP:" << serverFor
                                    << "\nbasicConstraints=CA:FALSE\n"
                                       "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", d + "server.key", "-out", d + "server.csr", "-subj", "/CN=" + serverFor});
    // -CAcreateserial also leaves a serial file beside the CA in dir.
    run({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + name + ".pem", "-CAkey",
         d + name + ".key", "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile",
         d + "server.ext"});
}

class TTestServer {
public:
    // Serves `root`; over HTTPS with certificates made in `certDir` when tls is set.
    TTestServer(const std::filesystem::path& root, const std::filesystem::path& certDir, bool tls)
        : fTls(tls) {
        std::filesystem::create_directories(certDir);
        // Separate log names let an HTTP and an HTTPS server share one certDir.
        fLog = (certDir / (tls ? "https.log" : "http.log")).string();
        std::vector<std::string> args{"python3", NUVAR_TEST_DATA "/../fakes/https_server.py",
                                      "--root",  root.string(),
                                      "--log",   fLog};
        if (tls) {
            // Fresh certificates per server; CaFile is what a client must trust.
            MakeTestCa(certDir, "ca", "127.0.0.1");
            fCaFile = (certDir / "ca.pem").string();
            args.insert(args.end(), {"--cert", (certDir / "server.pem").string(), "--key",
                                     (certDir / "server.key").string()});
        }
        // in feeds the server's stdin, whose closing ends it; out carries its first line.
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const int rc = posix_spawnp(&fPid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent drops the child's ends, so a read on out sees end of file if the server dies.
        close(in[0]);
        close(out[1]);
        fStdin = in[1];
        // Keeps later spawned children from inheriting the write end, which would hold the
        // server's input open after the destructor closes it.
        fcntl(fStdin, F_SETFD, FD_CLOEXEC);
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start python3");
        }
        std::string line;
        char c;
        // Blocks until the server prints its first line or closes stdout.
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        // The line must start with "PORT "; otherwise the error carries what was read, empty if
        // the server died.
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("test server: " + line);
        // E.g. "PORT 43127" gives 43127.
        fPort = std::stoi(line.substr(5));
    }
    ~TTestServer() {
        if (fStdin >= 0) close(fStdin); // the server ends when its input closes
        if (fPid > 0) {
            // SIGTERM ends the server even if it has not reacted to its closed input, and waitpid
            // reaps it.
            kill(fPid, SIGTERM);
            waitpid(fPid, nullptr, 0);
        }
    }
    TTestServer(const TTestServer&) = delete;
    TTestServer& operator=(const TTestServer&) = delete;

    std::string Url(const std::string& path = {}) const {
        return std::string(fTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(fPort) +
               "/" + path;
    }
    int Port() const { return fPort; }
    // Empty when tls is off.
    const std::string& CaFile() const { return fCaFile; }
    // Paths requested so far, in order.
    std::vector<std::string> Requests() const {
        std::vector<std::string> out;
        // Reads the whole log again on each call, one line per request.
        std::ifstream in(fLog);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    // Const because only the file changes; truncating it empties the request list.
    void ClearRequests() const { std::ofstream(fLog, std::ios::trunc); }

private:
    bool fTls;
    pid_t fPid = 0;
    int fStdin = -1;
    int fPort = 0;
    std::string fCaFile;
    std::string fLog;
};

} // namespace nuvar::test
