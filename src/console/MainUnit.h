#pragma once

// The main window: shows and edits the four settings, starts, stops and applies
// them through the data module, shows the service's status, keeps an icon in the
// notification area and asks before it closes. It opens centred on its screen.
// The clients view, a window of its own, opens from the icon's menu and with
// Ctrl+L in this window; its two rollout actions, Halt and Promote, are carried
// out here, where the settings file and the start action are.
// The staged rollout's keys have no fields: each start takes them from the
// settings file as it stands, so that an edit of the file counts at the next
// start or Apply; texts that do not read stop the start with the key at fault in
// the status bar.
// While it exists, an exception that escapes any of its handlers ends in its
// error box (console/Application.h), and the window goes on.
//
// Owns its controls and the clients view (through Qt's parent ownership), the
// settings file object, the service control over the data module, the request
// of the service running now and the worker thread of a start action in
// progress. Main thread only, except the worker thread, which touches only the
// service control (thread-safe) and BuildProgress (atomics), and hands the
// outcome back to the main thread through the event loop.

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "catalog/CommonUnit.h"
#include "console/ClientsUnit.h"
#include "console/FolderEdit.h"
#include "console/Guarded.h"
#include "console/LinkLabel.h"
#include "console/PortEdit.h"
#include "console/RadioGroup.h"
#include "console/VersionSpinEdit.h"
#include "service/ServiceControl.h"
#include "service/ZVUDataModuleUnit.h"
#include "settings/Directives.h"
#include "text/IniFile.h"

namespace zv {

inline const char kApplicationTitle[] = "Zelvane升级专家服务器";

class TMainForm : public TGuarded<QWidget> {
  Q_OBJECT

 public:
  // The window's dialogs, replaceable so that tests can answer them.
  struct TDialogs {
    std::function<void(const QString& text)> ShowError;
    std::function<bool(const QString& question)> AskYesNo;
    // The chosen folder, or nullopt when the picker was cancelled.
    std::function<std::optional<QString>(const QString& startFolder)> PickFolder;
    std::function<void(const QString& address)> OpenAddress;
  };

  // Creates the controls and runs FormCreate; the automatic start follows once the
  // event loop runs, after the window is shown.
  TMainForm(TZVUDataModule& module, const QString& settingsFile, QWidget* parent = nullptr);
  ~TMainForm() override;

  TDialogs Dialogs;

  // The controls, as the window's fields.
  QLabel* Label1;
  QPushButton* btnServiceStart;
  QPushButton* btnServiceStop;
  QLabel* Label2;
  TPortEdit* edServicePort;
  TFolderEdit* edReleasePath;
  TRadioGroup* rgUpgradeType;
  QPushButton* btnApplySetup;
  QLabel* Label3;
  TVersionSpinEdit* edVer1;
  TVersionSpinEdit* edVer2;
  TVersionSpinEdit* edVer3;
  TVersionSpinEdit* edVer4;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label6;
  QPushButton* btnExit;
  QSystemTrayIcon* RzTrayIcon1;
  QStatusBar* StatusBar1;
  QLabel* Label7;
  TLinkLabel* URL;
  // The notification icon's menu, and the clients view it and Ctrl+L open.
  QMenu* TrayMenu;
  QAction* ShowMainAction;
  QAction* ShowClientsAction;
  TClientsForm* ClientsForm;

  QString StatusText() const { return StatusPanel1->text(); }
  // Shows the error box for an exception that ended a handler.
  void ShowException(const std::exception& error);
  bool Building() const { return Worker.joinable(); }

  // The handlers.
  void rgUpgradeTypeClick();
  void edReleasePathButtonClick();
  void btnExitClick();
  bool FormCloseQuery();
  void FormCreate();
  void btnServiceStartClick();
  void btnServiceStopClick();
  void edServicePortChange();
  void FormDestroy();
  void btnApplySetupClick();
  void URLClick();
  void ShowMain();
  void ShowClients();
  // The clients view's actions on the running rollout. Halt: no client gets the
  // candidate any more (the share 0, no addresses, no schedule), in the running
  // service without dropping a connection, then in the file; the candidate
  // stays. Promote: the candidate folder and version become the release's, in
  // the fields and the file with the rollout's keys emptied, and the service is
  // restarted as Apply restarts it.
  void HaltRollout();
  void PromoteCandidate();

 signals:
  // After each start action, whether it started the service or not.
  void StartActionFinished();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  enum class TAfterStart { Nothing, SaveSettings };

  void CreateControls();
  void CreateClientsView();
  void ConnectHandlers();
  void ShowAfterCreate();
  void StartAction(TAfterStart after);
  void StartActionEnded(const TStartOutcome& outcome, const TStartRequest& request,
                        TAfterStart after);
  void SaveSettings(const TStartRequest& request);
  void SetServiceButtons(bool startEnabled);
  void SetApplyEnabled(bool enabled);
  void RefreshControls();
  void CentreOnScreen();
  void ShowProgress();
  void RunHandler(const std::function<void()>& handler);
  std::string AppVersionFromFields();
  // The settings file's keys of `groups`, the others at their defaults.
  TSettings StoredSettings(std::initializer_list<TGroup> groups) const;
  // The running service's rollout, when it has a candidate; null otherwise.
  const TRolloutSettings* RunningCandidate() const;
  void UseDefaultDialogs();

  TZVUDataModule& Module;
  TServiceControl Control;  // the start and stop actions over Module
  const QString SettingsFile;
  std::unique_ptr<TIniFile> IniFile;
  QLabel* StatusPanel0;
  QLabel* StatusPanel1;

  // The state the buttons have by the rules of the window; while a list is built
  // they are all disabled, so that no second action starts, and so are the
  // settings that the build uses (all but the port: it is saved as started).
  bool StartEnabled = true;
  bool ApplyEnabled = false;
  // The port field was edited while a list was built: Apply stays enabled after
  // the settings of that start are saved.
  bool EditedWhileBuilding = false;
  bool Centred = false;                    // placed at the centre of its screen on the first show
  std::optional<QString> FormCreateError;  // shown once the window is up
  bool AutoStart = false;
  // What the service running now was started (or last halted) with; none while
  // it is stopped or a start is in progress. Halt reloads it with its rollout halted.
  std::optional<TStartRequest> Running;

  std::jthread Worker;  // the list build of a start action in progress
  TScanProgress BuildProgress;
  QString StatusBeforeBuild;
  QTimer ProgressTimer;
};

}  // namespace zv
