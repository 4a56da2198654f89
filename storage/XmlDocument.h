#pragma once
// The settings document: parsed by pugixml with escapes left raw, written in our layout.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
class xml_document;
class xml_node;
}

namespace storage::detail {

class XmlDocument {
public:
    // An empty document: just the root element `rootName`.
    explicit XmlDocument(std::string rootName);
    ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // Replaces the document by `text`; empty text gives an empty root. A malformed text
    // throws Exception naming `source`, the fault and its offset; the document stays.
    void Parse(std::string_view text, const std::string& source);
    // The whole file: declaration, every node, CR LF lines, two blanks per level.
    std::string Serialize() const;

    // Element names below the root; matched ignoring case.
    using Path = std::vector<std::string>;
    bool Exists(const Path& path) const;
    // The element's text, entity-decoded; nullopt when it does not exist.
    std::optional<std::string> Value(const Path& path) const;
    // Sets the element's text, creating it and its parents as last children.
    void SetValue(const Path& path, std::string_view text);

private:
    pugi::xml_node Root() const;
    pugi::xml_node Find(const Path& path) const;

    std::string rootName_;
    std::unique_ptr<pugi::xml_document> doc_;
};

}  // namespace storage::detail
