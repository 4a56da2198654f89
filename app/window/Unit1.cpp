#include "app/window/Unit1.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QToolTip>
#include <QValidator>
#include <algorithm>
#include <cstdint>

#include "app/window/DesktopWindow.h"
#include "app/window/EnterClicks.h"
#include "app/bridge/Bridge.h"
#include "app/bridge/BridgeSettings.h"
#include "app/window/CaretRest.h"
#include "app/window/JvIPAddress.h"
#include "app/window/JvSpinEdit.h"
#include "framework/Application.h"
#include "framework/Exceptions.h"
#include "serial/CPort.h"
#include "serial/CPortCtl.h"
#include "storage/JvAppXMLFileStorage.h"
#include "storage/JvFormStorage.h"

namespace {
const char* const kNotStorable = "er darf nur Zeichen aus ISO-8859-1 (Latin-1) enthalten.";

// Says while typing that the settings file could not hold the path. The letter stays: a path
// with it dropped names another device.
class StorablePathValidator : public QValidator {
public:
    explicit StorablePathValidator(QWidget* box) : QValidator(box), box_(box) {}
    State validate(QString& input, int&) const override
    {
        if (PortPathStorable(input.toStdString()))
            return Acceptable;
        QToolTip::showText(box_->mapToGlobal(QPoint(0, box_->height())),
                           QStringLiteral("Dieser Pfad kann nicht gespeichert werden: ") + QString::fromUtf8(kNotStorable),
                           box_);
        return Intermediate;
    }

private:
    QWidget* box_;
};

// A typed path the file cannot hold is refused whole where it would be taken (Return, Enter,
// leaving the box), with the reason; the box shows the port's name again.
class UnstorablePathRefusal final : public QObject {
public:
    explicit UnstorablePathRefusal(TComComboBox* box) : QObject(box) { box->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Cast, not kept: a box being destroyed loses its focus as a plain widget.
        auto* box = qobject_cast<TComComboBox*>(watched);
        if (!box || !box->lineEdit() || !box->lineEdit()->isModified())
            return false;
        bool taking = false;
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            taking = key == Qt::Key_Return || key == Qt::Key_Enter;
        } else if (event->type() == QEvent::FocusOut) {
            taking = static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason;
        }
        const QString typed = box->lineEdit()->text().trimmed();
        if (!taking || PortPathStorable(typed.toStdString()))
            return false;
        // First the port's name: the box takes the focus, and this look must not come again.
        box->UpdateSelection();
        Application().ShowError("Der Pfad " + typed.toStdString() + " kann nicht gespeichert werden: " + kNotStorable,
                                "Ein Link auf das Gerät, dessen Name nur solche Zeichen hat, geht (eine udev-Regel "
                                "mit SYMLINK+= legt ihn an).");
        return event->type() == QEvent::KeyPress;
    }
};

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

TForm1::TForm1(TComponent* owner, const SettingsLocation& where, const std::string& namedFile)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      TComponent(owner), where_(where), namedFile_(namedFile)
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
    UpdateCaption();
    setFixedSize(355, 155);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    setFont(FormFont());

    GroupBox1 = Place(new QGroupBox(QStringLiteral("Comport Einstellungen"), this), 8, 8, 168, 113);

    bridge_ = new TBridge(this);
    cp = &bridge_->Port();
    udp = &bridge_->Udp();
    bridge_->SetOnPortOpenChanged([this](bool open) { open ? cpAfterOpen(cp) : cpAfterClose(cp); });
    bridge_->SetOnStateChanged([this](TBridge::State state) {
        // The box never claims a bridge that is off, nor hides one that is on.
        aktiv_chk->setChecked(state != TBridge::State::Off);
        UpdateCaption();
        // A run starts from nothing.
        ShowTraffic();
    });
    bridge_->SetOnError([](const BridgeError& e) { Application().ShowError(e.text, e.hint); });
    // What went out, for "is anything arriving?": in the tooltip of the box that switches it.
    bridge_->SetOnEvent([this](TBridge::Event event, const std::string&) {
        if (event == TBridge::Event::Traffic)
            ShowTraffic();
    });

    port_box = Place(new TComComboBox(this, GroupBox1), 10, 36, 145, 21);
    port_box->SetName("port_box");
    port_box->SetComProperty(cpPort);
    port_box->SetAutoApply(true);
    port_box->SetText("COM1");
    port_box->SetItemIndex(0);
    port_box->setValidator(new StorablePathValidator(port_box));
    new UnstorablePathRefusal(port_box);  // a child: ends with the box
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
    connect(asbroadcast_chk, &QCheckBox::toggled, this, [this](bool on) { bridge_->SetBroadcast(on); });

    Button3 = Place(new QPushButton(QStringLiteral("Beenden"), this), 275, 127, 75, 25);
    connect(Button3, &QPushButton::clicked, this, Guarded([this](bool) { Button3Click(nullptr); }));

    appstore = new TJvAppXMLFileStorage(this);
    appstore->SetName("appstore");
    appstore->SetFileName("Brixel.xml");
    appstore->SetFilePath(where_.file);
    appstore->SetReadFallback(where_.readFallback);
    appstore->SetCreateFolder(where_.createFolder);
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
    access.port = [this] { return bridge_->Settings().port; };
    access.setPort = [this](const std::string& v) {
        BridgeSettings s = bridge_->Settings();
        s.port = v;
        bridge_->Apply(s);
    };
    access.baudRate = [this] { return bridge_->Settings().baudRate; };
    access.setBaudRate = [this](TBaudRate v) {
        BridgeSettings s = bridge_->Settings();
        s.baudRate = v;
        bridge_->Apply(s);
        // A file without the box's index (as the service writes them) must not leave the
        // box on the form's rate: Down would step from a rate the port does not run at.
        Baud_box->UpdateSelection();
    };
    AddBridgeStoredProps(*FormStore, access);

    using K = TStoredPropKind;
    using V = TStoredPropValue;
    FormStore->AddStoredProp(
        "port_box.ItemIndex", K::Integer, [this] { return V(port_box->ItemIndex()); },
        [this](const V& v) { port_box->SetItemIndex(std::get<int>(v)); });
    FormStore->AddStoredProp(
        "Baud_box.ItemIndex", K::Integer, [this] { return V(Baud_box->ItemIndex()); },
        [this](const V& v) {
            Baud_box->SetItemIndex(std::get<int>(v));
            // The rate the port runs at decides what the box shows; an index that disagrees
            // (a file edited by hand) is stale, and is not saved back.
            Baud_box->UpdateSelection();
        });
}

void TForm1::UpdateCaption()
{
    QString caption = QStringLiteral("Brixel");
    if (!namedFile_.empty()) {
        const std::size_t slash = namedFile_.find_last_of('/');
        caption += QStringLiteral(" \u2013 ") + QString::fromLocal8Bit(slash == std::string::npos ? namedFile_ : namedFile_.substr(slash + 1));
    }
    if (bridge_ && bridge_->CurrentState() == TBridge::State::Waiting)
        caption += QStringLiteral(" \u2013 wartet auf ") + QString::fromUtf8(bridge_->WaitingPath());
    setWindowTitle(caption);
}

void TForm1::ShowTraffic()
{
    const QString line = QString::fromUtf8(TrafficLineGerman(bridge_->Traffic()));
    // A tip that is up shows the text it was given when it came: it is told the new one.
    const bool shown = QToolTip::isVisible() && !aktiv_chk->toolTip().isEmpty() && QToolTip::text() == aktiv_chk->toolTip();
    aktiv_chk->setToolTip(line);
    if (shown && QToolTip::text() != line)
        QToolTip::showText(QCursor::pos(), line, aktiv_chk);
}

void TForm1::SaveSettings()
{
    FormStore->SaveFormPlacement();
    if (!appstore->SaveError().empty())
        throw Exception("Die Einstellungen wurden nicht gespeichert. " + appstore->SaveError());
}

TForm1::~TForm1()
{
    bridge_->SwitchOff();
    Application().Guard([this] { FormStore->FormDestroy(); }, this);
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
    Application().Guard([this] { SaveSettings(); }, this);
    event->accept();
}

void TForm1::aktiv_chkClick(TObject*)
{
    if (!aktiv_chk->isChecked()) {
        // On until the bridge says it is off: a port that does not close keeps it on.
        aktiv_chk->setChecked(bridge_->On());
        bridge_->SwitchOff();
        aktiv_chk->setChecked(bridge_->On());
        return;
    }
    // An empty port field means the default port, and then shows it: what is used is saved.
    RemotePort->SetValue(UdpPortFieldValue(RemotePort->Text().toStdString()));
    BridgeSettings settings = bridge_->Settings();
    settings.host = ToLatin1(remotehost->Text());
    settings.udpPort = RemotePort->Value();
    settings.broadcast = asbroadcast_chk->isChecked();
    // Off until the bridge says it is on: a refusal's box must not show it ticked.
    aktiv_chk->setChecked(bridge_->On());
    bridge_->SwitchOn(settings);
    aktiv_chk->setChecked(bridge_->On());
}

void TForm1::cpAfterOpen(TObject*) { aktiv_chk->setText(QStringLiteral("Deaktivieren")); }

void TForm1::cpAfterClose(TObject*) { aktiv_chk->setText(QStringLiteral("Aktivieren")); }

void TForm1::FormCloseQuery(TObject*, bool& CanClose)
{
    // A port that does not close keeps the window open, unsaved, until a closing works.
    CanClose = bridge_->SwitchOff();
}

void TForm1::Button3Click(TObject*) { close(); }
