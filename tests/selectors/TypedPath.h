#pragma once
// A device path typed into a port selector, and the ways a user ends the typing.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

// The ways that choose a typed path, each as a user does it on a shown, active window.
enum class EndTyping { Return, KeypadEnter, Tab, FocusElsewhere };
inline const char* Name(EndTyping way)
{
    switch (way) {
    case EndTyping::Return: return "Return";
    case EndTyping::KeypadEnter: return "keypad Enter";
    case EndTyping::Tab: return "Tab";
    case EndTyping::FocusElsewhere: return "a click elsewhere";
    }
    return "";
}
constexpr EndTyping AllWaysToEndTyping[] = {EndTyping::Return, EndTyping::KeypadEnter, EndTyping::Tab,
                                            EndTyping::FocusElsewhere};

// Focuses the box, types `text` over what it shows (as after a triple click), and does not end.
inline void TypeOver(QComboBox& box, const QString& text)
{
    box.setFocus(Qt::MouseFocusReason);
    box.lineEdit()->selectAll();
    QTest::keyClicks(&box, text);
}

// Ends the typing; `elsewhere` is another widget of the window that takes focus.
inline void End(QComboBox& box, QWidget& elsewhere, EndTyping way)
{
    switch (way) {
    case EndTyping::Return: QTest::keyClick(&box, Qt::Key_Return); break;
    case EndTyping::KeypadEnter: QTest::keyClick(&box, Qt::Key_Enter, Qt::KeypadModifier); break;
    case EndTyping::Tab: QTest::keyClick(&box, Qt::Key_Tab); break;
    case EndTyping::FocusElsewhere: elsewhere.setFocus(Qt::MouseFocusReason); break;
    }
}
