// The clients view, opened as an operator opens it, over a real data module
// serving a real folder to real clients on 127.0.0.1.

#include <QAction>
#include <QMenu>
#include <QRegularExpression>
#include <QTest>
#include <chrono>
#include <memory>
#include <string>

#include "TestWindow.h"
#include "console/Application.h"
#include "console/ClientsUnit.h"
#include "console/MainUnit.h"
#include "protocol/UpdateProtocol.h"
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
