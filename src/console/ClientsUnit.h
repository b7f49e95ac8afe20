#pragma once

// The clients view: a window of its own that lists the connections open now
// (address, connected since, last request, bytes sent, the release of the list
// each received last, whether each holds its release's list now published)
// under a line telling how far the current list has got among them. Below the
// table, the staged rollout in force: the candidate folder and the share of
// clients it goes to now, with the two actions on it, Halt and Promote, which
// the main window carries out (the view only asks, through its signals: the
// settings file and the start action are the main window's); and the budgets
// in force with the transfers running and waiting. While it is
// visible it reads the service's snapshot once a second; hidden, it reads
// nothing.
//
// Owns its labels, table and buttons (through Qt's parent ownership) and its
// timer. Main thread only. It reads the service only through
// TServiceActivity's snapshot (Clients takes one short lock per refresh; the
// published list's serial and time are atomics), TRollout::Settings (a
// pointer copied under its lock) and TTrafficControl::Figures (copied under its
// lock), so a serving thread never waits on the window for longer than those
// copies.

#include <QDate>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "console/Guarded.h"
#include "service/Rollout.h"
#include "service/ServiceActivity.h"
#include "settings/RolloutSettings.h"
#include "traffic/TrafficControl.h"

namespace zv {

// What the line above the table tells.
struct TRolloutState {
  bool Running = false;  // the service listens
  uint64_t Serial = 0;   // of the list now published; 0 before any
  QDateTime PublishedAt;
  size_t Holding = 0;  // open connections that received the current release's list now published
  size_t Open = 0;     // connections open now
};

// The line above the table, for `state` as seen on `today`.
QString RolloutLine(const TRolloutState& state, const QDate& today);
// The line under the table: the candidate of `rollout` and the share of clients
// it goes to at `now` (the schedule's step in force included), or that there is
// none; times as seen on `today`.
QString CandidateLine(const TRolloutSettings& rollout, std::chrono::sys_seconds now,
                      const QDate& today);
// The line of the budgets: those in force and the transfers running and waiting.
QString BudgetLine(const TTrafficFigures& traffic);
// A moment as the view shows it: the time of day, with the date before it
// unless it is `today`.
QString MomentText(const QDateTime& at, const QDate& today);

class TClientsForm : public TGuarded<QWidget> {
  Q_OBJECT

 public:
  enum class TColumn {
    Connection,
    Address,
    ConnectedSince,
    LastRequest,
    LastRequestAt,
    BytesSent,
    Release,
    HasCurrentList,
  };
  static constexpr int kColumnCount = 8;
  static constexpr int kRefreshIntervalMs = 1000;

  // `serviceRunning` tells whether the service listens now; it is called on the
  // main thread at each refresh.
  TClientsForm(const TServiceActivity& activity, const TRollout& rollout,
               const TTrafficControl& traffic, std::function<bool()> serviceRunning,
               QWidget* parent = nullptr);

  QLabel* SummaryLabel;
  QTableWidget* ClientsTable;
  QLabel* CandidateLabel;
  // Enabled while the service runs with a candidate.
  QPushButton* btnHaltRollout;
  QPushButton* btnPromoteCandidate;
  QLabel* BudgetLabel;

  // Reads the snapshot and shows it.
  void Refresh();
  // Whether the timer reads the snapshot: only while the window is visible.
  bool Refreshing() const { return RefreshTimer.isActive(); }
  // The connection shown in `row`.
  uint64_t RowConnection(int row) const;
  QString CellText(int row, TColumn column) const;

 signals:
  // The operator asks to stop giving the candidate to any client, keeping it.
  void HaltRequested();
  // The operator asks to make the candidate the release.
  void PromoteRequested();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void CreateControls();
  void ShowRows(const std::vector<TClientView>& clients, const QDate& today);
  void InsertRow(int row, uint64_t connection);
  void SetRow(int row, const TClientView& client, const QDate& today);
  void SetCell(int row, TColumn column, const QString& text);
  void CentreOnScreen();

  const TServiceActivity& Activity;
  const TRollout& Rollout;
  const TTrafficControl& Traffic;
  const std::function<bool()> ServiceRunning;
  QTimer RefreshTimer;
  bool Centred = false;  // placed at the centre of its screen on the first show
};

}  // namespace zv
