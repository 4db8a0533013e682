// The service guard: how it reads the process table, and the real program with services that
// end in different ways or leave something behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "glib/ProcessTable.h"
#include "glib/ServiceGuardReport.h"

// Checks that stat lines parse into process entries and that a walk over such entries finds
// descendants, on fixed tables and on processes forked for the purpose. The later tests start the
// guard program through GuardRun on a small shell script in a temporary folder, then read its
// reports from a pipe and collect its wait status. Reports are read in the order they come: the
// start, or the reason there was none, then the service's end. A closed pipe shows as an empty
// result.
extern char** environ;

namespace orvelle::guard {
namespace {

TEST(ProcessTableTest, ParsesParentGroupAndEndFromAStatLine) {
  struct Case {
    const char* line;
    std::optional<ProcessEntry> expected;
  };
  const Case cases[] = {
      {"812 (kit-backend) S 800 812 800 0 -1 4194560 183", ProcessEntry{7, 800, 812, false}},
      {"812 (kit-backend) Z 800 812 800 0", ProcessEntry{7, 800, 812, true}},
      // A command name may hold spaces, parentheses and what looks like the fields after it.
      {"812 (x) S 1 1 (y) R 900 901 0 0", ProcessEntry{7, 900, 901, false}},
      {"812 () S 1 2\n", ProcessEntry{7, 1, 2, false}},
      {"812 (x) S 1", std::nullopt},
      {"812 (x) S 1 two 3", std::nullopt},
      {"812 (x) S", std::nullopt},
      {"812 x S 1 2", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The text begins with 812 while the caller passes 7, so the pid has to come from the
    // argument. In the case with (y) the name runs to the last closing parenthesis, which leaves
    // R, 900 and 901 as state, parent and group.
    const std::optional<ProcessEntry> parsed = parseStat(7, c.line);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->pid, 7);
    EXPECT_EQ(parsed->parent, c.expected->parent);
    EXPECT_EQ(parsed->group, c.expected->group);
    EXPECT_EQ(parsed->ended, c.expected->ended);
  }
}

std::vector<pid_t> pidsOf(const std::vector<ProcessEntry>& entries) {
  std::vector<pid_t> pids;
  for (const ProcessEntry& entry : entries) pids.push_back(entry.pid);
  return pids;
}

TEST(ProcessTableTest, DescendantsAreEveryGenerationBelowTheRootParentsFirst) {
  // 10 -> 11 -> 12 -> 13 (another group), 10 -> 14; 20 -> 21 is not below 10, nor is 10 itself.
  const std::vector<ProcessEntry> table = {
      {13, 12, 13, false}, {21, 20, 20, false}, {12, 11, 11, true}, {10, 1, 10, false},
      {14, 10, 11, false}, {11, 10, 11, false}, {20, 1, 20, false},
  };
  // The table lists 13 before its parent 12, and 12 before 11, so a single pass in table order
  // would miss generations. 12 has ended but still counts, and it links 13 to the root.
  const std::vector<pid_t> found = pidsOf(descendantsOf(10, table));
  ASSERT_EQ(found.size(), 4u);
  // Gives the position in the result, or 4 for a pid that is not there; the check on 14 relies on
  // that.
  auto at = [&](pid_t pid) { return std::find(found.begin(), found.end(), pid) - found.begin(); };
  EXPECT_LT(at(11), at(12));
  EXPECT_LT(at(12), at(13));
  EXPECT_LT(at(14), 4);
  EXPECT_TRUE(descendantsOf(21, table).empty());
}

TEST(ProcessTableTest, FindsARealGrandchildThatLeftItsSession) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The grandchild leaves the session before it writes its pid, so its group has already changed
    // when the read below returns. The child must stay paused: if it exited, the grandchild would
    // get another parent and the chain to this process would break.
    if (fork() == 0) {
      setsid();
      const pid_t me = getpid();
      if (write(pipeFds[1], &me, sizeof me) < 0) _exit(1);
      pause();
      _exit(0);
    }
    pause();
    _exit(0);
  }
  close(pipeFds[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(read(pipeFds[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  close(pipeFds[0]);

  const std::vector<ProcessEntry> found = descendantsOf(getpid(), readProcessTable());
  // The table has been read by now, and the kills come before the checks, so a failing check
  // leaves neither process paused. Only the child can be waited for here; the grandchild is not
  // this process's own.
  kill(grandchild, SIGKILL);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const std::vector<pid_t> pids = pidsOf(found);
  EXPECT_NE(std::find(pids.begin(), pids.end(), child), pids.end());
  const auto it = std::find_if(found.begin(), found.end(),
                               [&](const ProcessEntry& e) { return e.pid == grandchild; });
  ASSERT_NE(it, found.end());
  EXPECT_EQ(it->parent, child);
  EXPECT_EQ(it->group, grandchild);
}

// The guard run as the application runs it, with a report pipe on descriptor 3.
class GuardRun {
 public:
  explicit GuardRun(const std::string& service) {
    int fds[2];
    // Both ends close on exec, so the guard keeps only the duplicate made at kReportFd.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    reports_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
    const std::string parent = std::to_string(getpid());
    const char* argv[] = {ORVELLE_TEST_SERVICE_GUARD, parent.c_str(), service.c_str(), nullptr};
    EXPECT_EQ(
        posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With this copy left open the pipe would never reach its end, and next() would block after
    // the guard has gone instead of returning nothing.
    close(fds[1]);
  }
  ~GuardRun() {
    // Once wait() has collected the guard, its pid may belong to another process and must not be
    // signalled. A pid of 0 would make kill() signal the test's own process group.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(reports_);
  }
  GuardRun(const GuardRun&) = delete;
  GuardRun& operator=(const GuardRun&) = delete;

  std::optional<Report> next() {
    Report report;
    // Blocks until a report arrives or every write end is closed. The end of the pipe, an error
    // and a short read all come back as nothing.
    const ssize_t n = read(reports_, &report, sizeof report);
    if (n != static_cast<ssize_t>(sizeof report)) return std::nullopt;
    return report;
  }
  // The guard's wait status, or nothing when it is still running after `seconds`.
  std::optional<int> wait(double seconds) {
    // Polls every 10 ms, so wait(0.5) makes 50 attempts. After a call that returned a status there
    // is no child left to collect, and a further call would run its full time and return nothing.
    for (int i = 0; i < seconds * 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      usleep(10000);
    }
    return std::nullopt;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int reports_ = -1;
  bool exited_ = false;
};

class ServiceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/service-guard-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

  // Each call overwrites the same path, so a test has one script at a time. The mode is set after
  // writing, whatever the umask; 0644 gives a file that exists but cannot be executed.
  std::string script(const std::string& body, mode_t mode = 0755) {
    const std::string path = folder_ + "/kit-backend";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), mode);
    return path;
  }

  std::string folder_;
};

// A killed process keeps its stat file until its parent collects it, so an entry marked as ended
// counts as not alive, just like a missing file.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::optional<ProcessEntry> entry = parseStat(pid, line);
  return entry && !entry->ended;
}

TEST_F(ServiceGuardTest, ReportsTheServicesEndAndEndsTheSameWay) {
  struct Case {
    const char* body;
    // Applied both to the reported value and to the guard's own wait status: for a service killed
    // by SIGTERM, the guard itself must die of SIGTERM and not merely exit with a code.
    bool (*check)(int status);
  };
  const Case cases[] = {
      {"exit 0", [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 0; }},
      {"exit 3", [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 3; }},
      {"kill -TERM $$", [](int s) { return WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM; }},
      {"kill -KILL $$", [](int s) { return WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    GuardRun guard(script(c.body));
    const std::optional<Report> started = guard.next();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->kind, Report::kStarted);
    EXPECT_GT(started->value, 0);
    const std::optional<Report> ended = guard.next();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, Report::kEnded);
    EXPECT_TRUE(c.check(ended->value)) << ended->value;
    const std::optional<int> status = guard.wait(5);
    ASSERT_TRUE(status);
    EXPECT_TRUE(c.check(*status)) << *status;
    EXPECT_FALSE(guard.next()) << "nothing follows the end";
  }
}

TEST_F(ServiceGuardTest, ReportsWhyTheServiceCouldNotRun) {
  struct Case {
    std::string service;
    // The errno that running the service fails with, expected as the report's value; the guard
    // then exits with 127 in both cases.
    int error;
  };
  const Case cases[] = {
      {folder_ + "/missing", ENOENT},
      {script("exit 0", 0644), EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    GuardRun guard(c.service);
    const std::optional<Report> report = guard.next();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->kind, Report::kStartFailed);
    EXPECT_EQ(report->value, c.error);
    const std::optional<int> status = guard.wait(5);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 127) << *status;
  }
}

TEST_F(ServiceGuardTest, StaysForWhatTheServiceLeftAndKillsItAfterTheGraceWhenAsked) {
  // The service leaves a process in a session of its own that ignores SIGTERM, and exits.
  const std::string left = folder_ + "/left.pid";
  // The ignored SIGTERM stays ignored across exec, and exec keeps the pid, so the number in the
  // file is that of the sleep. The service exits only once that file has content, which is why it
  // can be read as soon as the end is reported.
  GuardRun guard(script("setsid sh -c 'trap \"\" TERM; echo $$ > " + left +
                        "; exec sleep 60' &\n"
                        "while [ ! -s " +
                        left + " ]; do sleep 0.01; done\nexit 5"));
  ASSERT_EQ(guard.next()->kind, Report::kStarted);
  // The end is told at once, though the guard stays.
  const std::optional<Report> ended = guard.next();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, Report::kEnded);
  pid_t leftover = 0;
  std::ifstream(left) >> leftover;
  ASSERT_GT(leftover, 0);
  EXPECT_FALSE(guard.wait(0.5)) << "the guard left before what the service started";
  EXPECT_TRUE(alive(leftover));

  const auto asked = std::chrono::steady_clock::now();
  kill(guard.pid(), SIGTERM);
  // A repeated request does not restart the grace.
  usleep(500000);
  kill(guard.pid(), SIGTERM);
  const std::optional<int> status = guard.wait(kGraceMilliseconds / 1000.0 + 3);
  // Counted from just before the first SIGTERM, so it includes the half second between the two
  // requests.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(status) << "the guard did not end";
  // The status is the service's own exit code 5, unaffected by the kill of what it left.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 5) << *status;
  EXPECT_FALSE(alive(leftover));
  // Killed after the grace, not before.
  EXPECT_GE(took.count(), kGraceMilliseconds / 1000.0);
  kill(leftover, SIGKILL);
}

}  // namespace
}  // namespace orvelle::guard
