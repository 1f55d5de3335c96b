// SPDX-License-Identifier: MIT
// A program run as a whole process, as a user runs it: started with posix_spawn (no shell), its
// output to /dev/null, its wall time and the CPU time and peak memory the kernel counted for it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace quillon::bench {

struct ProcessRun {
    bool ok = false;          // exited with status 0
    double wallMs = 0;        // from the spawn to the reaped exit
    double cpuMs = 0;         // user and system time of the process (all its threads)
    long maxResidentKiB = 0;  // the kernel's peak resident set of the process
};

inline ProcessRun RunProcess(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> copy{program};
    copy.insert(copy.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ProcessRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) * 1e-3; };
    run.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    run.maxResidentKiB = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

}  // namespace quillon::bench
