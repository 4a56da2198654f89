#pragma once
// TForm1: the main window; ties the serial port to the UDP endpoint and keeps the settings.
#include <QWidget>

#include "framework/Component.h"

class QCheckBox;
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

    // Read-only views of the parts, for tests and the benchmark.
    QGroupBox* GroupBox1Part() const { return GroupBox1; }
    TComPort* cpPart() const { return cp; }
    TComComboBox* port_boxPart() const { return port_box; }
    QLabel* Label1Part() const { return Label1; }
    TComComboBox* Baud_boxPart() const { return Baud_box; }
    QLabel* Label2Part() const { return Label2; }
    QGroupBox* GroupBox2Part() const { return GroupBox2; }
    QLabel* Label3Part() const { return Label3; }
    QLabel* Label4Part() const { return Label4; }
    TJvSpinEdit* RemotePortPart() const { return RemotePort; }
    TJvIPAddress* remotehostPart() const { return remotehost; }
    QCheckBox* asbroadcast_chkPart() const { return asbroadcast_chk; }
    QPushButton* Button3Part() const { return Button3; }
    TUdpSockUtil* udpPart() const { return udp; }
    TJvAppXMLFileStorage* appstorePart() const { return appstore; }
    TJvFormStorage* FormStorePart() const { return FormStore; }
    QCheckBox* aktiv_chkPart() const { return aktiv_chk; }

    // Handlers, bound in the constructor.
    void aktiv_chkClick(TObject* Sender);
    void cpRxChar(TObject* Sender, int Count);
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
    // Sends one datagram, waiting a bounded time for room in a full socket queue.
    void SendDatagram(const unsigned char* bytes, int size);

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
};
