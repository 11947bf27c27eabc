// build_identity.cpp: the version, revision, build type and build time this
// binary was built with.
#include <cstring>
#include <ctime>

#include "buildinfo.h"
#include "updater.h"

std::string GetUpdaterVersion() { return VAULTMERE_VERSION; }

std::string GetCommitHash() { return VAULTMERE_COMMIT; }

std::string GetCompileType() { return VAULTMERE_BUILD_TYPE; }

std::string GetCompileTimestamp() { return ConvertTimestamp(VAULTMERE_BUILD_TIME); }

// Shows the time as written: the zone name is read but not applied.
std::string ConvertTimestamp(std::string _timestamp) {
  TRACE_SCOPE();
  struct tm parsed;
  memset(&parsed, 0, sizeof(parsed));
  strptime(_timestamp.c_str(), "%Y-%m-%d %H:%M:%S %Z", &parsed);
  char text[64] = {0};
  strftime(text, 63, "%b %d %Y %H:%M:%S", &parsed);
  return text;
}
