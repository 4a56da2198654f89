// Runs the real main window offscreen and switches the bridge on as a user would:
//   bridge_host SERIAL-PATH TARGET-ADDRESS UDP-PORT
// Prints "ready" once the bridge is on; closes the window when its stdin ends.
// Lines on stdin: "probe" starts a 5 ms timer in the window's loop, "report" stops it and
// prints "late MS", the most any of its timeouts came late meanwhile.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/window/JvIPAddress.h"
#include "app/window/JvSpinEdit.h"
#include "app/window/Unit1.h"
#include "app/window/Unit1_p.h"
#include "framework/Application.h"
#include "framework/GuiStart.h"
#include "serial/CPort.h"
#include "storage/SettingsLocation.h"

namespace {

// A settings folder of our own, so the benchmark never touches the real Brixel.xml.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "brixel-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A timer due every 5 ms in the window's loop; how late its timeouts come shows how long
// the loop was kept from its other work.
class LatenessProbe {
public:
    static constexpr qint64 kIntervalNs = 5'000'000;
    LatenessProbe()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            worstNs_ = std::max(worstNs_, now - last_ - kIntervalNs);
            last_ = now;
        });
    }
    void Start()
    {
        worstNs_ = 0;
        clock_.start();
        last_ = 0;
        timer_.start(std::chrono::milliseconds(kIntervalNs / 1000000));
    }
    // Stops the timer; the worst lateness in milliseconds.
    double Stop()
    {
        timer_.stop();
        return double(worstNs_) / 1e6;
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worstNs_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SERIAL-PATH TARGET-ADDRESS UDP-PORT\n", argv[0]);
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TempFolder settings;
    if (settings.Path().empty()) {
        std::perror("mkdtemp");
        return 1;
    }
    // Qt wants a private runtime folder; ours is one (mode 0700).
    setenv("XDG_RUNTIME_DIR", settings.Path().c_str(), 0);

    const std::unique_ptr<QApplication> qtApp = StartGui(argc, argv, "bridge_host");
    TApplication& app = Application();
    app.Initialize();
    app.MainFormOnTaskBar = true;
    app.Title = "Brixel";
    bool failed = false;
    app.SetErrorBox([&](const std::string& caption, const std::string& text, const std::string&) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        failed = true;
    });

    std::unique_ptr<TForm1> form;
    try {
        form = std::make_unique<TForm1>(nullptr, SettingsLocation{settings.Path() + "/Brixel.xml", {}, false});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot create the window: %s\n", e.what());
        return 1;
    }
    form->show();

    // What a user does: the port, the target typed in, the box ticked.
    TestParts(*form).cp->SetPort(argv[1]);
    TestParts(*form).remotehost->SetText(QString::fromLocal8Bit(argv[2]));
    TestParts(*form).RemotePort->SetText(QString::fromLocal8Bit(argv[3]));
    TestParts(*form).aktiv_chk->click();
    if (failed || TestParts(*form).aktiv_chk->text() != QStringLiteral("Deaktivieren")) {
        std::fprintf(stderr, "the bridge did not switch on\n");
        return 1;
    }

    LatenessProbe probe;
    std::string pending;
    QSocketNotifier stdinWatch(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&stdinWatch, &QSocketNotifier::activated, [&] {
        char buf[64];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            stdinWatch.setEnabled(false);
            form->close();
            return;
        }
        pending.append(buf, std::size_t(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string command = pending.substr(0, end);
            if (command == "probe") {
                probe.Start();
            } else if (command == "report") {
                std::printf("late %.3f\n", probe.Stop());
                std::fflush(stdout);
            }
        }
    });
    std::printf("ready\n");
    std::fflush(stdout);
    app.Run();
    form.reset();
    return failed ? 1 : 0;
}
