/*
 * Checks the ways a scenario comes about: from YAML text, from a file, from a list of generated
 * sizes, and for a single fault from comma-separated pairs. The parsers return a result that holds
 * either the value or an error with a text, and the tests look at both sides. Mistakes stand in
 * tables, one refusal to a row.
 */
#include "tools/mediasim/scenario.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mirt::mediasim {
namespace {

TEST(ScenarioTest, ReadsNamesStatsPushesAndFaults) {
  const auto scenario = ParseScenario(R"(
seed: 9
frozen: true
token: secret
latencyMs: 3
vhosts:
  - name: default
    apps:
      - escapedName: "a%2Fb%FF"
        stats: {totalBytesOut: 18446744073709551615, connectionsRange: [1, 3]}
        streams:
          - name: s
            stats: {connections: {webrtc: 2}}
        pushes:
          - {id: p, stream: s, tracks: [0, 2], state: error}
faults:
  - {prefix: /v1/stats/, kind: delay, delayMs: 20, count: 2}
  - {path: /v1/vhosts, kind: status, status: 503}
)");
  ASSERT_TRUE(scenario.ok()) << scenario.error().text();
  EXPECT_EQ(scenario->seed, 9u);
  EXPECT_TRUE(scenario->frozen);
  EXPECT_EQ(scenario->token, "secret");
  EXPECT_EQ(scenario->latency_ms, 3);
  const AppEntry& app = scenario->vhosts.at(0).apps.at(0);
  // escapedName is percent-decoded to raw bytes: %2F gives a slash and %FF a byte that is not
  // valid UTF-8.
  EXPECT_EQ(app.name, "a/b\xff");
  EXPECT_TRUE(app.stats.given);
  // This is 2^64 - 1, the largest unsigned 64-bit value; a signed or floating-point step in the
  // parser would change it.
  EXPECT_EQ(app.stats.total_bytes_out, 18446744073709551615u);
  EXPECT_EQ(app.stats.connections_range, (std::array<std::int64_t, 2>{1, 3}));
  // `given` tells a stated stats block from a missing one: the app has one, its vhost has none.
  EXPECT_FALSE(scenario->vhosts[0].stats.given);
  // The counters are reached by index; webrtc has place 7, the last of the eight protocols in name
  // order.
  EXPECT_EQ(app.streams.at(0).stats.connections->at(7), 2);
  EXPECT_EQ(app.pushes.at(0).tracks, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(app.pushes[0].state, "error");
  ASSERT_EQ(scenario->faults.size(), 2u);
  EXPECT_EQ(scenario->faults[0].kind, FaultKind::kDelay);
  EXPECT_EQ(scenario->faults[0].count, 2);
  EXPECT_EQ(scenario->faults[1].status, 503);
  // A rule that states no count keeps -1, unlike the first one with its 2.
  EXPECT_EQ(scenario->faults[1].count, -1);
}

TEST(ScenarioTest, RefusesMistakesWithTheirPlace) {
  // Where the expected text starts with "line", the place is fixed too, counted from 1: appz
  // stands on the third line of its text.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"vhosts:\n  - name: a\n    appz: []\n", "line 3: unknown key \"appz\""},
      {"vhosts:\n  - apps: []\n", "line 2: missing name"},
      {"faults:\n  - {path: /x, kind: explode}\n", "unknown fault kind \"explode\""},
      {"faults:\n  - {kind: empty}\n", "a fault needs a path or a prefix"},
      {"vhosts:\n  - name: a\n    stats: {connectionsRange: [5, 1]}\n", "0 <= min <= max"},
      {"latencyMs: -5\n", "line 1: latencyMs must be within 0..3600000"},
      {"faults:\n  - {path: /x, kind: delay, delayMs: soon}\n",
       "delayMs: not a valid value \"soon\""},
      {"faults:\n  - {path: /x, kind: list}\n", "a list fault needs entries"},
      {"faults:\n  - {path: /x, kind: list, entries: -1}\n", "entries must be within 0.."},
      {"faults:\n  - {path: /x, kind: list, entries: 1, entry: {}}\n", "entry: the JSON text"},
      {"faults:\n  - {path: /x, kind: number}\n", "a number fault needs bytes"},
      {"faults:\n  - {path: /x, kind: number, bytes: 0}\n", "bytes must be within 1.."},
      {"vhosts: [\n", ""},  // yaml-cpp's own syntax error
  };
  for (const auto& c : cases) {
    const auto scenario = ParseScenario(c.text);
    ASSERT_FALSE(scenario.ok()) << c.text;
    // The expected text only has to occur somewhere in the message, so a row can give just the
    // part that matters.
    EXPECT_NE(scenario.error().text().find(c.error), std::string::npos) << scenario.error().text();
  }
}

TEST(ScenarioTest, BundledScenariosLoad) {
  const std::string dir = std::string(MEDIASIM_SCENARIOS) + "/";
  for (const char* name : {"demo.yaml", "test.yaml"}) {
    const auto scenario = LoadScenario(dir + name);
    ASSERT_TRUE(scenario.ok()) << scenario.error().text();
    EXPECT_FALSE(scenario->vhosts.empty());
  }
  const auto missing = LoadScenario(dir + "missing.yaml");
  ASSERT_FALSE(missing.ok());
  // The whole message is compared here: the full path comes before the reason.
  EXPECT_EQ(missing.error().text(), "scenario " + dir + "missing.yaml: cannot open");
}

TEST(GenerateScenarioTest, BuildsTheRequestedShape) {
  // The sizes are vhosts, apps per vhost, streams per app and pushes per app; 7 is the seed. Names
  // count from 1 and indices from 0, so vhosts[1].apps.at(2) is app-3 of vhost-2.
  const Scenario scenario = GenerateScenario({2, 3, 4, 5}, 7);
  ASSERT_EQ(scenario.vhosts.size(), 2u);
  EXPECT_EQ(scenario.vhosts[1].name, "vhost-2");
  const AppEntry& app = scenario.vhosts[1].apps.at(2);
  EXPECT_EQ(app.name, "app-3");
  ASSERT_EQ(app.streams.size(), 4u);
  EXPECT_EQ(app.streams[3].name, "stream-4");
  ASSERT_EQ(app.pushes.size(), 5u);
  EXPECT_EQ(app.pushes[4].id, "push-5");
  // With four streams the fifth push wraps round: index 4 modulo 4 is 0, hence stream-1.
  EXPECT_EQ(app.pushes[4].stream, "stream-1");  // pushes cycle over the streams
  EXPECT_NE(app.pushes[0].state, app.pushes[1].state);
  // The same seed gives the same figures.
  EXPECT_EQ(
      GenerateScenario({2, 3, 4, 5}, 7).vhosts[1].apps[2].streams[3].stats.bytes_in_per_second,
      app.streams[3].stats.bytes_in_per_second);
}

TEST(ParseFaultRuleTest, TakesTheKeysOfAScenarioFault) {
  // The comma ends the prefix at /v1/vhosts/a and leaves "b/" as a pair without "=", the same
  // mistake as the bare "kind" below.
  const auto rule = ParseFaultRule("prefix=/v1/vhosts/a,b/,kind=status,status=504,count=1");
  EXPECT_FALSE(rule.ok());  // a comma cannot stand in a value
  const auto ok = ParseFaultRule("prefix=/v1/stats/,kind=status,status=504,count=1");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->prefix, "/v1/stats/");
  EXPECT_EQ(ok->status, 504);
  EXPECT_EQ(ok->count, 1);
  const auto list = ParseFaultRule("path=/v1/vhosts,kind=list,entries=5,entry={}");
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(list->entries, 5);
  EXPECT_EQ(list->entry, "{}");
  // A refusal is the wrong token's unless it names its status.
  EXPECT_EQ(ParseFaultRule("path=/x,kind=refuse")->status, 401);
  EXPECT_EQ(ParseFaultRule("path=/x,kind=refuse,status=403")->status, 403);
  for (const char* bad : {"", "kind", "path=/x,kind=melt", "path=/x,kind=delay,delayMs=soon"}) {
    EXPECT_FALSE(ParseFaultRule(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace mirt::mediasim
