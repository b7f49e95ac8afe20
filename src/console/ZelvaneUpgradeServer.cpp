// The window program: creates the data module, then the main window, and runs
// the event loop until the window closes.

#include "console/Application.h"
#include "console/MainUnit.h"
#include "platform/Process.h"
#include "service/ServerSettings.h"

int main(int argc, char** argv) {
  zv::TApplication application(argc, argv);
  zv::RaiseOpenFileLimit();
  zv::TZVUDataModule module;
  zv::TMainForm form(module, QString::fromStdString(zv::SettingsFileBeside(zv::ExecutablePath())));
  form.show();
  return zv::TApplication::exec();
}
