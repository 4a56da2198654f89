#include "app/window/Unit1.h"
#include "app/window/Unit1_p.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <algorithm>
#include <cstdint>

#include "app/window/DesktopWindow.h"
#include "app/window/EnterClicks.h"
#include "app/bridge/Bridge.h"
#include "app/bridge/BridgeSettings.h"
#include "app/window/CaretRest.h"
#include "app/bridge/Forwarder.h"
#include "app/window/JvIPAddress.h"
#include "app/window/JvSpinEdit.h"
#include "framework/Application.h"
#include "framework/Exceptions.h"
#include "serial/CPort.h"
#include "serial/CPortCtl.h"
#include "storage/JvAppXMLFileStorage.h"
#include "storage/JvFormStorage.h"
#include "udp/UdpSockUtil.h"

namespace {
// The UDP port used when the port field holds no number.
constexpr int DefaultUdpPort = 12345;

QFont FormFont()
{
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma"), Qt::CaseInsensitive))
        return QFont(QStringLiteral("Tahoma"), 8);
    // The usual sans faces run wider than Tahoma; a narrower cut keeps the texts in their places.
    QFont font(QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(), 8);
    font.setStretch(QFont::SemiCondensed);
    return font;
}

template <class W>
W* Place(W* widget, int left, int top, int width, int height)
{
    widget->setGeometry(left, top, width, height);
    return widget;
}

QLabel* MakeLabel(QWidget* parent, const char* text, int left, int top, int width, int height)
{
    auto* label = Place(new QLabel(QString::fromUtf8(text), parent), left, top, width, height);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

// The sizes are those of the texts in Tahoma; a wider font lets a text grow to the right,
// as far as its parent leaves room, instead of cutting it off.
void GrowToText(QWidget* w)
{
    const int room = w->parentWidget()->width() - 2 - w->x();
    const int wanted = std::min(w->sizeHint().width(), room);
    if (wanted > w->width())
        w->resize(wanted, w->height());
}

// The settings file holds single-byte text.
std::string ToLatin1(const QString& text) { return text.toLatin1().toStdString(); }
QString FromLatin1(const std::string& bytes) { return QString::fromLatin1(bytes.data(), qsizetype(bytes.size())); }
}  // namespace

TForm1::TForm1(TComponent* owner)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      TComponent(owner)
{
    SetName("Form1");
    TFormLoader loader(this);
    CreateParts();
    loader.Fixup([this] {
        port_box->SetComPort(cp);
        Baud_box->SetComPort(cp);
        FormStore->SetAppStorage(appstore);
    });
    // Loaded hooks: the selectors show the port's settings, appstore reads the file.
    loader.Finish();
    Application().SetErrorHint([this](const std::exception& e) { return bridge_->Hint(e); });
    new TCaretRest(this);  // a child: ends with the window
}

void TForm1::CreateParts()
{
    setWindowTitle(QStringLiteral("Brixel"));
    setFixedSize(355, 155);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    setFont(FormFont());

    GroupBox1 = Place(new QGroupBox(QStringLiteral("Comport Einstellungen"), this), 8, 8, 168, 113);

    bridge_ = new TBridge(this);
    cp = &bridge_->Port();
    udp = &bridge_->Udp();
    bridge_->SetOnPortOpened([this] { cpAfterOpen(cp); });
    bridge_->SetOnPortClosed([this] { cpAfterClose(cp); });
    bridge_->SetBroadcastChoice([this] { return asbroadcast_chk->isChecked(); });

    port_box = Place(new TComComboBox(this, GroupBox1), 10, 36, 145, 21);
    port_box->SetName("port_box");
    port_box->SetComProperty(cpPort);
    port_box->SetAutoApply(true);
    port_box->SetText("COM1");
    port_box->SetItemIndex(0);
    // Picked or typed, once the port has it: a wait for the old device moves on.
    port_box->SetOnChange([this](TObject*) { bridge_->PortChosen(); });
    Label1 = MakeLabel(GroupBox1, "Port", 10, 20, 20, 13);

    Baud_box = Place(new TComComboBox(this, GroupBox1), 10, 81, 145, 21);
    Baud_box->SetName("Baud_box");
    Baud_box->SetComProperty(cpBaudRate);
    Baud_box->SetAutoApply(true);
    Baud_box->SetText("9600");
    Baud_box->SetItemIndex(7);
    Label2 = MakeLabel(GroupBox1, "Baudrate", 10, 65, 44, 13);

    GroupBox2 = Place(new QGroupBox(QStringLiteral("UDP Einstellungen"), this), 182, 8, 168, 113);
    Label3 = MakeLabel(GroupBox2, "Port wählen", 8, 20, 57, 13);
    Label4 = MakeLabel(GroupBox2, "IP Adresse", 8, 65, 52, 13);

    RemotePort = Place(new TJvSpinEdit(GroupBox2), 8, 36, 88, 21);
    RemotePort->SetMinValue(1);
    RemotePort->SetMaxValue(65000);
    RemotePort->SetValue(1);

    remotehost = Place(new TJvIPAddress(GroupBox2), 8, 81, 150, 21);
    remotehost->SetText(QStringLiteral("0.0.0.0"));

    asbroadcast_chk = Place(new QCheckBox(QStringLiteral("Als Broadcast"), GroupBox2), 74, 63, 91, 17);

    Button3 = Place(new QPushButton(QStringLiteral("Beenden"), this), 275, 127, 75, 25);
    connect(Button3, &QPushButton::clicked, this, Guarded([this](bool) { Button3Click(nullptr); }));

    appstore = new TJvAppXMLFileStorage(this);
    appstore->SetName("appstore");
    appstore->SetFileName("Brixel.xml");
    SetSettingsFileOptions(*appstore);
    appstore->SetAutoReload(true);
    appstore->SetAutoFlush(true);
    appstore->SetFlushOnDestroy(true);

    FormStore = new TJvFormStorage(this);
    FormStore->SetName("FormStore");
    SetSettingsFormOptions(*FormStore);
    StoreProperties();
    FormStore->StoredValues().push_back({"", ""});

    aktiv_chk = Place(new QCheckBox(QStringLiteral("Aktivieren"), this), 8, 127, 97, 17);
    connect(aktiv_chk, &QCheckBox::clicked, this, Guarded([this](bool) { aktiv_chkClick(nullptr); }));

    for (QWidget* w : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(Label2), static_cast<QWidget*>(Label3),
                       static_cast<QWidget*>(Label4), static_cast<QWidget*>(asbroadcast_chk)})
        GrowToText(w);

    ClickOnEnter(asbroadcast_chk);
    ClickOnEnter(Button3);
    ClickOnEnter(aktiv_chk);

    setTabOrder(port_box, Baud_box);
    setTabOrder(Baud_box, RemotePort);
    setTabOrder(RemotePort, remotehost);
    setTabOrder(remotehost, asbroadcast_chk);
    setTabOrder(asbroadcast_chk, Button3);
    setTabOrder(Button3, aktiv_chk);
}

void TForm1::StoreProperties()
{
    BridgeSettingsAccess access;
    access.broadcast = [this] { return asbroadcast_chk->isChecked(); };
    access.setBroadcast = [this](bool v) { asbroadcast_chk->setChecked(v); };
    access.host = [this] { return ToLatin1(remotehost->Text()); };
    access.setHost = [this](const std::string& v) { remotehost->SetText(FromLatin1(v)); };
    access.udpPort = [this] { return RemotePort->Value(); };
    access.setUdpPort = [this](double v) { RemotePort->SetValue(v); };
    access.port = [this] { return cp->Port(); };
    access.setPort = [this](const std::string& v) { cp->SetPort(v); };
    access.baudRate = [this] { return cp->BaudRate(); };
    access.setBaudRate = [this](TBaudRate v) { cp->SetBaudRate(v); };
    AddBridgeStoredProps(*FormStore, access);

    using K = TStoredPropKind;
    using V = TStoredPropValue;
    FormStore->AddStoredProp(
        "port_box.ItemIndex", K::Integer, [this] { return V(port_box->ItemIndex()); },
        [this](const V& v) { port_box->SetItemIndex(std::get<int>(v)); });
    FormStore->AddStoredProp(
        "Baud_box.ItemIndex", K::Integer, [this] { return V(Baud_box->ItemIndex()); },
        [this](const V& v) { Baud_box->SetItemIndex(std::get<int>(v)); });
}

TForm1::~TForm1()
{
    bridge_->StopWaiting();
    Application().Guard([this] { FormStore->FormDestroy(); }, this);
    bridge_->Close();
    Application().SetErrorHint(nullptr);
    DestroyComponents();
}

void TForm1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Shown by the program, not a restore from the task bar.
    if (event->spontaneous())
        return;
    PlaceOnScreen(*this);
    Application().Guard([this] { FormStore->RestoreFormPlacement(); }, this);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    bool canClose = true;
    try {
        FormCloseQuery(this, canClose);
    } catch (...) {
        Application().HandleException(this);
        canClose = false;
    }
    if (!canClose) {
        event->ignore();
        return;
    }
    Application().Guard([this] { FormStore->SaveFormPlacement(); }, this);
    event->accept();
}

void TForm1::aktiv_chkClick(TObject*)
{
    if (aktiv_chk->isChecked()) {
        bool isNumber = false;
        int port = RemotePort->Text().toInt(&isNumber, 10);
        if (!isNumber)
            port = DefaultUdpPort;
        // The component's ports are 16-bit: only the low half of the number counts.
        try {
            bridge_->SwitchOn(ToLatin1(remotehost->Text()), std::uint16_t(port));
        } catch (const EUSUError&) {
            // Nothing can be forwarded: the box does not claim it.
            if (!bridge_->On())
                aktiv_chk->setChecked(false);
            throw;
        }
    } else {
        bridge_->SwitchOff();
    }
}

void TForm1::cpAfterOpen(TObject*) { aktiv_chk->setText(QStringLiteral("Deaktivieren")); }

void TForm1::cpAfterClose(TObject*) { aktiv_chk->setText(QStringLiteral("Aktivieren")); }

void TForm1::FormCloseQuery(TObject*, bool& CanClose)
{
    bridge_->StopWaiting();
    cp->ClosePort();
    CanClose = true;
}

void TForm1::Button3Click(TObject*) { close(); }

TForm1Parts TestParts(const TForm1& f)
{
    return {f.GroupBox1, f.cp,        f.port_box,  f.Label1,     f.Baud_box,   f.Label2,
            f.GroupBox2, f.Label3,    f.Label4,    f.RemotePort, f.remotehost, f.asbroadcast_chk,
            f.Button3,   f.udp,       f.appstore,  f.FormStore,  f.aktiv_chk,  &f.bridge_->Forwarding()};
}
