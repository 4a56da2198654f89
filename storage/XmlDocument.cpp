/*
 * Holds a settings tree in pugixml and writes it back in a fixed layout, with names, attribute
 * values and text kept raw in between. Parse fills and checks a fresh tree before it replaces the
 * held one. Value and SetValue walk down from the root by element name and convert entities at
 * that moment, so the tree keeps text in its escaped form and Serialize copies it out without
 * coding. ShapeOf links reading and writing: both ask it whether blanks around text are layout or
 * part of the value.
 */
#include "storage/XmlDocument.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>

#include "framework/AsciiText.h"
#include "framework/Exceptions.h"
#include "storage/ValueText.h"
#include "storage/XmlText.h"

namespace storage::detail {
namespace {

// Declaration, comments, PIs, DOCTYPE and CDATA kept; no escape, end-of-line or
// attribute white-space conversion, so every byte is read back as it stands.
constexpr unsigned kParseFlags = pugi::parse_declaration | pugi::parse_comments | pugi::parse_pi |
                                 pugi::parse_doctype | pugi::parse_cdata | pugi::parse_ws_pcdata_single;

// Stands in for a missing declaration. In iso-8859-1 a character is one byte, as in the values
// this class hands out.
constexpr std::string_view kDefaultDeclaration = R"(<?xml version="1.0" encoding="iso-8859-1"?>)";
constexpr std::string_view kEol = "\r\n";
constexpr int kMaxDepth = 64;

bool IsText(pugi::xml_node n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// How an element is written: Empty as a single tag, Inline as text between tags on one line, Block
// with its children on lines of their own. A comment as child is enough for Block.
enum class Shape { Empty, Inline, Block };

Shape ShapeOf(pugi::xml_node element)
{
    // Empty text does not count, but an empty CDATA section does, since it has to be written back.
    // An element holding only "x" is Inline; one holding "x" and a child element is Block.
    Shape shape = Shape::Empty;
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
        if (!IsText(c))
            return Shape::Block;
        if (c.type() == pugi::node_cdata || *c.value())
            shape = Shape::Inline;
    }
    return shape;
}

// A raw attribute value read from a file cannot hold the quote that enclosed it there, so at most
// one kind occurs in it and the other is free.
void AppendQuoted(std::string& out, const char* value)
{
    // Raw values keep their entities; pick the quote the value does not hold.
    const char q = std::strchr(value, '"') ? '\'' : '"';
    out += q;
    out += value;
    out += q;
}

void AppendAttributes(std::string& out, pugi::xml_node n)
{
    for (pugi::xml_attribute a : n.attributes()) {
        out += ' ';
        out += a.name();
        out += '=';
        AppendQuoted(out, a.value());
    }
}

void AppendDeclaration(std::string& out, pugi::xml_node decl)
{
    if (!decl) {
        out += kDefaultDeclaration;
        return;
    }
    out += "<?xml";
    // Fetched by name, so they come out in the order XML demands, whatever the order in the tree;
    // an absent one is left out.
    for (const char* key : {"version", "encoding", "standalone"}) {
        if (pugi::xml_attribute a = decl.attribute(key)) {
            out += ' ';
            out += key;
            out += '=';
            AppendQuoted(out, a.value());
        }
    }
    out += "?>";
}

void AppendText(std::string& out, pugi::xml_node n)
{
    if (n.type() == pugi::node_cdata) {
        out += "<![CDATA[";
        out += n.value();
        out += "]]>";
    } else {
        out += n.value();
    }
}

// One line for any node but a block element's start.
void AppendLeaf(std::string& out, pugi::xml_node n)
{
    switch (n.type()) {
    case pugi::node_element:
        out += '<';
        out += n.name();
        AppendAttributes(out, n);
        if (ShapeOf(n) == Shape::Empty) {
            out += "/>";
            return;
        }
        out += '>';
        // Just text and CDATA can occur here, because Serialize handles an element with other
        // children as a Block. Blanks are part of the value here and stay.
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
            AppendText(out, c);
        out += "</";
        out += n.name();
        out += '>';
        return;
    case pugi::node_pcdata:
        // Text between elements: the layout's white space is not part of it.
        out += TrimBlanks(n.value());
        return;
    case pugi::node_cdata:
        AppendText(out, n);
        return;
    case pugi::node_comment:
        out += "<!--";
        out += n.value();
        out += "-->";
        return;
    case pugi::node_pi:
        out += "<?";
        out += n.name();
        if (*n.value()) {
            out += ' ';
            out += n.value();
        }
        out += "?>";
        return;
    case pugi::node_doctype:
        out += "<!DOCTYPE ";
        out += n.value();
        out += '>';
        return;
    default:
        return;
    }
}

pugi::xml_node ChildElement(pugi::xml_node parent, const std::string& name)
{
    // The first match in document order wins, so a later duplicate is neither read nor changed. A
    // null parent has no children and gives a null result.
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && EqualsIgnoringAsciiCase(c.name(), name))
            return c;
    return {};
}

pugi::xml_node Declaration(const pugi::xml_document& doc)
{
    for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_declaration)
            return c;
    return {};
}

// Deepest element nesting, found without recursion.
int Depth(const pugi::xml_document& doc)
{
    int depth = 1, deepest = 0;
    pugi::xml_node n = doc.first_child();
    if (n.type() == pugi::node_element)
        deepest = 1;
    while (n) {
        if (n.first_child()) {
            n = n.first_child();
            ++depth;
            if (n.type() == pugi::node_element)
                deepest = std::max(deepest, depth);
            continue;
        }
        // Climbs from a finished branch to the nearest ancestor with a next sibling. The document
        // node has no sibling and a null parent, so climbing past it ends the walk.
        while (n && !n.next_sibling()) {
            n = n.parent();
            --depth;
        }
        if (n)
            n = n.next_sibling();
    }
    return deepest;
}

bool Written(pugi::xml_node n)
{
    // AppendDeclaration puts out the declaration, so passing it here would write it twice. Text of
    // blanks alone is old layout, which Serialize makes anew; a blank value in an Inline element
    // is not tested here, as AppendLeaf writes it.
    if (n.type() == pugi::node_declaration || n.type() == pugi::node_null)
        return false;
    return n.type() != pugi::node_pcdata || !TrimBlanks(n.value()).empty();
}

pugi::xml_node NextWritten(pugi::xml_node n)
{
    while (n && !Written(n))
        n = n.next_sibling();
    return n;
}

}  // namespace

XmlDocument::XmlDocument(std::string rootName) : rootName_(std::move(rootName)), doc_(std::make_unique<pugi::xml_document>())
{
    doc_->append_child(rootName_.c_str());
}

// Defined here because the header only forward-declares pugi::xml_document, and unique_ptr needs
// the complete type to delete it.
XmlDocument::~XmlDocument() = default;

void XmlDocument::Parse(std::string_view text, const std::string& source)
{
    auto doc = std::make_unique<pugi::xml_document>();
    if (!text.empty()) {
        // The parser would take a NUL for the end of the text and drop the rest.
        if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
            throw Exception("Invalid XML file \"" + source + "\": NUL character at offset " + std::to_string(nul));
        // encoding_utf8 is the form pugixml works in, so no byte is converted, whatever encoding
        // the declaration names.
        pugi::xml_parse_result result = doc->load_buffer(text.data(), text.size(), kParseFlags, pugi::encoding_utf8);
        // Blanks alone are taken like an empty file; anything else needs an element.
        const std::size_t content = text.find_first_not_of(" \t\r\n");
        // The offset is moved to the first byte that is not blank: for two blanks followed by
        // "abc" the message gives offset 2 and shows "a".
        if (result.status == pugi::status_no_document_element && content == std::string_view::npos)
            result.status = pugi::status_ok;
        else if (result.status == pugi::status_no_document_element)
            result.offset = static_cast<std::ptrdiff_t>(content);
        if (!result) {
            std::string message = "Invalid XML file \"" + source + "\": " + result.description() + " at offset " +
                                  std::to_string(result.offset);
            // A fault at the very end of the text, such as a tag left open, has no byte to show.
            if (result.offset >= 0 && static_cast<std::size_t>(result.offset) < text.size()) {
                const auto c = static_cast<unsigned char>(text[result.offset]);
                if (c >= 32 && c < 127) {
                    message += std::string(", \"") + static_cast<char>(c) + "\" found";
                } else {
                    message += ", byte 0x";
                    AppendHexByte(message, c);
                    message += " found";
                }
            }
            throw Exception(message);
        }
        // Every level costs two more blanks on each line below it when written back.
        if (Depth(*doc) > kMaxDepth)
            throw Exception("Invalid XML file \"" + source + "\": elements nested deeper than " +
                            std::to_string(kMaxDepth) + " levels");
    }
    // Reached without an element for empty or blank text. The root added here is what Find and
    // SetValue start from.
    if (!doc->document_element())
        doc->append_child(rootName_.c_str());
    doc_ = std::move(doc);
}

std::string XmlDocument::Serialize() const
{
    std::string out;
    AppendDeclaration(out, Declaration(*doc_));
    out += kEol;

    // Iterative walk over the tree: nesting depth costs no stack.
    int depth = 0;
    // The depth is the number of blocks still open, and each pass writes one node at that depth.
    // Root a with child b holding 1 gives three lines: the start of a, b with its text behind two
    // blanks, the end of a.
    pugi::xml_node n = NextWritten(doc_->first_child());
    while (n) {
        out.append(2 * depth, ' ');
        if (n.type() == pugi::node_element && ShapeOf(n) == Shape::Block) {
            out += '<';
            out += n.name();
            AppendAttributes(out, n);
            out += '>';
            out += kEol;
            if (pugi::xml_node child = NextWritten(n.first_child())) {
                ++depth;
                n = child;
                continue;
            }
            out.append(2 * depth, ' ');
            out += "</";
            out += n.name();
            out += '>';
        } else {
            AppendLeaf(out, n);
        }
        out += kEol;
        // Up through every finished block, closing it, to the next node to write.
        pugi::xml_node next = NextWritten(n.next_sibling());
        // After the last child at depth 2 this closes its parent at depth 1, then the grandparent
        // at depth 0, unless a sibling to write turns up on the way. At depth 0 no block is open
        // and the walk is over.
        while (!next && depth > 0) {
            n = n.parent();
            --depth;
            out.append(2 * depth, ' ');
            out += "</";
            out += n.name();
            out += '>';
            out += kEol;
            next = NextWritten(n.next_sibling());
        }
        n = next;
    }
    return out;
}

pugi::xml_node XmlDocument::Root() const { return doc_->document_element(); }

pugi::xml_node XmlDocument::Find(const Path& path) const
{
    // An empty path yields the root itself; the first name without a match ends the search with a
    // null node.
    pugi::xml_node n = Root();
    for (const std::string& name : path)
        if (!(n = ChildElement(n, name)))
            return {};
    return n;
}

bool XmlDocument::Exists(const Path& path) const { return Find(path); }

std::optional<std::string> XmlDocument::Value(const Path& path) const
{
    const pugi::xml_node element = Find(path);
    if (!element)
        return std::nullopt;
    // Text between child elements is written on lines of its own, so the blanks
    // around it are layout, not value: otherwise a save would change the value.
    const bool block = ShapeOf(element) == Shape::Block;
    std::string value;
    // Pieces are joined in document order and child elements add nothing. CDATA is taken as it
    // stands, because "&amp;" inside it is five plain characters and not an entity.
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_pcdata)
            value += DecodeXmlText(block ? TrimBlanks(c.value()) : c.value());
        else if (c.type() == pugi::node_cdata)
            value += c.value();
    }
    return value;
}

void XmlDocument::SetValue(const Path& path, std::string_view text)
{
    // Takes the same first match as Find, so Value reads back the element set here. pugixml does
    // not check names on append, so the path must already hold valid element names.
    pugi::xml_node n = Root();
    for (const std::string& name : path) {
        const pugi::xml_node found = ChildElement(n, name);
        n = found ? found : n.append_child(name.c_str());
    }
    for (pugi::xml_node c = n.first_child(); c;) {
        // Fetched before the removal, which destroys c and its link to the next node.
        const pugi::xml_node next = c.next_sibling();
        if (IsText(c))
            n.remove_child(c);
        c = next;
    }
    // Child elements and comments are kept, with the new text ahead of them. Empty text adds no
    // node, yet the element exists, so Value gives an empty string and not nullopt.
    if (!text.empty())
        n.prepend_child(pugi::node_pcdata).set_value(EncodeXmlText(text).c_str());
}

}  // namespace storage::detail
