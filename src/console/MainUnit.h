#pragma once

// The main window: shows and edits the four settings, starts, stops and applies
// them through the data module, shows the service's status, keeps an icon in the
// notification area and asks before it closes.
//
// Owns its controls (through Qt's parent ownership), the settings file object,
// the publisher over the data module and the worker thread of a start action in
// progress. Main thread only, except the worker thread, which touches only the
// publisher (thread-safe) and BuildProgress (atomics), and hands the outcome
// back to the main thread through the event loop.

#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "catalog/CommonUnit.h"
#include "console/FolderEdit.h"
#include "console/LinkLabel.h"
#include "console/PortEdit.h"
#include "console/RadioGroup.h"
#include "console/VersionSpinEdit.h"
#include "platform/IniFile.h"
#include "service/ReleasePublisher.h"
#include "service/ZVUDataModuleUnit.h"

namespace zv {

inline const char kApplicationTitle[] = "Zelvane升级专家服务器";

class TMainForm : public QWidget {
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

  QString StatusText() const { return StatusPanel1->text(); }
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

 signals:
  // After each start action, whether it started the service or not.
  void StartActionFinished();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  enum class TAfterStart { Nothing, SaveSettings };

  void CreateControls();
  void ConnectHandlers();
  void ShowAfterCreate();
  void StartAction(TAfterStart after);
  void StartActionEnded(const TStartOutcome& outcome, TAfterStart after);
  void SaveSettings();
  void SetServiceButtons(bool startEnabled);
  void SetApplyEnabled(bool enabled);
  void RefreshButtons();
  void ShowProgress();
  void RunHandler(const std::function<void()>& handler);
  std::string AppVersionFromFields();
  void UseDefaultDialogs();

  TZVUDataModule& Module;
  TReleasePublisher Publisher;  // the start and stop actions over Module
  const QString SettingsFile;
  std::unique_ptr<TIniFile> IniFile;
  QLabel* StatusPanel0;
  QLabel* StatusPanel1;

  // The state the buttons have by the rules of the window; while a list is built
  // they are all disabled, so that no second action starts.
  bool StartEnabled = true;
  bool ApplyEnabled = false;
  std::optional<QString> FormCreateError;  // shown once the window is up
  bool AutoStart = false;

  std::jthread Worker;  // the list build of a start action in progress
  TScanProgress BuildProgress;
  QString StatusBeforeBuild;
  QTimer ProgressTimer;
};

}  // namespace zv
