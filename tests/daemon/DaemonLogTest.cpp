// zvud's log lines, on a terminal and in the journal.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "daemon/DaemonLog.h"
#include "support/TempFolder.h"

namespace zv {
namespace {

// Gives an open file as "device:inode" in decimal, the form systemd uses for JOURNAL_STREAM, so a
// test can build a value that matches any descriptor it holds. If fstat fails, the test is marked
// failed but goes on with the zeroed struct and gets "0:0".
std::string StreamName(int fd) {
  struct stat facts {};
  EXPECT_EQ(fstat(fd, &facts), 0);
  return std::to_string(facts.st_dev) + ":" + std::to_string(facts.st_ino);
}

// Standard error written to `path` while the object lives.
class TStderrToFile {
 public:
  // The members are initialised in the order they are declared, so the real standard error is
  // duplicated into Saved before the body replaces descriptor 2. O_TRUNC empties a file left by an
  // earlier use of the same path.
  explicit TStderrToFile(const std::string& path)
      : File(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
        Saved(dup(STDERR_FILENO)) {
    dup2(File, STDERR_FILENO);
  }
  ~TStderrToFile() {
    // Standard error is put back while Saved is still open; closing Saved first would leave
    // nothing to restore from.
    dup2(Saved, STDERR_FILENO);
    close(Saved);
    close(File);
  }
  int Fd() const { return File; }

 private:
  int File;
  int Saved;
};

// Logs one line at each of three levels and returns what reached the file. A null `journalStream`
// makes the variable name the redirected file itself, as if it were the journal; otherwise the
// given text is used as it stands.
std::string LogThree(const std::string& path, const char* journalStream) {
  {
    const TStderrToFile redirect(path);
    if (journalStream) {
      setenv("JOURNAL_STREAM", journalStream, 1);
    } else {
      // The name can be worked out only once the redirect has opened the file, because it holds
      // that file's inode.
      setenv("JOURNAL_STREAM", StreamName(redirect.Fd()).c_str(), 1);
    }
    Log(TLogLevel::Info, "serving");
    Log(TLogLevel::Warning, "left out");
    Log(TLogLevel::Error, "cannot listen");
    // The variable belongs to the whole process, so it is removed before another test can see it.
    unsetenv("JOURNAL_STREAM");
  }
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DaemonLog, TheJournalGetsEachLinesPriority) {
  test::TTempFolder tmp;
  EXPECT_EQ(LogThree(tmp / "journal", nullptr),
            "<6>INFO serving\n<4>WARN left out\n<3>ERROR cannot listen\n");
}

// A JOURNAL_STREAM inherited from a parent whose standard error was the journal
// says nothing about ours: a terminal gets no priorities, but a timestamp.
TEST(DaemonLog, AnotherStreamGetsTimestamps) {
  test::TTempFolder tmp;
  const std::string text = LogThree(tmp / "terminal", "1:1");
  EXPECT_THAT(text, testing::MatchesRegex("[0-9-]+ [0-9:]+ INFO serving\n"
                                          "[0-9-]+ [0-9:]+ WARN left out\n"
                                          "[0-9-]+ [0-9:]+ ERROR cannot listen\n"));
}

// Whatever a caller passes, the line is printable and one line: a name's
// right-to-left override, a terminal's escape or a line break shows escaped.
TEST(DaemonLog, EveryMessageIsMadePrintableByTheLog) {
  // In the expected text a doubled backslash is one real backslash. Backslashes, quotes and
  // Chinese characters in the input pass unchanged, and the 10000 letters are cut to 8191 followed
  // by an ellipsis.
  const std::pair<std::string, std::string> cases[] = {
      {"left out: invoice\u202Etxt.exe", "left out: invoice\\u202Etxt.exe"},
      {"name \x1B]0;owned\x07", "name \\x1B]0;owned\\x07"},
      {"two\nlines\r", "two\\x0Alines\\x0D"},
      {"bad \xFF byte", "bad \\xFF byte"},
      {"程序\\说明.txt \"quoted\"", "程序\\说明.txt \"quoted\""},
      {std::string(10000, 'x'), std::string(8191, 'x') + "…"},
  };
  test::TTempFolder tmp;
  for (const auto& [message, shown] : cases) {
    const std::string path = tmp / "log";
    {
      const TStderrToFile redirect(path);
      setenv("JOURNAL_STREAM", StreamName(redirect.Fd()).c_str(), 1);
      Log(TLogLevel::Warning, message);
      unsetenv("JOURNAL_STREAM");
    }
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "<4>WARN " + shown + "\n");
    // Escaping twice must equal escaping once: the backslash of an earlier \x1B is not escaped
    // again, and the shortened text is not cut a second time.
    EXPECT_EQ(MessageText(shown), shown) << "text made printable changes";
  }
}

TEST(DaemonLog, JournalStreamMustNameTheStreamWhole) {
  test::TTempFolder tmp;
  const int fd = open(tmp.Write("file", "").c_str(), O_RDONLY | O_CLOEXEC);
  const std::string name = StreamName(fd);
  EXPECT_TRUE(IsJournalStream(name.c_str(), fd));
  // For a file named "12:34" the wrong values are "", "12", "12:340", "12:34:", "x12:34", ":34"
  // and "12:", so neither a prefix nor a longer text may match.
  for (const std::string& wrong :
       {std::string(), name.substr(0, name.find(':')), name + "0", name + ":", "x" + name,
        name.substr(name.find(':')), name.substr(0, name.find(':') + 1)}) {
    EXPECT_FALSE(IsJournalStream(wrong.c_str(), fd)) << wrong;
  }
  // Null is what getenv returns for a variable that is not set.
  EXPECT_FALSE(IsJournalStream(nullptr, fd));
  close(fd);
}

}  // namespace
}  // namespace zv
