// services.cpp: running a package's service scripts. The scripts do the
// init-system work; the updater only calls them and reads what they print.
#include <unistd.h>

#include "general.h"
#include "ulogger.h"

namespace {

const char kFailureMarker[] = "ERROR";

// The script with the package folder and the service name as its two
// arguments, each one shell word: the folder name holds a version read from
// the repository and must never change what the shell runs.
std::string scriptcommand(const std::string& _packagefolder, const std::string& _script,
                          const std::string& _servicename) {
  return shellquote(_packagefolder + "/" + _script) + " " + shellquote(_packagefolder) + " " +
         shellquote(_servicename) + " 2>&1";
}

bool reportsfailure(const std::string& _output) { return _output.find(kFailureMarker) != std::string::npos; }

// Waits until nobody holds the service's run lock, then lets go of it at
// once: the restarted service must be able to take it.
void waitforrunlock(const std::string& _lockfolder, const std::string& _lockfile) {
  UniqueFd lock(getrunninglock(_lockfolder, _lockfile));
}

}  // namespace

bool serviceinstall(std::string _packagefolder, std::string _servicename, bool _quit) {
  TRACE_SCOPE();
  ULOG(LOGLEVEL_INFO, "Installing service %s from package folder %s and %shalt.", _servicename.c_str(),
       _packagefolder.c_str(), _quit ? "" : "no ");
  if (_quit) exechalt(_packagefolder + "/installstartup.sh " + _packagefolder + " " + _servicename + " bounce");
  std::string output;
  shellexec(scriptcommand(_packagefolder, "installstartup.sh", _servicename), output);
  const bool success = !reportsfailure(output);
  ULOG(LOGLEVEL_INFO, "Install startup script output: %s", output.c_str());
  ULOG(LOGLEVEL_INFO, "Install service %s %ssuccessful.", _servicename.c_str(), success ? "" : "un");
  return success;
}

void bounceservice(std::string _packagefolder, std::string _servicename, std::string _lockfolder,
                   std::string _lockfile) {
  TRACE_SCOPE();
  ULOG(LOGLEVEL_NOTICE, "Stopping service %s", _servicename.c_str());
  std::string ignored;
  shellexec("pkill -x " + shellquote(_servicename), ignored);
  sleep(1);
  ULOG(LOGLEVEL_NOTICE, "Bouncing service %s", _servicename.c_str());
  waitforrunlock(_lockfolder, _lockfile);
  const std::string command = scriptcommand(_packagefolder, "bounceservice.sh", _servicename);
  std::string output;
  const int status = shellexec(command, output);
  bool success = status == 0;
  // A daemon ignores SIGCHLD, so its commands never have a status to judge;
  // the script's output decides there.
  if (status != 0 && g_daemon) {
    ULOG(LOGLEVEL_WARNING, "Return code %d from %s", status, command.c_str());
    success = !reportsfailure(output);
  }
  ULOG(LOGLEVEL_INFO, "Bounce script output: %s", output.c_str());
  ULOG(LOGLEVEL_INFO, "Bounce %s %ssuccessful.", _servicename.c_str(), success ? "" : "un");
  ULOG(LOGLEVEL_NOTICE, "Exiting bounce.");
}
