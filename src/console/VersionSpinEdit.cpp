#include "console/VersionSpinEdit.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <algorithm>
#include <cstdint>

#include "console/FieldValues.h"
#include "settings/ServerSettings.h"

namespace zv {
namespace {

// A middle click pastes the X11 selection into a line edit.
bool IsMiddleButton(const QEvent& event) {
  switch (event.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
      return static_cast<const QMouseEvent&>(event).button() == Qt::MiddleButton;
    default:
      return false;
  }
}

bool IsDrop(const QEvent& event) {
  const QEvent::Type type = event.type();
  return type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop;
}

bool IsStepOrMove(int key) {
  switch (key) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Shift:
    case Qt::Key_Control:
      return true;
    default:
      return false;
  }
}

}  // namespace

TVersionSpinEdit::TVersionSpinEdit(QWidget* parent) : TGuarded(parent) {
  setContextMenuPolicy(Qt::NoContextMenu);
  setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  lineEdit()->setText(QStringLiteral("0"));
  // Mouse and drop events go to the text part, not through this widget.
  lineEdit()->setAcceptDrops(false);
  lineEdit()->installEventFilter(this);
  connect(lineEdit(), &QLineEdit::textChanged, this, &TVersionSpinEdit::TextChanged);
}

int TVersionSpinEdit::Value() {
  if (Text().isEmpty()) {
    SetText(QStringLiteral("0"));
    return 0;
  }
  return VersionPartValue(Text().toStdString());
}

QString TVersionSpinEdit::Text() const { return lineEdit()->text(); }

void TVersionSpinEdit::SetText(const QString& text) {
  if (text != Text()) lineEdit()->setText(text);
}

void TVersionSpinEdit::stepBy(int steps) {
  // In 64 bits: a loaded text may read as the largest int, and one step more would overflow.
  const int64_t stepped = int64_t{Value()} + steps;
  ShowClamped(static_cast<int>(std::clamp<int64_t>(stepped, kVersionPartMin, kVersionPartMax)));
}

QAbstractSpinBox::StepEnabled TVersionSpinEdit::stepEnabled() const {
  // Clamping happens in stepBy, from whatever the text reads as.
  return StepUpEnabled | StepDownEnabled;
}

QValidator::State TVersionSpinEdit::validate(QString&, int&) const {
  return QValidator::Acceptable;
}

void TVersionSpinEdit::keyPressEvent(QKeyEvent* event) {
  if (IsStepOrMove(event->key()) || event->matches(QKeySequence::Copy)) {
    QAbstractSpinBox::keyPressEvent(event);
    return;
  }
  const bool cutOrPaste = event->matches(QKeySequence::Cut) || event->matches(QKeySequence::Paste);
  if (!cutOrPaste) QApplication::beep();
  event->accept();
}

bool TVersionSpinEdit::event(QEvent* event) {
  if (event->type() == QEvent::InputMethod) {
    // Text from an input method is typing.
    if (!static_cast<QInputMethodEvent*>(event)->commitString().isEmpty()) QApplication::beep();
    event->accept();
    return true;
  }
  return TGuarded::event(event);  // the guard stays in force
}

bool TVersionSpinEdit::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lineEdit() && IsMiddleButton(*event)) {
    event->accept();
    return true;
  }
  if (watched == lineEdit() && IsDrop(*event)) {
    event->ignore();  // refused, so that the pointer says so while dragging
    return true;
  }
  return QAbstractSpinBox::eventFilter(watched, event);
}

void TVersionSpinEdit::focusOutEvent(QFocusEvent* event) {
  if (isEnabled()) ShowClamped(Value());
  QAbstractSpinBox::focusOutEvent(event);
}

void TVersionSpinEdit::ShowClamped(int value) {
  SetText(QString::number(std::clamp(value, kVersionPartMin, kVersionPartMax)));
}

}  // namespace zv
