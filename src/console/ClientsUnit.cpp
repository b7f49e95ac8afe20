#include "console/ClientsUnit.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "rollout/RolloutRule.h"

namespace zv {
namespace {

using TColumn = TClientsForm::TColumn;

constexpr char kTitle[] = "客户端连接";
constexpr char kNotRunning[] = "服务未运行.";
constexpr char kNothingPublished[] = "尚未发布文件列表, 已连接%1个客户端.";
constexpr char kNobodyConnected[] = "当前文件列表发布于%1, 尚无客户端连接.";
// "N of M clients have received the current list since it was published at HH:MM:SS".
constexpr char kRollout[] = "%1个客户端中已有%2个收到了%3发布的当前文件列表.";
constexpr char kListShown[] = "文件列表";
constexpr char kYes[] = "是";
constexpr char kNo[] = "否";
// The release of a client's list, by TRelease.
constexpr const char* kReleaseShown[kReleaseCount] = {"当前", "候选"};
constexpr char kNoCandidate[] = "无候选版本, 所有客户端获取当前版本.";
// "Candidate VERSION (FOLDER): goes to PERCENT% of the clients now".
constexpr char kCandidate[] = "候选版本%1 (%2): 当前推广比例%3%";
constexpr char kCandidateFirst[] = ", 另加指定地址%1";
constexpr char kCandidateNextStep[] = ", %1起为%2%";
// "Bandwidth budgets: ...; N transfers running, M waiting, the longest for S s".
constexpr char kNoBudget[] = "带宽预算: 无";
constexpr char kBudget[] = "带宽预算: %1";
constexpr char kServerBudget[] = "全部%1/秒";
constexpr char kClientBudget[] = "每连接%1/秒";
constexpr char kSiteBudget[] = "%1 %2/秒";
constexpr char kTransferLimit[] = "同时传输%1个";
constexpr char kTransfers[] = "; 传输中%1个, 等待中%2个";
constexpr char kLongestWait[] = ", 最长已等待%1秒";
constexpr char kHaltCaption[] = "暂停推广";
constexpr char kPromoteCaption[] = "转为正式版本";

struct TColumnDesign {
  const char* Caption;
  int Width;
  bool RightAligned;
};

// In the order of TColumn.
constexpr TColumnDesign kColumns[TClientsForm::kColumnCount] = {
    {"连接", 50, true},
    {"客户端地址", 120, false},
    {"连接时间", 76, false},
    {"最后请求", 180, false},
    {"请求时间", 76, false},
    {"已发送字节", 96, true},
    {"列表版本", 60, false},  // kReleaseShown; empty before the first list
    {"已收到当前列表", 96, false},
};

int Index(TColumn column) { return static_cast<int>(column); }

// Any precision of the system clock: the schedule's steps are whole seconds, far
// past what its nanoseconds hold.
template <class TDuration>
QDateTime LocalTime(std::chrono::time_point<std::chrono::system_clock, TDuration> at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(ms.count());
}

QString Quantity(uint64_t count) {
  // Grouped in threes as the operator reads byte counts, whatever the locale.
  return QLocale::c().toString(static_cast<qulonglong>(count));
}

QString RequestText(const TClientView& client) {
  if (!client.LastRequestKind) return QString();
  if (*client.LastRequestKind == TRequestKind::List) return QString::fromUtf8(kListShown);
  return QString::fromStdString(client.LastRequestName);
}

QString Rate(uint64_t bytesPerSecond) { return QString::fromStdString(RateText(bytesPerSecond)); }

}  // namespace

QString BudgetLine(const TTrafficFigures& traffic) {
  const TBudgetSettings& budgets = traffic.Budgets;
  QStringList parts;
  if (budgets.MaxRate != 0) parts << QString::fromUtf8(kServerBudget).arg(Rate(budgets.MaxRate));
  if (budgets.ClientRate != 0) {
    parts << QString::fromUtf8(kClientBudget).arg(Rate(budgets.ClientRate));
  }
  for (const TSiteRate& site : budgets.Sites) {
    parts << QString::fromUtf8(kSiteBudget)
                 .arg(QString::fromStdString(AddressPrefixesText({site.Prefix})), Rate(site.Rate));
  }
  if (budgets.MaxTransfers != 0) {
    parts << QString::fromUtf8(kTransferLimit).arg(budgets.MaxTransfers);
  }
  QString line = parts.isEmpty() ? QString::fromUtf8(kNoBudget)
                                 : QString::fromUtf8(kBudget).arg(parts.join(QStringLiteral(", ")));
  line += QString::fromUtf8(kTransfers)
              .arg(static_cast<qulonglong>(traffic.TransfersRunning))
              .arg(static_cast<qulonglong>(traffic.TransfersWaiting));
  if (traffic.LongestWait.count() >= 1) {
    line +=
        QString::fromUtf8(kLongestWait).arg(static_cast<qlonglong>(traffic.LongestWait.count()));
  }
  return line + QStringLiteral(".");
}

QString MomentText(const QDateTime& at, const QDate& today) {
  const QDateTime local = at.toLocalTime();
  if (local.date() == today) return local.toString(QStringLiteral("HH:mm:ss"));
  return local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString RolloutLine(const TRolloutState& state, const QDate& today) {
  if (!state.Running) return QString::fromUtf8(kNotRunning);
  if (state.Serial == 0) return QString::fromUtf8(kNothingPublished).arg(state.Open);
  const QString published = MomentText(state.PublishedAt, today);
  if (state.Open == 0) return QString::fromUtf8(kNobodyConnected).arg(published);
  return QString::fromUtf8(kRollout).arg(state.Open).arg(state.Holding).arg(published);
}

QString CandidateLine(const TRolloutSettings& rollout, std::chrono::sys_seconds now,
                      const QDate& today) {
  if (rollout.CandidatePath.empty()) return QString::fromUtf8(kNoCandidate);
  const auto percent = [](uint32_t share) {
    return QString::fromStdString(SharePercentText(share));
  };
  QString line =
      QString::fromUtf8(kCandidate)
          .arg(QString::fromStdString(rollout.CandidateVersion),
               QString::fromStdString(rollout.CandidatePath), percent(ShareAt(rollout, now)));
  if (!rollout.First.empty()) {
    line += QString::fromUtf8(kCandidateFirst)
                .arg(QString::fromStdString(AddressPrefixesText(rollout.First)));
  }
  // The operator halting a rollout wants to know whether a step is about to raise it.
  if (const auto next = NextStep(rollout, now)) {
    line += QString::fromUtf8(kCandidateNextStep)
                .arg(MomentText(LocalTime(*next), today), percent(ShareAt(rollout, *next)));
  }
  return line + QLatin1Char('.');
}

TClientsForm::TClientsForm(const TServiceActivity& activity, const TRollout& rollout,
                           const TTrafficControl& traffic, std::function<bool()> serviceRunning,
                           QWidget* parent)
    : TGuarded(parent, Qt::Window),
      Activity(activity),
      Rollout(rollout),
      Traffic(traffic),
      ServiceRunning(std::move(serviceRunning)) {
  CreateControls();
  RefreshTimer.setInterval(kRefreshIntervalMs);
  connect(&RefreshTimer, &QTimer::timeout, this, [this] { Refresh(); });
}

void TClientsForm::CreateControls() {
  setWindowTitle(QString::fromUtf8(kTitle));
  // With the main window in the notification area this may be the only window
  // shown; closing it must not end the program.
  setAttribute(Qt::WA_QuitOnClose, false);
  resize(840, 350);
  auto* layout = new QVBoxLayout(this);              // owned by the window
  SummaryLabel = new QLabel;                         // owned by the window through the layout
  ClientsTable = new QTableWidget(0, kColumnCount);  // owned by the window through the layout
  auto* rolloutRow = new QHBoxLayout;                // owned by the window's layout
  CandidateLabel = new QLabel;                       // owned by the window through the layout
  btnHaltRollout = new QPushButton(QString::fromUtf8(kHaltCaption));  // owned as the label is
  btnPromoteCandidate =
      new QPushButton(QString::fromUtf8(kPromoteCaption));  // owned as the label is
  BudgetLabel = new QLabel;                                 // owned as the label is
  layout->addWidget(SummaryLabel);
  layout->addWidget(ClientsTable);
  layout->addLayout(rolloutRow);
  layout->addWidget(BudgetLabel);
  rolloutRow->addWidget(CandidateLabel, 1);
  rolloutRow->addWidget(btnHaltRollout);
  rolloutRow->addWidget(btnPromoteCandidate);
  // A candidate folder can be long: the line wraps, and the buttons stay in view.
  CandidateLabel->setWordWrap(true);
  CandidateLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  CandidateLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  btnHaltRollout->setEnabled(false);
  btnPromoteCandidate->setEnabled(false);
  // The view shows at once what the action changed, rather than a second later.
  connect(btnHaltRollout, &QPushButton::clicked, this, [this] {
    emit HaltRequested();
    Refresh();
  });
  connect(btnPromoteCandidate, &QPushButton::clicked, this, [this] {
    emit PromoteRequested();
    Refresh();
  });
  ClientsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ClientsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  ClientsTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ClientsTable->setAlternatingRowColors(true);
  ClientsTable->setWordWrap(false);
  ClientsTable->verticalHeader()->hide();
  ClientsTable->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  ClientsTable->verticalHeader()->setDefaultSectionSize(20);
  QStringList captions;
  for (int column = 0; column < kColumnCount; ++column) {
    captions << QString::fromUtf8(kColumns[column].Caption);
    ClientsTable->setColumnWidth(column, kColumns[column].Width);
  }
  ClientsTable->setHorizontalHeaderLabels(captions);
  ClientsTable->horizontalHeader()->setSectionResizeMode(Index(TColumn::LastRequest),
                                                         QHeaderView::Stretch);
}

void TClientsForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!Centred && !event->spontaneous()) {
    Centred = true;
    CentreOnScreen();
  }
  Refresh();
  RefreshTimer.start();
}

void TClientsForm::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A minimised window is hidden too: it has nothing to show until it is back.
  RefreshTimer.stop();
}

void TClientsForm::CentreOnScreen() {
  const QRect area = screen()->geometry();
  const QSize outer = frameGeometry().size();
  move(area.x() + (area.width() - outer.width()) / 2,
       area.y() + (area.height() - outer.height()) / 2);
}

void TClientsForm::Refresh() {
  const std::vector<TClientView> clients = Activity.Clients();
  const QDate today = QDate::currentDate();
  const bool running = ServiceRunning();
  ShowRows(clients, today);
  TRolloutState state{.Running = running,
                      .Serial = Activity.CurrentSerial(),
                      .PublishedAt = LocalTime(Activity.PublishedAt()),
                      .Open = clients.size()};
  // The line speaks of the current release's list: a canary holding the
  // candidate's newest list is not counted there.
  state.Holding =
      static_cast<size_t>(std::count_if(clients.begin(), clients.end(), [](const TClientView& c) {
        return c.HasCurrentList && c.Release == TRelease::Current;
      }));
  SummaryLabel->setText(RolloutLine(state, today));
  // A stopped service keeps the rollout of its last start, which is in force
  // for nobody: the line and the actions wait for the next start.
  const std::shared_ptr<const TRolloutSettings> rollout = Rollout.Settings();
  CandidateLabel->setText(running ? CandidateLine(*rollout, RolloutClock(), today) : QString());
  const bool actions = running && !rollout->CandidatePath.empty();
  btnHaltRollout->setEnabled(actions);
  btnPromoteCandidate->setEnabled(actions);
  BudgetLabel->setText(running ? BudgetLine(Traffic.Figures()) : QString());
}

void TClientsForm::ShowRows(const std::vector<TClientView>& clients, const QDate& today) {
  // Rows are kept per connection, in the order of their numbers: a row whose
  // connection has ended goes, the others are rewritten in place and new ones
  // are inserted where their number belongs, so that the operator's selection
  // and scroll position survive each refresh.
  std::unordered_set<uint64_t> open;
  for (const TClientView& client : clients) open.insert(client.Connection);
  for (int row = ClientsTable->rowCount() - 1; row >= 0; --row) {
    if (!open.contains(RowConnection(row))) ClientsTable->removeRow(row);
  }
  int row = 0;
  for (const TClientView& client : clients) {
    if (row == ClientsTable->rowCount() || RowConnection(row) != client.Connection) {
      InsertRow(row, client.Connection);
    }
    SetRow(row, client, today);
    ++row;
  }
}

void TClientsForm::InsertRow(int row, uint64_t connection) {
  ClientsTable->insertRow(row);
  for (int column = 0; column < kColumnCount; ++column) {
    auto* item = new QTableWidgetItem;  // owned by the table
    const Qt::Alignment horizontal = kColumns[column].RightAligned ? Qt::AlignRight : Qt::AlignLeft;
    item->setTextAlignment(horizontal | Qt::AlignVCenter);
    ClientsTable->setItem(row, column, item);
  }
  ClientsTable->item(row, Index(TColumn::Connection))
      ->setData(Qt::UserRole, QVariant::fromValue<qulonglong>(connection));
  SetCell(row, TColumn::Connection, QString::number(connection));
}

void TClientsForm::SetRow(int row, const TClientView& client, const QDate& today) {
  const bool requested = client.LastRequestKind.has_value();
  SetCell(row, TColumn::Address, QString::fromStdString(client.Client));
  SetCell(row, TColumn::ConnectedSince, MomentText(LocalTime(client.ConnectedSince), today));
  SetCell(row, TColumn::LastRequest, RequestText(client));
  SetCell(row, TColumn::LastRequestAt,
          requested ? MomentText(LocalTime(client.LastRequestAt), today) : QString());
  SetCell(row, TColumn::BytesSent, Quantity(client.BytesSent));
  SetCell(row, TColumn::Release,
          client.Release ? QString::fromUtf8(kReleaseShown[static_cast<size_t>(*client.Release)])
                         : QString());
  SetCell(row, TColumn::HasCurrentList, QString::fromUtf8(client.HasCurrentList ? kYes : kNo));
}

void TClientsForm::SetCell(int row, TColumn column, const QString& text) {
  QTableWidgetItem* item = ClientsTable->item(row, Index(column));
  if (item->text() != text) item->setText(text);
}

uint64_t TClientsForm::RowConnection(int row) const {
  return ClientsTable->item(row, Index(TColumn::Connection))->data(Qt::UserRole).toULongLong();
}

QString TClientsForm::CellText(int row, TColumn column) const {
  const QTableWidgetItem* item = ClientsTable->item(row, Index(column));
  return item != nullptr ? item->text() : QString();
}

}  // namespace zv
