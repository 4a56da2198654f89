#pragma once
// TJvIPAddress: an IPv4 address edit, four fields 0..255 shown as one edit with dots.
#include <QClipboard>
#include <QFrame>
#include <QString>
#include <array>

class QLineEdit;

class TJvIPAddress : public QFrame {
public:
    // All four fields 0; white like any edit, whatever the parent's colour.
    explicit TJvIPAddress(QWidget* parent = nullptr);

    // The address in dotted form; an empty field counts as 0.
    QString Text() const;
    // Takes a dotted address; missing or bad parts become 0, parts above 255 become 255.
    void SetText(const QString& dotted);
    // One field, 0..3 (for tests and keyboard handling).
    QLineEdit* Field(int index) const { return fields_[index]; }

    // Fills all four fields from the clipboard when it holds a dotted address; else nothing.
    void PasteAddress(QClipboard::Mode mode = QClipboard::Clipboard);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool KeyPress(int index, QKeyEvent* key);
    bool MousePress(int index, QMouseEvent* press);
    bool ShowContextMenu(int index, QContextMenuEvent* event);
    void MoveTo(int index, bool selectAll, bool atEnd = false);

    std::array<QLineEdit*, 4> fields_{};
    // The field focus moved to after a third digit; the dot typed next is swallowed there.
    int autoMovedTo_ = -1;
    // Whether a field has the focus, and whether it came from outside by a click just now.
    bool focusInside_ = false;
    bool enteredByClick_ = false;
};
