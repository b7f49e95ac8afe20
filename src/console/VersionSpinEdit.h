#pragma once

// A version field: a whole number from 0 to 100 that changes only by steps.
//
// +1/-1 with the spin buttons, Up/Down and the wheel; +10/-10 with Page Up/Down
// and the wheel while Ctrl is held. Typing and Delete are refused with a beep,
// and so is text from an input method; cut and every kind of paste (the keys, a
// middle click's X11 selection, a drop) do nothing. A text the program sets
// ("02", "x", "150") is shown unchanged until the field is stepped or left.
// Main thread only.

#include <QAbstractSpinBox>

#include "console/Guarded.h"

namespace zv {

class TVersionSpinEdit : public TGuarded<QAbstractSpinBox> {
  Q_OBJECT

 public:
  explicit TVersionSpinEdit(QWidget* parent = nullptr);

  // The text as a number, halves to even; not a number reads as 0, and an empty
  // field then shows 0.
  int Value();
  QString Text() const;
  void SetText(const QString& text);

  void stepBy(int steps) override;

 signals:
  void TextChanged(const QString& text);

 protected:
  StepEnabled stepEnabled() const override;
  QValidator::State validate(QString& input, int& pos) const override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  // Refuses input method text, which QAbstractSpinBox::event hands to the text part.
  bool event(QEvent* event) override;
  // Keeps the pastes that the text part handles itself (mouse, drops) from it.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowClamped(int value);
};

}  // namespace zv
