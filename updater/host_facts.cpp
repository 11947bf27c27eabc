// host_facts.cpp: facts about the host (operating system, time-zone offset,
// the Xen guest's identity and region, name, processors, program path, user,
// network addresses) and the start-up banner that logs them with the build
// identity. No decision of the updater depends on a fact, so none of these
// fails: a fact that cannot be found is an empty string or, for the XenStore
// facts, whatever the lookup printed.
#include <algorithm>
#include <arpa/inet.h>
#include <ctime>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "updater.h"

namespace {

const char kInstancePrefix[] = "instance-";
const char kBannerBar[] = "========================================";

using IfaddrsList = std::unique_ptr<struct ifaddrs, decltype(&freeifaddrs)>;

}  // namespace

std::string GetXenstoreValue(std::string _key) {
  TRACE_SCOPE();
  std::string output;
  shellexec("xenstore-read " + _key + " 2>&1", output);
  output.erase(std::remove(output.begin(), output.end(), '\n'), output.end());
  return output;
}

std::string GetCurrentOs() {
  TRACE_SCOPE();
  std::ifstream issue("/etc/issue");
  std::string line;
  std::getline(issue, line);
  return line;
}

std::string GetLocalTimeOffset() {
  TRACE_SCOPE();
  // localtime_r need not look at TZ again by itself.
  tzset();
  time_t now = time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  // Integer division drops the fraction toward zero: -03:30 gives -3.
  return std::to_string(local.tm_gmtoff / 3600);
}

std::string GetServerGUID() {
  TRACE_SCOPE();
  std::string name = GetXenstoreValue("name");
  const size_t prefixlength = sizeof(kInstancePrefix) - 1;
  if (name.compare(0, prefixlength, kInstancePrefix) == 0) return name.substr(prefixlength);
  return name;
}

std::string GetDataCenterCode() {
  TRACE_SCOPE();
  std::string region = GetXenstoreValue("vm-data/provider_data/region");
  // ASCII only, whatever the locale: the region is a code, not a word.
  for (char& c : region)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return region;
}

std::string GetThisHostName() {
  TRACE_SCOPE();
  char name[256] = {0};
  gethostname(name, 255);
  return name;
}

std::string GetCpuCount() {
  TRACE_SCOPE();
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return std::to_string(online < 0 ? 0UL : static_cast<unsigned long>(online));
}

std::string GetAppPath() {
  TRACE_SCOPE();
  char path[4096] = {0};
  if (readlink("/proc/self/exe", path, 4095) < 0) return "";
  return path;
}

std::string GetUserName() {
  TRACE_SCOPE();
  struct passwd* entry = getpwuid(geteuid());
  return entry ? entry->pw_name : "";
}

std::string GetFamilyName(struct ifaddrs* _ifa, int _family, std::string _name) {
  TRACE_SCOPE();
  for (struct ifaddrs* entry = _ifa; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != _family) continue;
    if (_name != entry->ifa_name) continue;
    if (_family == AF_INET) {
      char address[17] = {0};
      inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(entry->ifa_addr)->sin_addr, address, 16);
      ULOG(LOGLEVEL_INFO, "AF_INET %s %s", entry->ifa_name, address);
      return address;
    }
    if (_family == AF_INET6) {
      char address[47] = {0};
      inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(entry->ifa_addr)->sin6_addr, address, 46);
      ULOG(LOGLEVEL_INFO, "AF_INET6 %s %s", entry->ifa_name, address);
      return address;
    }
  }
  ULOG(LOGLEVEL_ERR, "Cannot find %s (%d) %s", _family == AF_INET ? "AF_INET" : "AF_INET6", _family,
       _name.c_str());
  return "";
}

std::string GetIpAddressList() {
  TRACE_SCOPE();
  struct ifaddrs* head = nullptr;
  getifaddrs(&head);
  IfaddrsList list(head, freeifaddrs);
  if (!list) {
    ULOG(LOGLEVEL_ERR, "Unable to getifaddrs");
    return "";
  }
  std::string eth0v4 = GetFamilyName(list.get(), AF_INET, "eth0");
  std::string eth1v4 = GetFamilyName(list.get(), AF_INET, "eth1");
  std::string eth0v6 = GetFamilyName(list.get(), AF_INET6, "eth0");
  return eth0v4 + " " + eth1v4 + " " + eth0v6;
}

void StartupBanner() {
  TRACE_SCOPE();
  // Every fact is collected whatever the level, so the lookups and their own
  // messages happen at each start.
  std::string version = GetUpdaterVersion();
  std::string timestamp = GetCompileTimestamp();
  std::string commit = GetCommitHash();
  std::string compiletype = GetCompileType();
  std::string os = GetCurrentOs();
  std::string offset = GetLocalTimeOffset();
  std::string serverid = GetServerGUID();
  std::string hostname = GetThisHostName();
  std::string cpus = GetCpuCount();
  std::string apppath = GetAppPath();
  std::string username = GetUserName();
  std::string datacenter = GetDataCenterCode();
  std::string addresses = GetIpAddressList();

  ULOG(LOGLEVEL_INFO, "%s", kBannerBar);
  ULOG(LOGLEVEL_INFO, "Build: %s", timestamp.c_str());
  ULOG(LOGLEVEL_INFO, "Revision: %s", version.c_str());
  ULOG(LOGLEVEL_INFO, "RevHash: %s", commit.c_str());
  ULOG(LOGLEVEL_INFO, "OS: %s", os.c_str());
  ULOG(LOGLEVEL_INFO, "Local Time Offset: %s", offset.c_str());
  ULOG(LOGLEVEL_INFO, "Architecture: 64-bit");
  ULOG(LOGLEVEL_INFO, "Server ID: %s", serverid.c_str());
  ULOG(LOGLEVEL_INFO, "Server Name: %s", hostname.c_str());
  ULOG(LOGLEVEL_INFO, "Cores: %s", cpus.c_str());
  ULOG(LOGLEVEL_INFO, "App Path: %s", apppath.c_str());
  ULOG(LOGLEVEL_INFO, "User Name: %s", username.c_str());
  ULOG(LOGLEVEL_INFO, "IP Addresses: %s", addresses.c_str());
  ULOG(LOGLEVEL_INFO, "Compile Type: %s", compiletype.c_str());
  ULOG(LOGLEVEL_INFO, "Data Center: %s", datacenter.c_str());
  ULOG(LOGLEVEL_INFO, "%s", kBannerBar);
}
