// The window program: creates the data module, then the main window, and runs
// the event loop until the window closes.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "console/Application.h"
#include "console/MainUnit.h"
#include "platform/Process.h"
#include "platform/ProgramVersion.h"
#include "settings/ServerSettings.h"

namespace {

constexpr char kUsage[] =
    "Usage: ZelvaneUpgradeServer [--help] [--version]\n"
    "\n"
    "Zelvane upgrade server: the window that publishes a release folder to update\n"
    "clients. The settings live in UpgradeServer.ini beside the program, or, for\n"
    "the program installed under /usr, in ~/.config/zelvane/UpgradeServer.ini.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n";

// --help and --version are answered without a display, before Qt starts: a
// terminal on a server without X must be able to ask. The exit code, or nullopt
// when the window should start.
std::optional<int> AnswerCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", zv::VersionLine("ZelvaneUpgradeServer").c_str());
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  return std::nullopt;
}

// A user's own settings folder is made on first use, so that Apply can write there.
std::string SettingsFile() {
  std::string file = zv::SettingsFileOf(zv::ExecutablePath(), zv::UserSettingsFile());
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> answered = AnswerCommandLine(argc, argv)) return *answered;
  zv::TApplication application(argc, argv);
  zv::RaiseOpenFileLimit();
  zv::TZVUDataModule module;
  zv::TMainForm form(module, QString::fromStdString(SettingsFile()));
  form.show();
  return zv::TApplication::exec();
}
