#pragma once

// TGuarded<TWidget>: a widget of the window whose event handlers may raise. An
// exception that escapes one of them (focusOutEvent, keyPressEvent, wheelEvent,
// a slot its signal calls directly, ...) ends in the error box right where it
// leaves the widget, as TApplication::notify would end it further up; caught
// here, it never crosses Qt's own event delivery, which is built without
// exception support and would leak what its frames hold. Outside a
// TApplication the exception goes on as before.
//
// Owns nothing beyond its base; main thread only, as widgets are.

#include <QEvent>
#include <exception>

#include "console/Application.h"

namespace zv {

template <class TWidget>
class TGuarded : public TWidget {
 public:
  using TWidget::TWidget;

 protected:
  bool event(QEvent* event) override {
    try {
      return TWidget::event(event);
    } catch (const std::exception& error) {
      TApplication* application = TApplication::Instance();
      if (application == nullptr) throw;
      application->ReportException(error);
      return true;
    }
  }
};

}  // namespace zv
