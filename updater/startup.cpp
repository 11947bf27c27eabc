// startup.cpp: the start-up sequence between parsing the command line and
// the first check cycle: banner and option dump, the one-shot requests
// (help, version, shutdown), the tool check, the API key prompt and the
// daemon hand-off; and the lock that keeps check cycles from overlapping.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/file.h>
#include <unistd.h>

#include "updater.h"

namespace {

const char kCycleLock[] = "/var/run/vaultmere-updater.lock";

// An invalid command line is an error: the help text still goes to standard
// output, the reason to standard error, and the status is 2.
void RejectCommandLine(Parameters& _parm) {
  TRACE_SCOPE();
  std::cout << _parm.GetHelpText() << std::endl;
  std::cerr << "vaultmere-updater: " << _parm.Error() << std::endl;
  exit(2);
}

void ShowVersionLines() {
  TRACE_SCOPE();
  std::cout << "Version: " << GetUpdaterVersion() << " (" << GetCommitHash() << ")" << std::endl;
  std::cout << "Build Date: " << GetCompileTimestamp() << " (" << GetCompileType() << ")" << std::endl;
  exit(0);
}

}  // namespace

bool SetupUpdater(Parameters& _parm) {
  TRACE_SCOPE();
  StartupBanner();
  _parm.DumpCommands();
  if (!_parm.Valid()) RejectCommandLine(_parm);
  if (_parm.Help()) DisplaySyntax(_parm.GetHelpText());
  if (_parm.ShowVersion()) ShowVersionLines();
  if (_parm.Shutdown()) killpid(updater_pid);
  if (!VerifyDependencies()) return false;
  if (_parm.Configure()) return GetApiKey(_parm);
  if (_parm.RunAsService()) {
    g_daemon = 1;
    daemonize(updater_pid);
  }
  return true;
}

void DisplaySyntax(std::string _syntax) {
  TRACE_SCOPE();
  std::cout << _syntax << std::endl;
  exit(0);
}

bool GetApiKey(Parameters& _parm) {
  TRACE_SCOPE();
  if (!_parm.AuthToken().empty() || !_parm.ApiKey().empty()) {
    ULOG(LOGLEVEL_INFO, "Authentication provided via command line.");
    return true;
  }
  char* entry = getpass("Enter API key: ");
  if (entry == nullptr || entry[0] == '\0') return false;
  const std::string key(entry);
  for (size_t i = 0; i < key.size(); ++i) entry[i] = '\0';
  _parm.BlockCredentials(key);
  _parm.SetApiKey(key);
  return true;
}

bool VerifyDependencies() {
  TRACE_SCOPE();
  const char* const tools[] = {"bzip2", "tar", "curl"};
  for (int i = 2; i >= 0; --i) {
    if (!verifytool(tools[i])) {
      ULOG(LOGLEVEL_ERR, "Unable to verify dependency: %s", tools[i]);
      return false;
    }
  }
  return true;
}

UniqueFd LockCheckCycle() {
  TRACE_SCOPE();
  UniqueFd lock(open(kCycleLock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) {
    ULOG(LOGLEVEL_WARNING, "Cannot open %s (%s); running the check cycle without it.", kCycleLock,
         strerror(errno));
    return lock;
  }
  if (flock(lock.fd, LOCK_EX | LOCK_NB) == 0) return lock;
  ULOG(LOGLEVEL_NOTICE, "Waiting for the running check cycle.");
  while (flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ULOG(LOGLEVEL_WARNING, "Cannot lock %s (%s); running the check cycle without it.", kCycleLock,
           strerror(errno));
      return UniqueFd();
    }
    ActOnSignals();
  }
  return lock;
}
