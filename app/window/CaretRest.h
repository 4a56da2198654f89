#pragma once
// The text caret rests after a while without keyboard or mouse input, as desktops have it:
// a focused field would otherwise wake an idle window twice a second for as long as it runs.
// The next key, click or wheel turn sets it blinking again.
#include <QObject>
#include <QTimer>

#include <chrono>

class TCaretRest : public QObject {
public:
    // How long the caret blinks after the last input.
    static constexpr std::chrono::milliseconds DefaultDelay{10000};

    // Watches the application's input from now on; the caret blinks until `delay` passed.
    explicit TCaretRest(QObject* parent = nullptr, std::chrono::milliseconds delay = DefaultDelay);
    // The caret blinks again as the platform has it.
    ~TCaretRest() override;

    bool Resting() const { return resting_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Rest();
    void Wake();

    QTimer timer_;
    bool resting_ = false;
};
