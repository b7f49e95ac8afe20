#pragma once

// The window program's application object.
//
// Qt cannot carry an exception through its event loop: one that escapes an event
// handler (focusOutEvent, keyPressEvent, wheelEvent, ...) or a slot would end the
// program in std::terminate. notify() catches it instead and hands it to the
// reporter in force, the main window's error box while that window exists, and
// the event loop goes on. The window's own widgets catch theirs sooner
// (console/Guarded.h); notify() is the net under everything else.
//
// Owns the reporter. Main thread: the reporter is set, cleared and called there;
// an exception caught on another thread's event loop is handed to the main
// thread through the event loop.

#include <QApplication>
#include <QPointer>
#include <exception>
#include <functional>

namespace zv {

class TApplication : public QApplication {
  Q_OBJECT

 public:
  using TErrorReporter = std::function<void(const std::exception& error)>;

  TApplication(int& argc, char** argv);

  // The running application when it is a TApplication, nullptr otherwise.
  static TApplication* Instance();

  // `reporter` shows every exception that escapes a handler from now on, until
  // `owner` clears it or is destroyed.
  void SetErrorReporter(QObject* owner, TErrorReporter reporter);
  // Clears the reporter when `owner` set the one in force; a newer one stays.
  void ClearErrorReporter(const QObject* owner);

  bool notify(QObject* receiver, QEvent* event) override;

  // Hands `error`, which ended a handler, to the reporter in force. Main thread.
  void ReportException(const std::exception& error);

 private:
  QPointer<QObject> ReporterOwner;
  TErrorReporter Reporter;
};

}  // namespace zv
