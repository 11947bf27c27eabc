// parameters.h: the parsed command line and the queries the rest of the
// program asks of it.
//
// Parsing happens once, in the constructor, with Boost.Program_options in its
// default style. A bad command line never throws out of the class: the error
// is logged at LOGLEVEL_ERR, its text kept for standard error, and Valid()
// is false. Credentials are registered for redaction before anything derived
// from the command line is logged.
#pragma once

#include <boost/program_options.hpp>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include "buildinfo.h"
#include "ulogger.h"

namespace po = boost::program_options;

class Parameters {
 public:
  // Defaults are set before parsing because each value option writes straight into its member at
  // po::notify. An option not given leaves these values, so flavor stays quellhost and the API
  // host stays the build's VAULTMERE_API_HOST.
  Parameters(int _argc, char** _argv, std::string _desc)
      : m_success(false), m_argc(_argc), m_argv(_argv), m_vm(), m_desc(_desc) {
    m_username = "";
    m_datacenter = "";
    m_flavor = "quellhost";
    m_apihost = VAULTMERE_API_HOST;
    m_apikey = "";
    m_authtoken = "";
    m_pidfile = "";
    m_logfile = "";
    // The constructor never throws for a bad command line: ParseCommands reports failure by its
    // return value, which Valid() then shows.
    m_success = ParseCommands();
  }

  bool Valid() { return m_success; }
  // The parse error, "" after a good parse.
  std::string Error() { return m_error; }
  // Each flag query counts the option in m_vm. When parse_command_line itself throws, nothing was
  // stored and all of them are false, while a later conflict leaves the parsed options in place.
  bool Help() { return m_vm.count("help") > 0; }
  bool ShowVersion() { return m_vm.count("version") > 0; }
  bool Shutdown() { return m_vm.count("shutdown") > 0; }
  bool RunAsService() { return m_vm.count("daemon") > 0; }
  bool Configure() { return m_vm.count("configure") > 0; }
  std::string UserName() { return m_username; }
  std::string DataCenter() { return m_datacenter; }
  std::string Flavor() { return m_flavor; }
  std::string ApiHost() { return m_apihost; }
  // The member, set by po::notify or SetApiKey, wins. The stored option value is the fallback, and
  // "" means no key.
  std::string ApiKey() {
    if (!m_apikey.empty()) return m_apikey;
    if (m_vm.count("apikey")) return m_vm["apikey"].as<std::string>();
    return "";
  }
  std::string AuthToken() { return m_authtoken; }
  void SetApiKey(std::string _key) { m_apikey = _key; }

  // Streams m_desc, so the text lists the options only after ParseCommands has added them, which
  // the constructor always does.
  std::string GetHelpText() {
    std::ostringstream text;
    text << m_desc;
    return text.str();
  }

  void BlockCredentials(std::string _pattern) {
    if (!_pattern.empty()) g_logger.block(_pattern.c_str());
  }

  // Only options given on the command line count, not defaulted ones. For example, -v -d throws
  // "Conflicting options 'version' and 'daemon'.", which ParseCommands catches.
  void ConflictingOptions(const po::variables_map& vm, const char* first, const char* second) {
    if (vm.count(first) && !vm[first].defaulted() && vm.count(second) && !vm[second].defaulted())
      throw std::logic_error(std::string("Conflicting options '") + first + "' and '" + second + "'.");
  }

  // For example, -c -u bob with no -t throws "Option 'configure' requires option 'datacenter'.".
  // The required option given alone, without -c, needs nothing.
  void OptionDependency(const po::variables_map& vm, const char* option, const char* required) {
    if (vm.count(option) && !vm[option].defaulted())
      if (vm.count(required) == 0 || vm[required].defaulted())
        throw std::logic_error(std::string("Option '") + option + "' requires option '" + required + "'.");
  }

  // Logs argv verbatim, credentials included, and only when /tmp/loglevel exists. ParseCommands
  // calls it after BlockCredentials, so the logger already hides the key and token.
  void DumpRawArgs() {
    struct stat st;
    if (stat("/tmp/loglevel", &st) != 0) return;
    ULOG(LOGLEVEL_DEBUG, "Number of arguments: %d", m_argc);
    for (int i = 0; i < m_argc; ++i) ULOG(LOGLEVEL_DEBUG, "argv[%d]: %s", i, m_argv[i]);
  }

  // Credentials appear only as [HIDDEN] or as an empty field, never as their value.
  void DumpCommands() {
    const std::string rule(80, '=');
    ULOG(LOGLEVEL_DEBUG, "%s", rule.c_str());
    ULOG(LOGLEVEL_DEBUG, "User name: %s", m_username.c_str());
    ULOG(LOGLEVEL_DEBUG, "Data center: %s", m_datacenter.c_str());
    ULOG(LOGLEVEL_DEBUG, "Flavor: %s", m_flavor.c_str());
    ULOG(LOGLEVEL_DEBUG, "API host: %s", m_apihost.c_str());
    ULOG(LOGLEVEL_DEBUG, "API key: %s", m_apikey.empty() ? "" : "[HIDDEN]");
    ULOG(LOGLEVEL_DEBUG, "Auth token: %s", m_authtoken.empty() ? "" : "[HIDDEN]");
    ULOG(LOGLEVEL_DEBUG, "PID file: %s", m_pidfile.c_str());
    ULOG(LOGLEVEL_DEBUG, "Log file: %s", m_logfile.c_str());
    ULOG(LOGLEVEL_DEBUG, "%s", rule.c_str());
  }

 private:
  bool ParseCommands() {
    ULOG(LOGLEVEL_INFO, "Parsing");
    m_desc.add_options()
        ("help,h", "show syntax")
        ("version,v", "display updater version")
        ("shutdown,s", "shutdown updater daemon")
        ("daemon,d", "run updater as daemon")
        ("pidfile,p", po::value<std::string>(&m_pidfile), "create pid file with this name (disabled)")
        ("logfile,l", po::value<std::string>(&m_logfile), "create logfile file with this name (disabled)")
        ("configure,c", "configure agent after installation - prompts for API key at console if missing authentication")
        ("user,u", po::value<std::string>(&m_username), "user name for configuration")
        ("datacenter,t", po::value<std::string>(&m_datacenter), "data center for configuration")
        ("flavor,f", po::value<std::string>(&m_flavor), "flavor for configuration (quellhost, dedicated, etc.)")
        ("apihost,a", po::value<std::string>(&m_apihost), "API host for configuration")
        ("apikey,k", po::value<std::string>(&m_apikey), "API host for configuration - authentication")
        ("authtoken,x", po::value<std::string>(&m_authtoken), "API host for configuration - authentication");
    try {
      // store fills m_vm, and notify then copies values into the bound members. BlockCredentials
      // must follow notify, since AuthToken reads only m_authtoken.
      po::store(po::parse_command_line(m_argc, m_argv, m_desc), m_vm);
      po::notify(m_vm);
      BlockCredentials(ApiKey());
      BlockCredentials(AuthToken());
      DumpRawArgs();
      // configure, version, daemon and shutdown exclude each other in all six pairs. Version,
      // daemon and shutdown each also exclude every configuration value from user to authtoken.
      static const char* const conflicts[][2] = {
          {"configure", "version"}, {"configure", "daemon"}, {"configure", "shutdown"},
          {"version", "daemon"},    {"version", "shutdown"}, {"version", "user"},
          {"version", "datacenter"}, {"version", "flavor"},  {"version", "apihost"},
          {"version", "apikey"},    {"version", "authtoken"}, {"daemon", "shutdown"},
          {"daemon", "user"},       {"daemon", "datacenter"}, {"daemon", "flavor"},
          {"daemon", "apihost"},    {"daemon", "apikey"},    {"daemon", "authtoken"},
          {"shutdown", "user"},     {"shutdown", "datacenter"}, {"shutdown", "flavor"},
          {"shutdown", "apihost"},  {"shutdown", "apikey"},  {"shutdown", "authtoken"}};
      for (const auto& pair : conflicts) ConflictingOptions(m_vm, pair[0], pair[1]);
      // configure needs both user and datacenter; no authentication option is demanded here.
      OptionDependency(m_vm, "configure", "user");
      OptionDependency(m_vm, "configure", "datacenter");
    } catch (const std::exception& e) {
      m_error = e.what();
      ULOG(LOGLEVEL_ERR, "%s", e.what());
      return false;
    }
    ULOG(LOGLEVEL_DEBUG, "Done");
    return true;
  }

  bool m_success;
  int m_argc;
  // The caller's argument array, not copied. DumpRawArgs reads it, so it must outlive any call to
  // that method.
  char** m_argv;
  po::variables_map m_vm;
  po::options_description m_desc;
  std::string m_username;
  std::string m_datacenter;
  std::string m_flavor;
  std::string m_apihost;
  std::string m_apikey;
  std::string m_authtoken;
  // No accessor returns these two; only DumpCommands reads them.
  std::string m_pidfile;
  std::string m_logfile;
  std::string m_error;
};
