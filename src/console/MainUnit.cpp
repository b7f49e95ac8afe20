#include "console/MainUnit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QSessionManager>
#include <QShowEvent>
#include <QUrl>

#include "console/Application.h"
#include "console/FieldValues.h"
#include "console/FileVersion.h"
#include "platform/Process.h"
#include "settings/ServerSettings.h"

namespace zv {
namespace {

constexpr char kCloseQuestion[] = "是否关闭Zelvane升级专家服务器?";
constexpr char kPickerTitle[] = "请选择软件发布目录:";
// The publisher's web address, shown in the window and opened on a click.
constexpr char kPublisherAddress[] = "https://zelvane.example/";
constexpr int kProgressIntervalMs = 100;
constexpr char kShowMainCaption[] = "显示主窗口";
constexpr char kShowClientsCaption[] = "客户端连接";

QFont DesignFont() {
  // The design font, 宋体, is a Song face; on Linux the closest is AR PL UMing.
  QFont font;
  font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"),
                    QStringLiteral("AR PL UMing CN"), QStringLiteral("AR PL UMing")});
  font.setPixelSize(12);
  return font;
}

template <class TWidget, class... TArgs>
TWidget* Place(QWidget* parent, int left, int top, int width, int height, TArgs&&... args) {
  // Owned by `parent`, as Qt widgets are.
  auto* widget = new TWidget(std::forward<TArgs>(args)..., parent);
  widget->setGeometry(left, top, width, height);
  return widget;
}

std::optional<QString> PickFolderWithDialog(QWidget* parent, const QString& startFolder) {
  QFileDialog dialog(parent, QString::fromUtf8(kPickerTitle));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  dialog.setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::Drives);
  if (IsUsableReleasePath(startFolder.toStdString())) dialog.setDirectory(startFolder);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first();
}

// The keys of the service that the window writes, the rollout's at their defaults.
TSettings ReleaseSettings(int32_t port, const std::string& folder, int32_t method,
                          const std::string& version) {
  TSettings settings = DefaultSettings();
  settings.Port = port;
  settings.ReleaseDir = folder;
  settings.UpgradeType = method;
  settings.AppVersion = version;
  return settings;
}

}  // namespace

TMainForm::TMainForm(TZVUDataModule& module, const QString& settingsFile, QWidget* parent)
    : TGuarded(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      Module(module),
      Control(module),
      SettingsFile(settingsFile) {
  UseDefaultDialogs();
  CreateControls();
  ConnectHandlers();
  if (TApplication* application = TApplication::Instance()) {
    application->SetErrorReporter(this,
                                  [this](const std::exception& error) { ShowException(error); });
  }
  try {
    FormCreate();
    AutoStart = true;
  } catch (const std::exception& error) {
    FormCreateError = QString::fromStdString(error.what());
  }
  QTimer::singleShot(0, this, [this] { ShowAfterCreate(); });
}

TMainForm::~TMainForm() {
  if (TApplication* application = TApplication::Instance()) application->ClearErrorReporter(this);
  FormDestroy();
  // QWidget deletes the controls after this destructor; signals they send on the
  // way out (a field losing the focus) must not reach the handlers any more.
  for (QObject* child : findChildren<QObject*>()) child->disconnect(this);
  disconnect(qApp, nullptr, this, nullptr);
}

void TMainForm::UseDefaultDialogs() {
  Dialogs.ShowError = [this](const QString& text) {
    QMessageBox::critical(this, QString::fromUtf8(kApplicationTitle), text);
  };
  Dialogs.AskYesNo = [this](const QString& question) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("提示:"), question,
                    QMessageBox::Yes | QMessageBox::No, this);
    return box.exec() == QMessageBox::Yes;
  };
  Dialogs.PickFolder = [this](const QString& start) { return PickFolderWithDialog(this, start); };
  Dialogs.OpenAddress = [](const QString& address) { QDesktopServices::openUrl(QUrl(address)); };
}

void TMainForm::CreateControls() {
  setWindowTitle(QString::fromUtf8(kApplicationTitle));
  setFont(DesignFont());
  setFixedSize(439, 201);
  Label2 = Place<QLabel>(this, 8, 12, 84, 12, QStringLiteral("服务端口(TCP):"));
  edServicePort = Place<TPortEdit>(this, 112, 8, 42, 20);
  edServicePort->SetValue(9000);
  btnServiceStart = Place<QPushButton>(this, 272, 6, 75, 25, QStringLiteral("启动服务"));
  btnServiceStop = Place<QPushButton>(this, 356, 6, 75, 25, QStringLiteral("停止服务"));
  Label1 = Place<QLabel>(this, 8, 40, 78, 12, QStringLiteral("软件发布路径:"));
  edReleasePath = Place<TFolderEdit>(this, 112, 36, 318, 20);
  rgUpgradeType = Place<TRadioGroup>(
      this, 8, 63, 305, 49, QStringLiteral("升级方式"),
      QStringList{QStringLiteral("智能文件方式"), QStringLiteral("版本控制方式")}, 2);
  rgUpgradeType->SetItemIndex(0);
  btnApplySetup = Place<QPushButton>(this, 332, 68, 96, 25, QStringLiteral("应用设置"));
  Label3 = Place<QLabel>(this, 8, 130, 54, 12, QStringLiteral("当前版本:"));
  edVer1 = Place<TVersionSpinEdit>(this, 80, 127, 47, 20);
  Label4 = Place<QLabel>(this, 133, 135, 6, 12, QStringLiteral("."));
  edVer2 = Place<TVersionSpinEdit>(this, 144, 127, 47, 20);
  Label5 = Place<QLabel>(this, 197, 135, 6, 12, QStringLiteral("."));
  edVer3 = Place<TVersionSpinEdit>(this, 208, 127, 47, 20);
  Label6 = Place<QLabel>(this, 261, 135, 6, 12, QStringLiteral("."));
  edVer4 = Place<TVersionSpinEdit>(this, 272, 127, 47, 20);
  btnExit = Place<QPushButton>(this, 332, 126, 96, 25, QStringLiteral("关闭服务器"));
  Label7 = Place<QLabel>(this, 8, 158, 48, 12, QStringLiteral("官方网址"));
  URL = Place<TLinkLabel>(this, 80, 158, 142, 16, QString::fromUtf8(kPublisherAddress));
  StatusBar1 = Place<QStatusBar>(this, 0, 182, 439, 19);
  StatusBar1->setSizeGripEnabled(false);
  StatusPanel0 = new QLabel(QStringLiteral("状态:"));  // owned by the status bar
  StatusPanel0->setFixedWidth(50);
  StatusPanel1 = new QLabel;  // owned by the status bar
  StatusPanel1->setFixedWidth(250);
  StatusBar1->addWidget(StatusPanel0);
  StatusBar1->addWidget(StatusPanel1);
  RzTrayIcon1 = new QSystemTrayIcon(QApplication::windowIcon(), this);  // owned by the window
  RzTrayIcon1->show();
  setTabOrder(btnServiceStart, btnServiceStop);
  setTabOrder(btnServiceStop, edServicePort);
  setTabOrder(edServicePort, edReleasePath);
  setTabOrder(edReleasePath, rgUpgradeType);
  setTabOrder(rgUpgradeType, btnApplySetup);
  setTabOrder(btnApplySetup, edVer1);
  setTabOrder(edVer1, edVer2);
  setTabOrder(edVer2, edVer3);
  setTabOrder(edVer3, edVer4);
  setTabOrder(edVer4, btnExit);
  ProgressTimer.setInterval(kProgressIntervalMs);
  CreateClientsView();
  RefreshControls();
}

void TMainForm::CreateClientsView() {
  // Whether the service listens is known here, on the main thread, from the
  // outcome of the last start or stop.
  ClientsForm = new TClientsForm(
      Module.Activity(), Module.Rollout(), Module.Traffic(), [this] { return !StartEnabled; },
      this);
  ClientsForm->setFont(font());
  TrayMenu = new QMenu(this);  // owned by the window
  ShowMainAction = TrayMenu->addAction(QString::fromUtf8(kShowMainCaption));
  ShowClientsAction = TrayMenu->addAction(QString::fromUtf8(kShowClientsCaption));
  // The window has no menu of its own: the shortcut is the action's, added to
  // the window without anything to show for it.
  ShowClientsAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
  addAction(ShowClientsAction);
  RzTrayIcon1->setContextMenu(TrayMenu);
}

void TMainForm::ConnectHandlers() {
  const auto handle = [this](void (TMainForm::*handler)()) {
    return [this, handler] { RunHandler([this, handler] { (this->*handler)(); }); };
  };
  connect(btnServiceStart, &QPushButton::clicked, this, handle(&TMainForm::btnServiceStartClick));
  connect(btnServiceStop, &QPushButton::clicked, this, handle(&TMainForm::btnServiceStopClick));
  connect(btnApplySetup, &QPushButton::clicked, this, handle(&TMainForm::btnApplySetupClick));
  connect(btnExit, &QPushButton::clicked, this, handle(&TMainForm::btnExitClick));
  connect(rgUpgradeType, &TRadioGroup::Click, this, handle(&TMainForm::rgUpgradeTypeClick));
  connect(edReleasePath, &TFolderEdit::ButtonClick, this,
          handle(&TMainForm::edReleasePathButtonClick));
  connect(URL, &TLinkLabel::Clicked, this, handle(&TMainForm::URLClick));
  connect(edServicePort, &QLineEdit::textChanged, this, handle(&TMainForm::edServicePortChange));
  connect(edReleasePath, &QLineEdit::textChanged, this, handle(&TMainForm::edServicePortChange));
  for (TVersionSpinEdit* field : {edVer1, edVer2, edVer3, edVer4}) {
    connect(field, &TVersionSpinEdit::TextChanged, this, handle(&TMainForm::edServicePortChange));
  }
  connect(RzTrayIcon1, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::DoubleClick) ShowMain();
          });
  connect(ShowMainAction, &QAction::triggered, this, handle(&TMainForm::ShowMain));
  connect(ShowClientsAction, &QAction::triggered, this, handle(&TMainForm::ShowClients));
  connect(ClientsForm, &TClientsForm::HaltRequested, this, handle(&TMainForm::HaltRollout));
  connect(ClientsForm, &TClientsForm::PromoteRequested, this, handle(&TMainForm::PromoteCandidate));
  connect(&ProgressTimer, &QTimer::timeout, this, [this] { ShowProgress(); });
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
    if (manager.allowsInteraction() && !FormCloseQuery()) manager.cancel();
  });
}

void TMainForm::RunHandler(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowException(error);
  }
}

void TMainForm::ShowException(const std::exception& error) {
  Dialogs.ShowError(QString::fromStdString(ErrorBoxText(error.what())));
}

void TMainForm::ShowAfterCreate() {
  if (FormCreateError) {
    Dialogs.ShowError(QString::fromStdString(ErrorBoxText(FormCreateError->toStdString())));
    FormCreateError.reset();
  }
  if (AutoStart) RunHandler([this] { btnServiceStartClick(); });
}

void TMainForm::FormCreate() {
  const QString caption = QString::fromUtf8(kApplicationTitle) + QStringLiteral(" V") +
                          QString::fromStdString(GetFileVersionStr(ExecutablePath()));
  setWindowTitle(caption);
  IniFile = std::make_unique<TIniFile>(SettingsFile.toStdString());
  TSettings stored = DefaultSettings();
  ReadSettings(*IniFile, TGroup::Service, stored);
  edServicePort->SetValue(stored.Port);
  edReleasePath->setText(QString::fromStdString(stored.ReleaseDir));
  rgUpgradeType->SetItemIndex(stored.UpgradeType);
  const std::vector<std::string> parts = SplitAppVersion(stored.AppVersion);
  TVersionSpinEdit* const fields[] = {edVer1, edVer2, edVer3, edVer4};
  for (size_t i = 0; i < 4; ++i) {
    if (i >= parts.size()) throw TListIndexError(i);
    fields[i]->SetText(QString::fromStdString(parts[i]));
  }
  RzTrayIcon1->setToolTip(caption);
  StatusPanel1->setText(caption);
  SetApplyEnabled(false);
}

void TMainForm::FormDestroy() {
  Worker = std::jthread();  // a build still running is stopped and waited for
  IniFile.reset();
}

void TMainForm::btnServiceStartClick() { StartAction(TAfterStart::Nothing); }

void TMainForm::StartAction(TAfterStart after) {
  if (Building()) return;
  Running.reset();
  TStartRequest request{
      {AppVersionFromFields(), edReleasePath->text().toStdString(), rgUpgradeType->ItemIndex()},
      {.Port = edServicePort->Value()}};
  try {
    const TSettings stored = StoredSettings({TGroup::Rollout, TGroup::Budgets});
    request.Rollout = RolloutInForce(stored.Rollout, request.Settings.AppVersion);
    request.Budgets = stored.Budgets;
  } catch (const std::invalid_argument& error) {
    // Refused as a wrong folder is: the status says why, and nothing starts.
    StatusPanel1->setText(QString::fromStdString(error.what()));
    emit StartActionFinished();
    return;
  }
  StatusBeforeBuild = StatusPanel1->text();
  BuildProgress.Found = 0;
  BuildProgress.Done = 0;
  EditedWhileBuilding = false;
  // The start action runs on a worker so that the window keeps painting while
  // the list is built; its outcome is shown on the main thread.
  Worker = std::jthread([this, request, after](const std::stop_token& stop) {
    TStartOutcome outcome = Control.Start(request, stop, &BuildProgress);
    if (stop.stop_requested()) return;  // the window is going away
    QMetaObject::invokeMethod(
        this,
        [this, outcome = std::move(outcome), request, after] {
          StartActionEnded(outcome, request, after);
        },
        Qt::QueuedConnection);
  });
  ProgressTimer.start();
  RefreshControls();
}

void TMainForm::StartActionEnded(const TStartOutcome& outcome, const TStartRequest& request,
                                 TAfterStart after) {
  using TResult = TStartOutcome::TResult;
  Worker.join();
  Worker = std::jthread();
  ProgressTimer.stop();
  RefreshControls();
  StatusPanel1->setText(StatusBeforeBuild);
  switch (outcome.Result) {
    case TResult::PathWrong:
      StatusPanel1->setText(QString::fromStdString(outcome.Text));
      break;
    case TResult::BuildFailed:
      Dialogs.ShowError(QString::fromStdString(ErrorBoxText(outcome.Text)));
      break;
    case TResult::Abandoned:
      break;
    case TResult::Started:
    case TResult::NotListening:
      SetServiceButtons(outcome.Result != TResult::Started);
      if (outcome.Result == TResult::Started) Running = request;
      StatusPanel1->setText(QString::fromStdString(outcome.Text));
      if (after == TAfterStart::SaveSettings) RunHandler([&] { SaveSettings(request); });
      break;
  }
  emit StartActionFinished();
}

void TMainForm::ShowProgress() {
  StatusPanel1->setText(QStringLiteral("正在生成文件列表: %1/%2")
                            .arg(BuildProgress.Done.load())
                            .arg(BuildProgress.Found.load()));
}

std::string TMainForm::AppVersionFromFields() {
  return FormatAppVersion(edVer1->Value(), edVer2->Value(), edVer3->Value(), edVer4->Value());
}

TSettings TMainForm::StoredSettings(std::initializer_list<TGroup> groups) const {
  TSettings stored = DefaultSettings();
  // Without a file object (FormCreate failed before it) the defaults: no rollout.
  if (!IniFile) return stored;
  for (const TGroup group : groups) ReadSettings(*IniFile, group, stored);
  return stored;
}

const TRolloutSettings* TMainForm::RunningCandidate() const {
  if (Building() || !Running || Running->Rollout.CandidatePath.empty()) return nullptr;
  return &Running->Rollout;
}

void TMainForm::HaltRollout() {
  // The view's buttons follow the service a refresh late; a click on a stale
  // one finds nothing to act on.
  if (RunningCandidate() == nullptr) return;
  TStartRequest halted = *Running;
  halted.Rollout.Share = 0;
  halted.Rollout.First.clear();
  halted.Rollout.Schedule.clear();
  // The same release settings and service: the reload keeps the service and
  // its connections, and each client's next list is the current release's.
  const TStartOutcome outcome = Control.Reload(halted);
  if (outcome.Result != TStartOutcome::TResult::Started) {
    Dialogs.ShowError(QString::fromStdString(ErrorBoxText(outcome.Text)));
    return;
  }
  Running = halted;
  // Saved once in force, as Apply saves what started: a halt that failed
  // leaves the file as it was.
  TSettings saved = StoredSettings({TGroup::Rollout});
  saved.Rollout.Share = 0;
  saved.Rollout.First.clear();
  saved.Rollout.Schedule.clear();
  WriteSettings(*IniFile, saved, TGroup::Rollout);
}

void TMainForm::PromoteCandidate() {
  const TRolloutSettings* candidate = RunningCandidate();
  if (candidate == nullptr) return;
  const std::string release = candidate->CandidatePath;
  const std::string version = candidate->CandidateVersion;
  // The file first, since the start reads the rollout's keys from it; a start
  // that then fails leaves the promotion in the file, and in the fields, for
  // the next Apply, rather than a candidate that the file no longer names.
  const TSettings promoted =
      ReleaseSettings(Running->Service.Port, release, Running->Settings.UpgradeType, version);
  WriteSettings(*IniFile, promoted, TGroup::Service);
  WriteSettings(*IniFile, promoted, TGroup::Rollout);
  edReleasePath->setText(QString::fromStdString(release));
  const std::vector<std::string> parts = SplitAppVersion(version);
  TVersionSpinEdit* const fields[] = {edVer1, edVer2, edVer3, edVer4};
  for (size_t i = 0; i < 4 && i < parts.size(); ++i) {
    fields[i]->SetText(QString::fromStdString(parts[i]));
  }
  btnApplySetupClick();
}

void TMainForm::btnServiceStopClick() {
  if (Building()) return;
  Running.reset();
  const std::string status = Control.Stop();
  SetServiceButtons(true);
  StatusPanel1->setText(QString::fromStdString(status));
}

void TMainForm::btnApplySetupClick() {
  if (Building()) return;
  btnServiceStopClick();
  StartAction(TAfterStart::SaveSettings);
}

void TMainForm::SaveSettings(const TStartRequest& request) {
  if (StartEnabled) return;  // the start failed: nothing is saved, Apply stays enabled
  // What was started, not what the fields hold now: the port field stays
  // editable while the list is built, and an edit made then was never started.
  WriteSettings(*IniFile,
                ReleaseSettings(request.Service.Port, request.Settings.ReleasePath,
                                request.Settings.UpgradeType, Module.Settings().AppVersion),
                TGroup::Service);
  SetApplyEnabled(EditedWhileBuilding);
}

void TMainForm::rgUpgradeTypeClick() {
  SetApplyEnabled(rgUpgradeType->ItemIndex() != Module.Settings().UpgradeType);
}

void TMainForm::edServicePortChange() {
  if (Building()) EditedWhileBuilding = true;
  SetApplyEnabled(true);
}

void TMainForm::edReleasePathButtonClick() {
  if (const auto folder = Dialogs.PickFolder(edReleasePath->text())) {
    edReleasePath->setText(*folder);
  }
}

void TMainForm::btnExitClick() { close(); }

bool TMainForm::FormCloseQuery() { return Dialogs.AskYesNo(QString::fromUtf8(kCloseQuestion)); }

void TMainForm::URLClick() { Dialogs.OpenAddress(QString::fromUtf8(kPublisherAddress)); }

void TMainForm::ShowMain() {
  showNormal();
  raise();
  activateWindow();
}

void TMainForm::ShowClients() {
  ClientsForm->showNormal();
  ClientsForm->raise();
  ClientsForm->activateWindow();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  if (FormCloseQuery()) {
    event->accept();
  } else {
    event->ignore();
  }
}

void TMainForm::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // With a notification area the window leaves the taskbar when minimised; the
  // tray icon brings it back. Without one it minimises as any window does.
  if (event->type() == QEvent::WindowStateChange && isMinimized() &&
      QSystemTrayIcon::isSystemTrayAvailable()) {
    QTimer::singleShot(0, this, [this] { hide(); });
  }
}

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Before the window is mapped for the first time, so that it appears in place.
  if (!Centred && !event->spontaneous()) {
    Centred = true;
    CentreOnScreen();
  }
}

void TMainForm::CentreOnScreen() {
  const QRect area = screen()->geometry();
  // With the frame where the platform knows it already; before the first map an
  // X11 window has none yet, and its client area is centred.
  const QSize outer = frameGeometry().size();
  move(area.x() + (area.width() - outer.width()) / 2,
       area.y() + (area.height() - outer.height()) / 2);
}

void TMainForm::SetServiceButtons(bool startEnabled) {
  StartEnabled = startEnabled;
  RefreshControls();
}

void TMainForm::SetApplyEnabled(bool enabled) {
  ApplyEnabled = enabled;
  RefreshControls();
}

void TMainForm::RefreshControls() {
  const bool idle = !Building();
  btnServiceStart->setEnabled(idle && StartEnabled);
  btnServiceStop->setEnabled(idle && !StartEnabled);
  btnApplySetup->setEnabled(idle && ApplyEnabled);
  // What a start reads from the fields cannot change under a build in progress.
  edReleasePath->setEnabled(idle);
  rgUpgradeType->setEnabled(idle);
  const bool versions = idle && rgUpgradeType->ItemIndex() == utVersionControl;
  for (TVersionSpinEdit* field : {edVer1, edVer2, edVer3, edVer4}) field->setEnabled(versions);
}

}  // namespace zv
