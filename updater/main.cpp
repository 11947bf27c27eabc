// main.cpp: process entry, the process-wide objects and the check cycle's
// schedule: once in the foreground, or with --daemon at once, after a
// random wait of up to 22 hours, then every 86400 seconds.
#include <cstdlib>
#include <string>

#include "buildinfo.h"
#include "updater.h"

// The logger comes first so that every later constructor can log, and goes
// last so that its closing line follows everything else.
Ulogger g_logger("vaultmere-updater");
std::string agentrepo = VAULTMERE_AGENT_REPO;
std::string updater_pid = "/var/run/vaultmere-updater.pid";
std::string bootstrap = "/etc/stowkeeper/bootstrap.json";

namespace {

const int kFirstWaitSpan = 79199;  // 22 hours less one second
const int kDailyWait = 86400;

void RunCheckCycle(Parameters& _params) {
  TRACE_SCOPE();
  UniqueFd cyclelock = LockCheckCycle();
  MigrateUpdater();
  ActOnSignals();
  AgentUpdate(_params);
  ActOnSignals();
  SelfUpdate();
  ActOnSignals();
}

}  // namespace

int main(int argc, char** argv) {
  TRACE_SCOPE();
  Parameters params(argc, argv, "vaultmere-updater syntax");
  if (!SetupUpdater(params)) return 1;
  int previouswait = 0;
  if (params.RunAsService()) {
    CreateSignalHandlers();
    ArmSignals();
  }
  while (true) {
    RunCheckCycle(params);
    if (!params.RunAsService()) break;
    CreateSignalHandlers();
    ArmSignals();
    previouswait = previouswait == 0 ? rand() % kFirstWaitSpan + 1 : kDailyWait;
    sleepfor(previouswait);
    ActOnSignals();
  }
  TearDown();
  return 0;
}
