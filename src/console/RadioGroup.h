#pragma once

// A titled group of radio buttons in columns, with an index that may also be -1
// (nothing selected).
//
// Click is emitted when the operator chooses an item that is not yet selected,
// and when the program sets the index to an item (not to -1). Choosing the item
// already selected does nothing. Main thread only.

#include <QButtonGroup>
#include <QGroupBox>
#include <QStringList>

#include "console/Guarded.h"

namespace zv {

class TRadioGroup : public TGuarded<QGroupBox> {
  Q_OBJECT

 public:
  TRadioGroup(const QString& title, const QStringList& items, int columns,
              QWidget* parent = nullptr);

  int ItemIndex() const { return Index; }
  // Clamped into -1 to the last item.
  void SetItemIndex(int index);
  QAbstractButton* Item(int index) const { return Buttons.button(index); }

 signals:
  void Click();

 private:
  void Chosen(int index);

  QButtonGroup Buttons;
  int Index = -1;
};

}  // namespace zv
