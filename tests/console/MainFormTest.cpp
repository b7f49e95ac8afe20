// The main window, driven as an operator would, with a real data module, real
// folders and real sockets on 127.0.0.1.

#include <QFocusEvent>
#include <QSignalSpy>
#include <QTest>
#include <fstream>
#include <sstream>

#include "console/MainUnit.h"
#include "platform/Process.h"
#include "service/ServerSettings.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"

using namespace zv;

namespace {

const QString kStarted = QStringLiteral("服务启动成功.");
const QString kStopped = QStringLiteral("服务已停止.");
const QString kPathWrong = QStringLiteral("软件发布路径设置错误.");

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteSettings(const std::string& path, int port, const std::string& releasePath,
                   const std::string& rest = "UpgradeType=0\nAppVersion=1.2.3.4\n") {
  std::ofstream(path) << "[ZelvaneUpgradeServer]\nServicePort=" << port
                      << "\nReleasePath=" << releasePath << "\n"
                      << rest;
}

void LeaveField(QWidget* field) {
  QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(field, &out);
}

// A window over its own data module, settings file and release folder, with the
// dialogs answered by the test. Its module listens where the system chooses when
// the port is 0 (Module.ListeningPort() tells which), so that no other test can
// take the port first.
class TWindow {
 public:
  explicit TWindow(const std::string& settingsFile)
      : Form(Module, QString::fromStdString(settingsFile)),
        Finished(&Form, &TMainForm::StartActionFinished) {
    Module.AcceptPortZero(true);  // in time: the form starts from the event loop
    Form.Dialogs.ShowError = [this](const QString& text) { Errors << text; };
    Form.Dialogs.AskYesNo = [this](const QString& question) {
      Questions << question;
      return Answer;
    };
    Form.Dialogs.PickFolder = [this](const QString&) { return Picked; };
    Form.Dialogs.OpenAddress = [](const QString&) {};
    Form.show();
  }

  // Waits for the next start action to end (the automatic one included).
  bool StartActionEnds() {
    const int before = Ended;
    return QTest::qWaitFor(
        [&] {
          Ended = Finished.count();
          return Ended > before;
        },
        20000);
  }

  void Click(QPushButton* button) {
    QVERIFY(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
  }

  // Puts 0 in the port field, so that the next start listens where the system
  // chooses. The focus goes to the path field first: the port field has it when
  // the window opens and again when a button before it is disabled, and leaving
  // the field would turn the 0 into 1, a fixed port that other programs use.
  void TypeAnyPort() {
    Form.edReleasePath->setFocus();
    QVERIFY(!Form.edServicePort->hasFocus());
    Form.edServicePort->setText(QStringLiteral("0"));
  }

  TZVUDataModule Module;
  TMainForm Form;
  QSignalSpy Finished;
  int Ended = 0;
  QStringList Errors;
  QStringList Questions;
  bool Answer = false;
  std::optional<QString> Picked;
};

}  // namespace

class MainFormTest : public QObject {
  Q_OBJECT

 private slots:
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
    for (TVersionSpinEdit* field : {form.edVer1, form.edVer2, form.edVer3, form.edVer4}) {
      QCOMPARE(field->Text(), QStringLiteral("0"));
      QVERIFY(!field->isEnabled());
    }
    QCOMPARE(form.StatusText(), kPathWrong);
    QVERIFY(form.btnServiceStart->isEnabled());
    QVERIFY(!form.btnServiceStop->isEnabled());
    QVERIFY(!form.btnApplySetup->isEnabled());
    QVERIFY(!std::filesystem::exists(tmp / "UpgradeServer.ini"));
    QVERIFY(window.Errors.isEmpty());
  }

  void validSettingsStartTheServiceAndStopEndsConnections() {
    test::TTempFolder tmp;
    tmp.Write("release/a.txt", "abc");
    WriteSettings(tmp / "UpgradeServer.ini", 0, tmp / "release",
                  "UpgradeType=1\nAppVersion=2.0.0.5 beta\n");
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    QCOMPARE(form.StatusText(), kStarted);
    const uint16_t port = window.Module.ListeningPort();
    QVERIFY(!form.btnServiceStart->isEnabled());
    QVERIFY(form.btnServiceStop->isEnabled());
    QVERIFY(!form.btnApplySetup->isEnabled());
    QVERIFY(form.edVer1->isEnabled() && form.edVer4->isEnabled());

    test::TTestClient client(port);
    const test::TReply list = client.Ask(test::ListRequest());
    QCOMPARE(list.Code, uint8_t{0});
    QVERIFY(list.Body.starts_with("1,2.0.0.5\r\na.txt|3|900150983cd24fb0d6963f7d28e17f72|32\r\n"));
    window.Click(form.btnServiceStop);
    QCOMPARE(form.StatusText(), kStopped);
    QVERIFY(client.ClosedByServer());
    QVERIFY(form.btnServiceStart->isEnabled());
    QVERIFY(!test::Listening(port));

    window.TypeAnyPort();
    window.Click(form.btnServiceStart);
    QVERIFY(window.StartActionEnds());
    QCOMPARE(form.StatusText(), kStarted);
    QCOMPARE(test::TTestClient(window.Module.ListeningPort()).Ask(test::FileRequest("a.txt")),
             (test::TReply{1, "abc"}));
  }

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
    QTest::mouseClick(form.rgUpgradeType->Item(1), Qt::LeftButton);
    QVERIFY(form.edVer1->isEnabled() && form.edVer4->isEnabled());
    QVERIFY(form.btnApplySetup->isEnabled());
    form.edServicePort->setText(QStringLiteral("9100"));
    QTest::mouseClick(form.rgUpgradeType->Item(0), Qt::LeftButton);
    QVERIFY(!form.edVer1->isEnabled());
    QVERIFY(!form.btnApplySetup->isEnabled());
  }

  void applyWhileRunningWithAVanishedPath() {
    test::TTempFolder tmp;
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
    window.TypeAnyPort();
    form.edReleasePath->setText(QString::fromStdString(tmp / "release"));
    QTest::mouseClick(form.rgUpgradeType->Item(1), Qt::LeftButton);
    form.edVer1->SetText(QStringLiteral("02"));
    window.Click(form.btnApplySetup);
    QVERIFY(window.StartActionEnds());
    QCOMPARE(form.StatusText(), kStarted);
    QVERIFY(test::Listening(window.Module.ListeningPort()));
    QVERIFY(!form.btnApplySetup->isEnabled());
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
    TZVUDataModule other;
    other.AcceptPortZero(true);
    QVERIFY(other.StartService(0));
    const uint16_t busy = other.ListeningPort();
    form.edServicePort->setText(QString::number(busy));
    const std::string before = Contents(settings);
    window.Click(form.btnApplySetup);
    QVERIFY(window.StartActionEnds());
    QCOMPARE(form.StatusText(), QStringLiteral("TCP端口%1被其它应用程序占用.").arg(busy));
    QVERIFY(form.btnServiceStart->isEnabled());
    QVERIFY(form.btnApplySetup->isEnabled());
    QCOMPARE(Contents(settings), before);
  }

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
    QTest::keyClicks(port, QStringLiteral("9a0b0-"));
    QCOMPARE(port->text(), QStringLiteral("900-"));
  }

  void portLoadedOutOfRangeIsPassedOn() {
    test::TTempFolder tmp;
    tmp.MakeFolder("release");
    WriteSettings(tmp / "UpgradeServer.ini", 70000, tmp / "release");
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    QCOMPARE(window.Form.edServicePort->text(), QStringLiteral("70000"));
    QCOMPARE(window.Form.StatusText(), QStringLiteral("TCP端口70000被其它应用程序占用."));
  }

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

    LeaveField(form.edVer1);
    QCOMPARE(form.edVer1->Text(), QStringLiteral("2"));
    QVERIFY(form.btnApplySetup->isEnabled());
    form.edVer2->stepBy(1);
    QCOMPARE(form.edVer2->Text(), QStringLiteral("100"));
    form.edVer3->stepBy(-10);
    QCOMPARE(form.edVer3->Text(), QStringLiteral("0"));
    form.edVer4->stepBy(10);
    QCOMPARE(form.edVer4->Text(), QStringLiteral("100"));
    QTest::keyClicks(form.edVer1, QStringLiteral("57"));
    QTest::keyClick(form.edVer1, Qt::Key_Delete);
    QCOMPARE(form.edVer1->Text(), QStringLiteral("2"));
    QTest::keyClick(form.edVer1, Qt::Key_PageUp);
    QCOMPARE(form.edVer1->Text(), QStringLiteral("12"));
  }

  void tooFewVersionPartsStopsTheCreation() {
    test::TTempFolder tmp;
    tmp.MakeFolder("release");
    WriteSettings(tmp / "UpgradeServer.ini", 0, tmp / "release",
                  "UpgradeType=1\nAppVersion=1.2.3\n");
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(QTest::qWaitFor([&] { return !window.Errors.isEmpty(); }, 5000));
    TMainForm& form = window.Form;
    QCOMPARE(window.Errors, QStringList{QStringLiteral("List index out of bounds (3)")});
    QCOMPARE(form.edVer3->Text(), QStringLiteral("3"));
    QCOMPARE(form.edVer4->Text(), QStringLiteral("0"));
    QCOMPARE(form.StatusText(), QString());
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
    QTest::keyClick(form.edReleasePath, Qt::Key_F4);
    QCOMPARE(form.edReleasePath->text(), QString());
    QVERIFY(!form.btnApplySetup->isEnabled());
    window.Picked = QString::fromStdString(tmp.Path().string());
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
    const std::string settings = tmp.MakeFolder("UpgradeServer.ini");  // a folder: never written
    TWindow window(settings);
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    form.edReleasePath->setText(QString::fromStdString(tmp / "release"));
    window.TypeAnyPort();
    window.Click(form.btnApplySetup);
    QVERIFY(window.StartActionEnds());
    QCOMPARE(window.Errors,
             QStringList{QString::fromStdString("Unable to write to " + settings + ".")});
    QCOMPARE(form.StatusText(), kStarted);
    QVERIFY(test::Listening(window.Module.ListeningPort()));
    QVERIFY(form.btnApplySetup->isEnabled());
  }

  void windowStaysUsableWhileTheListIsBuilt() {
    test::TTempFolder tmp;
    const std::string huge = tmp.Write("release/huge.bin", "");
    QCOMPARE(truncate(huge.c_str(), int64_t{3} << 30), 0);  // sparse; digesting takes seconds
    WriteSettings(tmp / "UpgradeServer.ini", 0, tmp / "release");
    TWindow window(tmp / "UpgradeServer.ini");
    TMainForm& form = window.Form;
    QVERIFY(QTest::qWaitFor([&] { return form.Building(); }, 5000));
    QVERIFY(!form.btnServiceStart->isEnabled());
    QVERIFY(!form.btnApplySetup->isEnabled());
    QVERIFY(
        QTest::qWaitFor([&] { return form.StatusText().startsWith("正在生成文件列表"); }, 5000));
    QVERIFY(window.StartActionEnds());
    QCOMPARE(form.StatusText(), kStarted);
  }
};

QTEST_MAIN(MainFormTest)
#include "MainFormTest.moc"
