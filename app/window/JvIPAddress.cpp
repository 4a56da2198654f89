#include "app/window/JvIPAddress.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QStringList>
#include <QValidator>
#include <algorithm>

namespace {
// The number held by a field: -1 for anything but digits, held at 255 above it.
int OctetValue(const QString& text)
{
    if (text.isEmpty())
        return 0;
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return -1;
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok, 10);
    return (!ok || v > 255) ? 255 : int(v);
}

// Digits only, at most 255, no leading zeros ("02" reads 2).
class OctetValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override
    {
        const int v = OctetValue(input);
        if (v < 0)
            return Invalid;
        if (input.isEmpty())
            return Acceptable;
        qsizetype zeros = 0;
        while (zeros + 1 < input.size() && input[zeros] == u'0')
            ++zeros;
        const QString shown = QString::number(v);
        if (shown != input.sliced(zeros)) {
            pos = int(shown.size());  // cut back to 255: the cursor goes to the end
        } else {
            pos = std::max(0, pos - int(zeros));  // leading zeros go from in front of it
        }
        input = shown;
        return Acceptable;
    }
};

QString Octet(const QString& part)
{
    return QString::number(std::max(0, OctetValue(part.trimmed())));
}

// A pasted text is taken only when it is a whole address: four numbers 0..255, dotted.
bool ParseAddress(const QString& text, std::array<int, 4>& octets)
{
    static const QRegularExpression dotted(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    const QRegularExpressionMatch m = dotted.match(text.trimmed());
    if (!m.hasMatch())
        return false;
    for (int i = 0; i < 4; ++i) {
        octets[i] = m.captured(i + 1).toInt();
        if (octets[i] > 255)
            return false;
    }
    return true;
}

bool IsDot(int key) { return key == Qt::Key_Period || key == Qt::Key_Comma; }

bool IsPaste(const QKeyEvent* key)
{
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    return key->matches(QKeySequence::Paste) || (key->key() == Qt::Key_V && mods == Qt::ControlModifier) ||
           (key->key() == Qt::Key_Insert && mods == Qt::ShiftModifier);
}
}  // namespace

TJvIPAddress::TJvIPAddress(QWidget* parent) : QFrame(parent)
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->setSpacing(0);
    auto* validator = new OctetValidator(this);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            auto* dot = new QLabel(QStringLiteral("."), this);
            dot->setBackgroundRole(QPalette::Base);
            layout->addWidget(dot);
        }
        auto* field = new QLineEdit(QStringLiteral("0"), this);
        field->setFrame(false);
        field->setAlignment(Qt::AlignCenter);
        field->setValidator(validator);
        field->installEventFilter(this);
        // One tab stop for the whole address, as one edit; the fields are reached by "." and arrows.
        if (i > 0)
            field->setFocusPolicy(Qt::ClickFocus);
        layout->addWidget(field, 1);
        fields_[i] = field;
    }
    setFocusProxy(fields_[0]);
    setFocusPolicy(Qt::StrongFocus);
    for (int i = 0; i < 3; ++i) {
        QLineEdit* field = fields_[i];
        connect(field, &QLineEdit::textEdited, this, [this, i, field](const QString& text) {
            if (text.size() == 3 && field->cursorPosition() == 3) {
                MoveTo(i + 1, true);
                autoMovedTo_ = i + 1;
            }
        });
    }
}

QString TJvIPAddress::Text() const
{
    QStringList parts;
    for (QLineEdit* f : fields_)
        parts << Octet(f->text());
    return parts.join(u'.');
}

void TJvIPAddress::SetText(const QString& dotted)
{
    const QStringList parts = dotted.split(u'.');
    for (int i = 0; i < 4; ++i)
        fields_[i]->setText(i < parts.size() ? Octet(parts[i]) : QStringLiteral("0"));
}

void TJvIPAddress::PasteAddress(QClipboard::Mode mode)
{
    std::array<int, 4> octets{};
    if (!ParseAddress(QApplication::clipboard()->text(mode), octets))
        return;
    for (int i = 0; i < 4; ++i)
        fields_[i]->setText(QString::number(octets[i]));
    autoMovedTo_ = -1;
}

void TJvIPAddress::MoveTo(int index, bool selectAll, bool atEnd)
{
    QLineEdit* field = fields_[index];
    field->setFocus();
    if (selectAll)
        field->selectAll();
    else
        field->setCursorPosition(atEnd ? int(field->text().size()) : 0);
}

bool TJvIPAddress::eventFilter(QObject* watched, QEvent* event)
{
    const auto found = std::find(fields_.begin(), fields_.end(), watched);
    if (found == fields_.end())
        return QFrame::eventFilter(watched, event);
    const int index = int(found - fields_.begin());
    switch (event->type()) {
    case QEvent::KeyPress: return KeyPress(index, static_cast<QKeyEvent*>(event));
    case QEvent::ContextMenu: return ShowContextMenu(index, static_cast<QContextMenuEvent*>(event));
    case QEvent::MouseButtonPress: return MousePress(index, static_cast<QMouseEvent*>(event));
    case QEvent::FocusIn:
        // The application gives the focus before the press that caused it arrives.
        enteredByClick_ = static_cast<QFocusEvent*>(event)->reason() == Qt::MouseFocusReason && !focusInside_;
        focusInside_ = true;
        return false;
    case QEvent::FocusOut:
        focusInside_ = std::find(fields_.begin(), fields_.end(), QApplication::focusWidget()) != fields_.end();
        return false;
    default: return false;
    }
}

bool TJvIPAddress::MousePress(int index, QMouseEvent* press)
{
    autoMovedTo_ = -1;
    // A click into a window not yet active comes before its focus events (the platform
    // activates the window after the press, and no window manager does it before): it
    // enters the address as well, wherever the window's focus was.
    const bool entering = enteredByClick_ || !isActiveWindow();
    enteredByClick_ = false;
    // An empty address is typed from its start, whichever field the click that enters it hits.
    if (press->button() != Qt::LeftButton || !entering || index == 0 || Text() != QStringLiteral("0.0.0.0"))
        return false;
    fields_[0]->setFocus(Qt::MouseFocusReason);
    fields_[0]->selectAll();
    return true;
}

bool TJvIPAddress::KeyPress(int index, QKeyEvent* key)
{
    const bool afterAutoMove = autoMovedTo_ == index;
    autoMovedTo_ = -1;
    QLineEdit* field = fields_[index];
    const bool selection = field->hasSelectedText();
    const int cursor = field->cursorPosition();
    const int length = int(field->text().size());
    if (IsPaste(key)) {
        PasteAddress();
        return true;
    }
    if (IsDot(key->key())) {
        // The dot is never text: it moves on from a field that holds digits, unless the
        // field was just reached by typing its predecessor's third digit.
        if (!afterAutoMove && length > 0 && index < 3)
            MoveTo(index + 1, true);
        return true;
    }
    const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (!plain)
        return false;
    switch (key->key()) {
    case Qt::Key_Right:
        if (index < 3 && !selection && cursor == length) {
            MoveTo(index + 1, false);
            return true;
        }
        return false;
    case Qt::Key_Left:
    case Qt::Key_Backspace:
        if (index > 0 && !selection && cursor == 0) {
            MoveTo(index - 1, false, true);
            return true;
        }
        return false;
    default: break;
    }
    const QString typed = key->text();
    const bool digit = typed.size() == 1 && typed[0].isDigit();
    // A lone 0 is a placeholder, not a digit to type around, wherever the caret is.
    if (digit && field->text() == QStringLiteral("0")) {
        field->clear();
        return false;
    }
    // A digit typed at the end of a full field goes on in the next one.
    if (index < 3 && digit && length >= 3 && cursor == length && !selection) {
        MoveTo(index + 1, true);
        QKeyEvent copy(key->type(), key->key(), key->modifiers(), typed);
        QApplication::sendEvent(fields_[index + 1], &copy);
        return true;
    }
    return false;
}

bool TJvIPAddress::ShowContextMenu(int index, QContextMenuEvent* event)
{
    // The field's own menu, with Paste taking a whole address as the keys do.
    QMenu* menu = fields_[index]->createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Found by Qt's own (translated) caption, the shortcut after a tab left aside.
    const QString pasteCaption = QCoreApplication::translate("QLineEdit", "&Paste");
    for (QAction* action : menu->actions()) {
        if (action->text().section(u'\t', 0, 0) == pasteCaption) {
            disconnect(action, &QAction::triggered, nullptr, nullptr);
            connect(action, &QAction::triggered, this, [this] { PasteAddress(); });
        }
    }
    menu->popup(event->globalPos());
    return true;
}
