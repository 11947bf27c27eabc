// repository.cpp: reading the repository's version files over HTTPS,
// downloading a package archive into /tmp and unpacking it there.
//
// /tmp is writable by every local user, so the fixed names used there must
// never let a planted symbolic link redirect what root writes or moves.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "buildinfo.h"
#include "curltools.h"
#include "updater.h"

namespace {

const long kConnectTimeout = 60;  // seconds
const long kLowSpeedTime = 60;    // seconds below 1 byte per second

bool IsSymbolicLink(const std::string& _path) {
  struct stat st;
  return lstat(_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Bounds the transfer and pins the certificate store when one is configured.
void SetTransferOptions(CURL* _curl, const std::string& _url, pstring* _s) {
  curl_easy_setopt(_curl, CURLOPT_URL, _url.c_str());
  curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, CurlReaderCallBack);
  curl_easy_setopt(_curl, CURLOPT_WRITEDATA, _s);
  curl_easy_setopt(_curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(_curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(_curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
  curl_easy_setopt(_curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(_curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
  if (strlen(VAULTMERE_CA_BUNDLE) > 0) curl_easy_setopt(_curl, CURLOPT_CAINFO, VAULTMERE_CA_BUNDLE);
}

// --globoff: brackets and braces in a version text are part of the file
// name, not a URL pattern for curl to expand.
std::string CurlToolOptions() {
  std::string options = " --globoff --fail --connect-timeout 60 --speed-limit 1 --speed-time 60";
  if (strlen(VAULTMERE_CA_BUNDLE) > 0) options += " --cacert " + shellquote(VAULTMERE_CA_BUNDLE);
  return options;
}

// The archive file is created here, exclusively and without following a
// link, so curl only ever writes into a file root owns.
bool CreateDownloadFile(const std::string& _path) {
  TRACE_SCOPE();
  remove(_path.c_str());
  UniqueFd file(open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.fd < 0) {
    ULOG(LOGLEVEL_ERR, "Cannot create download file %s: %s", _path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

bool ValidVersionText(const std::string& _version) {
  TRACE_SCOPE();
  bool valid = _version != "." && _version != "..";
  for (unsigned char c : _version)
    if (c == '/' || isspace(c) || iscntrl(c)) valid = false;
  if (!valid) ULOG(LOGLEVEL_ERR, "Refusing invalid version text: %s", _version.c_str());
  return valid;
}

std::string GetRepoTextFile(std::string _textfile) {
  TRACE_SCOPE();
  ULOG(LOGLEVEL_INFO, "Reading agent repo text file %s%s.", agentrepo.c_str(), _textfile.c_str());
  std::string body;
  const std::string versiontxt = agentrepo + _textfile;
  pstring s;
  CurlReaderInitString(&s);
  PstringOwner owner(&s);
  CurlGlobal global;
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    ULOG(LOGLEVEL_ERR, "FAILED to initialize curl for reading repo text file %s.", _textfile.c_str());
    curl_global_cleanup();
    exit(1);
  }
  try {
    SetTransferOptions(curl.get(), versiontxt, &s);
    CURLcode result = curl_easy_perform(curl.get());
    if (result == CURLE_OK) {
      body = s.ptr;
      trim(body);
      ULOG(LOGLEVEL_INFO, "agentrepo text file contents: %s", body.c_str());
    } else {
      ULOG(LOGLEVEL_ERR, "FAILED curl_easy_perform: %s", curl_easy_strerror(result));
    }
  } catch (const std::exception&) {
    ULOG(LOGLEVEL_ERR, "EXCEPTION: reading %s.", versiontxt.c_str());
  }
  return body;
}

std::string DownloadRepoBinary(std::string _folder, std::string _packagefile) {
  TRACE_SCOPE();
  const std::string destinationfile = "/tmp/" + _packagefile;
  const std::string packageurl = agentrepo + _folder + "/" + _packagefile;
  ULOG(LOGLEVEL_NOTICE, "Downloading latest agent package: %s to: %s.", packageurl.c_str(),
       destinationfile.c_str());
  if (!CreateDownloadFile(destinationfile)) return "";
  // An error answer or a broken transfer leaves no file behind.
  const std::string command = "curl " + shellquote(packageurl) + " -s -o " + shellquote(destinationfile) +
                              CurlToolOptions() + " 2>&1 || rm -f " + shellquote(destinationfile);
  std::string result;
  shellexec(command, result);
  if (existf(destinationfile)) return destinationfile;
  ULOG(LOGLEVEL_ERR, "Failed to download package: %s", command.c_str());
  ULOG(LOGLEVEL_INFO, "Download package results: %s", result.c_str());
  return "";
}

std::string GetPackageContents(std::string _targettarfile, std::string _service, std::string _versiontxt) {
  TRACE_SCOPE();
  const std::string contentsfolder = "/tmp/" + _service + "-" + _versiontxt;
  const std::string oldfolder = "/tmp/old";
  ULOG(LOGLEVEL_NOTICE, "Extract package contents from: %s to: %s.", _targettarfile.c_str(),
       contentsfolder.c_str());
  for (const std::string& path : {contentsfolder, oldfolder}) {
    if (IsSymbolicLink(path)) {
      ULOG(LOGLEVEL_ERR, "Refusing symbolic link: %s", path.c_str());
      return "";
    }
  }
  std::string result;
  shellexec("mv " + shellquote(contentsfolder) + " " + oldfolder + " 2>&1", result);
  if (existd(contentsfolder)) ULOG(LOGLEVEL_WARNING, "Failed to rename %s", contentsfolder.c_str());
  // Unpacked files belong to root whatever uid the packager had.
  shellexec("tar xjf " + shellquote(_targettarfile) + " --no-same-owner -C /tmp/. 2>&1", result);
  if (!existd(contentsfolder)) {
    ULOG(LOGLEVEL_ERR, "FAILED to extract to target folder: %s", contentsfolder.c_str());
    return "";
  }
  return contentsfolder;
}
