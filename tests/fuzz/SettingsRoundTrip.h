#pragma once
// The settings reader's properties, shared by its fuzzer and the regression tests.
#include <string>

#include "framework/Exceptions.h"
#include "storage/ValueText.h"
#include "storage/XmlDocument.h"

namespace fuzz {

inline constexpr const char* kBaudNames[] = {"brCustom", "br110",   "br300",    "br600",    "br1200",  "br2400",
                                             "br4800",   "br9600",  "br14400",  "br19200",  "br38400", "br56000",
                                             "br57600",  "br115200", "br128000", "br256000"};

inline const storage::detail::XmlDocument::Path kPaths[] = {
    {"mainfrm", "FormVersion"},        {"mainfrm", "asbroadcast_chk_Checked"}, {"mainfrm", "remotehost_Text"},
    {"mainfrm", "RemotePort_Value"},   {"mainfrm", "cp_Port"},                 {"mainfrm", "cp_BaudRate"},
    {"mainfrm", "port_box_ItemIndex"}, {"mainfrm", "Baud_box_ItemIndex"},      {"mainfrm"},
    {},
};

// Reads `input` as the file, every value by every type, saves and re-reads. Returns
// what went wrong, empty when the file was refused cleanly or everything held.
inline std::string SettingsRoundTripFault(const std::string& input)
{
    using namespace storage::detail;
    XmlDocument doc("Configuration");
    try {
        doc.Parse(input, "input");
    } catch (const Exception&) {
        return {};
    }
    for (const auto& path : kPaths) {
        if (const auto text = doc.Value(path)) {
            (void)IntegerFromText(*text);
            (void)BooleanFromText(*text, "TRUE, YES, Y", "FALSE, NO, N");
            double value = 1.0;
            (void)ExtendedFromText(*text, value);
            (void)EnumerationFromText(*text, kBaudNames);
        }
    }
    doc.SetValue({"mainfrm", "FormVersion"}, "0");
    doc.SetValue({"mainfrm", "remotehost_Text"}, input.substr(0, 64));

    // What we save must load again, hold the same values and lay out the same way.
    const std::string saved = doc.Serialize();
    XmlDocument again("Configuration");
    try {
        again.Parse(saved, "saved");
    } catch (const Exception& e) {
        return std::string("saved file does not load: ") + e.what();
    }
    for (const auto& path : kPaths)
        if (path.size() > 1 && doc.Value(path) != again.Value(path))
            return "value of " + path.back() + " changed by saving";
    if (again.Serialize() != saved)
        return "second save differs from the first";
    return {};
}

}  // namespace fuzz
