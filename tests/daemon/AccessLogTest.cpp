// The access log's lines, and its writer: every record written in order, a
// reopen that follows the name, and a writer that cannot keep up costing the
// serving threads nothing but dropped, counted lines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/AccessLog.h"
#include "fs/FileDescriptor.h"
#include "support/SmallFileSystem.h"
#include "support/TempFolder.h"
#include "support/Wait.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

// 2026-12-13 15:19:17.125 UTC
const auto kEnded = std::chrono::system_clock::time_point(1797175157125ms);

TReplyRecord Record(TRequestKind kind, std::string name, uint8_t code, bool completed = true) {
  return {.Ended = kEnded,
          .Client = "192.0.2.7",
          .Connection = 17,
          .Kind = kind,
          .FileName = std::move(name),
          .Code = code,
          .Bytes = 11,
          .Elapsed = 50us,
          .Completed = completed};
}

std::string ReadAll(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class AccessLogLines : public testing::Test {
 protected:
  // Local time is eight hours ahead of UTC here (POSIX writes the offset west).
  void SetUp() override {
    if (const char* zone = std::getenv("TZ")) Saved = zone;
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    if (Saved) {
      setenv("TZ", Saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> Saved;
};

TEST_F(AccessLogLines, OneFieldPerFactNamesInUtf8) {
  struct TCase {
    TReplyRecord Record;
    std::string Line;
  };
  const std::string prefix = "2026-12-13T23:19:17.125+08:00 192.0.2.7 17 ";
  const TCase cases[] = {
      {Record(TRequestKind::List, "", 0), prefix + "list 0 11 0.050 whole current 0.000\n"},
      // 程序\说明.txt in code page 936
      {Record(TRequestKind::File, "\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt", 1),
       prefix + "\"程序\\\\说明.txt\" 1 11 0.050 whole current 0.000\n"},
      {Record(TRequestKind::File, "gone.txt", 2),
       prefix + "\"gone.txt\" 2 11 0.050 whole current 0.000\n"},
      {Record(TRequestKind::File, "big.bin", 1, false),
       prefix + "\"big.bin\" 1 11 0.050 cut current 0.000\n"},
      // Nothing a client sends can break the line or its fields.
      {Record(TRequestKind::File, "a\nb\r\x1B[2J\"c\" d", 2),
       prefix + "\"a\\x0Ab\\x0D\\x1B[2J\\x22c\\x22 d\" 2 11 0.050 whole current 0.000\n"},
      {Record(TRequestKind::File, "\xFF\xFE.txt", 2),
       prefix + "\"\\xFF\\xFE.txt\" 2 11 0.050 whole current 0.000\n"},
      {Record(TRequestKind::File, "list", 2), prefix + "\"list\" 2 11 0.050 whole current 0.000\n"},
      {Record(TRequestKind::File, "", 2), prefix + "\"\" 2 11 0.050 whole current 0.000\n"},
  };
  for (const TCase& c : cases) EXPECT_EQ(AccessLogLine(c.Record), c.Line);
  // The release the reply came from, then the milliseconds it waited for a
  // transfer turn or for its budgets, end the line.
  TReplyRecord candidate = Record(TRequestKind::List, "", 0);
  candidate.Release = TRelease::Candidate;
  EXPECT_EQ(AccessLogLine(candidate), prefix + "list 0 11 0.050 whole candidate 0.000\n");
  TReplyRecord waited = Record(TRequestKind::File, "big.bin", 1);
  waited.Waited = 12345us;
  EXPECT_EQ(AccessLogLine(waited), prefix + "\"big.bin\" 1 11 0.050 whole current 12.345\n");
}

TEST_F(AccessLogLines, TimeTakesTheOffsetAndTheMilliseconds) {
  TReplyRecord record = Record(TRequestKind::List, "", 0);
  record.Ended = std::chrono::system_clock::time_point(1797175157000ms + 1999us);
  record.Elapsed = 1234567us;
  setenv("TZ", "NST+3:30", 1);
  tzset();
  EXPECT_EQ(AccessLogLine(record),
            "2026-12-13T11:49:17.001-03:30 192.0.2.7 17 list 0 11 1234.567 whole current 0.000\n");
}

TEST(AccessLog, EveryRecordIsWrittenInOrderAndAReopenFollowsTheName) {
  test::TTempFolder tmp;
  const std::string path = tmp / "access.log";
  const std::string rotated = tmp / "access.log.1";
  {
    TAccessLog log(path);
    for (int i = 0; i < 1000; ++i) log.Add(Record(TRequestKind::File, std::to_string(i), 1));
    ASSERT_TRUE(test::WaitFor([&] { return LineCount(ReadAll(path)) == 1000; }, 15s));
    std::filesystem::rename(path, rotated);
    log.Reopen();
    log.Add(Record(TRequestKind::List, "", 0));
  }  // what was queued is written before the log goes
  const std::string before = ReadAll(rotated);
  std::istringstream lines(before);
  int expected = 0;
  for (std::string line; std::getline(lines, line); ++expected) {
    ASSERT_NE(line.find(" \"" + std::to_string(expected) + "\" 1 "), std::string::npos) << line;
  }
  EXPECT_EQ(expected, 1000);
  const std::string after = ReadAll(path);
  EXPECT_EQ(LineCount(after), 1u);
  EXPECT_NE(after.find(" list 0 "), std::string::npos);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
}

TEST(AccessLog, AFileThatCannotBeOpenedIsAnError) {
  EXPECT_THROW(TAccessLog("/nonexistent/folder/access.log"), std::system_error);
}

// Reads what `readEnd` holds now, and then until it ends when `toEnd`.
std::string Drain(int readEnd, bool toEnd = false) {
  std::string drained;
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(readEnd, chunk, sizeof chunk);
    if (got > 0) {
      drained.append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || !toEnd || errno != EINTR) {
      return drained;
    }
  }
}

// The records and the "# N ..." notes of `text`, by kind of note.
struct TLogContent {
  uint64_t Records = 0;
  uint64_t Lost = 0;
  uint64_t Dropped = 0;
  std::vector<std::string> Strays;  // lines that are neither
};

TLogContent ContentOf(const std::string& text) {
  TLogContent content;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# ") && line.find(" access log lines lost: ") != std::string::npos) {
      content.Lost += std::stoull(line.substr(2));
    } else if (line.starts_with("# ") &&
               line.find(" access log lines dropped: ") != std::string::npos) {
      content.Dropped += std::stoull(line.substr(2));
    } else if (line.starts_with("2026-12-13T") && line.ends_with(" whole current 0.000")) {
      ++content.Records;
    } else {
      content.Strays.push_back(line);
    }
  }
  return content;
}

// A FIFO whose reader does not read: the pipe fills, later lines are lost and
// counted, and once it is read again the count arrives before the new lines.
TEST(AccessLog, AFifoNobodyReadsCostsLostCountedLinesNeverAWait) {
  test::TTempFolder tmp;
  const std::string path = tmp / "access.fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  TAccessLog log(path);  // no reader yet: the open must not wait for one
  const TFileDescriptor reader(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.Valid());
  const std::string longName(3000, 'n');  // a few dozen lines fill a pipe
  for (int i = 0; i < 1000; ++i) log.Add(Record(TRequestKind::File, longName, 1));
  ASSERT_TRUE(test::WaitFor([&] { return log.LostLines() > 0; }, 15s));

  // The pipe is read from here on: every record is in it or lost, and the next
  // write begins with the count of those lost.
  std::string drained;
  const auto recordsAndLost = [&] {
    drained += Drain(reader.Get());
    return ContentOf(drained).Records + log.LostLines();
  };
  ASSERT_TRUE(test::WaitFor([&] { return recordsAndLost() == 1000; }, 15s));
  for (int i = 0; i < 10; ++i) log.Add(Record(TRequestKind::List, "", 0));
  EXPECT_TRUE(test::WaitFor(
      [&] { return recordsAndLost() == 1010 && ContentOf(drained).Lost == log.LostLines(); }, 15s))
      << log.LostLines() << " lost";
  EXPECT_EQ(log.DroppedLines(), 0u);
  EXPECT_EQ(ContentOf(drained).Strays, std::vector<std::string>{});
  EXPECT_NE(drained.find(" access log lines lost: they could not be written (its reader does not "
                         "keep up)\n"),
            std::string::npos);
}

// Standard error into a pipe nobody reads: the writer blocks in write(2), the
// serving side drops and counts, and the log still goes when asked to, leaving
// the writer behind. Once the pipe is read, the writer left behind ends.
TEST(AccessLog, AWriterStuckInAWriteIsLeftBehindAndTheServingSideDrops) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  TFileDescriptor readEnd(ends[0]);
  TFileDescriptor writeEnd(ends[1]);
  const std::string filler(size_t{1} << 20, 'f');
  while (write(writeEnd.Get(), filler.data(), filler.size()) > 0) {
  }
  // Writes block from here on; standard error is this pipe while the log lasts.
  ASSERT_EQ(fcntl(writeEnd.Get(), F_SETFL, 0), 0);
  const TFileDescriptor savedError(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  ASSERT_EQ(dup2(writeEnd.Get(), STDERR_FILENO), STDERR_FILENO);
  writeEnd = TFileDescriptor();
  constexpr size_t kQueueLimit = 8;
  std::optional<TAccessLog> log(std::in_place, "-", kQueueLimit);
  for (int i = 0; i < 1000; ++i) log->Add(Record(TRequestKind::List, "", 0));
  const uint64_t dropped = log->DroppedLines();
  const auto before = std::chrono::steady_clock::now();
  log.reset();
  const auto closing = std::chrono::steady_clock::now() - before;
  dup2(savedError.Get(), STDERR_FILENO);
  EXPECT_GE(dropped, 1000 - 2 * kQueueLimit);
  EXPECT_LT(closing, 5s);
  // The pipe's only writer now is the one left behind: it ends once it wrote.
  ASSERT_EQ(fcntl(readEnd.Get(), F_SETFL, 0), 0);
  const std::string drained = Drain(readEnd.Get(), true);
  const size_t records = drained.find_first_not_of('f');
  ASSERT_NE(records, std::string::npos);
  EXPECT_GE(ContentOf(drained.substr(records)).Records, 1u);
}

// A full disk: the line a write cut is cut back out, the lines lost are
// counted, and once space returns the file goes on with whole lines only.
TEST(AccessLog, AFullDiskLosesWholeLinesOnlyAndCountsThem) {
  test::TSmallFileSystem disk(size_t{64} * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string path = disk / "access.log";
  disk.Fill(6000);
  TAccessLog log(path);
  int added = 0;
  const std::string name(150, 'n');
  const auto addSome = [&](int count) {
    for (int i = 0; i < count; ++i, ++added) log.Add(Record(TRequestKind::File, name, 1));
  };
  // Batches of lines that do not fit a page evenly, so that the disk fills
  // inside a line.
  for (int batch = 0; batch < 40 && log.LostLines() == 0; ++batch) {
    addSome(7);
    std::this_thread::sleep_for(60ms);
  }
  ASSERT_TRUE(test::WaitFor([&] { return log.LostLines() > 0; }, 15s));
  disk.Free();
  addSome(5);
  ASSERT_TRUE(test::WaitFor([&] { return ContentOf(ReadAll(path)).Lost > 0; }, 15s));
  addSome(5);
  ASSERT_TRUE(test::WaitFor(
      [&] { return ContentOf(ReadAll(path)).Records + log.LostLines() == uint64_t(added); }, 15s));
  const TLogContent content = ContentOf(ReadAll(path));
  EXPECT_EQ(content.Lost, log.LostLines());
  EXPECT_EQ(content.Strays, std::vector<std::string>{});
  EXPECT_TRUE(ReadAll(path).ends_with("\n"));
}

}  // namespace
}  // namespace zv
