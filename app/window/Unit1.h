#pragma once
// TForm1: the main window; the controls and the view over the bridge, and the settings.
#include <QWidget>
#include <string>

#include "framework/Component.h"
#include "storage/SettingsLocation.h"

class QCheckBox;
class QCloseEvent;
class QGroupBox;
class QLabel;
class QPushButton;
class QShowEvent;
class TBridge;
class TComComboBox;
class TComPort;
class TJvAppXMLFileStorage;
class TJvFormStorage;
class TJvIPAddress;
class TJvSpinEdit;
class TUdpSockUtil;
struct TForm1Parts;

class TForm1 : public QWidget, public TComponent {
public:
    // Builds the window from its form description, its settings kept `where` says; a
    // malformed settings file throws. `namedFile` (a file named on the command line) is shown
    // in the caption; empty for the usual file.
    TForm1(TComponent* owner, const SettingsLocation& where, const std::string& namedFile = {});
    // Destroys the parts while the window is still whole (an open port reports its close).
    ~TForm1() override;

    // The parts, for tests and the benchmark (app/window/Unit1_p.h, defined with the tests).
    friend TForm1Parts TestParts(const TForm1& form);

    // Handlers, bound in the constructor.
    void aktiv_chkClick(TObject* Sender);
    void cpAfterOpen(TObject* Sender);
    void cpAfterClose(TObject* Sender);
    void FormCloseQuery(TObject* Sender, bool& CanClose);
    void Button3Click(TObject* Sender);

protected:
    // Restores the stored settings before the window first becomes visible.
    void showEvent(QShowEvent* event) override;
    // Runs the close query, then saves the settings if the close is allowed.
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateParts();
    void StoreProperties();
    // The caption: the program, the file named on the command line, what the bridge waits for.
    void UpdateCaption();
    // The traffic of this run (switch-on to switch-off) in the tick's tooltip, also while it is up.
    void ShowTraffic();
    // Saves the settings; a save that fails is told.
    void SaveSettings();

    QGroupBox* GroupBox1 = nullptr;
    TComPort* cp = nullptr;
    TComComboBox* port_box = nullptr;
    QLabel* Label1 = nullptr;
    TComComboBox* Baud_box = nullptr;
    QLabel* Label2 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    TJvSpinEdit* RemotePort = nullptr;
    TJvIPAddress* remotehost = nullptr;
    QCheckBox* asbroadcast_chk = nullptr;
    QPushButton* Button3 = nullptr;
    const TUdpSockUtil* udp = nullptr;
    TJvAppXMLFileStorage* appstore = nullptr;
    TJvFormStorage* FormStore = nullptr;
    QCheckBox* aktiv_chk = nullptr;
    // The port, udp, the forwarding and the recovery: what the window is the controls of. cp
    // and udp are its parts; the selectors bound to cp ask it for the user's choices.
    TBridge* bridge_ = nullptr;
    SettingsLocation where_;
    std::string namedFile_;
};
