// registration.cpp: making sure an installed agent is registered with the
// backup service before its service is started. The agent's bootstrap file
// is the registration; with --configure data the agent's own
// non-interactive configure command writes it.
#include <stdexcept>

#include "updater.h"

namespace {

const char kAgentProgram[] = "/usr/local/bin/stowkeeper";

// A credential shows on the logged command line as its quoted shell word,
// which is not the value itself when the value holds a single quote: keep
// that form out of the log as well.
std::string CredentialWord(const std::string& _value) {
  const std::string word = shellquote(_value);
  g_logger.block(word.c_str());
  return word;
}

// Every value is one shell word, so no character of a user's value can
// change the command.
std::string ConfigureCommand(Parameters& _parm) {
  TRACE_SCOPE();
  const std::string username = _parm.UserName();
  const std::string apikey = _parm.ApiKey();
  const std::string authtoken = _parm.AuthToken();
  const std::string flavor = _parm.Flavor();
  const std::string datacenter = _parm.DataCenter();
  const std::string apihost = _parm.ApiHost();
  std::string command = std::string(kAgentProgram) + " --configure --noninteractive --username " +
                        shellquote(username);
  if (!apikey.empty()) {
    command += " --apikey " + CredentialWord(apikey);
  } else if (!authtoken.empty()) {
    command += " --authtoken " + CredentialWord(authtoken);
  } else {
    ULOG(LOGLEVEL_CRIT, "FATAL: authentication missing -- this should never happen");
    throw std::runtime_error("Fatal error: authentication didn't make it here. This should never happen.");
  }
  if (!flavor.empty()) command += " --flavor " + shellquote(flavor);
  if (!datacenter.empty()) command += " --datacenter " + shellquote(datacenter);
  if (!apihost.empty()) command += " --apihost " + shellquote(apihost);
  return command;
}

}  // namespace

bool EnsureAgentRegistered(Parameters& _parm) {
  TRACE_SCOPE();
  ULOG(LOGLEVEL_NOTICE, "Checking agent registration.");
  if (!_parm.Configure()) {
    if (existf(bootstrap)) {
      ULOG(LOGLEVEL_NOTICE, "Agent is registered. Good to go.");
      return true;
    }
    ULOG(LOGLEVEL_NOTICE,
         "Agent is not registered but no configuration info provided; nothing left to do for now.");
    return false;
  }
  std::string result;
  shellexec(ConfigureCommand(_parm), result);
  if (existf(bootstrap)) return true;
  ULOG(LOGLEVEL_ERR, "Agent registration failed");
  return false;
}
