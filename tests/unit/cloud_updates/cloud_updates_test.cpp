/*
 * Follows the update state through its life: a check stores a version, try_start_update lets one
 * run begin, the phase setters and download progress move it along, and set_phase_idle ends it.
 * Most expectations compare the whole snapshot as JSON text, so a change in any member, or in
 * their order, shows up.
 */
#include "cloud_updates/cloud_updates.h"

#include <gtest/gtest.h>

#include <memory>

namespace tovi::cloud_updates {
namespace {

// Only the version varies; the address and signature are fillers, as no test here downloads or
// verifies.
std::optional<framework::Update> update(const char* version) {
  return framework::Update(version, *url::Url::parse("https://r.example/p.sh"), "sig", nullptr);
}

// A failed snapshot is recorded as a failure and gives an empty string instead of being
// dereferenced.
std::string status(CloudUpdates& updates) {
  auto snapshot = updates.status_snapshot();
  EXPECT_TRUE(snapshot);
  return snapshot ? snapshot->to_json().dump() : std::string();
}

TEST(CloudUpdatesState, StartsEmptyAndWritesItsMembersInOrder) {
  CloudUpdates updates;
  EXPECT_EQ(status(updates), R"({"version":null,"phase":"idle","downloaded":0,"total":null})");
  ASSERT_TRUE(updates.record_check_result(update("1.0.12")));
  // Progress is counted in the idle phase too; it does not need a run.
  ASSERT_TRUE(updates.add_download_progress(7, 40));
  EXPECT_EQ(status(updates), R"({"version":"1.0.12","phase":"idle","downloaded":7,"total":40})");
}

TEST(CloudUpdatesState, TheRunGateOpensOnceFromIdleWithAVersion) {
  CloudUpdates updates;
  EXPECT_EQ(updates.try_start_update(), false);  // no version known
  ASSERT_TRUE(updates.record_check_result(update("1.0.12")));
  // Leaves 9 of 99 behind, so that the zero and null after the start prove that starting a run
  // resets the progress.
  ASSERT_TRUE(updates.add_download_progress(9, 99));
  EXPECT_EQ(updates.try_start_update(), true);
  EXPECT_EQ(status(updates), R"({"version":"1.0.12","phase":"confirming","downloaded":0,"total":null})");
  EXPECT_EQ(updates.try_start_update(), false);  // a run is under way
  // A check that found nothing closes the gate.
  ASSERT_TRUE(updates.set_phase_idle());
  ASSERT_TRUE(updates.record_check_result(std::nullopt));
  EXPECT_EQ(updates.try_start_update(), false);
}

TEST(CloudUpdatesState, HourlyResultsAreDroppedDuringARunButTheFreshCheckIsKept) {
  CloudUpdates updates;
  ASSERT_TRUE(updates.record_check_result(update("1.0.12")));
  ASSERT_EQ(updates.try_start_update(), true);
  // The call still reports success although 1.0.13 is dropped; only the snapshot shows that 1.0.12
  // stayed.
  ASSERT_TRUE(updates.record_check_result(update("1.0.13")));
  EXPECT_EQ(updates.status_snapshot()->version, "1.0.12");
  // This setter replaces the version even while the run is under way.
  ASSERT_TRUE(updates.set_latest_version(update("1.0.14")));
  EXPECT_EQ(updates.status_snapshot()->version, "1.0.14");
}

TEST(CloudUpdatesState, ProgressGrowsAndSurvivesTheReturnToIdle) {
  CloudUpdates updates;
  ASSERT_TRUE(updates.record_check_result(update("1.0.12")));
  ASSERT_EQ(updates.try_start_update(), true);
  ASSERT_TRUE(updates.set_phase_downloading());
  ASSERT_TRUE(updates.add_download_progress(100, std::nullopt));  // no Content-Length yet
  EXPECT_EQ(status(updates), R"({"version":"1.0.12","phase":"downloading","downloaded":100,"total":null})");
  // The first argument is an increment, not a position: 100 + 50 + 25 gives the 175 expected
  // below. The total is replaced only when one is given, so 1000 outlasts the following nullopt.
  ASSERT_TRUE(updates.add_download_progress(50, 1000));
  ASSERT_TRUE(updates.add_download_progress(25, std::nullopt));  // keeps the known total
  ASSERT_TRUE(updates.set_phase_restarting());
  EXPECT_EQ(status(updates), R"({"version":"1.0.12","phase":"restarting","downloaded":175,"total":1000})");
  ASSERT_TRUE(updates.set_phase_idle());
  EXPECT_EQ(status(updates), R"({"version":"1.0.12","phase":"idle","downloaded":175,"total":1000})");
  // Only the next run resets them.
  ASSERT_EQ(updates.try_start_update(), true);
  EXPECT_EQ(status(updates), R"({"version":"1.0.12","phase":"confirming","downloaded":0,"total":null})");
}

}  // namespace
}  // namespace tovi::cloud_updates
