/*
 * Keeps one index in step with the checked button. An operator's click arrives through Chosen, the
 * program's change through SetItemIndex; both store Index before emitting Click, so a handler
 * already reads the new choice.
 */
#include "console/RadioGroup.h"

#include <QGridLayout>
#include <QRadioButton>
#include <algorithm>

namespace zv {

TRadioGroup::TRadioGroup(const QString& title, const QStringList& items, int columns,
                         QWidget* parent)
    : TGuarded(title, parent) {
  auto* layout = new QGridLayout(this);  // owned by this widget, as Qt layouts are
  layout->setContentsMargins(8, 2, 8, 2);
  for (int i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items[i], this);  // owned by this widget
    // The id is the item's position, which Index and Item rely on.
    Buttons.addButton(button, i);
    layout->addWidget(button, i / columns, i % columns);
  }
  connect(&Buttons, &QButtonGroup::idClicked, this, &TRadioGroup::Chosen);
}

void TRadioGroup::SetItemIndex(int index) {
  // With no items the upper bound is -1, so any index becomes -1.
  index = std::clamp(index, -1, static_cast<int>(Buttons.buttons().size()) - 1);
  if (index == Index) return;
  Index = index;
  if (index < 0) {
    // An exclusive group cannot uncheck its last button.
    Buttons.setExclusive(false);
    for (QAbstractButton* button : Buttons.buttons()) button->setChecked(false);
    Buttons.setExclusive(true);
    return;
  }
  Buttons.button(index)->setChecked(true);
  // setChecked does not raise idClicked, so Click is emitted here.
  emit Click();
}

void TRadioGroup::Chosen(int index) {
  if (index == Index) return;
  Index = index;
  emit Click();
}

}  // namespace zv
