/*
 * Funnels the trailing icon and a plain F4 into one signal, leaving other keys to the line edit.
 */
#include "console/FolderEdit.h"

#include <QAction>
#include <QKeyEvent>
#include <QStyle>

namespace zv {

TFolderEdit::TFolderEdit(QWidget* parent) : TGuarded(parent) {
  QAction* browse =
      addAction(style()->standardIcon(QStyle::SP_DirOpenIcon), QLineEdit::TrailingPosition);
  connect(browse, &QAction::triggered, this, &TFolderEdit::ButtonClick);
}

void TFolderEdit::keyPressEvent(QKeyEvent* event) {
  // The modifiers must be empty, so Alt+F4 still goes to QLineEdit.
  if (event->key() == Qt::Key_F4 && event->modifiers() == Qt::NoModifier) {
    emit ButtonClick();
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

}  // namespace zv
