// process_test.cpp: running shell commands, the hand-over to another
// program, stopping the daemon, becoming a daemon, the wait between cycles
// and the descriptor owner.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "general.h"
#include "general_testkit.h"
#include "ulogger.h"

using testkit::kErr;
using testkit::kInfo;
using testkit::kNotice;
using testkit::kWarn;
using testkit::LogTail;
using testkit::ScratchDir;

namespace {

// volatile sig_atomic_t is the type a handler may safely write.
volatile sig_atomic_t g_usr1count = 0;

void countusr1(int) { ++g_usr1count; }

// Installs a SIGUSR1 handler without SA_RESTART, as the daemon's handlers
// are, for the test's duration.
class Usr1Handler {
 public:
  // sa_flags stays zero, so SA_RESTART is off. A blocking call such as a read then fails with
  // EINTR when SIGUSR1 arrives, which the mid-command test needs.
  explicit Usr1Handler(void (*_handler)(int) = countusr1) {
    g_usr1count = 0;
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = _handler;
    sigemptyset(&action.sa_mask);
    // Keeps the old action so the destructor can put it back.
    sigaction(SIGUSR1, &action, &m_previous);
  }
  ~Usr1Handler() { sigaction(SIGUSR1, &m_previous, nullptr); }

 private:
  struct sigaction m_previous;
};

// True only for a normal exit with that code, never for a death by signal.
bool exitedwith(int _status, int _code) { return WIFEXITED(_status) && WEXITSTATUS(_status) == _code; }

class Shellexec : public testkit::InfoLog {};

TEST_F(Shellexec, ReturnsTheRawWaitStatusAndLogsItsExitCode) {
  struct Case {
    std::string command;
    int status;
    int code;
  };
  // The status is the raw wait status, the exit code shifted left eight bits. exit 3 gives 768,
  // and the shell's 127 for an unknown command gives 32512.
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 768, 3},
      {"no-such-command-for-shellexec", 32512, 127},
  };
  for (const Case& c : cases) {
    LogTail log;
    std::string out;
    // The exact status is compared, not just the exit code.
    EXPECT_EQ(shellexec(c.command, out), c.status) << c.command;
    EXPECT_TRUE(log.has(kInfo, "shellexec", "Shell: " + c.command)) << log.text();
    EXPECT_TRUE(log.has(kInfo, "shellexec",
                        "EXIT STATUS: " + std::to_string(c.code) + " pclose() VALUE: " + std::to_string(c.status)))
        << log.text();
  }
}

TEST_F(Shellexec, CapturesStandardOutputByteForByte) {
  struct Case {
    std::string command;
    std::string output;
  };
  // The binary case spells out length 6, because a literal with NUL would otherwise end at the
  // first byte. The 300000-byte case checks that long output arrives whole.
  const Case cases[] = {
      {"printf 'one\\ntwo\\n'", "one\ntwo\n"},
      {"printf 'one\\ntwo'", "one\ntwo"},
      {"printf '\\000\\001\\377\\r\\n\\n'", std::string("\0\1\377\r\n\n", 6)},
      {"true", ""},
      {"head -c 300000 /dev/zero | tr '\\000' z", std::string(300000, 'z')},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(shellexec(c.command, out), 0) << c.command;
    EXPECT_EQ(out, c.output) << c.command;
  }
}

TEST_F(Shellexec, LogsEachOutputLineInOrder) {
  LogTail log;
  std::string out;
  shellexec("printf 'first\\n\\nthird\\n'", out);
  // find returns the index of a matching line from the given start, or -1 if none.
  const int first = log.find(kInfo, "shellexec", "-> first");
  // An empty output line is logged as "-> " with nothing after it.
  const int blank = log.find(kInfo, "shellexec", "-> ", first + 1);
  const int third = log.find(kInfo, "shellexec", "-> third", blank + 1);
  EXPECT_GE(first, 0) << log.text();
  EXPECT_EQ(blank, first + 1) << log.text();
  EXPECT_EQ(third, blank + 1) << log.text();
  // The output ends with a newline, yet no empty fourth line may be logged.
  EXPECT_EQ(log.find(kInfo, "shellexec", "-> ", third + 1), -1) << "the closing newline adds no piece";
}

TEST_F(Shellexec, OutputLinesAreNotLoggedBelowInfo) {
  // At NOTICE the INFO output lines are dropped, though the output is still captured.
  g_logger.set(Ulogger::LOGLEVEL_NOTICE);
  LogTail log;
  std::string out;
  shellexec("echo quiet", out);
  EXPECT_EQ(out, "quiet\n");
  EXPECT_EQ(log.text(), "");
}

TEST_F(Shellexec, StandardErrorIsCapturedOnlyWhenRedirected) {
  // Starts non-empty, so the checks also show the old content is replaced.
  std::string out = "stale";
  shellexec("echo to-stderr >&2", out);
  EXPECT_EQ(out, "");
  // Redirections apply left to right. >&2 sends stdout to stderr, then 2>&1 points stderr at that
  // same stderr, so nothing reaches the pipe.
  shellexec("echo to-stderr >&2 2>&1", out);
  EXPECT_EQ(out, "");
  // 2>&1 first points stderr at the pipe, then >&2 sends stdout there too, so the text is
  // captured.
  shellexec("echo to-stderr 2>&1 >&2", out);
  EXPECT_EQ(out, "to-stderr\n");
}

TEST_F(Shellexec, OverwritesThePreviousResult) {
  std::string out = "left over from before";
  shellexec("printf new", out);
  EXPECT_EQ(out, "new");
  // A failing command with no output still clears the previous result.
  shellexec("exit 1", out);
  EXPECT_EQ(out, "");
}

// $PPID is the parent of the shell running the command, so both signals hit the test process while
// it is reading.
TEST_F(Shellexec, OutputIsIntactWhenASignalArrivesMidCommand) {
  Usr1Handler handler;
  std::string out;
  const int status =
      shellexec("printf 'before\\n'; kill -USR1 $PPID; sleep 0.3; kill -USR1 $PPID; sleep 0.3; printf after", out);
  EXPECT_EQ(g_usr1count, 2) << "the signals must really reach the reader";
  EXPECT_EQ(out, "before\nafter");
  EXPECT_EQ(status, 0);
}

// A script that records its process id, the number of its arguments and
// each argument in brackets.
std::string recorder(const ScratchDir& _dir) {
  // The script writes its pid, its argument count and each argument in brackets to "args" beside
  // itself. For example, one, an empty word and three give "3 [one][][three]".
  const std::string script = _dir / "record";
  testkit::writefile(script,
                     "#!/bin/sh\n"
                     "{ printf '%s %s ' \"$$\" \"$#\"; for a in \"$@\"; do printf '[%s]' \"$a\"; done; } > "
                     "\"$(dirname \"$0\")/args\"\n",
                     0755);
  return script;
}

class Exechalt : public testkit::InfoLog {
 protected:
  ScratchDir m_dir{"exechalt"};
};

TEST_F(Exechalt, SplitsAtSingleSpacesAndKeepsTheProcessId) {
  struct Case {
    std::string words;
    std::string args;
  };
  // Words are split at each single space. Two spaces make an empty word, quotes and $HOME stay
  // literal, a trailing space adds no word, and no words gives "0 ".
  const Case cases[] = {
      {" one  three", "3 [one][][three]"},
      {" 'quoted word' $HOME", "3 ['quoted][word'][$HOME]"},
      {" trailing ", "1 [trailing]"},
      {"", "0 "},
  };
  const std::string script = recorder(m_dir);
  for (const Case& c : cases) {
    pid_t child = 0;
    // Flushes stdio before fork, so buffered output is not written by both processes.
    fflush(nullptr);
    child = fork();
    if (child == 0) {
      // exechalt replaces the child. _exit(99) runs only if it returns, and that status fails the
      // check below.
      exechalt(script + c.words);
      _exit(99);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(exitedwith(status, 0)) << c.words;
    // The pid the script records must be the forked child's own. This shows the program replaced
    // that process instead of running beside it.
    EXPECT_EQ(testkit::readfile(m_dir / "args"), std::to_string(child) + " " + c.args) << c.words;
  }
}

TEST_F(Exechalt, LooksUpAProgramWithoutSlashOnPathAndRunsNoShell) {
  LogTail log;
  // A shell would run "exit 7"; without one, sh gets the script "exit" and
  // the argument 7 as its $0, and ends with status 0.
  const int status = testkit::runinchild([] { exechalt("sh -c exit 7"); });
  EXPECT_TRUE(exitedwith(status, 0));
  EXPECT_TRUE(log.has(kInfo, "exechalt", "Command: sh -c exit 7")) << log.text();
  EXPECT_EQ(log.text().find("executing"), std::string::npos) << log.text();
}

TEST_F(Exechalt, MissingProgramEndsWithStatusZeroAndTheError) {
  LogTail log;
  // An absolute path that does not exist, so the lookup fails with ENOENT.
  const std::string command = m_dir / "no-such-program" + " arg";
  EXPECT_TRUE(exitedwith(testkit::runinchild([&] { exechalt(command); }), 0));
  EXPECT_TRUE(log.has(kErr, "exechalt", "error " + std::to_string(ENOENT) + " executing " + command +
                                            ": Shutting down!"))
      << log.text();
}

TEST_F(Exechalt, AcceptsAtMost127Words) {
  const std::string script = recorder(m_dir);
  std::string words = script;
  // Adds 126 words, so with the script's path the command has 127 words and the script sees $# =
  // 126.
  for (int i = 1; i < 127; ++i) words += " w";
  EXPECT_TRUE(exitedwith(testkit::runinchild([&] { exechalt(words); }), 0));
  EXPECT_NE(testkit::readfile(m_dir / "args").find(" 126 "), std::string::npos);

  // Removed first, so the existence check below shows whether the script ran a second time.
  std::remove((m_dir / "args").c_str());
  // One word over the limit. The error logged is E2BIG and the script never runs.
  const std::string toomany = words + " w";
  LogTail log;
  EXPECT_TRUE(exitedwith(testkit::runinchild([&] { exechalt(toomany); }), 0));
  EXPECT_FALSE(std::filesystem::exists(m_dir / "args")) << "the script must not run";
  EXPECT_TRUE(log.has(kErr, "exechalt", "error " + std::to_string(E2BIG) + " executing " + toomany +
                                            ": Shutting down!"))
      << log.text().substr(0, 400);
}

// The wait status of the child `_pid` once it ends; one that is still
// running after 20 seconds is killed.
int endof(pid_t _pid) {
  // 400 polls of 50 ms allow 20 seconds before the child is stopped.
  int status = 0;
  for (int i = 0; i < 400; ++i) {
    if (waitpid(_pid, &status, WNOHANG) == _pid) return status;
    usleep(50000);
  }
  return testkit::stopandreap(_pid);
}

class Killpid : public testkit::InfoLog {
 protected:
  // The SIGINT handler counts instead of ending the test, so a killpid aimed at the test's own pid
  // would show as a non-zero s_sigints.
  void SetUp() override {
    testkit::InfoLog::SetUp();
    // A pid file must never make killpid signal the test itself.
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = countsigint;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &m_previous);
    s_sigints = 0;
  }
  void TearDown() override {
    sigaction(SIGINT, &m_previous, nullptr);
    testkit::InfoLog::TearDown();
  }
  static void countsigint(int) { ++s_sigints; }

  // killpid ends the process it runs in, so it runs in a child, and the child's wait status is
  // returned.
  int killpidwith(const std::string& _content) {
    testkit::writefile(m_pidfile, _content);
    return testkit::runinchild([this] { killpid(m_pidfile); });
  }

  // Starts a copy of sleep under `_name` in a folder of its own.
  pid_t startcopyofsleep(const std::string& _name) {
    const std::string program = m_dir / _name;
    // ScratchDir is fresh for each test, so copy_file finds no existing file to refuse.
    std::filesystem::copy_file("/bin/sleep", program);
    chmod(program.c_str(), 0755);
    return testkit::spawn(program, {_name, "60"});
  }

  // Static, because the static handler has no object to write into.
  static volatile sig_atomic_t s_sigints;
  ScratchDir m_dir{"killpid"};
  // Initialised after m_dir, which is declared first, so the directory path is ready.
  std::string m_pidfile = m_dir / "updater.pid";
  struct sigaction m_previous;
};

volatile sig_atomic_t Killpid::s_sigints = 0;

TEST_F(Killpid, MissingPidFileEndsWithStatusZero) {
  EXPECT_TRUE(exitedwith(testkit::runinchild([this] { killpid(m_dir / "missing.pid"); }), 0));
}

TEST_F(Killpid, PidFileWithoutPositiveNumberSendsNothing) {
  // Empty, text, zero, negative, blank and a number too long. kill with 0 or -1 would signal the
  // whole group or every process, so none of these may send anything.
  for (const std::string content : {"", "abc", "0", "-1", "  \n", "99999999999999999999"}) {
    LogTail log;
    EXPECT_TRUE(exitedwith(killpidwith(content), 0)) << content;
    EXPECT_EQ(log.text().find("Interrupted daemon process."), std::string::npos) << content;
  }
  EXPECT_EQ(s_sigints, 0);
}

TEST_F(Killpid, LeavesAProcessThatIsNotTheUpdaterAlone) {
  // A plain sleep, a copy whose name only starts with the updater's name, and the test itself;
  // each must be refused with the warning.
  const pid_t sleeper = testkit::spawn("/bin/sleep", {"sleep", "60"});
  const pid_t misnamed = startcopyofsleep("vaultmere-updater-old");
  for (const pid_t pid : {sleeper, misnamed, getpid()}) {
    LogTail log;
    EXPECT_TRUE(exitedwith(killpidwith(std::to_string(pid)), 0));
    EXPECT_TRUE(log.has(kWarn, "killpid",
                        "Pid " + std::to_string(pid) + " from " + m_pidfile +
                            " is not a running vaultmere-updater; nothing signalled."))
        << log.text();
    EXPECT_FALSE(log.has(kNotice, "killpid", "Interrupted daemon process."));
  }
  EXPECT_TRUE(testkit::running(sleeper));
  EXPECT_TRUE(testkit::running(misnamed));
  EXPECT_EQ(s_sigints, 0);
  testkit::stopandreap(sleeper);
  testkit::stopandreap(misnamed);
}

TEST_F(Killpid, InterruptsTheRunningUpdaterAlsoWhenItsFileWasReplaced) {
  for (const bool replaced : {false, true}) {
    ScratchDir folder{"updater"};
    const std::string program = folder / "vaultmere-updater";
    std::filesystem::copy_file("/bin/sleep", program);
    chmod(program.c_str(), 0755);
    // Argument 0 is set to the updater's name, as if the program itself had been started.
    const pid_t daemon = testkit::spawn(program, {"vaultmere-updater", "60"});
    // Not the copy of the test that the fork made: the program itself.
    ASSERT_TRUE(testkit::waitforexec(daemon, program));
    // The process keeps running after its executable is removed, and it must still be recognised.
    if (replaced) std::remove(program.c_str());

    LogTail log;
    // The pid file is followed by a newline and junk, as an editor may leave it.
    EXPECT_TRUE(exitedwith(killpidwith(std::to_string(daemon) + "\nrest"), 0));
    // Reaps the daemon. It must have died of SIGINT, not merely ended.
    const int status = endof(daemon);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "replaced: " << replaced;
    EXPECT_TRUE(log.has(kNotice, "killpid", "Interrupted daemon process.")) << log.text();
  }
}

TEST_F(Killpid, EndedUpdaterIsNotSignalled) {
  const pid_t ended = startcopyofsleep("vaultmere-updater");
  // Stopped and reaped first, so its pid no longer names a running updater.
  testkit::stopandreap(ended);
  LogTail log;
  EXPECT_TRUE(exitedwith(killpidwith(std::to_string(ended)), 0));
  EXPECT_FALSE(log.has(kNotice, "killpid", "Interrupted daemon process."));
}

// Waits up to `_seconds` for `_path` to exist.
bool appears(const std::string& _path, int _seconds) {
  for (int i = 0; i < _seconds * 20; ++i) {
    if (std::filesystem::exists(_path)) return true;
    usleep(50000);
  }
  return false;
}

// Returns where a descriptor of this process points. A closed one yields an empty string, because
// the error is kept in `error` instead of being thrown.
std::string fdtarget(int _fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(_fd), error).string();
}

TEST(Daemonize, DetachesWritesThePidFileAndEndsTheInvoker) {
  g_logger.set(Ulogger::LOGLEVEL_INFO);
  ScratchDir dir{"daemonize"};
  const std::string pidfile = dir / "updater.pid";
  const std::string report = dir / "report";
  // The stale content is longer than any pid, so if the pid file were not truncated its tail would
  // show up in the comparison.
  testkit::writefile(pidfile, "999999999 stale content longer than any pid");
  LogTail log;
  const auto start = std::chrono::steady_clock::now();
  // daemonize ends the process that calls it, so it runs in a child. The code after it runs only
  // in the daemon.
  const int status = testkit::runinchild([&] {
    daemonize(pidfile);
    // The daemon: describe what it has become, then vanish.
    std::string out = "not run";
    const int shellstatus = shellexec("echo ran", out);
    char cwd[256] = {0};
    const char* where = getcwd(cwd, sizeof(cwd));
    // umask(0) returns the mask that daemonize left, which is what gets reported.
    const mode_t mask = umask(0);
    struct sigaction chld;
    // A null new action only queries the current one.
    sigaction(SIGCHLD, nullptr, &chld);
    struct sigaction hup;
    sigaction(SIGHUP, nullptr, &hup);
    // Written to a temporary name and renamed, so appears() never sees a half-written report.
    testkit::writefile(report + ".tmp",
                       std::to_string(getpid()) + "\n" + std::to_string(getsid(0) == getpid()) + "\n" +
                           (where ? where : "") + "\n" + std::to_string(mask) + "\n" + fdtarget(0) + " " +
                               fdtarget(1) + " " + fdtarget(2) + "\n" +
                           std::to_string(chld.sa_handler == SIG_IGN) + std::to_string(hup.sa_handler == SIG_IGN) +
                           "\n" + std::to_string(shellstatus) + " " + out);
    std::rename((report + ".tmp").c_str(), report.c_str());
    // _exit skips the test framework's exit handlers in the daemon.
    _exit(0);
  });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(exitedwith(status, 0));
  // The invoker pauses about 3 seconds before it ends, and the margin allows for timer slack.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900)) << "the invoker waits 3 seconds before it ends";
  ASSERT_TRUE(appears(report, 30));

  // Seven facts, one per line, in the order the daemon wrote them.
  const std::vector<std::string> facts = split(testkit::readfile(report), '\n');
  ASSERT_EQ(facts.size(), 7u);
  EXPECT_EQ(testkit::readfile(pidfile), facts[0]) << "digits only, old content gone";
  EXPECT_EQ(facts[1], "1") << "session leader";
  EXPECT_EQ(facts[2], "/");
  EXPECT_EQ(facts[3], "0") << "umask";
  EXPECT_EQ(facts[4], "/dev/null /dev/null /dev/null");
  EXPECT_EQ(facts[5], "11") << "SIGCHLD and SIGHUP ignored";
  // With SIGCHLD ignored, children are reaped by the system, so pclose cannot collect a status and
  // returns -1. The output is still complete.
  EXPECT_EQ(facts[6], "-1 ran") << "output complete, status not collectable";
  struct stat st;
  ASSERT_EQ(stat(pidfile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(log.has(kInfo, "daemonize", "Started first child. Parent closing.")) << log.text();
  EXPECT_TRUE(log.has(kNotice, "daemonize", "Entered daemon mode.")) << log.text();
  // The exit code of -1 is read as 255, because WEXITSTATUS keeps only the low byte of (-1 >> 8).
  EXPECT_TRUE(log.has(kInfo, "shellexec", "EXIT STATUS: 255 pclose() VALUE: -1")) << log.text();
  // This TEST has no fixture, so it restores NOTICE itself.
  g_logger.set(Ulogger::LOGLEVEL_NOTICE);
}

class Sleepfor : public ::testing::Test {
 protected:
  // Clears both flags, so one test's leftovers never shorten another's wait.
  void TearDown() override {
    g_forcecheck = 0;
    g_shutdownsignal = 0;
  }
};

TEST_F(Sleepfor, ZeroOrNegativeWaitReturnsAndClearsAForcedCheck) {
  // Both a zero and a negative wait return at once and clear the forced check.
  for (const int seconds : {0, -5}) {
    g_forcecheck = 1;
    const time_t start = time(nullptr);
    sleepfor(seconds);
    EXPECT_EQ(g_forcecheck, 0);
    EXPECT_LE(time(nullptr) - start, 1);
  }
}

TEST_F(Sleepfor, WaitsUntilTheDeadline) {
  const time_t start = time(nullptr);
  sleepfor(1);
  // Whole seconds from time() show the wait did not end before its deadline.
  EXPECT_GE(time(nullptr), start + 1);
}

void forcecheck(int) { g_forcecheck = 1; }
void shutdown(int) { g_shutdownsignal = SIGTERM; }

TEST_F(Sleepfor, SignalEndsTheWaitWithinTheCurrentStep) {
  struct Case {
    void (*handler)(int);
    sig_atomic_t shutdownafter;
  };
  const Case cases[] = {{forcecheck, 0}, {shutdown, SIGTERM}};
  for (const Case& c : cases) {
    Usr1Handler handler(c.handler);
    // The signaller targets this thread by pthread_kill, so the handler runs here and interrupts
    // the wait itself.
    const pthread_t sleeper = pthread_self();
    std::thread signaller([sleeper] {
      usleep(300000);
      pthread_kill(sleeper, SIGUSR1);
    });
    const auto start = std::chrono::steady_clock::now();
    // Ten minutes, far longer than the 300 ms until the signal.
    sleepfor(600);
    signaller.join();
    // A generous bound: without the signal the wait would take 10 minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // A forced check is cleared even when the signal requested shutdown.
    EXPECT_EQ(g_forcecheck, 0);
    EXPECT_EQ(g_shutdownsignal, c.shutdownafter) << "a shutdown stays pending for the main path";
    // Reset by hand, because the next case checks it again before TearDown runs.
    g_shutdownsignal = 0;
  }
}

TEST_F(Sleepfor, PendingShutdownSkipsTheWait) {
  // The shutdown is already pending before the call, so sleepfor must not wait.
  g_shutdownsignal = SIGINT;
  const auto start = std::chrono::steady_clock::now();
  sleepfor(600);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// F_GETFD fails on a closed descriptor, so -1 means closed.
bool isopen(int _fd) { return fcntl(_fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsOnceAndHandsOverOnMoveOrRelease) {
  int first = open("/dev/null", O_RDONLY);
  {
    UniqueFd owner(first);
    EXPECT_TRUE(isopen(first));
  }
  // The owner closed the descriptor when it left scope.
  EXPECT_FALSE(isopen(first));

  first = open("/dev/null", O_RDONLY);
  const int second = open("/dev/null", O_RDONLY);
  {
    UniqueFd a(first);
    UniqueFd b(second);
    // Move assignment closes b's own descriptor, takes a's, and leaves a holding -1.
    b = std::move(a);
    EXPECT_FALSE(isopen(second)) << "the replaced descriptor is closed";
    EXPECT_EQ(b.fd, first);
    EXPECT_EQ(a.fd, -1);
    // Move construction hands the descriptor over without closing it.
    UniqueFd c(std::move(b));
    EXPECT_EQ(c.fd, first);
    EXPECT_EQ(b.fd, -1);
    EXPECT_TRUE(isopen(first));
  }
  // Only c still owned it when the scope ended, so it is closed once; a and b hold -1.
  EXPECT_FALSE(isopen(first));

  const int kept = open("/dev/null", O_RDONLY);
  {
    UniqueFd owner(kept);
    // release returns the descriptor and gives up ownership, so the destructor leaves it open.
    EXPECT_EQ(owner.release(), kept);
    EXPECT_EQ(owner.fd, -1);
  }
  EXPECT_TRUE(isopen(kept));
  // Closed by hand, since nothing owns it any more.
  close(kept);
}

}  // namespace
