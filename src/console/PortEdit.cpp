/*
 * Filters keys before the line edit sees them and puts the number in range once focus leaves;
 * until then Value may return one outside it.
 */
#include "console/PortEdit.h"

#include <QApplication>
#include <QKeyEvent>
#include <algorithm>

#include "console/FieldValues.h"

namespace zv {
namespace {

bool IsTypingRefused(const QKeyEvent& event) {
  // Tested before the modifiers, so Ctrl+Enter is refused too.
  if (event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter) return true;
  if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  const QString text = event.text();
  // Backspace and the arrow keys carry no printable text, so they pass on to the line edit.
  if (text.isEmpty() || !text.at(0).isPrint()) return false;
  return !std::all_of(text.begin(), text.end(),
                      [](QChar c) { return c.isDigit() || QStringLiteral("-+()").contains(c); });
}

}  // namespace

TPortEdit::TPortEdit(QWidget* parent) : TGuarded(parent) {}

int TPortEdit::Value() {
  const auto value = PortFieldValue(text().toStdString());
  if (value) return *value;
  setText(QStringLiteral("1"));
  return 1;
}

void TPortEdit::SetValue(int value) { setText(QString::number(value)); }

void TPortEdit::keyPressEvent(QKeyEvent* event) {
  if (IsTypingRefused(*event)) {
    QApplication::beep();
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void TPortEdit::focusOutEvent(QFocusEvent* event) {
  const QString clamped = QString::number(std::clamp(Value(), kPortMin, kPortMax));
  // Value may just have replaced the text with 1, so text() is read only after it.
  if (clamped != text()) setText(clamped);
  QLineEdit::focusOutEvent(event);
}

}  // namespace zv
