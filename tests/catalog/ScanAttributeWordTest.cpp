// The scan's two whole-word tests, on attribute words that no Linux folder
// yields, through a listing that the test writes itself.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <new>

#include "ReleaseFixture.h"
#include "catalog/CommonUnit.h"

namespace zv {
namespace {

// Serves folder listings from a table keyed by the full path with slashes, and records which
// folders were asked for, so a test can check where the scan went.
class TListingTable final : public TFolderSource {
 public:
  void Add(const std::string& folder, const std::string& name, int32_t attr, int64_t size = 0) {
    TFolderEntry entry{name, {}};
    entry.Facts.Attr = attr;
    entry.Facts.Size = size;
    Folders[folder].push_back(entry);
  }
  std::optional<std::vector<TFolderEntry>> List(const std::string& folder) const override {
    // Thrown before the lock and the record, so the failing folder never appears in Listed.
    if (folder == FailingFolder) throw std::bad_alloc();
    // A scan with several threads may list folders at the same time, and this const method writes
    // to Listed.
    std::lock_guard guard(ListedLock);
    Listed.push_back(folder);
    const auto found = Folders.find(folder);
    // An unknown folder gives no listing, which differs from an empty one.
    if (found == Folders.end()) return std::nullopt;
    return found->second;
  }
  std::string FailingFolder;
  mutable std::mutex ListedLock;
  mutable std::vector<std::string> Listed;  // guarded by ListedLock

 private:
  std::map<std::string, std::vector<TFolderEntry>> Folders;
};

// Words sharing a bit must not be treated alike: 16 is descended into, but 17, 48 and 1040 are
// listed as entries; 2 is passed over, but 6, 18 and 34 are listed.
TEST(ScanAttributeWord, WholeWordTestsDecideWhatIsListed) {
  enum TOutcome { PassedOver, DescendedInto, Listed };
  struct Case {
    int32_t Word;
    TOutcome Outcome;
  };
  // In the order of their names ("w-0001", "w00000", ...), which is the list order.
  const Case cases[] = {
      {-1, Listed}, {0, PassedOver}, {2, PassedOver}, {6, Listed},    {16, DescendedInto},
      {17, Listed}, {18, Listed},    {32, Listed},    {33, Listed},   {34, Listed},
      {48, Listed}, {128, Listed},   {1040, Listed},  {2064, Listed}, {8208, Listed},
  };
  TListingTable listing;
  std::string expected = "1,2.0.0.5\r\n";
  std::vector<std::string> descended{"R"};
  for (const Case& c : cases) {
    char name[16];
    // The width counts the sign, so -1 gives "w-0001", which sorts before the digits.
    std::snprintf(name, sizeof name, "w%05d", c.Word);
    listing.Add("R", name, c.Word);  // folders come with size 0, as a listing gives them
    // Every name gets an inner file, even those that are no folder, so a wrong descent would show
    // in the text.
    listing.Add(std::string("R/") + name, "inner.txt", 32, 3);
    if (c.Outcome == Listed) expected += std::string(name) + "|0||" + std::to_string(c.Word);
    if (c.Outcome == DescendedInto) {
      expected += std::string(name) + "\\inner.txt|3||32";
      descended.push_back(std::string("R/") + name);
    }
    if (c.Outcome != PassedOver) expected += "\r\n";
  }
  EXPECT_EQ(test::Readable(test::ListText("R", {.Source = &listing})), test::Readable(expected));
  // Exactly the root and the folder of word 16 may have been asked for.
  EXPECT_EQ(listing.Listed, descended);
}

TEST(ScanAttributeWord, SizeIsTheLowWordSigned) {
  TListingTable listing;
  // Sizes wrap at 2^32: 3000000000 - 4294967296 = -1294967296, and 4294967301 leaves 5. The last
  // two sit on either side of the sign change at 2^31.
  listing.Add("R", "a", 32, 3'000'000'000);
  listing.Add("R", "b", 32, 4'294'967'301);
  listing.Add("R", "c", 32, 2'147'483'648);
  listing.Add("R", "d", 32, 2'147'483'647);
  EXPECT_EQ(test::ListText("R", {.Source = &listing}),
            "1,2.0.0.5\r\na|-1294967296||32\r\nb|5||32\r\nc|-2147483648||32\r\n"
            "d|2147483647||32\r\n");
}

TEST(ScanAttributeWord, ErrorOtherThanOnOneFileEndsTheScan) {
  TListingTable listing;
  for (const char* folder : {"a", "b", "c"}) {
    listing.Add("R", folder, faDirectory);
    listing.Add(std::string("R/") + folder, "deep", faDirectory);
    listing.Add(std::string("R/") + folder + "/deep", "f.txt", 32, 1);
  }
  // The failure comes two levels below the root, between branches that list well, so it has to
  // travel up from the depth of the scan.
  listing.FailingFolder = "R/b/deep";
  std::vector<std::string> lines;
  for (unsigned threads : {1u, 3u}) {
    EXPECT_THROW(ScanReleaseFolder("R", "R", lines, {.Source = &listing, .Threads = threads}),
                 std::bad_alloc);
  }
  // Both scans shared this vector, so a partial result from either would show here.
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace zv
