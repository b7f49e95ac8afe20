// The access log's lines, and its writer: every record written in order, a
// reopen that follows the name, and a writer that cannot keep up costing the
// serving threads nothing but dropped, counted lines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/AccessLog.h"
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

// The log's file is a pipe that nobody reads: the writer blocks in write(2)
// as on a disk that hangs, and the serving side must go on regardless.
TEST(AccessLog, AWriterThatCannotKeepUpDropsAndCountsInsteadOfWaiting) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  const TFileDescriptor readEnd(ends[0]);
  const TFileDescriptor writeEnd(ends[1]);
  const std::string filler(size_t{1} << 20, 'f');
  // Fills the pipe, so that the writer's first write blocks.
  while (write(writeEnd.Get(), filler.data(), filler.size()) > 0) {
  }
  {
    constexpr size_t kQueueLimit = 8;
    TAccessLog log("/proc/self/fd/" + std::to_string(writeEnd.Get()), kQueueLimit);
    for (int i = 0; i < 1000; ++i) log.Add(Record(TRequestKind::List, "", 0));
    EXPECT_GE(log.DroppedLines(), 1000 - 2 * kQueueLimit);

    // Once the pipe is read, the writer catches up: every record not dropped is
    // written, and every drop is noted, in one note or in several when some
    // were noted before the writer blocked.
    const uint64_t dropped = log.DroppedLines();
    std::string drained;
    uint64_t noted = 0;
    uint64_t written = 0;
    const auto caughtUp = [&] {
      char chunk[65536];
      ssize_t got = 0;
      while ((got = read(readEnd.Get(), chunk, sizeof chunk)) > 0) drained.append(chunk, got);
      const size_t start = drained.find_first_not_of('f');
      if (start == std::string::npos) return false;
      std::istringstream lines(drained.substr(start));
      noted = written = 0;
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("# ")) {
          EXPECT_NE(line.find(" access log lines dropped"), std::string::npos) << line;
          noted += std::stoull(line.substr(2));
        } else {
          ++written;
        }
      }
      return noted == dropped && written == 1000 - dropped;
    };
    EXPECT_TRUE(test::WaitFor(caughtUp, 15s)) << noted << " noted, " << written << " written";
  }
}

}  // namespace
}  // namespace zv
