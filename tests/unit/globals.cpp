// globals.cpp: the process-wide objects the program defines in main.cpp,
// for the unit-test binary, which links everything but main.cpp.
#include <string>

#include "buildinfo.h"
#include "updater.h"

Ulogger g_logger("vaultmere-updater");
std::string agentrepo = VAULTMERE_AGENT_REPO;
std::string updater_pid = "/var/run/vaultmere-updater.pid";
std::string bootstrap = "/etc/stowkeeper/bootstrap.json";
