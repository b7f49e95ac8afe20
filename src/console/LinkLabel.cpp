/*
 * Turns a left-button release inside the label into a signal; the receiver opens the address.
 */
#include "console/LinkLabel.h"

#include <QMouseEvent>

namespace zv {

TLinkLabel::TLinkLabel(const QString& text, QWidget* parent) : TGuarded(text, parent) {
  setStyleSheet(QStringLiteral("color: blue;"));
  setCursor(Qt::PointingHandCursor);
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  // Dragging off the label before letting go cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit Clicked();
  }
  QLabel::mouseReleaseEvent(event);
}

}  // namespace zv
