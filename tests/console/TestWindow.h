#pragma once

// The main window as the window's tests drive it: over a real data module, a
// settings file and a release folder of the test's own.

#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <fstream>
#include <optional>
#include <string>

#include "console/MainUnit.h"

namespace zv::test {

inline void WriteSettings(const std::string& path, int port, const std::string& releasePath,
                          const std::string& rest = "UpgradeType=0\nAppVersion=1.2.3.4\n") {
  std::ofstream(path) << "[ZelvaneUpgradeServer]\nServicePort=" << port
                      << "\nReleasePath=" << releasePath << "\n"
                      << rest;
}

// A window over its own data module, settings file and release folder, with the
// dialogs answered by the test. Its module listens where the system chooses when
// the port is 0 (Module.ListeningPort() tells which), so that no other test can
// take the port first.
class TWindow {
 public:
  // `makeMonitor`: the folder watch's monitor, the host's unless a test needs a refusal.
  explicit TWindow(const std::string& settingsFile,
                   const TFolderMonitorFactory& makeMonitor = MakeFolderMonitor)
      : Module(TFolderWatchThread::kPollInterval, makeMonitor),
        Form(Module, QString::fromStdString(settingsFile)),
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

  // Waits for the next start action to end (the automatic one included). Some
  // tests digest gigabytes, which takes long on a loaded machine.
  bool StartActionEnds() {
    const int before = Ended;
    return QTest::qWaitFor(
        [&] {
          Ended = Finished.count();
          return Ended > before;
        },
        60000);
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

}  // namespace zv::test
