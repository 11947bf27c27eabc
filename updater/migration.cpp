// migration.cpp: removing the earlier, script-based updater that a
// distribution package installed at the updater's own path, so that the
// self-update of the same cycle installs the current program there.
#include <cstdio>
#include <cstring>
#include <memory>

#include "updater.h"

namespace {

const char legacyupdater[] = "/usr/bin/vaultmere-updater";
const char kBootstrapSaved[] = "/etc/stowkeeper/bootstrap.json.rpmsave";

struct FileClose {
  void operator()(FILE* _fp) const { fclose(_fp); }
};

// The first 1023 bytes of the file, up to the first zero byte.
std::string ReadHead(const char* _path) {
  TRACE_SCOPE();
  char buf[1024];
  memset(buf, 0, sizeof(buf));
  std::unique_ptr<FILE, FileClose> file(fopen(_path, "rb"));
  if (file) {
    size_t ignored = fread(buf, 1, sizeof(buf) - 1, file.get());
    (void)ignored;
  }
  return buf;
}

// True when every signature of the legacy script is in its head.
bool IsLegacyUpdater(const std::string& _head) {
  TRACE_SCOPE();
  if (_head.empty() || _head[0] != '#') {
    ULOG(LOGLEVEL_INFO, "Expected hash missing. Text bytes read: %d", static_cast<int>(_head.size()));
    ULOG(LOGLEVEL_INFO, "Contents of file: %s", _head.c_str());
    return false;
  }
  const std::string interpreter = std::string("#") + "!/usr/bin/env python";
  if (_head.find(interpreter) == std::string::npos) {
    ULOG(LOGLEVEL_INFO, "Expected python header not in this file. Searching for: %s", interpreter.c_str());
    return false;
  }
  const struct {
    std::string search_string;
    const char* missing;
  } signatures[] = {
      {std::string("/usr/share/vaultmere-updater/") + "vaultmere-updater.zip",
       "Legacy updater package not found in this file."},
      {std::string("import ") + "vaultmere_updater", "Legacy updater import not found in this file."},
      {std::string("vaultmere_updater.") + "main()", "Legacy updater main call not found in this file."},
  };
  for (const auto& signature : signatures) {
    if (_head.find(signature.search_string) == std::string::npos) {
      ULOG(LOGLEVEL_INFO, "%s", signature.missing);
      return false;
    }
  }
  return true;
}

// A Red Hat-family removal saves a changed bootstrap file aside; put it back.
void RestoreBootstrap() {
  TRACE_SCOPE();
  if (existf(bootstrap)) return;
  if (!existf(kBootstrapSaved)) {
    ULOG(LOGLEVEL_WARNING, "Missing bootstrap. Configuration must be run by hand");
    return;
  }
  std::string result;
  shellexec("mv /etc/stowkeeper/bootstrap.json.rpmsave /etc/stowkeeper/bootstrap.json 2>&1", result);
  ULOG(LOGLEVEL_INFO, "Results from bootstrap restore: %s", result.c_str());
}

// Only probes for the package managers: installing one to remove a single
// file would change the host far more than the removal itself.
void RemoveLegacyUpdater() {
  TRACE_SCOPE();
  std::string result;
  if (toolpresent("yum")) {
    shellexec("yum -y remove vaultmere-updater 2>&1", result);
    ULOG(LOGLEVEL_INFO, "Results from updater yum remove: %s", result.c_str());
    RestoreBootstrap();
  } else if (toolpresent("apt-get")) {
    shellexec("apt-get -y remove vaultmere-updater 2>&1", result);
    ULOG(LOGLEVEL_INFO, "Results from updater apt-get remove: %s", result.c_str());
  } else {
    shellexec("rm -f /usr/bin/vaultmere-updater 2>&1", result);
    ULOG(LOGLEVEL_INFO, "Results from updater manual remove: %s", result.c_str());
  }
}

}  // namespace

void MigrateUpdater() {
  TRACE_SCOPE();
  g_logger.banner(Ulogger::LOGLEVEL_INFO, "STAGE: Checking for updater migration.");
  if (!existf(legacyupdater)) {
    ULOG(LOGLEVEL_DEBUG, "No legacy updater to migrate on this server.");
    return;
  }
  if (IsLegacyUpdater(ReadHead(legacyupdater))) RemoveLegacyUpdater();
}
