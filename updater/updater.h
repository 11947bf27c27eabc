// updater.h: the updater's own steps: start-up sequence and one-shot
// requests, signals and the orderly end, build identity, the check cycle's
// update steps (legacy migration, agent update and registration, self
// update), repository access, host facts and the start-up banner.
// Also declares the process-wide objects defined in main.cpp.
#pragma once

#include <csignal>
#include <ifaddrs.h>
#include <string>

#include "general.h"
#include "parameters.h"
#include "ulogger.h"

extern std::string agentrepo;    // repository base URL, https, ends in "/"
extern std::string updater_pid;  // "/var/run/vaultmere-updater.pid"
extern std::string bootstrap;    // "/etc/stowkeeper/bootstrap.json"
extern struct sigaction act1;    // shutdown group
extern struct sigaction act2;    // force-check group

// --- start-up ---
// True: run the check cycle; false: stop with status 1. Help, version,
// shutdown and the invoking side of the daemon hand-off end the process.
bool SetupUpdater(Parameters& _parm);
void DisplaySyntax(std::string _syntax);
bool GetApiKey(Parameters& _parm);
bool VerifyDependencies();

// --- one check cycle at a time ---
// Takes the exclusive check-cycle lock, waiting while another process runs
// a cycle. The descriptor is close-on-exec, so a hand-over releases it.
UniqueFd LockCheckCycle();

// --- signals and the orderly end ---
void CreateSignalHandlers();
void ArmSignals();
// Main-path halves of the handlers: log, and for a shutdown run TearDown
// and exit with status 0.
void ExitCleanly(int _i);
void ForceCheck(int _i);
// Acts on signals recorded by the handlers since the last call.
void ActOnSignals();
void TearDown();

// --- build identity ---
std::string GetUpdaterVersion();
std::string GetCommitHash();
std::string GetCompileType();
std::string GetCompileTimestamp();
std::string ConvertTimestamp(std::string _timestamp);

// --- repository ---
// False (after "Refusing invalid version text: %s") for a version that could
// change a path: "/", white space, control characters, "." or "..".
bool ValidVersionText(const std::string& _version);
std::string GetRepoTextFile(std::string _textfile);
std::string DownloadRepoBinary(std::string _folder, std::string _packagefile);
std::string GetPackageContents(std::string _targettarfile, std::string _service, std::string _versiontxt);

// --- agent update and registration ---
void AgentUpdate(Parameters& _parm);
std::string GetLocalAgentVersion();
bool InstallLatestAgent(std::string _packagefolder);
void StartAgentDaemon(std::string _contentsfolder, bool _isservice);
bool EnsureAgentRegistered(Parameters& _parm);

// --- self-update and legacy migration ---
void SelfUpdate();
std::string GetInstalledUpdaterVersion();
bool InstallLatestUpdater(std::string _contentsfolder);
void MigrateUpdater();

// --- host facts and banner ---
std::string GetXenstoreValue(std::string _key);
std::string GetCurrentOs();
std::string GetLocalTimeOffset();
std::string GetServerGUID();
std::string GetDataCenterCode();
std::string GetThisHostName();
std::string GetCpuCount();
std::string GetAppPath();
std::string GetUserName();
std::string GetFamilyName(struct ifaddrs* _ifa, int _family, std::string _name);
std::string GetIpAddressList();
void StartupBanner();
