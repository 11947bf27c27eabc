// general.h: small system utilities shared by every part of the updater:
// string helpers, file checks, running shell commands, process control, run
// locks, naming the distribution, running a package's service scripts and
// making sure the tools the updater needs are installed.
// Single-threaded; every function logs its own failures.
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

// Set to 1 just before the process becomes a daemon.
extern int g_daemon;
// A forced check is pending (set by the force-check signal handler, cleared
// when the next wait returns).
extern volatile sig_atomic_t g_forcecheck;
// The force-check signal whose message the main path has not logged yet.
extern volatile sig_atomic_t g_forcesignal;
// The shutdown signal the main path has to act on; 0 when none arrived.
extern volatile sig_atomic_t g_shutdownsignal;

// Owns one file descriptor and closes it when it goes out of scope.
struct UniqueFd {
  explicit UniqueFd(int _fd = -1) : fd(_fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& _other) noexcept : fd(_other.release()) {}
  UniqueFd& operator=(UniqueFd&& _other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int release();
  int fd;
};

// --- strings (log nothing) ---
// Fields of `_str` as getline() with `_delimiter` reads them.
std::vector<std::string> split(std::string _str, char _delimiter);
std::string& ltrim(std::string& _s);
std::string& rtrim(std::string& _s);
std::string& trim(std::string& _s);
// True when `_searchfor` is one of the `_separator`-delimited fields.
bool stringexistsin(std::string _searchin, std::string _searchfor, char _separator);
// `_value` as one shell word: single-quoted, inner quotes closed, escaped
// and reopened.
std::string shellquote(const std::string& _value);

// --- files ---
bool existf(std::string _path);
bool existd(std::string _path);
// The file's lines joined without their newlines; "" when unreadable.
std::string gettextfile(std::string _path);
// Creates every missing folder of `_path` with `_mode`.
bool mkdirs(std::string _path, mode_t _mode);

// --- shell and process control ---
// Runs `_command` through /bin/sh and stores everything it writes to
// standard output in `_result`. Returns the raw pclose status, -1 when the
// command did not start or its status cannot be collected.
int shellexec(std::string _command, std::string& _result);
// Replaces the process by `_command` split at single spaces, without a shell.
// Never returns: a failed exec ends the process with status 0.
bool exechalt(std::string _command);
// Sends SIGINT to the running updater daemon named in `_pidfile` and ends
// the process with status 0 in every case.
void killpid(std::string _pidfile);
// Detaches into the background and writes the daemon's pid to `_pidfile`.
// Returns only in the daemon; the invoking process ends with status 0.
void daemonize(std::string _pidfile);
// Waits `_seconds` in 2-second steps; returns early on a forced check or a
// pending shutdown. Clears the forced check.
void sleepfor(int _seconds);

// --- run locks ---
// One non-blocking attempt at an exclusive flock on _lockfolder/_lockfile.
bool obtainlock(std::string _lockfolder, std::string _lockfile, int& _lock);
// Repeats obtainlock once a second (at most 20 busy attempts). Returns the
// locked descriptor, owned by the caller, or -1.
int getrunninglock(std::string _lockfolder, std::string _lockfile);

// --- distribution and tools ---
// First word of the distribution's release text; "" when unknown.
std::string getosname();
// True when `_toolname` is on PATH, at once or after installing it with the
// distribution's package manager.
bool verifytool(std::string _toolname);
// Probes for `_toolname` only; never installs anything.
bool toolpresent(std::string _toolname);

// --- package service scripts ---
// Runs the package's installstartup.sh; with `_quit` the process is handed
// over to it with the word "bounce" and this never returns.
bool serviceinstall(std::string _packagefolder, std::string _servicename, bool _quit);
// Stops the service's processes, waits for its run lock and runs the
// package's bounceservice.sh.
void bounceservice(std::string _packagefolder, std::string _servicename, std::string _lockfolder,
                   std::string _lockfile);
