// The clients view, opened as an operator opens it, over a real data module
// serving a real folder to real clients on 127.0.0.1.

#include <QAction>
#include <QMenu>
#include <QRegularExpression>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "TestWindow.h"
#include "console/Application.h"
#include "console/ClientsUnit.h"
#include "console/MainUnit.h"
#include "protocol/UpdateProtocol.h"
#include "settings/ServerSettings.h"
#include "support/StoredText.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"

using namespace zv;
using test::TWindow;
using test::WriteSettings;
using TColumn = TClientsForm::TColumn;

namespace {

constexpr int kWaitMs = 15000;
const QString kStarted = QStringLiteral("服务启动成功.");

// When the list now published was published, as the view shows a time of today.
QString PublishedAt(const TZVUDataModule& module) {
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
      module.Activity().PublishedAt().time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(at.count()).toString(QStringLiteral("HH:mm:ss"));
}

// "holding of open clients have received the current list since it was published at `at`".
QString Rollout(int holding, int open, const QString& at) {
  return QStringLiteral("%1个客户端中已有%2个收到了%3发布的当前文件列表.")
      .arg(open)
      .arg(holding)
      .arg(at);
}

// What a row shows but its times: address, last request, bytes sent, current list.
QStringList Row(const TClientsForm& view, int row) {
  if (row >= view.ClientsTable->rowCount()) return {};
  return {view.CellText(row, TColumn::Address), view.CellText(row, TColumn::LastRequest),
          view.CellText(row, TColumn::BytesSent), view.CellText(row, TColumn::HasCurrentList)};
}

// A release and a candidate whose lists tell them apart (a.txt of 3 and of 4
// bytes, versions 1.2.3.4 and 2.0.0.0), with a rollout that gives the candidate
// to 127.0.0.2 alone: its share is 0 until a step far ahead.
struct TCanaryRollout {
  explicit TCanaryRollout(const test::TTempFolder& tmp)
      : Settings(tmp / "UpgradeServer.ini"),
        Release(tmp.MakeFolder("release")),
        Candidate(tmp.MakeFolder("candidate")) {
    tmp.Write("release/a.txt", "abc");
    tmp.Write("candidate/a.txt", "abcd");
    WriteSettings(Settings, 0, Release,
                  "UpgradeType=0\nAppVersion=1.2.3.4\nCandidatePath=" + Candidate +
                      "\nCandidateVersion=2.0.0.0\nRolloutPercent=0\nRolloutFirst=127.0.0.2\n"
                      "RolloutSchedule=2099-01-01T00:00Z 50\n");
  }
  const std::string Settings;
  const std::string Release;
  const std::string Candidate;
};

constexpr char kCurrentList[] = "0,1.2.3.4\r\na.txt|3|";
constexpr char kCandidateList[] = "0,2.0.0.0\r\na.txt|4|";

// A client at 127.0.0.2, inside the canary rollout's addresses.
test::TTestClient Canary(uint16_t port) {
  return test::TTestClient(port, {.Source = INADDR_LOOPBACK + 1});
}

// Whether the list the client asks for begins so; false when the connection fails.
bool ListStartsWith(test::TTestClient& client, const char* start) {
  try {
    const test::TReply reply = client.Ask(test::ListRequest());
    return reply.Code == rspFileList && reply.Body.starts_with(start);
  } catch (const std::exception& error) {
    qWarning("%s", error.what());
    return false;
  }
}

QStringList Column(const TClientsForm& view, TColumn column) {
  QStringList cells;
  for (int row = 0; row < view.ClientsTable->rowCount(); ++row) {
    cells << view.CellText(row, column);
  }
  return cells;
}

// The captions of the rollout's actions that can be clicked.
QStringList EnabledActions(const TClientsForm& view) {
  QStringList enabled;
  for (const QPushButton* button : {view.btnHaltRollout, view.btnPromoteCandidate}) {
    if (button->isEnabled()) enabled << button->text();
  }
  return enabled;
}

const QStringList kBothActions{QStringLiteral("暂停推广"), QStringLiteral("转为正式版本")};

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

QAction* TrayAction(const TMainForm& form, const QString& caption) {
  for (QAction* action : form.RzTrayIcon1->contextMenu()->actions()) {
    if (action->text() == caption) return action;
  }
  return nullptr;
}

}  // namespace

class ClientsFormTest : public QObject {
  Q_OBJECT

 private slots:
  void showsWhoHoldsTheListNowPublished() {
    test::TTempFolder tmp;
    // A file named "list" must not pass for a list request.
    tmp.Write("release/list", "abc");
    WriteSettings(tmp / "UpgradeServer.ini", 0, tmp / "release");
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    QCOMPARE(window.Form.StatusText(), kStarted);
    TClientsForm& view = *window.Form.ClientsForm;
    window.Form.ShowClients();
    const uint16_t port = window.Module.ListeningPort();
    const QString firstList = PublishedAt(window.Module);

    auto first = std::make_unique<test::TTestClient>(port);
    test::TTestClient second(port);
    QTRY_COMPARE_WITH_TIMEOUT(view.SummaryLabel->text(), Rollout(0, 2, firstList), kWaitMs);
    QCOMPARE(view.ClientsTable->rowCount(), 2);
    QVERIFY(view.RowConnection(0) < view.RowConnection(1));
    const QStringList idle{QStringLiteral("127.0.0.1"), QString(), QStringLiteral("0"),
                           QStringLiteral("否")};
    QCOMPARE(Row(view, 0), idle);
    QCOMPARE(Row(view, 1), idle);
    const QRegularExpression timeOfDay(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$"));
    QVERIFY(timeOfDay.match(view.CellText(0, TColumn::ConnectedSince)).hasMatch());
    QCOMPARE(view.CellText(0, TColumn::LastRequestAt), QString());

    const std::string list = first->Ask(test::ListRequest()).Body;
    QCOMPARE(second.Ask(test::FileRequest("list")), (test::TReply{rspFileData, "abc"}));
    const QStringList listed{QStringLiteral("127.0.0.1"), QStringLiteral("文件列表"),
                             QString::number(kReplyHeaderSize + list.size()), QStringLiteral("是")};
    const QStringList fetched{QStringLiteral("127.0.0.1"), QStringLiteral("list"),
                              QString::number(kReplyHeaderSize + 3), QStringLiteral("否")};
    QTRY_COMPARE_WITH_TIMEOUT(Row(view, 0), listed, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(Row(view, 1), fetched, kWaitMs);
    QCOMPARE(view.SummaryLabel->text(), Rollout(1, 2, firstList));
    QVERIFY(timeOfDay.match(view.CellText(0, TColumn::LastRequestAt)).hasMatch());

    // A new list, here the watch's rebuild, is one that nobody holds yet.
    tmp.Write("release/list", "abcd");
    QTRY_VERIFY_WITH_TIMEOUT(
        window.Module.Activity().Counts().ListBuilds == 2 &&
            view.SummaryLabel->text() == Rollout(0, 2, PublishedAt(window.Module)),
        kWaitMs);
    QCOMPARE(view.CellText(0, TColumn::HasCurrentList), QStringLiteral("否"));

    // The operator's selection stays on its connection while rows come and go.
    const uint64_t kept = view.RowConnection(1);
    view.ClientsTable->selectRow(1);
    first.reset();
    QTRY_COMPARE_WITH_TIMEOUT(view.ClientsTable->rowCount(), 1, kWaitMs);
    QCOMPARE(view.RowConnection(0), kept);
    QCOMPARE(view.ClientsTable->currentRow(), 0);
    QVERIFY(view.ClientsTable->item(0, 0)->isSelected());
    QCOMPARE(view.SummaryLabel->text(), Rollout(0, 1, PublishedAt(window.Module)));

    // A later client goes below the earlier one.
    test::TTestClient third(port);
    QTRY_COMPARE_WITH_TIMEOUT(view.ClientsTable->rowCount(), 2, kWaitMs);
    QCOMPARE(view.RowConnection(0), kept);
    QVERIFY(view.RowConnection(1) > kept);
    QVERIFY(view.ClientsTable->item(0, 0)->isSelected());
  }

  // The budgets of the file are in force for the window's service too, and the
  // view tells them with the transfers; the window writes none of their keys.
  void honoursTheBudgetsOfTheFileAndShowsThem() {
    test::TTempFolder tmp;
    tmp.Write("release/a.txt", "abc");
    const std::string settings = tmp / "UpgradeServer.ini";
    const std::string budgets = "MaxRate=64Mbit\nSiteRates=10.1.0.0/16 2500kB\nMaxTransfers=3\n";
    WriteSettings(settings, 0, tmp / "release", "UpgradeType=0\nAppVersion=1.2.3.4\n" + budgets);
    TWindow window(settings);
    QVERIFY(window.StartActionEnds());
    QCOMPARE(window.Form.StatusText(), kStarted);
    const TBudgetSettings inForce = window.Module.Traffic().Budgets();
    QCOMPARE(inForce.MaxRate, uint64_t{8'000'000});
    QCOMPARE(inForce.Sites, ParseSiteRates("10.1.0.0/16 2500kB"));
    QCOMPARE(inForce.MaxTransfers, uint32_t{3});
    TClientsForm& view = *window.Form.ClientsForm;
    window.Form.ShowClients();
    QTRY_COMPARE_WITH_TIMEOUT(
        view.BudgetLabel->text(),
        QStringLiteral("带宽预算: 全部8MB/秒, 10.1.0.0/16 2500kB/秒, 同时传输3个; 传输中0个, "
                       "等待中0个."),
        kWaitMs);
    window.Click(window.Form.btnServiceStop);
    QTRY_COMPARE_WITH_TIMEOUT(view.BudgetLabel->text(), QString(), kWaitMs);
    std::ifstream file(settings);
    const std::string saved{std::istreambuf_iterator<char>(file), {}};
    QVERIFY2(saved.find(budgets) != std::string::npos, saved.c_str());
  }

  // Halt takes the candidate from every client at its next list request, in the
  // running service: the connections stay open, and the file says so too.
  void showsEachClientsReleaseAndHaltKeepsTheConnections() {
    test::TTempFolder tmp;
    const TCanaryRollout files(tmp);
    TWindow window(files.Settings);
    QVERIFY(window.StartActionEnds());
    QCOMPARE(window.Form.StatusText(), kStarted);
    TClientsForm& view = *window.Form.ClientsForm;
    window.Form.ShowClients();
    QCOMPARE(EnabledActions(view), kBothActions);
    const QString candidate = QString::fromStdString(files.Candidate);
    QCOMPARE(
        view.CandidateLabel->text(),
        QStringLiteral("候选版本2.0.0.0 (%1): 当前推广比例0%, 另加指定地址127.0.0.2, %2起为50%.")
            .arg(candidate, MomentText(QDateTime(QDate(2099, 1, 1), QTime(0, 0), Qt::UTC),
                                       QDate::currentDate())));
    const uint16_t port = window.Module.ListeningPort();

    test::TTestClient canary = Canary(port);
    test::TTestClient other(port);
    QTRY_COMPARE_WITH_TIMEOUT(view.ClientsTable->rowCount(), 2, kWaitMs);
    QCOMPARE(Column(view, TColumn::Address),
             (QStringList{QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.1")}));
    QCOMPARE(Column(view, TColumn::Release), (QStringList{QString(), QString()}));
    QVERIFY(ListStartsWith(canary, kCandidateList));
    QVERIFY(ListStartsWith(other, kCurrentList));
    QTRY_COMPARE_WITH_TIMEOUT(Column(view, TColumn::Release),
                              (QStringList{QStringLiteral("候选"), QStringLiteral("当前")}),
                              kWaitMs);
    QCOMPARE(Column(view, TColumn::HasCurrentList),
             (QStringList{QStringLiteral("是"), QStringLiteral("是")}));
    // The line counts the current release's list only.
    QCOMPARE(view.SummaryLabel->text(), Rollout(1, 2, PublishedAt(window.Module)));
    const uint64_t canaryConnection = view.RowConnection(0);

    window.Click(view.btnHaltRollout);
    QCOMPARE(window.Errors, QStringList());
    QCOMPARE(view.CandidateLabel->text(),
             QStringLiteral("候选版本2.0.0.0 (%1): 当前推广比例0%.").arg(candidate));
    const auto saved = [&](const char* key) {
      return test::StoredText(TIniFile(files.Settings), key);
    };
    QCOMPARE(saved("RolloutPercent"), std::string("0"));
    QCOMPARE(saved("RolloutFirst"), std::string());
    QCOMPARE(saved("RolloutSchedule"), std::string());
    QCOMPARE(saved("CandidatePath"), files.Candidate);
    QCOMPARE(saved("CandidateVersion"), std::string("2.0.0.0"));
    // The same connection asks again, and gets the current release.
    QVERIFY(ListStartsWith(canary, kCurrentList));
    QVERIFY(ListStartsWith(other, kCurrentList));
    QCOMPARE(window.Module.ListeningPort(), port);
    QCOMPARE(window.Module.ConnectionCount(), size_t{2});
    QTRY_COMPARE_WITH_TIMEOUT(Column(view, TColumn::Release),
                              (QStringList{QStringLiteral("当前"), QStringLiteral("当前")}),
                              kWaitMs);
    QCOMPARE(view.RowConnection(0), canaryConnection);
    test::TTestClient newCanary = Canary(port);
    QVERIFY(ListStartsWith(newCanary, kCurrentList));
    // The candidate stays, halted: it can still be promoted.
    QCOMPARE(EnabledActions(view), kBothActions);

    // A stopped service has no rollout to act on.
    window.Click(window.Form.btnServiceStop);
    view.Refresh();
    QCOMPARE(EnabledActions(view), QStringList());
    QCOMPARE(view.CandidateLabel->text(), QString());
  }

  void promoteMakesTheCandidateTheRelease() {
    test::TTempFolder tmp;
    const TCanaryRollout files(tmp);
    TWindow window(files.Settings);
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    TClientsForm& view = *form.ClientsForm;
    form.ShowClients();
    test::TTestClient canary = Canary(window.Module.ListeningPort());
    QVERIFY(ListStartsWith(canary, kCandidateList));

    window.TypeAnyPort();
    window.Click(view.btnPromoteCandidate);
    QVERIFY(window.StartActionEnds());
    QCOMPARE(form.StatusText(), kStarted);
    QCOMPARE(window.Errors, QStringList());
    QCOMPARE(form.edReleasePath->text(), QString::fromStdString(files.Candidate));
    QCOMPARE(form.edVer1->Text() + form.edVer2->Text() + form.edVer3->Text() + form.edVer4->Text(),
             QStringLiteral("2000"));
    QVERIFY(!form.btnApplySetup->isEnabled());  // saved as started
    QVERIFY(canary.ClosedByServer());           // restarted, as Apply restarts
    const auto stored = [&](const char* key) {
      return test::StoredText(TIniFile(files.Settings), key);
    };
    QCOMPARE(stored("ReleasePath"), files.Candidate);
    QCOMPARE(stored("AppVersion"), std::string("2.0.0.0"));
    const auto& rollout = stored;
    QCOMPARE(rollout("CandidatePath"), std::string());
    QCOMPARE(rollout("CandidateVersion"), std::string());
    QCOMPARE(rollout("RolloutPercent"), std::string("0"));
    QCOMPARE(rollout("RolloutFirst"), std::string());
    QCOMPARE(rollout("RolloutSchedule"), std::string());

    // Every client now gets the former candidate, as the current release.
    const uint16_t port = window.Module.ListeningPort();
    test::TTestClient newcomer(port);
    test::TTestClient formerCanary = Canary(port);
    QVERIFY(ListStartsWith(newcomer, kCandidateList));
    QVERIFY(ListStartsWith(formerCanary, kCandidateList));
    QTRY_COMPARE_WITH_TIMEOUT(Column(view, TColumn::Release),
                              (QStringList{QStringLiteral("当前"), QStringLiteral("当前")}),
                              kWaitMs);
    QCOMPARE(view.CandidateLabel->text(), QStringLiteral("无候选版本, 所有客户端获取当前版本."));
    QCOMPARE(EnabledActions(view), QStringList());
  }

  // A halt that the service refuses (its release folder is gone, so no reload
  // can go through) is shown, and changes neither the rollout nor the file.
  void refusedHaltIsShownAndSavesNothing() {
    test::TTempFolder tmp;
    const TCanaryRollout files(tmp);
    TWindow window(files.Settings);
    QVERIFY(window.StartActionEnds());
    TClientsForm& view = *window.Form.ClientsForm;
    window.Form.ShowClients();
    std::filesystem::remove_all(files.Release);
    const std::string before = Contents(files.Settings);
    window.Click(view.btnHaltRollout);
    QCOMPARE(window.Errors, QStringList{QStringLiteral("软件发布路径设置错误.")});
    QCOMPARE(Contents(files.Settings), before);
    test::TTestClient canary = Canary(window.Module.ListeningPort());
    QVERIFY(ListStartsWith(canary, kCandidateList));
    QCOMPARE(window.Form.StatusText(), kStarted);
  }

  // A candidate folder that has gone does not hold up the halt that stops it.
  void haltGoesThroughWhenTheCandidateFolderHasGone() {
    test::TTempFolder tmp;
    const TCanaryRollout files(tmp);
    TWindow window(files.Settings);
    QVERIFY(window.StartActionEnds());
    TClientsForm& view = *window.Form.ClientsForm;
    window.Form.ShowClients();
    test::TTestClient canary = Canary(window.Module.ListeningPort());
    QVERIFY(ListStartsWith(canary, kCandidateList));
    std::filesystem::remove_all(files.Candidate);
    window.Click(view.btnHaltRollout);
    QCOMPARE(window.Errors, QStringList());
    QVERIFY(ListStartsWith(canary, kCurrentList));
    QCOMPARE(test::StoredText(TIniFile(files.Settings), "RolloutPercent"), std::string("0"));
  }

  void opensFromTheTrayMenuAndTheShortcut() {
    test::TTempFolder tmp;
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    TClientsForm& view = *form.ClientsForm;
    QAction* fromTray = TrayAction(form, QStringLiteral("客户端连接"));
    QVERIFY(fromTray != nullptr);
    const struct {
      const char* Name;
      std::function<void()> Open;
    } ways[] = {
        {"tray menu, main window hidden",
         [&] {
           form.hide();
           fromTray->trigger();
         }},
        {"Ctrl+L in a field of the main window",
         [&] {
           form.ShowMain();
           QVERIFY(QTest::qWaitForWindowActive(&form));
           form.edReleasePath->setFocus();
           // The offscreen platform leaves the focus with a window that was
           // closed; a window manager would hand it back.
           QTRY_VERIFY(QApplication::activeWindow() == &form);
           QTest::keyClick(form.edReleasePath, Qt::Key_L, Qt::ControlModifier);
         }},
    };
    for (const auto& way : ways) {
      QVERIFY2(!view.isVisible() && !view.Refreshing(), way.Name);
      way.Open();
      QVERIFY2(view.isVisible(), way.Name);
      QVERIFY2(view.isWindow(), way.Name);
      QVERIFY2(view.Refreshing(), way.Name);
      QCOMPARE(view.SummaryLabel->text(), QStringLiteral("服务未运行."));
      view.close();
      QVERIFY2(!view.Refreshing(), way.Name);  // hidden, it reads nothing
    }
    QCOMPARE(form.edReleasePath->text(), QString());  // the shortcut typed nothing
    QCOMPARE(form.size(), QSize(439, 201));
    QVERIFY(TrayAction(form, QStringLiteral("显示主窗口")) != nullptr);
    TrayAction(form, QStringLiteral("显示主窗口"))->trigger();
    QVERIFY(form.isVisible());
  }

  // With the main window hidden in the notification area, the clients view is
  // the only window on the screen; closing it must not end the program. Qt
  // decides that only while the event loop runs, so this test runs it.
  void closingTheViewLeavesTheProgramRunning() {
    test::TTempFolder tmp;
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    constexpr int kStillRunning = 42;
    QTimer::singleShot(0, &form, [&] {
      form.hide();
      form.ShowClients();
      QTimer::singleShot(100, form.ClientsForm, [&] { form.ClientsForm->close(); });
      QTimer::singleShot(1000, qApp, [] { QCoreApplication::exit(kStillRunning); });
    });
    QCOMPARE(QApplication::exec(), kStillRunning);
    QVERIFY(!form.ClientsForm->isVisible());
  }

  void tellsWhetherTheServiceRuns() {
    test::TTempFolder tmp;
    tmp.Write("release/a.txt", "abc");
    WriteSettings(tmp / "UpgradeServer.ini", 0, tmp / "missing");
    TWindow window(tmp / "UpgradeServer.ini");
    QVERIFY(window.StartActionEnds());
    TMainForm& form = window.Form;
    TClientsForm& view = *form.ClientsForm;
    form.ShowClients();
    QCOMPARE(view.SummaryLabel->text(), QStringLiteral("服务未运行."));

    form.edReleasePath->setText(QString::fromStdString(tmp / "release"));
    window.TypeAnyPort();
    window.Click(form.btnApplySetup);
    QVERIFY(window.StartActionEnds());
    QCOMPARE(form.StatusText(), kStarted);
    const QString published = PublishedAt(window.Module);
    QTRY_COMPARE_WITH_TIMEOUT(
        view.SummaryLabel->text(),
        QStringLiteral("当前文件列表发布于%1, 尚无客户端连接.").arg(published), kWaitMs);
    test::TTestClient client(window.Module.ListeningPort());
    client.Ask(test::ListRequest());
    QTRY_COMPARE_WITH_TIMEOUT(view.SummaryLabel->text(), Rollout(1, 1, published), kWaitMs);

    window.Click(form.btnServiceStop);
    QVERIFY(client.ClosedByServer());
    QTRY_COMPARE_WITH_TIMEOUT(view.SummaryLabel->text(), QStringLiteral("服务未运行."), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(view.ClientsTable->rowCount(), 0, kWaitMs);
  }
};

// QTEST_MAIN, with the window program's application object, as the main
// window's tests have it.
int main(int argc, char** argv) {
  TApplication application(argc, argv);
  TApplication::setAttribute(Qt::AA_Use96Dpi, true);
  ClientsFormTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}

#include "ClientsFormTest.moc"
