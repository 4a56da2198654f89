#pragma once
// TJvSpinEdit: an integer spin edit whose value is held within MinValue..MaxValue.
#include <QAbstractSpinBox>
#include <QString>

class TJvSpinEdit : public QAbstractSpinBox {
public:
    // Limits 1..65000, value 1, step 1.
    explicit TJvSpinEdit(QWidget* parent = nullptr);

    // The last value the field held; an empty field keeps it.
    double Value() const { return value_; }
    // Rounds to a whole number and cuts it back to the limits; NaN becomes MinValue.
    void SetValue(double value);
    double MinValue() const { return min_; }
    void SetMinValue(double value);
    double MaxValue() const { return max_; }
    void SetMaxValue(double value);
    // What the field shows, possibly empty while the user edits it.
    QString Text() const;
    // Puts `text` into the field as if typed: letters are refused, numbers cut back to the limits.
    void SetText(const QString& text);

protected:
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
    void stepBy(int steps) override;
    StepEnabled stepEnabled() const override;

private:
    double Clamp(double value) const;
    void TextEdited(const QString& text);

    double min_ = 1;
    double max_ = 65000;
    double value_ = 1;
};
