// process.cpp: running shell commands, handing the process over to another
// program, stopping the running daemon, becoming a daemon and the wait
// between check cycles; and the flags the signal handlers share with the
// main path.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "general.h"
#include "ulogger.h"

int g_daemon = 0;
volatile sig_atomic_t g_forcecheck = 0;
volatile sig_atomic_t g_forcesignal = 0;
volatile sig_atomic_t g_shutdownsignal = 0;

UniqueFd::~UniqueFd() {
  if (fd >= 0) close(fd);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& _other) noexcept {
  if (this != &_other) {
    if (fd >= 0) close(fd);
    fd = _other.release();
  }
  return *this;
}

int UniqueFd::release() {
  const int owned = fd;
  fd = -1;
  return owned;
}

namespace {

const char kUpdaterProgram[] = "vaultmere-updater";
const char kDeletedSuffix[] = " (deleted)";
// execvp needs a null entry behind the last word.
const size_t kMaxWords = 127;

using PipeStream = std::unique_ptr<FILE, int (*)(FILE*)>;

// Appends everything readable from `_fd` to `_out`. A signal handled while
// the command runs must not cut its output short, so an interrupted read is
// simply resumed.
void readall(int _fd, std::string& _out) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(_fd, chunk, sizeof(chunk));
    if (got > 0) {
      _out.append(chunk, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// True when `_pid` is a running process whose program file is the updater,
// also after a self-update has replaced that file.
bool isupdaterprocess(long _pid) {
  const std::string link = "/proc/" + std::to_string(_pid) + "/exe";
  char target[PATH_MAX] = {0};
  const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
  if (length <= 0) return false;
  std::string program(target, static_cast<size_t>(length));
  const std::string deleted = kDeletedSuffix;
  if (program.size() > deleted.size() &&
      program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0)
    program.erase(program.size() - deleted.size());
  return program.substr(program.rfind('/') + 1) == kUpdaterProgram;
}

// The first number in `_pidfile`, 0 when there is none.
long readpid(const std::string& _pidfile) {
  std::ifstream file(_pidfile);
  long pid = 0;
  if (!(file >> pid)) return 0;
  return pid;
}

void writepidfile(const std::string& _pidfile) {
  const std::string digits = std::to_string(getpid());
  UniqueFd file(open(_pidfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.fd < 0 || write(file.fd, digits.data(), digits.size()) != static_cast<ssize_t>(digits.size()))
    ULOG(LOGLEVEL_WARNING, "Could not write pid file %s", _pidfile.c_str());
}

// Later files and pipes must never become a standard stream of the commands
// the daemon runs, so 0, 1 and 2 stay taken by /dev/null.
void standardstreamstodevnull() {
  for (int target = 0; target <= 2; ++target) {
    close(target);
    const int fd = open("/dev/null", O_RDWR);
    if (fd >= 0 && fd != target) {
      dup2(fd, target);
      close(fd);
    }
  }
}

}  // namespace

int shellexec(std::string _command, std::string& _result) {
  TRACE_SCOPE();
  ULOG(LOGLEVEL_INFO, "Shell: %s", _command.c_str());
  _result.clear();
  PipeStream pipe(popen(_command.c_str(), "re"), pclose);
  if (!pipe) {
    ULOG(LOGLEVEL_WARNING, "Could not execute %s", _command.c_str());
    return -1;
  }
  readall(fileno(pipe.get()), _result);
  // Splitting a large output is wasted work when nobody will see the lines.
  if (g_logger.at(Ulogger::LOGLEVEL_INFO))
    for (const std::string& line : split(_result, '\n')) ULOG(LOGLEVEL_INFO, "-> %s", line.c_str());
  const int status = pclose(pipe.release());
  ULOG(LOGLEVEL_INFO, "EXIT STATUS: %d pclose() VALUE: %d", (status & 0xff00) >> 8, status);
  return status;
}

bool exechalt(std::string _command) {
  TRACE_SCOPE();
  ULOG(LOGLEVEL_INFO, "Command: %s", _command.c_str());
  std::vector<std::string> words = split(_command, ' ');
  char* argv[kMaxWords + 1] = {nullptr};
  if (words.empty()) {
    errno = ENOENT;
  } else if (words.size() > kMaxWords) {
    errno = E2BIG;
  } else {
    for (size_t i = 0; i < words.size(); ++i) argv[i] = words[i].data();
    execvp(argv[0], argv);
  }
  ULOG(LOGLEVEL_ERR, "error %d executing %s: Shutting down!", errno, _command.c_str());
  exit(0);
}

void killpid(std::string _pidfile) {
  TRACE_SCOPE();
  const long pid = readpid(_pidfile);
  if (pid > 0 && pid <= INT_MAX) {
    if (!isupdaterprocess(pid)) {
      ULOG(LOGLEVEL_WARNING, "Pid %ld from %s is not a running %s; nothing signalled.", pid, _pidfile.c_str(),
           kUpdaterProgram);
    } else if (kill(static_cast<pid_t>(pid), SIGINT) == 0) {
      ULOG(LOGLEVEL_NOTICE, "Interrupted daemon process.");
    }
  }
  exit(0);
}

void daemonize(std::string _pidfile) {
  TRACE_SCOPE();
  const pid_t child = fork();
  if (child < 0) {
    sleep(3);
    ULOG(LOGLEVEL_ERR, "FAILED to start as daemon.");
    exit(0);
  }
  if (child > 0) {
    sleep(3);
    ULOG(LOGLEVEL_INFO, "Started first child. Parent closing.");
    exit(0);
  }
  setsid();
  signal(SIGCHLD, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  umask(0);
  if (chdir("/") != 0) ULOG(LOGLEVEL_WARNING, "Could not change to /: error %d", errno);
  standardstreamstodevnull();
  writepidfile(_pidfile);
  ULOG(LOGLEVEL_NOTICE, "Entered daemon mode.");
}

void sleepfor(int _seconds) {
  const time_t deadline = time(nullptr) + _seconds;
  // sleep() ends early on a handled signal, so a forced check or a shutdown
  // takes effect within the current step.
  while (time(nullptr) < deadline && !g_forcecheck && !g_shutdownsignal) sleep(2);
  g_forcecheck = 0;
}
