#pragma once

// A web address shown as static text, blue with a hand cursor; a click emits
// Clicked. Main thread only.

#include <QLabel>

#include "console/Guarded.h"

namespace zv {

class TLinkLabel : public TGuarded<QLabel> {
  Q_OBJECT

 public:
  TLinkLabel(const QString& text, QWidget* parent = nullptr);

 signals:
  void Clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace zv
