/*
 * Checks that reloading the settings of a running exporter replaces them as a whole or not at all.
 * The tests rewrite one configuration file, call Reload and compare what Current hands out before
 * and after. The first covers failed and successful reloads with their log entries, the second has
 * threads reading while the main thread reloads.
 */
#include "exporter/live_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace mirt::exporter {
namespace {

class LiveSettingsTest : public ::testing::Test {
 protected:
  LiveSettingsTest() {
    log::Options options = log::StartupOptions();
    options.outputs.clear();
    options.outputs.push_back(test_support::RecordTo(record_));
    logger_ = log::Logger(std::move(options));
  }

  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // reload reads it.
  void WriteConfig(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }

  Settings Load() {
    std::variant<Settings, SettingsFailure> loaded = LoadSettings(path_, {}, logger_);
    EXPECT_TRUE(std::holds_alternative<Settings>(loaded));
    return std::move(std::get<Settings>(loaded));
  }

  // The last argument is the time of the reload. The tests start with 1, so success_seconds tells
  // which of the two succeeded last.
  bool Reload(LiveSettings& live) { return live.Reload(path_, {}, logger_, 2); }

  // Stands before logger_, which writes into it, so that it is destroyed after it.
  test_support::SinkRecord record_;
  log::Logger logger_;
  test_support::TempDir temp_{"live_settings"};
  const std::string path_ = temp_.path() + "/config.toml";
  const http_server::Handler router_ = [](const http_server::Request&,
                                          http_server::ResponseWriter&) {};
};

TEST_F(LiveSettingsTest, AFailedReloadChangesNothingButTheOutcome) {
  WriteConfig("listen = ':1'\n[api]\nurl = 'http://first'\n");
  LiveSettings live(Load(), router_, 1);
  const std::shared_ptr<const ServedSettings> first = live.Current();
  // Drops what the first load may have logged, as the loop counts the lines of each reload alone.
  record_.text.clear();

  for (const char* broken : {"listen = [", "[api]\nconcurrency = 0\n", "[log]\nencoding = 'x'\n",
                             "[api]\nurl = 'http://x'\n[web]\nconfig_file = 'missing.yml'\n"}) {
    SCOPED_TRACE(broken);
    WriteConfig(broken);
    EXPECT_FALSE(Reload(live));
    // Compares pointers: the very same snapshot must stay, not an equal copy.
    EXPECT_EQ(live.Current(), first);
    EXPECT_FALSE(live.LastReload().successful);
    EXPECT_EQ(live.LastReload().success_seconds, 1);
    ASSERT_EQ(record_.Lines().size(), 1u) << record_.text;
    EXPECT_NE(record_.text.find(R"("level":"error")"), std::string::npos) << record_.text;
    record_.text.clear();
  }

  // The listen address stays; the rest is the new file's.
  WriteConfig("listen = ':2'\n[api]\nurl = 'http://second'\n");
  EXPECT_TRUE(Reload(live));
  EXPECT_EQ(live.Current()->settings.config.API.URL, "http://second");
  EXPECT_EQ(live.Current()->settings.config.Listen, ":1");
  EXPECT_TRUE(live.LastReload().successful);
  EXPECT_EQ(live.LastReload().success_seconds, 2);
  EXPECT_EQ(first->settings.config.API.URL, "http://first");  // still whole for its holders
}

TEST_F(LiveSettingsTest, ConcurrentReadersKeepTheSnapshotTheyTookAcrossReloads) {
  WriteConfig("[api]\nurl = 'http://0'\n");
  LiveSettings live(Load(), router_, 1);
  std::atomic<bool> done{false};
  std::atomic<int> changed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::shared_ptr<const ServedSettings> taken = live.Current();
        const std::string url = taken->settings.config.API.URL;
        // Gives a reload the chance to happen between the two readings of the same snapshot.
        std::this_thread::yield();
        if (taken->settings.config.API.URL != url) changed.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= 50; ++i) {
    WriteConfig("[api]\nurl = 'http://" + std::to_string(i) + "'\n");
    ASSERT_TRUE(Reload(live));
  }
  // Must come before the joins, as the readers loop until they see it.
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(changed.load(), 0);
  EXPECT_EQ(live.Current()->settings.config.API.URL, "http://50");
}

}  // namespace
}  // namespace mirt::exporter
