// The local side of sync and verify: comparing, writing in place, planning.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "client/FolderSync.h"
#include "client/LocalTree.h"
#include "client/Progress.h"
#include "client/ReplacementFile.h"
#include "digest/MD5.h"
#include "digest/Md5Lanes.h"
#include "support/TempFolder.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts every direct entry, folders and links too, so a temporary file left behind shows up in
// the number.
size_t FilesIn(const fs::path& folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
}

TListEntry Entry(const std::string& path, const std::string& content, int32_t attr = 32) {
  return TListEntry{path, path, static_cast<int32_t>(content.size()), MD5Text(content), attr};
}

TEST(LocalTree, ComparesSizeAndDigest) {
  test::TTempFolder tmp;
  tmp.Write("copy/same.txt", "abc");
  tmp.Write("copy/other.txt", "abd");
  tmp.Write("copy/longer.txt", "abcd");
  tmp.Write("copy/sub/deep.txt", "abc");
  tmp.Write("copy/file", "abc");
  tmp.MakeFolder("copy/folder.txt");
  // The link leads to a file that would match, so the verdict Differs can only come from the link
  // itself.
  fs::create_symlink(tmp / "copy/same.txt", tmp / "copy/link.txt");
  const TLocalTree tree(tmp / "copy");
  // Each case is compared with size 3 and this digest. "abd" has the right size and fails by its
  // digest, while "abcd" is already too long.
  const std::string digest = MD5Text("abc");
  const std::pair<std::vector<std::string>, TLocalState> cases[] = {
      {{"same.txt"}, TLocalState::Same},
      {{"sub", "deep.txt"}, TLocalState::Same},
      {{"other.txt"}, TLocalState::Differs},
      {{"longer.txt"}, TLocalState::Differs},
      {{"folder.txt"}, TLocalState::Differs},
      {{"link.txt"}, TLocalState::Differs},  // a link is replaced, never followed
      {{"file", "below.txt"}, TLocalState::Differs},
      {{"missing.txt"}, TLocalState::Missing},
      {{"nowhere", "missing.txt"}, TLocalState::Missing},
  };
  for (const auto& [levels, state] : cases) {
    EXPECT_EQ(tree.Compare(levels, 3, digest), state) << levels.back();
  }
}

TEST(LocalTree, FoldersAreMadeButNeverThroughALink) {
  test::TTempFolder tmp;
  tmp.MakeFolder("copy");
  tmp.MakeFolder("outside");
  tmp.Write("copy/file", "");
  fs::create_directory_symlink(tmp / "outside", tmp / "copy/link");
  const TLocalTree tree(tmp / "copy");

  // The last level is the file's own name and is not created: of a, b and c.txt only the folders a
  // and a/b appear. A single level therefore gives the root of the tree.
  EXPECT_EQ(tree.MakeFolderFor({"a", "b", "c.txt"}), tmp.Path() / "copy/a/b");
  EXPECT_TRUE(fs::is_directory(tmp / "copy/a/b"));
  EXPECT_EQ(tree.MakeFolderFor({"top.txt"}), tmp.Path() / "copy");
  EXPECT_THAT(
      [&] {
        tree.MakeFolderFor({"link", "x.txt"});
      },
      testing::ThrowsMessage<std::runtime_error>(HasSubstr("is in the way")));
  EXPECT_THROW(tree.MakeFolderFor({"file", "x.txt"}), std::runtime_error);
  // Still empty, so the refused call made nothing behind the link before it threw.
  EXPECT_EQ(FilesIn(tmp / "outside"), 0u);

  std::vector<std::string> files = tree.NonFolders();
  // Directory iteration has no fixed order, so the names are sorted before they are compared. The
  // link to a folder counts as a non-folder here.
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("file", "link"));
  // A child comes before its parent, the order in which emptied folders can be removed one by one.
  EXPECT_THAT(tree.FoldersDeepestFirst(), ElementsAre("a/b", "a"));
}

TEST(ReplacementFile, TheFinalNameHoldsAWholeFileOrTheOldOne) {
  test::TTempFolder tmp;
  tmp.Write("dir/a.txt", "old");
  {
    TReplacementFile file(tmp / "dir", "a.txt");
    file.Write("new ");
    file.Write("content");
    EXPECT_EQ(ReadFile(tmp / "dir/a.txt"), "old");
    // Read through a second stream while the writer is still open, so the written bytes must have
    // reached the file before Commit.
    EXPECT_EQ(ReadFile(file.TemporaryPath()), "new content");
    // In the target's own folder the temporary file is on the same file system, which a rename
    // needs to put it in place in one step.
    EXPECT_EQ(file.TemporaryPath().parent_path(), tmp.Path() / "dir");
    file.Commit();
  }
  EXPECT_EQ(ReadFile(tmp / "dir/a.txt"), "new content");
  {
    // Dropped without a Commit: the final name keeps its content, and the count of 1 below shows
    // that the temporary file is gone as well.
    TReplacementFile dropped(tmp / "dir", "a.txt");
    dropped.Write("half");
  }
  EXPECT_EQ(ReadFile(tmp / "dir/a.txt"), "new content");
  EXPECT_EQ(FilesIn(tmp / "dir"), 1u);

  // A link at the final name is replaced, and what it points to is left alone.
  tmp.Write("target.txt", "kept");
  fs::create_symlink(tmp / "target.txt", tmp / "dir/link.txt");
  TReplacementFile overLink(tmp / "dir", "link.txt");
  overLink.Write("x");
  overLink.Commit();
  EXPECT_FALSE(fs::is_symlink(tmp / "dir/link.txt"));
  EXPECT_EQ(ReadFile(tmp / "target.txt"), "kept");

  EXPECT_THROW(TReplacementFile(tmp / "missing", "a.txt"), std::system_error);
}

TEST(FolderSync, PlanComparesRefusesSkipsAndFindsExtraFiles) {
  test::TTempFolder tmp;
  tmp.Write("copy/same.txt", "same");
  tmp.Write("copy/sub/changed.txt", "old");
  tmp.Write("copy/sub/extra.txt", "x");
  // The list names linkdir as an entry that cannot be fetched. What lies below it locally may
  // belong to the release, so it must not be reported as extra, or a sync that deletes would
  // remove it.
  tmp.Write("copy/linkdir/inside.txt", "the release's, never extra");
  tmp.Write("copy/old/gone.txt", "x");
  TFileList list;
  list.Entries = {
      Entry("same.txt", "same"),
      Entry("sub/changed.txt", "new!"),
      Entry("missing.txt", "12345"),
      Entry("../evil", "x"),
      TListEntry{"linkdir", "linkdir", 0, "", 1040},
      TListEntry{"fifo", "fifo", 0, "", 36},
  };
  const TLocalTree tree(tmp / "copy");
  const TSyncPlan plan = PlanSync(list, tree, true);
  ASSERT_EQ(plan.Entries.size(), 6u);
  const TPlanAction actions[] = {TPlanAction::UpToDate, TPlanAction::Fetch, TPlanAction::Fetch,
                                 TPlanAction::Refuse,   TPlanAction::Skip,  TPlanAction::Skip};
  for (size_t i = 0; i < plan.Entries.size(); ++i) {
    EXPECT_EQ(plan.Entries[i].Action, actions[i]) << plan.Entries[i].Entry->Path;
  }
  EXPECT_EQ(plan.Entries[1].State, TLocalState::Differs);
  EXPECT_EQ(plan.Entries[2].State, TLocalState::Missing);
  // 4 bytes of "new!" and 5 of "12345". The refused entry has a size of 1 but adds nothing, as it
  // will not be fetched.
  EXPECT_EQ(plan.FetchBytes, 9u);
  EXPECT_THAT(plan.Extra, ElementsAre("old/gone.txt", "sub/extra.txt"));
  // sub is kept because the listed sub/changed.txt lies in it; old holds nothing but an extra file
  // and is not named.
  EXPECT_THAT(plan.KeptFolders, ElementsAre("sub"));

  std::ostringstream report;
  const TVerifyCounts counts = ReportVerify(plan, report);
  EXPECT_EQ(report.str(),
            "differs sub/changed.txt\n"
            "missing missing.txt\n"
            "refused ../evil: it would lead outside the folder (a \"..\" level)\n"
            "skipped linkdir: a folder or a link to one\n"
            "skipped fifo: the server has no digest of it\n"
            "extra old/gone.txt\n"
            "extra sub/extra.txt\n");
  EXPECT_EQ(counts.Same, 1u);
  // One missing, one differing, one refused and two skipped entries make 5, which with the one
  // that is the same accounts for all six.
  EXPECT_EQ(counts.Missing + counts.Differing + counts.Refused + counts.Skipped, 5u);
  EXPECT_EQ(counts.Extra, 2u);
  EXPECT_TRUE(PlanSync(list, tree, false).Extra.empty());
}

// More local files than any path has lanes, of many sizes, digested together:
// each plan entry must get its own file's verdict, whatever the digest path.
TEST(FolderSync, PlanDigestsManyLocalFilesTogetherOnEveryPath) {
  test::TTempFolder tmp;
  TFileList list;
  std::vector<bool> changed;
  for (int i = 0; i < 100; ++i) {
    // The sizes run from 0 at i = 0 to just under 90,000 and do not simply grow: i = 83 gives
    // 89,557, and i = 84 wraps round to 1,728. Neighbours in the list thus need very different
    // amounts of work.
    std::string content(static_cast<size_t>(i * i * 13 % 90'000), char('a' + i % 26));
    const std::string name = "f" + std::to_string(i);
    // The entry must take its digest before the content is changed below, since the difference
    // between the two is what the plan has to find. "!" is never one of the letters used, so the
    // last byte really changes.
    list.Entries.push_back(Entry(name, content));
    changed.push_back(i % 3 == 1 && !content.empty());
    if (changed.back()) content.back() = '!';  // same size, other content
    tmp.Write("copy/" + name, content);
  }
  const TLocalTree tree(tmp / "copy");
  for (const TMd5Path path : {TMd5Path::Single, TMd5Path::Avx2, TMd5Path::Avx512}) {
    if (!Md5PathRuns(path)) {
      std::cout << "[  SKIPPED ] this processor cannot run the " << Md5PathName(path) << " path\n";
      continue;
    }
    ForceMd5Path(path);
    const TSyncPlan plan = PlanSync(list, tree, false);
    for (size_t i = 0; i < changed.size(); ++i) {
      EXPECT_EQ(plan.Entries[i].Action, changed[i] ? TPlanAction::Fetch : TPlanAction::UpToDate)
          << list.Entries[i].Path << " on " << Md5PathName(path);
    }
  }
  // Lifts the forced path, so that later tests are not tied to the last one tried here.
  ForceMd5Path(std::nullopt);
}

TEST(Progress, BarOnATerminalLinesElsewhereNothingForShortTransfers) {
  EXPECT_EQ(SizeText(0), "0 B");
  EXPECT_EQ(SizeText(1023), "1023 B");
  EXPECT_EQ(SizeText(1536), "1.5 KiB");
  EXPECT_EQ(SizeText(uint64_t{3} << 30), "3.0 GiB");
  // One third of 9 cells is 3 marks, and 33.3 is cut to 33%.
  EXPECT_EQ(ProgressBar(1, 3, 9, "a.txt"), "[###------] 33% 1 B of 3 B a.txt");
  // An empty transfer counts as complete, where 0 / 0 would have no value.
  EXPECT_EQ(ProgressBar(0, 0, 4, ""), "[####] 100% 0 B of 0 B");
  // More bytes than announced stay at 100% and a full bar. Of the 40-byte name the last 32 bytes
  // remain after the dots.
  EXPECT_EQ(ProgressBar(2048, 1024, 2, std::string(40, 'x')),
            "[##] 100% 2.0 KiB of 1.0 KiB ..." + std::string(32, 'x'));
  // In UTF-8 the name has 38 bytes, 7 up to and including the slash and 31 letters. Its last 32
  // bytes begin at the slash, so no part of a Chinese character is left over.
  EXPECT_EQ(ProgressBar(0, 1, 2, "程序/" + std::string(31, 'x')),
            "[--] 0% 0 B of 1 B .../" + std::string(31, 'x'));

  std::ostringstream shortOut;
  TProgress(shortOut, true, kLongTransfer - 1).Advance(kLongTransfer - 1, "a");
  EXPECT_EQ(shortOut.str(), "");

  std::ostringstream plain;
  {
    TProgress progress(plain, false, kLongTransfer * 10);
    // One byte past 20% prints the lines for both 10% and 20%, so a single call may cross several
    // steps. The next call ends one byte beyond the total and still prints nothing above 100%.
    progress.Advance(kLongTransfer * 2 + 1, "a");
    progress.Advance(kLongTransfer * 8, "b");
  }
  EXPECT_EQ(plain.str(),
            "progress: 10% of 40.0 MiB\nprogress: 20% of 40.0 MiB\nprogress: 30% of 40.0 MiB\n"
            "progress: 40% of 40.0 MiB\nprogress: 50% of 40.0 MiB\nprogress: 60% of 40.0 MiB\n"
            "progress: 70% of 40.0 MiB\nprogress: 80% of 40.0 MiB\nprogress: 90% of 40.0 MiB\n"
            "progress: 100% of 40.0 MiB\n");

  // A report line takes the bar away; the next step draws it again at once.
  std::ostringstream terminal;
  {
    TProgress progress(terminal, true, kLongTransfer);
    progress.Advance(1, "a.txt");
    progress.Interrupt();
    terminal << "fetched a.txt\n";
    progress.Advance(1, "b.txt");
    // 1 + 1 + (kLongTransfer - 2) is exactly the total, which brings the full bar and the closing
    // line break checked below.
    progress.Advance(kLongTransfer - 2, "b.txt");
  }
  EXPECT_THAT(terminal.str(), testing::StartsWith("\r[---"));
  EXPECT_THAT(terminal.str(), HasSubstr("a.txt\x1b[K\r\x1b[Kfetched a.txt\n\r[---"));
  EXPECT_THAT(terminal.str(),
              testing::EndsWith("\r[##############################] 100% 4.0 MiB of 4.0 MiB "
                                "b.txt\x1b[K\n"));
}

}  // namespace
}  // namespace zv
