#pragma once

// The port field: a whole number typed by hand.
//
// Typing takes digits and the characters of a negative number (a sign,
// parentheses) only; anything else, Enter included, is refused with a beep.
// Pasted text is taken as it is. Leaving the field clamps its value into 1 to
// 65535. Main thread only.

#include <QLineEdit>

#include "console/Guarded.h"

namespace zv {

class TPortEdit : public TGuarded<QLineEdit> {
  Q_OBJECT

 public:
  explicit TPortEdit(QWidget* parent = nullptr);

  // The value its text spells; an empty field reads as 1 and then shows 1.
  int Value();
  // Shows `value` as it is, without the range (a value the program loads).
  void SetValue(int value);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};

}  // namespace zv
