/*
 * Keeps a typed text and a number in step, where the number stays within the limits while the text
 * may briefly be empty or too small. Keystrokes and SetText pass through validate, and a text
 * change then reaches TextEdited, which takes over only numbers in range. SetValue goes the other
 * way, setting the number first and then the text. Leaving the field runs fixup, which raises what
 * is still too small.
 */
#include "app/window/JvSpinEdit.h"

#include <QLineEdit>
#include <cmath>

namespace {
// True for an empty text as well, so callers test for that first.
bool AllDigits(const QString& text)
{
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// Digits only; a number too long for 64 bits is simply huge.
double DigitsValue(const QString& text)
{
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok, 10);
    // Infinity compares above a finite maximum, so an overflowing number is cut back like one
    // slightly too big.
    return ok ? double(v) : HUGE_VAL;
}
}  // namespace

TJvSpinEdit::TJvSpinEdit(QWidget* parent) : QAbstractSpinBox(parent)
{
    setAccelerated(true);
    lineEdit()->setText(QStringLiteral("1"));
    connect(lineEdit(), &QLineEdit::textChanged, this, &TJvSpinEdit::TextEdited);
    // Leaving the field brings a number below the limit back up to it.
    connect(this, &QAbstractSpinBox::editingFinished, this, [this] {
        QString text = Text();
        fixup(text);
        if (text != Text())
            lineEdit()->setText(text);
    });
}

double TJvSpinEdit::Clamp(double value) const
{
    if (std::isnan(value))
        return min_;
    // Rounding comes before the limits: with 1..65000, 65000.4 becomes 65000 and 0.5 becomes 1.
    value = std::round(value);
    if (value < min_)
        return min_;
    if (value > max_)
        return max_;
    return value;
}

void TJvSpinEdit::SetValue(double value)
{
    value_ = Clamp(value);
    lineEdit()->setText(QString::number(qlonglong(value_)));
}

void TJvSpinEdit::SetMinValue(double value)
{
    min_ = value;
    SetValue(value_);
}

void TJvSpinEdit::SetMaxValue(double value)
{
    max_ = value;
    SetValue(value_);
}

QString TJvSpinEdit::Text() const { return lineEdit()->text(); }

void TJvSpinEdit::SetText(const QString& text)
{
    QString input = text;
    int pos = int(input.size());
    if (validate(input, pos) != QValidator::Invalid)
        lineEdit()->setText(input);
}

QValidator::State TJvSpinEdit::validate(QString& input, int& pos) const
{
    if (input.isEmpty())
        return QValidator::Intermediate;
    if (!AllDigits(input))
        return QValidator::Invalid;
    // With a maximum of 65000, typing 70000 turns into 65000 at once.
    const double v = DigitsValue(input);
    if (v > max_) {
        input = QString::number(qlonglong(max_));
        pos = int(input.size());
        return QValidator::Acceptable;
    }
    // Below the limit may be the start of a longer number; it is raised when the field is left.
    return v < min_ ? QValidator::Intermediate : QValidator::Acceptable;
}

void TJvSpinEdit::fixup(QString& input) const
{
    if (!input.isEmpty() && AllDigits(input))
        input = QString::number(qlonglong(Clamp(DigitsValue(input))));
}

void TJvSpinEdit::TextEdited(const QString& text)
{
    if (!text.isEmpty() && AllDigits(text)) {
        const double v = DigitsValue(text);
        // With limits 10..100, a typed 5 leaves the old value standing until fixup makes it 10.
        if (v >= min_ && v <= max_)
            value_ = v;
    }
}

void TJvSpinEdit::stepBy(int steps)
{
    // Counts from the stored value, not the text: after 5 is deleted, one step up shows 6.
    SetValue(value_ + steps);
    selectAll();
}

QAbstractSpinBox::StepEnabled TJvSpinEdit::stepEnabled() const
{
    if (isReadOnly())
        return StepNone;
    StepEnabled enabled = StepNone;
    if (value_ < max_)
        enabled |= StepUpEnabled;
    if (value_ > min_)
        enabled |= StepDownEnabled;
    return enabled;
}
