// general_testkit.h: what the tests of the system utilities share: the log
// lines written since a test began, scratch folders and files, and running a
// piece of the program in a child process.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "general.h"
#include "ulogger.h"

namespace testkit {

// Level words as a log line carries them.
const char kErr[] = "ERROR: ";
const char kWarn[] = "WARN : ";
const char kNotice[] = "NOTIC: ";
const char kInfo[] = "INFO : ";

inline std::string readfile(const std::string& _path) {
  std::ifstream file(_path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void writefile(const std::string& _path, const std::string& _content, mode_t _mode = 0644) {
  {
    std::ofstream file(_path, std::ios::binary | std::ios::trunc);
    file << _content;
  }
  chmod(_path.c_str(), _mode);
}

// The lines the real log file received after this object was made.
class LogTail {
 public:
  LogTail() : m_start(filesize()) {}

  std::string text() const { return readfile(Ulogger::logname()).substr(m_start); }

  std::vector<std::string> lines() const { return split(text(), '\n'); }

  // Index of the first line at or after `_from` written at `_level` by
  // `_function` whose message is exactly `_message`; -1 when there is none.
  int find(const std::string& _level, const std::string& _function, const std::string& _message,
           int _from = 0) const {
    const std::vector<std::string> all = lines();
    const std::string origin = _level + "(" + _function + ":";
    const std::string tail = ") " + _message;
    for (size_t i = static_cast<size_t>(_from); i < all.size(); ++i) {
      const std::string& line = all[i];
      if (line.find(origin) == std::string::npos || line.size() < tail.size()) continue;
      if (line.compare(line.size() - tail.size(), tail.size(), tail) == 0) return static_cast<int>(i);
    }
    return -1;
  }

  bool has(const std::string& _level, const std::string& _function, const std::string& _message) const {
    return find(_level, _function, _message) >= 0;
  }

  int count(const std::string& _level, const std::string& _function, const std::string& _message) const {
    int found = 0;
    for (int at = find(_level, _function, _message); at >= 0; at = find(_level, _function, _message, at + 1))
      ++found;
    return found;
  }

 private:
  static size_t filesize() {
    struct stat st;
    return stat(Ulogger::logname().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }

  size_t m_start;
};

// A fresh folder under /tmp, removed with everything in it at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& _prefix = "unit") {
    std::string pattern = "/tmp/" + _prefix + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) m_path = name.data();
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& _name) const { return m_path + "/" + _name; }

 private:
  std::string m_path;
};

// Runs `_body` in a forked child and returns the child's wait status. A body
// that returns ends the child with status 99, which no case expects.
inline int runinchild(const std::function<void()>& _body) {
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    _body();
    _exit(99);
  }
  int status = -1;
  waitpid(child, &status, 0);
  return status;
}

// Starts `_program` with `_argv` (argument 0 included) and returns its pid.
inline pid_t spawn(const std::string& _program, const std::vector<std::string>& _argv) {
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const std::string& word : _argv) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execv(_program.c_str(), argv.data());
    _exit(127);
  }
  return child;
}

// Waits up to 10 seconds until `_pid` runs `_program` (its exec is done).
inline bool waitforexec(pid_t _pid, const std::string& _program) {
  const std::string exe = "/proc/" + std::to_string(_pid) + "/exe";
  for (int i = 0; i < 1000; ++i) {
    std::error_code error;
    if (std::filesystem::read_symlink(exe, error) == _program) return true;
    usleep(10000);
  }
  return false;
}

// True when the child `_pid` has not ended (it is not reaped).
inline bool running(pid_t _pid) {
  int status = 0;
  return waitpid(_pid, &status, WNOHANG) == 0;
}

// Ends the child `_pid` if it still runs and reaps it; returns its status.
inline int stopandreap(pid_t _pid) {
  kill(_pid, SIGKILL);
  int status = -1;
  waitpid(_pid, &status, 0);
  return status;
}

// True when /etc is an overlay of its own, as in the sandbox, so a test may
// write and remove release files there.
inline bool etcisthrowaway() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    const std::vector<std::string> fields = split(line, ' ');
    if (fields.size() < 5 || fields[4] != "/etc") continue;
    if (line.find(" - overlay ") != std::string::npos) return true;
  }
  return false;
}

// Writes the log at LOGLEVEL_INFO for the test's duration.
class InfoLog : public ::testing::Test {
 protected:
  void SetUp() override { g_logger.set(Ulogger::LOGLEVEL_INFO); }
  void TearDown() override { g_logger.set(Ulogger::LOGLEVEL_NOTICE); }
};

}  // namespace testkit
