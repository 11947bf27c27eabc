// self_update.cpp: the updater step of the check cycle: compare the
// installed updater's version with the published one and, when they differ
// or the program is missing, install the new package and hand the process
// over to the package's install script, which restarts the service.
#include "updater.h"

namespace {

const char kUpdaterName[] = "vaultmere-updater";
const std::string exehome = "/usr/bin";
const std::string installedupdater = "/usr/bin/vaultmere-updater";

bool Contains(const std::string& _text, const char* _word) { return _text.find(_word) != std::string::npos; }

}  // namespace

// Each stage returns early on failure and leaves the installed updater alone. A pass that reaches
// the service step does not come back, because InstallLatestUpdater ends by handing the process to
// the install script.
void SelfUpdate() {
  TRACE_SCOPE();
  g_logger.banner(Ulogger::LOGLEVEL_INFO, "STAGE: Checking for updater updates.");
  const std::string latest_version = GetRepoTextFile("updater-version.txt");
  const std::string local_version = GetInstalledUpdaterVersion();
  ULOG(LOGLEVEL_INFO, "LATEST UPDATER VERSION: %s LOCAL UPDATER VERSION: %s", latest_version.c_str(),
       local_version.c_str());
  // Equal versions end the step only while the program exists. For example, both being "" when the
  // repository read failed and the program is missing falls through to a forced install.
  if (latest_version == local_version) {
    ULOG(LOGLEVEL_INFO, "updater versions are the same: %s", latest_version.c_str());
    if (existf(installedupdater)) return;
    ULOG(LOGLEVEL_WARNING, "updater configuration invalid; forcing install of newest updater %s",
         latest_version.c_str());
  }
  // A nonempty published version must pass ValidVersionText before it becomes part of a /tmp file
  // name and folder name.
  if (!latest_version.empty() && !ValidVersionText(latest_version)) return;
  g_logger.banner(Ulogger::LOGLEVEL_INFO, "STAGE: Downloading updater installer.");
  // For version 1.2.3 the archive is vaultmere-updater-1.2.3.tar.bz2, fetched from the
  // repository's updater folder into /tmp.
  const std::string packagename = std::string(kUpdaterName) + "-" + latest_version + ".tar.bz2";
  const std::string packagepath = DownloadRepoBinary("updater", packagename);
  if (packagepath.empty()) return;
  g_logger.banner(Ulogger::LOGLEVEL_INFO, "STAGE: Unpacking updater installer.");
  const std::string contentsfolder = GetPackageContents(packagepath, kUpdaterName, latest_version);
  if (contentsfolder.empty()) return;
  g_logger.banner(Ulogger::LOGLEVEL_INFO, "STAGE: Installing updater.");
  InstallLatestUpdater(contentsfolder);
}

std::string GetInstalledUpdaterVersion() {
  TRACE_SCOPE();
  std::string result;
  // Runs the installed program through the shell, so stderr, including the shell's own error for a
  // missing file, lands in result.
  shellexec(installedupdater + " --version 2>&1", result);
  // A missing program shows only as the shell's complaint: bash says "No
  // such file", dash (Debian's /bin/sh) and busybox say "not found".
  if (result.empty() || Contains(result, "syntax") || Contains(result, "not recognized") ||
      Contains(result, "No such file") || Contains(result, "not found")) {
    ULOG(LOGLEVEL_INFO, "vaultmere-updater --version failed: %s", result.c_str());
    return "";
  }
  ULOG(LOGLEVEL_INFO, "local version output: %s", result.c_str());
  std::string version = result;
  // With a Version word, the second space-separated field is taken: "Version 1.2.3\n" gives
  // "1.2.3\n". Other output is used whole.
  if (Contains(result, "Version")) {
    const std::vector<std::string> fields = split(result, ' ');
    if (fields.size() < 2) {
      ULOG(LOGLEVEL_WARNING, "invalid local version format: %s", result.c_str());
      return "";
    }
    version = fields[1];
  }
  // Drops only the final character, the trailing newline, so "1.2.3\n" becomes "1.2.3".
  if (version.find('\n') != std::string::npos) version.pop_back();
  return version;
}

bool InstallLatestUpdater(std::string _contentsfolder) {
  TRACE_SCOPE();
  ULOG(LOGLEVEL_NOTICE, "Install latest updater package.");
  if (!existd(exehome)) {
    ULOG(LOGLEVEL_ERR, "Updater install folder missing or invalid: %s.", exehome.c_str());
    return false;
  }
  g_logger.banner(Ulogger::LOGLEVEL_INFO, "STAGE: Installing updater files.");
  // Moves the unpacked program over /usr/bin/vaultmere-updater. Only the package path is quoted,
  // since the target folder is fixed.
  const std::string command = "mv -f " + shellquote(_contentsfolder + "/" + kUpdaterName) + " " + exehome + "/.";
  std::string result;
  shellexec(command, result);
  if (!existf(installedupdater)) {
    ULOG(LOGLEVEL_ERR, "FAILED command: %s", command.c_str());
    return false;
  }
  // Both versions are read again, so the moved program itself must report the published version
  // before its service is started.
  const std::string latest_version = GetRepoTextFile("updater-version.txt");
  const std::string local_version = GetInstalledUpdaterVersion();
  if (latest_version != local_version) {
    ULOG(LOGLEVEL_ERR, "Local version %s does not match installed version %s", local_version.c_str(),
         latest_version.c_str());
    return false;
  }
  g_logger.banner(Ulogger::LOGLEVEL_INFO, "STAGE: Bootstrapping updater service.");
  // With true, serviceinstall replaces this process with the package's installstartup.sh using the
  // bounce argument, or exits when that fails.
  serviceinstall(_contentsfolder, kUpdaterName, true);
  return false;
}
