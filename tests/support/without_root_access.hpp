#pragma once
// Runs a test where file permissions hold for this process. Root (as CI
// runs) passes every permission check through its capabilities, so a test of
// what an unreadable or read-only path does would see nothing fail. The test
// then runs again in a child: this binary started anew with only that test
// selected and without the capabilities that override file permissions, so
// that the files it makes (owned by root) obey their mode bits as an
// ordinary user's do.
//
//   TEST(Walk, ReportsUnreadableDirectories) {
//     if (qavo::testing::rerun_without_root_access()) return;
//     ... the test itself ...
//   }

namespace qavo::testing {

// False when permissions already hold here: the caller goes on with the test.
// Otherwise runs the current test in the child described above, records a
// failure unless the child passed, and returns true: the caller returns.
bool rerun_without_root_access();

}  // namespace qavo::testing
