/*
 * Shows an IPv4 address as four small line edits with dots between them, which behave like a
 * single edit. Text read, set or typed goes through OctetValue, so each number stays within 0 to
 * 255. An event filter on the fields turns dots, arrows and Backspace at a field's edge into moves
 * between them.
 */
#include "app/JvIPAddress.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>
#include <QValidator>
#include <algorithm>

namespace {
// The number held by a field: -1 for anything but digits, held at 255 above it.
int OctetValue(const QString& text)
{
    // A field cleared while typing counts as 0 and is not invalid.
    if (text.isEmpty())
        return 0;
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return -1;
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok, 10);
    // Only digits are left at this point, so a failed conversion means a number too large: it
    // becomes 255, as "300" does.
    return (!ok || v > 255) ? 255 : int(v);
}

class OctetValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override
    {
        const int v = OctetValue(input);
        if (v < 0)
            return Invalid;
        // Catches numbers above 255 and also "0255"; the text is rewritten in place, with the
        // cursor after its last digit.
        if (v == 255 && input != QStringLiteral("255")) {
            input = QStringLiteral("255");
            pos = 3;
        }
        return Acceptable;
    }
};

QString Octet(const QString& part)
{
    // Gives the plain form: " 007 " becomes "7", and "x", which is -1, becomes "0".
    return QString::number(std::max(0, OctetValue(part.trimmed())));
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
        QLineEdit* next = fields_[i + 1];
        // textEdited comes from the user's typing and not from setText, so SetText does not move
        // the focus.
        connect(fields_[i], &QLineEdit::textEdited, this, [next](const QString& text) {
            if (text.size() == 3)
                next->setFocus(), next->selectAll();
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
    // Missing parts become 0 and parts after the fourth are ignored: "1.2" fills the fields with
    // 1, 2, 0 and 0.
    for (int i = 0; i < 4; ++i)
        fields_[i]->setText(i < parts.size() ? Octet(parts[i]) : QStringLiteral("0"));
}

bool TJvIPAddress::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return QFrame::eventFilter(watched, event);
    int index = -1;
    for (int i = 0; i < 4; ++i)
        if (fields_[i] == watched)
            index = i;
    if (index < 0)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    QLineEdit* field = fields_[index];
    // Returning true swallows the key, so the dot that moved the focus is not typed as well.
    const auto moveTo = [this](int i) {
        fields_[i]->setFocus();
        fields_[i]->selectAll();
        return true;
    };
    if ((key->key() == Qt::Key_Period || key->key() == Qt::Key_Comma) && index < 3)
        return moveTo(index + 1);
    // Right leaves the field only from behind its last character; before that it moves the cursor
    // as usual.
    if (key->key() == Qt::Key_Right && field->cursorPosition() == field->text().size() && index < 3)
        return moveTo(index + 1);
    // With a selection, Backspace must delete it and Left must clear it, so both stay with the
    // field.
    if ((key->key() == Qt::Key_Left || key->key() == Qt::Key_Backspace) && field->cursorPosition() == 0 &&
        !field->hasSelectedText() && index > 0)
        return moveTo(index - 1);
    return false;
}
