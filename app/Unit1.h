#pragma once
// TForm1: the main window; ties the serial port to the UDP endpoint and keeps the settings.
#include <QWidget>
#include <memory>

#include "framework/Component.h"

class Forwarder;
class QCheckBox;
class TBridge;
class QCloseEvent;
class QGroupBox;
class QLabel;
class QPushButton;
class QShowEvent;
class TComComboBox;
class TComPort;
class TJvAppXMLFileStorage;
class TJvFormStorage;
class TJvIPAddress;
class TJvSpinEdit;
class TUdpSockUtil;

class TForm1 : public QWidget, public TComponent {
public:
    // Builds the window from its form description; a malformed settings file throws.
    explicit TForm1(TComponent* owner = nullptr);
    // Destroys the parts while the window is still whole (an open port reports its close).
    ~TForm1() override;

    // The window's parts, for tests and the benchmark, which drive them as a user would.
    struct Parts {
        QGroupBox* GroupBox1;
        TComPort* cp;
        TComComboBox* port_box;
        QLabel* Label1;
        TComComboBox* Baud_box;
        QLabel* Label2;
        QGroupBox* GroupBox2;
        QLabel* Label3;
        QLabel* Label4;
        TJvSpinEdit* RemotePort;
        TJvIPAddress* remotehost;
        QCheckBox* asbroadcast_chk;
        QPushButton* Button3;
        TUdpSockUtil* udp;
        TJvAppXMLFileStorage* appstore;
        TJvFormStorage* FormStore;
        QCheckBox* aktiv_chk;
        Forwarder* forwarder;  // not a part of the form: what the bridge runs on
    };
    // Every part, in declared order; not for the program's own use.
    Parts TestParts() const
    {
        return {GroupBox1, cp,        port_box,  Label1,     Baud_box,        Label2,
                GroupBox2, Label3,    Label4,    RemotePort, remotehost,      asbroadcast_chk,
                Button3,   udp,       appstore,  FormStore,  aktiv_chk,       &Forwarding()};
    }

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
    TUdpSockUtil* udp = nullptr;
    TJvAppXMLFileStorage* appstore = nullptr;
    TJvFormStorage* FormStore = nullptr;
    QCheckBox* aktiv_chk = nullptr;
    // The port, udp, the forwarding and the recovery: what the window is the controls of.
    TBridge* bridge_ = nullptr;
    Forwarder& Forwarding() const;
};
