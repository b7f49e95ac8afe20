#include "console/Application.h"

#include <QIcon>
#include <QThread>
#include <QtGlobal>
#include <stdexcept>
#include <string>

namespace zv {

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // No application display name: Qt would append it to every window title, the
  // caption and the dialogs' titles included, and they must read as they are set.
  setWindowIcon(QIcon(QStringLiteral(":/zelvane.png")));
}

TApplication* TApplication::Instance() {
  return qobject_cast<TApplication*>(QCoreApplication::instance());
}

void TApplication::SetErrorReporter(QObject* owner, TErrorReporter reporter) {
  ReporterOwner = owner;
  Reporter = std::move(reporter);
}

void TApplication::ClearErrorReporter(const QObject* owner) {
  if (ReporterOwner != owner) return;
  ReporterOwner = nullptr;
  Reporter = nullptr;
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    if (QThread::currentThread() == thread()) {
      ReportException(error);
    } else {
      // Dialogs belong to the main thread; the exception itself dies with this frame.
      QMetaObject::invokeMethod(
          this,
          [this, text = std::string(error.what())] { ReportException(std::runtime_error(text)); },
          Qt::QueuedConnection);
    }
    return false;
  }
}

void TApplication::ReportException(const std::exception& error) {
  if (ReporterOwner && Reporter) {
    // A copy: the reporter's dialog runs an event loop, in which a new owner may
    // replace this one.
    const TErrorReporter reporter = Reporter;
    reporter(error);
    return;
  }
  // No window to show it in (before the main window exists or after it is gone).
  qCritical("%s", error.what());
}

}  // namespace zv
