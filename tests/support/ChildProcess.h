#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace reroder::test {

// A process the test started itself; ended by its own id when the object goes.
class ChildProcess {
public:
    // argv[0] is looked up on PATH. env entries are added to (or override) the test's environment;
    // standard output and error go to logPath (appended), standard input is /dev/null.
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string logPath);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Still running (neither exited nor a zombie); judged by /proc, since reaping may lag.
    bool running() const;
    // SIGTERM, then SIGKILL after the grace period; waits until the process is gone.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    void kill(int signal);
    // Reaps the process once it has ended; its exit status, or -1 when it did not end in time.
    int wait(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Polls the condition until it holds or the timeout passes; true when it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll = std::chrono::milliseconds(10));

// Runs a command to completion (bounded) and returns its standard output; exitStatus gets its
// status, or -1 on time-out.
std::string runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       int* exitStatus = nullptr, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh folder under the system's temporary folder.
std::string makeTempDir(const std::string& prefix);

}  // namespace reroder::test
