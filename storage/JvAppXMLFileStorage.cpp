#include "storage/JvAppXMLFileStorage.h"

namespace storage_detail {
class XmlDocument {};
}

namespace {
constexpr const char* kBaudRateNames[] = {
    "brCustom", "br110",   "br300",   "br600",   "br1200",  "br2400",   "br4800",   "br9600",
    "br14400",  "br19200", "br38400", "br56000", "br57600", "br115200", "br128000", "br256000",
};
}  // namespace

TEnumNames BaudRateNames() { return kBaudRateNames; }

TJvAppXMLFileStorage::TJvAppXMLFileStorage(TComponent* owner) : TComponent(owner) {}
TJvAppXMLFileStorage::~TJvAppXMLFileStorage() = default;
void TJvAppXMLFileStorage::SetProgramFolderForTesting(const std::string&) {}
std::string TJvAppXMLFileStorage::FullFileName() const { return folder_ + "/" + fileName_; }
void TJvAppXMLFileStorage::Loaded() { TComponent::Loaded(); }
void TJvAppXMLFileStorage::Reload() {}
void TJvAppXMLFileStorage::Flush() {}
bool TJvAppXMLFileStorage::ValueStored(const std::string&) { return false; }
int TJvAppXMLFileStorage::ReadInteger(const std::string&, int def) { return def; }
void TJvAppXMLFileStorage::WriteInteger(const std::string&, int) {}
bool TJvAppXMLFileStorage::ReadBoolean(const std::string&, bool def) { return def; }
void TJvAppXMLFileStorage::WriteBoolean(const std::string&, bool) {}
std::string TJvAppXMLFileStorage::ReadString(const std::string&, const std::string& def) { return def; }
void TJvAppXMLFileStorage::WriteString(const std::string&, const std::string&) {}
double TJvAppXMLFileStorage::ReadExtended(const std::string&, double def) { return def; }
void TJvAppXMLFileStorage::WriteExtended(const std::string&, double) {}
int TJvAppXMLFileStorage::ReadEnumeration(const std::string&, TEnumNames, int def) { return def; }
void TJvAppXMLFileStorage::WriteEnumeration(const std::string&, TEnumNames, int) {}
