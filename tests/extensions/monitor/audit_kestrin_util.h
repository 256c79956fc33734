// What the audit tests against a running Kestrin share: a client program
// run as an account, and the audit entries of the trail.
#ifndef TESTS_EXTENSIONS_MONITOR_AUDIT_KESTRIN_UTIL_H_
#define TESTS_EXTENSIONS_MONITOR_AUDIT_KESTRIN_UTIL_H_

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/eventlog.h"
#include "platform/os/module.h"

namespace audittest {

constexpr uint32_t kSameAsUid = 0xFFFFFFFF;

struct RunResult {
  int exit = -1;
  std::string out;
};

// Runs `program` of the build's programs with `args`, as `uid` (root when
// 0) with `gid` as its only group (by default the group of the same
// number), and collects what it prints.
inline RunResult runAs(const char* program, uint32_t uid, const std::vector<std::string>& args,
                       uint32_t gid = kSameAsUid) {
  RunResult r;
  int fds[2];
  // Close-on-exec: a child another thread forks meanwhile keeps no end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  const std::string path = platform::ProgramDirectory() + "/" + program;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    const gid_t g = gid == kSameAsUid ? uid : gid;
    if (uid != 0 && (::setgroups(1, &g) != 0 || ::setgid(g) != 0 || ::setuid(uid) != 0)) {
      ::_exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline RunResult dmi1As(uint32_t uid, const std::vector<std::string>& args, uint32_t gid = kSameAsUid) {
  return runAs("dmi1", uid, args, gid);
}

inline std::vector<platform::EventRecord> auditEntries() {
  std::vector<platform::EventRecord> out;
  for (const platform::EventRecord& e : platform::EventLogRead(platform::kDefaultEventLog)) {
    if (e.source == "KestrinAudit") out.push_back(e);
  }
  return out;
}

}  // namespace audittest

#endif  // TESTS_EXTENSIONS_MONITOR_AUDIT_KESTRIN_UTIL_H_
