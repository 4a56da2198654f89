#include "storage/JvAppXMLFileStorage.h"

#include <new>
#include <optional>

#include "framework/Exceptions.h"
#include "framework/FileSystem.h"
#include "storage/ValueText.h"
#include "storage/XmlDocument.h"

using namespace storage::detail;

namespace {

// A path may hold any byte but "/" and NUL; the message stays one line.
std::string OneLine(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7f')
            c = '?';
    return text;
}

}  // namespace

TJvAppXMLFileStorage::TJvAppXMLFileStorage(TComponent* owner)
    : TComponent(owner), folder_(ProgramFolder()), doc_(std::make_unique<XmlDocument>(rootNodeName_))
{
}

TJvAppXMLFileStorage::~TJvAppXMLFileStorage()
{
    if (flushOnDestroy_)
        Flush();
}

std::string TJvAppXMLFileStorage::FullFileName() const
{
    if (!filePath_.empty())
        return filePath_;
    return folder_ + "/" + fileName_.substr(fileName_.find_last_of("/\\") + 1);
}

void TJvAppXMLFileStorage::Loaded()
{
    TComponent::Loaded();
    // What a save cut short by kill -9 or a power cut left beside the file.
    RemoveStaleTemporaries(FullFileName());
    Reload();
}

void TJvAppXMLFileStorage::Reload()
{
    // Until a read succeeds again the document does not stand for the file.
    inSync_ = false;
    std::string path = FullFileName();
    auto doc = std::make_unique<XmlDocument>(rootNodeName_);
    std::optional<std::string> text = ReadFileContents(path);
    if (!text && !readFallback_.empty()) {
        path = readFallback_;
        text = ReadFileContents(path);
    }
    if (text)
        doc->Parse(*text, path);
    doc_ = std::move(doc);
    inSync_ = true;
}

void TJvAppXMLFileStorage::Flush() noexcept
{
    // Never replace a file we could not read, nor one we never read.
    if (!inSync_)
        return;
    try {
        saveError_ = Save();
    } catch (const std::exception& e) {
        // Out of memory while laying out the text: nothing written.
        try {
            const char* why = dynamic_cast<const std::bad_alloc*>(&e) ? "not enough memory" : e.what();
            saveError_ = OneLine("Cannot save settings file \"" + FullFileName() + "\": " + why);
        } catch (const std::exception&) {
            // Not even the message fits: the previous one stands.
        }
    }
}

std::string TJvAppXMLFileStorage::Save() const
{
    const std::string path = FullFileName();
    // The read-only attribute: the settings are not saved, silently.
    if (IsReadOnlyFile(path))
        return {};
    std::string why;
    if ((createFolder_ && !CreateFileFolders(path, why)) || !ReplaceFileContents(path, doc_->Serialize(), why))
        return OneLine("Cannot save settings file \"" + path + "\": " + why);
    return {};
}

std::vector<std::string> TJvAppXMLFileStorage::PathOf(const std::string& path) const
{
    return ElementPath(path, options_.InvalidCharReplacement, options_.WhiteSpaceReplacement);
}

std::optional<std::string> TJvAppXMLFileStorage::ReadValue(const std::string& path)
{
    // The path is converted before the file is touched, so a bad name throws without a reload.
    const XmlDocument::Path names = PathOf(path);
    if (autoReload_)
        Reload();
    return doc_->Value(names);
}

void TJvAppXMLFileStorage::WriteValue(const std::string& path, const std::string& text)
{
    const XmlDocument::Path names = PathOf(path);
    // The reload replaces the whole document, so values set but not flushed are dropped by it;
    // collecting several writes with AutoFlush off needs AutoReload off too. If it throws, nothing
    // is changed or saved.
    if (autoReload_)
        Reload();
    doc_->SetValue(names, text);
    if (autoFlush_)
        Flush();
}

bool TJvAppXMLFileStorage::ValueStored(const std::string& path) { return ReadValue(path).has_value(); }

int TJvAppXMLFileStorage::ReadInteger(const std::string& path, int def)
{
    const auto text = ReadValue(path);
    return text ? IntegerFromText(*text).value_or(-1) : def;
}

void TJvAppXMLFileStorage::WriteInteger(const std::string& path, int value) { WriteValue(path, std::to_string(value)); }

bool TJvAppXMLFileStorage::ReadBoolean(const std::string& path, bool def)
{
    const auto text = ReadValue(path);
    return text ? BooleanFromText(*text, options_.BooleanStringTrueValues, options_.BooleanStringFalseValues) : def;
}

void TJvAppXMLFileStorage::WriteBoolean(const std::string& path, bool value)
{
    WriteValue(path, FirstWord(value ? options_.BooleanStringTrueValues : options_.BooleanStringFalseValues));
}

std::string TJvAppXMLFileStorage::ReadString(const std::string& path, const std::string& def)
{
    return ReadValue(path).value_or(def);
}

void TJvAppXMLFileStorage::WriteString(const std::string& path, const std::string& value) { WriteValue(path, value); }

double TJvAppXMLFileStorage::ReadExtended(const std::string& path, double def)
{
    const auto text = ReadValue(path);
    if (!text)
        return def;
    double value = def;
    switch (ExtendedFromText(*text, value)) {
    case ExtendedText::Value:
        return value;
    case ExtendedText::KeepOld:
        // Hex digits that do not make up ten bytes, such as "1234", fall back to the default
        // instead of throwing.
        return def;
    case ExtendedText::Invalid:
        break;
    }
    throw Exception("\"" + *text + "\" is not a valid floating point value");
}

void TJvAppXMLFileStorage::WriteExtended(const std::string& path, double value) { WriteValue(path, ExtendedToText(value)); }

int TJvAppXMLFileStorage::ReadEnumeration(const std::string& path, TEnumNames names, int def)
{
    const auto text = ReadValue(path);
    if (!text)
        return def;
    if (const auto value = EnumerationFromText(*text, names))
        return *value;
    throw Exception("\"" + *text + "\" is not a valid enumeration value");
}

void TJvAppXMLFileStorage::WriteEnumeration(const std::string& path, TEnumNames names, int value)
{
    // The negative test must come before the cast, which would turn -1 into a huge index. With
    // three names, 0 to 2 pass.
    if (value < 0 || static_cast<std::size_t>(value) >= names.size())
        throw Exception(std::to_string(value) + " is not a valid enumeration value");
    WriteValue(path, names[value]);
}
