#include "platform/linux/configuration/configuration.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <sstream>

#include "base/file_access.h"
#include "formats/toml.h"
#include "testing/linux_test_support.h"

namespace tarnel {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

std::vector<std::string> texts(const Configuration& configuration) {
  std::vector<std::string> result;
  for (const auto& problem : configuration.problems) result.push_back(problem.text);
  return result;
}

TEST(Configuration, WithoutFilesTheDefaultsHold) {
  const TemporaryFolder folder;
  const Configuration configuration = loadConfiguration(folder.path("none"));
  EXPECT_THAT(texts(configuration), IsEmpty());
  EXPECT_FALSE(configuration.logLevel);
  EXPECT_FALSE(configuration.country);
  EXPECT_FALSE(configuration.filterHeldEvents);
  EXPECT_EQ(configuration.limits.connections, 1024U);
  EXPECT_EQ(configuration.limits.connectionsPerUser, 64U);
  EXPECT_EQ(configuration.limits.idleExit.count(), 0);
  EXPECT_EQ(configuration.limits.maxUploadBytes, 33554432U);
  EXPECT_EQ(configuration.http.connectTimeout.count(), 30);
  EXPECT_EQ(configuration.http.noProgress.count(), 60);
  EXPECT_EQ(configuration.http.maxAnswerBytes, 8388608U);
  EXPECT_EQ(configuration.http.maxQueuedBytes, 67108864U);
  EXPECT_EQ(configuration.http.connectionsPerHost, 6U);
  EXPECT_EQ(configuration.http.connections, 32U);
  EXPECT_EQ(configuration.bundleRoot, "");
}

TEST(Configuration, EveryKeyIsTaken) {
  const TemporaryFolder folder;
  folder.write("tarneld.toml", R"([log]
level = "debug"
[locale]
country = "DE"
[privacy]
filter_held_events = true
[bundles]
root = "/srv/tarnel"
[limits]
connections = 10
connections_per_user = 5
idle_exit_seconds = 60
max_upload_bytes = 2048
[http]
connect_timeout_seconds = 3
no_progress_seconds = 4
max_answer_bytes = 5000
max_queued_bytes = 6000
connections_per_host = 7
connections = 8
)");
  const Configuration configuration = loadConfiguration(folder.path());
  EXPECT_THAT(texts(configuration), IsEmpty());
  EXPECT_EQ(configuration.logLevel, LogLevel::debug);
  EXPECT_EQ(configuration.country, "DE");
  EXPECT_TRUE(configuration.filterHeldEvents);
  EXPECT_EQ(configuration.limits.connections, 10U);
  EXPECT_EQ(configuration.limits.connectionsPerUser, 5U);
  EXPECT_EQ(configuration.limits.idleExit.count(), 60);
  EXPECT_EQ(configuration.limits.maxUploadBytes, 2048U);
  EXPECT_EQ(configuration.http.connectTimeout.count(), 3);
  EXPECT_EQ(configuration.http.noProgress.count(), 4);
  EXPECT_EQ(configuration.http.maxAnswerBytes, 5000U);
  EXPECT_EQ(configuration.http.maxQueuedBytes, 6000U);
  EXPECT_EQ(configuration.http.connectionsPerHost, 7U);
  EXPECT_EQ(configuration.http.connections, 8U);
  EXPECT_EQ(configuration.bundleRoot, "/srv/tarnel");
}

TEST(Configuration, LaterFilesWinKeyByKey) {
  const TemporaryFolder folder;
  folder.write("tarneld.toml", "[limits]\nconnections = 1\nconnections_per_user = 1\n");
  folder.write("tarneld.d/20.toml", "[limits]\nconnections = 20\n");
  folder.write("tarneld.d/10.toml", "[limits]\nconnections = 10\nconnections_per_user = 10\n");
  const Configuration configuration = loadConfiguration(folder.path());
  EXPECT_EQ(configuration.limits.connections, 20U);
  EXPECT_EQ(configuration.limits.connectionsPerUser, 10U);
}

TEST(Configuration, AnUploadFitsIntoHalfOfWhatMayBeQueued) {
  const TemporaryFolder folder;
  folder.write("tarneld.toml", "[limits]\nmax_upload_bytes = 3000\n[http]\nmax_queued_bytes = 6000\n");
  EXPECT_THAT(texts(loadConfiguration(folder.path())), ElementsAre());
  folder.write("tarneld.toml", "[limits]\nmax_upload_bytes = 3001\n[http]\nmax_queued_bytes = 6000\n");
  const Configuration configuration = loadConfiguration(folder.path());
  EXPECT_EQ(configuration.limits.maxUploadBytes, 3000U);
  EXPECT_THAT(texts(configuration),
              ElementsAre(folder.path() +
                          ": limits.max_upload_bytes is 3001, but must not be more than half of "
                          "http.max_queued_bytes: 3000 is used; raise http.max_queued_bytes to 6002"));
}

TEST(Configuration, TheLargestUploadIsWhatCanBeCompressedInOnePiece) {
  const TemporaryFolder folder;
  folder.write("tarneld.toml",
               "[limits]\nmax_upload_bytes = 4294967295\n[http]\nmax_queued_bytes = 8589934590\n");
  const Configuration configuration = loadConfiguration(folder.path());
  EXPECT_THAT(texts(configuration), ElementsAre());
  EXPECT_EQ(configuration.limits.maxUploadBytes, 4294967295U);
}

TEST(Configuration, UnknownKeysAreNamedWithFileAndLine) {
  const TemporaryFolder folder;
  folder.write("tarneld.toml", "\n[limits]\nconections = 1\n[other]\nx = 1\n");
  const Configuration configuration = loadConfiguration(folder.path());
  const std::string file = folder.path("tarneld.toml");
  EXPECT_THAT(
      texts(configuration),
      ElementsAre(file + ":3: unknown key limits.conections; it is ignored, tarneld.conf(5) lists the keys",
                  file + ":4: unknown key other; it is ignored, tarneld.conf(5) lists the keys"));
  EXPECT_EQ(configuration.problems[0].level, LogLevel::warning);
}

TEST(Configuration, TheRootOfBundlesIsAPlainPathOrEmpty) {
  const TemporaryFolder folder;
  for (const char* good : {"", "/a", "/a/b.c/..d"}) {
    folder.write("tarneld.toml", std::string("[bundles]\nroot = \"") + good + "\"\n");
    const Configuration configuration = loadConfiguration(folder.path());
    EXPECT_THAT(texts(configuration), IsEmpty()) << good;
    EXPECT_EQ(configuration.bundleRoot, good);
  }
  for (const char* bad :
       {"\"/\"", "\"a/b\"", "\"/a/\"", "\"/a//b\"", "\"/a/./b\"", "\"/a/../b\"", "\"/a\\u0000b\"", "5"}) {
    folder.write("tarneld.toml", std::string("[bundles]\nroot = ") + bad + "\n");
    const Configuration configuration = loadConfiguration(folder.path());
    EXPECT_THAT(texts(configuration),
                ElementsAre(folder.path("tarneld.toml") +
                            ":2: bundles.root must be an absolute path without \".\", \"..\" and superfluous "
                            "slashes, or the empty text; the default stays"))
        << bad;
    EXPECT_EQ(configuration.bundleRoot, "");
  }
}

TEST(Configuration, BadValuesAreNamedWithWhatWasExpectedAndTheDefaultStays) {
  const TemporaryFolder folder;
  const struct {
    const char* text;
    const char* said;
  } cases[] = {
      {"limits.connections = 0", "limits.connections must be an integer from 1 to 1000000"},
      {"limits.connections = 1000001", "limits.connections must be an integer from 1 to 1000000"},
      {"limits.connections = \"9\"", "limits.connections must be an integer from 1 to 1000000"},
      {"limits.connections = 1.5", "limits.connections must be an integer from 1 to 1000000"},
      {"limits.connections_per_user = true",
       "limits.connections_per_user must be an integer from 1 to 1000000"},
      {"limits.idle_exit_seconds = -1",
       "limits.idle_exit_seconds must be an integer from 0 to 86400 (seconds; 0 switches it off)"},
      {"limits.max_upload_bytes = 1023",
       "limits.max_upload_bytes must be an integer from 1024 to 4294967295 (bytes)"},
      {"limits.max_upload_bytes = 4294967296",
       "limits.max_upload_bytes must be an integer from 1024 to 4294967295 (bytes)"},
      {"http.connect_timeout_seconds = 0",
       "http.connect_timeout_seconds must be an integer from 1 to 3600 (seconds)"},
      {"http.no_progress_seconds = 3601",
       "http.no_progress_seconds must be an integer from 1 to 3600 (seconds)"},
      {"http.max_answer_bytes = []",
       "http.max_answer_bytes must be an integer from 1024 to 1099511627776 (bytes)"},
      {"http.connections_per_host = {}", "http.connections_per_host must be an integer from 1 to 1000000"},
      {"log.level = \"loud\"",
       "log.level must be \"error\", \"warning\", \"information\" or \"debug\" (or 3, 4, 6, 7)"},
      {"log.level = 5",
       "log.level must be \"error\", \"warning\", \"information\" or \"debug\" (or 3, 4, 6, 7)"},
      {"locale.country = \"de\"",
       "locale.country must be an ISO 3166 country code of two capital letters, such as \"DE\""},
      {"privacy.filter_held_events = 1", "privacy.filter_held_events must be true or false"},
      {"privacy.filter_held_events = \"true\"", "privacy.filter_held_events must be true or false"},
      {"locale.country = 1",
       "locale.country must be an ISO 3166 country code of two capital letters, such as \"DE\""},
      {"log = 1", "log must be a section with this name in brackets"},
  };
  for (const auto& one : cases) {
    folder.write("tarneld.toml", std::string("\n") + one.text + "\n");
    const Configuration configuration = loadConfiguration(folder.path());
    EXPECT_THAT(texts(configuration),
                ElementsAre(folder.path("tarneld.toml") + ":2: " + one.said + "; the default stays"));
    EXPECT_EQ(configuration.limits.connections, 1024U);
    EXPECT_FALSE(configuration.logLevel);
  }
}

TEST(Configuration, ASyntaxErrorLosesThatFileOnly) {
  const TemporaryFolder folder;
  folder.write("tarneld.toml", "[limits]\nconnections = 1\n");
  folder.write("tarneld.d/10.toml", "[limits]\nconnections = 10\nbroken\n");
  folder.write("tarneld.d/20.toml", "[limits]\nconnections_per_user = 20\n");
  const Configuration configuration = loadConfiguration(folder.path());
  EXPECT_EQ(configuration.limits.connections, 1U);
  EXPECT_EQ(configuration.limits.connectionsPerUser, 20U);
  ASSERT_EQ(configuration.problems.size(), 1U);
  EXPECT_EQ(configuration.problems[0].level, LogLevel::error);
  EXPECT_THAT(configuration.problems[0].text, StartsWith(folder.path("tarneld.d/10.toml") + ":3: "));
  EXPECT_TRUE(
      configuration.problems[0].text.ends_with("; nothing of this file is used until that is mended"));
}

TEST(Configuration, AFileThatOthersCanWriteIsNotUsed) {
  const TemporaryFolder folder;
  folder.write("tarneld.toml", "[limits]\nconnections = 1\n");
  ASSERT_EQ(::chmod(folder.path("tarneld.toml").c_str(), 0666), 0);
  const Configuration configuration = loadConfiguration(folder.path());
  EXPECT_EQ(configuration.limits.connections, 1024U);
  EXPECT_THAT(texts(configuration),
              ElementsAre(StartsWith(folder.path("tarneld.toml") + ": is not used, because")));
}

// The lines of the shipped file's keys, without the mark that makes them comments.
std::string shippedKeys() {
  std::istringstream lines(readFile(TARNEL_PACKAGING "/configuration/tarneld.toml")->text);
  std::string keys;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# ") && line.find(" = ") != std::string::npos) line.erase(0, 2);
    keys += line + "\n";
  }
  return keys;
}

TEST(Configuration, TheShippedFileShowsEveryKeyWithItsDefault) {
  const TemporaryFolder folder;
  folder.write("tarneld.toml", shippedKeys());
  const Configuration shown = loadConfiguration(folder.path());
  const Configuration defaults = loadConfiguration(folder.path("none"));
  EXPECT_THAT(texts(shown), IsEmpty());
  EXPECT_EQ(shown.logLevel, LogLevel::information);
  EXPECT_EQ(shown.country, "DE");
  EXPECT_EQ(shown.filterHeldEvents, defaults.filterHeldEvents);
  EXPECT_EQ(shown.limits, defaults.limits);
  EXPECT_EQ(shown.http, defaults.http);
}

TEST(Configuration, TheManualNamesEveryKeyOfTheShippedFile) {
  const std::string manual = readFile(TARNEL_PACKAGING "/man/tarneld.conf.5")->text;
  const auto document = parseToml(shippedKeys());
  ASSERT_TRUE(document);
  size_t keys = 0;
  for (const auto& [section, table] : document->entries) {
    EXPECT_NE(manual.find(".SS [" + section + "]\n"), std::string::npos) << section;
    for (const auto& [key, node] : table.entries) {
      EXPECT_NE(manual.find(".TP\n.B " + key + "\n"), std::string::npos) << key;
      ++keys;
    }
  }
  EXPECT_EQ(keys, 14U);
}

TEST(Configuration, TrustedCertificatesAreListedByName) {
  const TemporaryFolder folder;
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  folder.write("trust.d/b.pem", certificate);
  folder.write("trust.d/a.pem", certificate);
  folder.write("trust.d/key.pem", "-----BEGIN PRIVATE KEY-----\n");
  folder.write("trust.d/open.pem", certificate);
  folder.write("trust.d/readme.txt", certificate);
  ASSERT_EQ(::chmod(folder.path("trust.d/open.pem").c_str(), 0666), 0);
  const Configuration configuration = loadConfiguration(folder.path());
  EXPECT_THAT(configuration.trustFiles,
              ElementsAre(folder.path("trust.d/a.pem"), folder.path("trust.d/b.pem")));
  EXPECT_THAT(
      texts(configuration),
      ElementsAre(
          folder.path("trust.d/key.pem") +
              ": holds no certificate in PEM form (a line -----BEGIN CERTIFICATE-----); it is not used",
          StartsWith(folder.path("trust.d/open.pem") + ": is not used, because")));
}

TEST(Configuration, LogLevelsHaveNamesAndNumbers) {
  EXPECT_EQ(logLevelFromText("error"), LogLevel::error);
  EXPECT_EQ(logLevelFromText("3"), LogLevel::error);
  EXPECT_EQ(logLevelFromText("warning"), LogLevel::warning);
  EXPECT_EQ(logLevelFromText("4"), LogLevel::warning);
  EXPECT_EQ(logLevelFromText("information"), LogLevel::information);
  EXPECT_EQ(logLevelFromText("6"), LogLevel::information);
  EXPECT_EQ(logLevelFromText("debug"), LogLevel::debug);
  EXPECT_EQ(logLevelFromText("7"), LogLevel::debug);
  for (const char* text : {"", "5", "info", "Debug", "66"}) EXPECT_FALSE(logLevelFromText(text)) << text;
}

}  // namespace
}  // namespace tarnel
