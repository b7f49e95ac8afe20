#include "console/VersionSpinEdit.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <algorithm>

#include "console/FieldValues.h"
#include "service/ServerSettings.h"

namespace zv {
namespace {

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

TVersionSpinEdit::TVersionSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
  setContextMenuPolicy(Qt::NoContextMenu);
  setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  lineEdit()->setText(QStringLiteral("0"));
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

void TVersionSpinEdit::stepBy(int steps) { ShowClamped(Value() + steps); }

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

void TVersionSpinEdit::focusOutEvent(QFocusEvent* event) {
  if (isEnabled()) ShowClamped(Value());
  QAbstractSpinBox::focusOutEvent(event);
}

void TVersionSpinEdit::ShowClamped(int value) {
  SetText(QString::number(std::clamp(value, kVersionPartMin, kVersionPartMax)));
}

}  // namespace zv
