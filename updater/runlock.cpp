// runlock.cpp: the run lock shared with the agent, an exclusive flock on a
// file in the agent's cache folder, taken before the agent is restarted.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "general.h"
#include "ulogger.h"

namespace {

// A holder that never lets go must not keep the updater waiting forever.
const int kMaxBusyAttempts = 20;

}  // namespace

bool obtainlock(std::string _lockfolder, std::string _lockfile, int& _lock) {
  TRACE_SCOPE();
  _lock = -1;
  const std::string path = _lockfolder + "/" + _lockfile;
  if (!existd(_lockfolder) && !mkdirs(_lockfolder, 0755)) {
    ULOG(LOGLEVEL_ERR, "failed to create cache folder for backup operation lock: %s", _lockfolder.c_str());
    return false;
  }
  UniqueFd lock(open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0660));
  _lock = lock.fd;
  if (lock.fd == -1) {
    ULOG(LOGLEVEL_WARNING, "file open failed: %s", path.c_str());
    return false;
  }
  if (flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    lock = UniqueFd();
    ULOG(LOGLEVEL_INFO, "lock failed %s", path.c_str());
    return false;
  }
  ULOG(LOGLEVEL_INFO, "lock obtained");
  _lock = lock.release();
  return true;
}

int getrunninglock(std::string _lockfolder, std::string _lockfile) {
  TRACE_SCOPE();
  ULOG(LOGLEVEL_NOTICE, "Locking %s.", _lockfile.c_str());
  int lock = -1;
  for (int attempt = 1;; ++attempt) {
    if (obtainlock(_lockfolder, _lockfile, lock)) break;
    if (lock == -1) return -1;
    if (attempt == kMaxBusyAttempts) {
      ULOG(LOGLEVEL_WARNING, "giving up on %s lock after %d attempts", _lockfile.c_str(), attempt);
      return -1;
    }
    ULOG(LOGLEVEL_INFO, "retrying %s lock after 1 second", _lockfile.c_str());
    sleep(1);
  }
  ULOG(LOGLEVEL_INFO, "%s lock obtained", _lockfile.c_str());
  return lock;
}
