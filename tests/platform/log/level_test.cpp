/*
 * Checks the conversion between names and the enums for levels and for the forms of level, time
 * and caller. Level parsing reports an unknown name with an empty optional, while the form lookups
 * fall back to a default, so callers must handle only the first as a failure.
 */
#include "platform/log/level.h"

#include <gtest/gtest.h>

#include "platform/log/encoder.h"

namespace mirt::log {
namespace {

TEST(LevelTest, ParsesNamesInEitherCaseThenLowered) {
  // The empty name means info. Spaces are not trimmed and longer spellings are not accepted, so "
  // info" and "warning" give no level.
  const std::pair<std::string_view, std::optional<Level>> cases[] = {
      {"debug", Level::kDebug}, {"INFO", Level::kInfo},     {"Warn", Level::kWarn},
      {"eRRoR", Level::kError}, {"dpanic", Level::kDPanic}, {"PANIC", Level::kPanic},
      {"fatal", Level::kFatal}, {"", Level::kInfo},         {"verbose", std::nullopt},
      {" info", std::nullopt},  {"warning", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ParseLevel(name), want) << name;
  // Each level's names, as entries write them, read back as that level.
  for (const Level level : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError,
                            Level::kDPanic, Level::kPanic, Level::kFatal}) {
    EXPECT_EQ(ParseLevel(LevelName(level)), level) << LevelName(level);
    EXPECT_EQ(ParseLevel(LevelCapitalName(level)), level) << LevelCapitalName(level);
  }
}

TEST(LevelTest, FormNamesNeverFail) {
  EXPECT_EQ(LevelFormFromName("capitalColor"), LevelForm::kCapitalColor);
  // Form names are case-sensitive, unlike level names: "Capital" is not "capital" and falls back
  // to lowercase.
  EXPECT_EQ(LevelFormFromName("Capital"), LevelForm::kLowercase);
  EXPECT_EQ(TimeFormFromName("RFC3339Nano"), TimeForm::kRfc3339Nano);
  EXPECT_EQ(TimeFormFromName("ISO8601"), TimeForm::kIso8601);
  EXPECT_EQ(TimeFormFromName("whatever"), TimeForm::kEpoch);
  EXPECT_EQ(CallerFormFromName("full"), CallerForm::kFull);
  EXPECT_EQ(CallerFormFromName("short"), CallerForm::kShort);
}

}  // namespace
}  // namespace mirt::log
