#pragma once
// The real main window for tests: settings in a private folder, errors recorded, a fixed port list.
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "app/window/Unit1.h"
#include "serial/EnumComPorts.h"
#include "tests/support/ErrorRecorder.h"

// The port list the selector shows, given by the test.
class ListedPorts : public ComPortSource {
public:
    explicit ListedPorts(std::vector<std::string> names) : names_(std::move(names)) {}
    int List(std::vector<std::string>& names) override
    {
        names = names_;
        return 0;
    }

private:
    std::vector<std::string> names_;
};

class FormHarness {
public:
    // `ports` replaces the system's port list for as long as the harness lives.
    explicit FormHarness(std::vector<std::string> ports = {"COM1", "COM2"});
    // Uses the system's port list.
    struct SystemPorts {};
    explicit FormHarness(SystemPorts);
    ~FormHarness();

    // The next window is told its file was named on the command line as `name`.
    void NameFile(const std::string& name) { namedFile_ = name; }
    // Creates the window (reading the settings file) and shows it (restoring them).
    TForm1& Open(bool show = true);
    TForm1& Form() { return *form_; }
    // Destroys the window as the program end does.
    void Destroy() { form_.reset(); }

    std::string SettingsPath() const;
    bool SettingsExist() const;
    std::string ReadSettings() const;
    void WriteSettings(const std::string& bytes) const;

    ErrorRecorder& Errors() { return errors_; }

private:
    QTemporaryDir dir_;
    ErrorRecorder errors_;
    std::unique_ptr<ListedPorts> ports_;
    ComPortSource* previous_ = nullptr;
    bool replaced_ = false;
    std::unique_ptr<TForm1> form_;
    std::string namedFile_;
};

// The settings file's lines, each ended by CR LF.
std::string CrLfLines(const std::vector<std::string>& lines);

// Readable QString values in test failures.
#include <ostream>
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
#include <QRect>
inline void PrintTo(const QRect& r, std::ostream* os)
{
    *os << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}
