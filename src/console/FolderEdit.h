#pragma once

// The path field: free text with a browse button (a folder picture) at its right
// end. The button, or F4 while the field has the focus, emits ButtonClick.
// Main thread only.

#include <QLineEdit>

#include "console/Guarded.h"

namespace zv {

class TFolderEdit : public TGuarded<QLineEdit> {
  Q_OBJECT

 public:
  explicit TFolderEdit(QWidget* parent = nullptr);

 signals:
  void ButtonClick();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace zv
