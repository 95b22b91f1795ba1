#include "core/space_budget.h"

#include <string>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/free_space_testing.h"

namespace vorlen {
namespace {

constexpr std::uint64_t MB = 1048576;

// A 64 MiB file system (a reserve of 2 MiB) whose free space shrinks by
// what the budget let through, as the writes land.
std::uint64_t written = 0;
std::uint64_t free_at_start = 0;
int looks = 0;

std::optional<Room> shrinking(const std::filesystem::path&) {
  ++looks;
  return Room{free_at_start - written, 64 * MB};
}

class SpaceBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    written = 0;
    looks = 0;
    free_at_start = 10 * MB;
  }
  // Writes pieces of `piece` bytes until the budget refuses one; returns
  // the refusal.
  std::string write_until_refused(SpaceBudget& budget, std::uint64_t piece) {
    try {
      for (;;) {
        const SpaceBudget::Pending pending = budget.spend(piece);
        written += piece;  // landed: the free space shows it
      }
    } catch (const Failure& failure) {
      return failure.what();
    }
  }
  testing::PosedFreeSpace posed{shrinking};
};

TEST_F(SpaceBudgetTest, StopsWhereTheReserveBegins) {
  SpaceBudget budget("/data", "the download", SpaceRemedy::set_tmpdir);
  EXPECT_EQ(write_until_refused(budget, 64 * 1024),
            "not enough space in /data for the download: 8.1 MB needed, 10.0 MB free, of which "
            "2.0 MB stays free for other programs; set TMPDIR to a directory with more room");
  EXPECT_EQ(written, 8 * MB);
  // Looked at once at the start and once where the room ran out, not per piece.
  EXPECT_LE(looks, 3);
}

TEST_F(SpaceBudgetTest, ADiskAlreadyInsideItsReserveTakesNothing) {
  free_at_start = MB;
  SpaceBudget budget("/data", "the archive", SpaceRemedy::none, 40 * MB);
  EXPECT_EQ(write_until_refused(budget, 64 * 1024),
            "not enough space in /data for the archive: 40.0 MB needed, 1.0 MB free");
  EXPECT_EQ(written, 0u);
}

TEST_F(SpaceBudgetTest, StartingOverGivesBackWhatWasWritten) {
  SpaceBudget budget("/data", "the download", SpaceRemedy::none);
  { const SpaceBudget::Pending pending = budget.spend(6 * MB); }
  written = 0;  // the file was truncated
  budget.reset();
  EXPECT_NO_THROW({ const SpaceBudget::Pending pending = budget.spend(6 * MB); });
}

// Writers side by side: bytes another writer has counted but not yet
// written are not in the free space a look sees, and still take room.
TEST_F(SpaceBudgetTest, BytesStillBeingWrittenTakeRoomToo) {
  SpaceBudget budget("/data", "the extracted archive", SpaceRemedy::none);
  const SpaceBudget::Pending first = budget.spend(5 * MB);  // 8 MB usable
  std::string refusal;
  try {
    const SpaceBudget::Pending second = budget.spend(4 * MB);
  } catch (const Failure& failure) {
    refusal = failure.what();
  }
  EXPECT_EQ(refusal,
            "not enough space in /data for the extracted archive: 9.0 MB needed, 10.0 MB free, "
            "of which 2.0 MB stays free for other programs");
  // Once the first has landed, the look sees it, and 3 MB are left.
  EXPECT_NO_THROW({ const SpaceBudget::Pending third = budget.spend(3 * MB); });
}

std::optional<Room> unknown(const std::filesystem::path&) { return std::nullopt; }

TEST(SpaceBudgetUnknown, AFileSystemThatTellsNothingIsNotStopped) {
  testing::PosedFreeSpace posed{unknown};
  SpaceBudget budget("/data", "the download", SpaceRemedy::none);
  EXPECT_NO_THROW({ const SpaceBudget::Pending pending = budget.spend(std::uint64_t{1} << 40); });
}

}  // namespace
}  // namespace vorlen
