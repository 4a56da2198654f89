// The form storage with seven fake properties: restore, save, and the file they make.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "framework/Exceptions.h"
#include "serial/ComTypes.h"
#include "storage/JvAppXMLFileStorage.h"
#include "storage/JvFormStorage.h"
#include "tests/storage/SettingsFolder.h"

namespace {

// The window's seven stored properties with their fresh-start values, stored in `file`.
struct FakeWindow {
    bool broadcast = false;
    std::string host = "0.0.0.0";
    double remotePort = 1.0;
    std::string port = "COM1";
    int baudRate = 7;  // br9600
    int portIndex = 0;
    int baudIndex = 7;
    bool failHostSetter = false;

    TComponent owner{nullptr};
    TJvAppXMLFileStorage* appstore = new TJvAppXMLFileStorage(&owner);
    TJvFormStorage* FormStore = new TJvFormStorage(&owner);

    explicit FakeWindow(const std::string& file)
    {
        appstore->SetFilePath(file);
        FormStore->SetAppStorage(appstore);
        FormStore->SetAppStoragePath("mainfrm\\");
        FormStore->StoredValues().push_back({"", ""});
        Add("asbroadcast_chk.Checked", TStoredPropKind::Boolean, broadcast);
        FormStore->AddStoredProp(
            "remotehost.Text", TStoredPropKind::Text, [this] { return TStoredPropValue(host); },
            [this](const TStoredPropValue& v) {
                if (failHostSetter)
                    throw std::runtime_error("address edit refused");
                host = std::get<std::string>(v);
            });
        Add("RemotePort.Value", TStoredPropKind::Extended, remotePort);
        Add("cp.Port", TStoredPropKind::Text, port);
        Add("cp.BaudRate", TStoredPropKind::Enumeration, baudRate, BaudRateNames);
        Add("port_box.ItemIndex", TStoredPropKind::Integer, portIndex);
        Add("Baud_box.ItemIndex", TStoredPropKind::Integer, baudIndex);
        appstore->Loaded();
    }

    template <class T>
    void Add(const std::string& entry, TStoredPropKind kind, T& field, TEnumNames names = {})
    {
        FormStore->AddStoredProp(
            entry, kind, [&field] { return TStoredPropValue(field); },
            [&field](const TStoredPropValue& v) { field = std::get<T>(v); }, names);
    }
};

const std::string kWorkedExample =
    "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\r\n"
    "<Configuration>\r\n"
    "  <mainfrm>\r\n"
    "    <FormVersion>0</FormVersion>\r\n"
    "    <asbroadcast_chk_Checked>FALSE</asbroadcast_chk_Checked>\r\n"
    "    <remotehost_Text>0.0.0.0</remotehost_Text>\r\n"
    "    <RemotePort_Value>0000000000000080FF3F</RemotePort_Value>\r\n"
    "    <cp_Port>COM1</cp_Port>\r\n"
    "    <cp_BaudRate>br9600</cp_BaudRate>\r\n"
    "    <port_box_ItemIndex>0</port_box_ItemIndex>\r\n"
    "    <Baud_box_ItemIndex>7</Baud_box_ItemIndex>\r\n"
    "  </mainfrm>\r\n"
    "</Configuration>\r\n";

std::string File(const std::string& values)
{
    return "<Configuration><mainfrm>" + values + "</mainfrm></Configuration>";
}

// Counts temporary files renamed away (into the settings file): one per rewrite.
// Their names differ, so the kernel does not merge the events.
class RewriteCounter {
public:
    explicit RewriteCounter(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        inotify_add_watch(fd_, folder.c_str(), IN_MOVED_FROM);
    }
    ~RewriteCounter() { ::close(fd_); }
    // The kernel queues the events during rename(), so they are all there on return.
    int Take()
    {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0)
            for (char* p = buffer; p < buffer + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                count += e->len && std::strncmp(e->name, ".Brixel.xml.", 12) == 0;
                p += sizeof(inotify_event) + e->len;
            }
        return count;
    }

private:
    int fd_;
};

}  // namespace

TEST(FormStorage, FirstStartWithoutAFileWritesTheWorkedExampleInEightRewrites)
{
    SettingsFolder dir;
    RewriteCounter rewrites(dir.Path());
    {
        FakeWindow w(dir.File());
        w.FormStore->RestoreFormPlacement();
        EXPECT_FALSE(dir.Exists());
        w.FormStore->SaveFormPlacement();
        EXPECT_EQ(dir.Read(), kWorkedExample);
        EXPECT_EQ(rewrites.Take(), 8);
        w.FormStore->FormDestroy();  // saved already: no second save
        EXPECT_EQ(rewrites.Take(), 0);
    }
    EXPECT_EQ(rewrites.Take(), 1) << "the storage's final flush";
    EXPECT_EQ(dir.Read(), kWorkedExample);
    EXPECT_EQ(dir.Others(), "");
}

TEST(FormStorage, AnEnumerationTakesItsNamesAndNoOtherKindDoes)
{
    SettingsFolder dir;
    FakeWindow w(dir.File());
    int field = 0;
    EXPECT_THROW(w.Add("x.Enum", TStoredPropKind::Enumeration, field), Exception);
    EXPECT_THROW(w.Add("x.Int", TStoredPropKind::Integer, field, BaudRateNames), Exception);
    EXPECT_EQ(w.FormStore->StoredProps().size(), 7u);

    // Written and read by the names it was given.
    static constexpr const char* kNames[] = {"first", "second"};
    field = 1;
    w.Add("x.Enum", TStoredPropKind::Enumeration, field, kNames);
    w.FormStore->SaveFormPlacement();
    EXPECT_NE(dir.Read().find("<x_Enum>second</x_Enum>"), std::string::npos);
    field = 0;
    w.FormStore->RestoreFormPlacement();
    EXPECT_EQ(field, 1);
}

TEST(FormStorage, RestoresEachEntryByItsTypeAndSkipsWhatCannotBeRead)
{
    const struct {
        const char* name;
        std::string values;
        void (*check)(const FakeWindow&);
    } cases[] = {
        {"yes", "<asbroadcast_chk_Checked>yes</asbroadcast_chk_Checked>", [](const FakeWindow& w) { EXPECT_TRUE(w.broadcast); }},
        {"Y", "<asbroadcast_chk_Checked>Y</asbroadcast_chk_Checked>", [](const FakeWindow& w) { EXPECT_TRUE(w.broadcast); }},
        {"1", "<asbroadcast_chk_Checked>1</asbroadcast_chk_Checked>", [](const FakeWindow& w) { EXPECT_TRUE(w.broadcast); }},
        {"no", "<asbroadcast_chk_Checked>no</asbroadcast_chk_Checked>", [](const FakeWindow& w) { EXPECT_FALSE(w.broadcast); }},
        {"0", "<asbroadcast_chk_Checked>0</asbroadcast_chk_Checked>", [](const FakeWindow& w) { EXPECT_FALSE(w.broadcast); }},
        {"other word", "<asbroadcast_chk_Checked>ja</asbroadcast_chk_Checked>", [](const FakeWindow& w) { EXPECT_FALSE(w.broadcast); }},
        {"index beyond the list", "<port_box_ItemIndex>12</port_box_ItemIndex><cp_Port>COM9</cp_Port>",
         [](const FakeWindow& w) { EXPECT_EQ(w.portIndex, 12); EXPECT_EQ(w.port, "COM9"); }},
        {"index beyond 32 bits", "<port_box_ItemIndex>4294967296</port_box_ItemIndex>",
         [](const FakeWindow& w) { EXPECT_EQ(w.portIndex, -1); }},
        {"index as a word", "<Baud_box_ItemIndex>seven</Baud_box_ItemIndex>", [](const FakeWindow& w) { EXPECT_EQ(w.baudIndex, -1); }},
        {"port as plain digits", "<RemotePort_Value>5000</RemotePort_Value>", [](const FakeWindow& w) { EXPECT_EQ(w.remotePort, 1.0); }},
        {"port 5000.0", "<RemotePort_Value>000000000000409C0B40</RemotePort_Value>", [](const FakeWindow& w) { EXPECT_EQ(w.remotePort, 5000.0); }},
        {"port 65000.0", "<RemotePort_Value>000000000000E8FD0E40</RemotePort_Value>", [](const FakeWindow& w) { EXPECT_EQ(w.remotePort, 65000.0); }},
        {"port in decimals", "<RemotePort_Value>5000.0</RemotePort_Value>", [](const FakeWindow& w) { EXPECT_EQ(w.remotePort, 5000.0); }},
        {"port garbage", "<RemotePort_Value>port</RemotePort_Value><cp_Port>COM3</cp_Port>",
         [](const FakeWindow& w) { EXPECT_EQ(w.remotePort, 1.0); EXPECT_EQ(w.port, "COM3"); }},
        {"baud name", "<cp_BaudRate>br115200</cp_BaudRate>", [](const FakeWindow& w) { EXPECT_EQ(w.baudRate, 13); }},
        {"baud ordinal", "<cp_BaudRate>10</cp_BaudRate>", [](const FakeWindow& w) { EXPECT_EQ(w.baudRate, 10); }},
        {"baud garbage", "<cp_BaudRate>fast</cp_BaudRate><Baud_box_ItemIndex>3</Baud_box_ItemIndex>",
         [](const FakeWindow& w) { EXPECT_EQ(w.baudRate, 7); EXPECT_EQ(w.baudIndex, 3); }},
        {"baud ordinal out of range", "<cp_BaudRate>16</cp_BaudRate>", [](const FakeWindow& w) { EXPECT_EQ(w.baudRate, 7); }},
        {"text with entities", "<remotehost_Text>&lt;10.0.0.1&GT;&#xE9;</remotehost_Text>",
         [](const FakeWindow& w) { EXPECT_EQ(w.host, "<10.0.0.1>\xE9"); }},
        {"names in another case", "<CP_PORT>COM5</CP_PORT>", [](const FakeWindow& w) { EXPECT_EQ(w.port, "COM5"); }},
        {"version 3 is at least 0", "<FormVersion>3</FormVersion><cp_Port>COM6</cp_Port>",
         [](const FakeWindow& w) { EXPECT_EQ(w.port, "COM6"); }},
        {"version -1", "<FormVersion>-1</FormVersion><cp_Port>COM6</cp_Port><Baud_box_ItemIndex>1</Baud_box_ItemIndex>",
         [](const FakeWindow& w) { EXPECT_EQ(w.port, "COM1"); EXPECT_EQ(w.baudIndex, 7); }},
        {"version a word", "<FormVersion>one</FormVersion><asbroadcast_chk_Checked>TRUE</asbroadcast_chk_Checked>",
         [](const FakeWindow& w) { EXPECT_FALSE(w.broadcast); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsFolder dir;
        dir.Write(File(c.values));
        FakeWindow w(dir.File());
        w.FormStore->RestoreFormPlacement();
        c.check(w);
    }
}

TEST(FormStorage, AFailingSetterSkipsOnlyItsEntry)
{
    SettingsFolder dir;
    dir.Write(File("<remotehost_Text>10.1.1.1</remotehost_Text><cp_Port>COM2</cp_Port>"));
    FakeWindow w(dir.File());
    w.failHostSetter = true;
    w.FormStore->RestoreFormPlacement();
    EXPECT_EQ(w.host, "0.0.0.0");
    EXPECT_EQ(w.port, "COM2");
}

TEST(FormStorage, SaveKeepsForeignContentAndAppendsNewValuesAfterIt)
{
    SettingsFolder dir;
    dir.Write("<?xml version=\"1.1\" encoding=\"windows-1252\" standalone=\"no\"?>\n"
              "<!-- written by hand -->\n"
              "<Configuration><mainfrm><Unknown a=\"1\">keep</Unknown><FormVersion>-1</FormVersion>"
              "<cp_Port>COM4</cp_Port></mainfrm><other/></Configuration>\n");
    FakeWindow w(dir.File());
    w.FormStore->RestoreFormPlacement();
    EXPECT_EQ(w.port, "COM1") << "version -1 restores nothing";
    w.host = "a&b";
    w.FormStore->SaveFormPlacement();
    EXPECT_EQ(dir.Read(), "<?xml version=\"1.1\" encoding=\"windows-1252\" standalone=\"no\"?>\r\n"
                          "<!-- written by hand -->\r\n"
                          "<Configuration>\r\n"
                          "  <mainfrm>\r\n"
                          "    <Unknown a=\"1\">keep</Unknown>\r\n"
                          "    <FormVersion>0</FormVersion>\r\n"
                          "    <cp_Port>COM1</cp_Port>\r\n"
                          "    <asbroadcast_chk_Checked>FALSE</asbroadcast_chk_Checked>\r\n"
                          "    <remotehost_Text>a&amp;b</remotehost_Text>\r\n"
                          "    <RemotePort_Value>0000000000000080FF3F</RemotePort_Value>\r\n"
                          "    <cp_BaudRate>br9600</cp_BaudRate>\r\n"
                          "    <port_box_ItemIndex>0</port_box_ItemIndex>\r\n"
                          "    <Baud_box_ItemIndex>7</Baud_box_ItemIndex>\r\n"
                          "  </mainfrm>\r\n"
                          "  <other/>\r\n"
                          "</Configuration>\r\n");
}

TEST(FormStorage, DestroySavesOnlyWhenARestoreWasNotFollowedByASave)
{
    for (int scenario = 0; scenario < 3; ++scenario) {
        SCOPED_TRACE(scenario);
        SettingsFolder dir;
        dir.Write(File("<cp_Port>COM4</cp_Port>"));
        RewriteCounter rewrites(dir.Path());
        FakeWindow w(dir.File());
        w.appstore->SetFlushOnDestroy(false);
        if (scenario >= 1)
            w.FormStore->RestoreFormPlacement();
        if (scenario == 2)
            w.FormStore->SaveFormPlacement();
        rewrites.Take();
        w.port = "COM5";
        w.FormStore->FormDestroy();
        // Never shown: nothing to save over. Shown, not saved: saved now. Saved: not again.
        const int expected[] = {0, 8, 0};
        EXPECT_EQ(rewrites.Take(), expected[scenario]);
        EXPECT_EQ(dir.Read().find("COM5") != std::string::npos, scenario == 1);
    }
}

TEST(FormStorage, RoundTripOfChangedValues)
{
    SettingsFolder dir;
    {
        FakeWindow w(dir.File());
        w.FormStore->RestoreFormPlacement();
        w.broadcast = true;
        w.host = "192.168.1.\xFF\"'<>&";
        w.remotePort = 65000.0;
        w.port = "/dev/ttyUSB0";
        w.baudRate = 15;
        w.portIndex = -1;
        w.baudIndex = 0;
        w.FormStore->StoredValues().push_back({"Note", "kept"});
        w.FormStore->SaveFormPlacement();
    }
    EXPECT_NE(dir.Read().find("    <Note>kept</Note>\r\n"), std::string::npos) << "named values are stored";
    FakeWindow w(dir.File());
    w.FormStore->StoredValues().push_back({"Note", ""});
    w.FormStore->RestoreFormPlacement();
    EXPECT_EQ(w.FormStore->StoredValues().back().Value, "kept");
    EXPECT_TRUE(w.broadcast);
    EXPECT_EQ(w.host, "192.168.1.\xFF\"'<>&");
    EXPECT_EQ(w.remotePort, 65000.0);
    EXPECT_EQ(w.port, "/dev/ttyUSB0");
    EXPECT_EQ(w.baudRate, 15);
    EXPECT_EQ(w.portIndex, -1);
    EXPECT_EQ(w.baudIndex, 0);
}
