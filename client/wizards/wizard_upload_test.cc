#include "wizards/wizard_upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <string>

#include "core/activity.h"
#include "core/file_tree_testing.h"
#include "core/interrupted_child_testing.h"
#include "core/loopback_listener_testing.h"
#include "core/scoped_temp.h"
#include "local/sample_bottle_testing.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;

// Standard input answers the wizard's prompts: the first bottle, then the
// default at every question. False when the pipe cannot be set up.
bool answer_first_bottle_with_defaults() {
  int answers[2];
  if (pipe(answers) != 0) return false;
  const std::string typed = "1\n\n\n\n\n";
  if (write(answers[1], typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
    return false;
  close(answers[1]);
  return dup2(answers[0], STDIN_FILENO) >= 0;
}

// A signal while the bottle is packed: the partial archive is gone, the
// upload is never tried, the bottle is as it was and the process ends by
// the signal. The wizard runs in a child that sends itself the signal once
// the packing has written its first bytes, so the signal lands mid-packing
// on any machine.
class WizardUploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::setlocale(LC_CTYPE, "C.UTF-8"); }

  TempDir dir{"wizard-upload-test-"};
  fs::path local = dir.path() / "local";
  fs::path temp = dir.path() / "tmp";
};

class WizardUploadPacking : public WizardUploadTest, public ::testing::WithParamInterface<int> {};

TEST_P(WizardUploadPacking, InterruptedLeavesNothingAndUploadsNothing) {
  const int signal_number = GetParam();
  fs::create_directories(temp);
  fs::create_directories(local);
  testing::make_sample_bottle(local, "Game-Dir");
  const auto before = testing::tree_contents(local);
  const std::string url = testing::refused_url();

  testing::SignalAtStage signal_at("Creating backup for ", signal_number);
  const testing::ChildEnd end = testing::run_interrupted_child(dir.path() / "output", temp, [&] {
    if (!answer_first_bottle_with_defaults()) return 125;
    set_activity_display([&](const Activity& activity) {
      if (activity.done > 0) signal_at(activity.stage);
    });
    return wizard_upload(url, local);
  });

  EXPECT_TRUE(end.killed_by(signal_number)) << end.describe();
  // The packing was under way, and nothing came after it: no "Backup
  // created" line, no upload and so no connection error.
  const std::string last_line = "\nCreating backup for Game-Dir...\n";
  EXPECT_TRUE(end.output.size() >= last_line.size() &&
              end.output.compare(end.output.size() - last_line.size(), last_line.size(),
                                 last_line) == 0)
      << end.output;
  EXPECT_TRUE(testing::names_in(temp).empty());
  EXPECT_EQ(testing::tree_contents(local), before);
}

INSTANTIATE_TEST_SUITE_P(, WizardUploadPacking, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A file rewritten while it is packed ends the wizard before the upload,
// naming the file, with no archive left. The child's own packing report
// after the first piece of game.exe (packed after bottle.yml and data.pak)
// makes the change, so it lands between the file's header and the check
// after its last byte.
TEST_F(WizardUploadTest, FileChangedWhilePackedUploadsNothing) {
  fs::create_directories(temp);
  fs::create_directories(local);
  const fs::path bottle = testing::make_sample_bottle(local, "Game-Dir");
  const fs::path game = bottle / "drive_c" / "Program Files" / "Game";
  const fs::path exe = game / "game.exe";
  const std::uint64_t packed_before = fs::file_size(bottle / "bottle.yml") + fs::file_size(game / "data.pak");
  const std::string url = testing::refused_url();

  const testing::ChildEnd end = testing::run_interrupted_child(dir.path() / "output", temp, [&] {
    if (!answer_first_bottle_with_defaults()) return 125;
    bool changed = false;
    set_activity_display([&](const Activity& activity) {
      if (activity.done > packed_before && !changed) {
        changed = true;
        std::fstream rewrite(exe, std::ios::in | std::ios::out | std::ios::binary);
        rewrite << "written while packed";
      }
    });
    return wizard_upload(url, local);
  });

  EXPECT_TRUE(end.exited_with(122)) << end.describe();  // the child's mark of a failure
  const std::string last_lines = "\nCreating backup for Game-Dir...\ncannot read '" + exe.string() +
                                 "': the file changed while it was packed\n";
  EXPECT_TRUE(end.output.ends_with(last_lines)) << end.output;
  EXPECT_TRUE(testing::names_in(temp).empty());
}

}  // namespace
}  // namespace vorlen
