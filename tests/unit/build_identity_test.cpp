// build_identity_test.cpp: the version, revision, build type and build time
// the binary reports, and the display form of a build timestamp.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "buildinfo.h"
#include "updater.h"

namespace {

// Reads the whole file as raw bytes through the stream buffer, so line endings and any byte values
// arrive unchanged.
std::string ReadFile(const std::string& _path) {
  std::ifstream in(_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BuildIdentity, TimestampIsShownAsMonthDayYearTime) {
  const struct {
    const char* timestamp;
    const char* shown;
  } cases[] = {
      {"2001-02-03 04:05:06 UTC", "Feb 03 2001 04:05:06"},
      {"2024-12-31 23:59:59 UTC", "Dec 31 2024 23:59:59"},
      {"1999-09-09 00:00:00 UTC", "Sep 09 1999 00:00:00"},
      {"2030-10-10 10:10:10 UTC", "Oct 10 2030 10:10:10"},
  };
  // Each case checks that the UTC suffix is dropped and the numeric month becomes its three-letter
  // name, with day and time kept two-digit: 2001-02-03 04:05:06 UTC becomes Feb 03 2001 04:05:06.
  for (const auto& entry : cases) EXPECT_EQ(entry.shown, ConvertTimestamp(entry.timestamp)) << entry.timestamp;
}

TEST(BuildIdentity, BuildTimeIsTheConvertedBuildTimestamp) {
  EXPECT_EQ(ConvertTimestamp(VAULTMERE_BUILD_TIME), GetCompileTimestamp());
  // "Mon 99 9999 99:99:99" with an English month name.
  const std::string shown = GetCompileTimestamp();
  // Three month letters plus the seventeen characters of the shape below make 20, and checking the
  // size first keeps the indexed loop inside the string.
  ASSERT_EQ(20u, shown.size()) << shown;
  const std::vector<std::string> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  EXPECT_NE(months.end(), std::find(months.begin(), months.end(), shown.substr(0, 3))) << shown;
  // Position i of the display lines up with position i-3 of the shape, because the month takes the
  // first three characters. A '9' in the shape accepts any digit, and every other shape character
  // must match exactly.
  for (size_t i = 3; i < shown.size(); ++i) {
    const char shape = std::string(" 99 9999 99:99:99")[i - 3];
    if (shape == '9')
      EXPECT_TRUE(shown[i] >= '0' && shown[i] <= '9') << shown;
    else
      EXPECT_EQ(shape, shown[i]) << shown;
  }
}

TEST(BuildIdentity, VersionRevisionAndTypeComeFromTheBuild) {
  EXPECT_EQ(VAULTMERE_VERSION, GetUpdaterVersion());
  // --version prints it as one word, and the self-update reads it back so.
  EXPECT_EQ(std::string::npos, GetUpdaterVersion().find_first_of(" \t/"));
  // A full revision id: 40 lowercase hex characters, as a SHA-1 commit id is written.
  EXPECT_EQ(40u, GetCommitHash().size());
  EXPECT_EQ(std::string::npos, GetCommitHash().find_first_not_of("0123456789abcdef")) << GetCommitHash();
  EXPECT_FALSE(GetCompileType().empty());
  EXPECT_EQ(VAULTMERE_BUILD_TYPE, GetCompileType());
}

// Only the conversion traces its call; the four identity getters write
// nothing, even at DEBUG.
TEST(BuildIdentity, OnlyTheConversionIsTraced) {
  // Finds the current level by probing at() upward from 0 until it turns false, so that level can
  // be restored after DEBUG is forced.
  int saved = 0;
  while (saved < Ulogger::LOGLEVEL_DEBUG && Ulogger::at(saved + 1)) ++saved;
  Ulogger::set(Ulogger::LOGLEVEL_DEBUG);
  const std::string log = Ulogger::logname();
  struct stat st;
  // The log's size before the getters run; a missing log counts as 0 bytes.
  const size_t start = stat(log.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  GetUpdaterVersion();
  GetCommitHash();
  GetCompileType();
  // This equals start only if none of the three getters appended anything.
  const size_t aftergetters = stat(log.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  ConvertTimestamp("2001-02-03 04:05:06 UTC");
  // The level is restored before the checks, so a failing check cannot leave DEBUG on for later
  // tests.
  Ulogger::set(saved);
  EXPECT_EQ(start, aftergetters);
  // Only the bytes written by the conversion are searched, so entry and exit lines left by earlier
  // calls cannot satisfy the checks.
  const std::string text = ReadFile(log).substr(aftergetters);
  EXPECT_NE(std::string::npos, text.find(" Entering ConvertTimestamp.\n")) << text;
  EXPECT_NE(std::string::npos, text.find(" Exiting ConvertTimestamp.\n")) << text;
}

}  // namespace
