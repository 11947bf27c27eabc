// services_test.cpp: running a package's install and bounce scripts, the
// hand-over to the install script, stopping the service's processes and
// waiting for its run lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "general.h"
#include "general_testkit.h"
#include "ulogger.h"

using testkit::kInfo;
using testkit::kNotice;
using testkit::kWarn;
using testkit::LogTail;
using testkit::ScratchDir;

namespace {

const char kService[] = "stowkeeper";
const char kLockName[] = "auto-upgradable.state";

// Records how the script was called next to the package folder, then runs
// `_body`.
std::string script(const std::string& _body) {
  // The generated script writes its argument count and then each argument in brackets into
  // called-<script name>, placed in the folder that contains $1. With $1 as the package folder
  // this lands in m_dir: for example "2\n[<package>]\n[stowkeeper]\n".
  return "#!/bin/sh\n"
         "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } "
         "> \"$(dirname \"$1\")/called-$(basename \"$0\")\"\n" +
         _body + "\n";
}

class ServiceScripts : public testkit::InfoLog {
 protected:
  void SetUp() override {
    testkit::InfoLog::SetUp();
    // Only one level is created here, since the scratch folder already exists.
    mkdir(m_package.c_str(), 0755);
  }
  void TearDown() override {
    // g_daemon is global and the bounce test changes it, so it is reset for the tests that follow.
    g_daemon = 0;
    testkit::InfoLog::TearDown();
  }

  void installscript(const std::string& _body) {
    testkit::writefile(m_package + "/installstartup.sh", script(_body), 0755);
  }
  void bouncescript(const std::string& _body) {
    testkit::writefile(m_package + "/bounceservice.sh", script(_body), 0755);
  }
  // The record is overwritten on each call, so this returns the most recent call only.
  std::string calls(const std::string& _script) { return testkit::readfile(m_dir / ("called-" + _script)); }

  void bounce() { bounceservice(m_package, kService, m_lockfolder, kLockName); }

  ScratchDir m_dir{"services"};
  // A folder name the shell would take apart if it were not quoted.
  std::string m_package = m_dir / "stowkeeper-1.0 it's $(touch injected);x";
  std::string m_lockfolder = m_dir / "cache";
};

TEST_F(ServiceScripts, InstallSucceedsUnlessItsOutputSaysError) {
  struct Case {
    std::string body;
    bool success;
  };
  // Install success depends only on the output, never on the exit status. Upper-case ERROR
  // anywhere on stdout or stderr means failure. "exit 1" still succeeds, and lower-case "error"
  // does not match.
  const Case cases[] = {
      {"echo 'step 2: ERROR while enabling'; exit 0", false},
      {"echo 'xERRORx' >&2; exit 0", false},
      {"exit 1", true},
      {"echo 'error, lower case'; exit 1", true},
      {"echo done", true},
  };
  for (const Case& c : cases) {
    installscript(c.body);
    LogTail log;
    EXPECT_EQ(serviceinstall(m_package, kService, false), c.success) << c.body;
    EXPECT_TRUE(log.has(kInfo, "serviceinstall",
                        std::string("Installing service ") + kService + " from package folder " + m_package +
                            " and no halt."))
        << log.text();
    EXPECT_TRUE(log.has(kInfo, "serviceinstall",
                        std::string("Install service ") + kService + (c.success ? " " : " un") + "successful."))
        << c.body << "\n"
        << log.text();
    EXPECT_NE(log.text().find(") Install startup script output: "), std::string::npos);
  }
  // If any script or command had let the shell interpret the folder name, the touch hidden in it
  // would have left this file behind.
  EXPECT_FALSE(std::filesystem::exists(m_dir / "injected"));
}

TEST_F(ServiceScripts, InstallScriptGetsFolderAndServiceAsTwoWords) {
  installscript("exit 0");
  EXPECT_TRUE(serviceinstall(m_package, kService, false));
  // The folder name contains spaces, a quote, $() and a semicolon, yet it still arrives as exactly
  // one argument, with the service name as the second.
  EXPECT_EQ(calls("installstartup.sh"), "2\n[" + m_package + "]\n[stowkeeper]\n");
  EXPECT_FALSE(std::filesystem::exists(m_dir / "injected"));
}

TEST_F(ServiceScripts, MissingInstallScriptCountsAsSuccess) {
  LogTail log;
  // No script was written, and a missing install script still counts as success.
  EXPECT_TRUE(serviceinstall(m_package, kService, false));
  EXPECT_TRUE(log.has(kInfo, "serviceinstall", std::string("Install service ") + kService + " successful."));
}

TEST_F(ServiceScripts, HandOverReplacesTheProcessWithTheInstallScript) {
  // The hand-over splits the command at spaces, so this folder has none.
  const std::string package = m_dir / "vaultmere-updater-3.1";
  mkdir(package.c_str(), 0755);
  testkit::writefile(package + "/installstartup.sh", script("echo $$ > \"$1.pid\"; exit 0"), 0755);
  LogTail log;
  pid_t child = 0;
  // With halt set, the child should be replaced by the script. _exit(98) runs only if
  // serviceinstall returns, so an exit status of 0 proves that the script's own status came back.
  // The script writes its $$ to "<package>.pid".
  const int status = testkit::runinchild([&] {
    serviceinstall(package, "vaultmere-updater", true);
    _exit(98);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the script's own status";
  // The hand-over adds a third argument, "bounce", that the plain install does not pass.
  EXPECT_EQ(testkit::readfile(m_dir / "called-installstartup.sh"),
            "3\n[" + package + "]\n[vaultmere-updater]\n[bounce]\n");
  child = static_cast<pid_t>(std::stol(testkit::readfile(package + ".pid")));
  EXPECT_TRUE(log.has(kInfo, "serviceinstall",
                      "Installing service vaultmere-updater from package folder " + package + " and halt."))
      << log.text();
  EXPECT_TRUE(log.has(kInfo, "exechalt", "Command: " + package + "/installstartup.sh " + package +
                                             " vaultmere-updater bounce"))
      << log.text();
  // The hand-over goes through exechalt and never through shellexec.
  EXPECT_FALSE(log.has(kInfo, "shellexec", "Shell: " + package + "/installstartup.sh"));
  // The script ran as the process that called serviceinstall, not as a child of it.
  EXPECT_NE(log.text().find("PID:" + std::to_string(child) + " INFO : (serviceinstall:"), std::string::npos)
      << log.text();
}

TEST_F(ServiceScripts, BounceIsJudgedByStatusAndInDaemonModeByOutput) {
  struct Case {
    int daemon;
    std::string body;
    bool success;
  };
  // Without daemon mode only the exit status counts. In daemon mode a bounce fails only when the
  // script exits non-zero and its output contains ERROR. A non-zero exit alone, or ERROR alone,
  // still succeeds.
  const Case cases[] = {
      {0, "exit 0", true},
      {0, "echo ERROR; exit 0", true},
      {0, "exit 1", false},
      {1, "exit 1", true},
      {1, "echo 'ERROR: cannot restart'; exit 1", false},
      {1, "echo ERROR; exit 0", true},
  };
  for (const Case& c : cases) {
    g_daemon = c.daemon;
    bouncescript(c.body);
    LogTail log;
    bounce();
    const std::string outcome = std::string("Bounce ") + kService + (c.success ? " " : " un") + "successful.";
    EXPECT_TRUE(log.has(kInfo, "bounceservice", outcome)) << c.daemon << " " << c.body << "\n" << log.text();
    // A wait status of 256 means exit status 1 (1 << 8). The warning is expected only in daemon
    // cases that exit 1. The matched text ends at "it'", so it does not depend on how the rest of
    // the name appears in the log.
    const std::string warning = ") Return code 256 from '" + m_dir.path() + "/stowkeeper-1.0 it'";
    const bool warned = log.text().find(warning) != std::string::npos;
    EXPECT_EQ(warned, c.daemon == 1 && c.body.find("exit 1") != std::string::npos) << c.body << "\n" << log.text();
    EXPECT_EQ(calls("bounceservice.sh"), "2\n[" + m_package + "]\n[stowkeeper]\n");
  }
  EXPECT_FALSE(std::filesystem::exists(m_dir / "injected"));
}

TEST_F(ServiceScripts, BounceLogsItsStepsInOrder) {
  bouncescript("echo restarted");
  LogTail log;
  bounce();
  const std::string service = kService;
  // Each search starts where the previous one matched, which enforces this order: pkill stops the
  // service, then the run lock is taken, then the script runs, then the exit notice is logged.
  int at = log.find(kNotice, "bounceservice", "Stopping service " + service);
  ASSERT_GE(at, 0) << log.text();
  EXPECT_GT(at = log.find(kInfo, "shellexec", "Shell: pkill -x 'stowkeeper'", at), 0) << log.text();
  EXPECT_GT(at = log.find(kNotice, "bounceservice", "Bouncing service " + service, at), 0) << log.text();
  EXPECT_GT(at = log.find(kNotice, "getrunninglock", std::string("Locking ") + kLockName + ".", at), 0);
  EXPECT_GT(at = log.find(kInfo, "getrunninglock", std::string(kLockName) + " lock obtained", at), 0);
  EXPECT_GT(at = log.find(kInfo, "bounceservice", "Bounce script output: restarted", at), 0) << log.text();
  EXPECT_GT(at = log.find(kInfo, "bounceservice", "Bounce " + service + " successful.", at), 0);
  EXPECT_GT(log.find(kNotice, "bounceservice", "Exiting bounce.", at), 0);
}

TEST_F(ServiceScripts, BounceScriptStartsOnlyOnceTheRunLockIsFreeAndFindsItFree) {
  const std::string lockpath = m_lockfolder + "/" + kLockName;
  const std::string released = m_dir / "released";
  // The script records whether it can take the run lock without waiting, and then whether the
  // holder's "released" marker exists yet. "free\nafter\n" means the script started only after the
  // other holder finished, and bounceservice's own lock was no longer held by then.
  bouncescript("if flock -n '" + lockpath + "' true; then echo free; else echo held; fi > \"$1.lock\"; "
               "[ -e '" + released + "' ] && echo after >> \"$1.lock\"; exit 0");
  mkdirs(m_lockfolder, 0755);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  fflush(nullptr);
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = open(lockpath.c_str(), O_CREAT | O_RDWR, 0660);
    // The holder keeps the lock for 3 s and writes the marker while still holding it. Its exit is
    // what releases the lock.
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
    sleep(3);
    testkit::writefile(released, "");
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  LogTail log;
  bounce();
  EXPECT_EQ(testkit::readfile(m_package + ".lock"), "free\nafter\n");
  EXPECT_GE(log.count(kInfo, "getrunninglock", std::string("retrying ") + kLockName + " lock after 1 second"), 1)
      << log.text();
  int status = 0;
  // The holder is reaped so it does not stay a zombie.
  waitpid(holder, &status, 0);
}

TEST_F(ServiceScripts, BounceRunsEvenWhenTheLockCannotBeOpened) {
  bouncescript("echo ran");
  // A regular file where the lock folder belongs keeps the lock from ever opening. The bounce
  // script must run anyway.
  testkit::writefile(m_lockfolder, "a file where the lock folder belongs");
  LogTail log;
  bounce();
  EXPECT_TRUE(log.has(kInfo, "bounceservice", "Bounce script output: ran")) << log.text();
  EXPECT_TRUE(log.has(kInfo, "bounceservice", std::string("Bounce ") + kService + " successful."));
}

TEST_F(ServiceScripts, BounceStopsOnlyProcessesRunningTheServiceProgram) {
  bouncescript("exit 0");
  ScratchDir bin{"programs"};
  // Each name is a copy of sleep, so the process name the kernel records differs only in the
  // executable file's name.
  for (const std::string name : {"stowkeeper", "stowkeeper-old", "old-stowkeeper"}) {
    std::filesystem::copy_file("/bin/sleep", bin / name);
    chmod((bin / name).c_str(), 0755);
  }
  const pid_t service = testkit::spawn(bin / "stowkeeper", {"stowkeeper", "60"});
  const pid_t similar = testkit::spawn(bin / "stowkeeper-old", {"stowkeeper-old", "60"});
  const pid_t suffixed = testkit::spawn(bin / "old-stowkeeper", {"old-stowkeeper", "60"});
  // Only its command line names the service: a shell, an editor, a tail.
  const pid_t mentions = testkit::spawn("/bin/sh", {"sh", "-c", "sleep 60; : stowkeeper", "stowkeeper"});
  // argv[0] names the service, but the executable is stowkeeper-old. pkill -x matches the kernel's
  // process name, which comes from the executable's file name, so this process is expected to
  // survive.
  const pid_t renamed = testkit::spawn(bin / "stowkeeper-old", {"stowkeeper", "60"});
  // Every child must run its program before pkill looks.
  ASSERT_TRUE(testkit::waitforexec(service, bin / "stowkeeper"));
  ASSERT_TRUE(testkit::waitforexec(similar, bin / "stowkeeper-old"));
  ASSERT_TRUE(testkit::waitforexec(suffixed, bin / "old-stowkeeper"));
  ASSERT_TRUE(testkit::waitforexec(mentions, std::filesystem::canonical("/bin/sh")));
  ASSERT_TRUE(testkit::waitforexec(renamed, bin / "stowkeeper-old"));
  bounce();
  int status = 0;
  // WNOHANG requires the service to be dead already when bounce returns. SIGTERM is pkill's
  // default signal.
  ASSERT_EQ(waitpid(service, &status, WNOHANG), service) << "the service's program must be stopped";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  for (const pid_t other : {similar, suffixed, mentions, renamed}) {
    EXPECT_TRUE(testkit::running(other)) << other;
    testkit::stopandreap(other);
  }
}

}  // namespace
