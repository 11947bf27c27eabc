// general.cpp: string helpers, shell quoting and the file-system checks that
// guard nearly every file operation of the update steps.
#include "general.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "ulogger.h"

std::vector<std::string> split(std::string _str, char _delimiter) {
  std::vector<std::string> fields;
  std::istringstream stream(_str);
  std::string field;
  while (std::getline(stream, field, _delimiter)) fields.push_back(field);
  return fields;
}

namespace {

bool iswhite(char _c) { return isspace(static_cast<unsigned char>(_c)) != 0; }

}  // namespace

std::string& ltrim(std::string& _s) {
  size_t first = 0;
  while (first < _s.size() && iswhite(_s[first])) ++first;
  _s.erase(0, first);
  return _s;
}

std::string& rtrim(std::string& _s) {
  size_t end = _s.size();
  while (end > 0 && iswhite(_s[end - 1])) --end;
  _s.erase(end);
  return _s;
}

// Both trims erase in place and return the same string.
std::string& trim(std::string& _s) { return ltrim(rtrim(_s)); }

bool stringexistsin(std::string _searchin, std::string _searchfor, char _separator) {
  for (const std::string& field : split(_searchin, _separator))
    if (field == _searchfor) return true;
  return false;
}

std::string shellquote(const std::string& _value) {
  std::string quoted = "'";
  for (char c : _value) {
    // Each quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += "'";
  return quoted;
}

bool existf(std::string _path) {
  TRACE_SCOPE();
  ULOG(LOGLEVEL_INFO, "File check: %s.", _path.c_str());
  struct stat st;
  // Only stat's success is tested, so a folder also passes as a file.
  if (stat(_path.c_str(), &st) != 0) {
    ULOG(LOGLEVEL_INFO, "could not find expected file: %s", _path.c_str());
    return false;
  }
  ULOG(LOGLEVEL_INFO, "Found file: %s", _path.c_str());
  return true;
}

bool existd(std::string _path) {
  TRACE_SCOPE();
  ULOG(LOGLEVEL_INFO, "Folder check: %s.", _path.c_str());
  struct stat st;
  if (stat(_path.c_str(), &st) != 0) {
    ULOG(LOGLEVEL_INFO, "cloud not find expected folder: %s", _path.c_str());
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    ULOG(LOGLEVEL_WARNING, "%s is not a folder.", _path.c_str());
    return false;
  }
  ULOG(LOGLEVEL_INFO, "Found folder: %s", _path.c_str());
  return true;
}

std::string gettextfile(std::string _path) {
  TRACE_SCOPE();
  std::ifstream file(_path);
  std::string text;
  std::string line;
  while (std::getline(file, line)) text += line;
  return text;
}

bool mkdirs(std::string _path, mode_t _mode) {
  TRACE_SCOPE();
  // An absolute path is built from "/", a relative one from "".
  std::string built = (!_path.empty() && _path[0] == '/') ? "/" : "";
  for (const std::string& component : split(_path, '/')) {
    if (component.empty()) continue;
    // A slash goes between components but not after the root: "/var//cache" builds "/var" then
    // "/var/cache", the empty component being skipped.
    if (!built.empty() && built != "/") built += "/";
    built += component;
    // An existing non-folder fails existd, so mkdir is tried and fails on it.
    if (existd(built)) continue;
    // Stops at the first failure; folders already created are kept.
    if (mkdir(built.c_str(), _mode) != 0) {
      ULOG(LOGLEVEL_ERR, "failed to create folder %s.", built.c_str());
      return false;
    }
  }
  return true;
}
