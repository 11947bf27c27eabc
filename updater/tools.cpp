// tools.cpp: naming the distribution from its release files and making sure
// the command-line tools the updater needs are on PATH.
#include "general.h"
#include "ulogger.h"

namespace {

struct Installer {
  const char* osname;   // first word of the release text
  const char* command;  // the tool name follows directly
};

const Installer kInstallers[] = {
    {"CentOS", "yum -y install "},     {"Red", "yum -y install "},     {"AlmaLinux", "yum -y install "},
    {"Rocky", "yum -y install "},      {"Debian", "apt-get -y install "}, {"Ubuntu", "apt-get -y install "},
    {"Fedora", "dnf -y install "},     {"Suse", " zypper -y install "},
};

// The install command prefix for `_osname`, "" when it has no package manager.
std::string installcommand(const std::string& _osname) {
  for (const Installer& installer : kInstallers)
    if (_osname == installer.osname) return installer.command;
  return "";
}

// The text up to the first space; all of it when there is none.
std::string firstword(const std::string& _text) { return _text.substr(0, _text.find(' ')); }

}  // namespace

std::string getosname() {
  TRACE_SCOPE();
  if (existf("/etc/redhat-release")) {
    ULOG(LOGLEVEL_INFO, "Red Hat type release");
    const std::string name = firstword(gettextfile("/etc/redhat-release"));
    ULOG(LOGLEVEL_INFO, "Red Hat subtype release: %s", name.c_str());
    return name;
  }
  if (existf("/etc/debian_version")) {
    ULOG(LOGLEVEL_INFO, "Debian type release");
    const std::string name = firstword(gettextfile("/etc/issue"));
    ULOG(LOGLEVEL_INFO, "Debian subtype release: %s", name.c_str());
    return name;
  }
  if (existf("/etc/arch-release")) return "Arch";
  if (existf("/etc/gentoo-release")) return "Gentoo";
  ULOG(LOGLEVEL_INFO, "Could not find OS name");
  return "";
}

bool toolpresent(std::string _toolname) {
  TRACE_SCOPE();
  std::string output;
  shellexec("which " + _toolname + " >/dev/null 2>&1; if [ $? -eq 0 ]; then echo FOUND; else echo 'MISSING'; fi",
            output);
  const bool found = output.find("FOUND") != std::string::npos;
  if (found)
    ULOG(LOGLEVEL_INFO, "Found %s", _toolname.c_str());
  else
    ULOG(LOGLEVEL_INFO, "Missing %s", _toolname.c_str());
  return found;
}

bool verifytool(std::string _toolname) {
  TRACE_SCOPE();
  if (toolpresent(_toolname)) return true;
  const std::string osname = getosname();
  if (osname.empty()) {
    ULOG(LOGLEVEL_ERR, "Could not detect installer type");
    return false;
  }
  const std::string installer = installcommand(osname);
  if (installer.empty()) {
    ULOG(LOGLEVEL_ERR, "Unsupported OS type: %s", osname.c_str());
    return false;
  }
  std::string ignored;
  shellexec(installer + _toolname, ignored);
  if (toolpresent(_toolname)) return true;
  ULOG(LOGLEVEL_ERR, "Package install failed for %s", _toolname.c_str());
  return false;
}
