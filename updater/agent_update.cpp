// agent_update.cpp: the agent step of the check cycle: compare the installed
// agent's version with the published one and, when they differ, download,
// unpack and install the agent, make sure it is registered, install its
// service and restart or start it.
#include <cstdlib>

#include "updater.h"

namespace {

// Serves as the package name prefix, the binary's name inside the unpacked folder and under
// exehome, and the service name given to the service scripts.
const char kAgentName[] = "stowkeeper";
const std::string exehome = "/usr/local/bin";
const std::string agenthome = "/etc/stowkeeper";
// Passed with kAgentLockFile to bounceservice, which waits for the agent's run lock there before
// it runs the package's bounceservice.sh.
const char kAgentLockFolder[] = "/var/cache/stowkeeper";
const char kAgentLockFile[] = "auto-upgradable.state";
// Used when the environment has no PATH at all.
const char kDefaultPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Makes sure the agent (and its daemon start) are found in /usr/local/bin.
void EnsureAgentOnPath() {
  TRACE_SCOPE();
  const char* current = getenv("PATH");
  // With no PATH at all, the default is used as is; it already holds /usr/local/bin, so nothing is
  // appended.
  if (current == nullptr) {
    setenv("PATH", kDefaultPath, 1);
    return;
  }
  std::string systempath = current;
  // Matches whole fields only, so "/usr/local/bin/" does not count and the folder is appended;
  // setenv overwrites the variable in this process, so later shellexec commands see it.
  if (!stringexistsin(systempath, exehome, ':')) {
    systempath += ":" + exehome;
    setenv("PATH", systempath.c_str(), 1);
  }
}

}  // namespace

void AgentUpdate(Parameters& _parm) {
  TRACE_SCOPE();
  g_logger.banner(Ulogger::LOGLEVEL_INFO, "STAGE: Checking for agent updates.");
  const std::string latest_version = GetRepoTextFile("version.txt");
  const std::string local_version = GetLocalAgentVersion();
  ULOG(LOGLEVEL_INFO, "LATEST VERSION: %s LOCAL VERSION: %s", latest_version.c_str(), local_version.c_str());
  // An absent agent reads as "", so it differs from any non-empty published version and the
  // install path runs.
  if (latest_version == local_version) {
    ULOG(LOGLEVEL_INFO, "agent versions are the same: %s", latest_version.c_str());
    return;
  }
  // A non-empty published version must pass ValidVersionText before it becomes part of a file
  // name.
  if (!latest_version.empty() && !ValidVersionText(latest_version)) return;
  g_logger.banner(Ulogger::LOGLEVEL_INFO, "STAGE: Downloading agent installer.");
  // For a published "2.4.1" this names "stowkeeper-2.4.1.tar.bz2".
  const std::string packagename = std::string(kAgentName) + "-" + latest_version + ".tar.bz2";
  // Each stage below returns on failure, so no later stage acts on the result of a failed one.
  const std::string packagepath = DownloadRepoBinary("tar", packagename);
  if (packagepath.empty()) return;
  g_logger.banner(Ulogger::LOGLEVEL_INFO, "STAGE: Unpacking agent installer.");
  const std::string contentsfolder = GetPackageContents(packagepath, kAgentName, latest_version);
  if (contentsfolder.empty()) return;
  g_logger.banner(Ulogger::LOGLEVEL_INFO, "STAGE: Installing agent.");
  if (!InstallLatestAgent(contentsfolder)) return;
  g_logger.banner(Ulogger::LOGLEVEL_INFO, "STAGE: Registering agent.");
  // A failure here leaves the new binary installed but skips the service install and the start.
  if (!EnsureAgentRegistered(_parm)) return;
  g_logger.banner(Ulogger::LOGLEVEL_INFO, "STAGE: Bootstrapping agent service.");
  // With _quit false the call returns, and its result decides whether the agent is bounced as a
  // service or started in daemon mode.
  const bool isservice = serviceinstall(contentsfolder, kAgentName, false);
  g_logger.banner(Ulogger::LOGLEVEL_INFO, "STAGE: Starting agent.");
  StartAgentDaemon(contentsfolder, isservice);
}

std::string GetLocalAgentVersion() {
  TRACE_SCOPE();
  ULOG(LOGLEVEL_INFO, "Reading local version.");
  // The command below runs the agent by bare name through the shell, so PATH must reach exehome,
  // where InstallLatestAgent puts the binary.
  EnsureAgentOnPath();
  std::string result;
  shellexec("stowkeeper --version 2>&1", result);
  // Output without "Version:", such as the shell's not-found message (kept by 2>&1), counts as no
  // agent installed.
  if (result.find("Version:") == std::string::npos) {
    ULOG(LOGLEVEL_INFO, "stowkeeper --version failed: %s", result.c_str());
    return "";
  }
  ULOG(LOGLEVEL_INFO, "local version output: %s", result.c_str());
  // The split is at single spaces and nothing is trimmed: "Version: 2.4.1" gives "2.4.1", and any
  // character after the number stays in the value compared with the published one.
  const std::vector<std::string> fields = split(result, ' ');
  if (fields.size() < 2) {
    ULOG(LOGLEVEL_WARNING, "invalid local version format: %s", result.c_str());
    return "";
  }
  return fields[1];
}

bool InstallLatestAgent(std::string _packagefolder) {
  TRACE_SCOPE();
  ULOG(LOGLEVEL_NOTICE, "Install latest agent package.");
  const std::string sourcefile = _packagefolder + "/" + kAgentName;
  const std::string targetfile = exehome + "/" + kAgentName;
  const std::string certsource = _packagefolder + "/cacert.pem";
  const std::string certtarget = agenthome + "/cacert.pem";
  std::string result;
  // The folder is checked again after mkdir because shellexec's output is not examined.
  if (!existd(exehome)) {
    shellexec("mkdir -p " + exehome, result);
    if (!existd(exehome)) {
      ULOG(LOGLEVEL_ERR, "Agent install folder missing or invalid: %s.", exehome.c_str());
      return false;
    }
  }
  // Success is judged by the files, not the command's status.
  shellexec("mv -f " + shellquote(sourcefile) + " " + exehome + "/. 2>&1", result);
  if (!existf(targetfile)) {
    ULOG(LOGLEVEL_ERR, "FAILURE: target file not moved: %s", targetfile.c_str());
    return false;
  }
  // The target may already exist from an earlier install, so only the source's absence shows this
  // move took place.
  if (existf(sourcefile)) {
    ULOG(LOGLEVEL_ERR, "FAILURE: source file not moved: %s", sourcefile.c_str());
    return false;
  }
  if (!existd(agenthome)) {
    shellexec("mkdir -p " + agenthome + " 2>&1", result);
    if (!existd(agenthome)) {
      ULOG(LOGLEVEL_ERR, "FAILURE: Agent install folder cannot be created: %s.", agenthome.c_str());
      return false;
    }
  }
  shellexec("mv -f " + shellquote(certsource) + " " + agenthome + "/. 2>&1", result);
  if (existf(certsource)) {
    ULOG(LOGLEVEL_ERR, "FAILURE: cert source file not moved: %s", certsource.c_str());
    return false;
  }
  if (!existf(certtarget)) {
    ULOG(LOGLEVEL_ERR, "FAILURE: cert target file not moved: %s", certtarget.c_str());
    return false;
  }
  // The binary may already be replaced when a certificate step fails and false is returned.
  return true;
}

void StartAgentDaemon(std::string _contentsfolder, bool _isservice) {
  TRACE_SCOPE();
  if (_isservice) {
    bounceservice(_contentsfolder, kAgentName, kAgentLockFolder, kAgentLockFile);
    return;
  }
  const std::string command = std::string(kAgentName) + " --daemon";
  ULOG(LOGLEVEL_NOTICE, "Service not installed. Attempting to recover by starting in daemon mode %s.",
       command.c_str());
  std::string result;
  // The command's output and status are not checked.
  shellexec(command, result);
}
