// The window program: creates the data module, then the main window, and runs
// the event loop until the window closes.

#include <QApplication>
#include <QIcon>

#include "console/MainUnit.h"
#include "platform/Process.h"
#include "service/ServerSettings.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName(QString::fromUtf8(zv::kApplicationTitle));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/zelvane.png")));
  zv::RaiseOpenFileLimit();
  zv::TZVUDataModule module;
  zv::TMainForm form(module, QString::fromStdString(zv::SettingsFileBeside(zv::ExecutablePath())));
  form.show();
  return QApplication::exec();
}
