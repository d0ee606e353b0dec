/*
 * Starts programs for the tests and makes sure they are ended and reaped. Both ChildProcess and
 * runCommand go through spawn, which sends the program's output to a file; the first leaves it
 * running under an object, the second waits for its end. A ChildProcess is reaped once, in wait,
 * and the reaped_ flag set there keeps later calls off a process ID that the system may have given
 * to another process.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace reroder::test {
namespace {

// Splits at the first equals sign, so "A=b=c" is A with the value "b=c"; entries without one are
// left out. The extra values are laid over last and therefore win.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) all[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int outFd) {
    // The strings and pointer lists are built before the fork, as a child of a program with
    // several threads should not allocate memory before exec. The pointers refer into argv and
    // envStrings, which must stay unchanged until then.
    auto envStrings = mergedEnvironment(env);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envStrings) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outFd, 1);
        dup2(outFd, 2);
        // A group of its own keeps the terminal's interrupt key from reaching the program
        // directly.
        setpgid(0, 0);
        // The search uses the test's own PATH, not one given in env.
        execvpe(cargv[0], cargv.data(), cenv.data());
        // Reached only when exec failed; the parent sees that as exit status 127, not as an
        // exception. _exit skips the exit handlers and buffers copied from the test.
        _exit(127);
    }
    return pid;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string logPath) {
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + logPath);
    pid_ = spawn(argv, env, fd);
    // The child holds its own copies, so the parent's descriptor is no longer needed.
    close(fd);
}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::running() const {
    if (pid_ <= 0 || reaped_) return false;
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The command name stands in parentheses and may itself contain spaces or brackets, so the
    // last one counts: in "12 (a) b) S 1" the state is S, two places after it.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

void ChildProcess::kill(int signal) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

// Looks before checking the deadline, so even a zero timeout tries once. A process ended by a
// signal gives 128 plus its number, 143 for SIGTERM.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // There is nothing left to reap, so the process counts as gone with status -1.
        if (r < 0) {
            reaped_ = true;
            return status_ = -1;
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || reaped_) return;
    kill(SIGTERM);
    // The result -1 can also mean gone without a known status; reaped_ shows whether SIGKILL is
    // still needed.
    if (wait(grace) == -1 && !reaped_) {
        kill(SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before the deadline, so the condition runs at least once.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
}

std::string runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       int* exitStatus, std::chrono::milliseconds timeout) {
    // Output goes to a file rather than a pipe, so a program that writes a lot cannot block on a
    // full pipe while this loop waits. Standard error lands in it too.
    char path[] = "/tmp/reroder-cmd-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    pid_t pid = spawn(argv, env, fd);
    close(fd);
    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int s = 0;
        pid_t r = waitpid(pid, &s, WNOHANG);
        if (r == pid) {
            status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            // Reaps the killed process; status stays -1, and what was written so far is still
            // returned.
            waitpid(pid, &s, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(path);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    if (exitStatus) *exitStatus = status;
    return out;
}

std::string makeTempDir(const std::string& prefix) {
    std::string templ = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so templ then holds the real path. The caller
    // has to remove the folder.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    return templ;
}

}  // namespace reroder::test
