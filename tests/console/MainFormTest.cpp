// The main window, driven as an operator would, with a real data module, real
// folders and real sockets on 127.0.0.1.

#include <poll.h>
#include <sys/socket.h>

#include <QClipboard>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "TestWindow.h"
#include "console/Application.h"
#include "console/Guarded.h"
#include "console/MainUnit.h"
#include "platform/Process.h"
#include "protocol/UpdateProtocol.h"
#include "settings/ServerSettings.h"
#include "support/Loopback.h"
#include "support/StoredText.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"

using namespace zv;
using test::TWindow;
using test::WriteSettings;

namespace {

const QString kStarted = QStringLiteral("服务启动成功.");
const QString kStopped = QStringLiteral("服务已停止.");
// Shown for a path left empty, as on a first run, as well as for a folder that is gone.
const QString kPathWrong = QStringLiteral("软件发布路径设置错误.");

// A file that cannot be opened gives an empty string. Tests compare the result before and after an
// Apply to prove that nothing was saved.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Delivers the event at once, without moving the real focus, so the field's leaving code has run
// when this returns.
void LeaveField(QWidget* field) {
  QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(field, &out);
}

// Pastes `text` into the focused `field` with the paste keys, as an operator would.
void Paste(QWidget* field, const QString& text) {
  QGuiApplication::clipboard()->setText(text);
  QTest::keySequence(field, QKeySequence::Paste);
}

// A control of the window, guarded as the window's own are, whose event handlers
// fail as a fault in one of theirs would.
class TFailingControl : public TGuarded<QWidget> {
 public:
  explicit TFailingControl(QWidget* parent) : TGuarded(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(0, 0, 8, 8);
  }

 protected:
  // The three exceptions have only std::exception as a common base, so the guard has to catch
  // that. Their messages carry no full stop; the error box adds it.
  void keyPressEvent(QKeyEvent*) override { throw std::runtime_error("key press failed"); }
  void wheelEvent(QWheelEvent*) override { throw std::out_of_range("stod"); }
  void focusOutEvent(QFocusEvent*) override { throw std::invalid_argument("focus out failed"); }
};

// Reads at least `count` bytes of a reply within 10 s; false when the server
// closes first or is too slow.
bool ReadSome(int socket, size_t count, std::string& bytes) {
  // One deadline covers the whole reply, so a server that trickles bytes cannot stretch the wait
  // by another 10 s at each read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[65536];
  while (bytes.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd waiter{socket, POLLIN, 0};
    // The check for time left comes first because a negative timeout would make poll wait without
    // limit. Poll gives 0 on a timeout and -1 on an error; both end the read.
    if (left.count() <= 0 || poll(&waiter, 1, static_cast<int>(left.count())) != 1) return false;
    const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
    // Zero means the peer has closed, a negative value that the read failed.
    if (got <= 0) return false;
    // The last read may bring more than `count` bytes; callers must take the part they need.
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

}  // namespace

// Qt Test runs each private slot as one test. A test prepares a temporary folder and usually a
// settings file, creates a TWindow on it, and waits for StartActionEnds before it looks at the
// status, because creating the window also attempts a start that ends later. Settings use port 0,
// so the system picks a free port, which the test then reads from ListeningPort. Refused starts
// are told in the status bar, while exceptions from handlers are collected in Errors.
class MainFormTest : public QObject {
  Q_OBJECT

 private slots:
  // Without a file the defaults apply: port 9000, no path, the first upgrade method. The start is
  // still attempted and ends at the empty path.
  void firstRunWithoutASettingsFile() {
    test::TTempFolder tmp;
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    QCOMPARE(form.windowTitle(), QStringLiteral("Zelvane升级专家服务器 V1.0.0.0"));
    QCOMPARE(form.RzTrayIcon1->toolTip(), form.windowTitle());
    QCOMPARE(form.edServicePort->text(), QStringLiteral("9000"));
    QCOMPARE(form.edReleasePath->text(), QString());
    QCOMPARE(form.rgUpgradeType->ItemIndex(), 0);
    // The first method has no use for a version, so its four fields are disabled.
    for (TVersionSpinEdit* field : {form.edVer1, form.edVer2, form.edVer3, form.edVer4}) {
      QCOMPARE(field->Text(), QStringLiteral("0"));
      QVERIFY(!field->isEnabled());
    }
    QCOMPARE(form.StatusText(), kPathWrong);
    QVERIFY(form.btnServiceStart->isEnabled());
    QVERIFY(!form.btnServiceStop->isEnabled());
    QVERIFY(!form.btnApplySetup->isEnabled());
    // A failed first start must not leave a settings file behind; only an Apply that succeeds
    // writes one.
    QVERIFY(!std::filesystem::exists(tmp / "UpgradeServer.ini"));
    QVERIFY(window.Errors.isEmpty());
  }

  void validSettingsStartTheServiceAndStopEndsConnections() {
    test::TTempFolder tmp;
    tmp.Write("release/a.txt", "abc");
    // The word after the version is dropped: clients are told 2.0.0.5.
    WriteSettings(tmp / "UpgradeServer.ini", 0, tmp / "release",
                  "UpgradeType=1\nAppVersion=2.0.0.5 beta\n");
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    QCOMPARE(form.StatusText(), kStarted);
    // Read while the service runs, because the number is needed after the stop to check that
    // nobody listens there any more.
    const uint16_t port = window.Module.ListeningPort();
    QVERIFY(!form.btnServiceStart->isEnabled());
    QVERIFY(form.btnServiceStop->isEnabled());
    QVERIFY(!form.btnApplySetup->isEnabled());
    QVERIFY(form.edVer1->isEnabled() && form.edVer4->isEnabled());

    test::TTestClient client(port);
    const test::TReply list = client.Ask(test::ListRequest());
    QCOMPARE(list.Code, uint8_t{0});
    // The first line carries the upgrade type and the version; each further line is one file,
    // beginning with its name and size.
    QVERIFY(list.Body.starts_with("1,2.0.0.5\r\na.txt|3|900150983cd24fb0d6963f7d28e17f72|32\r\n"));
    window.Click(form.btnServiceStop);
    QCOMPARE(form.StatusText(), kStopped);
    // The client was connected and idle; a stop must end such connections too, not only refuse new
    // ones.
    QVERIFY(client.ClosedByServer());
    QVERIFY(form.btnServiceStart->isEnabled());
    QVERIFY(!test::Listening(port));

    // The system may pick another port for the second start, so the one read before cannot be
    // reused below.
    window.TypeAnyPort();
    window.Click(form.btnServiceStart);
    QVERIFY(window.StartActionEnds());
    QCOMPARE(form.StatusText(), kStarted);
    QCOMPARE(test::TTestClient(window.Module.ListeningPort()).Ask(test::FileRequest("a.txt")),
             (test::TReply{1, "abc"}));
  }

  // The rollout's and the budgets' keys are read, as the others are, before
  // the start: texts that do not read, or a candidate folder that is refused,
  // stop it with the reason in the status bar, in the window as it always was.
  void refusedRolloutOrBudgetStopsTheStart() {
    test::TTempFolder tmp;
    tmp.Write("release/a.txt", "abc");
    tmp.Write("candidate/a.txt", "abcd");
    const std::string candidate = "CandidatePath=" + (tmp / "candidate") + "\n";
    // Each row has one fault. 12.345 has more decimals than hundredths of a percent can hold, 101
    // is beyond the whole, 300 is no part of an address, the second step is a day before the
    // first, and 2.0 has two parts instead of four. The two folder rows are a missing folder and
    // the release folder itself.
    const struct {
      std::string Keys;
      const char* Key;  // the key the status must name, or null for a folder refused...
      QString Shown;    // ...and this shown
    } cases[] = {
        {candidate + "RolloutPercent=12.345\n", "RolloutPercent", {}},
        {candidate + "RolloutPercent=101\n", "RolloutPercent", {}},
        {candidate + "RolloutFirst=127.0.0.300\n", "RolloutFirst", {}},
        {candidate + "RolloutSchedule=2026-12-15T09:00+08:00 25, 2026-12-14T09:00+08:00 50\n",
         "RolloutSchedule",
         {}},
        {candidate + "CandidateVersion=2.0\n", "CandidateVersion", {}},
        {"CandidatePath=" + (tmp / "missing") + "\n", nullptr, kCandidatePathWrongText},
        {"CandidatePath=" + (tmp / "release") + "\n", nullptr, kCandidateIsReleaseText},
        {"MaxRate=fast\n", "MaxRate", {}},
        {"SiteRates=10.1.0.0/16\n", "SiteRates", {}},
        {"MaxTransfers=-1\n", "MaxTransfers", {}},
    };
    for (const auto& [keys, key, shown] : cases) {
      const std::string rest = "UpgradeType=0\nAppVersion=1.2.3.4\n" + keys;
      const std::string settings = tmp / "UpgradeServer.ini";
      WriteSettings(settings, 0, tmp / "release", rest);
      // A new window for each row, since its creation reads the file and attempts the start.
      TWindow window(settings);
      QVERIFY(window.StartActionEnds());
      TMainForm& form = window.Form;
      QString expected = shown;
      if (key != nullptr) {
        // The expected text comes from reading the same file with the same functions, so the test
        // asks that the window passes the reason on unchanged, whatever its wording. If the
        // reading succeeds, QFAIL ends the test.
        try {
          const TIniFile file(settings);
          TSettings read = DefaultSettings();
          ReadSettings(file, TGroup::Rollout, read);
          ReadSettings(file, TGroup::Budgets, read);
          QFAIL(keys.c_str());
        } catch (const std::invalid_argument& error) {
          expected = QString::fromStdString(error.what());
        }
        // Makes sure that the reason is about the key this row spoils, not another one.
        QVERIFY2(expected.startsWith(QString::fromUtf8(key) + QStringLiteral(": ")), keys.c_str());
      }
      QCOMPARE(form.StatusText(), expected);
      QVERIFY2(form.btnServiceStart->isEnabled() && !form.btnServiceStop->isEnabled(),
               keys.c_str());
      // A port of 0 here means that nothing is listening: the refusal came before a socket was
      // left open.
      QCOMPARE(window.Module.ListeningPort(), uint16_t{0});
      QCOMPARE(window.Errors, QStringList());
      // A long reason in the status bar must not stretch the window.
      QCOMPARE(form.size(), QSize(439, 201));
    }
  }

  // Each start and Apply take the rollout's keys from the file as it is then:
  // an edit of the file counts at the next start, and an Apply refused for it
  // saves nothing.
  void applyTakesTheRolloutFromTheFile() {
    test::TTempFolder tmp;
    tmp.Write("release/a.txt", "abc");
    tmp.Write("candidate/a.txt", "abcd");
    const std::string settings = tmp / "UpgradeServer.ini";
    WriteSettings(settings, 0, tmp / "release");
    TWindow window(settings);
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    QCOMPARE(form.StatusText(), kStarted);
    const TLoopbackOptions canary{.Source = INADDR_LOOPBACK + 1};  // 127.0.0.2
    // The size tells the folders apart: a.txt has 3 bytes in the release and 4 in the candidate.
    const std::string currentList = "0,1.2.3.4\r\na.txt|3|";
    QVERIFY(test::TTestClient(window.Module.ListeningPort(), canary)
                .Ask(test::ListRequest())
                .Body.starts_with(currentList));

    // Writes to the file behind the window's back; the running service takes no notice until it is
    // started again.
    TIniFile file(settings);
    file.WriteString(kSettingsSection, "CandidatePath", tmp / "candidate");
    file.WriteString(kSettingsSection, "RolloutFirst", "127.0.0.2");
    window.Click(form.btnServiceStop);
    window.TypeAnyPort();
    window.Click(form.btnServiceStart);
    QVERIFY(window.StartActionEnds());
    QCOMPARE(form.StatusText(), kStarted);
    const uint16_t port = window.Module.ListeningPort();
    // Without a version of its own, the candidate's is the release's.
    QVERIFY(test::TTestClient(port, canary)
                .Ask(test::ListRequest())
                .Body.starts_with("0,1.2.3.4\r\na.txt|4|"));
    QVERIFY(test::TTestClient(port).Ask(test::ListRequest()).Body.starts_with(currentList));
    // The start has only read the key, and must leave it in the file as it was.
    QCOMPARE(test::StoredText(file, "CandidatePath"), tmp / "candidate");

    file.WriteString(kSettingsSection, "RolloutPercent", "half");
    window.TypeAnyPort();
    form.edVer4->SetText(QStringLiteral("5"));  // an edit, so Apply can be clicked
    // Taken after the edit of RolloutPercent, so a difference could only come from the Apply.
    const std::string before = Contents(settings);
    window.Click(form.btnApplySetup);
    QVERIFY(window.StartActionEnds());
    QVERIFY2(form.StatusText().startsWith(QStringLiteral("RolloutPercent: ")),
             qPrintable(form.StatusText()));
    // Apply ends the running service before it starts anew, so a refusal leaves it stopped and the
    // old port closed.
    QVERIFY(!test::Listening(port));
    QVERIFY(form.btnServiceStart->isEnabled());
    QVERIFY(form.btnApplySetup->isEnabled());
    QCOMPARE(Contents(settings), before);
  }

  // Where there is a notification area, minimising may hide the window behind its icon. Without
  // one there would be no icon to bring it back, so it has to stay.
  void minimisingWithoutANotificationAreaKeepsTheWindow() {
    test::TTempFolder tmp;
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());  // offscreen has none
    window.Form.showMinimized();
    QCoreApplication::processEvents();  // a hide would have been queued by now
    QVERIFY(window.Form.isVisible());
  }

  void choosingTheMethodInForceAgainDisablesApply() {
    test::TTempFolder tmp;
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    // A click on the other method enables the version fields and counts as an edit.
    QTest::mouseClick(form.rgUpgradeType->Item(1), Qt::LeftButton);
    QVERIFY(form.edVer1->isEnabled() && form.edVer4->isEnabled());
    QVERIFY(form.btnApplySetup->isEnabled());
    // Apply goes by the last choice of method here: returning to the one in force disables it
    // although the port now reads 9100 instead of 9000.
    form.edServicePort->setText(QStringLiteral("9100"));
    QTest::mouseClick(form.rgUpgradeType->Item(0), Qt::LeftButton);
    QVERIFY(!form.edVer1->isEnabled());
    QVERIFY(!form.btnApplySetup->isEnabled());
  }

  void applyWhileRunningWithAVanishedPath() {
    test::TTempFolder tmp;
    // Left empty on purpose: std::filesystem::remove, used below, deletes a folder only when
    // nothing is in it.
    tmp.MakeFolder("release");
    const std::string settings = tmp / "UpgradeServer.ini";
    WriteSettings(settings, 0, tmp / "release");
    TWindow window(settings);
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    QCOMPARE(form.StatusText(), kStarted);
    std::filesystem::remove(tmp / "release");
    form.edVer4->SetText(QStringLiteral("9"));  // an edit, so Apply can be clicked
    const std::string before = Contents(settings);
    window.Click(form.btnApplySetup);
    QVERIFY(window.StartActionEnds());
    QCOMPARE(form.StatusText(), kPathWrong);
    // The service ran before the Apply and is stopped after it, so it can be started again. Apply
    // stays enabled because the edit is still unsaved.
    QVERIFY(form.btnServiceStart->isEnabled());
    QVERIFY(form.btnApplySetup->isEnabled());
    QCOMPARE(Contents(settings), before);
  }

  void applyWhileStoppedStartsAndSaves() {
    test::TTempFolder tmp;
    tmp.MakeFolder("release");
    const std::string settings = tmp / "UpgradeServer.ini";
    TWindow window(settings);
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    // Port 0 is what ends up in the saved file, while the service listens on the port the system
    // picked.
    window.TypeAnyPort();
    form.edReleasePath->setText(QString::fromStdString(tmp / "release"));
    QTest::mouseClick(form.rgUpgradeType->Item(1), Qt::LeftButton);
    form.edVer1->SetText(QStringLiteral("02"));
    window.Click(form.btnApplySetup);
    QVERIFY(window.StartActionEnds());
    QCOMPARE(form.StatusText(), kStarted);
    QVERIFY(test::Listening(window.Module.ListeningPort()));
    QVERIFY(!form.btnApplySetup->isEnabled());
    // Compares the whole file: exactly these four keys in this order, and no rollout or budget
    // keys that nobody set.
    QCOMPARE(Contents(settings), "[ZelvaneUpgradeServer]\nServicePort=0\nReleasePath=" +
                                     (tmp / "release") + "\nUpgradeType=1\nAppVersion=2.0.0.0\n");
  }

  void applyOnABusyPortSavesNothing() {
    test::TTempFolder tmp;
    tmp.MakeFolder("release");
    const std::string settings = tmp / "UpgradeServer.ini";
    WriteSettings(settings, 0, tmp / "release");
    TWindow window(settings);
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    // A second service in the same process holds the port, so the clash is real and no fixed
    // number has to be free on the host.
    TZVUDataModule other;
    other.AcceptPortZero(true);
    QVERIFY(other.StartService(0));
    const uint16_t busy = other.ListeningPort();
    form.edServicePort->setText(QString::number(busy));
    const std::string before = Contents(settings);
    window.Click(form.btnApplySetup);
    QVERIFY(window.StartActionEnds());
    QCOMPARE(form.StatusText(), QStringLiteral("TCP端口%1被其它应用程序占用.").arg(busy));
    // The first service had a working port, but Apply gave it up before the new one was tried; it
    // does not go back to it.
    QVERIFY(form.btnServiceStart->isEnabled());
    QVERIFY(form.btnApplySetup->isEnabled());
    QCOMPARE(Contents(settings), before);
  }

  // On leaving, the value is brought into 1 to 65535. An empty field has no value and becomes 1,
  // as 0 and -8 do.
  void portFieldClampsWhenLeft() {
    test::TTempFolder tmp;
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    TPortEdit* port = window.Form.edServicePort;
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("70000"), QStringLiteral("65535")},
        {QStringLiteral("0"), QStringLiteral("1")},
        {QString(), QStringLiteral("1")},
        {QStringLiteral("-8"), QStringLiteral("1")},
    };
    for (const auto& [typed, shown] : cases) {
      port->setText(typed);
      LeaveField(port);
      QCOMPARE(port->text(), shown);
    }
    port->clear();
    // Keys are filtered as they are typed: the letters never arrive, digits and the minus do.
    // Nothing is clamped yet because the field has not been left.
    QTest::keyClicks(port, QStringLiteral("9a0b0-"));
    QCOMPARE(port->text(), QStringLiteral("900-"));
  }

  void portFieldTakesAPastedNumberOfAnyLength() {
    // No double holds a number of 309 digits or more.
    test::TTempFolder tmp;
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    TPortEdit* port = form.edServicePort;
    const QString digits(400, QLatin1Char('9'));
    const std::pair<QString, QString> cases[] = {
        {digits, QStringLiteral("65535")},
        {QStringLiteral("-") + digits, QStringLiteral("1")},
        {QStringLiteral("0.") + QString(400, QLatin1Char('0')) + QStringLiteral("1"),
         QStringLiteral("1")},
    };
    for (const auto& [pasted, shown] : cases) {
      // The focus is needed for the paste keys to reach the field, and in later rounds it comes
      // back from the path field.
      port->setFocus();
      port->clear();
      Paste(port, pasted);
      // A paste is not filtered or shortened on the way in, so the reading code meets all 400
      // digits.
      QCOMPARE(port->text(), pasted);
      // Moving the real focus makes the field read and clamp its text. The tiny fraction rounds to
      // 0 and then becomes 1.
      form.edReleasePath->setFocus();  // leaves the port field
      QCOMPARE(port->text(), shown);
    }
    // A start reads the field before it is left, as it is.
    port->setText(digits);
    // Calls the handler directly; a mouse click could take the focus from the field first and so
    // clamp the text.
    form.btnServiceStartClick();
    QVERIFY(window.StartActionEnds());
    // The path is empty, so the start ends there. What counts is that reading the digits raised no
    // error.
    QCOMPARE(form.StatusText(), kPathWrong);
    QVERIFY(window.Errors.isEmpty());
  }

  // Clamping belongs to leaving the field, so a number from the file is shown and used as it
  // stands. The system then refuses it, and its reason is passed on.
  void portLoadedOutOfRangeIsPassedOn() {
    test::TTempFolder tmp;
    tmp.MakeFolder("release");
    WriteSettings(tmp / "UpgradeServer.ini", 70000, tmp / "release");
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    QCOMPARE(window.Form.edServicePort->text(), QStringLiteral("70000"));
    QCOMPARE(window.Form.StatusText(), QStringLiteral("TCP端口70000无法监听: Invalid argument."));
  }

  // Loaded parts keep their text, even 02 and 150. The service reads them as numbers: 02 is 2, x
  // is 0, and 150 is served although stepping stops at 100.
  void versionFieldsStepAndReadTheirText() {
    test::TTempFolder tmp;
    tmp.Write("release/a.txt", "a");
    WriteSettings(tmp / "UpgradeServer.ini", 0, tmp / "release",
                  "UpgradeType=1\nAppVersion=02.150.x.99\n");
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    QCOMPARE(form.edVer1->Text(), QStringLiteral("02"));
    QCOMPARE(form.edVer2->Text(), QStringLiteral("150"));
    const uint16_t port = window.Module.ListeningPort();
    QVERIFY(test::TTestClient(port).Ask(test::ListRequest()).Body.starts_with("1,2.150.0.99\r\n"));
    QVERIFY(!form.btnApplySetup->isEnabled());

    // Leaving rewrites 02 as 2. The changed text counts as an edit, although the number is the
    // same.
    LeaveField(form.edVer1);
    QCOMPARE(form.edVer1->Text(), QStringLiteral("2"));
    QVERIFY(form.btnApplySetup->isEnabled());
    // 150 + 1 is over the limit and becomes 100. In the same way x - 10 stops at 0, and 99 + 10 at
    // 100.
    form.edVer2->stepBy(1);
    QCOMPARE(form.edVer2->Text(), QStringLiteral("100"));
    form.edVer3->stepBy(-10);
    QCOMPARE(form.edVer3->Text(), QStringLiteral("0"));
    form.edVer4->stepBy(10);
    QCOMPARE(form.edVer4->Text(), QStringLiteral("100"));
    // Typed digits and Delete are refused; only steps change the text, such as Page Up, which adds
    // 10: 2 becomes 12.
    QTest::keyClicks(form.edVer1, QStringLiteral("57"));
    QTest::keyClick(form.edVer1, Qt::Key_Delete);
    QCOMPARE(form.edVer1->Text(), QStringLiteral("2"));
    QTest::keyClick(form.edVer1, Qt::Key_PageUp);
    QCOMPARE(form.edVer1->Text(), QStringLiteral("12"));
    form.edVer2->SetText(QStringLiteral("2147483647"));  // the largest int: one step beyond it
    // The sum must not overflow: a wrapped, negative result would show as 0 instead of 100.
    form.edVer2->stepBy(10);
    QCOMPARE(form.edVer2->Text(), QStringLiteral("100"));
  }

  void tooFewVersionPartsStopsTheCreation() {
    test::TTempFolder tmp;
    tmp.MakeFolder("release");
    WriteSettings(tmp / "UpgradeServer.ini", 0, tmp / "release",
                  "UpgradeType=1\nAppVersion=1.2.3\n");
    TWindow window(tmp / "UpgradeServer.ini");
    // StartActionEnds would not do here: the exception ends the creation before a start is
    // attempted, so the test waits for the error instead.
    QVERIFY(QTest::qWaitFor([&] { return !window.Errors.isEmpty(); }, 5000));
    TMainForm& form = window.Form;
    // Index 3 is the fourth part, which 1.2.3 lacks. The first three fields were filled before the
    // failure, and the fourth keeps its 0.
    QCOMPARE(window.Errors, QStringList{QStringLiteral("List index out of bounds (3)")});
    QCOMPARE(form.edVer3->Text(), QStringLiteral("3"));
    QCOMPARE(form.edVer4->Text(), QStringLiteral("0"));
    QCOMPARE(form.StatusText(), QString());
    // The tooltip and the status are set later in the creation than the version, so both are still
    // empty.
    QCOMPARE(form.RzTrayIcon1->toolTip(), QString());
    QVERIFY(form.btnServiceStart->isEnabled());
    QVERIFY(form.btnApplySetup->isEnabled());  // the loaded fields count as edits
    QCOMPARE(window.Finished.count(), 0);
  }

  void folderPickerSetsThePathUnlessCancelled() {
    test::TTempFolder tmp;
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    // F4 opens the picker. Picked is not set yet, which stands for a cancelled dialog: the path
    // stays and nothing counts as edited.
    QTest::keyClick(form.edReleasePath, Qt::Key_F4);
    QCOMPARE(form.edReleasePath->text(), QString());
    QVERIFY(!form.btnApplySetup->isEnabled());
    window.Picked = QString::fromStdString(tmp.Path().string());
    // This time the button's handler is called directly, and the folder picked counts as an edit.
    form.edReleasePathButtonClick();
    QCOMPARE(form.edReleasePath->text(), QString::fromStdString(tmp.Path().string()));
    QVERIFY(form.btnApplySetup->isEnabled());
  }

  void closingAsksFirst() {
    test::TTempFolder tmp;
    tmp.MakeFolder("release");
    WriteSettings(tmp / "UpgradeServer.ini", 0, tmp / "release");
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    const uint16_t port = window.Module.ListeningPort();
    // The window's answer is no until Answer is set, so this click asks once and changes nothing:
    // the window stays and the service keeps listening.
    window.Click(window.Form.btnExit);
    QCOMPARE(window.Questions, QStringList{QStringLiteral("是否关闭Zelvane升级专家服务器?")});
    QVERIFY(window.Form.isVisible());
    QVERIFY(test::Listening(port));
    window.Answer = true;
    window.Click(window.Form.btnExit);
    QVERIFY(!window.Form.isVisible());
  }

  void unwritableSettingsFileOnApply() {
    test::TTempFolder tmp;
    tmp.MakeFolder("release");
    // In a folder that does not exist: read as missing, never written.
    const std::string settings = tmp / "gone/UpgradeServer.ini";
    TWindow window(settings);
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    form.edReleasePath->setText(QString::fromStdString(tmp / "release"));
    window.TypeAnyPort();
    window.Click(form.btnApplySetup);
    QVERIFY(window.StartActionEnds());
    QCOMPARE(window.Errors,
             QStringList{QString::fromStdString("Unable to write to " + settings + ".")});
    // Saving comes after the start, so a failed save does not stop the service. Apply stays
    // enabled since the settings are still not in the file.
    QCOMPARE(form.StatusText(), kStarted);
    QVERIFY(test::Listening(window.Module.ListeningPort()));
    QVERIFY(form.btnApplySetup->isEnabled());
  }

  void windowOpensCentredOnItsScreen() {
    test::TTempFolder tmp;
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    const QRect screen = window.Form.screen()->geometry();
    const QRect frame = window.Form.frameGeometry();
    QVERIFY2(screen.width() > frame.width() + 100 && screen.height() > frame.height() + 100,
             "the screen leaves room to tell a centred window from one in the corner");
    // Margins on opposite sides should match. An odd remainder cannot be halved, so one pixel of
    // difference is allowed: 101 spare pixels split into 50 and 51.
    const int left = frame.left() - screen.left();
    const int right = screen.right() - frame.right();
    const int top = frame.top() - screen.top();
    const int bottom = screen.bottom() - frame.bottom();
    QVERIFY2(std::abs(left - right) <= 1 && std::abs(top - bottom) <= 1,
             qPrintable(QStringLiteral("left %1, right %2, top %3, bottom %4")
                            .arg(left)
                            .arg(right)
                            .arg(top)
                            .arg(bottom)));
  }

  void handlerFailuresEndInTheErrorBox() {
    test::TTempFolder tmp;
    tmp.Write("release/a.txt", "abc");
    WriteSettings(tmp / "UpgradeServer.ini", 0, tmp / "release");
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    QCOMPARE(form.StatusText(), kStarted);
    auto* control = new TFailingControl(&form);  // owned by the window
    control->show();
    // A slot that fails, on a signal sent from an event handler and on a queued
    // call; the queued call reaches no widget, only the application's net.
    connect(form.URL, &TLinkLabel::Clicked, &form, [] { throw std::runtime_error("slot failed"); });
    const struct {
      const char* Name;
      std::function<void()> Provoke;
      QString Shown;
    } cases[] = {
        {"key press", [&] { QTest::keyClick(control, Qt::Key_A); },
         QStringLiteral("key press failed.")},
        {"wheel",
         [&] {
           // A wheel event of 120 units, one notch of a common mouse, sent directly to the control
           // so that it does not depend on the pointer's place.
           QWheelEvent wheel(QPointF(2, 2), control->mapToGlobal(QPointF(2, 2)), QPoint(),
                             QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                             false);
           QApplication::sendEvent(control, &wheel);
         },
         QStringLiteral("stod.")},
        {"focus out", [&] { LeaveField(control); }, QStringLiteral("focus out failed.")},
        {"slot", [&] { QTest::mouseClick(form.URL, Qt::LeftButton); },
         QStringLiteral("slot failed.")},
        {"queued call",
         [&] {
           // Runs only when the event loop turns, after Provoke has returned, so no caller in the
           // test could catch it.
           QTimer::singleShot(0, &form, [] { throw std::logic_error("queued call failed"); });
         },
         QStringLiteral("queued call failed.")},
    };
    for (const auto& provocation : cases) {
      // Emptied first, so that the comparison below proves exactly one message for each failure:
      // not lost, and not shown twice on its way through nested handlers.
      window.Errors.clear();
      provocation.Provoke();
      // Waits in the event loop, which the queued call needs; the other failures are usually there
      // at once.
      QVERIFY2(QTest::qWaitFor([&] { return !window.Errors.isEmpty(); }, 5000), provocation.Name);
      QCOMPARE(window.Errors, QStringList{provocation.Shown});
    }
    // The window goes on: it still serves, and its buttons still work.
    QCOMPARE(test::TTestClient(window.Module.ListeningPort()).Ask(test::FileRequest("a.txt")),
             (test::TReply{1, "abc"}));
    window.Click(form.btnServiceStop);
    QCOMPARE(form.StatusText(), kStopped);
  }

  void versionFieldsRefuseEveryPaste() {
    test::TTempFolder tmp;
    tmp.Write("release/a.txt", "a");
    WriteSettings(tmp / "UpgradeServer.ini", 0, tmp / "release",
                  "UpgradeType=1\nAppVersion=2.0.0.5\n");
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    TVersionSpinEdit* field = form.edVer1;
    QVERIFY(field->isEnabled());
    // Attached once the loaded version is in place, so it records only what the attempts below
    // cause.
    QSignalSpy changed(field, &TVersionSpinEdit::TextChanged);
    // The inner line edit receives the mouse and drop events, so it has to refuse them as well as
    // the outer field.
    QLineEdit* text = field->findChild<QLineEdit*>();
    QVERIFY(text != nullptr);
    const QString pasted = QStringLiteral("57");
    const bool x11 = QGuiApplication::platformName() == QStringLiteral("xcb");
    // X11 has a selection, which a middle click pastes; the offscreen platform has none.
    QCOMPARE(QGuiApplication::clipboard()->supportsSelection(), x11);
    const struct {
      const char* Name;
      std::function<void()> Try;
    } cases[] = {
        {"paste keys", [&] { Paste(field, pasted); }},
        {"shift insert",
         [&] {
           QGuiApplication::clipboard()->setText(pasted);
           QTest::keyClick(field, Qt::Key_Insert, Qt::ShiftModifier);
         }},
        {"middle click",
         [&] {
           // Without a selection there is nothing for a middle click to paste, so this attempt
           // does nothing on such a platform.
           if (!QGuiApplication::clipboard()->supportsSelection()) return;
           QGuiApplication::clipboard()->setText(pasted, QClipboard::Selection);
           QTest::mouseClick(text, Qt::MiddleButton, Qt::NoModifier, text->rect().center());
         }},
        {"drop",
         [&] {
           QMimeData data;
           data.setText(pasted);
           const QPointF at = text->rect().center();
           // The enter event goes before the drop, as in a real drag, so the field could refuse at
           // either point.
           QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton,
                                 Qt::NoModifier);
           QApplication::sendEvent(text, &enter);
           QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
           QApplication::sendEvent(text, &drop);
         }},
        {"input method",
         [&] {
           QInputMethodEvent typed;
           // An input method delivers whole text without key events, so a filter on keys alone
           // would let it through.
           typed.setCommitString(pasted);
           QApplication::sendEvent(field, &typed);
         }},
    };
    for (const auto& paste : cases) {
      field->setFocus();
      paste.Try();
      // Lets a change that was only queued take effect before the check.
      QCoreApplication::processEvents();
      QVERIFY2(field->Text() == QStringLiteral("2"),
               qPrintable(QString::fromUtf8(paste.Name) + QStringLiteral(": ") + field->Text()));
      // The text alone could have changed and been put back; the silent signal rules that out.
      QVERIFY2(changed.isEmpty(), paste.Name);
    }
  }

  void settingsOfABuildCannotChangeUntilItEnds() {
    test::TTempFolder tmp;
    const std::string huge = tmp.Write("release/huge.bin", "");
    QCOMPARE(truncate(huge.c_str(), int64_t{3} << 30), 0);  // sparse; digesting takes seconds
    const std::string settings = tmp / "UpgradeServer.ini";
    // The missing path makes the first start end quickly, so the long build begins only with the
    // Apply below. Type 1 has the version fields enabled, so finding them disabled later is due to
    // the build.
    WriteSettings(settings, 0, tmp / "missing", "UpgradeType=1\nAppVersion=1.2.3.4\n");
    TWindow window(settings);
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    QCOMPARE(form.StatusText(), kPathWrong);
    const QString release = QString::fromStdString(tmp / "release");
    form.edReleasePath->setText(release);
    window.TypeAnyPort();
    window.Click(form.btnApplySetup);
    // The click returns while the digest of 3 GiB is still being made in the background.
    QVERIFY(form.Building());
    QWidget* const settingsFields[] = {form.edReleasePath, form.rgUpgradeType, form.edVer1,
                                       form.edVer2,        form.edVer3,        form.edVer4};
    for (QWidget* field : settingsFields) QVERIFY(!field->isEnabled());
    // What an operator does meanwhile changes none of what the build started with.
    QTest::keyClicks(form.edReleasePath, QStringLiteral("x"));
    QTest::mouseClick(form.rgUpgradeType->Item(0), Qt::LeftButton);
    QTest::keyClick(form.edVer4, Qt::Key_Up);
    // The port field is not locked during a build, since the list does not depend on the port.
    form.edServicePort->setFocus();
    form.edServicePort->selectAll();
    QTest::keyClicks(form.edServicePort, QStringLiteral("9100"));
    QVERIFY2(form.Building(), "the build outlasts the edits, or this test proves nothing");
    QCOMPARE(form.edReleasePath->text(), release);
    QCOMPARE(form.rgUpgradeType->ItemIndex(), 1);
    QCOMPARE(form.edVer4->Text(), QStringLiteral("4"));

    QVERIFY(window.StartActionEnds());
    QCOMPARE(form.StatusText(), kStarted);
    // The saved port is the 0 that Apply started with, not the 9100 typed during the build.
    QCOMPARE(Contents(settings), "[ZelvaneUpgradeServer]\nServicePort=0\nReleasePath=" +
                                     (tmp / "release") + "\nUpgradeType=1\nAppVersion=1.2.3.4\n");
    for (QWidget* field : settingsFields) QVERIFY(field->isEnabled());
    QVERIFY(form.btnApplySetup->isEnabled());  // the port typed meanwhile is not saved yet
    // The method can be chosen again, and its choice governs the version fields as before the
    // build.
    QTest::mouseClick(form.rgUpgradeType->Item(0), Qt::LeftButton);
    QVERIFY(!form.edVer1->isEnabled() && !form.edVer4->isEnabled());
  }

  void abortedLargeDownloadsLeaveTheWindowServing() {
    // Each client that goes away in the middle of a reply makes the server's next
    // write fail; a broken pipe must not end the program.
    test::TTempFolder tmp;
    const std::string big = tmp.Write("release/big.bin", "");
    // 200 MiB is far more than the socket buffers hold, so the server is still writing when a
    // client leaves.
    QCOMPARE(truncate(big.c_str(), int64_t{200} << 20), 0);  // sparse
    tmp.Write("release/a.txt", "abc");
    WriteSettings(tmp / "UpgradeServer.ini", 0, tmp / "release");
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    QCOMPARE(window.Form.StatusText(), kStarted);
    const uint16_t port = window.Module.ListeningPort();

    constexpr int kClients = 60;
    // Owns the sockets: assigning an empty descriptor to an element closes its connection.
    std::vector<TFileDescriptor> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(ConnectLoopback(port));
      const std::string request = FileRequestFrame("big.bin");
      // Keeps a failed send in the test from raising SIGPIPE itself, which would blur whose signal
      // ended the program.
      QCOMPARE(send(clients.back().Get(), request.data(), request.size(), MSG_NOSIGNAL),
               static_cast<ssize_t>(request.size()));
    }
    for (int i = 0; i < kClients; ++i) {
      std::string reply;
      // Waits for the header and 64 KiB of the file, so that the reply is under way before the
      // client goes.
      QVERIFY(ReadSome(clients[i].Get(), kReplyHeaderSize + 65536, reply));
      const TReplyHeader header = ParseReplyHeader(reply.substr(0, kReplyHeaderSize));
      QCOMPARE(header.Code, rspFileData);
      QCOMPARE(header.Length, uint32_t{200} << 20);
      // Odd clients end with a reset and even ones with a plain close, so the server meets both.
      if (i % 2 == 1) {
        const linger reset{1, 0};  // the close sends a reset instead of a goodbye
        QCOMPARE(setsockopt(clients[i].Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
      }
      clients[i] = TFileDescriptor();
    }

    // The count falls to 0 only when the server has noticed that all 60 are gone; an earlier check
    // would miss late write failures.
    QVERIFY(QTest::qWaitFor([&] { return window.Module.ConnectionCount() == 0; }, 20000));
    const test::TReply list = test::TTestClient(port).Ask(test::ListRequest());
    QCOMPARE(list.Code, rspFileList);
    // 200 << 20 is 209715200, the same size as in the reply headers above.
    QVERIFY(list.Body.find("big.bin|209715200|") != std::string::npos);
    QCOMPARE(window.Form.StatusText(), kStarted);
    QVERIFY(window.Errors.isEmpty());
  }

  // The folder watch cannot start (the host's watch limit, say): the status says
  // so with the system's reason, not the busy-port text, and the list is served.
  void watchThatCannotStartShowsInTheStatus() {
    // Stands in for the real watch. Only switching it on fails, so stopping the service can still
    // switch it off. ENOSPC is what Linux reports when its limit on watches is reached, and its
    // number is the 28 in the status.
    struct TRefusedMonitor final : TFolderMonitor {
      void SetActive(bool active) override {
        if (active) throw TSystemError(ENOSPC);
      }
      bool Active() const override { return false; }
    };
    test::TTempFolder tmp;
    tmp.Write("release/a.txt", "abc");
    WriteSettings(tmp / "UpgradeServer.ini", 0, tmp / "release");
    TWindow window(tmp / "UpgradeServer.ini", [] { return std::make_unique<TRefusedMonitor>(); });
    QVERIFY(window.StartActionEnds());
    QCOMPARE(
        window.Form.StatusText(),
        QStringLiteral("软件发布目录无法监视: System Error.  Code: 28.  No space left on device"));
    // The service counts as running in spite of the failed watch: it can be stopped, and it
    // answers with the list built at the start.
    QVERIFY(!window.Form.btnServiceStart->isEnabled());
    QVERIFY(window.Form.btnServiceStop->isEnabled());
    const std::string list =
        test::TTestClient(window.Module.ListeningPort()).Ask(test::ListRequest()).Body;
    QVERIFY(list.find("a.txt|3|") != std::string::npos);
  }

  void windowStaysUsableWhileTheListIsBuilt() {
    test::TTempFolder tmp;
    const std::string huge = tmp.Write("release/huge.bin", "");
    QCOMPARE(truncate(huge.c_str(), int64_t{3} << 30), 0);  // sparse; digesting takes seconds
    WriteSettings(tmp / "UpgradeServer.ini", 0, tmp / "release");
    TWindow window(tmp / "UpgradeServer.ini");
    TMainForm& form = window.Form;
    // StartActionEnds would wait until the build is over, so the test first catches the window
    // while it is building. Start and Apply are disabled then, so a second start cannot overlap
    // the first.
    QVERIFY(QTest::qWaitFor([&] { return form.Building(); }, 5000));
    QVERIFY(!form.btnServiceStart->isEnabled());
    QVERIFY(!form.btnApplySetup->isEnabled());
    QVERIFY(
        QTest::qWaitFor([&] { return form.StatusText().startsWith("正在生成文件列表"); }, 5000));
    // The progress text has to give way to the final one when the build ends.
    QVERIFY(window.StartActionEnds());
    QCOMPARE(form.StatusText(), kStarted);
  }
};

// QTEST_MAIN, with the window program's application object: it is what turns a
// handler's exception into the error box.
int main(int argc, char** argv) {
  // Must exist before the first widget is created, and stays alive until the tests have ended.
  TApplication application(argc, argv);
  // Fixes the logical resolution, as QTEST_MAIN does, so that sizes such as 439 by 201 do not vary
  // with the screen.
  TApplication::setAttribute(Qt::AA_Use96Dpi, true);
  // The number of failed tests becomes the program's exit code, so 0 means that they all passed.
  MainFormTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}

#include "MainFormTest.moc"
