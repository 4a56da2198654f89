#pragma once
// Return and keypad Enter click a focused button or check box, as Space does.
class QAbstractButton;

// From now on Return/Enter on `button` clicks it (its clicked handlers run); auto-repeat is ignored.
void ClickOnEnter(QAbstractButton* button);
