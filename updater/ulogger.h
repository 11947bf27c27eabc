// ulogger.h: the process-wide logger, credential redaction and function
// entry/exit tracing.
//
// Every message goes through the one Ulogger instance, g_logger. A line is
// "<local time> PID:<pid> <level word>(<function>:<line>) <message>\n",
// appended to /var/log/<appname>.log under an exclusive flock held only for
// that line; when the file cannot be opened or locked the line goes to
// standard error. Registered credentials are replaced by "[HIDDEN]" over the
// whole line before it is written. The level comes from LOGLEVEL at start
// and from /tmp/loglevel, looked at no more than once every 10 seconds.
//
// All state is class-wide. Single-threaded: signal handlers never log (they
// record the signal and the main path logs), so no line is built twice at
// once.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

class Ulogger {
 public:
  static const int LOGLEVEL_EMERG = 1;
  static const int LOGLEVEL_ALERT = 2;
  static const int LOGLEVEL_CRIT = 3;
  static const int LOGLEVEL_ERR = 4;
  static const int LOGLEVEL_WARNING = 5;
  static const int LOGLEVEL_NOTICE = 6;
  static const int LOGLEVEL_INFO = 7;
  static const int LOGLEVEL_DEBUG = 8;

  // Sets the logger up for `_appname` (which names the log file), reads
  // LOGLEVEL, seeds the pseudo-random generator and logs "Starting logger".
  explicit Ulogger(const char* _appname);
  // Logs "Stopping logger"; frees nothing.
  ~Ulogger();

  // True when messages of `_level` are written at the current level.
  static bool at(int _level);
  static void set(int _level);
  // Writes one line: level file check, level test, prefix, printf message,
  // redaction, cut to 4094 bytes, locked append (or standard error).
  static void log(int _level, int _line, const char* _function, const char* _formatter, ...)
      __attribute__((format(printf, 4, 5)));
  // Three lines at `_level`: a bar, "= _text =", a bar. Nothing for "".
  static void banner(int _level, std::string _text);
  static std::string logname();
  static std::string timestamp();
  // Re-reads /tmp/loglevel when 10 seconds have passed since the last look.
  static void updatelevel();
  // Opens `_logname` for appending and takes an exclusive flock; retries for
  // 3 seconds while the lock is busy, gives up at once when the open fails.
  static bool lockopen(std::string _logname, FILE*& _fp);
  static unsigned long long getmicroseconds();

  // Registers a value to be shown as "[HIDDEN]" in every later line.
  static void block(const char* _pattern);
  // Replaces every registered value in the zero-terminated `_buf` in place;
  // writes at most `_max` bytes, zero-filling the rest.
  static void redact(char* _buf, size_t _max);

 private:
  static char* m_buf;
  static int m_level;
  static time_t m_lastlook;
  static char m_appname[2048];
  static char m_hidden[9];
  static char* m_forbidden[8];
};

// Writes "Entering" on construction and "Exiting" on destruction at
// LOGLEVEL_DEBUG, both tagged with the same random number.
class ScopeLogger {
 public:
  ScopeLogger(std::string _file, std::string _function, int _line);
  ~ScopeLogger();
  ScopeLogger(const ScopeLogger&) = delete;
  ScopeLogger& operator=(const ScopeLogger&) = delete;

 private:
  std::string m_file;
  std::string m_function;
  int m_line;
  int m_id;
};

extern Ulogger g_logger;

// The one way to log: tests the level before any argument is formatted.
#define ULOG(level, ...)                                                      \
  do {                                                                        \
    if (g_logger.at(Ulogger::level))                                          \
      g_logger.log(Ulogger::level, __LINE__, __func__, __VA_ARGS__);          \
  } while (0)

// Opens the enclosing function's entry/exit trace.
#define TRACE_SCOPE() ScopeLogger scope_trace_(__FILE__, __func__, __LINE__)
